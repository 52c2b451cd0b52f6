// The tool's writes to standard output through the fault switch, for the
// cases of a write that fails; linked with -Wl,--wrap=write, so that the
// tool's own calls come here and everything else's go straight through.
//   ZOL2_FAIL_WRITE=N:ERRNO  the N-th write to standard output fails with
//                            ERRNO, once; the later ones go through again,
//                            as when space comes back on a file system
//   ZOL2_WRITE_LOG=FILE      one line a write to standard output: what it
//                            returned
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fault_switch.h"

// The linker names these: __real_ for the C library, __wrap_ for the shim.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

namespace {

bool set_up = false;
int fail_with = 0;
int log_fd = -1;

void set_up_once() {
    if (set_up) {
        return;
    }
    set_up = true;
    int nth = 0;
    const char *fail = getenv("ZOL2_FAIL_WRITE");
    if (fail != nullptr && sscanf(fail, "%d:%d", &nth, &fail_with) == 2) {
        zol2test::faults().arm("write", nth);
    } else {
        zol2test::faults().off();
    }
    const char *log = getenv("ZOL2_WRITE_LOG");
    if (log != nullptr) {
        log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    }
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (fd != STDOUT_FILENO) {
        return __real_write(fd, buf, n);
    }
    set_up_once();
    ssize_t got = -1;
    if (zol2test::faults().fails("write")) {
        errno = fail_with;
    } else {
        got = __real_write(fd, buf, n);
    }
    if (log_fd >= 0) {
        int saved = errno;
        char line[32];
        int len = snprintf(line, sizeof line, "%ld\n", static_cast<long>(got));
        (void)__real_write(log_fd, line, static_cast<size_t>(len));
        errno = saved;
    }
    return got;
}
// NOLINTEND(readability-identifier-naming)
