#include "host_faults.h"

#include <errno.h>
#include <signal.h>

namespace zol2test {

namespace {

const zol2host::host_io &sys = zol2host::system_io;

// True, with errno set, when the switch fails this call of op.
bool failed(const char *op, int code = EIO) {
    if (!faults().fails(op)) {
        return false;
    }
    if (host_faults::raised != 0) {
        ::raise(host_faults::raised);
        return false;
    }
    errno = code;
    return true;
}

int f_open(const char *p, int flags, mode_t mode) {
    return failed("open") ? -1 : sys.open(p, flags, mode);
}
ssize_t f_pwrite(int fd, const void *b, size_t n, off_t o) {
    return failed("pwrite", ENOSPC) ? -1 : sys.pwrite(fd, b, n, o);
}
int f_fsync(int fd) {
    return failed("fsync") ? -1 : sys.fsync(fd);
}
int f_link(const char *a, const char *b) {
    return failed("link") ? -1 : sys.link(a, b);
}
int f_rename(const char *a, const char *b) {
    return failed("rename") ? -1 : sys.rename(a, b);
}
int f_unlink(const char *p) {
    return failed("unlink") ? -1 : sys.unlink(p);
}
// close(2) may report an error after the descriptor is gone; so does this.
int f_close(int fd) {
    int rc = sys.close(fd);
    return failed("close") ? -1 : rc;
}

}  // namespace

host_faults::host_faults() : saved_(zol2host::io) {
    faults().off();
    zol2host::io = {f_open, f_pwrite, f_fsync, f_link, f_rename, f_unlink, f_close};
}

host_faults::~host_faults() {
    zol2host::io = saved_;
    raised = 0;
    faults().off();
}

}  // namespace zol2test
