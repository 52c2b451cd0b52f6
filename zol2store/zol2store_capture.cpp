// The lines of a console capture: what zol2dump prints, and what is not its
// own. zol2store load decides from these whether a line belongs where it
// stands.
#include "zol2store_capture.h"

#include <cstdlib>

#include <stdio.h>

namespace zol2host {

// Splits a console capture into lines and judges each by its shape alone. The reader hands out one
// line at a time as a view into its own buffer, so a line must be used or copied before the next
// read. The matchers walk a form and the line side by side, and dump_line tries them in turn.
// looks_spliced is meant for lines that dump_line has turned down, since it also says yes to many
// whole dump lines.
capture_lines::~capture_lines() {
    std::free(buf);
}

bool capture_lines::next() {
    ssize_t got = ::getline(&buf, &size, in);
    ++number;
    if (got < 0) {
        // getline returns -1 both at the end of the input and on a read error; ferror tells the
        // two apart for the caller.
        read_failed = std::ferror(in) != 0;
        text = {};
        return false;
    }
    size_t n = static_cast<size_t>(got);
    if (n > 0 && buf[n - 1] == '\n') {
        --n;
    }
    // Serial consoles and their loggers end lines with CR LF, some with
    // CR CR LF.
    while (n > 0 && buf[n - 1] == '\r') {
        --n;
    }
    text = std::string_view(buf, n);
    return true;
}

bool starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool read_u32(std::string_view s, size_t *i, uint32_t *v) {
    uint64_t x = 0;
    size_t start = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
        x = x * 10 + static_cast<unsigned>(s[*i] - '0');
        // Testing after each digit keeps x within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap: 4294967295 passes, 4294967296 fails. On that failure *v is left
        // as it was.
        if (x > 0xFFFFFFFFu) {
            return false;
        }
        ++*i;
    }
    *v = static_cast<uint32_t>(x);
    return *i > start;
}

bool match(std::string_view s, std::string_view form, uint32_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            // The test of k comes first so that a form with more '%' than nv fails instead of
            // writing past v. With "%: sz %", the text "5: sz 12" gives 5 and 12.
            if (k == nv || !read_u32(s, &i, &v[k++])) {
                return false;
            }
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    // Text left over after the form, or fewer numbers than nv, is a mismatch too.
    return i == s.size() && k == nv;
}

bool match_signed(std::string_view s, std::string_view form, int64_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            bool neg = i < s.size() && s[i] == '-';
            i += neg ? 1 : 0;
            uint32_t x = 0;
            if (k == nv || !read_u32(s, &i, &x)) {
                return false;
            }
            // The magnitude can use all 32 bits, so it is widened before the sign is applied.
            v[k++] = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    return i == s.size() && k == nv;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A form of a dump line whose numbers are signed decimals.
bool fits(std::string_view s, std::string_view form) {
    // Four is the most '%' that an entry of fixed_forms has. match_signed gets the form's own
    // count as its limit, so a form with five needs a larger array here.
    int64_t v[4];
    size_t n = 0;
    for (char f : form) {
        n += f == '%' ? 1 : 0;
    }
    return match_signed(s, form, v, n);
}

bool version_line(std::string_view s) {
    if (!starts(s, "     ver: ")) {
        return false;
    }
    size_t i = 10;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    uint32_t number = 0;
    if (!read_u32(s, &i, &number)) {
        return false;
    }
    std::string_view rest = s.substr(i);
    return rest == "    value.." || rest == "    **deleted**";
}

// "[   12.345678]": the time stamp that starts each kernel message.
bool kernel_stamp(std::string_view s) {
    // Starts past the '[', which the caller has already found. Text after the closing ']' is not
    // looked at.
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

constexpr std::string_view fixed_forms[] = {
    "key# % siz % valsiz %",
    "key# % siz % **DELETED**",
    "# keys: % total_keys_size: % total_value_size: % deleted %",
    "\b# keys: % total_keys_size: % total_value_size: % deleted %",
    "avg_key_size: % avg_val_size: % maxkey % maxval %",
    "fetch_zol2keys: printing key %",
    "key #%: keysiz % val siz %",
    "dump_special_view: currtoke % lastcommit %",
    "view scope set successfully. 0",
};

// Lines that go on with text of their own after these words.
constexpr std::string_view open_forms[] = {
    "Opening uri ",
    "fetch_zol2keys: failed to open ",
    "dump_special_view: view move2loc returned",
    "dump_merged_view: ",
    "dump_zol2: ",
};

// How lines of the dump begin, for a line that is not one.
constexpr std::string_view beginnings[] = {
    "key# ",    "key #",    "    key #", "     ver: ",  "dump_",      "fetch_zol2keys",
    "# keys: ", "\b# keys", "avg_key_s", "Opening uri", "view scope",
};

}  // namespace

int hex_line(std::string_view s, unsigned char *out) {
    // A length of 3k + 2 means that the last blank was lost, so it is counted back in: "41 42" has
    // 5 characters, is taken as 6 and yields two bytes. The limit of 24 keeps the result within
    // eight bytes, and an empty line yields 0, not -1.
    size_t len = s.size() % 3 == 2 ? s.size() + 1 : s.size();
    if (len % 3 != 0 || len > 24) {
        return -1;
    }
    int n = 0;
    for (size_t i = 0; i < len; i += 3) {
        int hi = hex_value(s[i]);
        int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0 || (i + 2 < s.size() && s[i + 2] != ' ')) {
            return -1;
        }
        out[n++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return n;
}

bool token_key_line(std::string_view s, uint32_t *number, uint32_t *size) {
    if (!starts(s, "    key #")) {
        return false;
    }
    // Nine is the length of the prefix just tested. The padding blanks of a short key number are
    // skipped here because match accepts none before a digit.
    size_t i = 9;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    uint32_t k[2] = {0, 0};
    if (!match(s.substr(i), "%: sz %", k, 2)) {
        return false;
    }
    *number = k[0];
    *size = k[1];
    return true;
}

bool dumper_failure(std::string_view s) {
    static constexpr std::string_view lines[] = {"dump_zol2.",
                                                 "dump_zol2: errcode",
                                                 "dump_zol2: failed to open",
                                                 "failed to set scope",
                                                 "dump_special_view: zol2_getkey failed",
                                                 "dump_special_view:failed to open",
                                                 "set view scope failed"};
    for (std::string_view l : lines) {
        if (starts(s, l)) {
            return true;
        }
    }
    return false;
}

bool dump_line(std::string_view s) {
    unsigned char row[8];
    uint32_t k[2];
    // row and k only take results that are thrown away; what counts is whether the line has the
    // form.
    if (s.empty() || hex_line(s, row) >= 0 || version_line(s) || token_key_line(s, k, k + 1) ||
        dumper_failure(s)) {
        return true;
    }
    for (std::string_view f : fixed_forms) {
        if (fits(s, f)) {
            return true;
        }
    }
    for (std::string_view f : open_forms) {
        if (starts(s, f)) {
            return true;
        }
    }
    return false;
}

bool looks_spliced(std::string_view s) {
    // The search starts at 1 because a stamp in the first column is a kernel message on a line of
    // its own, not one that broke into another line.
    for (size_t at = s.find('[', 1); at != std::string_view::npos; at = s.find('[', at + 1)) {
        if (kernel_stamp(s.substr(at))) {
            return true;
        }
    }
    // Two hex digits and a blank start a row of bytes; as the whole line did not pass as a row,
    // something else follows them.
    if (s.size() >= 3 && hex_value(s[0]) >= 0 && hex_value(s[1]) >= 0 && s[2] == ' ') {
        return true;
    }
    for (std::string_view b : beginnings) {
        if (starts(s, b)) {
            return true;
        }
    }
    return false;
}

std::string quoted_line(std::string_view s, size_t most) {
    std::string q = "'";
    // The limit counts bytes of s, not characters written: an escaped byte takes four, so 40 bytes
    // can grow to 160 characters.
    for (size_t i = 0; i < s.size() && i < most; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The backslash is escaped as well, so that a \x in the result always stands for an
        // escaped byte.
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
