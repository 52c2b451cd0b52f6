// Open to read never writes: no descriptor of this process open for writing
// on a store's file, no shared writable mapping of it, its bytes and its
// metadata (but the access time) the same.
// A mode-0444 file proves nothing when the check runs as root.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimr.h"
#include "rux.h"
#include "seamcheck.h"
#include "zol2.h"

namespace {

// The store's file: --file, else the path a nonvolatile URI names, if it is
// a regular file.
const char *file_of(int i) {
    const char *uri = shared->ro[i].uri;
    const char *path = ro_files[i];
    if (path == nullptr && strncmp(uri, "nonvolatile:", 12) == 0) {
        path = uri + 12;
    }
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? path : nullptr;
}

// FNV-1a of the file's bytes; 0 if it cannot be read.
uint64_t file_hash(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    uint64_t h = 0xcbf29ce484222325u;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            h = (h ^ buf[i]) * 0x100000001b3u;
        }
    }
    close(fd);
    return n < 0 ? 0 : h;
}

// Open flags of descriptor fd, from /proc/self/fdinfo; -1 if unknown.
long fd_flags(const char *fd) {
    char path[300];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%s", fd);
    FILE *f = fopen(path, "re");
    long flags = -1;
    char line[128];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "flags:", 6) == 0) {
            flags = strtol(line + 6, nullptr, 8);
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return flags;
}

// Descriptors on the file open for writing.
void no_writing_fd(verdict *v, const char *path, const struct stat &file) {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        verdict_skip(v, "no /proc/self/fd to look at the descriptors");
        return;
    }
    while (const dirent *e = readdir(d)) {
        char link[300];
        struct stat st {};
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        if (e->d_name[0] == '.' || stat(link, &st) != 0 || st.st_dev != file.st_dev ||
            st.st_ino != file.st_ino) {
            continue;
        }
        long flags = fd_flags(e->d_name);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
            verdict_fail(v, "%s: a descriptor is open for writing on it", path);
        }
    }
    closedir(d);
}

// Shared writable mappings of the file, from /proc/self/maps.
void no_writable_map(verdict *v, const char *path, const struct stat &file) {
    FILE *f = fopen("/proc/self/maps", "re");
    if (f == nullptr) {
        verdict_skip(v, "no /proc/self/maps to look at the mappings");
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        // address perms offset device inode path
        const char *perms = strchr(line, ' ');
        const char *inode = perms;
        for (int field = 0; field < 3 && inode != nullptr; field++) {
            inode = strchr(inode + 1, ' ');
        }
        if (inode != nullptr && strlen(perms) > 4 && perms[2] == 'w' && perms[4] == 's' &&
            strtoul(inode + 1, nullptr, 10) == file.st_ino) {
            verdict_fail(v, "%s: mapped shared and writable", path);
        }
    }
    fclose(f);
}

void looked_at(verdict *v, const char *path) {
    struct stat file {};
    if (stat(path, &file) == 0) {
        no_writing_fd(v, path, file);
        no_writable_map(v, path, file);
    }
}

// Opens the store as the tool does, reads its first entry and looks.
void open_and_look(verdict *v, int i, const char *path) {
    const ro_store &s = shared->ro[i];
    zol2_err err = 0;
    zol2_handle h = 0;
    uint32_t curr = 0;
    uint32_t last = 0;
    if (is_rux_type(s.type)) {
        h = zol2_rux_open(s.uri, 0, 1, 0, &curr, &last, &err);
        datum *key = nullptr;
        datum *value = nullptr;
        if (rux_open(s.uri, 1, 0, 0, 0) == 0 && rux_iterator_init(s.uri, 1) == 0) {
            rux_getkey(s.uri, &key, &value);
        }
    } else {
        h = open_read(s.uri, &err);
    }
    note_code(err);
    loc_status status = 0;
    if (err == 0 && h != 0 && zol2_move2location(&h, 1, LOC_FIRST, &status) == 0) {
        zol2_getkey(h, &err);
    }
    looked_at(v, path);
    if (h != 0) {
        zol2_close(h);
    }
}

// The file's metadata but its access time, which reading may move: a
// read open that changes the rest has written to the file system.
int same_metadata(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode &&
           a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void case_read_only(verdict *v) {
    int files = 0;
    for (int i = 0; i < ro_count; i++) {
        const char *path = file_of(i);
        if (shared->ro[i].type_err != 0 || path == nullptr) {
            continue;
        }
        struct stat meta_before {};
        struct stat meta_after {};
        stat(path, &meta_before);
        uint64_t before = file_hash(path);
        open_and_look(v, i, path);
        if (!is_rux_type(shared->ro[i].type)) {
            walk w;
            walk_kv(shared->ro[i].uri, 0, &w);
            walk_free(&w);
        }
        if (file_hash(path) != before) {
            verdict_fail(v, "%s: the file's bytes changed", path);
        } else if (stat(path, &meta_after) != 0 || !same_metadata(meta_before, meta_after)) {
            verdict_fail(v, "%s: the file's times, size, mode or links changed", path);
        }
        files++;
    }
    if (files == 0) {
        verdict_skip(v, "no --read-only store with a file to look at; name it with --file PATH");
    }
    verdict_ok(v, "%d store files opened to read only, their bytes unchanged", files);
}
