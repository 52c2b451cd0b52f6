// The rux_ operations: the merged view of a shared-database store, addressed
// by its URI text. Each URI keeps its own open handle and the records last
// handed out.
#include <exception>
#include <map>
#include <new>
#include <string>

#include "host_codes.h"
#include "host_store.h"
#include "rux.h"
#include "zol2.h"

namespace {

struct rux_state {
    zol2_handle handle = 0;
    bool started = false;
    datum key{};
    datum value{};
};

std::map<std::string, rux_state> &open_uris() {
    static std::map<std::string, rux_state> uris;
    return uris;
}

rux_state *state_of(const char *uri) {
    if (uri == nullptr) {
        return nullptr;
    }
    auto it = open_uris().find(uri);
    return it == open_uris().end() ? nullptr : &it->second;
}

// Moves to the next key whose newest version is live. Keys without versions,
// keys whose newest version is deleted and keys whose records fail their
// checks are left out: the merged view shows current values only, and the
// version walk of lrux_view_ver_move2loc is where damage gets reported.
zol2_err advance(rux_state &st, int32_t mode, datum **key, datum **value) {
    if (key == nullptr || value == nullptr) {
        return ZH_BAD_ARG;
    }
    loc_status status = 0;
    zol2_err err = zol2_move2location(&st.handle, 1, mode, &status);
    for (; err == 0; err = zol2_move2location(&st.handle, 1, LOC_NEXT, &status)) {
        zol2_err key_err = 0;
        datum *k = zol2_getkey(st.handle, &key_err);
        if (key_err != 0) {
            continue;
        }
        uint32_t version = 0;
        if (zol2host::newest_version(st.handle, &version, &st.value) != 0 || st.value.len < 0) {
            continue;
        }
        st.key = *k;
        *key = &st.key;
        *value = &st.value;
        return 0;
    }
    return err;
}

}  // namespace

extern "C" {

// Opening a URI again starts it afresh.
zol2_err rux_open(const char *uri, int32_t a, int32_t b, int32_t c, int32_t d) {
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    if (uri == nullptr) {
        return ZH_BAD_ARG;
    }
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_err err = 0;
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &token, &commit, &err);
    if (err != 0) {
        return err;
    }
    try {
        rux_state &st = open_uris()[uri];
        if (st.handle != 0) {
            zol2_close(st.handle);
        }
        st = rux_state{};
        st.handle = h;
    } catch (const std::exception &) {
        zol2_close(h);
        return ZH_NO_MEMORY;
    }
    return 0;
}

zol2_err rux_iterator_init(const char *uri, int32_t a) {
    (void)a;
    rux_state *st = state_of(uri);
    if (st == nullptr) {
        return ZH_NOT_OPEN;
    }
    st->started = false;
    return 0;
}

zol2_err rux_getkey(const char *uri, datum **key, datum **value) {
    rux_state *st = state_of(uri);
    if (st == nullptr) {
        return ZH_NOT_OPEN;
    }
    st->started = true;
    return advance(*st, LOC_FIRST, key, value);
}

zol2_err rux_getnext(const char *uri, datum **key, datum **value) {
    rux_state *st = state_of(uri);
    if (st == nullptr) {
        return ZH_NOT_OPEN;
    }
    if (!st->started) {
        return ZH_NOT_POSITIONED;
    }
    return advance(*st, LOC_NEXT, key, value);
}

}  // extern "C"
