// The zol2_ operations and lrux_view_ver_move2loc over store files.
//
// A handle is an index into a small table, plus one. Each handle keeps its
// open file, one cursor per index it walks (the base entries, and a view's own
// entries) and buffers for the records it hands out that cannot be handed
// out in place from the block cache. A cursor holds only the record it
// stands on, so a walk needs the same memory whatever the store's size.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host_store.h"
#include "key_part.h"
#include "lrux.h"
#include "store_file.h"
#include "store_read.h"
#include "zol2.h"

namespace zol2host {

namespace {

constexpr size_t max_handles = 256;

using cursor = entry_cursor;

enum class slot_kind { kv, rux, created };
enum class fill_state { unfilled, filled, failed };

struct slot {
    slot_kind kind = slot_kind::kv;
    block_pin value_pin;  // the current value's block, when it is handed out in place
    store_file sf;
    bool view_only = false;

    cursor base;
    cursor view;
    bool positioned = false;
    cursor *cur = nullptr;  // null: not positioned, or past the end
    bool take_base = false;
    bool take_view = false;
    datum key_d{};
    datum value_d{};
    std::vector<unsigned char> value_buf;
    file_view value_map;  // the current value, when it is long

    // The key the version walk of lrux_view_ver_move2loc walks (the walk is
    // `ver`, below).
    std::vector<unsigned char> ver_key_bytes;
    std::vector<unsigned char> ver_buf;

    // zol2_fetch's own buffers, so a fetch leaves the current entry alone.
    std::vector<unsigned char> fetch_key;
    std::vector<unsigned char> fetch_value;
    file_view fetch_map;
    datum fetch_d{};
    // Index positions where the last searches of the base and the view
    // ended: just past the key found, or, in an index found whole and in
    // order, where the key missed would stand. Keys fetched in store order
    // (the re-fetch pass) are found there or a few entries on.
    uint64_t base_next = UINT64_MAX;
    uint64_t view_next = UINT64_MAX;
    // The checked index group each of those positions lies in, so the next
    // offset is a load, not a lookup of the group's checksum and a read.
    index_window base_window;
    index_window view_window;
    // What a scan of each index for order found, once a search missed: a
    // search of a disordered or damaged index cannot say "no such key".
    zol2_err base_order = 0;
    zol2_err view_order = 0;

    // A store being created.
    std::string target;
    uint32_t target_type = type_file_kv;
    store_params params{};
    fill_state state = fill_state::unfilled;

    // The blocks the key and value of the last fetch lie in, when they are
    // handed out in place.
    block_pin fetch_key_pin;
    block_pin fetch_pin;
    // Whether each index was scanned for order yet, whether the key that
    // claimed its part last could, and whether a version walk is positioned.
    bool base_scanned = false;
    bool view_scanned = false;
    bool part_ok = false;
    bool ver_positioned = false;

    // The parts of the file the keys of this walk own (see key_part.h): the
    // floor, and the last key that claimed its part (by index position, or
    // UINT64_MAX for none) with the outcome.
    key_floor parts;
    uint64_t part_i = UINT64_MAX;
    uint64_t part_lo = header_size;

    // The version walk itself, last, where its padding costs nothing.
    version_cursor ver;

    ~slot() {
        close_store_file(&sf);
    }
};

std::unique_ptr<slot> slots[max_handles];

slot *find(zol2_handle h) {
    if (h == 0 || h > max_handles) {
        return nullptr;
    }
    return slots[h - 1].get();
}

zol2_handle add(std::unique_ptr<slot> s, zol2_err *err) {
    for (size_t i = 0; i < max_handles; ++i) {
        if (!slots[i]) {
            slots[i] = std::move(s);
            return static_cast<zol2_handle>(i + 1);
        }
    }
    *err = ZH_TOO_MANY;
    return 0;
}

int32_t with_deleted(uint32_t len, bool deleted) {
    return static_cast<int32_t>(deleted ? len | DATUM_DELETED_BIT : len);
}

void set_sections(slot &s) {
    cursor_section(s.sf, &s.base, store_part::base);
    cursor_section(s.sf, &s.view, store_part::view);
    s.base.active = !(s.view.active && s.view_only);
}

void unposition(slot &s) {
    s.positioned = false;
    s.cur = nullptr;
    s.ver_positioned = false;
    cursor_drop(s.sf, s.base);
    cursor_drop(s.sf, s.view);
}

// Moves a walk to its first or next entry. A view merged over its base walks
// both indexes at once in key order; on equal keys the view's record wins
// and the base's is passed over. A record that cannot be read is an entry of
// its own (its reads fail), so the walk can go on past it.
zol2_err position(slot &s, int32_t mode) {
    // The value handed out last is the caller's no more.
    s.value_map.release();
    unpin(s.sf, &s.value_pin);
    if (mode == LOC_FIRST) {
        cursor_rewind(s.sf, s.base);
        cursor_rewind(s.sf, s.view);
        s.positioned = true;
    } else if (mode == LOC_NEXT) {
        if (!s.positioned) {
            return ZH_NOT_POSITIONED;
        }
        if (s.cur == nullptr) {
            return ZH_END;
        }
        if (s.take_base) {
            cursor_step(s.base);
        }
        if (s.take_view) {
            cursor_step(s.view);
        }
    } else {
        return ZH_BAD_MODE;
    }
    s.cur = nullptr;
    s.take_base = s.take_view = false;
    s.ver_positioned = false;
    if (!s.base.exhausted() && !s.base.loaded) {
        cursor_load(s.sf, s.base);
    }
    if (!s.view.exhausted() && !s.view.loaded) {
        cursor_load(s.sf, s.view);
    }
    bool b = !s.base.exhausted();
    bool v = !s.view.exhausted();
    if (!b && !v) {
        return ZH_END;
    }
    if (b && (s.base.err != 0 || !v)) {
        s.take_base = true;
    } else if (v && (s.view.err != 0 || !b)) {
        s.take_view = true;
    } else {
        int c = compare_keys(s.base.key_at, s.base.rec.key_len, s.view.key_at, s.view.rec.key_len);
        s.take_base = c <= 0;
        s.take_view = c >= 0;
    }
    s.cur = s.take_view ? &s.view : &s.base;
    return 0;
}

zol2_err current(slot &s, cursor **c) {
    if (s.kind == slot_kind::created) {
        return ZH_BAD_HANDLE;
    }
    if (s.cur == nullptr) {
        return s.positioned ? ZH_END : ZH_NOT_POSITIONED;
    }
    *c = s.cur;
    return s.cur->err;
}

// ZH_NOT_FOUND from a search, or the code of the damage that makes the miss
// untrustworthy. The index is scanned once per handle.
zol2_err confirm_missing(slot &s, const cursor &sec) {
    bool base = &sec == &s.base;
    bool &scanned = base ? s.base_scanned : s.view_scanned;
    zol2_err &order = base ? s.base_order : s.view_order;
    if (!scanned) {
        order = index_order(s.sf, base ? store_part::base : store_part::view);
        scanned = true;
    }
    return order != 0 ? order : ZH_NOT_FOUND;
}

// Compares entry i of an index with key: 0 with *c and *r set, or the code
// of what failed to read. With a window, the offset comes from the checked
// index group kept there (see entry_at).
// The record stays held by fetch_key_pin until the next read of the search.
zol2_err probe(slot &s, const cursor &sec, uint64_t i, const unsigned char *key, uint32_t len,
               record *r, const unsigned char **at, int *c, index_window *w = nullptr) {
    const unsigned char *k = nullptr;
    zol2_err err = entry_at(s.sf, sec, i, r, &s.fetch_key, &s.fetch_key_pin, &k, at, w);
    if (err == 0) {
        *c = compare_keys(k, r->key_len, key, len);
    }
    return err;
}

// The value of r for the caller: a long one mapped where it lies in the file,
// a short one in place in a cached block (at: the record's, held already; or
// one held by pin), or else copied into buf.
zol2_err value_apart(slot &s, const record &r, std::vector<unsigned char> *buf, block_pin *pin,
                     file_view *map, const unsigned char **data) {
    if (r.value_len >= map_min) {
        unpin(s.sf, pin);
        return map_checked(s.sf, r.value_offset(), r.value_len, r.value_crc, ZH_VALUE_CRC, map,
                           data);
    }
    return read_checked(s.sf, r.value_offset(), r.value_len, r.value_crc, ZH_VALUE_CRC, buf, pin,
                        data);
}

inline zol2_err value_out(slot &s, const record &r, const unsigned char *at,
                          std::vector<unsigned char> *buf, block_pin *pin, file_view *map,
                          const unsigned char **data) {
    map->release();
    if (at == nullptr) {
        return value_apart(s, r, buf, pin, map, data);
    }
    unpin(s.sf, pin);
    *data = at + record_header_size + r.key_len;
    return check_value(r, at, ZH_VALUE_CRC);
}

// The index of a search: where its last search ended, the window its entries
// there are read through, and whether it was read once in full and found
// whole and in order.
struct search_place {
    uint64_t *next;
    index_window *window;
    bool sound;
};

constexpr uint64_t next_reach = 8;

search_place place_of(slot &s, const cursor &sec) {
    bool base = &sec == &s.base;
    return base ? search_place{&s.base_next, &s.base_window, s.base_scanned && s.base_order == 0}
                : search_place{&s.view_next, &s.view_window, s.view_scanned && s.view_order == 0};
}

// Keys fetched in store order (the re-fetch pass) are found where the last
// search of their index ended: at the entry after the last key found, or a
// few entries on when a view answered for the keys between. Up to next_reach
// entries from there are read as probe reads them, their offsets from the
// window, until one is the key or lies past it: the entries a view stands
// for are read once each in a pass, and a key fetched out of store order
// costs those few reads, mostly in one block, before its search.
// True with the key's record in *found, or false with *c the comparison of
// the last entry read (*read: at position *last, and none failed) with the
// key.
bool is_next(slot &s, const cursor &sec, const search_place &at, const unsigned char *key,
             uint32_t len, record *found, const unsigned char **found_at, bool *read,
             uint64_t *last, int *c) {
    *read = false;
    for (uint64_t i = *at.next; i < sec.count && i - *at.next < next_reach; ++i) {
        if (probe(s, sec, i, key, len, found, found_at, c, at.window) != 0) {
            *read = false;
            return false;
        }
        *read = true;
        *last = i;
        if (*c == 0) {
            *at.next = i + 1;
            return true;
        }
        if (*c > 0) {
            return false;
        }
    }
    return false;
}

// A section's records lie back to back: the record of entry i that starts
// inside the record of entry i - 1 is damage of the later one, as a walk
// finds it. The header before is read alone; a damaged one judges nothing.
zol2_err after_previous(slot &s, const cursor &sec, uint64_t i, const record &r) {
    uint64_t off = 0;
    record prev;
    if (i == 0 || index_entry(s.sf, sec.index, sec.count, i - 1, &off) != 0 ||
        read_record(s.sf, off, &prev) != 0) {
        return 0;
    }
    return prev.end() > r.offset ? ZH_INDEX_ORDER : 0;
}

// In an index known whole and in order, the entries either side of entry
// `from` (which compared c with the key) are read at distances 1, 2, 4...
// away from it in the key's direction, until one lies past the key: the
// search is left [*lo, *hi), a few entries near where the last one ended,
// instead of the whole index, whose path through far-apart blocks would
// take a dozen reads of the file each time. Fetches in store order thus
// stay among the blocks the fetches before them read. True with the key's
// record in *found (at *i) when one of those entries is the key. An entry
// that fails to read leaves the search the whole index, as before any of
// this was read.
bool near(slot &s, const cursor &sec, const search_place &at, uint64_t from, int c,
          const unsigned char *key, uint32_t len, record *found, const unsigned char **found_at,
          uint64_t *lo, uint64_t *hi, uint64_t *i) {
    if (c < 0) {
        *lo = from + 1;
    } else {
        *hi = from;
    }
    for (uint64_t step = 1; *lo < *hi; step *= 2) {
        if (c < 0 ? sec.count - from <= step : from < step) {
            return false;
        }
        uint64_t j = c < 0 ? from + step : from - step;
        int d = 0;
        if (probe(s, sec, j, key, len, found, found_at, &d, at.window) != 0) {
            *lo = 0;
            *hi = sec.count;
            return false;
        }
        if (d == 0) {
            *i = j;
            return true;
        }
        if (d < 0) {
            *lo = j + 1;
            if (c > 0) {
                return false;
            }
        } else {
            *hi = j;
            if (c < 0) {
                return false;
            }
        }
    }
    return false;
}

// Binary search of one index; the key buffer is fetch_key. The entries where
// the last search ended are tried first; whatever that try meets, a failed
// read included, is dropped unless it is the key.
zol2_err search(slot &s, const cursor &sec, const unsigned char *key, uint32_t len, record *found,
                const unsigned char **found_at) {
    search_place at = place_of(s, sec);
    bool read = false;
    uint64_t last = 0;
    int from = 0;
    if (is_next(s, sec, at, key, len, found, found_at, &read, &last, &from)) {
        return after_previous(s, sec, *at.next - 1, *found);
    }
    uint64_t lo = 0;
    uint64_t hi = sec.count;
    uint64_t i = 0;
    if (read && at.sound && near(s, sec, at, last, from, key, len, found, found_at, &lo, &hi, &i)) {
        *at.next = i + 1;
        return after_previous(s, sec, i, *found);
    }
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        int c = 0;
        record r;
        zol2_err err = probe(s, sec, mid, key, len, &r, found_at, &c);
        if (err == ZH_INDEX_CRC) {
            // A damaged group is stepped around: the entries on either side
            // of it still tell which way the key lies.
            uint64_t g0 = mid / index_group * index_group;
            uint64_t g1 = std::min(next_group(mid), sec.count);
            mid = g1 < hi ? g1 : g0 - 1;
            if (g1 >= hi && g0 <= lo) {
                return ZH_INDEX_CRC;
            }
            err = probe(s, sec, mid, key, len, &r, found_at, &c);
            if (err == 0 && mid == g1 && c > 0) {
                hi = g1;
                if (g0 <= lo) {
                    return ZH_INDEX_CRC;
                }
                mid = g0 - 1;
                err = probe(s, sec, mid, key, len, &r, found_at, &c);
            }
            if (err == 0 && mid == g0 - 1 && c < 0) {
                return ZH_INDEX_CRC;
            }
        }
        if (err != 0) {
            return err;
        }
        if (c == 0) {
            *at.next = mid + 1;
            *found = r;
            return after_previous(s, sec, mid, r);
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // Where the key would stand is where the next key in store order is
    // looked for; only an index found whole and in order says so.
    zol2_err err = confirm_missing(s, sec);
    if (err == ZH_NOT_FOUND) {
        *at.next = lo;
    }
    return err;
}

zol2_err open_existing(const char *name, std::unique_ptr<slot> *out) {
    std::string path;
    name_kind kind;
    zol2_err err = resolve_name(name, &path, &kind);
    if (err != 0) {
        return err;
    }
    try {
        auto s = std::make_unique<slot>();
        err = open_store_file(path, &s->sf);
        if (err == 0) {
            set_sections(*s);
            *out = std::move(s);
        }
    } catch (const std::exception &) {
        err = ZH_NO_MEMORY;
    }
    return err;
}

// The header of a store made for a created handle: its own type and
// parameters, the source's tokens.
file_header created_header(const slot &d, const file_header *source) {
    file_header h;
    h.type = d.target_type;
    h.params = d.params;
    if (source != nullptr && is_rux_type(source->type)) {
        h.type = source->type;
        h.curr_token = source->curr_token;
        h.last_commit = source->last_commit;
    }
    return h;
}

// A store copied record by record, in index order, whatever the handle's
// scope: a snapshot holds the store, not a walk of it. A shared-database
// key is written after its versions, so each waits for the next key.
struct copier {
    store_build *b = nullptr;
    bool rux = false;
    bool view_begun = false;
    bool key_waiting = false;
    std::vector<unsigned char> key;
    zol2_err err = 0;

    zol2_err finish_key() {
        zol2_err e = 0;
        if (key_waiting) {
            e = build_key(b, key.data(), static_cast<uint32_t>(key.size()));
        }
        key_waiting = false;
        return e;
    }
    bool entry(const store_item &it) {
        // Keys sharing versions fail the copy instead of costing keys x
        // versions and multiplying them in the copy.
        err = it.err != 0 ? it.err : (it.part_ok ? finish_key() : ZH_VERSION_CRC);
        if (err == 0 && it.part == store_part::view && !view_begun) {
            view_begun = true;
            err = build_view(b);
        }
        if (err == 0 && rux) {
            key.assign(it.key, it.key + it.key_len);
            key_waiting = true;
        } else if (err == 0) {
            err = build_entry(b, it.rec.deleted(), it.key, it.key_len, it.value, it.value_len);
        }
        return err == 0;
    }
    bool version(const store_item &it) {
        err = it.err != 0
                  ? it.err
                  : build_version(b, it.rec.number, it.rec.deleted(), it.value, it.value_len);
        return err == 0;
    }
};

zol2_err copy_store(const store_file &sf, store_build *b) {
    copier c;
    c.b = b;
    c.rux = is_rux_type(sf.hdr.type);
    store_visitor v;
    v.entry = [&c](const store_item &it) { return c.entry(it); };
    v.version = [&c](const store_item &it) { return c.version(it); };
    zol2_err err = read_store(sf, v);
    err = err != 0 ? err : c.err;
    if (err == 0) {
        err = c.finish_key();
    }
    if (err == 0 && (sf.hdr.flags & store_flag_view) != 0 && !c.view_begun) {
        err = build_view(b);
    }
    return err;
}

// Where the versions of the key the walk stands on may lie: the start of its
// part into *lo; false if they cannot be read (see claim_part). Each key
// claims its part once per walk, and a walk that starts over starts the
// floor over.
bool part_of_current(slot &s, const cursor &c, uint64_t *lo) {
    if (c.i != s.part_i) {
        if (s.part_i == UINT64_MAX || c.i < s.part_i) {
            s.parts = key_floor{};
        }
        s.part_ok = claim_part(s.sf, &s.parts, c.rec, &s.part_lo);
        s.part_i = c.i;
    }
    *lo = s.part_lo;
    return s.part_ok;
}

void version_out(const record &r, const std::vector<unsigned char> &buf, uint32_t *version,
                 datum *value) {
    *version = r.number;
    value->data = const_cast<unsigned char *>(buf.data());
    value->len = with_deleted(r.value_len, r.deleted());
}

}  // namespace

zol2_err newest_version(zol2_handle handle, uint32_t *version, datum *value) {
    slot *s = find(handle);
    if (s == nullptr) {
        return ZH_BAD_HANDLE;
    }
    if (s->kind != slot_kind::rux) {
        return ZH_NOT_RUX;
    }
    cursor *c = nullptr;
    zol2_err err = current(*s, &c);
    if (err != 0) {
        return err;
    }
    const record &key = c->rec;
    if (key.number == 0) {
        return ZH_NO_VERSIONS;
    }
    uint64_t lo = header_size;
    if (!part_of_current(*s, *c, &lo)) {
        return ZH_VERSION_CRC;
    }
    // Versions are stored in ascending order, back to back before the index:
    // the newest is the last and ends where the index begins, and the one
    // before it ends where the newest begins and has a lower number. What
    // else a crafted index holds shows in the token view.
    record newest;
    err = version_at(s->sf, key, lo, key.number - 1u, &newest, &s->ver_buf);
    if (err != 0) {
        return err;
    }
    version_out(newest, s->ver_buf, version, value);
    if (newest.end() != key.aux) {
        err = ZH_INDEX_ORDER;
    }
    if (err == 0 && key.number > 1) {
        record before;
        if (version_record(s->sf, key, key.number - 2u, &before) == 0 &&
            (before.number >= *version || before.end() != newest.offset)) {
            err = ZH_INDEX_ORDER;
        }
    }
    return err;
}

}  // namespace zol2host

using namespace zol2host;

extern "C" {

int32_t zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err) {
    (void)uuid;
    std::unique_ptr<slot> s;
    *err = open_existing(uri, &s);
    return *err == 0 ? static_cast<int32_t>(s->sf.hdr.type) : 0;
}

zol2_handle zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                      store_params *params, zol2_err *err) {
    (void)uuid;
    (void)second_name;
    *err = 0;
    if (mode == ZOL2_OPEN_READ) {
        std::unique_ptr<slot> s;
        *err = open_existing(name, &s);
        if (*err != 0) {
            return 0;
        }
        if (is_rux_type(s->sf.hdr.type)) {
            *err = ZH_NOT_KV;
            return 0;
        }
        return add(std::move(s), err);
    }
    if (mode != ZOL2_OPEN_CREATE) {
        *err = ZH_BAD_MODE;
        return 0;
    }
    std::string path;
    name_kind kind;
    *err = resolve_name(name, &path, &kind);
    if (*err == 0 && kind == name_kind::readonly) {
        *err = ZH_READ_ONLY;
    }
    if (*err == 0 && params == nullptr) {
        *err = ZH_BAD_ARG;
    }
    if (*err != 0) {
        return 0;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        *err = S_ISDIR(st.st_mode) ? ZH_IS_DIR : ZH_EXISTS;
        return 0;
    }
    try {
        auto s = std::make_unique<slot>();
        s->kind = slot_kind::created;
        s->target = path;
        s->target_type = kind == name_kind::volatile_store ? type_volatile_kv : type_file_kv;
        s->params = *params;
        return add(std::move(s), err);
    } catch (const std::exception &) {
        *err = ZH_NO_MEMORY;
        return 0;
    }
}

zol2_handle zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c, uint32_t *curr_token,
                          uint32_t *last_commit, zol2_err *err) {
    (void)a;
    (void)b;
    (void)c;
    std::unique_ptr<slot> s;
    *err = open_existing(uri, &s);
    if (*err != 0) {
        return 0;
    }
    if (!is_rux_type(s->sf.hdr.type)) {
        *err = ZH_NOT_RUX;
        return 0;
    }
    s->kind = slot_kind::rux;
    uint32_t token = s->sf.hdr.curr_token;
    uint32_t commit = s->sf.hdr.last_commit;
    zol2_handle h = add(std::move(s), err);
    if (h != 0) {
        *curr_token = token;
        *last_commit = commit;
    }
    return h;
}

// Closing a created store that no snapshot filled commits it empty, with its
// parameters; one whose snapshot failed leaves nothing behind.
zol2_err zol2_close(zol2_handle handle) {
    slot *s = find(handle);
    if (s == nullptr) {
        return ZH_BAD_HANDLE;
    }
    zol2_err err = 0;
    if (s->kind == slot_kind::created && s->state == fill_state::unfilled) {
        try {
            store_build b;
            err = build_begin(&b, s->target, created_header(*s, nullptr));
            if (err == 0) {
                err = build_commit(&b);
            }
        } catch (const std::exception &) {
            err = ZH_NO_MEMORY;
        }
    }
    slots[handle - 1].reset();
    return err;
}

// Scope 0 narrows the walk to the view's own entries; any other scope walks
// the view merged over its base again. Either way the walk starts over.
zol2_err zol2_set_view_scope(zol2_handle handle, int32_t scope) {
    slot *s = find(handle);
    if (s == nullptr || s->kind == slot_kind::created) {
        return ZH_BAD_HANDLE;
    }
    if (s->kind == slot_kind::rux) {
        return 0;
    }
    if ((s->sf.hdr.flags & store_flag_view) == 0) {
        return ZH_NOT_VIEW;
    }
    s->view_only = scope == 0;
    set_sections(*s);
    unposition(*s);
    return 0;
}

zol2_err zol2_get_params(zol2_handle handle, store_params *params) {
    slot *s = find(handle);
    if (s == nullptr) {
        return ZH_BAD_HANDLE;
    }
    if (params == nullptr) {
        return ZH_BAD_ARG;
    }
    *params = s->kind == slot_kind::created ? s->params : s->sf.hdr.params;
    return 0;
}

zol2_err zol2_snapshot(zol2_handle source, zol2_handle target) {
    if (target == 0) {
        return ZH_NO_TARGET;
    }
    slot *d = find(target);
    slot *s = find(source);
    if (d == nullptr || s == nullptr) {
        return ZH_BAD_HANDLE;
    }
    if (d->kind != slot_kind::created || d->state != fill_state::unfilled) {
        return ZH_NOT_NEW;
    }
    // From here on a failed copy abandons the target: closing it creates nothing.
    zol2_err err = s->kind == slot_kind::created ? ZH_BAD_HANDLE : 0;
    try {
        store_build b;
        if (err == 0) {
            err = build_begin(&b, d->target, created_header(*d, &s->sf.hdr));
        }
        if (err == 0) {
            err = copy_store(s->sf, &b);
        }
        if (err == 0) {
            err = build_commit(&b);
        }
    } catch (const std::exception &) {
        err = ZH_NO_MEMORY;
    }
    d->state = err == 0 ? fill_state::filled : fill_state::failed;
    return err;
}

zol2_err zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode, loc_status *status) {
    if (handles == nullptr || status == nullptr || count <= 0) {
        return ZH_BAD_ARG;
    }
    zol2_err first = 0;
    for (int32_t i = 0; i < count; ++i) {
        slot *s = find(handles[i]);
        zol2_err err = ZH_BAD_HANDLE;
        if (s != nullptr && s->kind != slot_kind::created) {
            try {
                err = position(*s, mode);
            } catch (const std::exception &) {
                err = ZH_NO_MEMORY;
            }
        }
        status[i] = err;
        if (first == 0) {
            first = err;
        }
    }
    return first;
}

datum *zol2_getkey(zol2_handle handle, zol2_err *err) {
    slot *s = find(handle);
    if (s == nullptr) {
        *err = ZH_BAD_HANDLE;
        return nullptr;
    }
    cursor *c = nullptr;
    *err = current(*s, &c);
    if (*err != 0) {
        return nullptr;
    }
    s->key_d.data = const_cast<unsigned char *>(c->key_at);
    s->key_d.len = with_deleted(c->rec.key_len, c->rec.deleted());
    return &s->key_d;
}

datum *zol2_getvalue(zol2_handle handle, zol2_err *err) {
    slot *s = find(handle);
    if (s == nullptr) {
        *err = ZH_BAD_HANDLE;
        return nullptr;
    }
    if (s->kind == slot_kind::rux) {
        *err = ZH_NOT_KV;
        return nullptr;
    }
    cursor *c = nullptr;
    const unsigned char *data = nullptr;
    *err = current(*s, &c);
    if (*err == 0) {
        *err = value_out(*s, c->rec, c->rec_at, &s->value_buf, &s->value_pin, &s->value_map, &data);
    }
    if (*err != 0) {
        return nullptr;
    }
    s->value_d.data = const_cast<unsigned char *>(data);
    s->value_d.len = with_deleted(c->rec.value_len, c->rec.deleted());
    return &s->value_d;
}

// Unscoped, a view answers first and its base second, as the merged walk does.
datum *zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err) {
    slot *s = find(handle);
    if (s == nullptr || s->kind == slot_kind::created) {
        *err = ZH_BAD_HANDLE;
        return nullptr;
    }
    if (s->kind == slot_kind::rux) {
        *err = ZH_NOT_KV;
        return nullptr;
    }
    uint32_t len = static_cast<uint32_t>(key == nullptr ? 0 : key->len) & DATUM_LEN_MASK;
    if (key == nullptr || (key->data == nullptr && len != 0)) {
        *err = ZH_BAD_ARG;
        return nullptr;
    }
    // The sections stand as the scope set them (set_sections): a fetch
    // reads their index and count, never a walk's place in them.
    const cursor *order[2];
    int n = 0;
    if (s->view.active) {
        order[n++] = &s->view;
    }
    if (s->base.active) {
        order[n++] = &s->base;
    }
    record r;
    const unsigned char *at = nullptr;
    const unsigned char *data = nullptr;
    *err = ZH_NOT_FOUND;
    try {
        for (int i = 0; i < n && *err == ZH_NOT_FOUND; ++i) {
            *err = search(*s, *order[i], key->data, len, &r, &at);
        }
        if (*err == 0) {
            *err = value_out(*s, r, at, &s->fetch_value, &s->fetch_pin, &s->fetch_map, &data);
        }
    } catch (const std::exception &) {
        *err = ZH_NO_MEMORY;
    }
    if (*err != 0) {
        return nullptr;
    }
    s->fetch_d.data = const_cast<unsigned char *>(data);
    s->fetch_d.len = with_deleted(r.value_len, r.deleted());
    return &s->fetch_d;
}

zol2_err lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                uint32_t *version, datum *value) {
    slot *s = find(handle);
    if (s == nullptr || s->kind == slot_kind::created) {
        return ZH_BAD_HANDLE;
    }
    if (s->kind != slot_kind::rux) {
        return ZH_NOT_RUX;
    }
    if (key == nullptr || version == nullptr || value == nullptr) {
        return ZH_BAD_ARG;
    }
    uint32_t len = static_cast<uint32_t>(key->len) & DATUM_LEN_MASK;
    if (key->data == nullptr && len != 0) {
        return ZH_BAD_ARG;
    }
    try {
        if (mode == LOC_FIRST) {
            s->ver_positioned = false;
            // Usually the key the walk stands on, which claims its part of
            // the file; any other key is looked up, and held only to the
            // part after the header.
            cursor *c = nullptr;
            record k;
            uint64_t lo = header_size;
            bool usable = false;
            if (current(*s, &c) == 0 &&
                compare_keys(c->key_at, c->rec.key_len, key->data, len) == 0) {
                k = c->rec;
                usable = k.number != 0 && part_of_current(*s, *c, &lo);
            } else {
                const unsigned char *at = nullptr;
                zol2_err err = search(*s, s->base, key->data, len, &k, &at);
                if (err != 0) {
                    return err;
                }
                usable = versions_fit(s->sf, k) && index_in_part(k, lo);
            }
            versions_start(&s->ver, k, lo, usable);
            s->ver_key_bytes.assign(key->data, key->data + len);
            s->ver_positioned = true;
        } else if (mode == LOC_NEXT) {
            if (!s->ver_positioned ||
                compare_keys(s->ver_key_bytes.data(),
                             static_cast<uint32_t>(s->ver_key_bytes.size()), key->data, len) != 0) {
                return ZH_NOT_POSITIONED;
            }
            version_step(&s->ver);
        } else {
            return ZH_BAD_MODE;
        }
        if (versions_done(s->ver)) {
            return ZH_NO_VERSIONS;
        }
        // Versions go strictly up, each record past the last; a repeated or
        // lower one is damage. An index that cannot be read is one failure,
        // not one per version.
        const unsigned char *data = nullptr;
        version_load(s->sf, &s->ver, &s->ver_buf, &data);
        if (s->ver.err == 0) {
            version_out(s->ver.rec, s->ver_buf, version, value);
        }
        return s->ver.err;
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
}

}  // extern "C"
