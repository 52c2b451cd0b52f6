// The two ways a description or a test script spells bytes: x:HEX, two hex
// digits a byte, and "text" with the escapes \\ \" \n \t \r \0 \xHH.
#ifndef ZOL2_HOST_BYTE_WORDS_H
#define ZOL2_HOST_BYTE_WORDS_H

#include <cstddef>
#include <string>

namespace zol2host {

// The value of a hex digit, or -1.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the text quoted at line[at] (a '"') into *text with its escapes
// resolved. Returns the index just past the closing quote, or npos with
// *why set: "unterminated text", "\x needs two hex digits" or "unknown
// escape \C".
size_t read_quoted(const std::string &line, size_t at, std::string *text, std::string *why);

// The same in place, for large inputs: the text quoted at line[at] is
// written, escapes resolved, from line[at + 1] on (it only ever shrinks, so
// the writing never overtakes the reading); *n is its length.
size_t unquote_in_place(char *line, size_t len, size_t at, size_t *n, std::string *why);

// The bytes of an x:HEX word into *out; false with *why set on an odd count
// or a bad digit.
bool read_hex(const std::string &word, std::string *out, std::string *why);

// The same for the word's n characters at word, into out (room for
// (n - 2) / 2 bytes), a digit pair at a time by table.
bool decode_hex_word(const char *word, size_t n, unsigned char *out, std::string *why);

}  // namespace zol2host

#endif
