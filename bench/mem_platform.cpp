// A platform for benchmarks: the store named by "mem:N:VALUE_LEN" holds the
// N benchmark entries of bench_gen (16-byte keys), built once in memory when
// it is first opened. Positioning moves an index, and a key or value is a
// record made beforehand, so a figure taken of zol2dump linked against it
// is the tool's own, with nothing of a store library's reading, checking
// or positioning in it. Entries come in index order, not key order, which
// the tool does not look at. Nothing else (shared databases, views,
// snapshots, kernel loading) is there: those calls give a code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "entries.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "zol2.h"

namespace {

constexpr zol2_err no_such_store = 1;
constexpr zol2_err end_of_store = 2;
constexpr zol2_err no_such_key = 3;
constexpr zol2_err not_here = 4;

struct mem_store {
    uint32_t entries = 0;
    int32_t value_len = -1;
    unsigned char *bytes = nullptr;
    datum *keys = nullptr;
    datum *values = nullptr;
};

mem_store store;

// The handles the tool holds at once: the walk's, and -f's fresh one.
constexpr uint32_t max_handles = 4;
uint32_t cursor[max_handles + 1];
bool in_use[max_handles + 1];

// "N:VALUE_LEN" after the first colon of a URI or of a "readonly:" name.
bool parse_shape(const char *text, uint32_t *entries, int32_t *value_len) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    char *end = nullptr;
    unsigned long n = strtoul(colon + 1, &end, 10);
    if (end == colon + 1 || *end != ':' || n > UINT32_MAX / 2) {
        return false;
    }
    const char *len_text = end + 1;
    unsigned long len = strtoul(len_text, &end, 10);
    if (end == len_text || *end != '\0' || len > INT32_MAX / 2) {
        return false;
    }
    *entries = static_cast<uint32_t>(n);
    *value_len = static_cast<int32_t>(len);
    return true;
}

// Every record made beforehand, in one block of bytes.
bool build_store(uint32_t entries, int32_t value_len) {
    if (store.value_len >= 0) {
        return store.entries == entries && store.value_len == value_len;
    }
    size_t vlen = static_cast<size_t>(value_len);
    size_t stride = bench_entries::key_len + vlen;
    store.bytes = static_cast<unsigned char *>(malloc(stride * entries + 1));
    store.keys = static_cast<datum *>(malloc(sizeof(datum) * entries + 1));
    store.values = static_cast<datum *>(malloc(sizeof(datum) * entries + 1));
    if (store.bytes == nullptr || store.keys == nullptr || store.values == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < entries; i++) {
        unsigned char *key = store.bytes + stride * i;
        bench_entries::make_entry(i, key, key + bench_entries::key_len, vlen);
        store.keys[i] = {key, static_cast<int32_t>(bench_entries::key_len)};
        store.values[i] = {key + bench_entries::key_len, value_len};
    }
    store.entries = entries;
    store.value_len = value_len;
    return true;
}

bool open_handle(zol2_handle h) {
    return h >= 1 && h <= max_handles && in_use[h];
}

}  // namespace

extern "C" {

int32_t zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err) {
    (void)uuid;
    uint32_t entries = 0;
    int32_t value_len = 0;
    *err =
        strncmp(uri, "mem:", 4) == 0 && parse_shape(uri, &entries, &value_len) ? 0 : no_such_store;
    return 1;
}

zol2_handle zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                      store_params *params, zol2_err *err) {
    (void)uuid;
    (void)second_name;
    (void)params;
    uint32_t entries = 0;
    int32_t value_len = 0;
    if (mode != ZOL2_OPEN_READ || !parse_shape(name, &entries, &value_len) ||
        !build_store(entries, value_len)) {
        *err = mode == ZOL2_OPEN_READ ? no_such_store : not_here;
        return 0;
    }
    for (zol2_handle h = 1; h <= max_handles; h++) {
        if (!in_use[h]) {
            in_use[h] = true;
            cursor[h] = 0;
            *err = 0;
            return h;
        }
    }
    *err = not_here;
    return 0;
}

zol2_handle zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c, uint32_t *curr_token,
                          uint32_t *last_commit, zol2_err *err) {
    (void)uri, (void)a, (void)b, (void)c, (void)curr_token, (void)last_commit;
    *err = not_here;
    return 0;
}

zol2_err zol2_close(zol2_handle handle) {
    if (!open_handle(handle)) {
        return not_here;
    }
    in_use[handle] = false;
    return 0;
}

zol2_err zol2_set_view_scope(zol2_handle handle, int32_t scope) {
    (void)handle, (void)scope;
    return not_here;
}

zol2_err zol2_get_params(zol2_handle handle, store_params *params) {
    (void)handle;
    *params = {};
    return not_here;
}

zol2_err zol2_snapshot(zol2_handle source, zol2_handle target) {
    (void)source, (void)target;
    return not_here;
}

zol2_err zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode, loc_status *status) {
    zol2_err err = count == 1 && open_handle(handles[0]) ? 0 : not_here;
    if (err == 0) {
        uint32_t &at = cursor[handles[0]];
        at = mode == LOC_FIRST ? 0 : at + 1;
        err = at < store.entries ? 0 : end_of_store;
    }
    status[0] = err;
    return err;
}

datum *zol2_getkey(zol2_handle handle, zol2_err *err) {
    bool here = open_handle(handle) && cursor[handle] < store.entries;
    *err = here ? 0 : not_here;
    return here ? &store.keys[cursor[handle]] : nullptr;
}

datum *zol2_getvalue(zol2_handle handle, zol2_err *err) {
    bool here = open_handle(handle) && cursor[handle] < store.entries;
    *err = here ? 0 : not_here;
    return here ? &store.values[cursor[handle]] : nullptr;
}

// The entry's number is the key's second half.
datum *zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err) {
    *err = no_such_key;
    if (!open_handle(handle) || key->len != static_cast<int32_t>(bench_entries::key_len)) {
        return nullptr;
    }
    uint64_t i = 0;
    for (size_t k = 8; k < bench_entries::key_len; k++) {
        i = (i << 8) | key->data[k];
    }
    if (i >= store.entries || memcmp(store.keys[i].data, key->data, bench_entries::key_len) != 0) {
        return nullptr;
    }
    *err = 0;
    return &store.values[i];
}

zol2_err zol2_snapshot_all_file2kernel(const char *dir, int32_t *count) {
    (void)dir, (void)count;
    return not_here;
}

const char *nimr2str(zol2_err code) {
    switch (code) {
        case 0:
            return "success";
        case no_such_store:
            return "no such memory store (use mem:N:VALUE_LEN)";
        case end_of_store:
            return "end of store";
        case no_such_key:
            return "no such key";
        case not_here:
            return "not in the bench platform";
        default: {
            static char text[40];
            snprintf(text, sizeof text, "unknown error 0x%x", static_cast<unsigned>(code));
            return text;
        }
    }
}

zol2_err rux_open(const char *uri, int32_t a, int32_t b, int32_t c, int32_t d) {
    (void)uri, (void)a, (void)b, (void)c, (void)d;
    return not_here;
}

zol2_err rux_iterator_init(const char *uri, int32_t a) {
    (void)uri, (void)a;
    return not_here;
}

zol2_err rux_getkey(const char *uri, datum **key, datum **value) {
    (void)uri, (void)key, (void)value;
    return not_here;
}

zol2_err rux_getnext(const char *uri, datum **key, datum **value) {
    (void)uri, (void)key, (void)value;
    return not_here;
}

zol2_err lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                uint32_t *version, datum *value) {
    (void)handle, (void)mode, (void)key, (void)version, (void)value;
    return not_here;
}

}  // extern "C"
