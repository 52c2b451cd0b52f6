// Fatal signals: what the output buffer holds goes out before the process
// dies. The buffer is large for speed, so without this a crash inside a
// store library would lose up to 512 KiB of entries already read, just when
// they matter most. Everything here runs in a signal handler, or may: only
// async-signal-safe calls.
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>
#include <unistd.h>

#include "out.h"
#include "out_signals.h"

namespace {

constexpr int guarded[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGHUP};
constexpr size_t n_guarded = sizeof guarded / sizeof guarded[0];

// What each signal had before; put back for the signal to end the process.
struct sigaction before[n_guarded];

// A sanitizer installs its handlers before main: ours then runs first and
// hands the signal on to it, so its report still comes.
#ifdef ZOL2DUMP_SANITIZED
constexpr bool chain_handlers = true;
#else
constexpr bool chain_handlers = false;
#endif

// The writes of a dying process stop after this long: a reader that has
// stopped must not keep a SIGTERM from ending the tool.
constexpr unsigned write_seconds = 2;
volatile sig_atomic_t clock_started = 0;

// A handler of our own for a library that overruns its stack: the alternate
// stack is used only when nobody has given one.
constexpr size_t alt_stack_size = size_t{32} * 1024;
alignas(16) char alt_stack[alt_stack_size];

size_t slot_of(int sig) {
    for (size_t i = 0; i < n_guarded; i++) {
        if (guarded[i] == sig) {
            return i;
        }
    }
    return n_guarded;
}

bool is_default(const struct sigaction &a) {
    return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_DFL;
}

bool is_handler(const struct sigaction &a) {
    if ((a.sa_flags & SA_SIGINFO) != 0) {
        return a.sa_sigaction != nullptr;
    }
    return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

sigset_t set_of_guarded() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : guarded) {
        sigaddset(&set, sig);
    }
    return set;
}

void mask(int how, int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

void on_alarm(int /*sig*/) {
    out_time_up = 1;
}

// One bound for all the writes after the first fatal signal. SIGALRM ends
// a write or a wait that blocks with EINTR; the writer then stops.
void start_clock() {
    if (clock_started != 0) {
        return;
    }
    clock_started = 1;
    struct sigaction a {};
    a.sa_handler = on_alarm;
    sigemptyset(&a.sa_mask);
    sigaction(SIGALRM, &a, nullptr);
    alarm(write_seconds);
}

// A fault the kernel raised comes back when its instruction runs again.
bool is_fault(int sig, const siginfo_t *info) {
    bool synchronous = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    return synchronous && info != nullptr && info->si_code > 0;
}

// Puts back what the signal had and lets it end the process: a fault meets
// it again as the handler returns, any other signal is raised anew and
// delivered then.
void end_by(int sig, bool fault) {
    size_t i = slot_of(sig);
    if (i < n_guarded) {
        sigaction(sig, &before[i], nullptr);
    }
    if (!fault) {
        raise(sig);
    }
}

void on_fatal(int sig, siginfo_t *info, void *context) {
    int saved_errno = errno;
    bool fault = is_fault(sig, info);
    start_clock();
    if (out_draining != 0 && !fault) {
        // The drain goes on as we return and ends the process by this
        // signal when it is done; SIGPIPE stays blocked for it.
        if (out_deferred == 0) {
            out_deferred = sig;
        }
        sigaddset(&static_cast<ucontext_t *>(context)->uc_sigmask, SIGPIPE);
        errno = saved_errno;
        return;
    }
    // A reader that has gone must not end the process by SIGPIPE instead:
    // blocked here for the writes, and in the mask the return restores, or
    // the SIGPIPE they leave pending would be delivered before the fault
    // that comes back, or before a raised signal of a higher number.
    mask(SIG_BLOCK, SIGPIPE);
    sigaddset(&static_cast<ucontext_t *>(context)->uc_sigmask, SIGPIPE);
    // A fault inside a drain is the tool's own: the buffer may be half moved.
    if (out_draining == 0) {
        out_write_pending();
    }
    end_by(sig, fault);
    errno = saved_errno;
}

void give_alt_stack() {
    stack_t have{};
    if (sigaltstack(nullptr, &have) != 0 || (have.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    stack_t mine{};
    mine.ss_sp = alt_stack;
    mine.ss_size = sizeof alt_stack;
    sigaltstack(&mine, nullptr);
}

}  // namespace

extern "C" {

void out_guard_signals(void) {
    struct sigaction mine {};
    mine.sa_sigaction = on_fatal;
    mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
    mine.sa_mask = set_of_guarded();
    for (size_t i = 0; i < n_guarded; i++) {
        struct sigaction had {};
        if (sigaction(guarded[i], nullptr, &had) != 0) {
            continue;
        }
        if (!is_default(had) && !(chain_handlers && is_handler(had))) {
            continue;  // ignored, or someone else's
        }
        before[i] = had;
        sigaction(guarded[i], &mine, nullptr);
    }
    give_alt_stack();
}

void out_end_deferred(void) {
    int sig = out_deferred;
    sigset_t held = set_of_guarded();
    sigaddset(&held, SIGPIPE);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    out_write_pending();
    end_by(sig, false);
    mask(SIG_UNBLOCK, sig);
    // Only a handler put back that returns gets here.
    _exit(128 + sig);
}

}  // extern "C"
