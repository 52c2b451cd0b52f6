// The one way to read a store file: cursors over its indexes and over each
// shared-database key's versions, in index order, and a visitor that walks
// the whole store with them. Every check a reader needs is made here, once:
// index group checksums, record headers, key and value checksums, the order
// of every index, each key's part of the file, and the bounds that keep a
// crafted file as cheap to read as its bytes. Damage comes out in one form:
// a code at a place (store_damage).
//
// The seam's walk (host_store.cpp), the snapshot copy, the whole-store check
// and every zol2store reader read through this header; none of them reads
// index entries or record headers itself.
//
// Records are found through the indexes, or, by a reader of stores whose
// indexes cannot be trusted (a salvage), back to back from the places a
// record is known to start at (see "back to back" below).
#ifndef ZOL2_HOST_STORE_READ_H
#define ZOL2_HOST_STORE_READ_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "key_part.h"
#include "store_file.h"

namespace zol2host {

// Where a read lies.
enum class store_part {
    file,  // the file as a whole: it does not open (header, size, type)
    base,  // the base index: a key-value store's entries, a shared-database store's keys
    view,  // the view index: a view's own entries
};

inline constexpr uint64_t no_entry = UINT64_MAX;

// One damage: the code a reader meets and where.
struct store_damage {
    store_part part = store_part::file;
    // Entry of that index (a damaged index group is one damage, at its first
    // entry), or no_entry for the file as a whole.
    uint64_t entry = no_entry;
    // Entry of the version index of a shared-database key, or no_entry
    // when the damage is the key's own.
    uint64_t version = no_entry;
    // ZH_INDEX_CRC, ZH_INDEX_ORDER, ZH_RECORD_CRC, ZH_KEY_CRC, ZH_VALUE_CRC,
    // ZH_BAD_RECORD, ZH_VERSION_CRC, or for the file an open code.
    zol2_err code = 0;
};

// ---- entries: one index, in order ----

// A position in one sorted index. Once loaded it holds the record there and
// its key, or the code that reading them gave (err). The key is also the
// last key read in order: an entry whose key is not above it fails with
// ZH_INDEX_ORDER, so a duplicate or misplaced entry never reads as live.
// A section's records lie back to back in key order, so an entry whose
// record begins before the end of the last record read (floor) fails with
// ZH_INDEX_ORDER too, with only its header read: records that overlap are
// damage of the later one, and no key or value byte is read for two
// records, however an index was crafted.
struct entry_cursor {
    uint64_t index = header_size;
    uint64_t count = 0;
    bool active = false;
    uint64_t i = 0;
    bool loaded = false;
    record rec;
    zol2_err err = 0;
    index_window win;  // the group of the index the cursor is in
    // The key lies in place in a cached block held by pin, or in `key` when
    // it had to be copied; the next one is read beside it, as it is compared
    // with it. rec_at: the whole record in that block, or null.
    const unsigned char *key_at = nullptr;
    const unsigned char *rec_at = nullptr;
    block_pin pin;
    block_pin spare_pin;
    std::vector<unsigned char> key;
    std::vector<unsigned char> spare;
    bool has_prev = false;
    uint32_t prev_len = 0;
    uint64_t floor = header_size;

    bool exhausted() const {
        return !active || i >= count;
    }
};

// Points c at the index of part (active only for a view's own index of a
// view); call cursor_rewind before the first load.
void cursor_section(const store_file &sf, entry_cursor *c, store_part part);

// The cursor's key is of no more use: its block may go, and the next key
// read is not held to it.
inline void cursor_drop(const store_file &sf, entry_cursor &c) {
    unpin(sf, &c.pin);
    c.key_at = nullptr;
    c.rec_at = nullptr;
    c.has_prev = false;
    c.floor = header_size;
}

// Back to the first entry.
inline void cursor_rewind(const store_file &sf, entry_cursor &c) {
    c.i = 0;
    c.loaded = false;
    cursor_drop(sf, c);
}

// Reads the entry the cursor stands on: index entry, record header, key,
// and the key's order. Inline: a walk makes one call per entry.
[[gnu::always_inline]] inline void cursor_load(const store_file &sf, entry_cursor &c) {
    c.loaded = true;
    uint64_t offset = 0;
    record &r = c.rec;
    const unsigned char *at = nullptr;
    const unsigned char *key = nullptr;
    c.err = window_entry(sf, &c.win, c.index, c.count, c.i, &offset);
    if (c.err == 0 && offset >= header_size && offset < c.floor) {
        c.err = read_record(sf, offset, &r);
        c.err = c.err == 0 ? ZH_INDEX_ORDER : c.err;
        unpin(sf, &c.spare_pin);
        return;
    }
    if (c.err == 0) {
        c.err = read_entry(sf, offset, &r, &c.spare, &c.spare_pin, &key, &at);
    }
    // A record whose header holds claims its bytes, whatever else fails.
    if (c.err == 0 || c.err == ZH_KEY_CRC) {
        c.floor = r.end();
    }
    if (c.err == 0 && c.has_prev && compare_keys(key, r.key_len, c.key_at, c.prev_len) <= 0) {
        c.err = ZH_INDEX_ORDER;
    }
    if (c.err == 0) {
        // A copied key moves with its buffer, so the next key is never read
        // over it.
        if (key == c.spare.data()) {
            c.key.swap(c.spare);
        }
        std::swap(c.pin, c.spare_pin);
        c.key_at = key;
        c.rec_at = at;
        c.has_prev = true;
        c.prev_len = r.key_len;
    }
    unpin(sf, &c.spare_pin);  // the key before, or one that failed
}

// Past the current entry; past its whole group when the group is damaged, as
// none of its offsets can be trusted.
inline void cursor_step(entry_cursor &c) {
    c.i = c.err == ZH_INDEX_CRC ? next_group(c.i) : c.i + 1;
    c.loaded = false;
}

// The loaded entry's value, checked (ZH_VALUE_CRC, or `bad`): in place when
// the record lies in one cached block, else copied into buf.
zol2_err cursor_value(const store_file &sf, const entry_cursor &c, std::vector<unsigned char> *buf,
                      const unsigned char **data, zol2_err bad = ZH_VALUE_CRC);

// Entry i of the cursor's index read alone, as a search reads it: its record
// and key, checked, in place where they can be (see read_entry); its order
// is the search's to judge. With a window, its offset comes from the checked
// index group kept there, as a walk's does.
inline zol2_err entry_at(const store_file &sf, const entry_cursor &c, uint64_t i, record *r,
                         std::vector<unsigned char> *buf, block_pin *pin, const unsigned char **key,
                         const unsigned char **at, index_window *w = nullptr) {
    uint64_t offset = 0;
    zol2_err err = w != nullptr ? window_entry(sf, w, c.index, c.count, i, &offset)
                                : index_entry(sf, c.index, c.count, i, &offset);
    if (err == 0) {
        err = read_entry(sf, offset, r, buf, pin, key, at);
    }
    return err;
}

// The first damage or break of order in one index, read as a walk reads it:
// 0 for an index that is whole and in order.
zol2_err index_order(const store_file &sf, store_part part);

// ---- versions: one shared-database key's, in order ----

// The start of key's part of the file into *lo, moving the walk's floor;
// false for a key whose record lies below the floor or whose version index
// is not inside its part (or not inside the file): such a key's versions are
// one damage, ZH_VERSION_CRC, and are never read.
bool claim_part(const store_file &sf, key_floor *parts, const record &key, uint64_t *lo);

// Whether key's version index lies inside the file: a bound on its count.
bool versions_fit(const store_file &sf, const record &key);

// A walk over one key's versions. Each version record must lie in the key's
// part, and (in a walk) begin at or past the end of the last one read with a
// number above the last good one's (ZH_INDEX_ORDER); both are settled from
// the header before the value is read, so no record is read twice whatever
// the index repeats. With `whole` the records must also lie back to back,
// the last ending at the version index, as the builder lays them out.
struct version_cursor {
    record key;
    uint64_t lo = header_size;
    bool usable = false;  // the key claimed its part; else one damage, no reads
    bool whole = false;
    uint64_t j = 0;
    bool has_prev = false;
    uint32_t prev = 0;
    uint64_t floor = header_size;
    bool exact = false;  // the last record read was good: the next begins where it ends
    record rec;
    zol2_err err = 0;
    bool header_ok = false;  // rec is this key's version record, its number known
};

// Starts a walk over key's versions; usable as claim_part said.
void versions_start(version_cursor *v, const record &key, uint64_t lo, bool usable,
                    bool whole = false);
inline bool versions_done(const version_cursor &v) {
    return v.j >= v.key.number;
}
// Reads version j: header, place, order and value (into buf; *value points
// at it). A key that did not claim its part fails its first version with
// ZH_VERSION_CRC and has no more.
void version_load(const store_file &sf, version_cursor *v, std::vector<unsigned char> *buf,
                  const unsigned char **value);
inline void version_step(version_cursor *v) {
    if (!v->usable) {
        v->j = v->key.number;
    } else if (v->j < v->key.number) {
        v->j = v->err == ZH_INDEX_CRC ? next_group(v->j) : v->j + 1;
    }
}
// The record version j of key names, as the index says, unchecked against
// the key's part: for comparing a version with its neighbour.
zol2_err version_record(const store_file &sf, const record &key, uint64_t j, record *r);
// Version j's header: checked, a version's (no key) and inside key's part
// from lo; ZH_VERSION_CRC for a damaged or misplaced one.
zol2_err version_header(const store_file &sf, const record &key, uint64_t lo, uint64_t j,
                        record *r);
// Version j of key, read with no regard to order: its header (checked, in
// the key's part from lo) and its value into buf. For one version looked up
// alone, as the merged view reads the newest.
zol2_err version_at(const store_file &sf, const record &key, uint64_t lo, uint64_t j, record *r,
                    std::vector<unsigned char> *buf);

// ---- back to back: records read where they lie ----
//
// A section's records lie back to back (store-format.md, "Records lie back
// to back"): from a place a record is known to start at (the end of the
// header, an offset a sound index names, the end of a record whose header
// holds), the next one starts where it ends. A reader that cannot trust
// the indexes walks the records so.

// The record at one place.
struct placed_record {
    uint64_t offset = 0;
    // Its header's checksum holds: the bytes up to rec.end() are its own,
    // readable or not, and nothing inside them is another record.
    bool claimed = false;
    record rec;  // when claimed
    // 0 for a whole record; else ZH_RECORD_CRC (not claimed), ZH_BAD_RECORD
    // (fields not valid), ZH_TRUNCATED (it runs past the end of the file),
    // ZH_KEY_CRC or ZH_VALUE_CRC.
    zol2_err err = 0;
    bool key_ok = false;  // the key's bytes are sound (in *key)
};

// The most of a value a reader of records where they lie holds at once:
// values are read, checked and copied in pieces of this size.
constexpr size_t value_piece = size_t{1} << 16;

// Reads the record at offset: header, key into *key, each checked, and the
// value checked in pieces of value_piece bytes, *value holding the last piece
// read (so no more of a value than a piece is held). With values false the
// value is not read (err stays 0 for it).
void read_placed(const store_file &sf, uint64_t offset, placed_record *p,
                 std::vector<unsigned char> *key, std::vector<unsigned char> *value,
                 bool values = true);

// Whether the bytes at `at` are an index of exactly these offsets, every
// group sound: how a walk that met no record knows a version index (or a
// section's index) for what it is.
bool index_lists(const store_file &sf, uint64_t at, const std::vector<uint64_t> &offsets);

// ---- the whole store ----

// One record as the visitor hands it out: where it lies, what of it could
// be read, and its code. key and value point into the visitor's buffers
// until the callback returns.
struct store_item {
    store_part part = store_part::base;
    uint64_t entry = 0;           // index position
    uint64_t version = no_entry;  // version index position, for a version
    zol2_err err = 0;
    bool header_ok = false;          // rec holds the record's own header
    bool key_ok = false;             // the key is sound (a version: its number is)
    bool part_ok = true;             // a shared-database key claimed its part of the file
    uint64_t part_lo = header_size;  // and where that part begins
    record rec;
    const unsigned char *key = nullptr;
    uint32_t key_len = 0;
    const unsigned char *value = nullptr;  // read when the visitor asks for values
    uint32_t value_len = 0;

    store_damage damage() const {
        return store_damage{part, entry, version, err};
    }
};

// The entries of one index as items, for a reader that walks two stores at
// once or stops where it likes: each entry's value (when `values`) and, for
// a shared-database key, its claim on its part of the file. An item's bytes
// stay good until the next call on its reader.
struct entry_reader {
    entry_cursor c;
    store_part part = store_part::base;
    bool values = true;
    key_floor parts;
    std::vector<unsigned char> key;  // a key read back to name an entry out of order
    std::vector<unsigned char> value;
};
void entries_start(const store_file &sf, entry_reader *r, store_part part, bool values = true);
// The next entry into *it; false past the last.
bool entries_next(const store_file &sf, entry_reader *r, store_item *it);
void entries_end(const store_file &sf, entry_reader *r);

// The versions of the key item `key` (from entries_next) as items.
struct version_reader {
    version_cursor v;
    store_item key;
    bool started = false;
    std::vector<unsigned char> value;
};
void versions_begin(version_reader *r, const store_item &key, bool whole = false);
bool versions_next(const store_file &sf, version_reader *r, store_item *it);

struct store_visitor {
    // Values are read and checked (a damaged one is the item's err).
    bool values = true;
    // Versions must lie back to back (see version_cursor::whole).
    bool whole = false;
    // Each entry of a key-value store's base and view, or each key of a
    // shared-database store; false ends the walk.
    std::function<bool(const store_item &)> entry;
    // Each version of a shared-database key, after its key; false ends the
    // walk. A key that could not be read has no versions.
    std::function<bool(const store_item &)> version;
};

// Walks the store: the base index, then a view's own index; a shared-
// database key's versions follow the key. Returns ZH_NO_MEMORY if a buffer
// cannot be had, else 0; damage is in the items.
zol2_err read_store(const store_file &sf, const store_visitor &v);

}  // namespace zol2host

#endif
