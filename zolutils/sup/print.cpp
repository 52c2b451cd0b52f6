#include <string.h>

#include "out.h"
#include "zol2dump.h"

namespace {

// Each byte's group "xx " in four bytes, so a group is one four-byte copy;
// the fourth byte is overwritten by the next group or the newline. Copies
// of chars, so the same on any byte order.
struct hex_groups {
    char g[256][4];
    constexpr hex_groups() : g() {
        const char *hexc = "0123456789abcdef";
        for (int b = 0; b < 256; b++) {
            g[b][0] = hexc[b >> 4];
            g[b][1] = hexc[b & 0xF];
            g[b][2] = ' ';
            g[b][3] = '\n';
        }
    }
};
constexpr hex_groups hex;

constexpr size_t line_bytes = 8;
constexpr size_t line_chars = 3 * line_bytes + 1;

// One full line: eight groups and the newline, line_chars in all. Spelled
// out, as compilers leave the loop of eight rolled at -O2.
inline char *put_line(char *o, const unsigned char *p) {
    memcpy(o, hex.g[p[0]], 4);
    memcpy(o + 3, hex.g[p[1]], 4);
    memcpy(o + 6, hex.g[p[2]], 4);
    memcpy(o + 9, hex.g[p[3]], 4);
    memcpy(o + 12, hex.g[p[4]], 4);
    memcpy(o + 15, hex.g[p[5]], 4);
    memcpy(o + 18, hex.g[p[6]], 4);
    memcpy(o + 21, hex.g[p[7]], 4);
    o[3 * line_bytes] = '\n';
    return o + line_chars;
}

}  // namespace

extern "C" {

// printf("%02x ", data[i]) for each byte shown, printf("\n") after every
// eighth and once at the end (alone when no byte is shown).
void print_bytes(const unsigned char *data, int32_t len) {
    if (summary_only != 0 || size_only != 0) {
        return;
    }
    int32_t n = len;
    if (dump_size >= 0 && dump_size < len) {
        n = dump_size;
    }
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    const unsigned char *p = data;
    size_t room = 0;
    while (left >= line_bytes) {
        char *o = out_reserve(line_chars, &room);
        size_t lines = left / line_bytes;
        if (lines > room / line_chars) {
            lines = room / line_chars;
        }
        for (size_t l = 0; l < lines; l++) {
            o = put_line(o, p);
            p += line_bytes;
        }
        out_commit(o);
        left -= lines * line_bytes;
    }
    // The partial last line (maybe empty) and the closing newline.
    char *o = out_reserve(line_chars, &room);
    for (size_t k = 0; k < left; k++) {
        memcpy(o, hex.g[p[k]], 4);
        o += 3;
    }
    *o++ = '\n';
    out_commit(o);
}

void print_key(const unsigned char *data, int32_t len) {
    if (len > max_key_size) {
        max_key_size = len;
    }
    if (ascii_key != 0) {
        // printf("%.*s\n", len, data)
        out_text(data, len);
        out_char('\n');
        return;
    }
    print_bytes(data, len);
}

}  // extern "C"
