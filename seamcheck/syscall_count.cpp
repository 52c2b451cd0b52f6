// The calls a copy makes to write, truncate, sync, rename or link, seen at
// the system-call level: the copy's process asks the kernel to report each
// one to the case's process (a seccomp filter with a listener), which
// counts it and lets it go on, or kills the copy at the n-th. A library
// that makes the calls itself, or writes through stdio, is seen so too.
// Where the kernel (or an emulator) refuses, the calls the check defines
// (write_count.cpp) count instead.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "seamcheck.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t this_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t this_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr uint32_t this_arch = AUDIT_ARCH_PPC;
#else
constexpr uint32_t this_arch = 0;  // no filter: the defined calls count
#endif

// Every call of the kernel's that writes a file's bytes, sets its length,
// syncs it, or places, moves or links a name; which of them a kernel has
// differs by architecture.
constexpr long counted_calls[] = {
    __NR_write,
    __NR_pwrite64,
    __NR_writev,
    __NR_pwritev,
#ifdef __NR_pwritev2
    __NR_pwritev2,
#endif
    __NR_fsync,
    __NR_fdatasync,
    __NR_syncfs,
    __NR_sync,
#ifdef __NR_sync_file_range
    __NR_sync_file_range,
#endif
    __NR_ftruncate,
    __NR_truncate,
    __NR_fallocate,
#ifdef __NR_ftruncate64
    __NR_ftruncate64,
    __NR_truncate64,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
    __NR_renameat,
#ifdef __NR_renameat2
    __NR_renameat2,
#endif
#ifdef __NR_link
    __NR_link,
#endif
    __NR_linkat,
    __NR_copy_file_range,
#ifdef __NR_sendfile
    __NR_sendfile,
#endif
#ifdef __NR_sendfile64
    __NR_sendfile64,
#endif
    __NR_msync,
};

// Calls that are reported but not counted: a mapping of a file, shared and
// writable, lets a copy write with no call at all.
constexpr long mapping_calls[] = {
#ifdef __NR_mmap
    __NR_mmap,
#endif
#ifdef __NR_mmap2
    __NR_mmap2,
#endif
};

constexpr size_t n_counted = sizeof counted_calls / sizeof counted_calls[0];
constexpr size_t n_mapping = sizeof mapping_calls / sizeof mapping_calls[0];

int install_filter() {
    // arch check, number load, one test per call, allow, report.
    constexpr size_t n_calls = n_counted + n_mapping;
    sock_filter prog[n_calls + 6];
    size_t at = 0;
    prog[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    prog[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0);
    prog[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    prog[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (size_t i = 0; i < n_calls; i++) {
        long nr = i < n_counted ? counted_calls[i] : mapping_calls[i - n_counted];
        // Matches jump over the rest to the report.
        auto skip = static_cast<unsigned char>(n_calls - i);
        prog[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), skip, 0);
    }
    prog[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    prog[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    sock_fprog fprog{static_cast<unsigned short>(at), prog};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
}

int counted_call(long nr) {
    for (long c : counted_calls) {
        if (c == nr) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int syscalls_reported(int to) {
    int fd = this_arch != 0 ? install_filter() : -1;
    // The listener goes to the case's process; one byte says whether there is one.
    char there = fd >= 0 ? 1 : 0;
    iovec iov{&there, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = sendmsg(to, &msg, 0);
    if (fd >= 0) {
        close(fd);
    }
    return sent == 1 && there;
}

int syscalls_listener(int from) {
    char there = 0;
    iovec iov{&there, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(from, &msg, MSG_CMSG_CLOEXEC) != 1 || !there) {
        return -1;
    }
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    return fd;
}

int syscalls_answered(pid_t pid, int listener, long kill_at, long *count, int *mapped) {
    seccomp_notif_sizes sizes{};
    syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    // The kernel's records may be larger than these headers know.
    alignas(8) unsigned char req_buf[1024];
    alignas(8) unsigned char resp_buf[1024];
    auto *req = reinterpret_cast<seccomp_notif *>(req_buf);         // NOLINT
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(resp_buf);  // NOLINT
    int status = 0;
    *count = 0;
    *mapped = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            break;
        }
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
            continue;
        }
        if (sizes.seccomp_notif > sizeof req_buf || sizes.seccomp_notif_resp > sizeof resp_buf) {
            kill(pid, SIGKILL);  // cannot answer: no copy may hang on it
            continue;
        }
        memset(req_buf, 0, sizeof req_buf);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            continue;  // the call's process ended meanwhile
        }
        if (counted_call(req->data.nr)) {
            ++*count;
            if (kill_at > 0 && *count >= kill_at) {
                kill(pid, SIGKILL);  // the call is never made
                continue;
            }
        } else if ((req->data.args[2] & PROT_WRITE) != 0 && (req->data.args[3] & MAP_SHARED) != 0 &&
                   static_cast<int>(req->data.args[4]) >= 0) {
            *mapped = 1;
        }
        memset(resp_buf, 0, sizeof resp_buf);
        resp->id = req->id;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
    close(listener);
    return status;
}
