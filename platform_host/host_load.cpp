// zol2_snapshot_all_file2kernel: file snapshots into the volatile stores.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "store_file.h"
#include "store_verify.h"
#include "zol2.h"

namespace zol2host {

namespace {

constexpr const char *volatile_dir = "/dev/shm";

// Copies a checked store file to the volatile store of the same base name,
// replacing it at once. A key-value store becomes kernel-resident (type 2).
// The file is first read whole and checked: a damaged one must not replace
// a good volatile store.
zol2_err load_one(const store_file &src, const std::string &name) {
    zol2_err damage = store_verify(src, nullptr);
    if (damage != 0) {
        return damage;
    }
    store_writer w;
    std::string target = std::string(volatile_dir) + "/" + name;
    zol2_err err = writer_begin(&w, target, true);
    if (err != 0) {
        return err;
    }
    std::vector<unsigned char> buf;
    try {
        buf.resize(size_t{1} << 20);
    } catch (const std::exception &) {
        writer_abort(&w);
        return ZH_NO_MEMORY;
    }
    for (uint64_t off = header_size; off < src.size && err == 0;) {
        uint64_t left = src.size - off;
        size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        err = read_at(src.fd, off, buf.data(), n);
        if (err == 0) {
            err = writer_append(&w, buf.data(), n, nullptr);
        }
        off += n;
    }
    if (err != 0) {
        writer_abort(&w);
        return err;
    }
    file_header h = src.hdr;
    if (h.type == type_file_kv) {
        h.type = type_volatile_kv;
    }
    return writer_commit(&w, h, true);
}

}  // namespace

}  // namespace zol2host

using namespace zol2host;

// Loads the store files of dir in name order. Names beginning with a dot
// (unfinished copies among them) and files that are not stores are passed
// over; a store that is cut off or damaged anywhere is refused. The first
// failure to load a store is returned after the others were tried, and
// *count says how many were loaded.
extern "C" zol2_err zol2_snapshot_all_file2kernel(const char *dir, int32_t *count) {
    if (dir == nullptr || count == nullptr) {
        return ZH_BAD_ARG;
    }
    DIR *d = ::opendir(dir);
    if (d == nullptr) {
        return ZH_NO_DIR;
    }
    std::vector<std::string> names;
    zol2_err first = 0;
    try {
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                names.emplace_back(e->d_name);
            }
        }
    } catch (const std::exception &) {
        first = ZH_NO_MEMORY;
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    int32_t loaded = 0;
    for (const std::string &name : names) {
        std::string path = std::string(dir) + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        store_file sf;
        zol2_err err = open_store_file(path, &sf);
        if (err == ZH_BAD_MAGIC) {
            continue;
        }
        if (err == 0) {
            err = load_one(sf, name);
            close_store_file(&sf);
        }
        if (err == 0) {
            ++loaded;
        } else if (first == 0) {
            first = err;
        }
    }
    *count = loaded;
    return first;
}
