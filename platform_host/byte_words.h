// The two ways a description or a test script spells bytes: x:HEX, two hex
// digits a byte, and "text" with the escapes \\ \" \n \t \r \0 \xHH.
#ifndef ZOL2_HOST_BYTE_WORDS_H
#define ZOL2_HOST_BYTE_WORDS_H

#include <cstddef>
#include <string>

namespace zol2host {

// The value of a hex digit, or -1.
int hex_digit(char c);

// Reads the text quoted at line[at] (a '"') into *text with its escapes
// resolved. Returns the index just past the closing quote, or npos with
// *why set: "unterminated text", "\x needs two hex digits" or "unknown
// escape \C".
size_t read_quoted(const std::string &line, size_t at, std::string *text, std::string *why);

// The bytes of an x:HEX word into *out; false with *why set on an odd count
// or a bad digit.
bool read_hex(const std::string &word, std::string *out, std::string *why);

}  // namespace zol2host

#endif
