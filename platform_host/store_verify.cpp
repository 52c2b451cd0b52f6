#include "store_verify.h"

#include <exception>
#include <new>
#include <vector>

#include "key_part.h"

namespace zol2host {

namespace {

struct checker {
    checker(const store_file &f, const damage_report &r) : sf(f), report(r) {}
    const store_file &sf;
    const damage_report &report;
    zol2_err first = 0;
    std::vector<unsigned char> key;
    std::vector<unsigned char> prev;
    std::vector<unsigned char> value;
    index_window win;  // the group of the index being checked

    void damage(store_part part, uint64_t entry, uint64_t version, zol2_err code) {
        if (first == 0) {
            first = code;
        }
        if (report) {
            report(store_damage{part, entry, version, code});
        }
    }
};

bool key_above(const std::vector<unsigned char> &key, uint32_t len,
               const std::vector<unsigned char> &prev, uint32_t prev_len) {
    return compare_keys(key.data(), len, prev.data(), prev_len) > 0;
}

zol2_err check_value(checker &c, const record &r, zol2_err bad) {
    return read_checked(c.sf, r.value_offset(), r.value_len, r.value_crc, bad, &c.value);
}

// The versions of one shared-database key: its part of the file, each index
// group, record, value, the rise of their numbers, and the records back to
// back up to the index, as the merged view expects them.
void check_versions(checker &c, uint64_t k, const record &key, key_floor &parts) {
    const store_file &sf = c.sf;
    if (key.number == 0) {
        return;
    }
    uint64_t lo = header_size;
    bool placed = parts.claim(key, &lo);
    if (!placed || key.aux < header_size || key.aux > sf.size ||
        key.number > max_entries(sf.size) || index_bytes(key.number) > sf.size - key.aux ||
        !index_in_part(key, lo)) {
        c.damage(store_part::base, k, 0, ZH_VERSION_CRC);
        return;
    }
    bool has_prev = false;
    uint32_t prev = 0;
    // Where the next version record may begin, and whether exactly there
    // (the record before it was read).
    uint64_t floor = lo;
    bool exact = false;
    for (uint64_t j = 0; j < key.number;) {
        uint64_t offset = 0;
        record v;
        zol2_err err = index_entry(sf, key.aux, key.number, j, &offset);
        if (err == 0) {
            err = read_record(sf, offset, &v);
            err = err == ZH_RECORD_CRC ? ZH_VERSION_CRC : err;
        }
        if (err == 0 && (v.key_len != 0 || !version_in_part(v, key, lo))) {
            err = ZH_VERSION_CRC;
        }
        // Order first, so that a record is never read twice.
        if (err != 0) {
            exact = false;
        } else if (v.offset < floor) {
            err = ZH_INDEX_ORDER;
        } else {
            bool gap = exact && v.offset != floor;
            floor = v.end();
            exact = true;
            if (gap || (has_prev && v.number <= prev) ||
                (j + 1 == key.number && v.end() != key.aux)) {
                err = ZH_INDEX_ORDER;
            }
        }
        if (err == 0) {
            err = check_value(c, v, ZH_VERSION_CRC);
        }
        if (err == 0) {
            has_prev = true;
            prev = v.number;
        } else {
            c.damage(store_part::base, k, j, err);
        }
        j = err == ZH_INDEX_CRC ? next_group(j) : j + 1;
    }
}

// One index: its groups, and each entry's record, key and value (or, for a
// shared-database key, its versions) in strictly rising key order.
void check_index(checker &c, store_part part, uint64_t index, uint64_t count, bool rux) {
    bool has_prev = false;
    uint32_t prev_len = 0;
    key_floor parts;
    for (uint64_t i = 0; i < count;) {
        uint64_t offset = 0;
        record r;
        zol2_err err = window_entry(c.sf, &c.win, index, count, i, &offset);
        if (err == 0) {
            err = read_record(c.sf, offset, &r);
        }
        if (err == 0) {
            err = read_checked(c.sf, r.key_offset(), r.key_len, r.key_crc, ZH_KEY_CRC, &c.key);
        }
        if (err == 0 && has_prev && !key_above(c.key, r.key_len, c.prev, prev_len)) {
            err = ZH_INDEX_ORDER;
        }
        if (err == 0 && !rux) {
            err = check_value(c, r, ZH_VALUE_CRC);
        }
        if (err == 0) {
            c.prev.swap(c.key);
            has_prev = true;
            prev_len = r.key_len;
            if (rux) {
                check_versions(c, i, r, parts);
            }
        } else {
            c.damage(part, i, no_entry, err);
        }
        i = err == ZH_INDEX_CRC ? next_group(i) : i + 1;
    }
}

}  // namespace

zol2_err store_verify(const store_file &sf, const damage_report &report) {
    checker c(sf, report);
    const file_header &h = sf.hdr;
    try {
        bool rux = is_rux_type(h.type);
        check_index(c, store_part::base, h.base_index, h.base_count, rux);
        if ((h.flags & store_flag_view) != 0) {
            check_index(c, store_part::view, h.view_index, h.view_count, false);
        }
    } catch (const std::exception &) {
        c.damage(store_part::file, no_entry, no_entry, ZH_NO_MEMORY);
    }
    return c.first;
}

zol2_err store_verify(const std::string &path, const damage_report &report) {
    store_file sf;
    zol2_err err = open_store_file(path, &sf);
    if (err != 0) {
        if (report) {
            report(store_damage{store_part::file, no_entry, no_entry, err});
        }
        return err;
    }
    err = store_verify(sf, report);
    close_store_file(&sf);
    return err;
}

}  // namespace zol2host
