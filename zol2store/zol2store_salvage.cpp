// zol2store salvage DAMAGED NEW: writes every record of a damaged store
// whose own checksums hold and whose place is proven into a new store, and
// says what was lost.
//
// A section's records lie back to back (docs/store-format.md), so salvage
// walks them from each proven place: the end of the header, an offset a
// sound index group names, the end of a record whose header checksum
// holds. A record whose header holds claims all of its bytes, readable or
// not: nothing inside a value (another store, an older copy of this one)
// is ever taken for a record. Where no proven place leads on, the gap is
// looked through for candidates, which are named, and written only with
// --take-unproven. A sound header's counts say how many records each
// section holds, so every record not found is counted. No older value is
// written where a lost record would have hidden it, unless --keep-older.
// NEW is built under a temporary name and put in place only once the
// report is out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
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

// A bound of a range of keys: the nearest sound key beside it, or none.
struct bound {
    bool known = false;
    bytes key;
};

// One line of the report.
struct note {
    const char *what = "lost";  // "lost", "damaged", "older", "unproven", "header"
    // Where the record stands in the walk (the base's entries first), which
    // names its section and key#; else section says what the line is about.
    bool placed = false;
    uint64_t ordinal = 0;
    uint64_t last = 0;  // the last entry of a range
    const char *section = "record";
    uint64_t offset = 0;
    uint64_t count = 0;  // records lost that the line stands for
    bool key_known = false;
    bytes key;
    bool range = false;  // lo and hi bound it
    bound lo;
    bound hi;
    bool in_version = false;
    uint64_t version = 0;
    // A version whose header is lost: its place in the key's index, from 1.
    uint64_t version_at = 0;
    std::string text;
};

// A record found whole at a proven place: its place alone, so that what
// salvage holds stays small whatever the store's size. Its header and key
// are read back where a decision needs them, and its value is copied in
// pieces when NEW is written.
struct kept {
    uint64_t ordinal = 0;
    uint64_t offset = 0;
};

// The versions kept for a shared-database key (the key record at `key`):
// entries [first, first + count) of salvage::version_at, ascending.
struct kept_versions {
    uint64_t key = 0;
    uint64_t first = 0;
    uint64_t count = 0;
};

// A record that read whole in the walk and no longer does: the file
// changed under salvage.
struct read_back_failed : std::exception {
    zol2_err err;
    explicit read_back_failed(zol2_err e) : err(e) {}
};

// An entry of a section that was not found whole: lost or missing. Its key
// is known where its own bytes were read sound.
struct missing {
    uint64_t ordinal = 0;
    bool key_known = false;
    bytes key;
    uint64_t last = 0;  // a run of entries not found: its last (one entry per run)
};

// A stretch of the file no proven place leads into: from the record that
// failed at `from` up to the next proven place (`to`), holding the entries
// [first, next) of the walk when both ends are known.
struct gap {
    uint64_t from = 0;
    uint64_t to = 0;
    bool first_known = false;
    uint64_t first = 0;
    bool next_known = false;
    uint64_t next = 0;
    std::string why;
    bool noted = false;  // the line that lost the record at `from` is notes[note_at]
    size_t note_at = 0;
    bool at_version = false;  // a sound version index names `from`
};

// A place a record is known to start at, from a sound index group: an
// entry of the base or view index (ordinal counts the base first), or a
// version of key `ordinal` of a shared-database store.
struct place {
    static constexpr uint64_t version_bit = uint64_t{1} << 63;
    uint64_t offset = 0;
    uint64_t tag = 0;  // the ordinal, with version_bit for a version

    uint64_t ordinal() const {
        return tag & ~version_bit;
    }
    bool version() const {
        return (tag & version_bit) != 0;
    }
};

// The places the indexes prove, in file order. Where the indexes name their
// records in file order, as in every store the writer makes, they are
// taken from the indexes as the walk goes: one checked group of each index
// in memory, and in a shared-database store the version places of the key
// coming next (its versions lie just before it). Else they are listed and
// sorted, 16 bytes for each sound index entry.
struct index_cursor {
    uint64_t index = 0;
    uint64_t count = 0;
    uint64_t first = 0;  // ordinal of its entry 0
    uint64_t i = 0;      // the next entry to read
    index_window w;
    bool has = false;
    place at;
};

struct place_list {
    bool listed = true;
    std::vector<place> places;
    size_t next = 0;
    uint64_t named = 0;    // places the base and view index name
    index_cursor from[2];  // base and view index, when not listed
    // A shared-database store's, when not listed: the versions of the key
    // from[0] holds, and the next of them.
    bool rux = false;
    std::vector<uint64_t> versions;
    size_t version = 0;
};

// A record found by looking through a gap: its place is not proven.
struct candidate {
    record rec;
    bytes key;
    bool whole = false;
    size_t gap = 0;
};

struct salvage {
    store_file sf;
    bool sound_header = true;  // its checksum holds: kind, params, view and counts known
    bool indexes = true;       // and its indexes lie in the file
    bool keep_older = false;
    bool take_unproven = false;
    bool rux = false;
    bool view_store = false;
    uint64_t total = 0;  // entries the header says the walk holds
    uint64_t records_end = 0;
    place_list places;
    std::deque<kept> found;               // in file order; a deque, so growing never copies it
    std::vector<kept_versions> versions;  // a shared-database store's, by key place
    std::vector<uint64_t> version_at;     // the places of the versions kept
    std::vector<missing> lost_entries;
    std::vector<uint64_t> inside;      // entries a sound index places inside a claimed record
    std::vector<uint64_t> claimed_at;  // without a header: each record the walk met, in order
    std::vector<uint64_t> keys_at;     // and each shared-database key record among them
    std::vector<gap> gaps;
    std::vector<candidate> candidates;
    std::vector<note> notes;
    uint64_t base_found = 0;  // headerless: entries of the first run (the base)
    bool split_known = false;
    uint64_t lost = 0;
    bool damage = false;
    // Shared-database keys: the versions met since the last key record.
    std::vector<placed_record> pending;
    // Versions the walk met and did not write, with the entry of the key
    // they go with: counted on the line that loses that key.
    std::vector<std::pair<uint64_t, uint64_t>> met_versions;
    // Records lost in the part of the key the walk looks for, each on a
    // line of its own already: versions of that key it need not count again.
    uint64_t part_failed = 0;
    uint64_t part_lo = header_size;
    progress shown;  // the scan's offset in the file
};

void add_note(salvage *s, note n) {
    s->lost += n.count;
    s->damage = true;
    s->notes.push_back(std::move(n));
}

// The header of a record kept, read back.
record record_of(const salvage &s, uint64_t offset) {
    record r;
    zol2_err err = read_record(s.sf, offset, &r);
    if (err != 0) {
        throw read_back_failed(err);
    }
    return r;
}

// The key of a record kept, read back.
bytes key_of(const salvage &s, const kept &k) {
    record r = record_of(s, k.offset);
    bytes key;
    zol2_err err = read_checked(s.sf, r.key_offset(), r.key_len, r.key_crc, ZH_KEY_CRC, &key);
    if (err != 0) {
        throw read_back_failed(err);
    }
    key.resize(r.key_len);  // the buffer holds a spare byte
    return key;
}

// The versions kept for a shared-database key.
const kept_versions *versions_of(const salvage &s, const kept &k) {
    auto at = std::lower_bound(s.versions.begin(), s.versions.end(), k.offset,
                               [](const kept_versions &v, uint64_t o) { return v.key < o; });
    return at != s.versions.end() && at->key == k.offset ? &*at : nullptr;
}

// Entries of the walk that are the base's: all of them in a headerless
// store whose records show no view.
uint64_t base_count(const salvage &s) {
    if (s.sound_header) {
        return s.sf.hdr.base_count;
    }
    return s.split_known ? s.base_found : UINT64_MAX;
}

const char *section_of(const salvage &s, uint64_t ordinal) {
    if (s.rux) {
        return "keys";
    }
    return ordinal < base_count(s) ? "base" : "view";
}

// key# of an entry: its place in its section's index, from 1.
uint64_t entry_no(const salvage &s, uint64_t ordinal) {
    return (s.rux || ordinal < base_count(s) ? ordinal : ordinal - base_count(s)) + 1;
}

// ---- the places the indexes prove ----

// An index entry that names no place among the records names none at all:
// its entry is counted as not found.
bool among_records(const salvage &s, uint64_t off) {
    return off >= header_size && off < s.records_end;
}

// Names each run of damaged groups of an index, and says whether its
// sound entries name their places in file order. With `list`, adds those
// places to the list instead.
bool index_places(salvage *s, uint64_t index, uint64_t count, uint64_t first, bool list) {
    bool in_order = true;
    uint64_t last = 0;
    uint64_t bad_from = 0;
    bool bad = false;
    auto flush_bad = [&](uint64_t upto) {
        if (bad && !list) {
            note n;
            n.what = "damaged";
            n.placed = true;
            n.ordinal = first + bad_from;
            n.last = first + upto - 1;
            n.text = "index checksum mismatch";
            add_note(s, std::move(n));
        }
        bad = false;
    };
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t off = 0;
        zol2_err err = index_entry(s->sf, index, count, i, &off);
        if (err == ZH_INDEX_CRC) {
            if (!bad) {
                bad = true;
                bad_from = i;
            }
            i = next_group(i) - 1;
            continue;
        }
        flush_bad(i);
        if (err == 0 && among_records(*s, off)) {
            in_order = in_order && off >= last;
            last = off;
            if (list) {
                s->places.places.push_back(place{off, first + i});
            } else {
                ++s->places.named;
            }
        }
    }
    flush_bad(count);
    return in_order;
}

// A shared-database key named by the base index: its version index's
// sound groups prove where its versions start (in the index's order).
void key_versions(const salvage &s, const place key, std::vector<uint64_t> *out) {
    placed_record p;
    bytes k;
    read_placed(s.sf, key.offset, &p, &k, nullptr, false);
    const record &r = p.rec;
    if (!p.claimed || r.number == 0 || !versions_fit(s.sf, r) || r.aux > r.offset ||
        r.offset - r.aux != index_bytes(r.number)) {
        return;
    }
    index_window w;
    for (uint64_t j = 0; j < r.number; ++j) {
        uint64_t off = 0;
        zol2_err err = window_entry(s.sf, &w, r.aux, r.number, j, &off);
        if (err == ZH_INDEX_CRC) {
            j = next_group(j) - 1;
        } else if (err == 0 && among_records(s, off)) {
            out->push_back(off);
        }
    }
}

// The key is a copy: the places it adds may move the list it came from.
void version_places(salvage *s, const place key) {
    std::vector<uint64_t> offsets;
    key_versions(*s, key, &offsets);
    for (uint64_t off : offsets) {
        s->places.places.push_back(place{off, key.ordinal() | place::version_bit});
    }
}

// The place after the one a cursor holds, from its index.
void next_place(const salvage &s, index_cursor *c) {
    c->has = false;
    while (c->i < c->count) {
        uint64_t off = 0;
        zol2_err err = window_entry(s.sf, &c->w, c->index, c->count, c->i, &off);
        if (err == ZH_INDEX_CRC) {
            c->i = next_group(c->i);
            continue;
        }
        uint64_t i = c->i++;
        if (err == 0 && among_records(s, off)) {
            c->at = place{off, c->first + i};
            c->has = true;
            return;
        }
    }
}

// The cursor whose place comes first in the file (the base's on a tie, as
// in the sorted list), or -1 when both are done.
int first_cursor(const place_list &pl) {
    const index_cursor &b = pl.from[0];
    const index_cursor &v = pl.from[1];
    if (!b.has) {
        return v.has ? 1 : -1;
    }
    return v.has && v.at.offset < b.at.offset ? 1 : 0;
}

bool more_places(const place_list &pl) {
    if (pl.rux) {
        return pl.version < pl.versions.size() || pl.from[0].has;
    }
    return pl.listed ? pl.next < pl.places.size() : first_cursor(pl) >= 0;
}
// The next place; only while more_places.
place next_of(const place_list &pl) {
    if (pl.rux) {
        return pl.version < pl.versions.size()
                   ? place{pl.versions[pl.version], pl.from[0].at.ordinal() | place::version_bit}
                   : pl.from[0].at;
    }
    return pl.listed ? pl.places[pl.next] : pl.from[static_cast<size_t>(first_cursor(pl))].at;
}
// A shared-database store's next key: its version places come first.
void next_key_place(const salvage &s, place_list *pl) {
    pl->versions.clear();
    pl->version = 0;
    if (pl->from[0].has) {
        key_versions(s, pl->from[0].at, &pl->versions);
    }
}
void pass_place(const salvage &s, place_list *pl) {
    if (pl->rux && pl->version < pl->versions.size()) {
        ++pl->version;
    } else if (pl->rux) {
        next_place(s, &pl->from[0]);
        next_key_place(s, pl);
    } else if (pl->listed) {
        ++pl->next;
    } else {
        next_place(s, &pl->from[static_cast<size_t>(first_cursor(*pl))]);
    }
}

// Sets pl to take the places from the indexes as the walk goes; false
// where they would not come in the order of the sorted list (each key's
// versions before it, ties as the list has them).
bool places_from_indexes(const salvage &s, place_list *pl) {
    const file_header &h = s.sf.hdr;
    const uint64_t at[2][3] = {{h.base_index, h.base_count, 0},
                               {h.view_index, s.view_store ? h.view_count : 0, h.base_count}};
    for (size_t i = 0; i < 2; ++i) {
        index_cursor &c = pl->from[i];
        c.index = at[i][0];
        c.count = at[i][1];
        c.first = at[i][2];
        next_place(s, &c);
    }
    pl->listed = false;
    if (!s.rux) {
        return true;
    }
    if (s.view_store) {
        return false;  // no shared-database store has a view: the list takes it as it is
    }
    pl->rux = true;
    next_key_place(s, pl);
    // A dry run: every place at or past the one before, and a key's
    // versions below it (the list puts a key first on a tie).
    place_list dry = *pl;
    uint64_t last = 0;
    for (; more_places(dry); pass_place(s, &dry)) {
        place p = next_of(dry);
        if (p.offset < last || (p.version() && p.offset >= dry.from[0].at.offset)) {
            return false;
        }
        last = p.offset;
    }
    return true;
}

void read_places(salvage *s) {
    const file_header &h = s->sf.hdr;
    if (!s->indexes) {
        return;
    }
    bool in_order = index_places(s, h.base_index, h.base_count, 0, false);
    if (s->view_store) {
        in_order = index_places(s, h.view_index, h.view_count, h.base_count, false) && in_order;
    }
    place_list &pl = s->places;
    if (in_order && places_from_indexes(*s, &pl)) {
        return;
    }
    uint64_t named = pl.named;
    pl = place_list{};
    pl.named = named;
    index_places(s, h.base_index, h.base_count, 0, true);
    if (s->view_store) {
        index_places(s, h.view_index, h.view_count, h.base_count, true);
    }
    if (s->rux) {
        size_t keys = pl.places.size();
        for (size_t i = 0; i < keys; ++i) {
            version_places(s, pl.places[i]);
        }
    }
    std::stable_sort(pl.places.begin(), pl.places.end(),
                     [](const place &a, const place &b) { return a.offset < b.offset; });
}

// ---- the walk ----

// What the walk knows at a place: the entry it holds, where known.
struct at_place {
    uint64_t offset = 0;
    bool ordinal_known = false;
    uint64_t ordinal = 0;
    bool version = false;      // a sound version index names it
    bool key = false;          // the base index of a shared-database store names it
    bool after_index = false;  // it follows the version index the walk just passed
};

std::string why_of(const placed_record &p) {
    if (p.err == ZH_TRUNCATED) {
        return "the file ends inside it";
    }
    if (p.err == 0) {
        // A whole record past as many entries as the header counts: the
        // walk met one that is no entry, here or before it.
        return "more records than the header counts";
    }
    return nimr2str(p.err);
}

void lose_entry(salvage *s, const at_place &at, const placed_record &p, const bytes &key) {
    missing m;
    m.ordinal = at.ordinal;
    m.key_known = p.key_ok && (!s->rux || p.rec.key_len > 0);
    if (m.key_known) {
        m.key = key;
    }
    note n;
    n.count = 1;
    n.offset = at.offset;
    if (at.ordinal_known) {
        s->lost_entries.push_back(m);
        n.placed = true;
        n.ordinal = n.last = at.ordinal;
    }
    n.key_known = m.key_known;
    n.key = m.key;
    n.text = why_of(p);
    add_note(s, std::move(n));
}

// A key-value entry at a proven place.
void take_kv(salvage *s, const at_place &at, const placed_record &p, const bytes &key) {
    if (p.err != 0 || !at.ordinal_known) {
        lose_entry(s, at, p, key);
        return;
    }
    s->found.push_back(kept{at.ordinal, p.rec.offset});
}

// A line about the entry the walk kept as k, named by its place and key.
note key_note(const kept &k, const bytes &key, const char *what) {
    note n;
    n.what = what;
    n.placed = true;
    n.ordinal = n.last = k.ordinal;
    n.key_known = true;
    n.key = key;
    return n;
}

note version_note(const kept &k, const bytes &key, uint64_t count, const std::string &why) {
    note n = key_note(k, key, "lost");
    n.in_version = true;
    n.count = count;
    n.text = why;
    return n;
}

// The versions met since the key before go with a key record that is
// lost: the line that names it counts them.
void lose_with_key(salvage *s) {
    if (s->rux && !s->notes.empty()) {
        uint64_t found = 0;
        for (const placed_record &v : s->pending) {
            found += v.claimed ? 1 : 0;
        }
        s->notes.back().count += found;
        s->lost += found;
    }
    s->pending.clear();
    s->part_failed = 0;
}

// A shared-database key record at a proven place: the versions met since
// the key before are its own where they lie in its part of the file.
void take_key(salvage *s, const at_place &at, const placed_record &p, const bytes &key) {
    std::vector<placed_record> versions;
    versions.swap(s->pending);
    uint64_t failed = s->part_failed;
    s->part_failed = 0;
    uint64_t lo = s->part_lo;
    s->part_lo = p.claimed ? p.rec.end() : p.offset;
    const record &r = p.rec;
    bool part_ok = r.number == 0 || (versions_fit(s->sf, r) && index_in_part(r, lo));
    if (p.err != 0 || !at.ordinal_known || !part_ok) {
        placed_record q = p;
        q.err = p.err != 0 ? p.err : ZH_VERSION_CRC;
        lose_entry(s, at, q, key);
        s->pending = std::move(versions);
        lose_with_key(s);
        return;
    }
    kept k{at.ordinal, r.offset};
    std::vector<record> kept_list;  // its versions kept, ascending
    // A version is the key's where its version index names it, or where it
    // lies back to back with the key's versions up to that index: one that
    // lies apart, below a record the walk lost, may be a lost key's.
    std::vector<uint64_t> named;
    forget_groups(s->sf);  // the index may have been tried at another count
    for (uint64_t j = 0; j < r.number; ++j) {
        uint64_t off = 0;
        zol2_err err = index_entry(s->sf, r.aux, r.number, j, &off);
        if (err == ZH_INDEX_CRC) {
            j = next_group(j) - 1;
        } else if (err == 0) {
            named.push_back(off);
        }
    }
    std::sort(named.begin(), named.end());
    // Records of its part whose header failed where its version index
    // names a version are that version's loss: the lines say whose.
    for (size_t i = s->notes.size(); i-- > 0;) {
        note &n = s->notes[i];
        if (!n.placed || n.ordinal != at.ordinal || std::string(n.what) != "lost") {
            break;
        }
        auto it = std::lower_bound(named.begin(), named.end(), n.offset);
        if (n.offset >= lo && n.offset < r.aux && it != named.end() && *it == n.offset) {
            n.key_known = true;
            n.key = key;
            n.version_at = static_cast<uint64_t>(it - named.begin()) + 1;
            if (n.text == nimr2str(ZH_RECORD_CRC)) {
                n.text = nimr2str(ZH_VERSION_CRC);  // as every reader names it
            }
        }
    }
    std::vector<bool> own(versions.size(), false);
    uint64_t joins = r.aux;
    for (size_t i = versions.size(); i-- > 0;) {
        const placed_record &v = versions[i];
        bool in_part = v.offset >= lo && v.claimed && v.rec.end() <= r.aux;
        bool is_named = std::binary_search(named.begin(), named.end(), v.offset);
        if (in_part && (is_named || v.rec.end() == joins)) {
            own[i] = true;
            joins = v.offset;
        }
    }
    uint64_t claimed_lost = 0;
    uint64_t not_own = 0;
    std::vector<uint64_t> mine_at;
    for (size_t i = 0; i < versions.size(); ++i) {
        const placed_record &v = versions[i];
        bool mine = own[i];
        not_own += mine ? 0 : 1;
        if (mine) {
            mine_at.push_back(v.offset);
        }
        if (mine && v.err == 0 && v.rec.key_len == 0 &&
            (kept_list.empty() || v.rec.number > kept_list.back().number)) {
            kept_list.push_back(v.rec);
        } else if (mine) {
            ++claimed_lost;
            // Damage on the way to a version reads as a damaged version, as
            // every reader names it.
            bool value = v.err == ZH_VALUE_CRC || v.err == ZH_KEY_CRC;
            note n = version_note(k, key, 1,
                                  v.err == 0 ? nimr2str(ZH_INDEX_ORDER)
                                             : (value ? nimr2str(ZH_VERSION_CRC) : why_of(v)));
            n.version = v.rec.number;
            add_note(s, std::move(n));
        }
    }
    uint64_t unseen =
        r.number - std::min<uint64_t>(r.number, kept_list.size() + claimed_lost + failed);
    if (unseen != 0) {
        note n = version_note(k, key, unseen, "not found");
        n.in_version = false;
        n.text = std::to_string(unseen) + (unseen == 1 ? " version" : " versions") + " not found";
        add_note(s, std::move(n));
    }
    // Versions of its part that are not its own, beyond those it misses,
    // are a key's before it that was lost.
    if (not_own > unseen && at.ordinal > 0) {
        s->met_versions.emplace_back(at.ordinal - 1, not_own - unseen);
    }
    // The newest ends where the version index begins: without it an older
    // version would pass for the key's value.
    bool newest = kept_list.empty() ? r.number == 0 : kept_list.back().end() == r.aux;
    if (r.number != 0 && !index_lists(s->sf, r.aux, mine_at)) {
        note n = key_note(k, key, "damaged");
        n.text = "its version index: " + std::string(nimr2str(ZH_INDEX_CRC)) +
                 "; its versions found back to back";
        if (kept_list.size() + claimed_lost == r.number) {
            add_note(s, std::move(n));
        }
    }
    if (!newest && !kept_list.empty()) {
        note n = key_note(k, key, "older");
        n.text = s->keep_older ? "would show an older value (kept: --keep-older)"
                               : "would show an older value";
        n.count = s->keep_older ? 0 : 1 + kept_list.size();
        add_note(s, std::move(n));
        if (!s->keep_older) {
            s->lost_entries.push_back(missing{k.ordinal, true, key});
            return;
        }
    }
    if (r.number != 0 && kept_list.empty()) {
        // A key with versions and none left would be a new thing.
        s->lost_entries.push_back(missing{k.ordinal, true, key});
        note n = key_note(k, key, "lost");
        n.count = 1;
        n.text = "no version left";
        add_note(s, std::move(n));
        return;
    }
    s->versions.push_back(kept_versions{k.offset, s->version_at.size(), kept_list.size()});
    for (const record &v : kept_list) {
        s->version_at.push_back(v.offset);
    }
    s->found.push_back(k);
}

// The walk met no record at `off`: the stretch up to the next proven place
// is a gap. Between a key's versions and its record lies its version
// index, which the walk knows by its offsets.
bool version_index_at(salvage *s, uint64_t off, uint64_t *next) {
    // The versions that lie back to back up to here are the key's; those
    // before a break may be another's.
    size_t first = s->pending.size();
    uint64_t joins = off;
    while (first > 0 && s->pending[first - 1].claimed && s->pending[first - 1].rec.end() == joins) {
        joins = s->pending[--first].offset;
    }
    std::vector<uint64_t> offsets;
    for (size_t i = first; i < s->pending.size(); ++i) {
        offsets.push_back(s->pending[i].offset);
    }
    forget_groups(s->sf);  // an index of another count may have been read here
    bool found = !offsets.empty() && index_lists(s->sf, off, offsets);
    forget_groups(s->sf);
    if (found) {
        *next = off + index_bytes(offsets.size());
    }
    return found;
}

// Whether the eight bytes at off, read as an index entry, name a version
// the walk has met since the last key record. A real record's first words,
// its flags and key length, seldom do, and the index is then checked whole.
bool names_pending(const salvage &s, uint64_t off) {
    unsigned char raw[8];
    if (off > s.sf.size || s.sf.size - off < sizeof raw ||
        read_cached(s.sf, off, raw, sizeof raw) != 0) {
        return false;
    }
    uint64_t named = get64(raw);
    auto at = std::lower_bound(s.pending.begin(), s.pending.end(), named,
                               [](const placed_record &r, uint64_t o) { return r.offset < o; });
    return at != s.pending.end() && at->offset == named;
}

void open_gap(salvage *s, const at_place &at, const std::string &why) {
    gap g;
    g.from = at.offset;
    g.first_known = at.ordinal_known;
    g.first = at.ordinal;
    g.why = why;
    s->gaps.push_back(g);
}

void close_gap(salvage *s, uint64_t to, bool next_known, uint64_t next) {
    gap &g = s->gaps.back();
    g.to = to;
    g.next_known = next_known;
    g.next = next;
}

// The gap just closed starts where the walk looked for the entry that a
// sound index places at its end: its bytes lie between two records
// (entry i+1 starts at or after the end of entry i) and are none.
void bytes_between(salvage *s) {
    const gap &g = s->gaps.back();
    if (!g.noted || !g.first_known || g.first != g.next || s->notes[g.note_at].count != 1) {
        return;
    }
    s->lost -= 1;
    s->notes.erase(s->notes.begin() + static_cast<long>(g.note_at));
    for (size_t i = s->lost_entries.size(); i-- > 0;) {
        if (s->lost_entries[i].ordinal == g.first) {
            s->lost_entries.erase(s->lost_entries.begin() + static_cast<long>(i));
            break;
        }
    }
    s->gaps.pop_back();
    s->damage = !s->notes.empty();
}

void walk(salvage *s) {
    const store_file &sf = s->sf;
    bytes key;
    bytes value;
    placed_record p;
    bool chain = true;
    at_place cur;
    cur.offset = header_size;
    cur.ordinal_known = true;
    uint64_t floor = header_size;
    bool in_gap = false;
    // Every entry the header counts is named by a sound index: the walk
    // reads only where one names an entry, so once it has passed them all
    // the bytes up to the indexes are none.
    bool all_named = !s->rux && s->sound_header && s->places.named == s->total;
    // The walk's count is the index's: the record just passed stands where
    // a sound index names it (or none came yet). Where a chain ran through
    // unnamed records, one may have been no entry, and an index place is
    // not taken for the next entry's.
    bool count_named = true;
    for (;;) {
        // Index entries that name a place inside a record already claimed
        // are damage of that entry (its record is counted as not found).
        for (; more_places(s->places) && next_of(s->places).offset < floor;
             pass_place(*s, &s->places)) {
            if (!next_of(s->places).version()) {
                s->inside.push_back(next_of(s->places).ordinal());
            }
        }
        if (chain && (cur.offset >= s->records_end ||
                      (all_named && cur.ordinal >= s->total && !more_places(s->places)))) {
            break;
        }
        if (!chain) {
            if (!more_places(s->places) || next_of(s->places).offset >= s->records_end) {
                break;
            }
            const place pl = next_of(s->places);
            cur = at_place{pl.offset, !pl.version(), pl.ordinal(), pl.version()};
            if (in_gap) {
                // A version's place says which key it belongs to, not which
                // entry follows: the count of the gap ends at that key.
                close_gap(s, pl.offset, true, pl.ordinal());
                in_gap = false;
                const gap &g = s->gaps.back();
                bool in_part = g.noted && g.first_known && g.first == pl.ordinal() &&
                               s->notes[g.note_at].count == 1 && (pl.version() || g.at_version);
                if (in_part) {
                    ++s->part_failed;  // a record of the key's part, lost and named
                } else if (!pl.version() && !g.at_version) {
                    bytes_between(s);
                }
            }
            chain = true;
        } else if (!s->rux && count_named && more_places(s->places) &&
                   next_of(s->places).offset > cur.offset && !next_of(s->places).version() &&
                   next_of(s->places).ordinal() == cur.ordinal) {
            // A sound index names where the very entry the walk looks for
            // starts: that place rules over the end of the record before
            // it. Entry i+1 starts at or after the end of entry i, and the
            // bytes between (zeros, junk, an older record) are no record.
            cur.offset = next_of(s->places).offset;
        }
        // Every index place at this offset agrees with the walk, or the
        // index is believed over the count of the walk.
        for (; more_places(s->places) && next_of(s->places).offset == cur.offset;
             pass_place(*s, &s->places)) {
            const place pl = next_of(s->places);
            if (!pl.version()) {
                cur.ordinal_known = true;
                cur.ordinal = pl.ordinal();
                cur.key = true;
            }
            cur.version = cur.version || pl.version();
        }
        // The walk holds as many entries as the header counts.
        cur.ordinal_known = cur.ordinal_known && (!s->sound_header || cur.ordinal < s->total);
        s->shown.at(cur.offset);
        read_placed(sf, cur.offset, &p, &key, &value, true);
        bool key_record = p.claimed && (cur.key || cur.after_index ||
                                        (!cur.version && (p.rec.key_len != 0 || p.rec.aux != 0)));
        if (!p.claimed && sf.size - cur.offset < record_header_size) {
            open_gap(s, cur, "the file ends");
            close_gap(s, sf.size, false, 0);
            chain = false;
            break;
        }
        // Just past a key's versions may stand its version index. One of
        // four entries is as long as a record header and sealed by the same
        // sum, so it reads as a claimed record: where its first entry names a
        // version just walked, it is tried as the index first.
        bool after_versions = s->rux && !s->pending.empty() && !cur.key && !cur.after_index;
        if (p.claimed && after_versions && names_pending(*s, cur.offset)) {
            uint64_t next = 0;
            if (version_index_at(s, cur.offset, &next)) {
                cur.offset = next;
                cur.after_index = true;
                floor = next;
                continue;
            }
        }
        if (!p.claimed) {
            uint64_t next = 0;
            // Just past a version index stands its key's record.
            if (after_versions && version_index_at(s, cur.offset, &next)) {
                cur.offset = next;
                cur.after_index = true;
                floor = next;
                continue;
            }
            // After a key's versions its version index may stand here: the
            // gap says what is missing. Where a sound version index names
            // the place, a version is lost there, whatever follows.
            size_t note_at = s->notes.size();
            if (cur.version) {
                lose_entry(s, cur, p, key);
            } else if (!after_versions) {
                lose_entry(s, cur, p, key);
                lose_with_key(s);
            }
            open_gap(s, cur, nimr2str(p.err));
            s->gaps.back().noted =
                (cur.version || !after_versions) && s->notes.size() == note_at + 1;
            s->gaps.back().note_at = note_at;
            s->gaps.back().at_version = cur.version;
            in_gap = true;
            chain = false;
            floor = cur.offset + 1;
            continue;
        }
        if (!s->sound_header) {
            s->claimed_at.push_back(p.offset);
            if (s->rux && key_record) {
                s->keys_at.push_back(p.offset);
            }
        }
        if (!s->rux) {
            take_kv(s, cur, p, key);
        } else if (key_record) {
            take_key(s, cur, p, key);
        } else {
            s->pending.push_back(p);
        }
        floor = p.rec.end();
        if (p.err == ZH_TRUNCATED) {
            chain = false;
            at_place after = cur;
            after.offset = sf.size;
            after.ordinal += s->rux && !key_record ? 0 : 1;
            open_gap(s, after, "the file ends");
            close_gap(s, sf.size, false, 0);
            break;
        }
        bool counts = !s->rux || key_record;
        cur.offset = p.rec.end();
        cur.ordinal += counts ? 1 : 0;
        cur.version = false;
        count_named = cur.key;
        cur.key = false;
        cur.after_index = false;
    }
    if (in_gap) {
        close_gap(s, s->records_end, false, 0);
    }
    // Cut where a record ends, before the indexes: the rest is gone. A
    // store's indexes follow its records, so without a header a file that
    // ends where a record does was cut too.
    bool before_indexes = s->sound_header ? sf.size < sf.hdr.base_index : cur.offset > header_size;
    if (chain && cur.offset >= sf.size && before_indexes) {
        open_gap(s, cur, "the file ends");
        close_gap(s, sf.size, false, 0);
    }
    // Keys of a shared-database store whose records never came: their
    // versions go with them.
    if (!s->pending.empty()) {
        s->met_versions.emplace_back(cur.ordinal, s->pending.size());
    }
    s->pending.clear();
}

// ---- what the walk did not find ----

bool by_ordinal(const kept &a, const kept &b) {
    return a.ordinal < b.ordinal;
}

// Records of a section found out of key order: those that every longest
// run in ascending key order holds are kept, the others are damage. One
// that breaks the order (a record lying in unused bytes, say) goes rather
// than every sound record after it; where two could stand in one place
// (two of one key, or either of two), neither is kept, as which is the
// entry cannot be told.
void hold_order(salvage *s) {
    std::vector<bool> keep(s->found.size(), true);
    for (size_t from = 0; from < s->found.size();) {
        const char *section = section_of(*s, s->found[from].ordinal);
        size_t to = from;
        while (to < s->found.size() && section_of(*s, s->found[to].ordinal) == section) {
            ++to;
        }
        size_t m = to - from;
        // Keys are read back: a section in order holds one at a time, one
        // out of order holds its keys for the runs.
        size_t rise = 1;
        bytes last = key_of(*s, s->found[from]);
        while (rise < m) {
            bytes next = key_of(*s, s->found[from + rise]);
            if (compare_bytes(last, next) >= 0) {
                break;
            }
            last = std::move(next);
            ++rise;
        }
        if (rise >= m) {
            from = to;
            continue;  // in order, as every store as written is
        }
        std::vector<bytes> keys;
        for (size_t i = 0; i < m; ++i) {
            keys.push_back(key_of(*s, s->found[from + i]));
        }
        auto key = [&](size_t i) -> const bytes & { return keys[i]; };
        // The longest ascending run ending at each record, and starting at
        // it; tails[L - 1] is the record that ends (starts) the best run of
        // length L so far.
        std::vector<uint64_t> ends(m);
        std::vector<uint64_t> starts(m);
        std::vector<size_t> tails;
        for (size_t i = 0; i < m; ++i) {
            auto at = std::lower_bound(tails.begin(), tails.end(), i, [&](size_t t, size_t k) {
                return compare_bytes(key(t), key(k)) < 0;
            });
            ends[i] = static_cast<uint64_t>(at - tails.begin()) + 1;
            if (at == tails.end()) {
                tails.push_back(i);
            } else {
                *at = i;
            }
        }
        tails.clear();  // from the end: the highest first key of each length
        for (size_t i = m; i-- > 0;) {
            auto at = std::lower_bound(tails.begin(), tails.end(), i, [&](size_t t, size_t k) {
                return compare_bytes(key(t), key(k)) > 0;
            });
            starts[i] = static_cast<uint64_t>(at - tails.begin()) + 1;
            if (at == tails.end()) {
                tails.push_back(i);
            } else {
                *at = i;
            }
        }
        uint64_t longest = 0;
        for (size_t i = 0; i < m; ++i) {
            longest = std::max(longest, ends[i]);
        }
        std::vector<uint64_t> at_length(static_cast<size_t>(longest) + 1, 0);
        for (size_t i = 0; i < m; ++i) {
            if (ends[i] + starts[i] - 1 == longest) {
                ++at_length[static_cast<size_t>(ends[i])];
            }
        }
        for (size_t i = 0; i < m; ++i) {
            keep[from + i] =
                ends[i] + starts[i] - 1 == longest && at_length[static_cast<size_t>(ends[i])] == 1;
        }
        from = to;
    }
    size_t out = 0;
    for (size_t i = 0; i < s->found.size(); ++i) {
        const kept k = s->found[i];
        if (keep[i]) {
            s->found[out++] = k;
            continue;
        }
        bytes key = key_of(*s, k);
        s->lost_entries.push_back(missing{k.ordinal, true, key});
        note n = key_note(k, key, "lost");
        n.offset = k.offset;
        const kept_versions *kv = s->rux ? versions_of(*s, k) : nullptr;
        n.count = 1 + (kv != nullptr ? kv->count : 0);  // a key goes with its versions
        n.text = nimr2str(ZH_INDEX_ORDER);
        add_note(s, std::move(n));
    }
    s->found.resize(out);
}

// The nearest sound keys around entry `ordinal` in its section.
void bounds_of(const salvage &s, uint64_t first, uint64_t last, bound *lo, bound *hi) {
    const char *section = section_of(s, first);
    auto after = std::partition_point(s.found.begin(), s.found.end(),
                                      [&](const kept &k) { return k.ordinal < first; });
    if (after != s.found.begin() && section_of(s, (after - 1)->ordinal) == section) {
        *lo = bound{true, key_of(s, *(after - 1))};
    }
    auto next = std::partition_point(s.found.begin(), s.found.end(),
                                     [&](const kept &k) { return k.ordinal <= last; });
    if (next != s.found.end() && section_of(s, next->ordinal) == section) {
        *hi = bound{true, key_of(s, *next)};
    }
}

// Entries the header counts and the walk never reached, in runs, each
// split where the base ends and the view begins.
void count_unseen(salvage *s) {
    if (!s->sound_header) {
        for (const gap &g : s->gaps) {
            if (g.to > g.from + 1 || g.why == "the file ends") {
                note n;
                n.section = "records";
                n.offset = g.from;
                // The record that opened the gap counts on its own line:
                // the gap adds none of its own (L is the least number lost).
                bool counted = std::any_of(s->notes.begin(), s->notes.end(), [&](const note &o) {
                    return std::string(o.what) == "lost" && o.offset == g.from && o.count != 0;
                });
                n.count = counted ? 0 : 1;
                n.text = g.why == "the file ends" ? "the file ends; how many records is unknown"
                                                  : "no proven place after it; how many records "
                                                    "is unknown";
                add_note(s, std::move(n));
            }
        }
        return;
    }
    std::vector<bool> seen(static_cast<size_t>(s->total), false);
    for (const kept &k : s->found) {
        seen[static_cast<size_t>(k.ordinal)] = true;
    }
    for (const missing &m : s->lost_entries) {
        if (m.ordinal < s->total) {
            seen[static_cast<size_t>(m.ordinal)] = true;
        }
    }
    std::sort(s->found.begin(), s->found.end(), by_ordinal);
    std::sort(s->inside.begin(), s->inside.end());
    size_t gi = 0;
    for (uint64_t i = 0; i < s->total;) {
        if (seen[static_cast<size_t>(i)]) {
            ++i;
            continue;
        }
        uint64_t j = i;
        uint64_t split = base_count(*s);
        while (j + 1 < s->total && !seen[static_cast<size_t>(j + 1)] &&
               (s->rux || j + 1 != split)) {
            ++j;
        }
        // Gaps come in the walk's order: the last that starts at or before
        // the run and has not ended holds it.
        std::string why = "not found";
        while (gi < s->gaps.size() && (!s->gaps[gi].first_known || s->gaps[gi].first <= i)) {
            ++gi;
        }
        if (gi != 0) {
            const gap &g = s->gaps[gi - 1];
            if (g.first_known && (!g.next_known || g.next > i)) {
                why = g.why == "the file ends" ? g.why : "no proven place leads to it";
            }
        }
        if (std::binary_search(s->inside.begin(), s->inside.end(), i)) {
            why = "its index entry lies inside the record before it";
        }
        note n;
        n.placed = true;
        n.ordinal = i;
        n.last = j;
        n.count = j - i + 1;
        n.range = true;
        bounds_of(*s, i, j, &n.lo, &n.hi);
        // A shared-database key's versions stand before its record: of keys
        // the walk never reached, only the versions it met are counted.
        n.text = s->rux ? why + "; how many versions is unknown" : why;
        add_note(s, std::move(n));
        s->lost_entries.push_back(missing{i, false, {}, j});
        i = j + 1;
    }
}

// Each version met and not written counts one, on the line that loses the
// key it goes with (the nearest before it where none names that key).
void count_met_versions(salvage *s) {
    for (const auto &[ordinal, count] : s->met_versions) {
        note *with = nullptr;
        for (note &n : s->notes) {
            bool lost = std::string(n.what) == "lost";
            if (lost && (!n.placed || n.ordinal <= ordinal)) {
                with = &n;
            }
            if (lost && n.placed && n.ordinal <= ordinal && ordinal <= n.last) {
                break;
            }
        }
        if (with != nullptr) {
            with->count += count;
            s->lost += count;
        }
    }
}

// ---- older values ----

// A key range that a lost view entry could hold: (lo, hi), or one key.
struct hidden {
    bool exact = false;
    bytes key;
    bound lo;
    bound hi;
};

// With a sound header: each view entry lost hides its key, or, unknown, the
// keys between the sound view keys around it.
std::vector<hidden> view_losses(const salvage &s) {
    std::vector<hidden> out;
    for (const missing &m : s.lost_entries) {
        if (m.ordinal < base_count(s)) {
            continue;
        }
        hidden h;
        h.exact = m.key_known;
        h.key = m.key;
        if (!h.exact) {
            bounds_of(s, m.ordinal, std::max(m.ordinal, m.last), &h.lo, &h.hi);
        }
        out.push_back(h);
    }
    return out;
}

// Without a header a store may have been a view. A gap after the first
// entry of the view hides the keys between the view keys around it; any
// other gap may hold the start of the view, whose entries lie below the
// next key found after it, unless a base entry found after it shows that
// the view starts later.
std::vector<hidden> headerless_losses(const salvage &s) {
    std::vector<hidden> out;
    // found is in file order: the walk takes records as they lie.
    auto first_after = [&](uint64_t off) {
        return std::partition_point(s.found.begin(), s.found.end(),
                                    [&](const kept &k) { return k.offset <= off; });
    };
    auto hide_at = [&](uint64_t off, bool key_known, const bytes &key) {
        auto next = first_after(off);
        bool next_in_view = next != s.found.end() && next->ordinal >= base_count(s);
        bool prev_in_view = next != s.found.begin() && (next - 1)->ordinal >= base_count(s);
        if (s.split_known && next != s.found.end() && !next_in_view) {
            return;  // a base entry follows: this lies in the base
        }
        hidden h;
        h.exact = key_known;
        h.key = key;
        if (prev_in_view) {
            h.lo = bound{true, key_of(s, *(next - 1))};
        }
        if (next != s.found.end()) {
            h.hi = bound{true, key_of(s, *next)};
        }
        out.push_back(h);
    };
    for (const note &n : s.notes) {
        if (std::string(n.what) == "lost" &&
            (n.count != 0 || std::string(n.section) == "records")) {
            hide_at(n.offset != 0 ? n.offset : 0, n.key_known, n.key);
        }
    }
    return out;
}

// The hidden keys, for one search per key: single keys sorted, and ranges
// by their low bound with the highest high bound up to each, so a key is
// hidden when the ranges whose low bound lies below it reach past it.
struct hiding_set {
    std::vector<bytes> keys;
    std::vector<hidden> ranges;
    std::vector<bound> reach;

    explicit hiding_set(std::vector<hidden> all) {
        auto less = [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; };
        for (hidden &h : all) {
            if (h.exact) {
                keys.push_back(std::move(h.key));
            } else {
                ranges.push_back(std::move(h));
            }
        }
        std::sort(keys.begin(), keys.end(), less);
        std::sort(ranges.begin(), ranges.end(), [](const hidden &a, const hidden &b) {
            return b.lo.known && (!a.lo.known || compare_bytes(a.lo.key, b.lo.key) < 0);
        });
        for (const hidden &h : ranges) {
            bool higher = reach.empty() || !h.hi.known ||
                          (reach.back().known && compare_bytes(reach.back().key, h.hi.key) < 0);
            reach.push_back(higher ? h.hi : reach.back());
        }
    }
    bool empty() const {
        return keys.empty() && ranges.empty();
    }
    bool hides(const bytes &key) const {
        auto less = [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; };
        if (std::binary_search(keys.begin(), keys.end(), key, less)) {
            return true;
        }
        auto after = std::partition_point(ranges.begin(), ranges.end(), [&](const hidden &h) {
            return !h.lo.known || compare_bytes(h.lo.key, key) < 0;
        });
        if (after == ranges.begin()) {
            return false;
        }
        const bound &hi = reach[static_cast<size_t>(after - ranges.begin()) - 1];
        return !hi.known || compare_bytes(key, hi.key) < 0;
    }
};

void hide_older(salvage *s) {
    if (s->rux || (s->sound_header && !s->view_store)) {
        return;
    }
    if (!s->sound_header && !s->damage) {
        return;
    }
    const hiding_set hiding(s->sound_header ? view_losses(*s) : headerless_losses(*s));
    // A view entry lost with its key known hides that key wherever the
    // walk put the record: in the base, and in the view too, where a
    // record of that key the walk counted as another entry (unused bytes
    // shift the count) is no proof of the current value.
    std::vector<std::pair<bytes, uint64_t>> view_lost;
    for (const missing &m : s->lost_entries) {
        if (m.key_known && m.ordinal >= base_count(*s)) {
            view_lost.emplace_back(m.key, m.ordinal);
        }
    }
    std::sort(view_lost.begin(), view_lost.end(),
              [](const auto &a, const auto &b) { return compare_bytes(a.first, b.first) < 0; });
    auto lost_in_view = [&](const bytes &key, uint64_t ordinal) {
        auto at = std::partition_point(view_lost.begin(), view_lost.end(), [&](const auto &v) {
            return compare_bytes(v.first, key) < 0;
        });
        for (; at != view_lost.end() && compare_bytes(at->first, key) == 0; ++at) {
            if (at->second != ordinal) {
                return true;
            }
        }
        return false;
    };
    if (hiding.empty() && view_lost.empty()) {
        return;
    }
    size_t out = 0;
    for (size_t i = 0; i < s->found.size(); ++i) {
        const kept k = s->found[i];
        bool base = k.ordinal < base_count(*s);
        bytes key = base || !view_lost.empty() ? key_of(*s, k) : bytes{};
        bool older =
            (base && hiding.hides(key)) || (!view_lost.empty() && lost_in_view(key, k.ordinal));
        if (older) {
            note n = key_note(k, key, "older");
            n.count = s->keep_older ? 0 : 1;
            n.text = s->keep_older ? "would show an older value (kept: --keep-older)"
                                   : "would show an older value";
            add_note(s, std::move(n));
        }
        if (!older || s->keep_older) {
            s->found[out++] = k;
        }
    }
    s->found.resize(out);
}

// ---- without a header: where the base ends ----

// The walk of a store whose header is lost ran up to `at` without a
// break, every record's place known: if the bytes from there to the end of
// the file are the base index and the view index of those records (a
// shared-database store's: the index of its key records), the walk has met
// every record, and the indexes say where the base ends.
//
// A group whose checksum fails still shows what it was when all its
// offsets but one are those of the records met: a flipped byte of one
// offset or of its checksum. It is named damaged; any more and the bytes
// are not taken for the index.
bool index_near(const salvage &s, uint64_t at, const uint64_t *offsets, uint64_t n,
                std::vector<std::pair<uint64_t, uint64_t>> *damaged) {
    unsigned char raw[8 * index_group];
    for (uint64_t g = 0; g * index_group < n; ++g) {
        uint64_t first = g * index_group;
        uint64_t in_group = std::min<uint64_t>(index_group, n - first);
        uint64_t off = 0;
        zol2_err err = index_entry(s.sf, at, n, first, &off);
        if (err != 0 && err != ZH_INDEX_CRC) {
            return false;
        }
        if (read_cached(s.sf, at + 8 * first, raw, static_cast<size_t>(8 * in_group)) != 0) {
            return false;
        }
        uint64_t differ = 0;
        for (uint64_t i = 0; i < in_group; ++i) {
            differ += get64(raw + 8 * i) != offsets[first + i] ? 1 : 0;
        }
        if (err == 0 ? differ != 0 : differ > 1 || differ == in_group) {
            return false;
        }
        if (err != 0) {
            damaged->emplace_back(first, first + in_group - 1);
        }
    }
    return n != 0;
}

bool indexes_at_end(salvage *s, uint64_t at) {
    const std::vector<uint64_t> &offsets = s->rux ? s->keys_at : s->claimed_at;
    uint64_t n = offsets.size();
    // Another split may read as the indexes with a group more damaged (its
    // groups straddle the real ones): the split with the fewest damaged
    // groups is taken, and none where two tie. No view and an empty base
    // read the same: the base is taken.
    bool found = false;
    bool tie = false;
    uint64_t best = 0;
    std::vector<std::pair<uint64_t, uint64_t>> best_bad;
    for (uint64_t b = n + 1; b-- > 0;) {
        if ((s->rux && b != n) || (b == 0 && found)) {
            break;  // one index, no view; or all of it the base's, as it reads the same
        }
        if (found && best_bad.empty()) {
            break;  // every group sound: no other split reads so
        }
        uint64_t len = index_bytes(b) + index_bytes(n - b);
        if (at > s->sf.size || s->sf.size - at != len) {
            continue;
        }
        // The view index's first offsets first: one or two reads tell most
        // splits from the right one (one of them may be damaged).
        if (b < n) {
            unsigned char first[16];
            size_t two = b + 1 < n ? 16 : 8;
            if (read_cached(s->sf, at + index_bytes(b), first, two) != 0 ||
                (get64(first) != offsets[static_cast<size_t>(b)] &&
                 (two == 8 || get64(first + 8) != offsets[static_cast<size_t>(b) + 1]))) {
                continue;
            }
        }
        // Each count tried is another index at the same place.
        forget_groups(s->sf);
        std::vector<std::pair<uint64_t, uint64_t>> bad;
        std::vector<std::pair<uint64_t, uint64_t>> view_bad;
        if ((b == 0 || index_near(*s, at, offsets.data(), b, &bad)) &&
            (b == n || index_near(*s, at + index_bytes(b), offsets.data() + b, n - b, &view_bad))) {
            for (auto &r : view_bad) {
                bad.emplace_back(r.first + b, r.second + b);
            }
            if (found && bad.size() == best_bad.size()) {
                tie = true;
            } else if (!found || bad.size() < best_bad.size()) {
                tie = false;
                best = b;
                best_bad = std::move(bad);
            }
            found = true;
        }
    }
    forget_groups(s->sf);
    if (!found || tie) {
        return false;
    }
    s->base_found = best;
    s->split_known = !s->rux;
    std::vector<note> lines;
    for (const auto &r : best_bad) {
        note d;
        d.what = "damaged";
        d.placed = true;
        d.ordinal = r.first;
        d.last = r.second;
        d.text = nimr2str(ZH_INDEX_CRC);
        lines.push_back(std::move(d));
    }
    s->notes.insert(s->notes.begin(), lines.begin(), lines.end());
    return true;
}

// The file was cut inside those indexes: the bytes from `at` to its end
// are how the indexes of the records met begin, so the walk met every
// record too. The split of base and view is known where one split alone
// reads so (the cut lies past the base index's checksums); else *split is
// UINT64_MAX. Each split is tried only where the bytes after its base
// offsets begin as its first group's checksum, so few are built whole.
bool indexes_cut_at(const salvage &s, uint64_t at, uint64_t *split) {
    const std::vector<uint64_t> &offsets = s.rux ? s.keys_at : s.claimed_at;
    const uint64_t n = offsets.size();
    if (n == 0 || at >= s.sf.size || s.sf.size - at >= index_bytes(n) + index_bytes(0) + 4) {
        return false;  // nothing of them, or longer than they can be
    }
    std::vector<unsigned char> cut(static_cast<size_t>(s.sf.size - at));
    if (read_at(s.sf.fd, at, cut.data(), cut.size()) != 0) {
        return false;
    }
    const uint64_t avail = cut.size();
    // A record cut there would begin with its flags word, 0 or 1: the
    // bytes must hold a whole offset that cannot be one.
    if (avail < 8 || get32(cut.data()) <= 1) {
        return false;
    }
    // The offsets, laid out as an index, and how many whole ones the cut
    // bytes hold from the start.
    std::vector<unsigned char> laid(static_cast<size_t>(8 * n));
    for (uint64_t i = 0; i < n; ++i) {
        put64(laid.data() + 8 * i, offsets[static_cast<size_t>(i)]);
    }
    uint64_t k = 0;
    while (k < n && 8 * (k + 1) <= avail &&
           std::memcmp(cut.data() + 8 * k, laid.data() + 8 * k, 8) == 0) {
        ++k;
    }
    if (avail <= 8 * n && std::memcmp(cut.data(), laid.data(), static_cast<size_t>(avail)) == 0) {
        *split = s.rux ? n : UINT64_MAX;  // cut among the first offsets: any split reads so
        return true;
    }
    uint64_t found = 0;
    std::vector<unsigned char> want;
    for (uint64_t b = std::min(k, n); b >= 1; --b) {
        if (s.rux && b != n) {
            break;  // one index
        }
        if (8 * b >= avail) {
            continue;
        }
        unsigned char sum0[4];
        put32(sum0, checksum(laid.data(), static_cast<size_t>(8 * std::min(b, index_group))));
        size_t part = static_cast<size_t>(std::min<uint64_t>(4, avail - 8 * b));
        if (std::memcmp(cut.data() + 8 * b, sum0, part) != 0) {
            continue;
        }
        want.assign(static_cast<size_t>(index_bytes(b) + index_bytes(n - b)), 0);
        std::memcpy(want.data(), laid.data(), static_cast<size_t>(8 * b));
        seal_index(want.data(), b);
        unsigned char *view = want.data() + index_bytes(b);
        std::memcpy(view, laid.data() + 8 * b, static_cast<size_t>(8 * (n - b)));
        seal_index(view, n - b);
        if (avail < want.size() &&
            std::memcmp(cut.data(), want.data(), static_cast<size_t>(avail)) == 0) {
            *split = b;
            ++found;
        }
    }
    if (found > 1) {
        *split = UINT64_MAX;
    }
    return found != 0;
}

// Without a header, the base is the first run of keys in order; a key not
// above the one before starts the view.
void split_headerless(salvage *s) {
    uint64_t met = s->rux ? s->keys_at.size() : s->claimed_at.size();
    // The walk ran without a break up to where it stopped, and every
    // record's place there is known: the indexes may stand there.
    // A shared-database key index of four offsets is as long as a record
    // header and its checksum is over the same 32 bytes, so the walk may
    // take it for a key whose header holds and that runs past the end.
    bool index_as_key = false;
    if (s->rux && s->gaps.size() == 1 && s->gaps[0].from == s->sf.size && !s->notes.empty() &&
        !s->keys_at.empty()) {
        const note &n = s->notes.back();
        index_as_key = std::string(n.what) == "lost" && n.placed && n.ordinal + 1 == met &&
                       n.offset == s->keys_at.back() && n.text == "the file ends inside it";
    }
    if (index_as_key) {
        uint64_t at = s->keys_at.back();
        note read = s->notes.back();
        s->keys_at.pop_back();
        s->notes.pop_back();
        if (indexes_at_end(s, at)) {
            s->gaps.clear();
            s->lost -= 1;
            s->lost_entries.erase(
                std::remove_if(s->lost_entries.begin(), s->lost_entries.end(),
                               [&](const missing &m) { return m.ordinal >= met - 1; }),
                s->lost_entries.end());
            s->damage = !s->notes.empty();
            return;
        }
        s->keys_at.push_back(at);  // not the indexes: as the walk read it
        s->notes.push_back(std::move(read));
    }
    if (s->gaps.size() == 1 && s->gaps[0].first_known && s->gaps[0].first == met) {
        uint64_t at = s->gaps[0].from;
        std::vector<note> kept_notes;
        uint64_t lost = s->lost;
        for (const note &n : s->notes) {
            if (std::string(n.what) == "lost" && n.offset == at) {
                lost -= n.count;
                continue;  // the indexes, not a record
            }
            kept_notes.push_back(n);
        }
        s->notes.swap(kept_notes);
        uint64_t split = 0;
        bool whole = indexes_at_end(s, at);
        if (whole || indexes_cut_at(*s, at, &split)) {
            s->gaps.clear();
            s->lost = lost;
            s->lost_entries.erase(
                std::remove_if(s->lost_entries.begin(), s->lost_entries.end(),
                               [&](const missing &m) { return m.ordinal >= met; }),
                s->lost_entries.end());
            s->damage = !s->notes.empty();
            if (whole || s->rux || split != UINT64_MAX) {
                s->base_found = whole ? s->base_found : split;
                s->split_known = !s->rux;
                return;
            }
        } else {
            s->notes.swap(kept_notes);
        }
    }
    if (s->rux) {
        return;
    }
    bytes last;
    for (size_t i = 0; i < s->found.size(); ++i) {
        bytes key = key_of(*s, s->found[i]);
        if (i != 0 && compare_bytes(last, key) >= 0) {
            s->base_found = s->found[i].ordinal;
            s->split_known = true;
            break;
        }
        last = std::move(key);
    }
}

// ---- unproven candidates ----

// Bytes of the file read ahead for the look through a gap, which tries
// every offset.
constexpr size_t chunk_size = 1 << 16;
struct scan_window {
    uint64_t start = 0;
    std::vector<unsigned char> bytes;
};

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
    w->bytes.resize(n);
    if (read_at(sf.fd, off, w->bytes.data(), n) == 0) {
        return w->bytes.data();
    }
    w->bytes.clear();
    return nullptr;
}

// The next offset from off, before to, whose header checksum holds, judged
// chunk by chunk; to when there is none. A header's flags word has a zero
// second byte, so only the offsets before zero bytes are tried, and a run
// of zeros only at its end (a header of zeros is none).
uint64_t next_candidate(const store_file &sf, uint64_t off, uint64_t to, scan_window *w,
                        record *r) {
    while (off < to && to - off >= record_header_size) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(to - off, chunk_size + record_header_size));
        const unsigned char *base = window_bytes(sf, w, off, n, to);
        if (base == nullptr) {
            return to;
        }
        size_t last = std::min(n - record_header_size, chunk_size - 1);
        for (size_t i = 0; i <= last;) {
            const void *zero = std::memchr(base + i + 1, 0, last + 1 - i);
            if (zero == nullptr) {
                break;
            }
            size_t at = static_cast<size_t>(static_cast<const unsigned char *>(zero) - base) - 1;
            size_t run = at;
            while (run < n && base[run] == 0) {
                ++run;
            }
            if (run - at > record_header_size) {
                i = run - record_header_size;
                continue;
            }
            if (could_be_header(base + at) && claim_header(base + at, off + at, r)) {
                return off + at;
            }
            i = at + 1;
        }
        off += last + 1;
    }
    return to;
}

// The next offset at or past off that holds data, skipping holes.
uint64_t next_data(const store_file &sf, uint64_t off, uint64_t end) {
    off_t at = ::lseek(sf.fd, static_cast<off_t>(off), SEEK_DATA);
    if (at < 0) {
        return errno == ENXIO ? end : off;
    }
    return std::max(off, static_cast<uint64_t>(at));
}

// Looks through each gap for records whose header holds; each claims its
// bytes, so no byte is hashed as a value twice.
void look_through_gaps(salvage *s) {
    bytes key;
    bytes value;
    // The gaps are shown as one whole of their own, in the order scanned.
    uint64_t whole = 0;
    for (const gap &gp : s->gaps) {
        whole += gp.to - gp.from;
    }
    s->shown.phase("bytes", whole);
    uint64_t before = 0;
    for (size_t g = 0; g < s->gaps.size(); ++g) {
        const gap &gp = s->gaps[g];
        scan_window w;
        uint64_t off = next_data(s->sf, gp.from + 1, gp.to);
        while (off < gp.to) {
            s->shown.at(before + (off - gp.from));
            record r;
            uint64_t at = next_candidate(s->sf, off, gp.to, &w, &r);
            if (at >= gp.to) {
                break;
            }
            if (r.end() > gp.to) {
                off = at + 1;  // a claim past the gap would take a proven record's bytes
                continue;
            }
            placed_record p;
            read_placed(s->sf, at, &p, &key, &value, true);
            candidate c;
            c.rec = p.rec;
            c.key = key;
            c.whole = p.err == 0 && (s->rux ? p.rec.key_len != 0 : true);
            c.gap = g;
            if (p.err == 0) {
                s->candidates.push_back(std::move(c));
            }
            off = r.end();
        }
        before += gp.to - gp.from;
    }
}

// Names each candidate and whether its back-to-back chain ends exactly on
// the proven place that closes its gap; takes the whole ones with
// --take-unproven, where its gap lies in one known section between the
// keys around it.
template <typename T>
bool by_first_then_key(const std::pair<T, bytes> &a, const std::pair<T, bytes> &b) {
    return a.first != b.first ? a.first < b.first : compare_bytes(a.second, b.second) < 0;
}

// A record written from a gap was counted among the entries not found
// there: the range line that counted it counts one less, and goes when it
// counts none.
void uncount_taken(salvage *s, uint64_t first, uint64_t last) {
    for (size_t i = 0; i < s->notes.size(); ++i) {
        note &n = s->notes[i];
        if (n.range && n.count != 0 && n.ordinal <= last && first <= n.last) {
            --n.count;
            --s->lost;
            if (n.count == 0) {
                s->notes.erase(s->notes.begin() + static_cast<long>(i));
            }
            return;
        }
    }
}

void name_each(salvage *s) {
    // The candidates' keys, by gap, and the keys found that are also a
    // candidate's, by section: one search each, and no more held than the
    // candidates.
    std::vector<std::pair<size_t, bytes>> in_gap;
    std::vector<bytes> wanted;
    for (const candidate &c : s->candidates) {
        in_gap.emplace_back(c.gap, c.key);
        wanted.push_back(c.key);
    }
    std::sort(in_gap.begin(), in_gap.end(), by_first_then_key<size_t>);
    auto less = [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; };
    std::sort(wanted.begin(), wanted.end(), less);
    std::vector<std::pair<bool, bytes>> found_keys;
    for (const kept &k : s->found) {
        bytes key = key_of(*s, k);
        if (std::binary_search(wanted.begin(), wanted.end(), key, less)) {
            found_keys.emplace_back(k.ordinal >= base_count(*s), std::move(key));
        }
    }
    std::sort(found_keys.begin(), found_keys.end(), by_first_then_key<bool>);
    std::vector<kept> taken_list;
    std::vector<bool> ends(s->candidates.size(), false);
    for (size_t i = s->candidates.size(); i-- > 0;) {
        const candidate &c = s->candidates[i];
        bool next = i + 1 < s->candidates.size() && s->candidates[i + 1].gap == c.gap &&
                    s->candidates[i + 1].rec.offset == c.rec.end();
        ends[i] = next ? ends[i + 1] : c.rec.end() == s->gaps[c.gap].to;
    }
    for (size_t i = 0; i < s->candidates.size(); ++i) {
        const candidate &c = s->candidates[i];
        const gap &g = s->gaps[c.gap];
        note n;
        n.what = "unproven";
        n.offset = c.rec.offset;
        n.key_known = true;
        n.key = c.key;
        n.text = ends[i] ? "its chain ends on a proven place" : "its chain ends on no proven place";
        bool section_known = s->sound_header && g.first_known && !s->rux;
        uint64_t last = g.next_known ? g.next - 1 : s->total - 1;
        bool one_section = section_known && g.first < s->total &&
                           std::string(section_of(*s, g.first)) == section_of(*s, last);
        bool taken = false;
        if (s->take_unproven && one_section && c.whole) {
            bound lo;
            bound hi;
            bounds_of(*s, g.first, last, &lo, &hi);
            bool inside = (!lo.known || compare_bytes(lo.key, c.key) < 0) &&
                          (!hi.known || compare_bytes(c.key, hi.key) < 0);
            // A key found twice (an older copy inside a value, say) is
            // neither one's.
            bool view = g.first >= base_count(*s);
            auto same = std::equal_range(in_gap.begin(), in_gap.end(), std::make_pair(c.gap, c.key),
                                         by_first_then_key<size_t>);
            bool twin = std::binary_search(found_keys.begin(), found_keys.end(),
                                           std::make_pair(view, c.key), by_first_then_key<bool>) ||
                        same.second - same.first > 1;
            if (inside && !twin) {
                // Its ordinal names its section; its place among the
                // entries is its key's.
                taken_list.push_back(kept{g.first, c.rec.offset});
                taken = true;
                uncount_taken(s, g.first, last);
            }
        }
        n.text += taken ? "; written (--take-unproven)" : "";
        s->damage = true;
        s->notes.push_back(std::move(n));
    }
    s->found.insert(s->found.end(), taken_list.begin(), taken_list.end());
}

void name_candidates(salvage *s) {
    if (!s->candidates.empty()) {
        name_each(s);
    }
    // Sorted already, unless a candidate was taken: a stable sort of a
    // sorted deque would only take memory.
    if (!std::is_sorted(s->found.begin(), s->found.end(), by_ordinal)) {
        std::stable_sort(s->found.begin(), s->found.end(), by_ordinal);
    }
}

// ---- what is written ----

// Values are copied from DAMAGED to NEW in pieces of this size: a value
// of any length costs no more memory than one piece.
constexpr size_t piece_size = size_t{1} << 16;

// Copies a kept record's value into the record begun in vs and ends it;
// the value must still match its checksum (`bad` where it does not).
zol2_err copy_value(const salvage &s, store_build *b, value_stream *vs, const record &r,
                    zol2_err bad, std::vector<unsigned char> *piece) {
    zol2_err err = 0;
    for (uint64_t done = 0; err == 0 && done < r.value_len;) {
        auto n = static_cast<size_t>(std::min<uint64_t>(piece_size, r.value_len - done));
        const unsigned char *p = nullptr;
        err = read_span(s.sf, r.value_offset() + done, n, piece->data(), &p);
        if (err == 0) {
            err = stream_value(&b->w, vs, p, n);
        }
        done += n;
    }
    if (err == 0) {
        err = stream_end(&b->w, vs);
    }
    return err == 0 && vs->r.value_crc != r.value_crc ? bad : err;
}

// Writes one kept entry: a key-value record, or a shared-database key with
// its versions.
zol2_err write_kept(const salvage &s, store_build *b, const kept &k, const bytes &key,
                    std::vector<unsigned char> *piece) {
    record r = record_of(s, k.offset);
    value_stream vs;
    if (!s.rux) {
        zol2_err err = build_entry_begin(b, r.deleted(), key.data(), r.key_len, &vs);
        return err != 0 ? err : copy_value(s, b, &vs, r, ZH_VALUE_CRC, piece);
    }
    const kept_versions *kv = versions_of(s, k);
    for (uint64_t i = 0; kv != nullptr && i < kv->count; ++i) {
        record v = record_of(s, s.version_at[static_cast<size_t>(kv->first + i)]);
        zol2_err err = build_version_begin(b, v.number, v.deleted(), &vs);
        if (err == 0) {
            err = copy_value(s, b, &vs, v, ZH_VERSION_CRC, piece);
        }
        if (err != 0) {
            return err;
        }
    }
    return build_key(b, key.data(), r.key_len);
}

// The entries of one section (the view's or not), in key order: as they
// stand where they already are, as the walk finds them; else sorted, which
// holds their keys.
zol2_err write_section(const salvage &s, store_build *b, bool view) {
    auto in_section = [&](const kept &k) {
        return !s.rux && k.ordinal >= base_count(s) ? view : !view;
    };
    bool in_order = true;
    bytes last;
    bool any = false;
    for (const kept &k : s.found) {
        if (in_section(k)) {
            bytes key = key_of(s, k);
            in_order = !any || compare_bytes(last, key) <= 0;
            if (!in_order) {
                break;
            }
            last = std::move(key);
            any = true;
        }
    }
    std::vector<unsigned char> piece(piece_size);
    zol2_err err = 0;
    if (in_order) {
        for (size_t i = 0; err == 0 && i < s.found.size(); ++i) {
            if (in_section(s.found[i])) {
                err = write_kept(s, b, s.found[i], key_of(s, s.found[i]), &piece);
            }
        }
        return err;
    }
    std::vector<std::pair<bytes, const kept *>> sorted;
    for (const kept &k : s.found) {
        if (in_section(k)) {
            sorted.emplace_back(key_of(s, k), &k);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &c) {
        return compare_bytes(a.first, c.first) < 0;
    });
    for (size_t i = 0; err == 0 && i < sorted.size(); ++i) {
        err = write_kept(s, b, *sorted[i].second, sorted[i].first, &piece);
    }
    return err;
}

// NEW, written in full under a temporary name; build_place puts it where
// it belongs.
zol2_err write_store(const salvage &s, store_build *b, const std::string &target) {
    file_header h = s.sf.hdr;
    h.flags = 0;
    bool any_view = !s.rux && std::any_of(s.found.begin(), s.found.end(), [&](const kept &k) {
        return k.ordinal >= base_count(s);
    });
    bool view = s.view_store || (!s.sound_header && any_view);
    zol2_err err = build_begin(b, target, h);
    if (err == 0) {
        err = write_section(s, b, false);
    }
    if (err == 0 && view) {
        err = build_view(b);
        if (err == 0) {
            err = write_section(s, b, true);
        }
    }
    if (err == 0) {
        err = build_finish(b);
    } else {
        build_abort(b);
    }
    return err;
}

uint64_t records_of(const salvage &s) {
    uint64_t n = 0;
    for (const kept &k : s.found) {
        const kept_versions *kv = s.rux ? versions_of(s, k) : nullptr;
        n += s.rux ? (kv != nullptr ? kv->count : 0) + 1 : 1;
    }
    return n;
}

// ---- opening ----

// Opens DAMAGED. A header whose own checksum holds is trusted for kind,
// params, view bit, tokens and counts even when its indexes cannot be read
// (a cut file); else the kind comes from --kind and the params are the
// defaults.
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
        head->text += "; its indexes unread, kind, parameters and counts from the header";
        return 0;
    }
    if (kind == nullptr) {
        return ZH_HEADER_CRC;
    }
    s->sound_header = false;
    s->sf.hdr = file_header{};
    s->sf.hdr.type = kind->type;
    s->sf.hdr.params = default_params;
    // Only a key-value store has a view.
    head->text += std::string("; kind ") + kind->name + " from --kind, default parameters" +
                  (is_rux_type(kind->type) ? "" : ", a view where the records show one");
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

// The section a line names, and its key# (0 where the line has none).
const char *section_named(const salvage &s, const note &n) {
    return n.placed ? section_of(s, n.ordinal) : n.section;
}
uint64_t first_no(const salvage &s, const note &n) {
    return n.placed && std::string(n.what) != "older" ? entry_no(s, n.ordinal) : 0;
}
uint64_t last_no(const salvage &s, const note &n) {
    return n.placed && std::string(n.what) != "older" ? entry_no(s, n.last) : 0;
}

// The bounds name the keys around a range of entries; a single entry has
// none, even where the versions met with it make its count more than one.
bool shows_bounds(const salvage &s, const note &n) {
    uint64_t first = first_no(s, n);
    return n.range && n.count > 1 && (first == 0 || last_no(s, n) != first);
}

void print_note(std::FILE *f, const salvage &s, const note &n) {
    std::string what = n.what;
    if (what == "header") {
        std::fprintf(f, "header: %s\n", n.text.c_str());
        return;
    }
    std::fprintf(f, "%s:", n.what);
    if (what == "unproven") {
        std::fputc(' ', f);
        put_desc_bytes(f, n.key);
        std::fprintf(f, " at %llu: %s\n", static_cast<unsigned long long>(n.offset),
                     n.text.c_str());
        return;
    }
    const char *section = section_named(s, n);
    std::fprintf(f, " %s", section);
    uint64_t first = first_no(s, n);
    uint64_t last = last_no(s, n);
    if (first != 0 && last != first) {
        std::fprintf(f, " key# %llu-%llu", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(last));
    } else if (first != 0) {
        std::fprintf(f, " key# %llu", static_cast<unsigned long long>(first));
    } else if (!n.placed && n.offset != 0) {
        std::fprintf(f, std::string(n.section) == "records" ? " from %llu" : " at %llu",
                     static_cast<unsigned long long>(n.offset));
    }
    if (n.key_known) {
        std::fputc(' ', f);
        put_desc_bytes(f, n.key);
    }
    if (n.in_version) {
        std::fprintf(f, " version %llu", static_cast<unsigned long long>(n.version));
    } else if (n.version_at != 0) {
        std::fprintf(f, " version at %llu", static_cast<unsigned long long>(n.version_at));
    }
    if (shows_bounds(s, n)) {
        std::fputs(" between ", f);
        put_bound(f, n.lo, "the start");
        std::fputs(" and ", f);
        put_bound(f, n.hi, "the end");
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

void print_note_json(std::FILE *f, const salvage &s, const note &n) {
    std::fputs("{\"what\": ", f);
    put_json_string(f, n.what);
    std::fputs(", \"section\": ", f);
    std::string what = n.what;
    put_json_string(f, what == "header" || what == "unproven" ? what : section_named(s, n));
    std::fprintf(f,
                 ", \"entry\": %llu, \"last\": %llu, \"offset\": %llu, \"count\": %llu, "
                 "\"key\": ",
                 static_cast<unsigned long long>(first_no(s, n)),
                 static_cast<unsigned long long>(last_no(s, n)),
                 static_cast<unsigned long long>(n.offset),
                 static_cast<unsigned long long>(n.count));
    put_json_bytes_or_null(f, n.key_known, n.key);
    if (n.in_version) {
        std::fprintf(f, ", \"version\": %llu", static_cast<unsigned long long>(n.version));
    } else if (n.version_at != 0) {
        std::fprintf(f, ", \"version_at\": %llu", static_cast<unsigned long long>(n.version_at));
    }
    if (shows_bounds(s, n)) {
        std::fputs(", \"after\": ", f);
        put_json_bytes_or_null(f, n.lo.known, n.lo.key);
        std::fputs(", \"before\": ", f);
        put_json_bytes_or_null(f, n.hi.known, n.hi.key);
    }
    std::fputs(", \"text\": ", f);
    put_json_string(f, n.text);
    std::fputc('}', f);
}

// The report, on the stream it goes to; false when it could not be
// written.
bool report(const cmd_io &io, const salvage &s, const cmd_words &w) {
    const char *target = w.args[1];
    std::FILE *f = w.has("--json") ? io.out : io.err;
    if (w.has("--json")) {
        std::fputs("{", f);
        put_json_name(f, "store", w.args[0]);
        std::fputs(", ", f);
        put_json_name(f, "new", target);
        std::fputs(", \"notes\": [", f);
        const char *sep = "\n    ";
        for (const note &n : s.notes) {
            std::fputs(sep, f);
            print_note_json(f, s, n);
            sep = ",\n    ";
        }
        std::fprintf(f, "%s], \"written\": %llu, \"lost\": %llu, \"lines\": %llu}\n",
                     s.notes.empty() ? "" : "\n  ", static_cast<unsigned long long>(records_of(s)),
                     static_cast<unsigned long long>(s.lost),
                     static_cast<unsigned long long>(s.notes.size()));
    } else {
        for (const note &n : s.notes) {
            print_note(f, s, n);
        }
        std::fprintf(f, "%s: %llu records written, %llu lost\n", target,
                     static_cast<unsigned long long>(records_of(s)),
                     static_cast<unsigned long long>(s.lost));
    }
    return std::fflush(f) == 0 && std::ferror(f) == 0;
}

const store_kind *kind_option(const cmd_words &w) {
    for (const std::string &o : w.options) {
        if (o.rfind("--kind=", 0) == 0) {
            return kind_named(o.substr(7));
        }
    }
    return nullptr;
}

void read_damaged(salvage *s) {
    const file_header &h = s->sf.hdr;
    s->rux = is_rux_type(h.type);
    s->view_store = s->sound_header && (h.flags & store_flag_view) != 0;
    s->total = s->sound_header ? h.base_count + h.view_count : 0;
    s->records_end = s->sound_header ? std::min(h.base_index, s->sf.size) : s->sf.size;
    read_places(s);
    walk(s);
    if (!s->sound_header) {
        split_headerless(s);
    }
    hold_order(s);
    count_unseen(s);
    count_met_versions(s);
    look_through_gaps(s);
    name_candidates(s);
    hide_older(s);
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
    store_build b;
    try {
        s->shown.phase("bytes", s->sf.size);
        read_damaged(s);
        s->shown.end();
        if (std::string(head.what) == "header") {
            s->notes.insert(s->notes.begin(), head);
            s->damage = true;
        }
        err = write_store(*s, &b, target);
    } catch (const read_back_failed &e) {
        // Read whole by the walk, and no longer: the store changed.
        build_abort(&b);
        close_store_file(&s->sf);
        fail(io, w.args[0], e.err);
        return exit_trouble;
    } catch (const std::exception &) {
        build_abort(&b);
        err = ZH_NO_MEMORY;
    }
    close_store_file(&s->sf);
    if (err != 0) {
        fail(io, w.args[1], err);
        return exit_trouble;
    }
    // NEW takes its name only once the report is out: on trouble nothing
    // is written.
    if (!report(io, *s, w)) {
        build_abort(&b);
        complain(io, "write error");
        return exit_trouble;
    }
    err = build_place(&b);
    if (err != 0) {
        fail(io, w.args[1], err);
        return exit_trouble;
    }
    return s->damage ? exit_data : exit_ok;
}

int zol2store_salvage(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv,
                    {"--json", "--keep-older", "--take-unproven", "--kind=KIND", "--progress",
                     "--no-progress"},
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
    s.take_unproven = w.has("--take-unproven");
    return run_salvage(io, &s, w, from, target);
}

}  // namespace

const command salvage_command{
    "salvage",
    "salvage [--json] [--keep-older] [--take-unproven] [--kind=KIND] [--progress] DAMAGED NEW   "
    "copy what is sound into NEW",
    zol2store_salvage, true};

}  // namespace zol2host
