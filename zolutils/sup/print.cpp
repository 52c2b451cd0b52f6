#include <string.h>

#include <bit>
#include <cstdint>

#include "out.h"
#include "zol2dump.h"

namespace {

constexpr size_t line_bytes = 8;
constexpr size_t line_chars = 3 * line_bytes + 1;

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

// The first byte in memory order of the four in w, which then moves on to
// the next. One load of four bytes and shifts costs less than four loads of
// one, and 32 bits is a register on every machine the tool runs on.
inline size_t next_byte(uint32_t &w) {
    if constexpr (std::endian::native == std::endian::little) {
        size_t b = w & 0xFF;
        w >>= 8;
        return b;
    } else {
        size_t b = w >> 24;
        w <<= 8;
        return b;
    }
}

// Four groups from the four bytes of w.
inline void put_groups(char *o, uint32_t w) {
    memcpy(o, hex.g[next_byte(w)], 4);
    memcpy(o + 3, hex.g[next_byte(w)], 4);
    memcpy(o + 6, hex.g[next_byte(w)], 4);
    memcpy(o + 9, hex.g[next_byte(w)], 4);
}

// One full line: eight groups and the newline, line_chars in all. Spelled
// out, as compilers leave a loop of eight rolled at -O2.
inline char *put_line(char *o, const unsigned char *p) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    put_groups(o, lo);
    put_groups(o + 12, hi);
    o[3 * line_bytes] = '\n';
    return o + line_chars;
}

// The partial last line of n < line_bytes bytes (maybe none) and the
// newline that closes every dump.
char *put_tail(char *o, const unsigned char *p, size_t n) {
    for (size_t k = 0; k < n; k++) {
        memcpy(o, hex.g[p[k]], 4);
        o += 3;
    }
    *o++ = '\n';
    return o;
}

// The longest header lines: their fixed text and numbers of the most digits.
constexpr size_t number_max = OUT_I32_CHARS;
constexpr size_t entry_header_max = sizeof "\nkey#  siz  valsiz \n" - 1 + 3 * number_max;
constexpr size_t deleted_header_max = sizeof "\nkey#  siz  **DELETED**\n" - 1 + 2 * number_max;

// A constant text, copied at its fixed size.
template <size_t n>
char *put_fixed(char *o, const char (&text)[n]) {
    memcpy(o, text, n - 1);
    return o + n - 1;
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
    // A short datum takes one pass; a long one a pass per buffer's worth.
    for (;;) {
        size_t room = 0;
        char *o = out_reserve(line_chars, &room);
        size_t lines = left / line_bytes;
        if (lines > room / line_chars) {
            lines = room / line_chars;
        }
        for (size_t l = 0; l < lines; l++) {
            o = put_line(o, p);
            p += line_bytes;
        }
        left -= lines * line_bytes;
        // The tail is shorter than a line: it fits wherever a line does.
        if (left < line_bytes && room - lines * line_chars >= line_chars) {
            out_commit(put_tail(o, p, left));
            return;
        }
        out_commit(o);
    }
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

// printf("\nkey# %d siz %d valsiz %d\n", key_no, key_len, value_len)
void print_entry_header(int32_t key_no, int32_t key_len, int32_t value_len) {
    size_t room = 0;
    char *o = out_reserve(entry_header_max, &room);
    o = put_fixed(o, "\nkey# ");
    o = out_put_i32(o, key_no);
    o = put_fixed(o, " siz ");
    o = out_put_i32(o, key_len);
    o = put_fixed(o, " valsiz ");
    o = out_put_i32(o, value_len);
    *o++ = '\n';
    out_commit(o);
}

// printf("\nkey# %d siz %d **DELETED**\n", key_no, key_len)
void print_deleted_header(int32_t key_no, int32_t key_len) {
    size_t room = 0;
    char *o = out_reserve(deleted_header_max, &room);
    o = put_fixed(o, "\nkey# ");
    o = out_put_i32(o, key_no);
    o = put_fixed(o, " siz ");
    o = out_put_i32(o, key_len);
    o = put_fixed(o, " **DELETED**\n");
    out_commit(o);
}

}  // extern "C"
