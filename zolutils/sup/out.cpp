#include "out.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "out_signals.h"

namespace {

constexpr size_t out_cap = OUT_BUFFER_SIZE;
// Buffers in turn for a pipe's writer thread (see out_to_pipe): one being
// filled, the others written or waiting to be. Without the thread only the
// first is used; the others' pages are never touched and cost no memory.
constexpr unsigned out_nbufs = 3;
char out_bufs[out_nbufs][out_cap];

}  // namespace

extern "C" {

char *out_next = out_bufs[0];
// Until on_terminal is known the buffer keeps everything, as on a pipe.
char *out_fast_end = out_bufs[0] + OUT_BUFFER_SIZE;

volatile sig_atomic_t out_draining = 0;
volatile sig_atomic_t out_deferred = 0;
volatile sig_atomic_t out_time_up = 0;

}  // extern "C"

namespace {

// The buffer being filled, and its number.
char *out_buf = out_bufs[0];
unsigned out_cur = 0;

size_t out_used() {
    return static_cast<size_t>(out_next - out_buf);
}

// How much of the buffer's start is already written: the drains and the
// handler go on from here, so no byte goes out twice.
size_t out_sent = 0;

// A full non-blocking descriptor (made so by whoever shares it) is waited
// for; its flags belong to the others too and stay as they are. A signal
// ends the wait early, and the caller looks again.
void wait_writable() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    (void)poll(&p, 1, -1);
}

// Writes p[*done, n), moving *done on after each write. Write errors on
// standard output are ignored: the rest is dropped. Async-signal-safe.
void write_from(const char *p, size_t n, size_t *done) {
    while (*done < n && out_time_up == 0) {
        ssize_t w = write(STDOUT_FILENO, p + *done, n - *done);
        if (w > 0) {
            *done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {  // EWOULDBLOCK is EAGAIN on Linux
            wait_writable();
        } else if (w == 0 || errno != EINTR) {
            return;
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

// On a terminal every line goes out as it ends, as stdio does there: an
// operator watching a slow store sees it come, and an interrupt loses
// nothing already printed. Pipes and files keep the whole buffer. Decided
// once, before main runs.
const bool on_terminal = isatty(STDOUT_FILENO) == 1;

// Every out-of-line writer ends here, so that the inline ones see the room
// they may use: none on a terminal, which takes the out-of-line path always.
void out_settle() {
    out_fast_end = on_terminal ? out_next : out_buf + out_cap;
}

// Into a pipe or a socket the kernel's copy of a buffer costs about as much
// as making it, and the reader's side of the copy runs elsewhere anyway:
// with a second processor, a thread writes the full buffers while the tool
// fills the next. Files and /dev/null take a write at memory speed, a terminal
// is written line by line, and one processor gains nothing, so those stay
// as they are.
bool out_to_pipe() {
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

enum class writer_is { absent, running, unavailable };
// Started at the first full buffer, so a short dump never starts it.
writer_is writer = !on_terminal && out_to_pipe() && sysconf(_SC_NPROCESSORS_ONLN) > 1
                       ? writer_is::absent
                       : writer_is::unavailable;

// What each handed buffer holds: set before handed is posted, read after.
// The writer takes them in the order handed. in_flight counts the buffers
// handed and not yet written; the fatal-signal handler polls it. With a
// next buffer already waiting, the writer goes on into the pipe without
// waiting for this thread to wake: a dump of large values, made faster
// than the pipe takes it, would otherwise leave the pipe idle at every
// hand-over.
const char *held[out_nbufs];
size_t held_len[out_nbufs];
unsigned in_flight = 0;
sem_t handed;
sem_t written;

// It only calls write and poll.
constexpr size_t writer_stack = size_t{64} * 1024;

unsigned writer_holds() {
    return __atomic_load_n(&in_flight, __ATOMIC_ACQUIRE);
}

// A reader that has gone ends the tool by SIGPIPE, as a write of its own
// would: raised at the process, the signal reaches the main thread, with
// whatever disposition it has there. Every signal is blocked here.
void *writer_main(void * /*unused*/) {
    for (unsigned next = 0;; next = (next + 1) % out_nbufs) {
        while (sem_wait(&handed) != 0) {
        }
        size_t done = 0;
        errno = 0;
        write_from(held[next], held_len[next], &done);
        if (done < held_len[next] && errno == EPIPE) {
            kill(getpid(), SIGPIPE);
        }
        __atomic_sub_fetch(&in_flight, 1, __ATOMIC_RELEASE);
        sem_post(&written);
    }
}

bool start_writer() {
    if (sem_init(&handed, 0, 0) != 0 || sem_init(&written, 0, 0) != 0) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    long least = sysconf(_SC_THREAD_STACK_MIN);
    size_t stack = least > 0 && static_cast<size_t>(least) > writer_stack
                       ? static_cast<size_t>(least)
                       : writer_stack;
    (void)pthread_attr_setstacksize(&attr, stack);
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The thread starts with every signal blocked, so that those sent to
    // the process reach the main thread and its handler.
    sigset_t all;
    sigset_t had;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &had);
    pthread_t thread;
    bool ok = pthread_create(&thread, &attr, writer_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &had, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

bool writer_ready() {
    if (writer == writer_is::absent) {
        writer = start_writer() ? writer_is::running : writer_is::unavailable;
    }
    return writer == writer_is::running;
}

// Until the writer holds no more than `most` buffers; false if the time for the
// writes of a dying process ran out first. A signal ends a wait early,
// and the slice bounds the wait of one that lands just before it.
bool writer_down_to(unsigned most) {
    constexpr long slice_ns = 10L * 1000 * 1000;
    while (writer_holds() > most) {
        if (out_time_up != 0) {
            return false;
        }
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += slice_ns;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        (void)sem_timedwait(&written, &until);
    }
    return true;
}

// Until it has written all it holds.
bool writer_done() {
    return writer_down_to(0);
}

// The same, for the fatal-signal handler: async-signal-safe.
void writer_done_polled() {
    const timespec tick{0, 1000L * 1000};
    while (writer_holds() != 0 && out_time_up == 0) {
        nanosleep(&tick, nullptr);
    }
}

void write_all(const char *p, size_t n) {
    size_t done = 0;
    drain_begin();
    (void)writer_done();
    write_from(p, n, &done);
    drain_end();
}

// What was handed over goes first, then the buffer, from its start.
void out_drain() {
    drain_begin();
    (void)writer_done();
    write_from(out_buf, out_used(), &out_sent);
    out_next = out_buf;
    out_sent = 0;
    out_settle();
    drain_end();
}

// A full buffer: handed to the writer thread, and the next one filled
// meanwhile, where there is a writer; otherwise written now.
void out_drain_full() {
    if (!writer_ready()) {
        out_drain();
        return;
    }
    drain_begin();
    // The next buffer in turn is free once the writer holds at most all
    // but it and this one. Out of time, the rest is dropped, as a write
    // would drop it.
    if (writer_down_to(out_nbufs - 2)) {
        held[out_cur] = out_buf + out_sent;
        held_len[out_cur] = out_used() - out_sent;
        __atomic_add_fetch(&in_flight, 1, __ATOMIC_RELAXED);
        sem_post(&handed);
        out_cur = (out_cur + 1) % out_nbufs;
        out_buf = out_bufs[out_cur];
    }
    out_next = out_buf;
    out_sent = 0;
    out_settle();
    drain_end();
}

[[maybe_unused]] const bool settled = (out_settle(), true);

#ifdef F_SETPIPE_SZ
// A pipe of the default 64 KiB holds one buffer: every write waits for the
// reader to wake and drain it, and a large dump into `less` or `grep` then
// takes three times as long as producing it. Linux lets a pipe grow to
// pipe_max_size (1 MiB unless the system says less) for any user; a pipe
// that is already larger, or one the system will not grow, is left alone.
constexpr int pipe_want = 1 << 20;

bool grow_pipe() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return false;
    }
    int have = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (have < 0 || have >= pipe_want) {
        return false;
    }
    return fcntl(STDOUT_FILENO, F_SETPIPE_SZ, pipe_want) >= 0;
}
[[maybe_unused]] const bool pipe_grown = grow_pipe();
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

// Whatever is still buffered goes out however the process ends normally:
// the help and the -b message end it with exit().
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
    if (out_cap - out_used() < min) {
        out_drain_full();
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
    if (n > out_cap - out_used()) {
        if (n >= out_cap) {
            out_drain();
            write_all(text, n);  // large writes go straight out
            return;
        }
        out_drain_full();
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
    if (out_next == out_buf + out_cap) {
        out_drain_full();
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

void out_write_pending(void) {
    // Only the writer knows how much of its write() went out: it finishes.
    writer_done_polled();
    write_from(out_buf, out_used(), &out_sent);
}

}  // extern "C"
