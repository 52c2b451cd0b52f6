// The lines of a console capture: what zol2dump prints, and what is not its
// own. zol2store load decides from these whether a line belongs where it
// stands.
#include "zol2store_capture.h"

#include <cstdlib>

#include <stdio.h>

namespace zol2host {

capture_lines::~capture_lines() {
    std::free(buf);
}

bool capture_lines::next() {
    ssize_t got = ::getline(&buf, &size, in);
    ++number;
    if (got < 0) {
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
    dump_form::entry,           dump_form::entry_deleted, dump_form::averages,
    dump_form::refetch_heading, dump_form::refetch_size,  dump_form::tokens,
    dump_form::view_scope,
};

// Lines that go on with text of their own after these words.
constexpr std::string_view open_forms[] = {
    dump_form::opening,     dump_form::refetch_open_failed, dump_form::returned,
    dump_form::merged_view, dump_form::walk_note,
};

// How lines of the dump begin, for a line that is not one: enough of each
// form to tell it, or the dumper's name that begins several.
struct beginning {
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
    if (!starts(s, dump_form::token_key)) {
        return false;
    }
    size_t i = dump_form::token_key.size();
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    uint32_t k[2] = {0, 0};
    if (!match(s.substr(i), dump_form::token_key_rest, k, 2)) {
        return false;
    }
    *number = k[0];
    *size = k[1];
    return true;
}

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

bool dump_line(std::string_view s) {
    unsigned char row[8];
    uint32_t k[2];
    if (s.empty() || hex_line(s, row) >= 0 || version_line(s) || token_key_line(s, k, k + 1) ||
        dumper_failure(s)) {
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
    for (size_t at = s.find('[', 1); at != std::string_view::npos; at = s.find('[', at + 1)) {
        if (kernel_stamp(s.substr(at))) {
            return true;
        }
    }
    if (s.size() >= 3 && hex_value(s[0]) >= 0 && hex_value(s[1]) >= 0 && s[2] == ' ') {
        return true;
    }
    for (const beginning &b : beginnings) {
        if (starts(s, b.form.substr(0, b.size))) {
            return true;
        }
    }
    return starts(s, dump_form::summary_mark) &&
           starts(unmarked(s), dump_form::summary.substr(0, 6));
}

bool summary_line(std::string_view s) {
    return starts(unmarked(s), dump_form::words(dump_form::summary));
}

bool empty_summary(std::string_view s) {
    std::string_view t = unmarked(s);
    constexpr std::string_view words = dump_form::head(dump_form::summary);
    return starts(t, words) && starts(t.substr(words.size()), "0 ");
}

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
