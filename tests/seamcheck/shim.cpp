// The host store library with one guarantee broken, chosen by
// ZOL2_SHIM_BREAK (the name of the seam check case that must catch it).
// Linked with -Wl,--wrap for each operation below; with the variable unset
// every call goes straight through.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "zol2.h"

// The linker names these: __real_ for the library, __wrap_ for the shim.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
int32_t __real_zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err);
zol2_handle __real_zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                             store_params *params, zol2_err *err);
zol2_err __real_zol2_get_params(zol2_handle handle, store_params *params);
zol2_err __real_zol2_set_view_scope(zol2_handle handle, int32_t scope);
zol2_err __real_zol2_snapshot(zol2_handle source, zol2_handle target);
zol2_err __real_zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode,
                                   loc_status *status);
datum *__real_zol2_getkey(zol2_handle handle, zol2_err *err);
datum *__real_zol2_getvalue(zol2_handle handle, zol2_err *err);
datum *__real_zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err);
zol2_err __real_zol2_snapshot_all_file2kernel(const char *dir, int32_t *count);
zol2_err __real_rux_getkey(const char *uri, datum **key, datum **value);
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

}  // namespace

extern "C" {

// A kv store said to be a shared-database store.
int32_t __wrap_zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err) {
    int32_t type = __real_zol2_get_zoltype(uri, uuid, err);
    return broken("zoltype") && *err == 0 && type == 1 ? 4 : type;
}

// Creation replaces whatever file was there.
zol2_handle __wrap_zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                             store_params *params, zol2_err *err) {
    if (broken("create-no-overwrite") && mode == ZOL2_OPEN_CREATE &&
        strncmp(name, "nonvolatile:", 12) == 0) {
        unlink(name + 12);
    }
    return __real_zol2_open(name, mode, uuid, second_name, params, err);
}

// Success without filling the record.
zol2_err __wrap_zol2_get_params(zol2_handle handle, store_params *params) {
    return broken("params") ? 0 : __real_zol2_get_params(handle, params);
}

// View scope accepted and ignored.
zol2_err __wrap_zol2_set_view_scope(zol2_handle handle, int32_t scope) {
    return broken("view-scope") ? 0 : __real_zol2_set_view_scope(handle, scope);
}

// A snapshot that reports success and copies nothing.
zol2_err __wrap_zol2_snapshot(zol2_handle source, zol2_handle target) {
    return broken("snapshot-copies") && target != 0 ? 0 : __real_zol2_snapshot(source, target);
}

// Handle 0 taken for a store; an empty store positioned on an entry.
zol2_err __wrap_zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode,
                                   loc_status *status) {
    if (broken("handle-nonzero") && handles[0] == 0) {
        status[0] = 0;
        return 0;
    }
    zol2_err rc = __real_zol2_move2location(handles, count, mode, status);
    if (broken("empty-first") && mode == LOC_FIRST && rc != 0) {
        status[0] = 0;
        return 0;
    }
    return rc;
}

// Keys handed out in a buffer that the value read reuses, or without their
// deleted bit; handle 0 read as a store.
datum *__wrap_zol2_getkey(zol2_handle handle, zol2_err *err) {
    if (broken("handle-nonzero") && handle == 0) {
        *err = 0;
        return &key_out;
    }
    datum *k = __real_zol2_getkey(handle, err);
    uint32_t len = k == nullptr ? 0 : static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
    if (k == nullptr || len > sizeof key_copy) {
        return k;
    }
    if (broken("records-stable")) {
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
    if (broken("error-word") && *err == 0) {
        *err = before;
    }
    if (broken("records-stable") && v != nullptr) {
        memset(key_copy, 0xa5, sizeof key_copy);
    }
    return v;
}

// Every second lookup misses.
datum *__wrap_zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err) {
    static unsigned calls = 0;
    if (broken("fetch-walked") && ++calls % 2 == 0) {
        *err = ZH_NOT_FOUND;
        return nullptr;
    }
    return __real_zol2_fetch(handle, key, err);
}

// A failed load that still writes a count.
zol2_err __wrap_zol2_snapshot_all_file2kernel(const char *dir, int32_t *count) {
    zol2_err rc = __real_zol2_snapshot_all_file2kernel(dir, count);
    if (broken("file2kernel-missing-dir") && rc != 0) {
        *count = 0;
    }
    return rc;
}

// The merged view without its first entry.
zol2_err __wrap_rux_getkey(const char *uri, datum **key, datum **value) {
    zol2_err rc = __real_rux_getkey(uri, key, value);
    if (broken("merged-newest") && rc == 0) {
        rc = rux_getnext(uri, key, value);
    }
    return rc;
}

// After a key's last version, its versions start over once.
zol2_err __wrap_lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                       uint32_t *version, datum *value) {
    static int restarted = 0;
    if (mode == LOC_FIRST) {
        restarted = 0;
    }
    zol2_err rc = __real_lrux_view_ver_move2loc(handle, mode, key, version, value);
    if (broken("version-order") && mode == LOC_NEXT && rc != 0 && !restarted) {
        restarted = 1;
        rc = __real_lrux_view_ver_move2loc(handle, LOC_FIRST, key, version, value);
    }
    return rc;
}

// The last of the library's codes without a text of its own, as a code
// added without its text would be.
const char *__wrap_nimr2str(zol2_err code) {
    static char text[32];
    if (broken("nimr2str-text") && code == ZH_NOT_OPEN) {
        snprintf(text, sizeof text, "unknown error 0x%x", static_cast<unsigned>(code));
        return text;
    }
    return __real_nimr2str(code);
}
}
// NOLINTEND(readability-identifier-naming)
