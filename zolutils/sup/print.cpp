#include <string.h>

#include <cstdint>

#include "out.h"
#include "zol2dump.h"

// On x86-64 a line is made from its eight bytes by a few byte shuffles
// (SSSE3, which nearly every such processor has; the tool looks at start-up
// and keeps to the portable code where it is missing). Elsewhere, the
// device included, the portable code is the only one; a build with
// ZOL2DUMP_HEX_SHUFFLES off keeps to it on x86-64 too, to measure it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ZOL2DUMP_PORTABLE_HEX_ONLY)
#include <tmmintrin.h>
#define HEX_SHUFFLES 1
#else
#define HEX_SHUFFLES 0
#endif

namespace {

constexpr size_t line_bytes = 8;
constexpr size_t line_chars = 3 * line_bytes + 1;

// Each byte's group "xx " in four bytes, so a group is one four-byte copy;
// the fourth byte, a newline, is overwritten by the next group or ends the
// line. Copies of chars, so the same on any byte order.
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

// One group: the byte's digits, the blank, and a newline that the next
// group overwrites or that ends the line.
inline char *put_group(char *o, unsigned char b) {
    memcpy(o, hex.g[b], 4);
    return o + 3;
}

// One full line: eight groups, line_chars in all, the last group's fourth
// byte its newline. Spelled out, as compilers leave a loop of eight rolled
// at -O2, and always inline: the device's -Os build would otherwise call
// it, 49 instructions a line there against 33. Each byte is loaded on its
// own: a load can index the table directly, where taking bytes out of a
// wider word costs a shift or a mask each on x86-64 (38 instructions a
// line against 24).
inline __attribute__((always_inline)) char *put_line(char *o, const unsigned char *p) {
    put_group(o, p[0]);
    put_group(o + 3, p[1]);
    put_group(o + 6, p[2]);
    put_group(o + 9, p[3]);
    put_group(o + 12, p[4]);
    put_group(o + 15, p[5]);
    put_group(o + 18, p[6]);
    put_group(o + 21, p[7]);
    return o + line_chars;
}

#if HEX_SHUFFLES
// What put_line_pairs writes past the end of its last line.
constexpr size_t pair_overrun = 7;

// Two lines from each 16 bytes. One shuffle gives the digit of every
// nibble; then each line's 25 characters are two 16-byte stores, whose
// shuffles place the digits and leave zeros where the blanks and the
// newline are or'ed in. A line's second store runs 7 bytes past its end,
// where the next line goes: the caller has room for pair_overrun more.
__attribute__((target("ssse3"))) char *put_line_pairs(char *o, const unsigned char *p,
                                                      size_t pairs) {
    const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                         'c', 'd', 'e', 'f');
    const __m128i nibble = _mm_set1_epi8(0x0F);
    constexpr char z = -128;  // a shuffle index that gives 0
    // Line characters 0 to 15 and 16 to 24 from the line's 16 digits.
    const __m128i first = _mm_setr_epi8(0, 1, z, 2, 3, z, 4, 5, z, 6, 7, z, 8, 9, z, 10);
    const __m128i first_fill =
        _mm_setr_epi8(0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0);
    const __m128i second = _mm_setr_epi8(11, z, 12, 13, z, 14, 15, z, z, z, z, z, z, z, z, z);
    const __m128i second_fill =
        _mm_setr_epi8(0, ' ', 0, 0, ' ', 0, 0, ' ', '\n', 0, 0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i < pairs; i++) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
        __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(x, nibble));
        __m128i line[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
        for (const __m128i &l : line) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                             _mm_or_si128(_mm_shuffle_epi8(l, first), first_fill));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16),
                             _mm_or_si128(_mm_shuffle_epi8(l, second), second_fill));
            o += line_chars;
        }
        p += 2 * line_bytes;
    }
    return o;
}
#endif

// `lines` full lines from p at o, which has room for `room` bytes (at
// least lines * line_chars).
char *put_lines(char *o, const unsigned char *p, size_t lines, size_t room) {
#if HEX_SHUFFLES
    if (hex_simd != 0) {
        size_t pairs = lines / 2;
        if (pairs > 0 && 2 * pairs * line_chars + pair_overrun > room) {
            pairs--;
        }
        o = put_line_pairs(o, p, pairs);
        p += 2 * pairs * line_bytes;
        lines -= 2 * pairs;
    }
#else
    (void)room;
#endif
    // Four lines a turn share the loop's own few instructions.
    for (; lines >= 4; lines -= 4) {
        o = put_line(put_line(o, p), p + line_bytes);
        o = put_line(put_line(o, p + 2 * line_bytes), p + 3 * line_bytes);
        p += 4 * line_bytes;
    }
    // The last three or fewer without a loop's count and jump.
    if ((lines & 2) != 0) {
        o = put_line(put_line(o, p), p + line_bytes);
        p += 2 * line_bytes;
    }
    if ((lines & 1) != 0) {
        o = put_line(o, p);
    }
    return o;
}

// The partial last line of n < line_bytes bytes (maybe none) and the
// newline that closes every dump. Groups of four, two and one, left to
// right: each group's fourth byte is overwritten by the next group or the
// newline, and no jump table is needed.
inline __attribute__((always_inline)) char *put_tail(char *o, const unsigned char *p, size_t n) {
    if ((n & 4) != 0) {
        put_group(o, p[0]);
        put_group(o + 3, p[1]);
        put_group(o + 6, p[2]);
        put_group(o + 9, p[3]);
        o += 12;
        p += 4;
    }
    if ((n & 2) != 0) {
        put_group(o, p[0]);
        put_group(o + 3, p[1]);
        o += 6;
        p += 2;
    }
    if ((n & 1) != 0) {
        o = put_group(o, p[0]);
    }
    *o = '\n';
    return o + 1;
}

// The whole dump of n bytes at o, where it surely fits.
inline char *put_dump(char *o, const unsigned char *p, size_t n) {
    size_t lines = n / line_bytes;
    o = put_lines(o, p, lines, static_cast<size_t>(out_fast_end - o));
    return put_tail(o, p + lines * line_bytes, n % line_bytes);
}

// What a header line is copied out as: half of it where the line is short.
constexpr size_t header_copy = 64;
constexpr size_t header_half = header_copy / 2;

// The last header line, "\nkey# %d siz %d valsiz %d\n" of the number and
// sizes it holds, kept to be copied out again: the walk's next key number
// mostly differs from it in its last digit alone, and the sizes mostly stay.
struct header_line {
    int32_t key_no;
    int32_t key_len;
    int32_t value_len;
    uint32_t digit;  // where the key number's last digit is
    uint32_t len;
    char text[header_copy];
};
header_line last_header = {0, 0, 0, 6, 23, "\nkey# 0 siz 0 valsiz 0\n"};

constexpr size_t number_max = OUT_I32_CHARS;
constexpr size_t deleted_header_max = sizeof "\nkey#  siz  **DELETED**\n" - 1 + 2 * number_max;
static_assert(sizeof "\nkey#  siz  valsiz \n" - 1 + 3 * number_max <= header_copy);
// A deleted entry's line is copied from the kept one up to the number's end.
static_assert(sizeof "\nkey# " - 1 + number_max <= header_half &&
              header_half <= deleted_header_max);

// Everything after the key number, of the sizes given.
__attribute__((noinline)) void remake_sizes(header_line *h, int32_t key_len, int32_t value_len) {
    char *o = out_put_fixed(h->text + h->digit + 1, " siz ");
    o = out_put_i32(o, key_len);
    o = out_put_fixed(o, " valsiz ");
    o = out_put_i32(o, value_len);
    *o++ = '\n';
    h->key_len = key_len;
    h->value_len = value_len;
    h->len = static_cast<uint32_t>(o - h->text);
}

__attribute__((noinline)) void remake_header(header_line *h, int32_t key_no, int32_t key_len,
                                             int32_t value_len) {
    char *o = out_put_i32(out_put_fixed(h->text, "\nkey# "), key_no);
    h->key_no = key_no;
    h->digit = static_cast<uint32_t>(o - 1 - h->text);
    remake_sizes(h, key_len, value_len);
}

// True when the kept line now has key_no, the number after its own, counted
// up in place. All nines (the number grows a digit) or any other number
// leave the line to be remade.
inline __attribute__((always_inline)) bool step_key_no(header_line *h, int32_t key_no) {
    if (key_no <= 0 || key_no - 1 != h->key_no) {
        return false;
    }
    char *d = h->text + h->digit;
    while (*d == '9') {
        *d-- = '0';
    }
    if (*d == ' ') {
        return false;
    }
    ++*d;
    h->key_no = key_no;
    return true;
}

// The kept line's first half, all of a short line, at o; returns where its
// key number ends there.
inline __attribute__((always_inline)) char *copy_header(char *o, const header_line *h) {
    memcpy(o, h->text, header_half);
    return o + h->digit + 1;
}

// printf("\nkey# %d siz %d valsiz %d\n") at o, which has header_copy bytes.
inline __attribute__((always_inline)) char *put_entry_header(char *o, int32_t key_no,
                                                             int32_t key_len, int32_t value_len) {
    header_line *h = &last_header;
    if (!step_key_no(h, key_no)) {
        remake_header(h, key_no, key_len, value_len);
    } else if (key_len != h->key_len || value_len != h->value_len) {
        remake_sizes(h, key_len, value_len);
    }
    copy_header(o, h);
    if (h->len > header_half) {
        memcpy(o + header_half, h->text + header_half, header_half);
    }
    return o + h->len;
}

// The dump of left bytes from p a buffer's worth at a time, for a datum
// too long to go in one piece, or one that meets the buffer's end.
__attribute__((noinline)) void print_in_pieces(const unsigned char *p, size_t left) {
    for (;;) {
        size_t room = 0;
        char *o = out_reserve(line_chars, &room);
        size_t lines = left / line_bytes;
        if (lines > room / line_chars) {
            lines = room / line_chars;
        }
        o = put_lines(o, p, lines, room);
        p += lines * line_bytes;
        left -= lines * line_bytes;
        // The tail is shorter than a line: it fits wherever a line does.
        if (left < line_bytes && room - lines * line_chars >= line_chars) {
            out_commit(put_tail(o, p, left));
            return;
        }
        out_commit(o);
    }
}

// The dump of data's first n bytes (of none where n is not above 0).
inline void print_hex(const unsigned char *data, int32_t n) {
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    // A dump is at most 3.125 characters a byte and the newline: one that
    // surely fits the room there is goes in one piece.
    if (left < static_cast<size_t>(out_fast_end - out_next) / 4) {
        out_commit(put_dump(out_next, data, left));
        return;
    }
    print_in_pieces(data, left);
}

}  // namespace

extern "C" {

int32_t hex_simd_available(void) {
#if HEX_SHUFFLES
    __builtin_cpu_init();  // may run before the runtime's own constructors
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
#else
    return 0;
#endif
}

int32_t hex_simd = hex_simd_available();

// not a message: the hex dump.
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
    print_hex(data, n);
}

void print_key(const unsigned char *data, int32_t len) {
    if (len > max_key_size) {
        max_key_size = len;
    }
    if (ascii_key != 0) {
        // printf("%.*s\n", len, data); not a message: the key
        out_text(data, len);
        out_char('\n');
        return;
    }
    print_bytes(data, len);
}

// printf("\nkey# %d siz %d valsiz %d\n", key_no, key_len, value_len)
void print_entry_header(int32_t key_no, int32_t key_len, int32_t value_len) {
    size_t room = 0;
    out_commit(put_entry_header(out_reserve(header_copy, &room), key_no, key_len, value_len));
}

// printf("\nkey# %d siz %d **DELETED**\n", key_no, key_len)
void print_deleted_header(int32_t key_no, int32_t key_len) {
    size_t room = 0;
    char *o = out_reserve(deleted_header_max, &room);
    header_line *h = &last_header;
    if (!step_key_no(h, key_no)) {
        remake_header(h, key_no, h->key_len, h->value_len);
    }
    o = copy_header(o, h);
    o = out_put_fixed(o, " siz ");
    o = out_put_i32(o, key_len);
    o = out_put_fixed(o, " **DELETED**\n");
    out_commit(o);
}

// The header, the key's dump, a newline and the value's dump: with one
// look at the room where all of it surely fits (at most 4 characters a
// byte besides the header and three newlines), else each as print_hex has
// it. Either way the header and the key are committed before the next
// datum is read, so a fault there still delivers them.
void print_entry(int32_t key_no, const unsigned char *key, int32_t key_len,
                 const unsigned char *value, int32_t value_len) {
    auto k = static_cast<uint32_t>(key_len);
    auto v = static_cast<uint32_t>(value_len);
    size_t room = static_cast<size_t>(out_fast_end - out_next);
    if ((k | v) < OUT_BUFFER_SIZE && 4 * (size_t{k} + v) + header_copy <= room) {
        char *o = put_entry_header(out_next, key_no, key_len, value_len);
        out_publish(o);
        o = put_dump(o, key, k);
        *o++ = '\n';
        out_publish(o);
        out_publish(put_dump(o, value, v));
        return;
    }
    print_entry_header(key_no, key_len, value_len);
    print_hex(key, key_len);
    out_char('\n');
    print_hex(value, value_len);
}

}  // extern "C"
