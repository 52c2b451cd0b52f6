// The lines of a console capture: what zol2dump prints, and what is not its
// own. zol2store load decides from these whether a line belongs where it
// stands.
#include "zol2store_capture.h"

#include "zol2store_progress.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace zol2host {

namespace {

// Splits a console capture into lines and tells which of them have the shape of dump output.
// capture_lines reads through one fixed buffer: next() finds a line's end, calling fill() when the
// buffered bytes run out, and hands the line out as a view into that buffer. The view goes stale
// at the following next(), which may move or overwrite the bytes. The functions after it keep no
// state and judge one line each, mostly by matching it against the dump_form texts, where % stands
// for a decimal number. dump_text_line accepts lines of the dump's text, and looks_spliced picks
// out lines that merely begin like one or have a kernel message inside.
constexpr size_t read_block = size_t{64} * 1024;
// Room for the longest line plus a full block. next() asks for more only while the pending line is
// at most longest_line bytes, so once fill() has moved it to the front at least read_block bytes
// are free.
constexpr size_t buffer_size = longest_line + read_block;

}  // namespace

capture_lines::~capture_lines() {
    std::free(buf);
}

// More bytes after those of the line at `at`, moved to the buffer's start;
// false when none came.
bool capture_lines::fill() {
    // The buffer is allocated at the first read. If that fails, it is reported as a read failure
    // at end of input, so next() returns false and read_failed tells it from a plain end.
    if (buf == nullptr) {
        buf = static_cast<char *>(std::malloc(buffer_size));
        if (buf == nullptr) {
            read_failed = true;
            eof = true;
            return false;
        }
    }
    // The move comes before the end-of-input test, so at and used may change even when false is
    // returned. Callers must work from at again afterwards, not from a pointer they kept.
    if (at != 0) {
        std::memmove(buf, buf + at, used - at);
        used -= at;
        at = 0;
    }
    if (eof || used == buffer_size) {
        return false;
    }
    size_t got = std::fread(buf + used, 1, buffer_size - used, in);
    used += got;
    bytes_read += got;
    if (shown != nullptr) {
        shown->at(bytes_read);
    }
    // A short read is not the end; only a read of zero bytes is, and ferror then tells a failed
    // read from a finished one.
    if (got == 0) {
        eof = true;
        read_failed = std::ferror(in) != 0;
    }
    return got != 0;
}

// Returns false once no bytes are left, whether through the end of input, a read error or a failed
// allocation. Bytes that arrived before a read error are still handed out as a last line. The line
// number goes up on every call, the one that returns false included.
bool capture_lines::next() {
    ++number;
    text = {};
    cut = false;
    // Drops the tail of a line that was cut on the previous call, up to and including its LF. The
    // tail gets no number of its own, so numbers keep matching the capture's lines.
    while (skipping) {
        const void *nl = at < used ? std::memchr(buf + at, '\n', used - at) : nullptr;
        if (nl != nullptr) {
            at = static_cast<size_t>(static_cast<const char *>(nl) - buf) + 1;
            skipping = false;
        } else {
            at = used;
            if (!fill()) {
                return false;
            }
        }
    }
    // Counted from at, not from the buffer's start, so it still holds after fill() moves the line,
    // and no byte is searched twice.
    size_t scanned = 0;  // bytes of the line looked through for its end
    while (true) {
        // Before the first fill there is no buffer to look through.
        const size_t left = used - at - scanned;
        const void *nl = left > 0 ? std::memchr(buf + at + scanned, '\n', left) : nullptr;
        if (nl != nullptr) {
            size_t end = static_cast<size_t>(static_cast<const char *>(nl) - buf);
            size_t n = end - at;
            // The length is taken before any CR is dropped. The LF is already found here, so at
            // can step past the whole line and no skipping is needed.
            if (n > longest_line) {
                text = std::string_view(buf + at, longest_line);
                cut = true;
                at = end + 1;
                return true;
            }
            // Serial consoles and their loggers end lines with CR LF, some
            // with CR CR LF.
            while (n > 0 && buf[at + n - 1] == '\r') {
                --n;
            }
            text = std::string_view(buf + at, n);
            at = end + 1;
            return true;
        }
        scanned = used - at;
        // More than longest_line bytes without an LF: the first part is handed out now and the
        // next call skips the rest.
        if (scanned > longest_line) {
            text = std::string_view(buf + at, longest_line);
            cut = true;
            skipping = true;
            at += longest_line;
            return true;
        }
        if (!fill()) {
            break;
        }
    }
    // A capture that ends in LF stops here, without an extra empty line.
    if (used == at) {
        return false;
    }
    // The last line, without its LF.
    size_t n = used - at;
    while (n > 0 && buf[at + n - 1] == '\r') {
        --n;
    }
    text = std::string_view(buf + at, n);
    at = used;
    return true;
}

// substr shortens its count to what s has, so a string shorter than the prefix just compares
// unequal.
bool starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Reads decimal digits from *i and leaves *i after them; false if there are none. The sum is kept
// in 64 bits so that overflow shows before it can wrap: 4294967295 is read, 4294967296 is refused
// with *v untouched.
bool read_u32(std::string_view s, size_t *i, uint32_t *v) {
    uint64_t x = 0;
    size_t start = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
        x = x * 10 + static_cast<unsigned>(s[*i] - '0');
        if (x > 0xFFFFFFFFu) {
            return false;
        }
        ++*i;
    }
    *v = static_cast<uint32_t>(x);
    return *i > start;
}

// Each % in the form takes one unsigned decimal and every other character must match itself. The
// line must end with the form and supply exactly nv numbers: "%/%" with nv 2 reads "12/7" as 12
// and 7 but refuses "12/7 ". On failure v may be partly filled.
bool match(std::string_view s, std::string_view form, uint32_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            if (k == nv || !read_u32(s, &i, &v[k++])) {
                return false;
            }
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    return i == s.size() && k == nv;
}

bool match_signed(std::string_view s, std::string_view form, int64_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            // The sign is taken off first and the digits still go through read_u32, so values run
            // from -4294967295 to 4294967295, which is why v is 64 bits wide.
            bool neg = i < s.size() && s[i] == '-';
            i += neg ? 1 : 0;
            uint32_t x = 0;
            if (k == nv || !read_u32(s, &i, &x)) {
                return false;
            }
            v[k++] = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    return i == s.size() && k == nv;
}

namespace {

// Each byte's value as a lower-case hex digit; 16 for any other byte.
constexpr auto hex_digits = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                                      : 16;
    }
    return t;
}();

bool hex_digit(char c) {
    return hex_digits[static_cast<unsigned char>(c)] < 16;
}

// A form of a dump line whose numbers are signed decimals.
bool fits(std::string_view s, std::string_view form) {
    // Room for four numbers, so a form passed here may hold at most four % marks.
    int64_t v[4];
    size_t n = 0;
    for (char f : form) {
        n += f == '%' ? 1 : 0;
    }
    return match_signed(s, form, v, n);
}

bool version_line(std::string_view s) {
    if (!starts(s, dump_form::version)) {
        return false;
    }
    // Any run of blanks before the number is accepted, so the column width does not matter; what
    // follows the number must match one of the two endings exactly.
    size_t i = dump_form::version.size();
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    uint32_t number = 0;
    if (!read_u32(s, &i, &number)) {
        return false;
    }
    std::string_view rest = s.substr(i);
    return rest == dump_form::version_value || rest == dump_form::version_deleted;
}

// "[   12.345678]": the time stamp that starts each kernel message.
bool kernel_stamp(std::string_view s) {
    // Starts after the bracket, which the caller has already found at s[0]. In the example the
    // parts read are 12 and 345678; whatever follows the closing bracket is ignored.
    size_t i = 1;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    uint32_t part = 0;
    if (!read_u32(s, &i, &part) || i >= s.size() || s[i++] != '.' || !read_u32(s, &i, &part)) {
        return false;
    }
    return i < s.size() && s[i] == ']';
}

// The summary's text after its mark, if it shows one.
std::string_view unmarked(std::string_view s) {
    return starts(s, dump_form::summary_mark) ? s.substr(dump_form::summary_mark.size()) : s;
}

constexpr std::string_view fixed_forms[] = {
    dump_form::entry,           dump_form::entry_deleted,   dump_form::averages,
    dump_form::refetch_heading, dump_form::refetch_size,    dump_form::tokens,
    dump_form::view_scope,      dump_form::merged_key_size, dump_form::merged_value_size,
};

// Lines that go on with text of their own after these words.
constexpr std::string_view open_forms[] = {
    dump_form::opening,     dump_form::refetch_open_failed, dump_form::returned,
    dump_form::merged_view, dump_form::walk_note,
};

// How lines of the dump begin, for a line that is not one: enough of each
// form to tell it, or the dumper's name that begins several.
struct beginning {
    // A line is compared with only the first size characters of form.
    std::string_view form;
    size_t size;
};
constexpr beginning beginnings[] = {
    {dump_form::entry, 5},       {dump_form::refetch_size, 5}, {dump_form::token_key, 9},
    {dump_form::version, 10},    {dump_form::walk_note, 5},    {dump_form::refetch_open_failed, 14},
    {dump_form::summary, 8},     {dump_form::averages, 9},     {dump_form::opening, 11},
    {dump_form::view_scope, 10},
};

}  // namespace

int hex_line(std::string_view s, unsigned char *out) {
    // "xx " groups, the last one's blank possibly lost.
    size_t n = s.size();
    // At most eight groups of three characters. A remainder of 1 would leave a lone digit, and
    // refusing it here means p[1] exists in every group.
    if (n > 24 || n % 3 == 1) {
        return -1;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t groups = (n + 1) / 3;
    for (size_t g = 0; g < groups; ++g, p += 3) {
        unsigned hi = hex_digits[p[0]];
        unsigned lo = hex_digits[p[1]];
        // For "0a ff", n is 5 and there are two groups; in the second, 3 * 1 + 2 equals n, so
        // p[2], which lies past the end, is not read. The result is 2 with 0x0a and 0xff in out.
        bool blank = 3 * g + 2 == n || p[2] == ' ';
        // The mark 16 is a bit that no digit value has, so one test on the two values joined
        // catches a bad character in either place.
        if ((hi | lo) >= 16 || !blank) {
            return -1;
        }
        out[g] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return static_cast<int>(groups);
}
bool token_key_line(std::string_view s, uint32_t *number, uint32_t *size) {
    if (!starts(s, dump_form::token_key)) {
        return false;
    }
    size_t i = dump_form::token_key.size();
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    // The numbers are collected here first, so the caller's number and size change only when the
    // whole line matches.
    uint32_t k[2] = {0, 0};
    if (!match(s.substr(i), dump_form::token_key_rest, k, 2)) {
        return false;
    }
    *number = k[0];
    *size = k[1];
    return true;
}

bool merged_key_line(std::string_view s, uint32_t *number) {
    // A terminal's copy may lose the blank that ends the line.
    std::string_view form = dump_form::merged_key;
    if (!s.empty() && s.back() != ' ') {
        form.remove_suffix(1);
    }
    return match(s, form, number, 1);
}

// Compares beginnings only, so any text may follow the words of a failure message.
bool dumper_failure(std::string_view s) {
    static constexpr std::string_view lines[] = {dump_form::head(dump_form::walk_read_failed),
                                                 dump_form::words(dump_form::walk_errcode),
                                                 dump_form::walk_open_failed,
                                                 dump_form::scope_failed,
                                                 dump_form::token_getkey_failed,
                                                 dump_form::token_open_failed,
                                                 dump_form::token_scope_failed};
    for (std::string_view l : lines) {
        if (starts(s, l)) {
            return true;
        }
    }
    return false;
}

// An empty line counts as the dump's own. Hex lines are not tried through hex_line here, so a
// caller that expects them has to ask it separately.
bool dump_text_line(std::string_view s) {
    // Only a place for the matchers to put their numbers; the values are not used.
    uint32_t k[2];
    if (s.empty() || version_line(s) || token_key_line(s, k, k + 1) || merged_key_line(s, k) ||
        dumper_failure(s) || s.find(dump_form::merged_dumping) != std::string_view::npos) {
        return true;
    }
    for (std::string_view f : fixed_forms) {
        if (fits(s, f)) {
            return true;
        }
    }
    // The summary is a dump line with its mark or without.
    if (fits(s, dump_form::summary) ||
        (starts(s, dump_form::summary_mark) && fits(unmarked(s), dump_form::summary))) {
        return true;
    }
    for (std::string_view f : open_forms) {
        if (starts(s, f)) {
            return true;
        }
    }
    return false;
}

bool looks_spliced(std::string_view s) {
    // The search starts at 1 because a stamp at the very start is a whole kernel message, not one
    // that broke into another line. Every later bracket is tried, since an earlier one may belong
    // to other text.
    for (size_t at = s.find('[', 1); at != std::string_view::npos; at = s.find('[', at + 1)) {
        if (kernel_stamp(s.substr(at))) {
            return true;
        }
    }
    // Two hex digits and a blank are how a hex line begins, whatever comes after them.
    if (s.size() >= 3 && hex_digit(s[0]) && hex_digit(s[1]) && s[2] == ' ') {
        return true;
    }
    for (const beginning &b : beginnings) {
        if (starts(s, b.form.substr(0, b.size))) {
            return true;
        }
    }
    // With the mark in front, six characters of the summary are enough; without it, the table
    // above asks for eight.
    return starts(s, dump_form::summary_mark) &&
           starts(unmarked(s), dump_form::summary.substr(0, 6));
}

bool summary_line(std::string_view s) {
    return starts(unmarked(s), dump_form::words(dump_form::summary));
}

bool empty_summary(std::string_view s) {
    std::string_view t = unmarked(s);
    constexpr std::string_view words = dump_form::head(dump_form::summary);
    // The blank after the zero makes it the whole number: "0 " passes, "07 " does not.
    return starts(t, words) && starts(t.substr(words.size()), "0 ");
}

// The limit counts bytes of s, not characters of the result, where an escaped byte takes four. A
// tab between a and b gives 'a\x09b'. The backslash is escaped as well, so an escape in the result
// always stands for a byte and never for literal text, and the dots appear only when bytes were
// left out.
std::string quoted_line(std::string_view s, size_t most) {
    std::string q = "'";
    for (size_t i = 0; i < s.size() && i < most; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + (s.size() > most ? "...'" : "'");
}

}  // namespace zol2host
