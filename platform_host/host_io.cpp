/*
 * Binds the store-creating calls to the system, listed in the field order of host_io.
 */
#include "host_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace zol2host {

namespace {

// Gives variadic open() the fixed signature the table needs.
int sys_open(const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int sys_rename(const char *from, const char *to) {
    return ::rename(from, to);
}

}  // namespace

const host_io system_io = {sys_open, ::pwrite, ::fsync, ::link, sys_rename, ::unlink, ::close};

// A separate copy, so replacing a pointer here leaves system_io intact.
host_io io = system_io;

}  // namespace zol2host
