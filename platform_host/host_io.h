// The file system calls that create stores.
//
// Every call that makes a new store file (the builder, a snapshot copy, the
// load into the volatile stores) goes through `host_io`, and only through it:
// creating the temporary file, writing it, flushing it, putting it in place
// with link() or rename(), removing it, and opening and flushing the
// directory. Reading a store never goes through the table.
//
// The table exists so that a test can make any single step fail (replace one
// pointer, run a copy, check that no target and no temporary file is left,
// put the pointer back). Production code never changes it.
#ifndef ZOL2_HOST_IO_H
#define ZOL2_HOST_IO_H

#include <sys/types.h>

#include <cstddef>

namespace zol2host {

struct host_io {
    // open(2) with an explicit mode: temporary files (O_CREAT | O_EXCL) and
    // directories (O_RDONLY | O_DIRECTORY, for the flush after the rename).
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t offset);
    int (*fsync)(int fd);
    // Puts a finished store in place without replacing anything (EEXIST).
    int (*link)(const char *from, const char *to);
    // Puts a finished store in place, replacing the old one (volatile loads).
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*close)(int fd);
};

// The calls in use; starts out as the plain system calls.
extern host_io io;

// The plain system calls, for putting `io` back.
extern const host_io system_io;

}  // namespace zol2host

#endif
