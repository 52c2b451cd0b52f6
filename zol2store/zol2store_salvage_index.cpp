// zol2store salvage: the places the indexes prove, listed or read as the
// walk goes, and, in a store whose header is lost, where the base ends by
// the indexes that follow its records.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

// ---- the places the indexes prove ----

namespace {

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

}  // namespace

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

namespace {

// A shared-database store's next key: its version places come first.
void next_key_place(const salvage &s, place_list *pl) {
    pl->versions.clear();
    pl->version = 0;
    if (pl->from[0].has) {
        key_versions(s, pl->from[0].at, &pl->versions);
    }
}

}  // namespace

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

namespace {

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

}  // namespace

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

// ---- without a header: where the base ends ----

namespace {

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

}  // namespace

// Without a header, the base is the first run of keys in order; a key not
// above the one before starts the view.
void split_headerless(salvage *s) {
    uint64_t met = s->rux ? s->keys_at.size() : s->claimed_at.size();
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
            s->lost -= read.count;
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
    // The walk ran without a break up to where it stopped, and every
    // record's place there is known: the indexes may stand there.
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

}  // namespace zol2host::salvaging
