#include "out.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t out_cap = 1 << 16;
char out_buf[out_cap];
size_t out_len = 0;

void write_all(const char *p, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(STDOUT_FILENO, p + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;  // write errors on standard output are ignored
        }
        done += static_cast<size_t>(w);
    }
}

void out_drain() {
    write_all(out_buf, out_len);
    out_len = 0;
}

// Digits of v, most significant first, into the end of buf; returns the start.
char *format_u64(char *end, unsigned long long v) {
    char *p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

void out_signed(long long v, int width) {
    char buf[32];
    char *end = buf + sizeof buf;
    unsigned long long mag =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char *p = format_u64(end, mag);
    if (v < 0) {
        *--p = '-';
    }
    for (long pad = width - (end - p); pad > 0; --pad) {
        out_char(' ');
    }
    out_write(p, static_cast<size_t>(end - p));
}

}  // namespace

extern "C" {

void out_write(const char *text, size_t n) {
    if (n > out_cap - out_len) {
        out_drain();
        if (n >= out_cap) {
            write_all(text, n);  // large writes go straight out
            return;
        }
    }
    memcpy(out_buf + out_len, text, n);
    out_len += n;
}

void out_str(const char *text) {
    out_write(text, strlen(text));
}

void out_char(char c) {
    if (out_len == out_cap) {
        out_drain();
    }
    out_buf[out_len++] = c;
}

void out_printf(const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out_write(small, static_cast<size_t>(n));
        return;
    }
    // Long messages (a long URI) are rare: format them straight into stdio.
    out_flush();
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void out_i32(int32_t v) {
    out_signed(v, 0);
}

void out_u32(uint32_t v) {
    out_signed(v, 0);
}

void out_hex32(uint32_t v) {
    char buf[8];
    char *end = buf + sizeof buf;
    char *p = end;
    do {
        *--p = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    out_write(p, static_cast<size_t>(end - p));
}

void out_long(long v) {
    out_signed(v, 0);
}

void out_i32_width(int32_t v, int width) {
    out_signed(v, width);
}

void out_u32_width(uint32_t v, int width) {
    out_signed(v, width);
}

void out_text(const unsigned char *data, int32_t len) {
    if (len <= 0) {
        return;
    }
    const void *nul = memchr(data, 0, static_cast<size_t>(len));
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - data)
                              : static_cast<size_t>(len);
    out_write(reinterpret_cast<const char *>(data), n);
}

void out_flush(void) {
    out_drain();
}

}  // extern "C"
