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

// Runs one function in a forked child and turns whatever happens to that child into a verdict. The
// child writes its verdict and a finished flag to memory shared with the parent, which polls for
// its end and kills its process group at the time limit. The mapping must exist before the first
// run.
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
    {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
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
    // A child that has ended is noticed before the clock is read, so a late but finished one is
    // not called a timeout.
    while (waitpid(pid, status, WNOHANG) == 0) {
        if (now_s() > end) {
            return 0;
        }
        timespec d{0, pause_ns};
        nanosleep(&d, nullptr);
        // Doubles from 1 ms and stops growing at 64 ms, so short cases return quickly and long
        // ones cost little polling.
        pause_ns = pause_ns < 50000000 ? 2 * pause_ns : pause_ns;
    }
    return 1;
}

// A stop signal the check caught, and the case's process group it ended.
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t case_group = 0;

// Ends the running case's whole process group at once; the rest of the
// stop (the scratch store, the message, the signal itself) happens outside
// the handler, once the case's process is reaped.
void on_stop(int sig) {
    stop_signal = sig;
    if (case_group > 0) {
        kill(-case_group, SIGKILL);
    }
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes what the check made, says what stays, and ends the check by the
// signal it was stopped with, as if it had had no handler.
[[noreturn]] void stop_now(const char *during) {
    int sig = stop_signal;
    char name[32];
    name_signal(sig, name, sizeof name);
    fflush(stdout);
    fprintf(stderr, "zol2seamcheck: stopped by %s%s%s\n", name, during != nullptr ? " during " : "",
            during != nullptr ? during : "");
    scratch_stopped();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

const char *case_running = nullptr;

void seam_stop_signals(void) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : stop_signals) {
        sigaction(sig, &sa, nullptr);
    }
}

void seam_stop_point(void) {
    if (stop_signal != 0) {
        stop_now(nullptr);
    }
}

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
    seam_stop_point();
    // Stop signals wait until the case's group is known, so the handler
    // always ends it.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (int sig : stop_signals) {
        sigaddset(&stops, sig);
    }
    sigprocmask(SIG_BLOCK, &stops, &before);
    pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        verdict_fail(v, "cannot start the case's process");
        return;
    }
    if (pid == 0) {
        setpgid(0, 0);  // a group of its own, so a timeout ends its children too
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : stop_signals) {
            sigaction(sig, &dfl, nullptr);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        fn(&shared->v);
        shared->finished = 1;
        fflush(stdout);
        _exit(0);
    }
    setpgid(pid, pid);
    case_group = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    int ended = wait_limited(pid, limit_s, &status);
    if (stop_signal != 0) {
        kill(-pid, SIGKILL);  // a child of the case may outlive it
        if (!ended) {
            waitpid(pid, &status, 0);
        }
        case_group = 0;
        stop_now(case_running);
    }
    case_group = 0;
    if (!ended) {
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
        // SIGKILL from outside is most often the kernel out of memory: the
        // walk the case was in says which.
        if (shared->doing[0] != '\0') {
            verdict_fail(v, "the case's process died of %s, in the %s", name, shared->doing);
        } else {
            verdict_fail(v, "the case's process died of %s", name);
        }
    } else if (!shared->finished) {
        verdict_fail(v, "the process exited with status %d inside the library",
                     WEXITSTATUS(status));
    } else {
        *v = shared->v;
    }
}
