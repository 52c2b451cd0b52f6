/*
 * Turns byte spellings into raw bytes for two kinds of caller: the string forms append to or
 * replace a std::string, the raw forms write into the caller's own memory. Both quoted readers
 * share one escape decoder and differ only in where the bytes go. The hex forms share a lookup
 * table built at compile time. Failure is told by npos or false with *why set, and the output may
 * then be partly written.
 */
#include "byte_words.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zol2host {

namespace {

// The byte an escape stands for after its backslash at s[*i] into *c;
// advances *i past it. False for an escape the language does not have.
bool read_escape(const char *s, size_t len, size_t *i, char *c, std::string *why) {
    // The caller has checked that a character follows the backslash, so this read needs no bound
    // of its own.
    char e = s[(*i)++];
    switch (e) {
        case '\\':
        case '"':
            *c = e;
            return true;
        case 'n':
            *c = '\n';
            return true;
        case 't':
            *c = '\t';
            return true;
        case 'r':
            *c = '\r';
            return true;
        case '0':
            *c = '\0';
            return true;
        case 'x': {
            // Takes exactly two digits: \x414 gives 4 * 16 + 1 = 65, an 'A', and the last 4 stays
            // ordinary text.
            int hi = *i < len ? hex_digit(s[*i]) : -1;
            int lo = *i + 1 < len ? hex_digit(s[*i + 1]) : -1;
            if (hi < 0 || lo < 0) {
                *why = "\\x needs two hex digits";
                return false;
            }
            *c = static_cast<char>(hi * 16 + lo);
            *i += 2;
            return true;
        }
        default:
            *why = std::string("unknown escape \\") + e;
            return false;
    }
}

// Two hex digits to their byte, or 0x100 if either is not a digit: one
// lookup per byte of a hex word. Made at compile time.
struct hex_pair_table {
    uint16_t v[65536];
};

constexpr hex_pair_table make_hex_pairs() {
    hex_pair_table t{};
    for (unsigned i = 0; i < 65536; ++i) {
        int hi = hex_digit(static_cast<char>(i >> 8));
        int lo = hex_digit(static_cast<char>(i & 0xFF));
        // For "4f" the index is 0x3466 and the entry 0x4F. The mark 0x100 lies above every byte
        // value, so it can't be mistaken for one.
        t.v[i] = static_cast<uint16_t>(hi < 0 || lo < 0 ? 0x100 : hi << 4 | lo);
    }
    return t;
}

constexpr hex_pair_table pairs = make_hex_pairs();

}  // namespace

// Appends to *text without clearing it first.
size_t read_quoted(const std::string &line, size_t at, std::string *text, std::string *why) {
    size_t i = at + 1;
    while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
            return i;
        }
        if (c == '\\') {
            if (i >= line.size()) {
                break;
            }
            // Runs after the quote test above, so an escaped quote becomes text and doesn't end
            // it.
            if (!read_escape(line.data(), line.size(), &i, &c, why)) {
                return std::string::npos;
            }
        }
        *text += c;
    }
    *why = "unterminated text";
    return std::string::npos;
}

// For "a\x41b" with at 0, w ends at 4 while i ends at 8: *n is 3 and line[1] on holds aAb. A
// failure leaves the line partly overwritten.
size_t unquote_in_place(char *line, size_t len, size_t at, size_t *n, std::string *why) {
    size_t i = at + 1;
    size_t w = i;
    while (i < len) {
        char c = line[i++];
        if (c == '"') {
            *n = w - (at + 1);
            return i;
        }
        if (c == '\\') {
            if (i >= len) {
                break;
            }
            if (!read_escape(line, len, &i, &c, why)) {
                return std::string::npos;
            }
        }
        line[w++] = c;
    }
    *why = "unterminated text";
    return std::string::npos;
}

bool decode_hex_word(const char *word, size_t n, unsigned char *out, std::string *why) {
    // The word must hold at least its two prefix characters, which are skipped unchecked; a bare
    // prefix gives no bytes.
    size_t digits = n - 2;
    if (digits % 2 != 0) {
        *why = "odd number of hex digits in '" + std::string(word, n) + "'";
        return false;
    }
    // Unsigned, so a byte above 0x7F can't make a negative table index.
    const auto *hex = reinterpret_cast<const unsigned char *>(word + 2);
    unsigned bad = 0;
    for (size_t i = 0; i < digits / 2; ++i) {
        unsigned v = pairs.v[hex[2 * i] << 8 | hex[2 * i + 1]];
        // Gathers the 0x100 marks so that one test after the loop covers all pairs; until then out
        // may hold bytes from bad ones.
        bad |= v;
        out[i] = static_cast<unsigned char>(v);
    }
    if ((bad & 0x100) != 0) {
        *why = "bad hex digit in '" + std::string(word, n) + "'";
        return false;
    }
    return true;
}

bool read_hex(const std::string &word, std::string *out, std::string *why) {
    std::vector<unsigned char> bytes(word.size() / 2 + 1);
    if (!decode_hex_word(word.data(), word.size(), bytes.data(), why)) {
        return false;
    }
    // Reached only after a full decode, so a bad word leaves *out as it was.
    out->assign(reinterpret_cast<const char *>(bytes.data()), (word.size() - 2) / 2);
    return true;
}

}  // namespace zol2host
