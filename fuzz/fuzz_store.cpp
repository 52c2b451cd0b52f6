// Fuzz target: arbitrary bytes as a store file, read through every reading
// operation of the host store library the way the tool and its callers use
// them: type query, open, walk with and without the view scope, keys, values,
// fetch by key, parameters, snapshot copy, the version walk and the merged
// view.
//
// Input: byte 0 is a set of switches, the rest is the file.
//   bit 0     repair the file header: magic, format version, reserved words
//             and its checksum, so the fuzzer gets past the header checks
//   bit 1     repair every record reachable from the indexes: key, value and
//             record checksums
//   bits 2-4  1, 2, 3, 4: force store type 1, 2, 4, 5 (with bit 0)
//   bit 5     also snapshot the store into a new one, which must then
//             print exactly as the source does
// Every byte the library hands out is read, so a record that claims more
// than it holds is caught by AddressSanitizer.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lrux.h"
#include "rux.h"
#include "store_desc.h"
#include "store_file.h"
#include "work_dir.h"
#include "zol2.h"

namespace {

namespace zh = zol2host;

std::string work_dir;
std::string store_path;
std::string copy_path;
volatile unsigned sink;

// Bounds on what one input may make the harness repair; the file itself is
// smaller than this anyway.
constexpr uint64_t max_repairs = 4096;

void read_all(const datum *d) {
    if (d == nullptr) {
        return;
    }
    uint32_t n = static_cast<uint32_t>(d->len) & DATUM_LEN_MASK;
    unsigned acc = 0;
    for (uint32_t i = 0; i < n; i++) {
        acc += d->data[i];
    }
    sink = sink + acc;
}

bool fits(uint64_t at, uint64_t n, size_t size) {
    return at <= size && n <= size - at;
}

void repair_record(std::vector<unsigned char> &f, uint64_t at, bool versions);

void repair_index(std::vector<unsigned char> &f, uint64_t index, uint64_t count, bool keys) {
    // The index's group checksums, when the whole index lies in the file.
    if (count > 0 && count <= max_repairs && index <= f.size() &&
        zh::index_bytes(count) <= f.size() - index) {
        zh::seal_index(&f[static_cast<size_t>(index)], count);
    }
    for (uint64_t i = 0; i < count && i < max_repairs; i++) {
        if (!fits(index + 8 * i, 8, f.size())) {
            return;
        }
        repair_record(f, zh::get64(&f[static_cast<size_t>(index + 8 * i)]), keys);
    }
}

// Key and value checksums first, then the record header's own.
void repair_record(std::vector<unsigned char> &f, uint64_t at, bool versions) {
    if (!fits(at, zh::record_header_size, f.size())) {
        return;
    }
    unsigned char *r = &f[static_cast<size_t>(at)];
    uint64_t key_at = at + zh::record_header_size;
    uint32_t key_len = zh::get32(r + 4);
    uint32_t value_len = zh::get32(r + 8);
    if (fits(key_at, key_len, f.size())) {
        zh::put32(r + 12, zh::checksum(f.data() + key_at, key_len));
        uint64_t value_at = key_at + key_len;
        if (fits(value_at, value_len, f.size())) {
            zh::put32(r + 16, zh::checksum(f.data() + value_at, value_len));
        }
    }
    zh::put32(r + 32, zh::checksum(r, 32));
    if (versions) {
        // A shared-database key: its version count and index of versions.
        repair_index(f, zh::get64(r + 24), zh::get32(r + 20), false);
    }
}

void repair(std::vector<unsigned char> &f, unsigned switches) {
    if (f.size() < zh::header_size) {
        return;
    }
    unsigned char *h = f.data();
    if ((switches & 1) != 0) {
        static const uint32_t types[] = {0, 1, 2, 4, 5};
        unsigned pick = (switches >> 2) & 7;
        std::memcpy(h, zh::file_magic, sizeof zh::file_magic);
        zh::put32(h + 8, zh::format_version);
        if (pick >= 1 && pick <= 4) {
            zh::put32(h + 12, types[pick]);
        }
        zh::put32(h + 44, 0);
        zh::put32(h + 80, 0);
    }
    if ((switches & 2) != 0) {
        bool rux = zh::is_rux_type(zh::get32(h + 12));
        repair_index(f, zh::get64(h + 48), zh::get64(h + 56), rux);
        repair_index(f, zh::get64(h + 64), zh::get64(h + 72), false);
    }
    if ((switches & 1) != 0) {
        zh::put32(h + 84, zh::checksum(h, 84));
    }
}

// A fresh file (a new inode) per input: handles the library still holds from
// the previous input keep reading the old one.
bool write_store(const std::vector<unsigned char> &f) {
    unlink(store_path.c_str());
    int fd = open(store_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < f.size()) {
        ssize_t n = write(fd, f.data() + done, f.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == f.size();
}

void walk(zol2_handle h, bool fetch) {
    loc_status status[1] = {0};
    int32_t mode = LOC_FIRST;
    while (zol2_move2location(&h, 1, mode, status) == 0) {
        mode = LOC_NEXT;
        zol2_err err = 0;
        datum *key = zol2_getkey(h, &err);
        if (err != 0) {
            continue;
        }
        read_all(key);
        if (key->len < 0) {
            continue;
        }
        datum *value = zol2_getvalue(h, &err);
        if (err == 0) {
            read_all(value);
        }
        if (fetch) {
            datum copy = *key;
            err = 0;
            datum *found = zol2_fetch(h, &copy, &err);
            if (err == 0) {
                read_all(found);
            }
        }
    }
}

// The store at path as zol2store prints it, or "error".
std::string printed(const std::string &path) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr) {
        return "error";
    }
    std::string error;
    bool ok = zol2host::print_store(path, out, &error);
    fclose(out);
    std::string text = ok ? std::string(buf, len) : "error";
    free(buf);
    return text;
}

// The copy -S makes; a shared-database handle is copied the same way. A
// copy that succeeds is the store itself: it prints as the source does. The
// copy of a volatile store goes to a volatile name, so it keeps the type.
void copy_store(zol2_handle h, int32_t type) {
    store_params params = {{8, 32, 0x1E0000, 0}};
    zol2_get_params(h, &params);
    unlink(copy_path.c_str());
    zol2_err err = 0;
    std::string target = (type == 2 ? "volatile:" : "nonvolatile:") + copy_path;
    zol2_handle t = zol2_open(target.c_str(), ZOL2_OPEN_CREATE, 1234, nullptr, &params, &err);
    err = zol2_snapshot(h, t);
    if (t != 0) {
        zol2_close(t);
    }
    if (err == 0 && printed(copy_path) != printed(store_path)) {
        __builtin_trap();
    }
}

void read_kv(const std::string &name, const char *second, bool snapshot, int32_t type) {
    for (int pass = 0; pass < 2; pass++) {
        zol2_err err = 0;
        zol2_handle h = zol2_open(name.c_str(), ZOL2_OPEN_READ, 1234, second, nullptr, &err);
        if (err != 0) {
            return;
        }
        bool view = pass == 1;
        if (!view || zol2_set_view_scope(h, 0) == 0) {
            walk(h, !view);
        }
        if (snapshot && !view) {
            copy_store(h, type);
        }
        zol2_close(h);
    }
}

void read_rux(const std::string &uri, bool snapshot, int32_t type) {
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_err err = 0;
    zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
    if (err == 0) {
        if (zol2_set_view_scope(h, 0) == 0) {
            loc_status status[1] = {0};
            int32_t mode = LOC_FIRST;
            while (zol2_move2location(&h, 1, mode, status) == 0) {
                mode = LOC_NEXT;
                datum *key = zol2_getkey(h, &err);
                if (err != 0) {
                    break;
                }
                read_all(key);
                uint32_t version = 0;
                datum value = {nullptr, 0};
                int32_t vmode = LOC_FIRST;
                while (lrux_view_ver_move2loc(h, vmode, key, &version, &value) == 0) {
                    vmode = LOC_NEXT;
                    if (value.len >= 0) {
                        read_all(&value);
                    }
                }
            }
        }
        if (snapshot) {
            copy_store(h, type);
        }
        zol2_close(h);
    }
    if (rux_open(uri.c_str(), 1, 0, 0, 0) != 0 || rux_iterator_init(uri.c_str(), 1) != 0) {
        return;
    }
    datum *key = nullptr;
    datum *value = nullptr;
    for (zol2_err r = rux_getkey(uri.c_str(), &key, &value); r == 0;
         r = rux_getnext(uri.c_str(), &key, &value)) {
        read_all(key);
        read_all(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    work_dir = make_work_dir();
    store_path = work_dir + "/store";
    copy_path = work_dir + "/copy";
    // Leave no directory behind however the run ends.
    atexit([] {
        unlink(store_path.c_str());
        unlink(copy_path.c_str());
        rmdir(work_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    unsigned switches = data[0];
    std::vector<unsigned char> file(data + 1, data + size);
    repair(file, switches);
    if (!write_store(file)) {
        return 0;
    }
    std::string uri = "nonvolatile:" + store_path;
    int32_t client = 1234;
    zol2_err err = 0;
    int32_t type = zol2_get_zoltype(uri.c_str(), &client, &err);
    if (err != 0) {
        // The open must refuse what the type query refused, and not crash.
        read_kv("readonly:" + store_path, nullptr, false, 0);
        return 0;
    }
    if (type == 4 || type == 5) {
        read_rux(uri, (switches & 0x20) != 0, type);
    } else {
        read_kv("readonly:" + store_path, nullptr, (switches & 0x20) != 0, type);
        std::string vol = "volatile:" + store_path;
        read_kv(vol, vol.c_str(), false, type);
    }
    return 0;
}
