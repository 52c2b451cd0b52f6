// zol2store salvage: the walk over the records from each proven place,
// what it keeps and what it loses, and the gaps no proven place leads into.

#include <algorithm>
#include <string>
#include <vector>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

// ---- the walk ----

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace zol2host::salvaging
