// zol2store load DUMP STORE: rebuilds a store from zol2dump's own output.
//
// Three outputs hold every byte: the default walk (live and deleted
// entries, a view merged over its base), the -V walk (a view's own
// entries) and the -t token view (every key and version). Whatever cannot
// hold every byte (-b, -s, -k, -z, -1, -2, the merged view) is refused with
// the line where it shows, and so is a capture cut short: the walk's
// summary must agree with what was read. A dump with -f also holds every
// byte: its re-fetch list after the summary is checked against the walk
// (every live key in walk order, with the walk's sizes) and adds nothing.
// A token view key that ends its versions with another text than the
// normal end had a failed read, and is refused.
//
// With --salvage a capture of a damaged store loads all the same: every
// entry printed whole goes into the store, and each line where the dump
// reports an entry it could not read is reported as a loss, with the
// entry loaded after it. The summary still checks the walk.
//
// Console captures come as terminals leave them (zol2store_capture.h reads
// their lines): text before and after the dump, kernel messages between
// its lines. Those are skipped only where the dump's sizes, numbers and
// summary show that no line of it was lost.
//
// Entries are written as they are read: memory stays flat however large
// the dump (a shared-database store keeps one 8-byte index slot per key).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimr.h"
#include "zol2store_capture.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

constexpr const char *spliced_why =
    "a line of the dump with other text spliced into it (kernel or log output?): ";

// A refused dump: the line number and why.
struct refusal {
    unsigned long line = 0;
    std::string why;
};

// Lines that are not part of the dump, read in one run between two of its
// lines.
struct foreign_run {
    unsigned long first = 0;  // 0: none
    unsigned long count = 0;
    unsigned long spliced = 0;  // the first that holds part of a dump line
    std::string quote;          // that one, or the first
};

// Every key ends its versions with a returned line. The device library's
// text for the normal end is the one the keys share (or the operator's
// --end-text); a key that ends with another text had a version that could
// not be read, and what the capture shows of it would pass an older
// version off as the newest.
struct end_tally {
    struct seen {
        uint32_t id = 0;
        unsigned long keys = 0;
        unsigned long line = 0;  // of the first key that ends so
        uint32_t key = 0;
    };
    bool given = false;
    std::string text;
    std::map<std::string, seen, std::less<>> texts;
};

// What a salvaging load could not bring over: one for each line where the
// dump reports an entry it could not read, in the order of the capture.
struct loss {
    enum kind_t { key_lost, value_lost, versions_lost, rest_unknown };
    kind_t kind = key_lost;
    unsigned long line = 0;
    std::string text;  // the dump's own line
    // versions_lost: the key by its number in the token view, the versions
    // the capture shows of it, and whether --keep-older loaded them.
    uint32_t number = 0;
    uint64_t record = 0;  // the key's record, read back once the store is written
    bytes key;
    uint32_t versions = 0;
    bool loaded = false;
    // The next entry loaded after the line: shows where in the store the
    // loss lies.
    bool has_next = false;
    uint32_t next_number = 0;
    uint64_t next_record = 0;
    bytes next_key;
};

// A re-fetched key without its size line: its fetch failed, yet the walk
// holds the entry.
struct fetch_failure {
    unsigned long line = 0;
    uint32_t number = 0;
    bytes key;
};

struct salvage_state {
    bool on = false;
    bool keep_older = false;
    std::vector<loss> losses;
    size_t awaiting = 0;  // losses from here on wait for the next entry loaded
    std::vector<fetch_failure> fetches;
    uint64_t value_failures = 0;  // counted in the summary's keys
    uint64_t loaded = 0;
    bool tokens = false;
    // The token view: each key's end text (by its id in end_tally) and the
    // line it stands on, to tell the keys that ended on a failure once the
    // normal end is known.
    std::vector<uint32_t> end_ids;
    std::vector<unsigned long> end_lines;
    std::vector<uint64_t> keys;  // the token view's key records
};

struct loader {
    capture_lines lines;
    store_writer w;
    refusal fail;
    bytes key;
    bytes value;
    bytes prev_key;
    bool have_prev = false;
    std::string what;  // "key# 3 key", for messages
    foreign_run pending;
    foreign_run last_skip;               // what the last next_safe skipped
    foreign_run unit_splice;             // a spliced line skipped in the current entry
    std::vector<unsigned long> skipped;  // the first skipped line numbers
    unsigned long skipped_count = 0;
    unsigned long trailing_first = 0;
    unsigned long trailing_count = 0;
    end_tally ends;
    salvage_state salvage;

    // A spliced line skipped in the entry at hand is why the entry does
    // not fit: the refusal names that line.
    bool refuse_at(unsigned long line, const std::string &why) {
        if (!fail.why.empty()) {
            return false;
        }
        fail.line = line;
        fail.why = why;
        if (unit_splice.spliced != 0) {
            fail.line = unit_splice.spliced;
            fail.why = spliced_why + unit_splice.quote;
        }
        return false;
    }
    bool refuse(const std::string &why) {
        return refuse_at(lines.number, why);
    }
    bool failed() const {
        return !fail.why.empty();
    }
    bool write_error(zol2_err err) {
        return refuse(std::string("cannot write the store: ") + nimr2str(err));
    }
};

// The next line of the dump; lines that cannot be part of it gather in
// l->pending, for the caller to judge by where they stand.
bool next_dump(loader *l) {
    l->pending = foreign_run{};
    while (l->lines.next()) {
        std::string_view s = l->lines.text;
        if (dump_line(s)) {
            return true;
        }
        foreign_run &p = l->pending;
        if (p.count++ == 0) {
            p.first = l->lines.number;
            p.quote = quoted_line(s);
        }
        if (p.spliced == 0 && looks_spliced(s)) {
            p.spliced = l->lines.number;
            p.quote = quoted_line(s);
        }
    }
    return false;
}

void keep_skipped(loader *l) {
    const foreign_run &p = l->pending;
    for (unsigned long i = 0; i < p.count; ++i) {
        if (l->skipped.size() < 10) {
            l->skipped.push_back(p.first + i);
        }
    }
    l->skipped_count += p.count;
    if (p.spliced != 0 && l->unit_splice.spliced == 0) {
        l->unit_splice = p;
    }
}

// Where every line of the dump is accounted for (sizes, numbers, the
// summary), lines between two of its lines are skipped: were one of its
// lines lost, what follows would not fit.
bool next_safe(loader *l) {
    bool got = next_dump(l);
    l->last_skip = l->pending;
    if (got) {
        keep_skipped(l);
    }
    return got;
}

// Where a lost line would go unseen, a line that is not part of the dump
// is refused.
bool next_strict(loader *l, const std::string &where) {
    bool got = next_dump(l);
    const foreign_run &p = l->pending;
    if (p.count == 0) {
        return got;
    }
    if (p.spliced != 0) {
        l->refuse_at(p.spliced, spliced_why + p.quote);
    } else {
        l->refuse_at(p.first, "a line that is not part of the dump (" + p.quote + ") " + where +
                                  ": a lost line cannot be ruled out");
    }
    return false;
}

// What may begin the text after a dump: an empty line, or the start of
// another run of the tool.
bool after_dump(std::string_view s) {
    return s.empty() || starts(s, "Opening uri ") || starts(s, "dump_merged_view: ") ||
           starts(s, "dump_zol2: ") || s == "view scope set successfully. 0";
}

// Where the dump may be complete: a line that `more` takes goes on with it
// (`expected`, "the line of key #3", names such a line); anything else, up
// to the end of the capture, is ignored. Yet if a line of the dump's own
// parts follows, lines of the dump were lost, and that is refused. False
// at the end and when refused (l->fail says which).
bool next_or_end(loader *l, bool (*more)(std::string_view), const std::string &expected) {
    bool got = next_dump(l);
    std::string_view s = l->lines.text;
    if (got && more(s)) {
        keep_skipped(l);
        return true;
    }
    const foreign_run &p = l->pending;
    if (p.spliced != 0) {
        return l->refuse_at(p.spliced, spliced_why + p.quote);
    }
    if (got && !after_dump(s)) {
        std::string end = "the end of the dump" + (expected.empty() ? "" : " or " + expected);
        if (p.count == 0) {
            return l->refuse("expected " + end);
        }
        return l->refuse_at(p.first, "a line that is not part of the dump (" + p.quote +
                                         ") where " + end +
                                         " belongs: lines of the dump are missing");
    }
    if (p.count != 0) {
        l->trailing_first = p.first;
        l->trailing_count = p.count;
    }
    for (; got; got = l->lines.next()) {
        if (!l->lines.text.empty()) {
            l->trailing_first = l->trailing_first == 0 ? l->lines.number : l->trailing_first;
            ++l->trailing_count;
        }
    }
    return false;
}

void begin_entry(loader *l) {
    l->unit_splice = foreign_run{};
}

// ---- what a salvaging load reports ----

constexpr const char *salvage_hint = " (load --salvage loads what was read whole)";

// The failure line quoted in a report: long enough for the library's text.
std::string failure_quote(std::string_view s) {
    return quoted_line(s, 160);
}

// What the walk prints for an entry it could not read: its key, or its
// value (the key then counts in the summary).
bool walk_failure(std::string_view s, bool *value) {
    *value = starts(s, "dump_zol2.346: zol2_getvalue failed.");
    return *value || starts(s, "dump_zol2.327: zol2_getkey failed.");
}

// The dump's failure lines are short; a longer one keeps its beginning, so
// that the report stays small whatever the capture holds.
constexpr size_t kept_text = 256;

void add_loss(loader *l, loss::kind_t kind) {
    loss x;
    x.kind = kind;
    x.line = l->lines.number;
    x.text = std::string(l->lines.text.substr(0, kept_text));
    l->salvage.losses.push_back(std::move(x));
}

// A failure line of the walk: refused, or with --salvage one entry lost.
bool take_walk_failure(loader *l, bool value) {
    if (!l->salvage.on) {
        return l->refuse(std::string("the dump reports a failed read") + salvage_hint);
    }
    add_loss(l, value ? loss::value_lost : loss::key_lost);
    l->salvage.value_failures += value ? 1 : 0;
    return true;
}

// An entry written: the next one loaded after the losses before it.
void entry_loaded(loader *l, uint32_t number, const bytes &key) {
    salvage_state &v = l->salvage;
    ++v.loaded;
    for (; v.awaiting < v.losses.size(); ++v.awaiting) {
        loss &x = v.losses[v.awaiting];
        x.has_next = true;
        x.next_number = number;
        x.next_key = key;
    }
}

// An empty line where a value's hex dump belongs, its key's bytes shown:
// -k leaves the value out (the entry ends, the next one's header follows),
// while -2 prints the value as text, up to its first NUL byte.
bool refuse_empty_value(loader *l) {
    unsigned long line = l->lines.number;
    std::string why = "no " + l->what + " bytes where a hex dump belongs (a dump with ";
    if (!next_safe(l)) {
        return l->refuse_at(line, why + "-s, -z or -k holds none)");
    }
    if (starts(l->lines.text, "key# ")) {
        return l->refuse_at(line, why + "-k holds none)");
    }
    return l->refuse_at(line, why +
                                  "-2 shows the value as text, empty when it starts with a "
                                  "NUL byte)");
}

// A line of the dump, not hex, where a hex dump belongs: the listing's
// next line says that the dump holds no bytes.
bool refuse_not_hex(loader *l, bool sized) {
    std::string_view t = l->lines.text;
    if (dumper_failure(t)) {
        return l->refuse("the dump reports a failed read");
    }
    bool listing =
        starts(t, "     ver: ") || starts(t, "dump_special_view: view move2loc returned");
    if (sized) {
        listing = listing || starts(t, "key# ") || starts(t, "\b# keys:") || starts(t, "# keys:");
    }
    if (listing) {
        return l->refuse("no " + l->what + " bytes where a hex dump belongs (a dump with " +
                         (sized ? "-s, -z or -k" : "-s or -z") + " holds none)");
    }
    return l->refuse("a line of another part of the dump where the " + l->what +
                     " hex dump belongs: " + quoted_line(t));
}

// Text standing where a hex dump begins, with no hex after it that fits:
// -1 and -2 print keys and values as text.
bool text_run(const foreign_run &r) {
    return r.count != 0 && r.spliced == 0;
}
bool refuse_text(loader *l, const foreign_run &text) {
    return l->refuse_at(text.first, "text where the " + l->what +
                                        " hex dump belongs (a dump with -1 or -2 shows text, "
                                        "which cannot hold every byte)");
}

// A hex dump of exactly n bytes: n / 8 full lines, then a line of the rest
// (an empty line when n is a multiple of 8). A value follows its key's hex
// dump, which tells an empty line's causes apart.
// The buffer grows with the lines read, never to a size only claimed.
bool read_hex(loader *l, uint32_t n, bool value, bytes *out) {
    if (n > DATUM_LEN_MASK) {
        return l->refuse("the " + l->what + " size " + std::to_string(n) +
                         " is more than a store can hold");
    }
    out->clear();
    unsigned char row[8];
    uint32_t got = 0;
    foreign_run text;
    while (true) {
        bool more = next_safe(l);
        text = got == 0 ? l->last_skip : foreign_run{};
        int k = more ? hex_line(l->lines.text, row) : -1;
        uint32_t want = n - got < 8 ? n - got : 8;
        if (text_run(text) && (k < 0 || static_cast<uint32_t>(k) != want)) {
            return refuse_text(l, text);
        }
        if (!more) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        if (k < 0) {
            return refuse_not_hex(l, true);
        }
        if (k == 0 && got == 0 && n != 0) {
            if (value) {
                return refuse_empty_value(l);
            }
            return l->refuse("no " + l->what +
                             " bytes where a hex dump belongs (a dump with -s, -z or -k holds "
                             "none)");
        }
        if (static_cast<uint32_t>(k) != want) {
            return l->refuse("the " + l->what + " hex dump shows " +
                             std::to_string(got + static_cast<uint32_t>(k)) + " of its " +
                             std::to_string(n) + " bytes (a dump with -b, or a cut capture)");
        }
        out->insert(out->end(), row, row + want);
        got += want;
        if (want < 8) {
            return true;
        }
    }
}

// A hex dump whose size the dump does not print (token view values,
// re-fetched keys): full lines up to the first shorter one. With `where`
// set nothing else shows whether a line was lost, so no line that is not
// part of the dump is skipped.
bool read_hex_open(loader *l, const std::string &where, bytes *out) {
    out->clear();
    unsigned char row[8];
    while (true) {
        bool got = where.empty() ? next_safe(l) : next_strict(l, where);
        if (!got) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        int k = hex_line(l->lines.text, row);
        if (k < 0) {
            return refuse_not_hex(l, false);
        }
        out->insert(out->end(), row, row + k);
        if (k < 8) {
            return true;
        }
    }
}

bool keep_order(loader *l, uint32_t number) {
    if (l->have_prev && compare_bytes(l->prev_key, l->key) >= 0) {
        return l->refuse("key #" + std::to_string(number) +
                         " is not above the one before it: not the walk of one store");
    }
    l->prev_key = l->key;
    l->have_prev = true;
    return true;
}

// ---- the key-value walk ----

int64_t saturated(uint64_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int64_t>(v);
}

// The summary and the averages against what was read.
bool check_summary(loader *l, std::string_view line, const store_figures &t) {
    if (starts(line, "\b")) {
        line.remove_prefix(1);
    }
    int64_t s[4];
    if (!match_signed(line, "# keys: % total_keys_size: % total_value_size: % deleted %", s, 4)) {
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
        if (!next_safe(l) ||
            !match_signed(l->lines.text, "avg_key_size: % avg_val_size: % maxkey % maxval %", a,
                          4)) {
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

// The live records of the walk just written, read back one at a time from
// the store being written, so checking the re-fetch list keeps nothing per
// key.
struct live_records {
    int fd = -1;
    uint64_t at = header_size;
    uint64_t end = header_size;
    record r;
    bytes key;

    // The next live record into r and key; *found is false past the last.
    zol2_err next(bool *found) {
        *found = false;
        while (at < end) {
            unsigned char head[record_header_size];
            zol2_err err = read_at(fd, at, head, sizeof head);
            if (err == 0) {
                err = decode_record(head, at, end, &r);
            }
            if (err != 0) {
                return err;
            }
            at = r.end();
            if (!r.deleted()) {
                key.resize(r.key_len);
                *found = true;
                return r.key_len == 0 ? 0 : read_at(fd, r.key_offset(), key.data(), r.key_len);
            }
        }
        return 0;
    }
};

bool refetch_heading(std::string_view s) {
    return starts(s, "fetch_zol2keys: printing key ");
}
bool refetch_start(std::string_view s) {
    return refetch_heading(s) || starts(s, "fetch_zol2keys: failed to open ");
}
bool refetch_size(std::string_view s) {
    int64_t z[3];
    return match_signed(s, "key #%: keysiz % val siz %", z, 3);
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
    match_signed(l->lines.text, "key #%: keysiz % val siz %", z, 3);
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
        if (!match(l->lines.text, "fetch_zol2keys: printing key %", &got, 1) || got != n) {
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
        if (!read_hex(l, h[2], true, &l->value)) {
            return false;
        }
        r.value_len = h[2];
        t->add_value(h[2]);
    }
    t->add_key(h[1]);
    zol2_err err = writer_record(&l->w, &r, l->key.data(), deleted ? nullptr : l->value.data());
    if (err != 0) {
        return l->write_error(err);
    }
    entry_loaded(l, h[0], l->key);
    return true;
}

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
            if (starts(s, "\b# keys:") || starts(s, "# keys:")) {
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
            if (starts(s, "key# ")) {
                return l->refuse("no value bytes before key# " + std::to_string(expect) +
                                 " (a dump with -k holds none)");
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
        bool deleted = match(l->lines.text, "key# % siz % **DELETED**", e, 2);
        if (!deleted && !match(l->lines.text, "key# % siz % valsiz %", e, 3)) {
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

// ---- the token view ----

// The text of a returned line, blanks around it taken off.
std::string returned_text(std::string_view s) {
    s.remove_prefix(std::string_view("dump_special_view: view move2loc returned").size());
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

std::string failed_read(uint32_t key, const std::string &text, const std::string &end) {
    return "key #" + std::to_string(key) + " ends its versions with " + quoted_line(text) + ", " +
           end + ": a version that could not be read";
}

bool tally_end(loader *l, uint32_t key) {
    end_tally *e = &l->ends;
    std::string text = returned_text(l->lines.text);
    if (e->given && text != e->text && !l->salvage.on) {
        return l->refuse(failed_read(key, text, "not with --end-text " + quoted_line(e->text)) +
                         salvage_hint);
    }
    auto [at, added] = e->texts.try_emplace(text);
    end_tally::seen &s = at->second;
    if (added) {
        s.id = static_cast<uint32_t>(e->texts.size() - 1);
        s.line = l->lines.number;
        s.key = key;
    }
    ++s.keys;
    if (l->salvage.on) {
        l->salvage.end_ids.push_back(s.id);
        l->salvage.end_lines.push_back(l->lines.number);
    }
    return true;
}

constexpr uint32_t no_end = UINT32_MAX;

// With the keys read: the text most keys end with is the normal end, and
// there must be one; *normal gets its id (no_end when no key ends so).
// Without --salvage every key must end with it.
bool check_ends(loader *l, const end_tally &e, uint32_t *normal) {
    *normal = no_end;
    if (e.given) {
        auto at = e.texts.find(e.text);
        *normal = at == e.texts.end() ? no_end : at->second.id;
        return true;
    }
    if (e.texts.empty()) {
        return true;
    }
    using entry = std::pair<const std::string, end_tally::seen>;
    // Of texts as common as each other, the first key's.
    const entry *end = &*e.texts.begin();
    for (const entry &t : e.texts) {
        bool before = t.second.keys == end->second.keys && t.second.line < end->second.line;
        end = t.second.keys > end->second.keys || before ? &t : end;
    }
    bool tie = false;
    const entry *other = nullptr;  // the first key that ends otherwise
    for (const entry &t : e.texts) {
        if (&t != end) {
            tie = tie || t.second.keys == end->second.keys;
            other = other == nullptr || t.second.line < other->second.line ? &t : other;
        }
    }
    if (other == nullptr && end->second.keys == 1) {
        return l->refuse_at(end->second.line,
                            "key #" + std::to_string(end->second.key) +
                                " is the only key, so the normal end of its versions cannot be "
                                "told from a failed read: name it with --end-text=TEXT");
    }
    *normal = end->second.id;
    if (other == nullptr) {
        return true;
    }
    if (tie) {
        return l->refuse_at(other->second.line,
                            "the keys end their versions with different texts, none the most "
                            "often: name the normal end with --end-text=TEXT");
    }
    return l->salvage.on ||
           l->refuse_at(other->second.line,
                        failed_read(other->second.key, other->first,
                                    "the other keys with " + quoted_line(end->first)) +
                            salvage_hint);
}

bool load_version(loader *l, std::string_view s, uint32_t key_number, std::vector<uint64_t> *ver,
                  bool *have_prev, uint32_t *prev) {
    uint32_t number = 0;
    // "     ver: %10u    value.." or "     ver: %10u    **deleted**"
    size_t i = 10;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    read_u32(s, &i, &number);
    bool deleted = s.substr(i) == "    **deleted**";
    if (*have_prev && number <= *prev) {
        return l->refuse("version " + std::to_string(number) + " of key #" +
                         std::to_string(key_number) + " is not above the one before it");
    }
    *have_prev = true;
    *prev = number;
    record r;
    r.number = number;
    if (deleted) {
        r.flags = record_flag_deleted;
    } else {
        l->what = "key #" + std::to_string(key_number) + " version " + std::to_string(number);
        if (!read_hex_open(l, "inside the " + l->what + " bytes, whose size the dump does not show",
                           &l->value)) {
            return false;
        }
        r.value_len = static_cast<uint32_t>(l->value.size());
    }
    zol2_err err = writer_record(&l->w, &r, nullptr, deleted ? nullptr : l->value.data());
    if (err != 0) {
        return l->write_error(err);
    }
    ver->push_back(r.offset);
    return true;
}

// The versions of key k[0], up to its returned line.
bool load_versions(loader *l, const uint32_t *k, std::vector<uint64_t> *versions) {
    const std::string where = "among the versions of key #" + std::to_string(k[0]) +
                              ", whose number the dump does not show";
    bool have_prev = false;
    uint32_t prev = 0;
    while (true) {
        if (!next_strict(l, where)) {
            return l->refuse("the capture ends inside key #" + std::to_string(k[0]));
        }
        std::string_view s = l->lines.text;
        if (starts(s, "dump_special_view: view move2loc returned")) {
            return tally_end(l, k[0]);
        }
        if (!starts(s, "     ver: ")) {
            return l->refuse("expected a version line of key #" + std::to_string(k[0]));
        }
        if (!load_version(l, s, k[0], versions, &have_prev, &prev)) {
            return false;
        }
    }
}

bool load_token_key(loader *l, const uint32_t *k, std::vector<uint64_t> *keys) {
    l->what = "key #" + std::to_string(k[0]) + " key";
    if (!read_hex(l, k[1], false, &l->key) || !keep_order(l, k[0])) {
        return false;
    }
    bytes key = l->key;
    std::vector<uint64_t> versions;
    if (!load_versions(l, k, &versions)) {
        return false;
    }
    record r;
    r.key_len = k[1];
    r.number = static_cast<uint32_t>(versions.size());
    zol2_err err = 0;
    if (!versions.empty()) {
        err = writer_index(&l->w, versions, &r.aux);
    }
    if (err == 0) {
        err = writer_record(&l->w, &r, key.data(), nullptr);
    }
    if (err != 0) {
        return l->write_error(err);
    }
    keys->push_back(r.offset);
    return true;
}

// The texts of the end lines, by their ids.
std::vector<std::string> end_texts(const end_tally &e) {
    std::vector<std::string> texts(e.texts.size());
    for (const auto &t : e.texts) {
        texts[t.second.id] = t.first;
    }
    return texts;
}

// With --salvage and the normal end known: a key whose versions ended on a
// failure would show an older version as its newest, and is lost; it is
// left out of the index unless --keep-older loads the versions shown.
void sort_out_ends(loader *l, uint32_t normal) {
    salvage_state &v = l->salvage;
    if (!v.on) {
        return;
    }
    const std::vector<std::string> texts = end_texts(l->ends);
    std::vector<loss> found;
    size_t kept = 0;
    for (size_t i = 0; i < v.keys.size(); ++i) {
        bool failed = v.end_ids[i] != normal;
        if (!failed || v.keep_older) {
            for (loss &x : found) {
                if (!x.has_next) {
                    x.has_next = true;
                    x.next_number = static_cast<uint32_t>(i + 1);
                    x.next_record = v.keys[i];
                }
            }
            v.keys[kept++] = v.keys[i];
        }
        if (failed) {
            loss x;
            x.kind = loss::versions_lost;
            x.line = v.end_lines[i];
            x.text = "dump_special_view: view move2loc returned " +
                     texts[v.end_ids[i]].substr(0, kept_text);
            x.number = static_cast<uint32_t>(i + 1);
            x.record = v.keys[i];
            x.loaded = v.keep_older;
            found.push_back(std::move(x));
        }
    }
    v.keys.resize(kept);
    v.loaded = kept;
    // A failed key read ends the view: its line comes after every key's.
    found.insert(found.end(), v.losses.begin(), v.losses.end());
    v.losses = std::move(found);
}

// "dump_special_view: zol2_getkey failed. TEXT" ends the token view: with
// --salvage the rest of the store is unknown, and the dump is complete.
bool take_token_failure(loader *l) {
    bool getkey = starts(l->lines.text, "dump_special_view: zol2_getkey failed");
    if (!getkey || !l->salvage.on) {
        return l->refuse(std::string("the dump reports a failed read") +
                         (getkey ? salvage_hint : ""));
    }
    add_loss(l, loss::rest_unknown);
    next_or_end(
        l, [](std::string_view) { return false; }, "");
    return !l->failed();
}

bool token_more(std::string_view s) {
    uint32_t k[2];
    return token_key_line(s, k, k + 1) || dumper_failure(s);
}

// From the token line on; "    key #%3d: sz %d" starts each key, and the
// dump may end after any whole key.
bool load_tokens(loader *l, file_header *h) {
    uint32_t tok[2] = {0, 0};
    begin_entry(l);
    if (!next_safe(l) ||
        !match(l->lines.text, "dump_special_view: currtoke % lastcommit %", tok, 2)) {
        return l->refuse(dumper_failure(l->lines.text) ? "the dump reports a failed open"
                                                       : "expected the token line");
    }
    h->type = type_rux4;
    h->curr_token = tok[0];
    h->last_commit = tok[1];
    l->salvage.tokens = true;
    std::vector<uint64_t> &keys = l->salvage.keys;
    for (uint32_t expect = 1;; ++expect) {
        begin_entry(l);
        if (!next_or_end(l, token_more, "the line of key #" + std::to_string(expect))) {
            break;
        }
        uint32_t k[2] = {0, 0};
        if (!token_key_line(l->lines.text, &k[0], &k[1])) {
            if (!take_token_failure(l)) {
                return false;
            }
            break;
        }
        if (k[0] != expect) {
            return l->refuse("key #" + std::to_string(k[0]) + " where key #" +
                             std::to_string(expect) + " belongs: lines are missing");
        }
        if (!load_token_key(l, k, &keys)) {
            return false;
        }
    }
    begin_entry(l);
    uint32_t normal = no_end;
    if (l->failed() || !check_ends(l, l->ends, &normal)) {
        return false;
    }
    sort_out_ends(l, normal);
    zol2_err err = writer_index(&l->w, keys, &h->base_index);
    if (err != 0) {
        return l->write_error(err);
    }
    h->base_count = keys.size();
    h->view_index = h->base_index;
    return true;
}

// Skips what a console shows before the dump and picks the form.
bool load_dump(loader *l, file_header *h) {
    bool prev_empty = false;
    while (next_dump(l)) {
        std::string_view s = l->lines.text;
        if (prev_empty && starts(s, "key# ")) {
            // What stands between the walk's first empty line and its first
            // header is not part of the dump.
            keep_skipped(l);
            return load_walk(l, false, true, h);
        }
        if (s == "view scope set successfully. 0") {
            return load_walk(l, true, false, h);
        }
        if (starts(s, "Opening uri ")) {
            return load_tokens(l, h);
        }
        if (starts(s, "dump_merged_view: ")) {
            return l->refuse(
                "a merged view shows only the newest version of each key: dump "
                "with -t to load every version");
        }
        if (starts(s, "\b# keys:") || starts(s, "# keys:")) {
            // A walk of no entries, or a dump with -s.
            h->type = type_file_kv;
            live_records none;
            return check_summary(l, s, store_figures{}) && read_tail(l, &none, 0);
        }
        if (starts(s, "dump_zol2: creating ")) {
            return l->refuse("a dump with -S copies the store and shows none of its entries");
        }
        if (starts(s, "dump_zol2: errcode ")) {
            // The first positioning found no entry: right for an empty
            // store, and the summary must then count none.
            if (!next_safe(l) ||
                !(starts(l->lines.text, "\b# keys: 0 ") || starts(l->lines.text, "# keys: 0 "))) {
                return l->refuse("the dump reports a failed read");
            }
            h->type = type_file_kv;
            live_records none;
            return check_summary(l, l->lines.text, store_figures{}) && read_tail(l, &none, 0);
        }
        bool value = false;
        if (walk_failure(s, &value)) {
            // The walk's first entry could not be read.
            return take_walk_failure(l, value) && load_walk(l, false, false, h);
        }
        if (dumper_failure(s)) {
            return l->refuse("the dump reports a failed open or read");
        }
        prev_empty = s.empty();
    }
    if (l->lines.read_failed) {
        return l->refuse("read error");
    }
    return l->refuse("no zol2dump output found");
}

// The text of --end-text=TEXT or --end-text TEXT at argv[*i] (*i left on
// its last word), or null for another word.
const char *end_text_at(int argc, char **argv, int *i, std::string *why) {
    constexpr std::string_view option = "--end-text=";
    if (starts(argv[*i], option)) {
        return argv[*i] + option.size();
    }
    if (std::strcmp(argv[*i], "--end-text") != 0) {
        return nullptr;
    }
    if (*i + 1 == argc) {
        *why = "--end-text needs a value";
        return nullptr;
    }
    return argv[++*i];
}

// --end-text takes any text, so it is taken out before the other words are
// read; "--" and the words after it are left to them.
bool take_end_text(int argc, char **argv, std::vector<char *> *words, end_tally *ends,
                   std::string *why) {
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        options = options && std::strcmp(argv[i], "--") != 0;
        const char *text = i > 0 && options ? end_text_at(argc, argv, &i, why) : nullptr;
        if (!why->empty()) {
            return false;
        }
        if (text == nullptr) {
            words->push_back(argv[i]);
        } else if (ends->given) {
            *why = "--end-text given twice";
            return false;
        } else {
            ends->given = true;
            ends->text =
                returned_text(std::string("dump_special_view: view move2loc returned ") + text);
        }
    }
    words->push_back(nullptr);
    return true;
}

void report_lines(const cmd_io &io, const std::string &dump, const loader &l) {
    if (l.skipped_count != 0) {
        std::string numbers;
        for (unsigned long n : l.skipped) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
        }
        if (l.skipped_count > l.skipped.size()) {
            numbers += " and " + std::to_string(l.skipped_count - l.skipped.size()) + " more";
        }
        complain(io, dump + ": skipped " + std::to_string(l.skipped_count) +
                         (l.skipped_count == 1 ? " line that is" : " lines that are") +
                         " not part of the dump: " + numbers);
    }
    if (l.trailing_count != 0) {
        complain(io, dump + ":" + std::to_string(l.trailing_first) + ": ignored " +
                         std::to_string(l.trailing_count) +
                         (l.trailing_count == 1 ? " line" : " lines") +
                         " after the end of the dump");
    }
}

// ---- the salvage report ----

// A key record of the store just written: its bytes and its versions.
bool read_key_back(int fd, uint64_t end, uint64_t at, bytes *key, uint32_t *versions) {
    unsigned char head[record_header_size];
    record r;
    zol2_err err = read_at(fd, at, head, sizeof head);
    if (err == 0) {
        err = decode_record(head, at, end, &r);
    }
    if (err != 0) {
        return false;
    }
    key->resize(r.key_len);
    *versions = r.number;
    return r.key_len == 0 || read_at(fd, r.key_offset(), key->data(), r.key_len) == 0;
}

// The token view's lost keys and the keys loaded after them, by their
// bytes: the capture's keys are not kept in memory, the store holds them.
bool name_token_losses(const std::string &path, salvage_state *v) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
    auto end = static_cast<uint64_t>(st.st_size);
    uint32_t versions = 0;
    for (loss &x : v->losses) {
        if (ok && x.kind == loss::versions_lost) {
            ok = read_key_back(fd, end, x.record, &x.key, &x.versions) &&
                 (!x.has_next || read_key_back(fd, end, x.next_record, &x.next_key, &versions));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

std::string entry_name(bool tokens, uint32_t number, const bytes &key) {
    return (tokens ? "key #" : "key# ") + std::to_string(number) + " " + desc_string(key);
}

std::string versions_kept(uint32_t n) {
    if (n == 0) {
        return "loaded without versions";
    }
    return "loaded with the " + std::to_string(n) + (n == 1 ? " version" : " versions") + " shown";
}

std::string loss_line(const loss &x, bool tokens) {
    std::string what;
    switch (x.kind) {
        case loss::key_lost:
            what = "an entry whose key could not be read is lost";
            break;
        case loss::value_lost:
            what = "an entry whose value could not be read is lost";
            break;
        case loss::versions_lost:
            what = entry_name(true, x.number, x.key) +
                   (x.loaded ? " ends its versions on a failed read: " + versions_kept(x.versions)
                             : " would show an older value: left out");
            break;
        case loss::rest_unknown:
            what = "the rest of the store is unknown";
            break;
    }
    return failure_quote(x.text) + ": " + what + "; next loaded: " +
           (x.has_next ? entry_name(tokens, x.next_number, x.next_key) : "none");
}

void report_salvage(const cmd_io &io, const std::string &dump, const salvage_state &v) {
    if (v.losses.empty() && v.fetches.empty()) {
        return;
    }
    for (const loss &x : v.losses) {
        complain(io, dump + ":" + std::to_string(x.line) + ": " + loss_line(x, v.tokens));
    }
    for (const fetch_failure &f : v.fetches) {
        complain(io, dump + ":" + std::to_string(f.line) + ": re-fetched " +
                         entry_name(true, f.number, f.key) +
                         " has no size line: its fetch failed; the walk holds the entry");
    }
    const char *noun =
        v.tokens ? (v.loaded == 1 ? " key" : " keys") : (v.loaded == 1 ? " entry" : " entries");
    complain(io, dump + ": " + std::to_string(v.loaded) + noun + " loaded, " +
                     std::to_string(v.losses.size()) + " lost");
}

const char *loss_kind(loss::kind_t k) {
    switch (k) {
        case loss::key_lost:
            return "key";
        case loss::value_lost:
            return "value";
        case loss::versions_lost:
            return "versions";
        case loss::rest_unknown:
            break;
    }
    return "rest";
}

void put_json_loss(std::FILE *out, const loss &x) {
    std::fprintf(out, "{\"line\": %lu, \"text\": ", x.line);
    put_json_string(out, x.text);
    std::fprintf(out, ", \"what\": \"%s\", ", loss_kind(x.kind));
    if (x.kind == loss::versions_lost) {
        std::fprintf(out, "\"entry\": %lu, \"key\": ", static_cast<unsigned long>(x.number));
        put_json_hex(out, x.key);
        std::fprintf(out, ", \"versions\": %lu, ", static_cast<unsigned long>(x.versions));
    } else {
        std::fputs("\"entry\": null, \"key\": null, \"versions\": null, ", out);
    }
    std::fprintf(out, "\"loaded\": %s, \"next\": ", x.loaded ? "true" : "false");
    if (x.has_next) {
        std::fprintf(out, "{\"entry\": %lu, \"key\": ", static_cast<unsigned long>(x.next_number));
        put_json_hex(out, x.next_key);
        std::fputc('}', out);
    } else {
        std::fputs("null", out);
    }
    std::fputc('}', out);
}

void put_json_salvage(std::FILE *out, const char *dump, const char *target,
                      const salvage_state &v) {
    std::fputc('{', out);
    put_json_name(out, "dump", dump);
    std::fputs(", ", out);
    put_json_name(out, "store", target);
    std::fputs(", \"lost\": [", out);
    for (size_t i = 0; i < v.losses.size(); ++i) {
        std::fputs(i == 0 ? "\n    " : ",\n    ", out);
        put_json_loss(out, v.losses[i]);
    }
    std::fputs(v.losses.empty() ? "], \"fetch_failed\": [" : "\n  ], \"fetch_failed\": [", out);
    for (size_t i = 0; i < v.fetches.size(); ++i) {
        const fetch_failure &f = v.fetches[i];
        std::fprintf(out,
                     "%s{\"line\": %lu, \"entry\": %lu, \"key\": ", i == 0 ? "\n    " : ",\n    ",
                     f.line, static_cast<unsigned long>(f.number));
        put_json_hex(out, f.key);
        std::fputc('}', out);
    }
    std::fprintf(out, "%s], \"loaded\": %llu, \"complete\": %s}\n", v.fetches.empty() ? "" : "\n  ",
                 static_cast<unsigned long long>(v.loaded), v.losses.empty() ? "true" : "false");
}

// ---- the command ----

struct load_args {
    const char *dump = nullptr;
    const char *target_arg = nullptr;
    std::string target;
    std::string kind;  // from --kind=KIND, or empty
    bool json = false;
};

// The command line into a and l's options; false with a usage message.
bool read_load_args(int argc, char **argv, loader *l, load_args *a, std::string *why) {
    cmd_words w;
    std::vector<char *> words;
    if (!take_end_text(argc, argv, &words, &l->ends, why) ||
        !read_words(static_cast<int>(words.size()) - 1, words.data(),
                    {"--kind=KIND", "--salvage", "--keep-older", "--json"}, {"DUMP", "STORE"},
                    &w)) {
        *why = why->empty() ? w.why : *why;
        return false;
    }
    l->salvage.on = w.has("--salvage");
    l->salvage.keep_older = w.has("--keep-older");
    a->json = w.has("--json");
    if (!l->salvage.on && (l->salvage.keep_older || a->json)) {
        *why = std::string(a->json ? "--json" : "--keep-older") + " goes with --salvage";
        return false;
    }
    for (const std::string &o : w.options) {
        a->kind = starts(o, "--kind=") ? o.substr(7) : a->kind;
    }
    a->dump = w.args[0];
    a->target_arg = w.args[1];
    return true;
}

// What the loaded dump says against the options given.
bool fits_options(loader *l, const load_args &a, file_header *h) {
    if (l->ends.given && !is_rux_type(h->type)) {
        l->fail.line = 0;
        l->fail.why = "--end-text does not fit a dump of a key-value store";
        return false;
    }
    if (!a.kind.empty()) {
        // The dump does not show the kind; the operator may name it, within
        // the same family.
        uint32_t type = kind_named(a.kind)->type;
        if (is_rux_type(type) != is_rux_type(h->type)) {
            return l->refuse_at(0, "--kind=" + a.kind + " does not fit a dump of a " +
                                       (is_rux_type(h->type) ? "shared-database" : "key-value") +
                                       " store");
        }
        h->type = type;
    }
    return true;
}

// Reads the dump into l's writer; false when refused (l->fail says why).
bool read_dump(loader *l, const load_args &a, file_header *h) {
    bool ok = false;
    try {
        ok = load_dump(l, h);
    } catch (const std::exception &) {
        ok = l->refuse("out of memory");
    }
    begin_entry(l);
    if (ok && l->lines.read_failed) {
        ok = l->refuse("read error");
    }
    return ok && fits_options(l, a, h);
}

void report_refusal(const cmd_io &io, const std::string &dump, const refusal &fail) {
    std::string about = fail.line == 0 ? dump : dump + ":" + std::to_string(fail.line);
    zol2host::fail(io, about.c_str(), fail.why, 0);
}

int zol2store_load(int argc, char **argv, const cmd_io &io) {
    auto l = std::make_unique<loader>();
    load_args a;
    std::string why;
    if (!read_load_args(argc, argv, l.get(), &a, &why)) {
        return usage_error(io, why);
    }
    // With --salvage a store written with losses is 1, so trouble is 2.
    const int trouble = l->salvage.on ? exit_usage : exit_data;
    if (!store_path(a.target_arg, &a.target)) {
        fail(io, a.target_arg, ZH_BAD_NAME);
        return trouble;
    }
    std::FILE *in = io.in;
    if (std::strcmp(a.dump, "-") != 0) {
        in = std::fopen(a.dump, "r");
        if (in == nullptr) {
            fail(io, a.dump, std::strerror(errno), 0);
            return trouble;
        }
    }
    l->lines.in = in;
    zol2_err err = writer_begin(&l->w, a.target);
    file_header h;
    h.params = default_params;
    bool ok = err == 0 && read_dump(l.get(), a, &h);
    if (in != io.in) {
        std::fclose(in);
    }
    if (err != 0) {
        fail(io, a.target_arg, err);
        return trouble;
    }
    if (!ok) {
        writer_abort(&l->w);
        report_refusal(io, a.dump, l->fail);
        return trouble;
    }
    err = writer_commit(&l->w, h, false);
    if (err != 0) {
        fail(io, a.target_arg, err);
        return trouble;
    }
    report_lines(io, a.dump, *l);
    salvage_state &v = l->salvage;
    std::stable_sort(v.losses.begin(), v.losses.end(),
                     [](const loss &x, const loss &y) { return x.line < y.line; });
    if (v.tokens && !name_token_losses(a.target, &v)) {
        fail(io, a.target_arg, std::string("cannot read the store back: ") + nimr2str(ZH_IO),
             ZH_IO);
        return trouble;
    }
    if (a.json) {
        put_json_salvage(io.out, a.dump, a.target_arg, v);
        if (std::fflush(io.out) != 0) {
            complain(io, "write error");
            return trouble;
        }
    } else {
        report_salvage(io, a.dump, v);
    }
    return v.losses.empty() ? exit_ok : exit_data;
}

}  // namespace

const command load_command{
    "load",
    "load [--salvage [--keep-older] [--json]] [--kind=KIND] [--end-text=TEXT] DUMP STORE   "
    "rebuild a store from zol2dump's output",
    zol2store_load, true};

}  // namespace zol2host
