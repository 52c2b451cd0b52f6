#include "byte_words.h"

namespace zol2host {

namespace {

// The byte an escape stands for after its backslash at line[i]; advances i
// past it. False for an escape the language does not have.
bool read_escape(const std::string &line, size_t *i, std::string *text, std::string *why) {
    char e = line[(*i)++];
    switch (e) {
        case '\\':
        case '"':
            *text += e;
            return true;
        case 'n':
            *text += '\n';
            return true;
        case 't':
            *text += '\t';
            return true;
        case 'r':
            *text += '\r';
            return true;
        case '0':
            *text += '\0';
            return true;
        case 'x': {
            int hi = *i < line.size() ? hex_digit(line[*i]) : -1;
            int lo = *i + 1 < line.size() ? hex_digit(line[*i + 1]) : -1;
            if (hi < 0 || lo < 0) {
                *why = "\\x needs two hex digits";
                return false;
            }
            *text += static_cast<char>(hi * 16 + lo);
            *i += 2;
            return true;
        }
        default:
            *why = std::string("unknown escape \\") + e;
            return false;
    }
}

}  // namespace

int hex_digit(char c) {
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

size_t read_quoted(const std::string &line, size_t at, std::string *text, std::string *why) {
    size_t i = at + 1;
    while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
            return i;
        }
        if (c != '\\') {
            *text += c;
        } else if (i >= line.size()) {
            break;
        } else if (!read_escape(line, &i, text, why)) {
            return std::string::npos;
        }
    }
    *why = "unterminated text";
    return std::string::npos;
}

bool read_hex(const std::string &word, std::string *out, std::string *why) {
    size_t n = word.size() - 2;
    if (n % 2 != 0) {
        *why = "odd number of hex digits in '" + word + "'";
        return false;
    }
    out->clear();
    out->reserve(n / 2);
    for (size_t i = 2; i < word.size(); i += 2) {
        int hi = hex_digit(word[i]);
        int lo = hex_digit(word[i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "bad hex digit in '" + word + "'";
            return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace zol2host
