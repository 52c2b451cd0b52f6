// The host store library with one guarantee broken, chosen by
// ZOL2_SHIM_BREAK (the name of the seam check case that must catch it,
// with a suffix where one case catches more than one break).
// Linked with -Wl,--wrap for each operation below; with the variable unset
// every call goes straight through.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "store_file.h"
#include "store_read.h"
#include "zol2.h"

// The linker names these: __real_ for the library, __wrap_ for the shim.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
int32_t __real_zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err);
zol2_handle __real_zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                             store_params *params, zol2_err *err);
zol2_err __real_zol2_get_params(zol2_handle handle, store_params *params);
zol2_handle __real_zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c,
                                 uint32_t *curr_token, uint32_t *last_commit, zol2_err *err);
zol2_err __real_zol2_close(zol2_handle handle);
zol2_err __real_zol2_set_view_scope(zol2_handle handle, int32_t scope);
zol2_err __real_zol2_snapshot(zol2_handle source, zol2_handle target);
zol2_err __real_zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode,
                                   loc_status *status);
datum *__real_zol2_getkey(zol2_handle handle, zol2_err *err);
datum *__real_zol2_getvalue(zol2_handle handle, zol2_err *err);
datum *__real_zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err);
zol2_err __real_zol2_snapshot_all_file2kernel(const char *dir, int32_t *count);
zol2_err __real_rux_getkey(const char *uri, datum **key, datum **value);
zol2_err __real_rux_getnext(const char *uri, datum **key, datum **value);
zol2_err __real_lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                       uint32_t *version, datum *value);
const char *__real_nimr2str(zol2_err code);
}

namespace {

int broken(const char *name) {
    const char *which = getenv("ZOL2_SHIM_BREAK");
    return which != nullptr && strcmp(which, name) == 0;
}

// The key as "records-stable" and "deleted-bit" hand it out.
unsigned char key_copy[4096];
datum key_out;

// Handles from zol2_rux_open; descriptors "open-read-only" keeps open for
// writing, and shared writable mappings "open-read-only.map" keeps, by handle.
constexpr int max_handles = 64;
zol2_handle rux_handles[max_handles];
zol2_handle rw_handles[max_handles];
int rw_fds[max_handles];
void *rw_maps[max_handles];
size_t rw_lens[max_handles];

// Keeps the store file open for writing, or mapped shared and writable with
// no descriptor left, for as long as handle h is open.
void keep_writable(zol2_handle h, const char *path, int mapped) {
    for (int i = 0; i < max_handles; i++) {
        if (rw_handles[i] != 0) {
            continue;
        }
        rw_handles[i] = h;
        rw_fds[i] = open(path, O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (mapped && rw_fds[i] >= 0 && fstat(rw_fds[i], &st) == 0 && st.st_size > 0) {
            rw_lens[i] = static_cast<size_t>(st.st_size);
            rw_maps[i] =
                mmap(nullptr, rw_lens[i], PROT_READ | PROT_WRITE, MAP_SHARED, rw_fds[i], 0);
            close(rw_fds[i]);
            rw_fds[i] = -1;
        }
        return;
    }
}

void drop_writable(zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        if (h == 0 || rw_handles[i] != h) {
            continue;
        }
        if (rw_fds[i] >= 0) {
            close(rw_fds[i]);
        }
        if (rw_maps[i] != nullptr && rw_maps[i] != MAP_FAILED) {
            munmap(rw_maps[i], rw_lens[i]);
        }
        rw_handles[i] = 0;
        rw_maps[i] = nullptr;
    }
}

int is_rux_handle(zol2_handle h) {
    for (zol2_handle x : rux_handles) {
        if (h != 0 && x == h) {
            return 1;
        }
    }
    return 0;
}

void remember(zol2_handle *table, zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        if (table[i] == 0) {
            table[i] = h;
            return;
        }
    }
}

// Handles put in view scope, for "view-scope.endless": a walk in view
// scope that starts over at its end and never ends.
zol2_handle scoped_handles[max_handles];

int scoped(zol2_handle h) {
    for (zol2_handle x : scoped_handles) {
        if (x == h) {
            return 1;
        }
    }
    return 0;
}

// A value as "records-stable.value" hands it out: in a buffer that the next
// key read reuses.
unsigned char value_copy[4096];
datum value_out;

// The LOC_NEXT that ended each handle's walk once already, for
// "positioned-key".
zol2_handle walk_ended[max_handles];

// The merged view as "merged-newest.oldest" gives it: each key with its
// oldest live version, walked on a token handle of its own per URI.
struct oldest_walk {
    char uri[256];
    zol2_handle h;
    datum key;
    datum value;
};
oldest_walk oldest[8];

oldest_walk *oldest_of(const char *uri) {
    for (oldest_walk &o : oldest) {
        if (o.h != 0 && strcmp(o.uri, uri) == 0) {
            return &o;
        }
    }
    for (oldest_walk &o : oldest) {
        if (o.h == 0 && strlen(uri) < sizeof o.uri) {
            uint32_t curr = 0;
            uint32_t last = 0;
            zol2_err err = 0;
            o.h = __real_zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
            memcpy(o.uri, uri, strlen(uri) + 1);
            return err == 0 ? &o : nullptr;
        }
    }
    return nullptr;
}

zol2_err oldest_step(const char *uri, int32_t mode, datum **key, datum **value) {
    oldest_walk *o = oldest_of(uri);
    if (o == nullptr) {
        return ZH_BAD_ARG;
    }
    loc_status status = 0;
    zol2_err rc = __real_zol2_move2location(&o->h, 1, mode, &status);
    for (; rc == 0; rc = __real_zol2_move2location(&o->h, 1, LOC_NEXT, &status)) {
        zol2_err err = 0;
        datum *k = __real_zol2_getkey(o->h, &err);
        uint32_t number = 0;
        if (err == 0 &&
            __real_lrux_view_ver_move2loc(o->h, LOC_FIRST, k, &number, &o->value) == 0 &&
            o->value.len >= 0) {
            o->key = *k;
            *key = &o->key;
            *value = &o->value;
            return 0;
        }
    }
    return rc;
}

// The merged view rebuilt by other rules (breaks of the blind rounds): each
// key with its newest version that is not deleted ("resurrects"), or with
// the version of the highest number read as signed ("signed"); or with its
// newest version, a key with none given with an empty value ("versionless").
enum class merge_rule { resurrects, signed_number, versionless };
unsigned char no_bytes[1];

zol2_err merged_step(const char *uri, int32_t mode, merge_rule rule, datum **key, datum **value) {
    oldest_walk *o = oldest_of(uri);
    if (o == nullptr) {
        return ZH_BAD_ARG;
    }
    loc_status status = 0;
    zol2_err rc = __real_zol2_move2location(&o->h, 1, mode, &status);
    for (; rc == 0; rc = __real_zol2_move2location(&o->h, 1, LOC_NEXT, &status)) {
        zol2_err err = 0;
        datum *k = __real_zol2_getkey(o->h, &err);
        if (err != 0 || k == nullptr) {
            continue;
        }
        // First the place of the chosen version, then a second walk to it, so
        // that the value handed out is the library's own record.
        int chosen = -1;
        int deleted = 0;
        int32_t best = 0;
        uint32_t number = 0;
        datum v{};
        int i = 0;
        for (zol2_err e = __real_lrux_view_ver_move2loc(o->h, LOC_FIRST, k, &number, &v); e == 0;
             e = __real_lrux_view_ver_move2loc(o->h, LOC_NEXT, k, &number, &v), i++) {
            if (rule == merge_rule::versionless) {
                chosen = i;
                deleted = v.len < 0;
            }
            if (rule == merge_rule::resurrects && v.len >= 0) {
                chosen = i;
            }
            if (rule == merge_rule::signed_number &&
                (chosen < 0 || static_cast<int32_t>(number) > best)) {
                chosen = i;
                best = static_cast<int32_t>(number);
                deleted = v.len < 0;
            }
        }
        if (rule == merge_rule::versionless && i == 0) {
            o->key = *k;
            o->value = datum{no_bytes, 0};
            *key = &o->key;
            *value = &o->value;
            return 0;
        }
        if (chosen < 0 || deleted) {
            continue;
        }
        zol2_err e = __real_lrux_view_ver_move2loc(o->h, LOC_FIRST, k, &number, &o->value);
        for (int j = 0; e == 0 && j < chosen; j++) {
            e = __real_lrux_view_ver_move2loc(o->h, LOC_NEXT, k, &number, &o->value);
        }
        if (e == 0) {
            o->key = *k;
            *key = &o->key;
            *value = &o->value;
            return 0;
        }
    }
    return rc;
}

// The URI whose merged walk has begun and has not stepped yet, for
// "merged-newest.repeats-first".
std::string repeat_first;

// Which rebuilt merged view a break asks for, if any.
int merged_rebuilt(merge_rule *rule) {
    // Round 1 (reviewer r30, "merged_resurrects") and round 3 (reviewer
    // r30c, "merged_resurrects"): a key whose newest version is a deletion
    // shown with the version before it.
    if (broken("merged-newest.resurrects")) {
        *rule = merge_rule::resurrects;
        return 1;
    }
    // Round 2 (reviewer r30b, "merged_newest_signed") and round 3 (reviewer
    // r30c, "merged_signed_newest"): version numbers compared as signed.
    if (broken("merged-newest.signed")) {
        *rule = merge_rule::signed_number;
        return 1;
    }
    // Round 2 (reviewer r30b, "merged_keeps_versionless"): a key with no
    // version at all listed with an empty value.
    if (broken("merged-newest.versionless")) {
        *rule = merge_rule::versionless;
        return 1;
    }
    return 0;
}

// Merged-view records as "rux-records-stable" hands them out: in one pair
// of buffers for every URI, so a record of one URI lasts only until the
// next read of any.
unsigned char rux_key_copy[4096];
unsigned char rux_value_copy[4096];
datum rux_key_out;
datum rux_value_out;

zol2_err one_record_buffer(zol2_err rc, datum **key, datum **value) {
    if (rc != 0 || !broken("rux-records-stable")) {
        return rc;
    }
    auto len = [](const datum *d) { return static_cast<size_t>(d->len & DATUM_LEN_MASK); };
    if (len(*key) <= sizeof rux_key_copy && len(*value) <= sizeof rux_value_copy) {
        memcpy(rux_key_copy, (*key)->data, len(*key));
        memcpy(rux_value_copy, (*value)->data, len(*value));
        rux_key_out = datum{rux_key_copy, (*key)->len};
        rux_value_out = datum{rux_value_copy, (*value)->len};
        *key = &rux_key_out;
        *value = &rux_value_out;
    }
    return rc;
}

// The file of the last store created, for "copy-interrupted".
char created_path[4096];
zol2_handle created_handle;

// Writes the placed copy again over itself, in small pieces and with no
// temporary file, as a library that copies in place would: a copy stopped
// part way leaves part of a store.
void rewrite_in_place(const char *path) {
    static unsigned char bytes[1 << 20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, bytes, sizeof bytes);
    if (fd >= 0) {
        close(fd);
    }
    fd = n > 0 ? open(path, O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
    for (ssize_t at = 0; fd >= 0 && at < n; at += 256) {
        size_t piece = n - at < 256 ? static_cast<size_t>(n - at) : 256;
        if (pwrite(fd, bytes + at, piece, at) < 0) {
            break;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
}

// Key-value handles whose walk has given its first entry a second time,
// for "walk-count.twice"; the handle whose next value read gives other
// bytes, for "walk-count.twice-other".
zol2_handle repeated[max_handles];
zol2_handle other_value_next;
unsigned char other_value[] = "another value";

int in_table(const zol2_handle *table, zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        if (h != 0 && table[i] == h) {
            return 1;
        }
    }
    return 0;
}

void forget(zol2_handle *table, zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        table[i] = table[i] == h ? 0 : table[i];
    }
}

// Whether the key h is positioned on has a live version, for
// "walk-count.token-end".
int has_live_version(zol2_handle h) {
    zol2_err err = 0;
    datum *k = __real_zol2_getkey(h, &err);
    if (err != 0 || k == nullptr) {
        return 1;
    }
    uint32_t number = 0;
    datum value{};
    zol2_err rc = __real_lrux_view_ver_move2loc(h, LOC_FIRST, k, &number, &value);
    for (; rc == 0; rc = __real_lrux_view_ver_move2loc(h, LOC_NEXT, k, &number, &value)) {
        if (value.len >= 0) {
            return 1;
        }
    }
    return 0;
}

// A datum whose length word has bit 31 set, for the "deleted-bit.*-top"
// breaks: the bytes stay the library's.
datum top_value;
datum top_key;

// A merged-view key record with bit 31 of its length set, for
// "deleted-bit.merged-top".
zol2_err key_top(zol2_err rc, datum **key) {
    if (rc == 0 && broken("deleted-bit.merged-top")) {
        top_key = datum{(*key)->data, static_cast<int32_t>(static_cast<uint32_t>((*key)->len) |
                                                           DATUM_DELETED_BIT)};
        *key = &top_key;
    }
    return rc;
}

// The same through stdio, for "copy-interrupted.stdio": each piece
// written and flushed on its own (read with plain calls, so that the first
// counted call is the first write wherever the calls are counted).
void rewrite_by_stdio(const char *path) {
    static unsigned char bytes[1 << 20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : read(fd, bytes, sizeof bytes);
    if (fd >= 0) {
        close(fd);
    }
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    FILE *out = n > 0 ? fopen(path, "wbe") : nullptr;
    for (size_t at = 0; out != nullptr && at < n; at += 256) {
        fwrite(bytes + at, 1, n - at < 256 ? n - at : 256, out);
        fflush(out);
    }
    if (out != nullptr) {
        fclose(out);
    }
}

// The store file each read handle was opened on, for the copies below.
std::string read_path[max_handles];
zol2_handle read_handle[max_handles];

void remember_path(zol2_handle h, const char *name) {
    std::string path;
    zol2host::name_kind kind{};
    if (zol2host::resolve_name(name, &path, &kind) != 0) {
        return;
    }
    for (int i = 0; i < max_handles; i++) {
        if (read_handle[i] == 0 || read_handle[i] == h) {
            read_handle[i] = h;
            read_path[i] = path;
            return;
        }
    }
}

const std::string *path_read(zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        if (h != 0 && read_handle[i] == h) {
            return &read_path[i];
        }
    }
    return nullptr;
}

void forget_path(zol2_handle h) {
    for (int i = 0; i < max_handles; i++) {
        if (read_handle[i] == h) {
            read_handle[i] = 0;
            read_path[i].clear();
        }
    }
}

// Whether the entry h is positioned on is deleted (shared-database
// handles: never, for these breaks).
int on_deleted(zol2_handle h) {
    zol2_err err = 0;
    const datum *k = is_rux_handle(h) ? nullptr : __real_zol2_getkey(h, &err);
    return k != nullptr && err == 0 && k->len < 0;
}

// Handles whose last step landed on a deleted entry, which the next step
// gives once more, for "walk-count.repeats-deleted".
zol2_handle repeated_deleted[max_handles];

// Entries each walk holds and the place it is at, for "view-scope.drops-last".
struct walk_place {
    zol2_handle h;
    int count;
    int at;
};
walk_place places[max_handles];

walk_place *place_of(zol2_handle h, int add) {
    for (walk_place &p : places) {
        if (p.h == h) {
            return &p;
        }
    }
    for (walk_place &p : places) {
        if (add && p.h == 0) {
            p = walk_place{h, 0, 0};
            return &p;
        }
    }
    return nullptr;
}

// Whether key is the last key of a fresh walk of the store file handle h
// was opened on, for "fetch-walked.misses-last".
int last_of_store(zol2_handle h, const datum *key) {
    const std::string *path = path_read(h);
    if (path == nullptr) {
        return 0;
    }
    zol2_err err = 0;
    zol2_handle own =
        __real_zol2_open(("readonly:" + *path).c_str(), ZOL2_OPEN_READ, 0, nullptr, nullptr, &err);
    if (err != 0) {
        return 0;
    }
    std::string last;
    loc_status status = 0;
    for (zol2_err rc = __real_zol2_move2location(&own, 1, LOC_FIRST, &status); rc == 0;
         rc = __real_zol2_move2location(&own, 1, LOC_NEXT, &status)) {
        const datum *k = __real_zol2_getkey(own, &err);
        if (err == 0 && k != nullptr) {
            last.assign(reinterpret_cast<const char *>(k->data), k->len & DATUM_LEN_MASK);
        }
    }
    __real_zol2_close(own);
    return !last.empty() && last.size() == static_cast<size_t>(key->len) &&
           memcmp(last.data(), key->data, last.size()) == 0;
}

// The library's last failure, which "error-word.stale" hands out on
// success as an errno would be.
zol2_err last_failure = 0;

// The one record "records-stable.one-datum" hands out for keys and values.
datum one_datum;

// The texts "nimr2str-text.cut8" gives, each kept for the run.
char cut_texts[64][9];
zol2_err cut_codes[64];
int cut_count = 0;

// How a wrong copier writes a view's copy (breaks of the blind rounds).
enum class copy_fault {
    none,
    scope,         // from a scoped handle: the view's own entries, as a plain store
    view_deleted,  // the view's deletions left out: what they hid comes back
    flatten,       // the merged walk as a plain store, deletions kept
};

copy_fault copy_broken() {
    if (broken("snapshot-copies.scope")) {
        return copy_fault::scope;
    }
    if (broken("snapshot-copies.view-deleted")) {
        return copy_fault::view_deleted;
    }
    return broken("snapshot-copies.flatten") ? copy_fault::flatten : copy_fault::none;
}

// Writes the copy of the view at path into target the wrong way; 0 or a code.
zol2_err copy_view_wrongly(const std::string &path, zol2_handle target, copy_fault how) {
    zol2host::store_file sf;
    zol2_err err = zol2host::open_store_file(path, &sf);
    if (err != 0) {
        return err;
    }
    zol2host::file_header h;
    h.type = zol2host::type_file_kv;
    __real_zol2_get_params(target, &h.params);
    zol2host::store_build b;
    err = zol2host::build_begin(&b, created_path, h);
    zol2_err item_err = 0;
    bool view_begun = false;
    zol2host::store_visitor v;
    v.entry = [&](const zol2host::store_item &it) {
        bool in_view = it.part == zol2host::store_part::view;
        bool deleted = it.rec.deleted();
        if (it.err != 0) {
            item_err = it.err;
        } else if (how == copy_fault::scope ? in_view : !in_view || !deleted) {
            if (in_view && !view_begun && how == copy_fault::view_deleted) {
                view_begun = true;
                item_err = zol2host::build_view(&b);
            }
            if (item_err == 0) {
                item_err =
                    zol2host::build_entry(&b, deleted, it.key, it.key_len, it.value, it.value_len);
            }
        }
        return item_err == 0;
    };
    v.version = [](const zol2host::store_item &) { return true; };
    if (err == 0) {
        err = zol2host::read_store(sf, v);
        err = err != 0 ? err : item_err;
        err = err != 0 || how != copy_fault::view_deleted || view_begun ? err
                                                                        : zol2host::build_view(&b);
        if (err == 0) {
            err = zol2host::build_commit(&b);
        } else {
            zol2host::build_abort(&b);
        }
    }
    zol2host::close_store_file(&sf);
    return err;
}

// The merged walk of source written entry by entry into a plain store.
zol2_err copy_flattened(zol2_handle source, zol2_handle target) {
    zol2host::file_header h;
    h.type = zol2host::type_file_kv;
    __real_zol2_get_params(target, &h.params);
    zol2host::store_build b;
    zol2_err err = zol2host::build_begin(&b, created_path, h);
    loc_status status = 0;
    zol2_handle src = source;
    for (zol2_err m = __real_zol2_move2location(&src, 1, LOC_FIRST, &status); m == 0 && err == 0;
         m = __real_zol2_move2location(&src, 1, LOC_NEXT, &status)) {
        zol2_err e = 0;
        const datum *k = __real_zol2_getkey(src, &e);
        if (e != 0 || k == nullptr) {
            continue;
        }
        auto len = static_cast<uint32_t>(k->len);
        std::string key(reinterpret_cast<const char *>(k->data), len & 0x7FFFFFFFu);
        const auto *kb = reinterpret_cast<const unsigned char *>(key.data());
        if ((len & 0x80000000u) != 0) {
            err = zol2host::build_entry(&b, true, kb, len & 0x7FFFFFFFu, nullptr, 0);
            continue;
        }
        const datum *val = __real_zol2_getvalue(src, &e);
        if (e == 0 && val != nullptr) {
            err = zol2host::build_entry(&b, false, kb, len, val->data,
                                        static_cast<uint32_t>(val->len) & 0x7FFFFFFFu);
        }
    }
    if (err == 0) {
        return zol2host::build_commit(&b);
    }
    zol2host::build_abort(&b);
    return err;
}

}  // namespace

extern "C" {

// A kv store said to be a shared-database store.
int32_t __wrap_zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err) {
    int32_t type = __real_zol2_get_zoltype(uri, uuid, err);
    // Round 2 of the blind reviews (reviewer r30b,
    // "zoltype_creates_missing_volatile"): a kernel-resident store that is
    // not there is made empty on first touch, and its type answered.
    if (broken("zoltype.volatile-create") && *err == ZH_NO_STORE &&
        strncmp(uri, "volatile:", 9) == 0) {
        store_params p{{8, 32, 0x1E0000, 0}};
        zol2_err e = 0;
        zol2_handle h = __real_zol2_open(uri, ZOL2_OPEN_CREATE, *uuid, nullptr, &p, &e);
        if (e == 0) {
            __real_zol2_close(h);
            type = __real_zol2_get_zoltype(uri, uuid, err);
            // Gone again at once, so that a test run leaves no store behind.
            std::string path;
            zol2host::name_kind kind{};
            if (zol2host::resolve_name(uri, &path, &kind) == 0) {
                unlink(path.c_str());
            }
        }
    }
    // Round 1 of the blind reviews (reviewer r30, "zoltype_rux5_as_kv"):
    // only type 4 known for a shared-database store, type 5 read as 1.
    if (broken("zoltype.rux5") && *err == 0 && type == 5) {
        return 1;
    }
    return broken("zoltype") && *err == 0 && type == 1 ? 4 : type;
}

// Creation replaces whatever file was there.
zol2_handle __wrap_zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                             store_params *params, zol2_err *err) {
    // Round 2 of the blind reviews (reviewer r30b,
    // "open_read_needs_write_perm"): the read open asks for write access
    // too, so a store file of mode 0444 is refused, root or not.
    struct stat st {};
    if (broken("snapshot-copies.mode") && mode == ZOL2_OPEN_READ &&
        strncmp(name, "readonly:", 9) == 0 && stat(name + 9, &st) == 0 &&
        (st.st_mode & 0222) == 0) {
        *err = ZH_DENIED;
        return 0;
    }
    // Round 2 of the blind reviews (reviewer r30b,
    // "create_rejects_reserved_param"): creation refuses a fourth params
    // word other than 0, as a library that takes it for reserved would.
    if (broken("params.reserved") && mode == ZOL2_OPEN_CREATE && params != nullptr &&
        params->word[3] != 0) {
        *err = ZH_BAD_ARG;
        return 0;
    }
    if (broken("create-no-overwrite") && mode == ZOL2_OPEN_CREATE &&
        strncmp(name, "nonvolatile:", 12) == 0) {
        unlink(name + 12);
    }
    zol2_err before = *err;
    zol2_handle h = __real_zol2_open(name, mode, uuid, second_name, params, err);
    // Round 1 of the blind reviews (reviewer r30, "create_err_unwritten"): a
    // failed creation gives handle 0 and leaves the error word as it was.
    if (broken("error-word.create") && mode == ZOL2_OPEN_CREATE && h == 0) {
        *err = before;
    }
    if (mode == ZOL2_OPEN_CREATE && *err == 0 && strncmp(name, "nonvolatile:", 12) == 0 &&
        strlen(name + 12) < sizeof created_path) {
        memcpy(created_path, name + 12, strlen(name + 12) + 1);
        created_handle = h;
    }
    if (broken("open-read-only.times") && mode == ZOL2_OPEN_READ && *err == 0 &&
        strncmp(name, "readonly:", 9) == 0) {
        utimensat(AT_FDCWD, name + 9, nullptr, 0);  // the file's times set to now
    }
    if (mode == ZOL2_OPEN_READ && *err == 0) {
        remember_path(h, name);
    }
    int mapped = broken("open-read-only.map");
    if ((broken("open-read-only") || mapped) && mode == ZOL2_OPEN_READ && *err == 0 &&
        strncmp(name, "readonly:", 9) == 0) {
        keep_writable(h, name + 9, mapped);
    }
    return h;
}

// Both token words and the error word, unless broken.
zol2_handle __wrap_zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c,
                                 uint32_t *curr_token, uint32_t *last_commit, zol2_err *err) {
    uint32_t last = *last_commit;
    zol2_err before = *err;
    zol2_handle h = __real_zol2_rux_open(uri, a, b, c, curr_token, last_commit, err);
    if (broken("rux-open-words") && *err == 0) {
        *last_commit = last;
    }
    if (broken("rux-open-words.error") && *err == 0) {
        *err = before;
    }
    // Round 2 of the blind reviews (reviewer r30b, "rux_tokens_byteswapped"):
    // both token words handed out in the store's byte order.
    if (broken("expect-listing.tokens-swapped") && *err == 0) {
        *curr_token = __builtin_bswap32(*curr_token);
        *last_commit = __builtin_bswap32(*last_commit);
    }
    // Round 1 (reviewer r30, "rux_tokens_swapped") and round 3 (reviewer
    // r30c, "tokens_swapped") of the blind reviews: the two token words
    // filled in the order of the header's fields, not the call's.
    if (broken("expect-listing.tokens-order") && *err == 0) {
        uint32_t t = *curr_token;
        *curr_token = *last_commit;
        *last_commit = t;
    }
    if (*err == 0) {
        remember(rux_handles, h);
    }
    return h;
}

// Handle 0 closed by a crash (an abort: sanitizer runtimes take SIGSEGV
// for themselves); kept descriptors and mappings closed with their handle.
zol2_err __wrap_zol2_close(zol2_handle handle) {
    if (broken("close-zero") && handle == 0) {
        abort();
    }
    drop_writable(handle);
    forget_path(handle);
    forget(repeated_deleted, handle);
    forget(repeated, handle);
    for (int i = 0; i < max_handles; i++) {
        rux_handles[i] = rux_handles[i] == handle ? 0 : rux_handles[i];
        scoped_handles[i] = scoped_handles[i] == handle ? 0 : scoped_handles[i];
        walk_ended[i] = walk_ended[i] == handle ? 0 : walk_ended[i];
    }
    return __real_zol2_close(handle);
}

// Success without filling the record.
zol2_err __wrap_zol2_get_params(zol2_handle handle, store_params *params) {
    return broken("params") ? 0 : __real_zol2_get_params(handle, params);
}

// View scope accepted and ignored; or accepted on a store that is no view.
zol2_err __wrap_zol2_set_view_scope(zol2_handle handle, int32_t scope) {
    // Round 3 of the blind reviews (reviewer r30c, "scope_refuses_rux"): a
    // shared-database handle refused as no view.
    if (broken("view-scope.refuses-shared") && is_rux_handle(handle)) {
        return ZH_NOT_VIEW;
    }
    zol2_err rc = broken("view-scope") ? 0 : __real_zol2_set_view_scope(handle, scope);
    if (rc == 0 && !is_rux_handle(handle)) {
        remember(scoped_handles, handle);
        while (broken("view-scope.hang")) {
            pause();  // a call that never returns, and takes nothing meanwhile
        }
    }
    return broken("scope-not-view") && rc == ZH_NOT_VIEW ? 0 : rc;
}

// A snapshot that reports success and copies nothing, or that writes the
// target in place.
zol2_err __wrap_zol2_snapshot(zol2_handle source, zol2_handle target) {
    if (broken("snapshot-copies") && target != 0) {
        return 0;
    }
    // Round 1 (reviewer r30, "snapshot_flattens_view") and round 2 (reviewer
    // r30b, "snapshot_honours_scope", "snapshot_drops_view_deleted") of the
    // blind reviews: a copy of a view made otherwise than whole.
    copy_fault how = copy_broken();
    // Round 3 (reviewer r30c, "snapshot_refuses_scoped"): a source handle
    // in view scope refused, as a copier that copies at the scope would.
    if (broken("snapshot-copies.scoped-refused") && target != 0 && scoped(source) != 0) {
        return ZH_BAD_ARG;
    }
    const std::string *from = path_read(source);
    if (how != copy_fault::none && target != 0 && target == created_handle && from != nullptr) {
        zol2host::store_file sf;
        bool view = zol2host::open_store_file(*from, &sf) == 0 &&
                    (sf.hdr.flags & zol2host::store_flag_view) != 0;
        zol2host::close_store_file(&sf);
        if (how == copy_fault::scope ? scoped(source) != 0 : view) {
            return how == copy_fault::flatten ? copy_flattened(source, target)
                                              : copy_view_wrongly(*from, target, how);
        }
    }
    zol2_err rc = __real_zol2_snapshot(source, target);
    if (broken("copy-interrupted") && rc == 0 && target == created_handle) {
        rewrite_in_place(created_path);
    }
    if (broken("copy-interrupted.stdio") && rc == 0 && target == created_handle) {
        rewrite_by_stdio(created_path);
    }
    return rc;
}

// Handle 0 taken for a store; an empty store positioned on an entry.
zol2_err __wrap_zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode,
                                   loc_status *status) {
    if (broken("walk-count.repeats-deleted") && mode == LOC_NEXT &&
        in_table(repeated_deleted, handles[0])) {
        forget(repeated_deleted, handles[0]);
        status[0] = 0;
        return 0;  // the deleted entry once more, not moved
    }
    if (broken("handle-nonzero") && handles[0] == 0) {
        status[0] = 0;
        return 0;
    }
    if (broken("walk-count.token-end") && mode == LOC_NEXT && is_rux_handle(handles[0]) &&
        !has_live_version(handles[0])) {
        status[0] = ZH_END;
        return ZH_END;  // the walk ends at a key with no live version
    }
    // Round 2 of the blind reviews (reviewer r30b, "walk_drops_last"): the
    // walk says its end on the step onto the last entry, not past it.
    walk_place *place = broken("view-scope.drops-last") && count == 1 && handles[0] != 0
                            ? place_of(handles[0], mode == LOC_FIRST)
                            : nullptr;
    if (place != nullptr && mode == LOC_FIRST) {
        place->count = 0;
        place->at = 0;
        for (zol2_err e = __real_zol2_move2location(handles, 1, LOC_FIRST, status); e == 0;
             e = __real_zol2_move2location(handles, 1, LOC_NEXT, status)) {
            place->count++;
        }
    }
    if (place != nullptr && mode == LOC_NEXT) {
        if (place->at >= place->count || (place->count > 1 && place->at + 1 == place->count - 1)) {
            place->at = place->count;
            status[0] = ZH_END;
            return ZH_END;
        }
        place->at++;
    }
    zol2_err rc = __real_zol2_move2location(handles, count, mode, status);
    // Round 1 of the blind reviews (reviewer r30, "walk_skips_first"):
    // LOC_FIRST lands on the second entry.
    if (broken("view-scope.skips-first") && mode == LOC_FIRST && rc == 0 && handles[0] != 0) {
        rc = __real_zol2_move2location(handles, count, LOC_NEXT, status);
    }
    // Round 1 (reviewer r30, "walk_stops_at_deleted"): a step onto a
    // deleted entry taken for the end of the store.
    if (broken("deleted-bit.walk-stops") && mode == LOC_NEXT && rc == 0 && handles[0] != 0 &&
        on_deleted(handles[0])) {
        status[0] = ZH_END;
        return ZH_END;
    }
    if (broken("empty-first") && mode == LOC_FIRST && rc != 0) {
        status[0] = 0;
        return 0;
    }
    if (broken("view-scope.endless") && mode == LOC_NEXT && rc != 0 && handles[0] != 0 &&
        scoped(handles[0])) {
        rc = __real_zol2_move2location(handles, count, LOC_FIRST, status);  // round again
    }
    int twice_other = broken("walk-count.twice-other");
    if ((broken("walk-count.twice") || twice_other) && mode == LOC_NEXT && rc == 0 &&
        handles[0] != 0 && !is_rux_handle(handles[0]) && !in_table(repeated, handles[0])) {
        remember(repeated, handles[0]);  // the first entry once more, as if moved to it
        __real_zol2_move2location(handles, count, LOC_FIRST, status);
        other_value_next = twice_other ? handles[0] : 0;
    }
    if (broken("loc-status") && rc == 0) {
        status[0] = 1;
    }
    if (broken("positioned-key") && mode == LOC_NEXT && rc != 0 && handles[0] != 0) {
        for (zol2_handle x : walk_ended) {
            if (x == handles[0]) {
                return rc;
            }
        }
        remember(walk_ended, handles[0]);
        status[0] = 0;
        return 0;  // one more entry than the store holds
    }
    // Round 2 of the blind reviews (reviewer r30b,
    // "scope_hides_view_deleted"): in view scope the walk passes over the
    // view's own deletions.
    while (broken("view-scope.hides-deleted") && rc == 0 && scoped(handles[0]) &&
           on_deleted(handles[0])) {
        rc = __real_zol2_move2location(handles, count, LOC_NEXT, status);
    }
    // Round 2 (reviewer r30b, "walk_repeats_deleted"): after a deleted
    // entry the next step gives 0 on the same entry, once.
    if (broken("walk-count.repeats-deleted") && rc == 0 && handles[0] != 0 &&
        on_deleted(handles[0])) {
        remember(repeated_deleted, handles[0]);
    }
    last_failure = rc != 0 ? rc : last_failure;
    return rc;
}

// Keys handed out in a buffer that the value read reuses, or without their
// deleted bit; handle 0 read as a store.
datum *__wrap_zol2_getkey(zol2_handle handle, zol2_err *err) {
    if (broken("handle-nonzero") && handle == 0) {
        *err = 0;
        return &key_out;
    }
    if (broken("records-stable.value")) {
        memset(value_copy, 0x5a, sizeof value_copy);
    }
    zol2_err before = *err;
    datum *k = __real_zol2_getkey(handle, err);
    if (broken("error-word.rux-getkey") && *err == 0 && is_rux_handle(handle)) {
        *err = before;
    }
    // Round 2 of the blind reviews (reviewer r30b, "getkey_deleted_sets_err"):
    // a deleted entry's record handed out with "no such key" in the word.
    if (broken("positioned-key.deleted-err") && k != nullptr && *err == 0 && k->len < 0) {
        *err = ZH_NOT_FOUND;
    }
    // Round 2 (reviewer r30b, "datum_shared_key_value"): the key and the
    // value handed out in one datum, so reading the value moves the key.
    if (broken("records-stable.one-datum") && k != nullptr) {
        one_datum = *k;
        return &one_datum;
    }
    uint32_t len = k == nullptr ? 0 : static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
    if (k == nullptr || len > sizeof key_copy) {
        return k;
    }
    // Round 2 of the blind reviews (reviewer r30b,
    // "deleted_bit_on_empty_value"): a live entry with an empty value said
    // to be deleted, as a store whose deletions are empty values would.
    zol2_err value_err = 0;
    const datum *value =
        broken("deleted-bit.empty-value") && *err == 0 && k->len >= 0 && !is_rux_handle(handle)
            ? __real_zol2_getvalue(handle, &value_err)
            : nullptr;
    if (value != nullptr && value_err == 0 && value->len == 0) {
        memcpy(key_copy, k->data, len);
        key_out = datum{key_copy, static_cast<int32_t>(len | DATUM_DELETED_BIT)};
        return &key_out;
    }
    // Round 1 of the blind reviews (reviewer r30, "key_len_counts_nul"): the
    // key's length counts the NUL the library puts after it.
    if (broken("fetch-walked.key-nul") && len + 1 <= sizeof key_copy) {
        memcpy(key_copy, k->data, len);
        key_copy[len] = 0;
        key_out = datum{key_copy, static_cast<int32_t>(static_cast<uint32_t>(k->len) + 1)};
        return &key_out;
    }
    if (broken("records-stable") || broken("records-stable.version")) {
        memcpy(key_copy, k->data, len);
        key_out = datum{key_copy, k->len};
        return &key_out;
    }
    if (broken("deleted-bit")) {
        key_out = datum{k->data, static_cast<int32_t>(len)};
        return &key_out;
    }
    return k;
}

// A success that leaves the error word as it was; a value read over the key.
datum *__wrap_zol2_getvalue(zol2_handle handle, zol2_err *err) {
    zol2_err before = *err;
    datum *v = __real_zol2_getvalue(handle, err);
    if (broken("records-stable.one-datum") && v != nullptr) {
        one_datum = *v;
        return &one_datum;
    }
    if (broken("error-word") && *err == 0) {
        *err = before;
    }
    // Round 1 of the blind reviews (reviewer r30, "empty_value_is_error"):
    // an empty value handed out with "no such key" in the error word.
    if (broken("error-word.empty-value") && v != nullptr && v->len == 0 && *err == 0) {
        *err = ZH_NOT_FOUND;
    }
    if (broken("records-stable") && v != nullptr) {
        memset(key_copy, 0xa5, sizeof key_copy);
    }
    if (broken("records-stable.abort") && v != nullptr && v->len > 256) {
        abort();  // a library that crashes part way through a walk
    }
    if (v != nullptr && handle != 0 && handle == other_value_next) {
        other_value_next = 0;
        top_value = datum{other_value, static_cast<int32_t>(sizeof other_value - 1)};
        return &top_value;
    }
    if (broken("deleted-bit.value-top") && v != nullptr && v->len > 0 && v->len < 8) {
        top_value =
            datum{v->data, static_cast<int32_t>(static_cast<uint32_t>(v->len) | DATUM_DELETED_BIT)};
        return &top_value;
    }
    if (broken("expect-listing.value-short") && v != nullptr && v->len > 0xFF) {
        top_value = datum{v->data, v->len & 0xFF};  // the length word's high bytes lost
        return &top_value;
    }
    uint32_t len = v == nullptr ? 0 : static_cast<uint32_t>(v->len) & DATUM_LEN_MASK;
    // Round 3 of the blind reviews (reviewer r30c, "getvalue_256_buffer"):
    // the walk's value goes through a record buffer of 256 bytes, so the
    // bytes past it read as zeros; the length is kept.
    if (broken("fetch-walked.value-256") && v != nullptr && len > 256 && len <= sizeof value_copy) {
        memcpy(value_copy, v->data, 256);
        memset(value_copy + 256, 0, len - 256);
        value_out = datum{value_copy, v->len};
        return &value_out;
    }
    if (broken("records-stable.value") && v != nullptr && len <= sizeof value_copy) {
        memcpy(value_copy, v->data, len);
        value_out = datum{value_copy, v->len};
        return &value_out;
    }
    return v;
}

// Every second lookup misses; or each lookup walks the store up to its key.
datum *__wrap_zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err) {
    static unsigned calls = 0;
    if (broken("fetch-walked") && ++calls % 2 == 0) {
        *err = ZH_NOT_FOUND;
        return nullptr;
    }
    if (broken("fetch-no-scan")) {
        loc_status status = 0;
        zol2_handle h = handle;
        zol2_err rc = __real_zol2_move2location(&h, 1, LOC_FIRST, &status);
        for (; rc == 0; rc = __real_zol2_move2location(&h, 1, LOC_NEXT, &status)) {
            datum *k = __real_zol2_getkey(h, err);
            if (k != nullptr && *err == 0 && (k->len & DATUM_LEN_MASK) == key->len &&
                memcmp(k->data, key->data, static_cast<size_t>(key->len)) == 0) {
                break;
            }
        }
    }
    // Round 2 of the blind reviews (reviewer r30b, "fetch_misses_index_end"):
    // the lookup's search stops one short of the end of the index.
    if (broken("fetch-walked.misses-last") && key != nullptr && last_of_store(handle, key)) {
        *err = ZH_NOT_FOUND;
        return nullptr;
    }
    datum *v = __real_zol2_fetch(handle, key, err);
    // Round 2 of the blind reviews (reviewer r30b, "fetch_stale_err"): a
    // lookup that found its key says the last failure again.
    if (broken("error-word.stale") && *err == 0 && last_failure != 0) {
        *err = last_failure;
    }
    last_failure = *err != 0 ? *err : last_failure;
    if (broken("expect-listing.value-short") && v != nullptr && v->len > 0xFF) {
        top_value = datum{v->data, v->len & 0xFF};
        return &top_value;
    }
    return v;
}

// A failed load that still writes a count.
zol2_err __wrap_zol2_snapshot_all_file2kernel(const char *dir, int32_t *count) {
    int32_t before = *count;
    zol2_err rc = __real_zol2_snapshot_all_file2kernel(dir, count);
    if (broken("file2kernel-missing-dir") && rc != 0) {
        *count = 0;
    }
    // Round 1 of the blind reviews (reviewer r30, "file2kernel_missing_ok"):
    // a missing directory loaded as an empty one.
    if (broken("file2kernel-missing-dir.ok") && rc == ZH_NO_DIR) {
        *count = 0;
        return 0;
    }
    if (broken("file2kernel-count") && rc == 0) {
        *count = before;
    }
    // Round 2 of the blind reviews (reviewer r30b, "file2kernel_count_unset"
    // and "file2kernel_count_all_files"): a load that leaves the count as
    // the caller preset it, and one that counts the directory's files, a
    // file that is no store included.
    if (broken("file2kernel-no-store.unset") && rc == 0) {
        *count = before;
    }
    DIR *d = broken("file2kernel-no-store.names") && rc == 0 ? opendir(dir) : nullptr;
    if (d != nullptr) {
        int32_t n = 0;
        while (const dirent *e = readdir(d)) {
            std::string path = std::string(dir) + "/" + e->d_name;
            struct stat st {};
            n += e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        closedir(d);
        *count = n;
    }
    return rc;
}

// The merged view without its first entry, or with each key's oldest
// version; records in one buffer for every URI.
zol2_err __wrap_rux_getkey(const char *uri, datum **key, datum **value) {
    if (broken("merged-newest.oldest")) {
        return oldest_step(uri, LOC_FIRST, key, value);
    }
    merge_rule rule{};
    if (merged_rebuilt(&rule)) {
        return merged_step(uri, LOC_FIRST, rule, key, value);
    }
    repeat_first = broken("merged-newest.repeats-first") ? uri : "";
    zol2_err rc = __real_rux_getkey(uri, key, value);
    if (broken("merged-newest") && rc == 0) {
        rc = rux_getnext(uri, key, value);
    }
    return key_top(one_record_buffer(rc, key, value), key);
}

zol2_err __wrap_rux_getnext(const char *uri, datum **key, datum **value) {
    if (broken("merged-newest.oldest")) {
        return oldest_step(uri, LOC_NEXT, key, value);
    }
    merge_rule rule{};
    if (merged_rebuilt(&rule)) {
        return merged_step(uri, LOC_NEXT, rule, key, value);
    }
    // Round 1 of the blind reviews (reviewer r30, "merged_repeats_first"):
    // the first rux_getnext gives the first entry again.
    if (!repeat_first.empty() && repeat_first == uri) {
        repeat_first.clear();
        return one_record_buffer(__real_rux_getkey(uri, key, value), key, value);
    }
    return one_record_buffer(__real_rux_getnext(uri, key, value), key, value);
}

// After a key's last version, its versions start over once.
zol2_err __wrap_lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                       uint32_t *version, datum *value) {
    static int restarted = 0;
    if (mode == LOC_FIRST) {
        restarted = 0;
    }
    // Round 1 of the blind reviews (reviewer r30, "version_newest_first"): a
    // key's versions walked backwards.
    static int back_at = 0;
    if (broken("merged-newest.versions-backwards") && (mode == LOC_FIRST || mode == LOC_NEXT)) {
        if (mode == LOC_FIRST) {
            back_at = 0;
            for (zol2_err e = __real_lrux_view_ver_move2loc(handle, LOC_FIRST, key, version, value);
                 e == 0; e = __real_lrux_view_ver_move2loc(handle, LOC_NEXT, key, version, value)) {
                back_at++;
            }
        }
        if (--back_at < 0) {
            back_at = 0;
            return ZH_NO_VERSIONS;
        }
        zol2_err e = __real_lrux_view_ver_move2loc(handle, LOC_FIRST, key, version, value);
        for (int i = 0; e == 0 && i < back_at; i++) {
            e = __real_lrux_view_ver_move2loc(handle, LOC_NEXT, key, version, value);
        }
        return e;
    }
    zol2_err rc = __real_lrux_view_ver_move2loc(handle, mode, key, version, value);
    // Round 1 of the blind reviews (reviewer r30, "version_skips_deleted"
    // and "version_deleted_bit_lost"): deleted versions left out of a key's
    // walk, or handed out without their mark.
    while (broken("merged-newest.skips-deleted") && rc == 0 && value != nullptr && value->len < 0) {
        rc = __real_lrux_view_ver_move2loc(handle, LOC_NEXT, key, version, value);
    }
    if (broken("merged-newest.version-live") && rc == 0 && value != nullptr && value->len < 0) {
        value->len &= DATUM_LEN_MASK;
    }
    // Round 3 of the blind reviews (reviewer r30c, "lrux_key_buffer"): the
    // key record and a version's value share one buffer, so positioning on
    // a version writes the value over the current key.
    if (broken("records-stable.version") && rc == 0 && value != nullptr && value->data != nullptr) {
        uint32_t n = static_cast<uint32_t>(value->len) & DATUM_LEN_MASK;
        memcpy(key_copy, value->data, n < sizeof key_copy ? n : sizeof key_copy);
    }
    if (broken("walk-count.first-version") && mode == LOC_FIRST && rc == 0) {
        rc = __real_lrux_view_ver_move2loc(handle, LOC_NEXT, key, version, value);
    }
    if (broken("expect-listing.version-top") && rc == 0) {
        *version &= 0x7FFFFFFFu;
    }
    // Round 2 of the blind reviews (reviewer r30b,
    // "version_number_byteswapped"): version numbers left undecoded.
    if (broken("expect-listing.version-swapped") && rc == 0) {
        *version = __builtin_bswap32(*version);
    }
    // Round 1 (reviewer r30, "version_number_16bit") and round 3 (reviewer
    // r30c, "version_u16"): the version number through a 16-bit field; the
    // numbers still rise within a key.
    if (broken("expect-listing.version-u16") && rc == 0) {
        *version &= 0xFFFFu;
    }
    // Round 3 (reviewer r30c, "version_end_entry_end"): the end of a key's
    // versions said with the code that ends the walk of entries.
    if (broken("expect-listing.end-of-store") && rc == ZH_NO_VERSIONS) {
        return ZH_END;
    }
    if (broken("expect-listing.end-io") && rc == ZH_NO_VERSIONS) {
        return ZH_IO;  // the end of the versions said as a failure's code
    }
    // Round 1 of the blind reviews (reviewer r30,
    // "version_end_not_positioned"): the end said with the code of a
    // LOC_NEXT before LOC_FIRST.
    if (broken("version-end.unpositioned") && rc == ZH_NO_VERSIONS) {
        return ZH_NOT_POSITIONED;
    }
    if (broken("version-order") && mode == LOC_NEXT && rc != 0 && !restarted) {
        restarted = 1;
        rc = __real_lrux_view_ver_move2loc(handle, LOC_FIRST, key, version, value);
    }
    // Every failure said as the end of the versions.
    return broken("version-end") && rc != 0 ? ZH_NO_VERSIONS : rc;
}

// The last of the library's codes without a text of its own, as a code
// added without its text would be.
const char *__wrap_nimr2str(zol2_err code) {
    static char text[32];
    if (broken("nimr2str-text") && code == ZH_NOT_OPEN) {
        snprintf(text, sizeof text, "unknown error 0x%x", static_cast<unsigned>(code));
        return text;
    }
    // Two codes with one text: the failure of a snapshot into a store that
    // is not new said as a store that exists; or a bad mode said as the
    // end of the versions.
    if (broken("nimr2str-text.shared") && code == ZH_NOT_NEW) {
        return __real_nimr2str(ZH_EXISTS);
    }
    if (broken("version-end.shared-text") && code == ZH_BAD_MODE) {
        return __real_nimr2str(ZH_NO_VERSIONS);
    }
    // Round 2 of the blind reviews (reviewer r30b, "nimr_texts_cut8"):
    // every text cut to 8 characters, so that several codes read alike.
    if (broken("nimr2str-text.cut8")) {
        for (int i = 0; i < cut_count; i++) {
            if (cut_codes[i] == code) {
                return cut_texts[i];
            }
        }
        int i = cut_count < 64 ? cut_count++ : 63;
        cut_codes[i] = code;
        snprintf(cut_texts[i], sizeof cut_texts[i], "%s", __real_nimr2str(code));
        return cut_texts[i];
    }
    // Round 3 of the blind reviews (reviewer r30c, "nimr_table_shift"): the
    // text table one place off, so each code has the next code's text and
    // the last code none of its own.
    if (broken("expect-listing.text-shift") && code >= ZH_BAD_NAME && code < ZH_LAST) {
        return __real_nimr2str(code + 1);
    }
    if (broken("expect-listing.text-shift") && code == ZH_LAST) {
        snprintf(text, sizeof text, "unknown error 0x%x", static_cast<unsigned>(code + 1));
        return text;
    }
    // No text at all for a number the library does not know.
    const char *real = __real_nimr2str(code);
    return broken("nimr2str-text.null") && strncmp(real, "unknown", 7) == 0 ? nullptr : real;
}
}
// NOLINTEND(readability-identifier-naming)
