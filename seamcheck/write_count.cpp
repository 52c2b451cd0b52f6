// The calls by which a library writes or places a file, counted while a copy
// runs, so the check can kill the copy at its n-th one. They are defined in
// the program, so the store library's calls come here whether it is linked in
// or loaded; each goes on to the C library's own (RTLD_NEXT).
// With 64-bit file offsets the C library's headers make pwrite mean
// pwrite64; the one with a 32-bit offset is named by its symbol.
// The hardened build's fortified headers define some of these calls inline,
// and this file defines them itself: it takes the plain headers.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "seamcheck.h"

struct iovec;

namespace {

long counted = 0;
long kill_at = -1;  // below 0: not counting

// Counts one call; the kill_at-th is never made.
void step() {
    if (kill_at < 0) {
        return;
    }
    counted++;
    if (kill_at > 0 && counted >= kill_at) {
        raise(SIGKILL);
    }
}

// The C library's function of that name, looked up once into *next. No
// function-local static with an initializer: its guard would need the C++
// runtime, which the device build does not link.
template <typename F>
F real(F *next, const char *name) {
    if (*next == nullptr) {
        // POSIX has dlsym give functions as data pointers.
        *next = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));  // NOLINT
    }
    return *next;
}

}  // namespace

void writes_count(long kill_at_step) {
    counted = 0;
    kill_at = kill_at_step;
}

long writes_counted(void) {
    long n = counted;
    kill_at = -1;
    return n;
}

extern "C" {

ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*next_fn)(int, const void *, size_t) = nullptr;
    auto *next = real(&next_fn, "write");
    step();
    return next(fd, buf, n);
}

ssize_t pwrite32(int fd, const void *buf, size_t n, long off) __asm__("pwrite");
ssize_t pwrite32(int fd, const void *buf, size_t n, long off) {
    static ssize_t (*next_fn)(int, const void *, size_t, long) = nullptr;
    auto *next = real(&next_fn, "pwrite");
    step();
    return next(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, int64_t off) {
    static ssize_t (*next_fn)(int, const void *, size_t, int64_t) = nullptr;
    auto *next = real(&next_fn, "pwrite64");
    step();
    return next(fd, buf, n, off);
}

ssize_t writev(int fd, const iovec *iov, int n) {
    static ssize_t (*next_fn)(int, const iovec *, int) = nullptr;
    auto *next = real(&next_fn, "writev");
    step();
    return next(fd, iov, n);
}

int fsync(int fd) {
    static int (*next_fn)(int) = nullptr;
    auto *next = real(&next_fn, "fsync");
    step();
    return next(fd);
}

int fdatasync(int fd) {
    static int (*next_fn)(int) = nullptr;
    auto *next = real(&next_fn, "fdatasync");
    step();
    return next(fd);
}

int rename(const char *from, const char *to) {
    static int (*next_fn)(const char *, const char *) = nullptr;
    auto *next = real(&next_fn, "rename");
    step();
    return next(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static int (*next_fn)(int, const char *, int, const char *) = nullptr;
    auto *next = real(&next_fn, "renameat");
    step();
    return next(from_dir, from, to_dir, to);
}

int link(const char *from, const char *to) {
    static int (*next_fn)(const char *, const char *) = nullptr;
    auto *next = real(&next_fn, "link");
    step();
    return next(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    static int (*next_fn)(int, const char *, int, const char *, int) = nullptr;
    auto *next = real(&next_fn, "linkat");
    step();
    return next(from_dir, from, to_dir, to, flags);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    static int (*next_fn)(int, const char *, int, const char *, unsigned) = nullptr;
    auto *next = real(&next_fn, "renameat2");
    step();
    return next(from_dir, from, to_dir, to, flags);
}

// As with pwrite, each call with a file offset twice: by its name with a
// long offset and by its 64-bit one.
ssize_t pwritev32(int fd, const iovec *iov, int n, long off) __asm__("pwritev");
ssize_t pwritev32(int fd, const iovec *iov, int n, long off) {
    static ssize_t (*next_fn)(int, const iovec *, int, long) = nullptr;
    auto *next = real(&next_fn, "pwritev");
    step();
    return next(fd, iov, n, off);
}

ssize_t pwritev64(int fd, const iovec *iov, int n, int64_t off) {
    static ssize_t (*next_fn)(int, const iovec *, int, int64_t) = nullptr;
    auto *next = real(&next_fn, "pwritev64");
    step();
    return next(fd, iov, n, off);
}

ssize_t pwritev2_32(int fd, const iovec *iov, int n, long off, int flags) __asm__("pwritev2");
ssize_t pwritev2_32(int fd, const iovec *iov, int n, long off, int flags) {
    static ssize_t (*next_fn)(int, const iovec *, int, long, int) = nullptr;
    auto *next = real(&next_fn, "pwritev2");
    step();
    return next(fd, iov, n, off, flags);
}

ssize_t pwritev64v2(int fd, const iovec *iov, int n, int64_t off, int flags) {
    static ssize_t (*next_fn)(int, const iovec *, int, int64_t, int) = nullptr;
    auto *next = real(&next_fn, "pwritev64v2");
    step();
    return next(fd, iov, n, off, flags);
}

int ftruncate32(int fd, long len) __asm__("ftruncate");
int ftruncate32(int fd, long len) {
    static int (*next_fn)(int, long) = nullptr;
    auto *next = real(&next_fn, "ftruncate");
    step();
    return next(fd, len);
}

int ftruncate64(int fd, int64_t len) {
    static int (*next_fn)(int, int64_t) = nullptr;
    auto *next = real(&next_fn, "ftruncate64");
    step();
    return next(fd, len);
}

int truncate32(const char *path, long len) __asm__("truncate");
int truncate32(const char *path, long len) {
    static int (*next_fn)(const char *, long) = nullptr;
    auto *next = real(&next_fn, "truncate");
    step();
    return next(path, len);
}

int truncate64(const char *path, int64_t len) {
    static int (*next_fn)(const char *, int64_t) = nullptr;
    auto *next = real(&next_fn, "truncate64");
    step();
    return next(path, len);
}

int syncfs(int fd) {
    static int (*next_fn)(int) = nullptr;
    auto *next = real(&next_fn, "syncfs");
    step();
    return next(fd);
}

void sync(void) {
    static void (*next_fn)(void) = nullptr;
    auto *next = real(&next_fn, "sync");
    step();
    next();
}

// The stdio calls that write or flush a stream: the C library reaches the
// system from them by names of its own, which nothing here can wrap.
size_t fwrite(const void *p, size_t size, size_t n, FILE *f) {
    static size_t (*next_fn)(const void *, size_t, size_t, FILE *) = nullptr;
    auto *next = real(&next_fn, "fwrite");
    step();
    return next(p, size, n, f);
}

int fputs(const char *text, FILE *f) {
    static int (*next_fn)(const char *, FILE *) = nullptr;
    auto *next = real(&next_fn, "fputs");
    step();
    return next(text, f);
}

int fputc(int c, FILE *f) {
    static int (*next_fn)(int, FILE *) = nullptr;
    auto *next = real(&next_fn, "fputc");
    step();
    return next(c, f);
}

int vfprintf(FILE *f, const char *fmt, va_list ap) {
    static int (*next_fn)(FILE *, const char *, va_list) = nullptr;
    auto *next = real(&next_fn, "vfprintf");
    step();
    return next(f, fmt, ap);
}

int fprintf(FILE *f, const char *fmt, ...) {
    static int (*next_fn)(FILE *, const char *, va_list) = nullptr;
    auto *next = real(&next_fn, "vfprintf");
    step();
    va_list ap;
    va_start(ap, fmt);
    int n = next(f, fmt, ap);
    va_end(ap);
    return n;
}

int fflush(FILE *f) {
    static int (*next_fn)(FILE *) = nullptr;
    auto *next = real(&next_fn, "fflush");
    step();
    return next(f);
}

int fclose(FILE *f) {
    static int (*next_fn)(FILE *) = nullptr;
    auto *next = real(&next_fn, "fclose");
    step();
    return next(f);
}
}
