// zol2store salvage DAMAGED NEW: writes every record of a damaged store
// whose own checksums hold into a new store, and says on stderr what was
// lost.
//
// Records come through the sound parts of the indexes. Where an index group
// is damaged, or the header's indexes cannot be had at all (a cut file), the
// records it covered are looked for by scanning: only the file ranges no
// sound record or index covers, stepping over each record taken, holes
// skipped, and a record taken only when its key lies between the sound keys
// that bound the lost range, so the bytes of a value (another store, say)
// never pass for records. Nothing is written that was not read whole and
// checked, and no older value is written where a lost record would have
// hidden it, unless --keep-older.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nimr.h"
#include "store_read.h"
#include "zol2store_cmd.h"
#include "zol2store_progress.h"

namespace zol2host {

namespace {

// Trouble (a store that cannot be opened or written): not a verdict on it.
constexpr int exit_trouble = 2;

// A bound of a lost range of keys: the nearest sound key beside it, or none.
struct bound {
    bool known = false;
    bytes key;
};

// One line of the report.
struct note {
    const char *what = "lost";  // "lost", "older", "scanned", "unplaced", "header"
    const char *section = "base";
    uint64_t entry = 0;  // from 1; 0 when the record has no index place
    uint64_t last = 0;   // the last entry of a lost index group, else 0
    uint64_t offset = 0;
    bool key_known = false;
    bytes key;
    bool in_version = false;
    bool version_known = false;
    uint64_t version = 0;
    uint64_t version_last = 0;  // the last version of a lost version index group
    long gap_at = -1;           // a lost index group: its gap, for the keys bounding it
    std::string text;
};

// A record to write, found through an index or by scanning.
struct kept {
    record rec;
    bytes key;
    bool scanned = false;
    std::vector<record> versions;  // a shared-database key's, ascending
};

// A range of keys of one section whose records are lost or unknown.
struct gap {
    store_part part = store_part::base;
    bool exact = false;  // a single known key
    bytes key;
    bound lo;
    bound hi;
    bool open = true;      // hi not yet seen
    bool scan = false;     // a damaged index group: its records may be found
    bool version = false;  // only a key's versions are lost (its newest)
    uint64_t want = 0;     // damaged index groups: the entries they held
    uint64_t got = 0;      // and those found again by scanning
};

struct salvage {
    store_file sf;
    bool indexes = true;  // false: the header's indexes cannot be read
    bool keep_older = false;
    std::vector<kept> base;
    std::vector<kept> view;
    std::vector<gap> gaps;
    std::vector<note> notes;
    std::vector<std::pair<uint64_t, uint64_t>> covered;  // sound bytes, [from, to)
    uint64_t lost = 0;
    bound last[2];  // the last sound key of each section
    // Shared-database keys: where each sound key's record ends, sorted, and
    // the end of the last key found by scanning; a scanned key's part of the
    // file begins at the nearest of these below it.
    std::vector<uint64_t> key_ends;
    uint64_t scan_floor = header_size;
    // The gaps of damaged index groups of each section, in key order; groups
    // with no sound key between them are one gap.
    std::vector<size_t> scan_gaps[2];
    std::vector<size_t> open_gaps[2];  // those after the last sound key
    progress shown;                    // the scan's offset in the file
};

const char *section_of(const salvage &s, store_part part) {
    if (part == store_part::view) {
        return "view";
    }
    return is_rux_type(s.sf.hdr.type) ? "keys" : "base";
}

bool in_gap(const gap &g, const bytes &key) {
    if (g.exact) {
        return key == g.key;
    }
    bool above = !g.lo.known || compare_bytes(g.lo.key, key) < 0;
    bool below = !g.hi.known || compare_bytes(key, g.hi.key) < 0;
    return above && below;
}

size_t section_no(store_part part) {
    return part == store_part::view ? 1 : 0;
}

// The gap of a damaged index group of part that key lies in, or null.
gap *scan_gap(salvage *s, store_part part, const bytes &key) {
    const std::vector<size_t> &in = s->scan_gaps[section_no(part)];
    auto after = std::partition_point(in.begin(), in.end(), [&](size_t g) {
        const bound &lo = s->gaps[g].lo;
        return !lo.known || compare_bytes(lo.key, key) < 0;
    });
    if (after == in.begin() || !in_gap(s->gaps[*(after - 1)], key)) {
        return nullptr;
    }
    return &s->gaps[*(after - 1)];
}

// A sound key closes the gaps of its section left open.
void close_gaps(salvage *s, store_part part, const bytes &key) {
    std::vector<size_t> &open = s->open_gaps[section_no(part)];
    for (size_t g : open) {
        s->gaps[g].hi = bound{true, key};
        s->gaps[g].open = false;
    }
    open.clear();
    s->last[section_no(part)] = bound{true, key};
}

void add_gap(salvage *s, store_part part, const store_item &it, bool scan) {
    gap g;
    g.part = part;
    g.scan = scan;
    g.exact = it.key_ok && !scan;
    if (g.exact) {
        g.key.assign(it.key, it.key + it.key_len);
        g.open = false;
    } else {
        g.lo = s->last[section_no(part)];
        s->open_gaps[section_no(part)].push_back(s->gaps.size());
    }
    s->gaps.push_back(g);
}

void cover(salvage *s, uint64_t from, uint64_t to) {
    s->covered.emplace_back(from, to);
}

// The lost record an item names.
note lost_note(const salvage &s, const store_item &it) {
    note n;
    n.section = section_of(s, it.part);
    n.entry = it.entry + 1;
    n.key_known = it.key_ok && it.version == no_entry;
    if (n.key_known) {
        n.key.assign(it.key, it.key + it.key_len);
    }
    n.text = nimr2str(it.err);
    if (it.err == ZH_INDEX_CRC && it.version == no_entry) {
        uint64_t count = it.part == store_part::view ? s.sf.hdr.view_count : s.sf.hdr.base_count;
        n.last = std::min(next_group(it.entry), count);
    }
    return n;
}

void add_note(salvage *s, note n) {
    if (std::string(n.what) == "lost" || std::string(n.what) == "header") {
        ++s->lost;
    }
    s->notes.push_back(std::move(n));
}

// One entry of a key-value index, or one key of a shared-database store.
void take_entry(salvage *s, const store_item &it) {
    std::vector<kept> &to = it.part == store_part::view ? s->view : s->base;
    if (it.err == 0) {
        kept k;
        k.rec = it.rec;
        k.key.assign(it.key, it.key + it.key_len);
        close_gaps(s, it.part, k.key);
        cover(s, it.rec.offset, it.rec.end());
        to.push_back(std::move(k));
        return;
    }
    bool group = it.err == ZH_INDEX_CRC;
    std::vector<size_t> &scans = s->scan_gaps[section_no(it.part)];
    bool joins = group && !scans.empty() && s->gaps[scans.back()].open;
    if (!joins) {
        add_gap(s, it.part, it, group);
    }
    if (group && !joins) {
        scans.push_back(s->gaps.size() - 1);
    }
    note n = lost_note(*s, it);
    if (group) {
        n.gap_at = static_cast<long>(scans.back());
        s->gaps[scans.back()].want += n.last - it.entry;
    }
    // Damaged groups in a row are one lost range, one line.
    if (joins && !s->notes.empty() && s->notes.back().gap_at == n.gap_at &&
        s->notes.back().last == it.entry) {
        s->notes.back().last = n.last;
        return;
    }
    if (it.header_ok) {
        cover(s, it.rec.offset, it.rec.end());
    }
    add_note(s, std::move(n));
}

// One version of the shared-database key last taken.
void take_version(salvage *s, const store_item &it, const bytes &key) {
    kept &k = s->base.back();
    if (it.err == 0) {
        k.versions.push_back(it.rec);
        cover(s, it.rec.offset, it.rec.end());
        return;
    }
    note n;
    n.section = "keys";
    n.entry = it.entry + 1;
    n.key_known = true;
    n.key = key;
    n.in_version = true;
    n.version_known = it.header_ok;
    n.version = it.header_ok ? it.rec.number : it.version + 1;
    n.text = nimr2str(it.err);
    if (it.err == ZH_INDEX_CRC) {
        n.version_last = std::min(next_group(it.version), uint64_t{k.rec.number});
    }
    if (it.header_ok) {
        cover(s, it.rec.offset, it.rec.end());
    }
    // The newest lost: an older one would pass for the key's current value.
    uint64_t upto = it.err == ZH_INDEX_CRC ? next_group(it.version) : it.version + 1;
    if (upto >= k.rec.number) {
        gap g;
        g.exact = true;
        g.version = true;
        g.key = key;
        g.open = false;
        s->gaps.push_back(g);
    }
    add_note(s, std::move(n));
}

void cover_indexes(salvage *s) {
    const file_header &h = s->sf.hdr;
    cover(s, 0, header_size);
    if (!s->indexes) {
        return;
    }
    cover(s, h.base_index, h.base_index + index_bytes(h.base_count));
    if ((h.flags & store_flag_view) != 0) {
        cover(s, h.view_index, h.view_index + index_bytes(h.view_count));
    }
}

zol2_err walk_indexes(salvage *s) {
    cover_indexes(s);
    if (!s->indexes) {
        return 0;
    }
    bytes key;
    store_visitor v;
    v.values = true;
    v.whole = true;
    v.entry = [&](const store_item &it) {
        take_entry(s, it);
        key.assign(it.key, it.key + (it.err == 0 ? it.key_len : 0));
        if (it.err == 0 && is_rux_type(s->sf.hdr.type)) {
            s->key_ends.push_back(it.rec.end());
            if (it.part_ok) {
                cover(s, it.rec.aux, it.rec.offset);  // its version index
            }
        }
        return true;
    };
    v.version = [&](const store_item &it) {
        take_version(s, it, key);
        return true;
    };
    return read_store(s->sf, v);
}

// ---- the scan ----

// The sound ranges, merged, so the scan reads each uncovered byte once.
std::vector<std::pair<uint64_t, uint64_t>> merged(std::vector<std::pair<uint64_t, uint64_t>> r) {
    std::sort(r.begin(), r.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &x : r) {
        if (!out.empty() && x.first <= out.back().second) {
            out.back().second = std::max(out.back().second, x.second);
        } else {
            out.push_back(x);
        }
    }
    return out;
}

// The gaps a scanned key of a key-value store may fill: those of damaged
// index groups (or, with no indexes, the whole of each section).
std::vector<store_part> parts_for(salvage *s, const bytes &key, gap **at) {
    std::vector<store_part> parts;
    bool view = (s->sf.hdr.flags & store_flag_view) != 0;
    *at = nullptr;
    for (store_part p : {store_part::base, store_part::view}) {
        gap *g = s->indexes ? scan_gap(s, p, key) : nullptr;
        if ((!s->indexes && (p == store_part::base || view)) || g != nullptr) {
            parts.push_back(p);
            *at = g;
        }
    }
    return parts;
}

// The checksum an empty key or value carries: not 0, so a header of zeros
// is never a record's.
uint32_t empty_sum() {
    static const unsigned char none[1] = {0};
    static const uint32_t sum = checksum(none, 0);
    return sum;
}

// Whether the bytes at p could begin a record, tried before its checksum is:
// the scan tries every offset of what no index covers, so most of them must
// cost a few compares. A record's flags hold the deleted bit alone, and an
// empty key or value carries the checksum of no bytes.
inline bool may_be_record(const unsigned char *p, uint64_t room) {
    // The flags word first, byte by byte: random bytes fail it at once.
    if ((p[1] | p[2] | p[3]) != 0 || p[0] > record_flag_deleted) {
        return false;
    }
    uint32_t empty = empty_sum();
    uint64_t key_len = get32(p + 4);
    uint64_t value_len = get32(p + 8);
    return key_len + value_len <= room && (key_len != 0 || get32(p + 12) == empty) &&
           (value_len != 0 || get32(p + 16) == empty);
}

// A whole record at off, before end: header, key and value checked.
bool record_at(const store_file &sf, uint64_t off, uint64_t end, record *r, bytes *key) {
    unsigned char raw[record_header_size];
    const unsigned char *p = nullptr;
    if (end - off < record_header_size || read_span(sf, off, record_header_size, raw, &p) != 0 ||
        !may_be_record(p, end - off - record_header_size) ||
        decode_record(p, off, sf.size, r) != 0 || r->end() > end) {
        return false;
    }
    std::vector<unsigned char> buf;
    if (read_checked(sf, r->key_offset(), r->key_len, r->key_crc, ZH_KEY_CRC, &buf) != 0) {
        return false;
    }
    key->assign(buf.data(), buf.data() + r->key_len);
    return read_checked(sf, r->value_offset(), r->value_len, r->value_crc, ZH_VALUE_CRC, &buf) == 0;
}

// The next offset at or past off that holds data, skipping holes.
uint64_t next_data(const store_file &sf, uint64_t off, uint64_t end) {
    off_t at = ::lseek(sf.fd, static_cast<off_t>(off), SEEK_DATA);
    if (at < 0) {
        return errno == ENXIO ? end : off;
    }
    return std::max(off, static_cast<uint64_t>(at));
}

// A shared-database key found by scanning, with the versions its own
// version index names inside its part of the file.
void take_scanned_key(salvage *s, const record &r, const bytes &key) {
    auto below = std::upper_bound(s->key_ends.begin(), s->key_ends.end(), r.offset);
    store_item it;
    it.entry = no_entry;
    it.rec = r;
    it.header_ok = true;
    it.key_ok = true;
    it.key = key.data();
    it.key_len = r.key_len;
    it.part_lo = std::max(s->scan_floor,
                          below == s->key_ends.begin() ? uint64_t{header_size} : *(below - 1));
    it.part_ok = r.number == 0 || (versions_fit(s->sf, r) && index_in_part(r, it.part_lo));
    s->scan_floor = r.end();
    kept k;
    k.rec = r;
    k.key = key;
    k.scanned = true;
    s->base.push_back(std::move(k));
    version_reader vr;
    store_item ver;
    versions_begin(&vr, it, true);
    while (versions_next(s->sf, &vr, &ver)) {
        take_version(s, ver, key);
    }
}

void found(salvage *s, const record &r, const bytes &key) {
    bool rux = is_rux_type(s->sf.hdr.type);
    if (rux && r.key_len == 0) {
        return;  // a version: taken, if at all, through its key's version index
    }
    gap *at = nullptr;
    std::vector<store_part> parts = parts_for(s, key, &at);
    if (parts.size() == 1 && at != nullptr) {
        ++at->got;
    }
    if (parts.empty()) {
        return;  // outside every lost range: not taken
    }
    note n;
    n.what = parts.size() == 1 ? "scanned" : "unplaced";
    n.section = section_of(*s, parts[0]);
    n.entry = 0;
    n.offset = r.offset;
    n.key_known = true;
    n.key = key;
    if (parts.size() == 1 && rux) {
        add_note(s, std::move(n));
        take_scanned_key(s, r, key);
        return;
    }
    if (parts.size() == 1) {
        kept k;
        k.rec = r;
        k.key = key;
        k.scanned = true;
        (parts[0] == store_part::view ? s->view : s->base).push_back(std::move(k));
    } else {
        n.what = "lost";
        n.section = "unplaced";
        n.text = "found by scanning, its section unknown";
    }
    add_note(s, std::move(n));
}

// The first offset from off, before to, that may begin a record, judged
// on the bytes of one chunk (chunk_size at most, plus a header's length to
// judge its last offsets); to when there is none.
constexpr size_t chunk_size = 1 << 16;

// Bytes of the file read ahead for the scan. The scan asks again from just
// past every candidate it rejects, which may be every few bytes: without
// this each ask would read a chunk anew.
struct scan_window {
    uint64_t start = 0;
    std::vector<unsigned char> bytes;
};

// The file's bytes [off, off + n), from the window where it holds them,
// else read anew with as much again ahead (to at most); null when even the
// n bytes cannot be read.
const unsigned char *window_bytes(const store_file &sf, scan_window *w, uint64_t off, size_t n,
                                  uint64_t to) {
    if (off >= w->start && off - w->start + n <= w->bytes.size()) {
        return w->bytes.data() + (off - w->start);
    }
    w->start = off;
    w->bytes.resize(static_cast<size_t>(std::min<uint64_t>(to - off, n + chunk_size)));
    if (read_at(sf.fd, off, w->bytes.data(), w->bytes.size()) == 0) {
        return w->bytes.data();
    }
    w->bytes.resize(n);  // a failure further on is not this chunk's
    if (read_at(sf.fd, off, w->bytes.data(), n) == 0) {
        return w->bytes.data();
    }
    w->bytes.clear();
    return nullptr;
}

uint64_t next_candidate(const store_file &sf, uint64_t off, uint64_t to, scan_window *w) {
    uint64_t room = to - off;
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, chunk_size + record_header_size));
    const unsigned char *base = n < record_header_size ? nullptr : window_bytes(sf, w, off, n, to);
    if (base == nullptr) {
        return to;
    }
    size_t last = std::min(n - record_header_size, chunk_size - 1);
    // A record's flags word has a zero second byte: only the offsets before
    // zero bytes are tried.
    for (size_t i = 0; i <= last;) {
        const void *zero = std::memchr(base + i + 1, 0, last + 1 - i);
        if (zero == nullptr) {
            break;
        }
        size_t at = static_cast<size_t>(static_cast<const unsigned char *>(zero) - base) - 1;
        // A header of zeros is none (an empty key has a checksum other than
        // 0): in a run of zeros only the last offsets are tried.
        size_t run = at;
        while (run < n && base[run] == 0) {
            ++run;
        }
        if (run - at > record_header_size && empty_sum() != 0) {
            i = run - record_header_size;
            continue;
        }
        if (may_be_record(base + at, room - at - record_header_size)) {
            return off + at;
        }
        i = at + 1;
    }
    return off + last + 1;
}

void scan_range(salvage *s, uint64_t from, uint64_t to) {
    record r;
    bytes key;
    scan_window window;
    uint64_t off = next_data(s->sf, from, to);
    while (off < to) {
        s->shown.at(off);
        uint64_t at = next_candidate(s->sf, off, to, &window);
        if (at >= to) {
            return;
        }
        if (at > off && (at - off) % chunk_size == 0) {
            off = next_data(s->sf, at, to);  // a whole chunk passed: skip any hole
        } else if (record_at(s->sf, at, to, &r, &key)) {
            found(s, r, key);
            off = r.end();
        } else {
            off = at + 1;
        }
    }
}

bool wants_scan(const salvage &s) {
    return !s.indexes ||
           std::any_of(s.gaps.begin(), s.gaps.end(), [](const gap &g) { return g.scan; });
}

void scan(salvage *s) {
    if (!wants_scan(*s)) {
        return;
    }
    std::sort(s->key_ends.begin(), s->key_ends.end());
    uint64_t at = 0;
    for (const auto &c : merged(s->covered)) {
        if (c.first > at) {
            scan_range(s, at, std::min(c.first, s->sf.size));
        }
        at = std::max(at, c.second);
    }
    if (at < s->sf.size) {
        scan_range(s, at, s->sf.size);
    }
}

// ---- what is written ----

bool by_key(const kept &a, const kept &b) {
    return compare_bytes(a.key, b.key) < 0;
}

// Two records of one key, both only scanned: neither is trusted.
void drop_twins(salvage *s, store_part part) {
    std::vector<kept> *to = part == store_part::view ? &s->view : &s->base;
    std::stable_sort(to->begin(), to->end(), by_key);
    std::vector<kept> out;
    for (size_t i = 0; i < to->size();) {
        size_t j = i + 1;
        while (j < to->size() && (*to)[j].key == (*to)[i].key) {
            ++j;
        }
        if (j - i == 1) {
            out.push_back(std::move((*to)[i]));
        }
        for (size_t k = i; j - i > 1 && k < j; ++k) {
            gap *g = s->indexes ? scan_gap(s, part, (*to)[k].key) : nullptr;
            if (g != nullptr) {
                --g->got;
            }
            note n;
            n.section = "scanned";
            n.offset = (*to)[k].rec.offset;
            n.key_known = true;
            n.key = (*to)[k].key;
            n.text = "another record of the same key found by scanning";
            add_note(s, std::move(n));
        }
        i = j;
    }
    *to = std::move(out);
}

// Where a lost record would have hidden a key, the key is left out (or kept
// with --keep-older) and reported.
// A lost index group of the view whose every entry was found by scanning
// hides nothing: the view is whole again.
bool recovered(const gap &g) {
    return g.scan && g.got == g.want;
}

// The gaps that may hide an older value: a lost newest version, or, in a
// view store, lost view entries not all found again.
std::vector<const gap *> hiding_gaps(const salvage &s) {
    bool view_store = (s.sf.hdr.flags & store_flag_view) != 0;
    std::vector<const gap *> out;
    for (const gap &g : s.gaps) {
        if (g.version || (view_store && g.part == store_part::view && !recovered(g))) {
            out.push_back(&g);
        }
    }
    return out;
}

// The hiding gaps, sorted for a search per key: single keys, and ranges by
// their low bound (ranges of one index never overlap but where equal).
struct hiding_set {
    std::vector<bytes> keys;
    std::vector<const gap *> ranges;

    explicit hiding_set(const salvage &s) {
        for (const gap *g : hiding_gaps(s)) {
            if (g->exact) {
                keys.push_back(g->key);
            } else {
                ranges.push_back(g);
            }
        }
        std::sort(keys.begin(), keys.end(),
                  [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; });
        std::sort(ranges.begin(), ranges.end(), low_first);
    }
    static bool low_first(const gap *a, const gap *b) {
        return !b->lo.known ? false : !a->lo.known || compare_bytes(a->lo.key, b->lo.key) < 0;
    }
    bool hides(const bytes &key) const {
        auto less = [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; };
        if (std::binary_search(keys.begin(), keys.end(), key, less)) {
            return true;
        }
        // The last range whose low bound lies below the key.
        auto after = std::partition_point(ranges.begin(), ranges.end(), [&](const gap *g) {
            return !g->lo.known || compare_bytes(g->lo.key, key) < 0;
        });
        return after != ranges.begin() && in_gap(**(after - 1), key);
    }
};

void hide_older(salvage *s) {
    const hiding_set hiding(*s);
    std::vector<kept> out;
    for (kept &k : s->base) {
        bool older = hiding.hides(k.key);
        if (older) {
            note n;
            n.what = "older";
            n.section = section_of(*s, store_part::base);
            n.key_known = true;
            n.key = k.key;
            n.text = s->keep_older ? "would show an older value (kept: --keep-older)"
                                   : "would show an older value";
            if (!s->keep_older) {
                ++s->lost;
            }
            s->notes.push_back(std::move(n));
        }
        if (!older || s->keep_older) {
            out.push_back(std::move(k));
        }
    }
    s->base = std::move(out);
}

zol2_err write_section(const salvage &s, store_build *b, const std::vector<kept> &section) {
    std::vector<unsigned char> value;
    zol2_err err = 0;
    for (const kept &k : section) {
        if (!is_rux_type(s.sf.hdr.type)) {
            err = read_checked(s.sf, k.rec.value_offset(), k.rec.value_len, k.rec.value_crc,
                               ZH_VALUE_CRC, &value);
            if (err == 0) {
                err = build_entry(b, k.rec.deleted(), k.key.data(), k.rec.key_len, value.data(),
                                  k.rec.value_len);
            }
        }
        for (const record &v : k.versions) {
            if (err == 0) {
                err = read_checked(s.sf, v.value_offset(), v.value_len, v.value_crc, ZH_VERSION_CRC,
                                   &value);
            }
            if (err == 0) {
                err = build_version(b, v.number, v.deleted(), value.data(), v.value_len);
            }
        }
        if (err == 0 && is_rux_type(s.sf.hdr.type)) {
            err = build_key(b, k.key.data(), k.rec.key_len);
        }
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

zol2_err write_store(const salvage &s, const std::string &target) {
    store_build b;
    file_header h = s.sf.hdr;
    h.flags = 0;
    zol2_err err = build_begin(&b, target, h);
    if (err == 0) {
        err = write_section(s, &b, s.base);
    }
    if (err == 0 && (s.sf.hdr.flags & store_flag_view) != 0) {
        err = build_view(&b);
        if (err == 0) {
            err = write_section(s, &b, s.view);
        }
    }
    if (err == 0) {
        err = build_commit(&b);
    } else {
        build_abort(&b);
    }
    return err;
}

// A key of a shared-database store that had versions and has none left is
// not written: a key with none would be a new thing, not what it held.
void drop_bare_keys(salvage *s) {
    if (!is_rux_type(s->sf.hdr.type)) {
        return;
    }
    std::vector<kept> out;
    for (kept &k : s->base) {
        if (k.rec.number == 0 || !k.versions.empty()) {
            out.push_back(std::move(k));
        }
    }
    s->base = std::move(out);
}

// ---- opening ----

// Opens DAMAGED. A header whose own checksum holds is trusted for kind,
// params, view bit and tokens even when its indexes cannot be read (a cut
// file); else the kind comes from --kind and the params are the defaults.
zol2_err open_damaged(const std::string &path, const store_kind *kind, salvage *s, note *head) {
    zol2_err err = open_store_file(path, &s->sf);
    if (err == 0 || !header_damage(err)) {
        return err;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return fd < 0 ? ZH_IO : err;
    }
    s->sf.fd = fd;
    s->sf.size = static_cast<uint64_t>(st.st_size);
    s->indexes = false;
    head->what = "header";
    head->text = nimr2str(err);
    unsigned char raw[header_size] = {};
    file_header h;
    if (s->sf.size >= header_size && read_at(fd, 0, raw, header_size) == 0 &&
        decode_header(raw, UINT64_MAX / 4, &h) == 0) {
        s->sf.hdr = h;
        head->text += "; its indexes unread, kind and parameters from the header";
        return 0;
    }
    if (kind == nullptr) {
        return ZH_HEADER_CRC;
    }
    s->sf.hdr = file_header{};
    s->sf.hdr.type = kind->type;
    s->sf.hdr.params = default_params;
    head->text += std::string("; kind ") + kind->name + " from --kind, default parameters, no view";
    return 0;
}

// ---- the report ----

void put_bound(std::FILE *f, const bound &b, const char *open) {
    if (b.known) {
        put_desc_bytes(f, b.key);
    } else {
        std::fputs(open, f);
    }
}

void print_note(std::FILE *f, const salvage &s, const note &n) {
    std::string what = n.what;
    if (what == "header") {
        std::fprintf(f, "header: %s\n", n.text.c_str());
        return;
    }
    std::fprintf(f, "%s: %s", n.what, n.section);
    if (n.entry != 0 && n.last != 0) {
        std::fprintf(f, " key# %llu-%llu", static_cast<unsigned long long>(n.entry),
                     static_cast<unsigned long long>(n.last));
    } else if (n.entry != 0) {
        std::fprintf(f, " key# %llu", static_cast<unsigned long long>(n.entry));
    } else if (n.offset != 0) {
        std::fprintf(f, " record at %llu", static_cast<unsigned long long>(n.offset));
    }
    if (n.key_known) {
        std::fputc(' ', f);
        put_desc_bytes(f, n.key);
    }
    if (n.in_version && n.version_last != 0) {
        std::fprintf(f, " versions at %llu-%llu", static_cast<unsigned long long>(n.version),
                     static_cast<unsigned long long>(n.version_last));
    } else if (n.in_version) {
        std::fprintf(f, n.version_known ? " version %llu" : " version at %llu",
                     static_cast<unsigned long long>(n.version));
    }
    if (n.gap_at >= 0) {
        const gap &g = s.gaps[static_cast<size_t>(n.gap_at)];
        std::fputs(" between ", f);
        put_bound(f, g.lo, "the start");
        std::fputs(" and ", f);
        put_bound(f, g.hi, "the end");
    }
    if (what == "scanned") {
        std::fputs(": found by scanning\n", f);
        return;
    }
    std::fprintf(f, ": %s\n", n.text.c_str());
}

void put_json_bytes_or_null(std::FILE *f, bool known, const bytes &b) {
    if (known) {
        put_json_hex(f, b);
    } else {
        std::fputs("null", f);
    }
}

void put_json_bound(std::FILE *f, const char *field, const bound &b) {
    std::fprintf(f, ", \"%s\": ", field);
    put_json_bytes_or_null(f, b.known, b.key);
}

void print_note_json(std::FILE *f, const salvage &s, const note &n) {
    std::fputs("{\"what\": ", f);
    put_json_string(f, n.what);
    std::fputs(", \"section\": ", f);
    put_json_string(f, std::string(n.what) == "header" ? "header" : n.section);
    std::fprintf(f, ", \"entry\": %llu, \"last\": %llu, \"offset\": %llu, \"key\": ",
                 static_cast<unsigned long long>(n.entry), static_cast<unsigned long long>(n.last),
                 static_cast<unsigned long long>(n.offset));
    put_json_bytes_or_null(f, n.key_known, n.key);
    if (n.in_version) {
        std::fprintf(f, n.version_known ? ", \"version\": %llu" : ", \"version_at\": %llu",
                     static_cast<unsigned long long>(n.version));
    }
    if (n.version_last != 0) {
        std::fprintf(f, ", \"version_last\": %llu",
                     static_cast<unsigned long long>(n.version_last));
    }
    if (n.gap_at >= 0) {
        const gap &g = s.gaps[static_cast<size_t>(n.gap_at)];
        put_json_bound(f, "after", g.lo);
        put_json_bound(f, "before", g.hi);
    }
    std::fputs(", \"text\": ", f);
    put_json_string(f, std::string(n.what) == "scanned" ? "found by scanning" : n.text);
    std::fputc('}', f);
}

uint64_t records_of(const salvage &s) {
    uint64_t n = s.view.size();
    for (const kept &k : s.base) {
        n += is_rux_type(s.sf.hdr.type) ? k.versions.size() + 1 : 1;
    }
    return n;
}

void report(const cmd_io &io, const salvage &s, const cmd_words &w) {
    const char *target = w.args[1];
    if (w.has("--json")) {
        std::fputs("{", io.out);
        put_json_name(io.out, "store", w.args[0]);
        std::fputs(", ", io.out);
        put_json_name(io.out, "new", target);
        std::fputs(", \"notes\": [", io.out);
        const char *sep = "\n    ";
        for (const note &n : s.notes) {
            std::fputs(sep, io.out);
            print_note_json(io.out, s, n);
            sep = ",\n    ";
        }
        std::fprintf(io.out, "%s], \"written\": %llu, \"lost\": %llu}\n",
                     s.notes.empty() ? "" : "\n  ", static_cast<unsigned long long>(records_of(s)),
                     static_cast<unsigned long long>(s.lost));
        return;
    }
    for (const note &n : s.notes) {
        print_note(io.err, s, n);
    }
    std::fprintf(io.err, "%s: %llu records written, %llu lost\n", target,
                 static_cast<unsigned long long>(records_of(s)),
                 static_cast<unsigned long long>(s.lost));
}

const store_kind *kind_option(const cmd_words &w) {
    for (const std::string &o : w.options) {
        if (o.rfind("--kind=", 0) == 0) {
            return kind_named(o.substr(7));
        }
    }
    return nullptr;
}

int run_salvage(const cmd_io &io, salvage *s, const cmd_words &w, const std::string &from,
                const std::string &target) {
    note head;
    zol2_err err = open_damaged(from, kind_option(w), s, &head);
    if (err != 0) {
        fail(io, w.args[0],
             std::string(nimr2str(err)) +
                 (err == ZH_HEADER_CRC ? " (its kind is unknown: give --kind)" : ""),
             err);
        return exit_trouble;
    }
    if (std::string(head.what) == "header") {
        add_note(s, head);
    }
    err = walk_indexes(s);
    if (err == 0) {
        s->shown.phase("bytes", s->sf.size);
        scan(s);
        s->shown.end();
        drop_twins(s, store_part::base);
        drop_twins(s, store_part::view);
        drop_bare_keys(s);
        hide_older(s);
        err = write_store(*s, target);
    }
    close_store_file(&s->sf);
    if (err != 0) {
        fail(io, w.args[1], err);
        return exit_trouble;
    }
    report(io, *s, w);
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_trouble;
    }
    return s->lost == 0 ? exit_ok : exit_data;
}

int zol2store_salvage(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv,
                    {"--json", "--keep-older", "--kind=KIND", "--progress", "--no-progress"},
                    {"DAMAGED", "NEW"}, &w)) {
        return usage_error(io, w);
    }
    bool show = false;
    const char *why = nullptr;
    if (!progress_wanted(io, w, &show, &why)) {
        return usage_error(io, why);
    }
    std::string from;
    std::string target;
    for (int i = 0; i < 2; ++i) {
        if (!store_path(w.args[i], i == 0 ? &from : &target)) {
            fail(io, w.args[i], ZH_BAD_NAME);
            return exit_trouble;
        }
    }
    salvage s;
    s.keep_older = w.has("--keep-older");
    s.shown.start(io, show, "salvage", "bytes", 0);
    return run_salvage(io, &s, w, from, target);
}

}  // namespace

const command salvage_command{
    "salvage",
    "salvage [--json] [--keep-older] [--kind=KIND] [--progress] DAMAGED NEW   copy what is "
    "sound into NEW",
    zol2store_salvage, true};

}  // namespace zol2host
