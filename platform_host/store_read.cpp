/*
 * Reads a store by walking its indexes and turns each record met into an item carrying a code, so
 * damage is reported and the walk goes on. read_store visits the base index and then, for a store
 * that is not a shared database, the view. For each entry, entries_next loads the cursor,
 * describes what was found and then reads the value or claims the key's part of the file. That
 * claim decides whether versions_next may read the key's versions, each checked for place and
 * order before its value. read_placed and index_lists serve callers that start from known offsets
 * instead of an index.
 */
#include "store_read.h"

#include <algorithm>
#include <exception>
#include <new>

namespace zol2host {

// Sets only where the index lies. Position, floor and pins stay as they were, so a cursor used
// before must be rewound.
void cursor_section(const store_file &sf, entry_cursor *c, store_part part) {
    bool view = part == store_part::view;
    c->index = view ? sf.hdr.view_index : sf.hdr.base_index;
    c->count = view ? sf.hdr.view_count : sf.hdr.base_count;
    c->active = !view || (sf.hdr.flags & store_flag_view) != 0;
}

zol2_err cursor_value(const store_file &sf, const entry_cursor &c, std::vector<unsigned char> *buf,
                      const unsigned char **data, zol2_err bad) {
    const record &r = c.rec;
    // The whole record is in the pinned block, so the value is found just past header and key, and
    // buf is left alone. *data is set even when the check fails; callers must look at the code
    // first.
    if (c.rec_at != nullptr) {
        *data = c.rec_at + record_header_size + r.key_len;
        return check_value(r, c.rec_at, bad);
    }
    zol2_err err = read_checked(sf, r.value_offset(), r.value_len, r.value_crc, bad, buf);
    *data = buf->data();
    return err;
}

zol2_err index_order(const store_file &sf, store_part part) {
    entry_cursor c;
    cursor_section(sf, &c, part);
    zol2_err first = 0;
    // The step runs once more after a failing load, before the test sees it. That does no harm, as
    // the code is already kept in first.
    for (; first == 0 && !c.exhausted(); cursor_step(c)) {
        cursor_load(sf, c);
        first = c.err;
    }
    cursor_drop(sf, c);
    return first;
}

bool versions_fit(const store_file &sf, const record &key) {
    // The order matters: aux must be known not to exceed the file size before it is subtracted,
    // and the count must be bounded before index_bytes works from it.
    return key.aux >= header_size && key.aux <= sf.size && key.number <= max_entries(sf.size) &&
           index_bytes(key.number) <= sf.size - key.aux;
}

bool claim_part(const store_file &sf, key_floor *parts, const record &key, uint64_t *lo) {
    // The claim comes first so that the walk's floor is offered this key even if its version index
    // then proves misplaced.
    return parts->claim(key, lo) && versions_fit(sf, key) && index_in_part(key, *lo);
}

void versions_start(version_cursor *v, const record &key, uint64_t lo, bool usable, bool whole) {
    v->key = key;
    v->lo = lo;
    v->usable = usable;
    v->whole = whole;
    v->j = 0;
    v->has_prev = false;
    v->prev = 0;
    v->floor = lo;
    v->exact = false;
    v->err = 0;
    v->header_ok = false;
}

namespace {

// Damage on the way to a version reads as a damaged version, so that it
// never looks like the end of the versions.
zol2_err as_version(zol2_err err) {
    // Other codes pass unchanged. ZH_INDEX_CRC in particular must survive, because version_step
    // skips the whole damaged group on it.
    return err == ZH_RECORD_CRC || err == ZH_VALUE_CRC ? ZH_VERSION_CRC : err;
}

}  // namespace

zol2_err version_record(const store_file &sf, const record &key, uint64_t j, record *r) {
    uint64_t offset = 0;
    // In a key record, aux is where the version index begins and number is how many entries it
    // has.
    zol2_err err = index_entry(sf, key.aux, key.number, j, &offset);
    if (err == 0) {
        err = read_record(sf, offset, r);
    }
    return err;
}

zol2_err version_header(const store_file &sf, const record &key, uint64_t lo, uint64_t j,
                        record *r) {
    zol2_err err = version_record(sf, key, j, r);
    // The fields of r are tested only after a good read, as otherwise they may not belong to this
    // version.
    if (err == 0 && (r->key_len != 0 || !version_in_part(*r, key, lo))) {
        err = ZH_VERSION_CRC;
    }
    return as_version(err);
}

namespace {

// Whether a walk may read the record v now stands on: past the last one, with
// a number above the last good one's.
zol2_err version_order(version_cursor *v) {
    // Say whole is set and the last record ended at 560. One at 568 leaves a gap and fails; the
    // floor stays 560 and exact is cleared, so a next one at 600 is not failed for a gap too.
    // Without whole, 568 passes. An equal number fails either way.
    const record &r = v->rec;
    bool fell = r.offset < v->floor || (v->has_prev && r.number <= v->prev);
    bool gap = v->whole && v->exact && r.offset != v->floor;
    bool short_end = v->whole && v->j + 1 == v->key.number && r.end() != v->key.aux;
    if (fell || gap || short_end) {
        v->exact = false;
        return ZH_INDEX_ORDER;
    }
    v->floor = r.end();
    v->exact = true;
    return 0;
}

}  // namespace

zol2_err version_at(const store_file &sf, const record &key, uint64_t lo, uint64_t j, record *r,
                    std::vector<unsigned char> *buf) {
    zol2_err err = version_header(sf, key, lo, j, r);
    if (err == 0) {
        err = read_checked(sf, r->value_offset(), r->value_len, r->value_crc, ZH_VERSION_CRC, buf);
    }
    return err;
}

void version_load(const store_file &sf, version_cursor *v, std::vector<unsigned char> *buf,
                  const unsigned char **value) {
    v->header_ok = false;
    // The key's aux and number are not proven to lie in bounds, so nothing is read through them.
    // version_step then jumps to the end, leaving one damage for the key.
    if (!v->usable) {
        v->err = ZH_VERSION_CRC;
        return;
    }
    zol2_err err = version_header(sf, v->key, v->lo, v->j, &v->rec);
    // Stays true if order or value fails below, so the item can still give the version's number.
    v->header_ok = err == 0;
    if (err == 0) {
        err = version_order(v);
    } else {
        // Without a good header the record's end is unknown, so the next one cannot be held to
        // begin there.
        v->exact = false;
    }
    if (err == 0) {
        const record &r = v->rec;
        err = read_checked(sf, r.value_offset(), r.value_len, r.value_crc, ZH_VERSION_CRC, buf);
        *value = buf->data();
    }
    // The number counts only once the value is good, while version_order has already moved the
    // floor: a damaged value still occupies its bytes.
    if (err == 0) {
        v->has_prev = true;
        v->prev = v->rec.number;
    }
    v->err = err;
}

namespace {

// The longest key of an entry out of order that is read to name it: a
// crafted index may name one record for every entry, so the reads that
// name them must stay small.
constexpr uint32_t name_max = 256;

// What of the entry the cursor stands on is known.
void describe_entry(const store_file &sf, entry_reader *r, store_item *it) {
    const entry_cursor &c = r->c;
    *it = store_item{};
    it->part = r->part;
    it->entry = c.i;
    it->err = c.err;
    // These codes arise only after the record header was read, so c.rec is this entry's own.
    it->header_ok = c.err == 0 || c.err == ZH_KEY_CRC || c.err == ZH_INDEX_ORDER;
    if (it->header_ok) {
        it->rec = c.rec;
    }
    // key_at is this entry's key only on success. After a failed load it still belongs to an
    // earlier entry, which is why the branch below reads the key again.
    if (c.err == 0) {
        it->key_ok = true;
        it->key = c.key_at;
        it->key_len = c.rec.key_len;
    } else if (c.err == ZH_INDEX_ORDER && c.rec.key_len <= name_max &&
               read_checked(sf, c.rec.key_offset(), c.rec.key_len, c.rec.key_crc, ZH_KEY_CRC,
                            &r->key) == 0) {
        // Out of place, but its bytes are sound: a report can name it.
        it->key_ok = true;
        it->key = r->key.data();
        it->key_len = c.rec.key_len;
    }
}

}  // namespace

void entries_start(const store_file &sf, entry_reader *r, store_part part, bool values) {
    r->part = part;
    r->values = values;
    r->parts = key_floor{};
    cursor_section(sf, &r->c, part);
    cursor_rewind(sf, r->c);
    r->c.loaded = true;  // so the first entries_next reads entry 0, not past it
    r->c.err = 0;
    // Marks the place before the first entry, which entries_next turns into 0.
    r->c.i = UINT64_MAX;
}

bool entries_next(const store_file &sf, entry_reader *r, store_item *it) {
    entry_cursor &c = r->c;
    if (c.i == UINT64_MAX) {
        c.i = 0;
        c.loaded = false;
    } else {
        cursor_step(c);
    }
    if (c.exhausted()) {
        // Lets the pinned block go at the end of the walk; a caller that stops earlier must call
        // entries_end.
        cursor_drop(sf, c);
        return false;
    }
    cursor_load(sf, c);
    describe_entry(sf, r, it);
    bool rux = is_rux_type(sf.hdr.type);
    if (it->err == 0 && !rux && r->values) {
        it->err = cursor_value(sf, c, &r->value, &it->value);
        it->value_len = it->err == 0 ? c.rec.value_len : 0;
        // cursor_value sets the pointer even for a bad value, so it is cleared here.
        it->value = it->err == 0 ? it->value : nullptr;
    }
    // A key with no versions claims nothing and keeps part_ok true. A failed claim is not the
    // key's own err; it shows up as its first version's.
    if (rux && it->err == 0 && it->rec.number != 0) {
        it->part_ok = claim_part(sf, &r->parts, it->rec, &it->part_lo);
    }
    return true;
}

void entries_end(const store_file &sf, entry_reader *r) {
    cursor_drop(sf, r->c);
}

void versions_begin(version_reader *r, const store_item &key, bool whole) {
    // The copied item still points into the entry reader's buffers; the version walk uses only its
    // record, place and code.
    r->key = key;
    r->started = false;
    versions_start(&r->v, key.rec, key.part_lo, key.part_ok, whole);
}

bool versions_next(const store_file &sf, version_reader *r, store_item *it) {
    version_cursor &vc = r->v;
    // The step waits until the next call, since it depends on the code of the version just handed
    // out.
    if (r->started) {
        version_step(&vc);
    }
    r->started = true;
    if (r->key.err != 0 || versions_done(vc)) {
        return false;
    }
    const unsigned char *value = nullptr;
    version_load(sf, &vc, &r->value, &value);
    *it = store_item{};
    it->part = r->key.part;
    it->entry = r->key.entry;
    it->version = vc.j;
    it->err = vc.err;
    it->header_ok = vc.header_ok;
    it->key_ok = vc.header_ok;
    if (vc.header_ok) {
        it->rec = vc.rec;
    }
    if (vc.err == 0) {
        it->value = value;
        it->value_len = vc.rec.value_len;
    }
    return true;
}

namespace {

// Checks len bytes at offset against crc in pieces of value_piece bytes, so
// that no more than a piece of a value is held; buf holds the piece.
zol2_err check_in_pieces(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                         zol2_err bad, std::vector<unsigned char> *buf) {
    constexpr size_t piece = value_piece;
    try {
        buf->resize(std::min<size_t>(len, piece) + 1);  // data() never null
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    checksum_state sum;
    checksum_begin(&sum);
    // A value of 150000 bytes is read as 65536, 65536 and 18928. An empty one skips the loop and
    // its crc is compared with the sum of no bytes.
    for (uint64_t done = 0; done < len;) {
        auto n = static_cast<size_t>(std::min<uint64_t>(piece, len - done));
        const unsigned char *at = nullptr;
        zol2_err err = read_span(sf, offset + done, n, buf->data(), &at);
        if (err != 0) {
            return err;
        }
        checksum_add(&sum, at, n);
        done += n;
    }
    return checksum_end(sum) == crc ? 0 : bad;
}

}  // namespace

void read_placed(const store_file &sf, uint64_t offset, placed_record *p,
                 std::vector<unsigned char> *key, std::vector<unsigned char> *value, bool values) {
    *p = placed_record{};
    p->offset = offset;
    unsigned char raw[record_header_size];
    p->err = ZH_RECORD_CRC;
    // The offset is checked against the size before the subtraction, which would wrap otherwise.
    // Each failure here leaves ZH_RECORD_CRC and claimed false.
    if (offset < header_size || offset > sf.size || sf.size - offset < record_header_size ||
        read_cached(sf, offset, raw, sizeof raw) != 0 || !claim_header(raw, offset, &p->rec)) {
        return;
    }
    p->claimed = true;
    const record &r = p->rec;
    bool fits = sf.size - offset >= uint64_t{record_header_size} + r.key_len;
    // Tried before the record as a whole is judged, so one cut off inside its value can still give
    // its key.
    p->key_ok = fits && r.key_len <= DATUM_LEN_MASK &&
                read_checked(sf, r.key_offset(), r.key_len, r.key_crc, ZH_KEY_CRC, key) == 0;
    if (p->key_ok) {
        key->resize(r.key_len);  // the buffer keeps a spare byte
    }
    // The first fault found in this order is the one reported: length, fields, key, then value.
    if (r.end() > sf.size) {
        p->err = ZH_TRUNCATED;
    } else if (decode_record(raw, offset, sf.size, &p->rec) != 0) {
        p->err = ZH_BAD_RECORD;
    } else if (!p->key_ok) {
        p->err = ZH_KEY_CRC;
    } else {
        p->err = values ? check_in_pieces(sf, r.value_offset(), r.value_len, r.value_crc,
                                          ZH_VALUE_CRC, value)
                        : 0;
    }
}

bool index_lists(const store_file &sf, uint64_t at, const std::vector<uint64_t> &offsets) {
    uint64_t n = offsets.size();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t off = 0;
        if (index_entry(sf, at, n, i, &off) != 0 || off != offsets[static_cast<size_t>(i)]) {
            return false;
        }
    }
    // An empty list matches nothing, since no entry was compared.
    return n != 0;
}

namespace {

// One index; a shared-database key's versions after it.
bool visit_section(const store_file &sf, const store_visitor &v, store_part part) {
    entry_reader r;
    version_reader vr;
    store_item it;
    store_item ver;
    entries_start(sf, &r, part, v.values);
    while (entries_next(sf, &r, &it)) {
        // An unset callback is passed over, but the records are still read and checked.
        if (v.entry && !v.entry(it)) {
            // Stopping early leaves the cursor's block pinned unless it is released here.
            entries_end(sf, &r);
            return false;
        }
        versions_begin(&vr, it, v.whole);
        while (is_rux_type(sf.hdr.type) && versions_next(sf, &vr, &ver)) {
            if (v.version && !v.version(ver)) {
                entries_end(sf, &r);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

zol2_err read_store(const store_file &sf, const store_visitor &v) {
    try {
        // A callback that ends the base walk also keeps the view from being visited, and the
        // result is still 0.
        if (visit_section(sf, v, store_part::base) && !is_rux_type(sf.hdr.type)) {
            visit_section(sf, v, store_part::view);
        }
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    return 0;
}

}  // namespace zol2host
