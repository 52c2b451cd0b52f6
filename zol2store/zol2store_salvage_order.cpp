// zol2store salvage: what the walk did not find (records out of key order,
// entries never met) and the older values a lost record would have hidden.

#include <algorithm>
#include <string>
#include <vector>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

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

namespace {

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

}  // namespace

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

}  // namespace zol2host::salvaging
