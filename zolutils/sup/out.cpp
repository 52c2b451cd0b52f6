#include "out.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "out_signals.h"

namespace {

constexpr size_t out_cap = OUT_BUFFER_SIZE;
char out_buf[out_cap];

}  // namespace

extern "C" {

char *out_next = out_buf;
// No room until out_start has run, so that the first output runs it.
char *out_fast_end = out_buf;

volatile sig_atomic_t out_draining = 0;
volatile sig_atomic_t out_deferred = 0;
volatile sig_atomic_t out_time_up = 0;

}  // extern "C"

namespace {

size_t out_used() {
    return static_cast<size_t>(out_next - out_buf);
}

// How much of the buffer's start is already written: the drains and the
// handler go on from here, so no byte goes out twice.
size_t out_sent = 0;

// Set by out_start.
bool started = false;
// On a terminal every line goes out as it ends, as stdio does there: an
// operator watching a slow store sees it come, and an interrupt loses
// nothing already printed. Pipes and files keep the whole buffer.
bool on_terminal = false;

// The errno of the first write to standard output that failed, 0 while none
// has. From then on nothing more is written there, so that what arrived is
// always the start of the output and never one with a hole in it.
volatile sig_atomic_t write_error = 0;

// A full non-blocking descriptor (made so by whoever shares it) is waited
// for; its flags belong to the others too and stay as they are. A signal
// ends the wait early, and the caller looks again.
void wait_writable() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    (void)poll(&p, 1, -1);
}

// Writes p[*done, n), moving *done on after each write, until a write fails.
// EPIPE is such a failure only where SIGPIPE is ignored or blocked; at its
// default the signal ends the tool first. Async-signal-safe.
void write_from(const char *p, size_t n, size_t *done) {
    while (*done < n && out_time_up == 0 && write_error == 0) {
        ssize_t w = write(STDOUT_FILENO, p + *done, n - *done);
        if (w > 0) {
            *done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {  // EWOULDBLOCK is EAGAIN on Linux
            wait_writable();
        } else if (w == 0) {
            write_error = EIO;  // a descriptor that takes nothing will not take the rest
        } else if (errno != EINTR) {
            write_error = errno;
        }
    }
}

// Around every write of the buffer and every move of its start; a signal
// put off meanwhile ends the process at the end.
void drain_begin() {
    out_draining = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void drain_end() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    out_draining = 0;
    if (out_deferred != 0) {
        out_end_deferred();
    }
}

// Every out-of-line writer ends here, so that the inline ones see the room
// they may use: none on a terminal, which takes the out-of-line path always,
// and none before out_start, whose first output then runs it.
void out_settle() {
    out_fast_end = started && !on_terminal ? out_buf + out_cap : out_next;
}

void write_all(const char *p, size_t n) {
    size_t done = 0;
    drain_begin();
    write_from(p, n, &done);
    drain_end();
}

void out_drain() {
    drain_begin();
    write_from(out_buf, out_used(), &out_sent);
    out_next = out_buf;
    out_sent = 0;
    out_settle();
    drain_end();
}

#ifdef F_SETPIPE_SZ
// A pipe of the default 64 KiB holds one buffer: every write waits for the
// reader to wake and drain it, and a large dump into `less` or `grep` then
// takes three times as long as producing it. Linux lets a pipe grow to
// pipe_max_size (1 MiB unless the system says less) for any user; a pipe
// that is already larger, or one the system will not grow, is left alone.
constexpr int pipe_want = 1 << 20;

void grow_pipe() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return;
    }
    int have = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (have >= 0 && have < pipe_want) {
        (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_want);
    }
}
#else
void grow_pipe() {}
#endif

// The lines ended in out_buf[from, out_next) go out; a partial line waits.
void out_lines_from(size_t from) {
    size_t used = out_used();
    size_t end = used;
    while (end > from && out_buf[end - 1] != '\n') {
        end--;
    }
    if (end == from) {
        return;
    }
    drain_begin();
    write_from(out_buf, end, &out_sent);
    memmove(out_buf, out_buf + end, used - end);
    out_next = out_buf + (used - end);
    out_sent = 0;
    drain_end();
}

// Whatever is still buffered goes out however the process ends normally.
struct drain_at_exit {
    drain_at_exit() = default;
    drain_at_exit(const drain_at_exit &) = delete;
    drain_at_exit &operator=(const drain_at_exit &) = delete;
    ~drain_at_exit() {
        out_drain();
    }
} drainer;

// Digits of v, most significant first, ending at end; returns the start.
// A template so that 32-bit numbers take 32-bit divisions, which a 32-bit
// machine has in hardware.
template <typename U>
char *format_digits(char *end, U v) {
    char *p = end;
    while (v >= 100) {
        U q = v / 100;
        auto r = static_cast<size_t>(v - q * 100);
        p -= 2;
        memcpy(p, out_digit_pairs + 2 * r, 2);
        v = q;
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, out_digit_pairs + 2 * static_cast<size_t>(v), 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

void out_pad(long count) {
    for (; count > 0; --count) {
        out_char(' ');
    }
}

// "%*lld": a negative width pads on the right.
void out_signed(long long v, long width) {
    char buf[24];
    char *end = buf + sizeof buf;
    unsigned long long mag =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char *p = format_digits(end, mag);
    if (v < 0) {
        *--p = '-';
    }
    long digits = end - p;
    if (width > digits) {
        out_pad(width - digits);
    }
    out_write(p, static_cast<size_t>(digits));
    if (width < 0 && -width > digits) {
        out_pad(-width - digits);
    }
}

// How many digits v has, 1 to 10, in three or four comparisons.
size_t digit_count(uint32_t v) {
    if (v < 100000) {
        return v < 100 ? (v < 10 ? 1 : 2) : v < 1000 ? 3 : v < 10000 ? 4 : 5;
    }
    return v < 10000000 ? (v < 1000000 ? 6 : 7) : v < 100000000 ? 8 : v < 1000000000 ? 9 : 10;
}

// "%u" of v at p; returns the end.
char *put_u32(char *p, uint32_t v) {
    char *end = p + digit_count(v);
    format_digits(end, v);
    return end;
}

}  // namespace

extern "C" {

char *out_reserve_slow(size_t min, size_t *room) {
    out_start();
    if (out_cap - out_used() < min) {
        out_drain();
    }
    *room = out_cap - out_used();
    return out_next;
}

void out_commit_slow(const char *end) {
    size_t from = out_used();
    OUT_PUBLISH();
    out_next = out_buf + (end - out_buf);
    if (on_terminal) {
        out_lines_from(from);
    }
    out_settle();
}

void out_write_slow(const char *text, size_t n) {
    out_start();
    if (n > out_cap - out_used()) {
        out_drain();
        if (n >= out_cap) {
            write_all(text, n);  // large writes go straight out
            return;
        }
    }
    memcpy(out_next, text, n);
    OUT_PUBLISH();
    out_next += n;
    if (on_terminal) {
        out_lines_from(out_used() - n);
    }
    out_settle();
}

void out_char_slow(char c) {
    out_start();
    if (out_next == out_buf + out_cap) {
        out_drain();
    }
    *out_next = c;
    OUT_PUBLISH();
    out_next++;
    if (on_terminal && c == '\n') {
        out_drain();
    }
    out_settle();
}

const char out_digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char *out_put_i32_long(char *p, int32_t v) {
    auto mag = static_cast<uint32_t>(v);
    if (v < 0) {
        *p++ = '-';
        mag = 0U - mag;
    }
    return put_u32(p, mag);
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
    auto len = static_cast<size_t>(n);
    if (len < sizeof small) {
        out_write(small, len);
        return;
    }
    // A long message (a long URI) is formatted again where it goes: in the
    // buffer, or in a block of its own where it is longer than that.
    size_t room = 0;
    char *to = len < out_cap ? out_reserve(len + 1, &room) : static_cast<char *>(malloc(len + 1));
    if (to == nullptr) {
        return;
    }
    va_start(ap, fmt);
    (void)vsnprintf(to, len + 1, fmt, ap);
    va_end(ap);
    if (len < out_cap) {
        out_commit(to + len);
    } else {
        out_write(to, len);
        free(to);
    }
}

void out_counter_set(out_counter *c, int32_t v) {
    c->len = static_cast<size_t>(out_put_i32(c->digits, v) - c->digits);
    c->value = v;
}

void out_i32(int32_t v) {
    size_t room = 0;
    out_commit(out_put_i32(out_reserve(OUT_I32_CHARS, &room), v));
}

void out_u32(uint32_t v) {
    size_t room = 0;
    out_commit(put_u32(out_reserve(OUT_I32_CHARS, &room), v));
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

void out_start(void) {
    if (started) {
        return;
    }
    started = true;
    on_terminal = isatty(STDOUT_FILENO) == 1;
    grow_pipe();
    out_settle();
}

int out_finish(void) {
    out_drain();
    int err = write_error;
    if (err == 0) {
        return 0;
    }
    char line[160];
    (void)snprintf(line, sizeof line, "zol2dump: write error: %s\n", strerror(err));
    // Where standard error fails too, the exit status alone is left to say it.
    ssize_t said = write(STDERR_FILENO, line, strlen(line));
    (void)said;
    return 1;
}

void out_write_pending(void) {
    write_from(out_buf, out_used(), &out_sent);
}

}  // extern "C"
