/* Buffered standard output. Everything the tool prints goes through one
 * buffer written with few system calls; out_flush must run before anything
 * else writes to the terminal (the shell command of -Z). The buffer is also
 * flushed when the process ends through exit() or a return from main, and,
 * once out_guard_signals has run, when a fatal signal ends it. When
 * standard output is a terminal, every completed line is written at once
 * instead. A non-blocking standard output is waited for, not
 * changed. The first write that fails on standard output ends all writing
 * there, so that what arrived is always the start of the output; the work
 * goes on, and out_finish says so at the end. */
#ifndef ZOL2DUMP_OUT_H
#define ZOL2DUMP_OUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer, and so the most that out_reserve can promise. Two
 * writes fill a grown pipe: against 64 KiB this takes a fifth off a large
 * dump into a pipe (fewer wake-ups of the reader), and against 256 KiB a
 * further 3 to 4% (docs/performance.md), for memory that only a dump of
 * that much output touches. A whole 1 MiB gained no more than 1% again. */
#define OUT_BUFFER_SIZE ((size_t)1 << 19)

/* Writing: out_write, out_str and out_char are defined inline below.
 * printf-style, for messages off the per-entry path. */
void out_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same as "%d", "%u", "%x", "%ld", "%*d" and "%*u" (a negative width
 * pads on the right, as printf does). */
void out_i32(int32_t v);
void out_u32(uint32_t v);
void out_hex32(uint32_t v);
void out_long(long v);
void out_i32_width(int32_t v, int width);
void out_u32_width(uint32_t v, int width);
/* The same as "%.*s" with len and data, except that a negative len prints
 * nothing: a precision below zero would read up to a NUL, past the record. */
void out_text(const unsigned char *data, int32_t len);
void out_flush(void);

/* What is decided once about standard output: whether it is a terminal,
 * and a pipe grown (see out.cpp). main calls it first; the first output
 * calls it too, for the callbacks that the framework calls without main.
 * Later calls do nothing. */
void out_start(void);

/* For the ways out of the tool: flushes the buffer and returns the exit
 * status, 0, or 1 after "zol2dump: write error: TEXT" on standard error
 * (TEXT the strerror of the first failed write) where a write to standard
 * output failed. */
int out_finish(void);

/* For SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM and SIGHUP
 * whose action is the default: a handler that writes what the buffer holds
 * and then lets the signal end the process as it would have. A signal that
 * is ignored, or has a handler already, is left as it is (in a sanitizer
 * build the sanitizer's handler runs after ours). main calls it after
 * out_start. */
void out_guard_signals(void);

/* Decimal "%d" of v at p; returns the end. Writes at most OUT_I32_CHARS,
 * and nothing past the digits. Defined inline below. */
#define OUT_I32_CHARS 11
char *out_put_i32_long(char *p, int32_t v);
/* "00" to "99", so that a number takes one division per two digits. */
extern const char out_digit_pairs[201];

/* The buffer's state, for the inline fast paths below and nothing else.
 * out_next is where the next byte goes; the bytes before it are committed,
 * and a fatal signal's handler writes them, so out_next moves only after
 * its bytes are in place (OUT_PUBLISH keeps the compiler to that order; it
 * costs no instruction). out_fast_end is the end of the buffer, except
 * on a terminal and before out_start, where it is kept equal to out_next:
 * every write then takes the out-of-line path, which writes each line of a
 * terminal as it ends and runs out_start first. */
extern char *out_next;
extern char *out_fast_end;

void out_write_slow(const char *text, size_t n);
void out_char_slow(char c);
char *out_reserve_slow(size_t min, size_t *room);
void out_commit_slow(const char *end);

#define OUT_PUBLISH() __atomic_signal_fence(__ATOMIC_RELEASE)

static inline void out_write(const char *text, size_t n) {
    if (n <= (size_t)(out_fast_end - out_next)) {
        memcpy(out_next, text, n);
        OUT_PUBLISH();
        out_next += n;
        return;
    }
    out_write_slow(text, n);
}

/* Inline so that the length of a constant text is known where it is used. */
static inline void out_str(const char *text) {
    out_write(text, strlen(text));
}

static inline void out_char(char c) {
    if (out_next != out_fast_end) {
        char *p = out_next;
        *p = c;
        OUT_PUBLISH();
        out_next = p + 1;
        return;
    }
    out_char_slow(c);
}

/* Direct access for printers that format in place: returns where the next
 * byte goes, with room for at least min bytes (min <= OUT_BUFFER_SIZE),
 * and stores the room there is in *room. Nothing counts as written until
 * out_commit is given the end of what was put there. */
static inline char *out_reserve(size_t min, size_t *room) {
    size_t have = (size_t)(out_fast_end - out_next);
    if (min <= have) {
        *room = have;
        return out_next;
    }
    return out_reserve_slow(min, room);
}

static inline void out_commit(const char *end) {
    if (end <= out_fast_end) {
        OUT_PUBLISH();
        out_next += end - out_next;
        return;
    }
    out_commit_slow(end);
}

/* out_commit for a printer that has made sure of its room itself: no check,
 * and so no call either where a compiler keeps out_commit out of line. */
static inline void out_publish(char *end) {
    OUT_PUBLISH();
    out_next = end;
}

/* A number printed again and again as it counts up by one (the re-fetch
 * pass's key numbers; the walk keeps its whole header line instead, in
 * print.cpp): the last one's digits are kept, and nine
 * times in ten the next differs from them in its last digit alone.
 * out_put_count writes OUT_COUNT_CHARS bytes at p, the digits first, and
 * returns their end. */
#define OUT_COUNT_CHARS 16
typedef struct out_counter {
    int32_t value;
    size_t len;
    char digits[OUT_COUNT_CHARS];
} out_counter;
#define OUT_COUNTER_INIT \
    {                    \
        0, 1, {          \
            '0'          \
        }                \
    }
void out_counter_set(out_counter *c, int32_t v);

/* Lengths are mostly below 1000: those take no call and no division loop. */
static inline char *out_put_i32(char *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    if (u < 10) {
        *p = (char)('0' + u);
        return p + 1;
    }
    if (u < 100) {
        memcpy(p, out_digit_pairs + 2 * (size_t)u, 2);
        return p + 2;
    }
    if (u < 1000) {
        *p = (char)('0' + u / 100);
        memcpy(p + 1, out_digit_pairs + 2 * (size_t)(u % 100), 2);
        return p + 3;
    }
    return out_put_i32_long(p, v);
}

static inline char *out_put_count(out_counter *c, char *p, int32_t v) {
    char *last = c->digits + c->len - 1;
    /* A positive number's predecessor has no sign to meet. */
    if (v > 0 && v - 1 == c->value && *last != '9') {
        ++*last;
        c->value = v;
    } else if (v != c->value) {
        out_counter_set(c, v);
    }
    memcpy(p, c->digits, OUT_COUNT_CHARS);
    return p + c->len;
}

#ifdef __cplusplus
}

/* A constant text at p, copied at its fixed size; returns its end. */
template <size_t n>
char *out_put_fixed(char *p, const char (&text)[n]) {
    memcpy(p, text, n - 1);
    return p + n - 1;
}
#endif

#endif
