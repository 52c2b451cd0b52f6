// A copy interrupted part way leaves no target behind, or a whole one. Each
// copy runs in a process of its own, killed with SIGKILL from inside at its
// n-th write or placing of a file, as a power cut would stop it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nimr.h"
#include "seamcheck.h"
#include "zol2.h"

namespace {

// Copies src into a new scratch store as the tool's snapshot does, killed
// at counted call kill_at (0: never); the wait status, -1 if none. The
// calls are counted by the kernel's reports where it gives them, else by
// the calls the check defines.
int copy_in_child(const char *src, long kill_at) {
    shared->copy_steps = 0;
    shared->copy_err = 0;
    fflush(stdout);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        zol2_err err = 0;
        zol2_handle from = open_read(src, &err);
        store_params p = shared->made_with;
        int reported = syscalls_reported(pair[1]);
        close(pair[1]);
        writes_count(reported ? -1 : kill_at);
        zol2_handle to = zol2_open(scratch_uri, ZOL2_OPEN_CREATE, SEAM_UUID, nullptr, &p, &err);
        zol2_err rc = err == 0 ? zol2_snapshot(from, to) : err;
        if (to != 0) {
            zol2_close(to);
        }
        long counted = writes_counted();
        if (!reported) {
            shared->copy_steps = counted;
        }
        shared->copy_err = rc;
        _exit(rc == 0 ? 0 : 3);
    }
    close(pair[1]);
    int listener = syscalls_listener(pair[0]);
    close(pair[0]);
    shared->copy_by_kernel = listener >= 0;
    int status = 0;
    if (listener >= 0) {
        long calls = 0;
        int mapped = 0;
        status = syscalls_answered(pid, listener, kill_at, &calls, &mapped);
        shared->copy_steps = calls;
        shared->copy_mapped = mapped;
        return status;
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// What the copy left under the scratch name: 0 nothing, 1 the source's
// entries, else -1 and why in v.
int target_left(verdict *v, const walk &src, long at) {
    const char *path = scratch_uri + 12;
    struct stat st {};
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    zol2_get_zoltype(scratch_uri, &uuid, &err);
    if (lstat(path, &st) != 0 && errno == ENOENT && err != 0) {
        return 0;
    }
    walk copy;
    walk_kv(scratch_uri, 0, &copy);
    int whole = copy.open_err == 0 && copy.n == src.n;
    for (size_t i = 0; whole && i < src.n; i++) {
        whole = walk_holds(&copy, &src.e[i]);
    }
    if (!whole) {
        char when[48] = "a copy that nothing stops";
        if (at > 0) {
            snprintf(when, sizeof when, "killed at call %ld of the copy", at);
        }
        verdict_fail(v, "%s: a partial target is left (%s, %zu of %zu entries)", when,
                     copy.open_err != 0 ? nimr2str(copy.open_err) : "it opens", copy.n, src.n);
    }
    walk_free(&copy);
    return whole ? 1 : -1;
}

// The points to kill at: every call of a short copy, else the first, the
// last and some between.
long kill_point(long i, long calls) {
    if (calls <= 16) {
        return i + 1;
    }
    return i < 4 ? 1 + i * (calls - 1) / 4 : calls - 1 + (i - 4);
}

long kill_points(long calls) {
    return calls <= 16 ? calls : 6;
}

// Removes what a killed copy left under the scratch name: the check made it.
void clear_target() {
    unlink(scratch_uri + 12);
}

void copy_whole(verdict *v, const walk &src, const char *uri) {
    clear_target();
    int status = copy_in_child(uri, 0);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        verdict_fail(v, "a copy that nothing stops fails: %s",
                     shared->copy_err != 0 ? nimr2str(shared->copy_err) : "its process died");
    } else if (target_left(v, src, 0) != 1) {
        verdict_fail(v, "a copy that nothing stops leaves no whole target");
    }
}

void kill_copies(verdict *v, const walk &src, const char *uri, long calls) {
    int left[2] = {0, 0};  // no target, a whole one
    long n = kill_points(calls);
    for (long i = 0; i < n && v->result != SEAM_FAIL; i++) {
        long at = kill_point(i, calls);
        clear_target();
        int status = copy_in_child(uri, at);
        if (status < 0 || (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)) {
            verdict_fail(v, "the copy killed at call %ld died otherwise", at);
            break;
        }
        int state = target_left(v, src, at);
        left[state == 1] += state >= 0;
    }
    char where[32];
    snprintf(where, sizeof where, n == calls ? "each" : "%ld", n);
    verdict_ok(v,
               "killed at %s of the copy's %ld writes, syncs and links: no target after %d, a "
               "whole one after %d",
               where, calls, left[0], left[1]);
}

}  // namespace

void case_copy_interrupted(verdict *v) {
    const ro_store *s = first_kv();
    if (!scratch_ready(v)) {
        return;
    }
    if (s == nullptr || strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        verdict_skip(v, s == nullptr ? "no key-value store among the --read-only stores"
                                     : "a volatile scratch store cannot be removed between copies");
        return;
    }
    walk src;
    walk_kv(s->uri, 0, &src);
    walk_errors(v, s->uri, src);
    copy_whole(v, src, s->uri);
    long calls = shared->copy_steps;
    if (v->result == SEAM_OK && shared->copy_mapped) {
        verdict_skip(v,
                     "the copy writes through a shared writable mapping, which no call the "
                     "check can count or stop at shows");
    } else if (v->result == SEAM_OK && calls == 0) {
        verdict_skip(v, "the copy changes the target with none of the counted calls (%s)",
                     shared->copy_by_kernel
                         ? "a shared mapping, or a call the kernel does not report"
                         : "the kernel reports none here: a raw system call or a mapping");
    }
    if (v->result == SEAM_OK) {
        kill_copies(v, src, s->uri, calls);
        copy_whole(v, src, s->uri);  // and leaves the store whole for the end of the run
    }
    walk_free(&src);
}
