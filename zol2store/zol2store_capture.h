// Reading a console capture of zol2dump's output line by line: the line
// reader, the number forms of its lines, and telling a line of the dump from
// text that came between or into its lines (kernel and log messages, a
// shell's prompt).
#ifndef ZOL2_HOST_ZOL2STORE_CAPTURE_H
#define ZOL2_HOST_ZOL2STORE_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zol2host {

struct capture_lines {
    std::FILE *in = nullptr;
    char *buf = nullptr;
    size_t size = 0;
    std::string_view text;
    unsigned long number = 0;
    bool read_failed = false;

    capture_lines() = default;
    capture_lines(const capture_lines &) = delete;
    capture_lines &operator=(const capture_lines &) = delete;
    ~capture_lines();
    // The next line, its end (LF after any run of CR) taken off; false at
    // the end.
    bool next();
};

bool starts(std::string_view s, std::string_view prefix);

// Reads an unsigned decimal at s[*i]; false if there is none or it
// overflows 32 bits.
bool read_u32(std::string_view s, size_t *i, uint32_t *v);

// s holds exactly the given words and numbers: "key# %u siz %u valsiz %u".
// Each '%' in form reads one number into the next slot of v.
bool match(std::string_view s, std::string_view form, uint32_t *v, size_t nv);
// Same for signed numbers: the summary's counters are signed words.
bool match_signed(std::string_view s, std::string_view form, int64_t *v, size_t nv);

// One line of a hex dump: up to eight "xx " groups, the last one's blank
// possibly lost (a terminal's copy strips trailing blanks). Returns the
// number of bytes, or -1 if the line is not of that form.
int hex_line(std::string_view s, unsigned char *out);

// "    key #%3d: sz %d" of the token view.
bool token_key_line(std::string_view s, uint32_t *number, uint32_t *size);

// What the dumper prints when an open or a read fails.
bool dumper_failure(std::string_view s);

// A line zol2dump can print, in any of its forms.
bool dump_line(std::string_view s);

// A line that is not a line of the dump yet holds the beginning of one, or
// a kernel time stamp after its start: text written into the middle of a
// line of the dump.
bool looks_spliced(std::string_view s);

// The line quoted for a message: cut to `most` characters, bytes that do
// not print as \xHH.
std::string quoted_line(std::string_view s, size_t most = 40);

}  // namespace zol2host

#endif
