// Each case in a child process of its own: a library that crashes, exits or
// never returns costs that case a FAIL line, never the run.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "seamcheck.h"

seam_shared *shared = nullptr;

namespace {

struct signal_name {
    int number;
    const char *name;
};

constexpr signal_name signal_names[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGPIPE, "SIGPIPE"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGALRM, "SIGALRM"}, {SIGSYS, "SIGSYS"},   {SIGTRAP, "SIGTRAP"},
};

void name_signal(int sig, char *out, size_t cap) {
    for (const signal_name &s : signal_names) {
        if (s.number == sig) {
            snprintf(out, cap, "%s", s.name);
            return;
        }
    }
    snprintf(out, cap, "signal %d", sig);
}

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits for pid up to limit_s seconds; 1 and its status if it ended.
int wait_limited(pid_t pid, unsigned limit_s, int *status) {
    double end = now_s() + limit_s;
    long pause_ns = 1000000;
    while (waitpid(pid, status, WNOHANG) == 0) {
        if (now_s() > end) {
            return 0;
        }
        timespec d{0, pause_ns};
        nanosleep(&d, nullptr);
        pause_ns = pause_ns < 50000000 ? 2 * pause_ns : pause_ns;
    }
    return 1;
}

}  // namespace

void seam_shared_init(void) {
    void *p = mmap(nullptr, sizeof(seam_shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) {
        perror("zol2seamcheck: mmap");
        _exit(2);
    }
    shared = static_cast<seam_shared *>(p);
    memset(shared, 0, sizeof *shared);
}

void run_isolated(void (*fn)(verdict *v), verdict *v, unsigned limit_s) {
    fflush(stdout);
    fflush(stderr);
    shared->v = verdict{SEAM_OK, ""};
    shared->finished = 0;
    shared->doing[0] = '\0';
    shared->steps = 0;
    pid_t pid = fork();
    if (pid < 0) {
        verdict_fail(v, "cannot start the case's process");
        return;
    }
    if (pid == 0) {
        setpgid(0, 0);  // a group of its own, so a timeout ends its children too
        fn(&shared->v);
        shared->finished = 1;
        fflush(stdout);
        _exit(0);
    }
    setpgid(pid, pid);
    int status = 0;
    if (!wait_limited(pid, limit_s, &status)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (shared->doing[0] != '\0') {
            verdict_fail(v, "timeout: not done within %u s, in the %s (--time-limit S)", limit_s,
                         shared->doing);
        } else {
            verdict_fail(v, "timeout: not done within %u s (--time-limit S)", limit_s);
        }
    } else if (WIFSIGNALED(status)) {
        char name[32];
        name_signal(WTERMSIG(status), name, sizeof name);
        verdict_fail(v, "the case's process died of %s", name);
    } else if (!shared->finished) {
        verdict_fail(v, "the process exited with status %d inside the library",
                     WEXITSTATUS(status));
    } else {
        *v = shared->v;
    }
}
