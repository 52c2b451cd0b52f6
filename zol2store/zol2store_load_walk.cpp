// zol2store load: the key-value walk, its entries, its summary, and the
// re-fetch list a dump with -f prints after it.

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "zol2store_load.h"

namespace zol2host::loading {

namespace {

int64_t saturated(uint64_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int64_t>(v);
}

}  // namespace

// The summary and the averages against what was read.
bool check_summary(loader *l, std::string_view line, const store_figures &t) {
    if (starts(line, dump_form::summary_mark)) {
        line.remove_prefix(dump_form::summary_mark.size());
    }
    int64_t s[4];
    if (!match_signed(line, dump_form::summary, s, 4)) {
        return l->refuse("not a summary line");
    }
    // A key whose value could not be read counts, its size with it; one
    // whose key could not be read counts nowhere.
    uint64_t failed = l->salvage.value_failures;
    uint64_t all = t.keys + failed;
    if (s[0] != 0 && all == 0) {
        return l->refuse("the summary counts " + std::to_string(s[0]) +
                         " keys, but no entry was shown (a dump with -s holds no bytes)");
    }
    bool key_bytes = failed == 0 ? s[1] == saturated(t.key_bytes) : s[1] >= saturated(t.key_bytes);
    if (s[0] != saturated(all) || !key_bytes || s[2] != saturated(t.value_bytes) ||
        s[3] != saturated(t.deleted)) {
        return l->refuse("the summary says " + std::to_string(s[0]) + " keys, " +
                         std::to_string(s[1]) + " key bytes, " + std::to_string(s[2]) +
                         " value bytes, " + std::to_string(s[3]) + " deleted; the dump shows " +
                         std::to_string(all) + ", " + (failed == 0 ? "" : "at least ") +
                         std::to_string(t.key_bytes) + ", " + std::to_string(t.value_bytes) + ", " +
                         std::to_string(t.deleted) + " (a cut capture?)");
    }
    if (all != 0) {
        int64_t a[4];
        if (!next_safe(l) || !match_signed(l->lines.text, dump_form::averages, a, 4)) {
            return l->refuse("the averages line is missing after the summary");
        }
        // Averages from the printed totals, or from the true sums.
        // The key bytes of a value that failed are not in the dump.
        auto avg_ok = [&](int64_t got, int64_t printed, uint64_t sum, bool known) {
            return got == printed / s[0] || (known && got == static_cast<int64_t>(sum / all));
        };
        if (!avg_ok(a[0], s[1], t.key_bytes, failed == 0) ||
            !avg_ok(a[1], s[2], t.value_bytes, true) || a[2] != saturated(t.max_key) ||
            a[3] != saturated(t.max_value)) {
            return l->refuse("the averages line disagrees with the entries");
        }
    }
    return true;
}

// ---- the re-fetch list (-f) after the summary ----
namespace {

bool refetch_heading(std::string_view s) {
    return starts(s, dump_form::head(dump_form::refetch_heading));
}
bool refetch_start(std::string_view s) {
    return refetch_heading(s) || starts(s, dump_form::refetch_open_failed);
}
bool refetch_size(std::string_view s) {
    int64_t z[3];
    return match_signed(s, dump_form::refetch_size, z, 3);
}
bool refetch_more(std::string_view s) {
    return refetch_size(s) || refetch_heading(s);
}

// One re-fetched key, its heading already read: the key's bytes, which must
// be the walk's next live key.
bool refetch_key(loader *l, uint32_t n, live_records *live, uint64_t walk_live) {
    unsigned long heading = l->lines.number;
    l->what = "re-fetched key #" + std::to_string(n);
    // The walk's key shows whether a line of it was lost.
    if (!read_hex_open(l, "", &l->key)) {
        return false;
    }
    bool found = false;
    zol2_err err = live->next(&found);
    if (err != 0) {
        return l->refuse(std::string("cannot read the store back: ") + nimr2str(err));
    }
    if (!found) {
        return l->refuse_at(heading, "re-fetched key #" + std::to_string(n) + " is beyond the " +
                                         std::to_string(walk_live) + " live keys of the walk");
    }
    if (l->key != live->key) {
        return l->refuse_at(heading, "re-fetched key #" + std::to_string(n) + " is not live key " +
                                         std::to_string(n) + " of the walk");
    }
    return true;
}

bool check_refetch_size(loader *l, uint32_t n, const live_records &live) {
    int64_t z[3];
    match_signed(l->lines.text, dump_form::refetch_size, z, 3);
    if (z[0] != n || z[1] != static_cast<int64_t>(live.r.key_len) ||
        z[2] != static_cast<int64_t>(live.r.value_len)) {
        return l->refuse("the size line says key #" + std::to_string(z[0]) + " keysiz " +
                         std::to_string(z[1]) + " val siz " + std::to_string(z[2]) +
                         "; the walk shows key #" + std::to_string(n) + " keysiz " +
                         std::to_string(live.r.key_len) + " val siz " +
                         std::to_string(live.r.value_len));
    }
    return true;
}

// What follows re-fetched key n: its size line (none when the fetch
// failed; *sized says which), then the next heading. After the last live
// key the list may be complete. *more is false when nothing of the list
// follows.
bool refetch_after(loader *l, uint32_t n, bool last, const live_records &live, bool *more,
                   bool *sized) {
    std::string size_line = "the size line of re-fetched key #" + std::to_string(n);
    if (last) {
        *more = next_or_end(l, refetch_more, size_line);
    } else {
        // A lost size line would look like a failed fetch.
        *more = next_strict(l, "where " + size_line + " may stand");
    }
    if (l->failed()) {
        return false;
    }
    *sized = *more && refetch_size(l->lines.text);
    if (*sized) {
        if (!check_refetch_size(l, n, live)) {
            return false;
        }
        std::string next = "the heading of re-fetched key #" + std::to_string(n + 1);
        *more = last ? next_or_end(l, refetch_heading, next) : next_safe(l);
    }
    return !l->failed();
}

// A key re-fetched without its size line: its fetch failed. With --salvage
// it is reported, though the walk holds the entry.
void note_fetch(loader *l, uint32_t n, unsigned long heading, bool sized) {
    if (l->salvage.on && !sized) {
        l->salvage.fetches.push_back(fetch_failure{heading, n, l->key});
    }
}

// The re-fetch list, its first heading already read: every live key of the
// walk in walk order, each with the sizes the walk showed.
bool read_refetch(loader *l, live_records *live, uint64_t walk_live) {
    bool more = true;
    for (uint32_t n = 1; more && refetch_heading(l->lines.text); ++n) {
        begin_entry(l);
        uint32_t got = 0;
        if (!match(l->lines.text, dump_form::refetch_heading, &got, 1) || got != n) {
            return l->refuse("expected the heading of re-fetched key #" + std::to_string(n));
        }
        bool last = n >= walk_live;
        unsigned long heading = l->lines.number;
        bool sized = false;
        if (!refetch_key(l, n, live, walk_live) ||
            !refetch_after(l, n, last, *live, &more, &sized)) {
            return false;
        }
        note_fetch(l, n, heading, sized);
        if (!last && !(more && refetch_heading(l->lines.text))) {
            return l->refuse("the re-fetch list ends after " + std::to_string(n) + " of the " +
                             std::to_string(walk_live) + " live keys of the walk (a cut capture?)");
        }
    }
    return true;
}

}  // namespace

// What may follow the summary: the pass of a dump with -f (its list, or
// the line saying it could not open the store). Anything after that is not
// part of the dump.
bool read_tail(loader *l, live_records *live, uint64_t walk_live) {
    begin_entry(l);
    if (!next_or_end(l, refetch_start, "the re-fetch list")) {
        return !l->failed();
    }
    if (refetch_heading(l->lines.text)) {
        return read_refetch(l, live, walk_live);
    }
    // The pass could not open the store: the walk before it holds every
    // byte all the same.
    next_or_end(
        l, [](std::string_view) { return false; }, "");
    return !l->failed();
}
namespace {

// One entry, its header already read into h (number, siz, valsiz).
bool walk_entry(loader *l, const uint32_t *h, bool deleted, store_figures *t) {
    l->what = "key# " + std::to_string(h[0]) + " key";
    if (!read_hex(l, h[1], false, &l->key) || !keep_order(l, h[0])) {
        return false;
    }
    record r;
    r.key_len = h[1];
    if (deleted) {
        r.flags = record_flag_deleted;
        ++t->deleted;
    } else {
        if (!next_safe(l) || !l->lines.text.empty()) {
            return l->refuse("expected the empty line after key# " + std::to_string(h[0]));
        }
        l->what = "key# " + std::to_string(h[0]) + " value";
        if (!value_begin(l, r, l->key.data()) || !read_hex(l, h[2], true, nullptr) ||
            !value_end(l, &r)) {
            return false;
        }
        t->add_value(h[2]);
    }
    t->add_key(h[1]);
    if (deleted) {
        zol2_err err = writer_record(&l->w, &r, l->key.data(), nullptr);
        if (err != 0) {
            return l->write_error(err);
        }
    }
    entry_loaded(l, h[0], l->key);
    return true;
}

}  // namespace

// Entries up to the summary. With header_read the first header is the line
// just read (its empty line came before it).
bool load_walk(loader *l, bool view, bool header_read, file_header *h) {
    store_figures t;
    uint32_t expect = 1;
    while (true) {
        if (!header_read) {
            begin_entry(l);
            if (!next_safe(l)) {
                return l->refuse("the capture ends before the summary");
            }
            std::string_view s = l->lines.text;
            if (summary_line(s)) {
                if (!check_summary(l, s, t)) {
                    return false;
                }
                break;
            }
            bool value = false;
            if (walk_failure(s, &value)) {
                if (!take_walk_failure(l, value)) {
                    return false;
                }
                continue;
            }
            if (dumper_failure(s)) {
                return l->refuse("the dump reports a failed read");
            }
            if (starts(s, dump_form::head(dump_form::entry))) {
                return l->refuse("no value bytes before key# " + std::to_string(expect) +
                                 " (a dump with -k holds none)");
            }
            if (view_scope_sign(s)) {
                // A walk prints it once, first: here it says lines were lost
                // or moved (a -V walk read as a plain one, say).
                return l->refuse("the first line of a -V walk (\"" +
                                 std::string(dump_form::view_scope) + "\") where key# " +
                                 std::to_string(expect) + " belongs: lines were lost or moved");
            }
            if (!s.empty()) {
                return l->refuse("expected the empty line before key# " + std::to_string(expect));
            }
            if (!next_safe(l)) {
                return l->refuse("the capture ends before the summary");
            }
        }
        header_read = false;
        uint32_t e[3] = {0, 0, 0};
        bool deleted = match(l->lines.text, dump_form::entry_deleted, e, 2);
        if (!deleted && !match(l->lines.text, dump_form::entry, e, 3)) {
            return l->refuse(dumper_failure(l->lines.text)
                                 ? "the dump reports a failed read"
                                 : "expected the header of key# " + std::to_string(expect));
        }
        if (e[0] != expect) {
            return l->refuse("key# " + std::to_string(e[0]) + " where key# " +
                             std::to_string(expect) + " belongs: lines are missing");
        }
        if (!walk_entry(l, e, deleted, &t)) {
            return false;
        }
        ++expect;
    }
    uint64_t at = 0;
    uint64_t count = 0;
    zol2_err err = writer_index_scan(&l->w, header_size, l->w.pos, &at, &count);
    if (err != 0) {
        return l->write_error(err);
    }
    live_records live;
    live.fd = l->w.fd;
    live.end = at;
    if (!read_tail(l, &live, t.keys - t.deleted)) {
        return false;
    }
    h->type = type_file_kv;
    h->base_index = at;
    h->view_index = at;
    if (view) {
        h->flags = store_flag_view;
        h->view_count = count;
    } else {
        h->base_count = count;
    }
    return true;
}

}  // namespace zol2host::loading
