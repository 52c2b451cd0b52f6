// The calls by which a library writes or places a file, counted while a copy
// runs, so the check can kill the copy at its n-th one. They are defined in
// the program, so the store library's calls come here whether it is linked in
// or loaded; each goes on to the C library's own (RTLD_NEXT).
// With 64-bit file offsets the C library's headers make pwrite mean
// pwrite64; the one with a 32-bit offset is named by its symbol.
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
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

// The C library's function of that name.
template <typename F>
F real(const char *name) {
    // POSIX has dlsym give functions as data pointers.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));  // NOLINT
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
    static auto *next = real<ssize_t (*)(int, const void *, size_t)>("write");
    step();
    return next(fd, buf, n);
}

ssize_t pwrite32(int fd, const void *buf, size_t n, long off) __asm__("pwrite");
ssize_t pwrite32(int fd, const void *buf, size_t n, long off) {
    static auto *next = real<ssize_t (*)(int, const void *, size_t, long)>("pwrite");
    step();
    return next(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, int64_t off) {
    static auto *next = real<ssize_t (*)(int, const void *, size_t, int64_t)>("pwrite64");
    step();
    return next(fd, buf, n, off);
}

ssize_t writev(int fd, const iovec *iov, int n) {
    static auto *next = real<ssize_t (*)(int, const iovec *, int)>("writev");
    step();
    return next(fd, iov, n);
}

int fsync(int fd) {
    static auto *next = real<int (*)(int)>("fsync");
    step();
    return next(fd);
}

int fdatasync(int fd) {
    static auto *next = real<int (*)(int)>("fdatasync");
    step();
    return next(fd);
}

int rename(const char *from, const char *to) {
    static auto *next = real<int (*)(const char *, const char *)>("rename");
    step();
    return next(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static auto *next = real<int (*)(int, const char *, int, const char *)>("renameat");
    step();
    return next(from_dir, from, to_dir, to);
}

int link(const char *from, const char *to) {
    static auto *next = real<int (*)(const char *, const char *)>("link");
    step();
    return next(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    static auto *next = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    step();
    return next(from_dir, from, to_dir, to, flags);
}
}
