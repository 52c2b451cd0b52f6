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
// Console captures may end lines
// with CR LF, lose or keep the backspace before the summary, and carry
// text before the first entry.
//
// Entries are written as they are read: memory stays flat however large
// the dump (a shared-database store keeps one 8-byte index slot per key).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <stdio.h>

#include "nimr.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

// A refused dump: the line number and why.
struct refusal {
    unsigned long line = 0;
    std::string why;
};

struct line_reader {
    std::FILE *in = nullptr;
    char *buf = nullptr;
    size_t size = 0;
    std::string_view text;
    unsigned long number = 0;
    bool read_failed = false;

    ~line_reader() {
        std::free(buf);
    }
    // The next line, its end (LF or CR LF) taken off; false at the end.
    bool next() {
        ssize_t got = ::getline(&buf, &size, in);
        ++number;
        if (got < 0) {
            read_failed = std::ferror(in) != 0;
            text = {};
            return false;
        }
        size_t n = static_cast<size_t>(got);
        if (n > 0 && buf[n - 1] == '\n') {
            --n;
        }
        if (n > 0 && buf[n - 1] == '\r') {
            --n;
        }
        text = std::string_view(buf, n);
        return true;
    }
};

bool starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Reads an unsigned decimal at s[*i]; false if there is none or it
// overflows 32 bits.
bool read_u32(std::string_view s, size_t *i, uint32_t *v) {
    uint64_t x = 0;
    size_t start = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
        x = x * 10 + static_cast<unsigned>(s[*i] - '0');
        if (x > 0xFFFFFFFFu) {
            return false;
        }
        ++*i;
    }
    *v = static_cast<uint32_t>(x);
    return *i > start;
}

// s holds exactly the given words and numbers: "key# %u siz %u valsiz %u".
// Each '%' in form reads one number into the next slot of v.
bool match(std::string_view s, std::string_view form, uint32_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            if (k == nv || !read_u32(s, &i, &v[k++])) {
                return false;
            }
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    return i == s.size() && k == nv;
}

// Same for signed numbers: the summary's counters are signed words.
bool match_signed(std::string_view s, std::string_view form, int64_t *v, size_t nv) {
    size_t i = 0;
    size_t k = 0;
    for (char f : form) {
        if (f == '%') {
            bool neg = i < s.size() && s[i] == '-';
            i += neg ? 1 : 0;
            uint32_t x = 0;
            if (k == nv || !read_u32(s, &i, &x)) {
                return false;
            }
            v[k++] = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
        } else if (i >= s.size() || s[i++] != f) {
            return false;
        }
    }
    return i == s.size() && k == nv;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// One line of a hex dump: up to eight "xx " groups. Returns the number of
// bytes, or -1 if the line is not of that form.
int hex_line(std::string_view s, unsigned char *out) {
    if (s.size() % 3 != 0 || s.size() > 24) {
        return -1;
    }
    int n = 0;
    for (size_t i = 0; i < s.size(); i += 3) {
        int hi = hex_value(s[i]);
        int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0 || s[i + 2] != ' ') {
            return -1;
        }
        out[n++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return n;
}

// What the dumper prints when a read fails: the capture misses an entry.
bool dumper_failure(std::string_view s) {
    static constexpr std::string_view lines[] = {"dump_zol2.",
                                                 "dump_zol2: errcode",
                                                 "dump_zol2: failed to open",
                                                 "failed to set scope",
                                                 "dump_special_view: zol2_getkey failed",
                                                 "dump_special_view:failed to open",
                                                 "set view scope failed"};
    for (std::string_view l : lines) {
        if (starts(s, l)) {
            return true;
        }
    }
    return false;
}

struct loader {
    line_reader lines;
    store_writer w;
    refusal fail;
    bytes key;
    bytes value;
    bytes prev_key;
    bool have_prev = false;
    std::string what;  // "key# 3 key", for messages

    bool refuse(const std::string &why) {
        if (fail.why.empty()) {
            fail.line = lines.number;
            fail.why = why;
        }
        return false;
    }
    bool refuse_at(unsigned long line, const std::string &why) {
        fail.line = line;
        fail.why = why;
        return false;
    }
    bool write_error(zol2_err err) {
        return refuse(std::string("cannot write the store: ") + nimr2str(err));
    }
};

// An empty line where a value's hex dump belongs, its key's bytes shown:
// -k leaves the value out (the entry ends, the next one's header follows),
// while -2 prints the value as text, up to its first NUL byte.
bool refuse_empty_value(loader *l) {
    unsigned long line = l->lines.number;
    std::string why = "no " + l->what + " bytes where a hex dump belongs (a dump with ";
    if (!l->lines.next()) {
        return l->refuse_at(line, why + "-s, -z or -k holds none)");
    }
    if (starts(l->lines.text, "key# ")) {
        return l->refuse_at(line, why + "-k holds none)");
    }
    return l->refuse_at(line, why +
                                  "-2 shows the value as text, empty when it starts with a "
                                  "NUL byte)");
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
    while (true) {
        if (!l->lines.next()) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        int k = hex_line(l->lines.text, row);
        uint32_t want = n - got < 8 ? n - got : 8;
        if (k < 0) {
            if (dumper_failure(l->lines.text)) {
                return l->refuse("the dump reports a failed read");
            }
            std::string_view t = l->lines.text;
            bool blankish = starts(t, "key# ") || starts(t, "\b# keys:") || starts(t, "# keys:") ||
                            starts(t, "     ver: ") ||
                            starts(t, "dump_special_view: view move2loc returned");
            return l->refuse(blankish ? "no " + l->what +
                                            " bytes where a hex dump belongs (a dump "
                                            "with -s, -z or -k holds none)"
                                      : "text where the " + l->what +
                                            " hex dump belongs (a dump with -1 or -2 shows "
                                            "text, which cannot hold every byte)");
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

// A hex dump whose size the dump does not print (token view values): full
// lines up to the first shorter one.
bool read_hex_open(loader *l, bytes *out) {
    out->clear();
    unsigned char row[8];
    while (true) {
        if (!l->lines.next()) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        int k = hex_line(l->lines.text, row);
        if (k < 0) {
            bool listing = starts(l->lines.text, "     ver: ") ||
                           starts(l->lines.text, "dump_special_view: view move2loc returned");
            return l->refuse(listing ? "no " + l->what +
                                           " bytes where a hex dump belongs (a dump with -s "
                                           "or -z holds none)"
                                     : "text where the " + l->what + " hex dump belongs");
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
    if (s[0] != 0 && t.keys == 0) {
        return l->refuse("the summary counts " + std::to_string(s[0]) +
                         " keys, but no entry was shown (a dump with -s holds no bytes)");
    }
    if (s[0] != saturated(t.keys) || s[1] != saturated(t.key_bytes) ||
        s[2] != saturated(t.value_bytes) || s[3] != saturated(t.deleted)) {
        return l->refuse("the summary says " + std::to_string(s[0]) + " keys, " +
                         std::to_string(s[1]) + " key bytes, " + std::to_string(s[2]) +
                         " value bytes, " + std::to_string(s[3]) + " deleted; the dump shows " +
                         std::to_string(t.keys) + ", " + std::to_string(t.key_bytes) + ", " +
                         std::to_string(t.value_bytes) + ", " + std::to_string(t.deleted) +
                         " (a cut capture?)");
    }
    if (t.keys != 0) {
        int64_t a[4];
        if (!l->lines.next() ||
            !match_signed(l->lines.text, "avg_key_size: % avg_val_size: % maxkey % maxval %", a,
                          4)) {
            return l->refuse("the averages line is missing after the summary");
        }
        // Averages from the printed totals, or from the true sums.
        auto avg_ok = [&](int64_t got, int64_t printed, uint64_t sum) {
            return got == printed / s[0] || got == static_cast<int64_t>(sum / t.keys);
        };
        if (!avg_ok(a[0], s[1], t.key_bytes) || !avg_ok(a[1], s[2], t.value_bytes) ||
            a[2] != saturated(t.max_key) || a[3] != saturated(t.max_value)) {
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

// One re-fetched key, its heading already read: the key's hex dump, then
// the size line unless the fetch failed. Leaves the line after it read;
// *more is false when the capture ends.
bool refetch_entry(loader *l, uint32_t n, live_records *live, uint64_t walk_live, bool *more) {
    unsigned long heading = l->lines.number;
    l->what = "re-fetched key #" + std::to_string(n);
    if (!read_hex_open(l, &l->key)) {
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
    *more = l->lines.next();
    int64_t z[3];
    if (!*more || !match_signed(l->lines.text, "key #%: keysiz % val siz %", z, 3)) {
        // The fetch failed: the pass prints no size line for it.
        return true;
    }
    if (z[0] != n || z[1] != static_cast<int64_t>(live->r.key_len) ||
        z[2] != static_cast<int64_t>(live->r.value_len)) {
        return l->refuse("the size line says key #" + std::to_string(z[0]) + " keysiz " +
                         std::to_string(z[1]) + " val siz " + std::to_string(z[2]) +
                         "; the walk shows key #" + std::to_string(n) + " keysiz " +
                         std::to_string(live->r.key_len) + " val siz " +
                         std::to_string(live->r.value_len));
    }
    *more = l->lines.next();
    return true;
}

// The re-fetch list, its first heading already read: every live key of the
// walk in walk order, each with the sizes the walk showed.
bool read_refetch(loader *l, live_records *live, uint64_t walk_live, bool *more) {
    uint32_t n = 1;
    uint32_t got = 0;
    *more = true;
    while (*more && starts(l->lines.text, "fetch_zol2keys: printing key ")) {
        if (!match(l->lines.text, "fetch_zol2keys: printing key %", &got, 1) || got != n) {
            return l->refuse("expected the heading of re-fetched key #" + std::to_string(n));
        }
        if (!refetch_entry(l, n, live, walk_live, more)) {
            return false;
        }
        ++n;
    }
    if (n - 1 != walk_live) {
        return l->refuse("the re-fetch list ends after " + std::to_string(n - 1) + " of the " +
                         std::to_string(walk_live) + " live keys of the walk (a cut capture?)");
    }
    return true;
}

// What may follow the summary: the pass of a dump with -f (its list, or
// the line saying it could not open the store), then empty lines only.
bool read_tail(loader *l, live_records *live, uint64_t walk_live) {
    bool more = l->lines.next();
    if (more && starts(l->lines.text, "fetch_zol2keys: printing key ")) {
        if (!read_refetch(l, live, walk_live, &more)) {
            return false;
        }
    } else if (more && starts(l->lines.text, "fetch_zol2keys: failed to open ")) {
        // The walk before it holds every byte all the same.
        more = l->lines.next();
    }
    for (; more; more = l->lines.next()) {
        if (!l->lines.text.empty()) {
            return l->refuse("text after the summary");
        }
    }
    return true;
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
        if (!l->lines.next() || !l->lines.text.empty()) {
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
    return err == 0 || l->write_error(err);
}

// Entries up to the summary. With header_read the first header is the line
// just read (its empty line came before it).
bool load_walk(loader *l, bool view, bool header_read, file_header *h) {
    store_figures t;
    uint32_t expect = 1;
    while (true) {
        if (!header_read) {
            if (!l->lines.next()) {
                return l->refuse("the capture ends before the summary");
            }
            std::string_view s = l->lines.text;
            if (starts(s, "\b# keys:") || starts(s, "# keys:")) {
                if (!check_summary(l, s, t)) {
                    return false;
                }
                break;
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
            if (!l->lines.next()) {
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

bool load_version(loader *l, std::string_view s, uint32_t key_number, std::vector<uint64_t> *ver,
                  bool *have_prev, uint32_t *prev) {
    uint32_t number = 0;
    bool deleted = false;
    // "     ver: %10u    value.." or "     ver: %10u    **deleted**"
    size_t i = 10;
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    std::string_view rest;
    if (!read_u32(s, &i, &number) || (rest = s.substr(i)) == std::string_view{} ||
        (rest != "    value.." && rest != "    **deleted**")) {
        return l->refuse("not a version line");
    }
    deleted = rest == "    **deleted**";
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
        if (!read_hex_open(l, &l->value)) {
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

bool load_token_key(loader *l, const uint32_t *k, std::vector<uint64_t> *keys) {
    l->what = "key #" + std::to_string(k[0]) + " key";
    if (!read_hex(l, k[1], false, &l->key) || !keep_order(l, k[0])) {
        return false;
    }
    bytes key = l->key;
    std::vector<uint64_t> versions;
    bool have_prev = false;
    uint32_t prev = 0;
    while (true) {
        if (!l->lines.next()) {
            return l->refuse("the capture ends inside key #" + std::to_string(k[0]));
        }
        std::string_view s = l->lines.text;
        if (starts(s, "dump_special_view: view move2loc returned ")) {
            break;
        }
        if (!starts(s, "     ver: ")) {
            return l->refuse("expected a version line of key #" + std::to_string(k[0]));
        }
        if (!load_version(l, s, k[0], &versions, &have_prev, &prev)) {
            return false;
        }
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

// From the token line on; "    key #%3d: sz %d" starts each key.
bool load_tokens(loader *l, file_header *h) {
    uint32_t tok[2] = {0, 0};
    if (!l->lines.next() ||
        !match(l->lines.text, "dump_special_view: currtoke % lastcommit %", tok, 2)) {
        return l->refuse(dumper_failure(l->lines.text) ? "the dump reports a failed open"
                                                       : "expected the token line");
    }
    h->type = type_rux4;
    h->curr_token = tok[0];
    h->last_commit = tok[1];
    std::vector<uint64_t> keys;
    uint32_t expect = 1;
    while (l->lines.next()) {
        std::string_view s = l->lines.text;
        uint32_t k[2] = {0, 0};
        size_t i = 9;
        std::string_view head = s.substr(0, 9);
        while (i < s.size() && s[i] == ' ') {
            ++i;
        }
        if (head != "    key #" || !match(s.substr(i), "%: sz %", k, 2)) {
            return l->refuse(dumper_failure(s)
                                 ? "the dump reports a failed read"
                                 : "expected the line of key #" + std::to_string(expect));
        }
        if (k[0] != expect) {
            return l->refuse("key #" + std::to_string(k[0]) + " where key #" +
                             std::to_string(expect) + " belongs: lines are missing");
        }
        if (!load_token_key(l, k, &keys)) {
            return false;
        }
        ++expect;
    }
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
    while (l->lines.next()) {
        std::string_view s = l->lines.text;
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
        if (prev_empty && starts(s, "key# ")) {
            return load_walk(l, false, true, h);
        }
        if (starts(s, "dump_zol2: errcode ")) {
            // The first positioning found no entry: right for an empty
            // store, and the summary must then count none.
            if (!l->lines.next() ||
                !(starts(l->lines.text, "\b# keys: 0 ") || starts(l->lines.text, "# keys: 0 "))) {
                return l->refuse("the dump reports a failed read");
            }
            h->type = type_file_kv;
            live_records none;
            return check_summary(l, l->lines.text, store_figures{}) && read_tail(l, &none, 0);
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

int zol2store_load(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--kind=KIND"}, {"DUMP", "STORE"}, &w)) {
        return usage_error(io, w.why);
    }
    const char *dump = w.args[0];
    const char *target_arg = w.args[1];
    std::string target;
    if (!store_path(target_arg, &target)) {
        complain(io, std::string(target_arg) + ": " + nimr2str(ZH_BAD_NAME));
        return exit_data;
    }
    std::FILE *in = io.in;
    if (std::strcmp(dump, "-") != 0) {
        in = std::fopen(dump, "r");
        if (in == nullptr) {
            complain(io, std::string(dump) + ": " + std::strerror(errno));
            return exit_data;
        }
    }
    auto l = std::make_unique<loader>();
    l->lines.in = in;
    zol2_err err = writer_begin(&l->w, target);
    if (err != 0) {
        if (in != io.in) {
            std::fclose(in);
        }
        complain(io, std::string(target_arg) + ": " + nimr2str(err));
        return exit_data;
    }
    file_header h;
    h.params = default_params;
    bool ok = false;
    try {
        ok = load_dump(l.get(), &h);
    } catch (const std::exception &) {
        ok = l->refuse("out of memory");
    }
    if (in != io.in) {
        std::fclose(in);
    }
    if (ok && !w.options.empty()) {
        // The dump does not show the kind; the operator may name it, within
        // the same family.
        std::string kind = w.options[0].substr(7);
        uint32_t type = kind_named(kind)->type;
        if (is_rux_type(type) != is_rux_type(h.type)) {
            ok = l->refuse_at(0, "--kind=" + kind + " does not fit a dump of a " +
                                     (is_rux_type(h.type) ? "shared-database" : "key-value") +
                                     " store");
        }
        h.type = type;
    }
    if (!ok) {
        writer_abort(&l->w);
        if (l->fail.line == 0) {
            complain(io, std::string(dump) + ": " + l->fail.why);
        } else {
            complain(io,
                     std::string(dump) + ":" + std::to_string(l->fail.line) + ": " + l->fail.why);
        }
        return exit_data;
    }
    err = writer_commit(&l->w, h, false);
    if (err != 0) {
        complain(io, std::string(target_arg) + ": " + nimr2str(err));
        return exit_data;
    }
    return exit_ok;
}

}  // namespace

const command load_command{"load",
                           "load [--kind=KIND] DUMP STORE   rebuild a store from zol2dump's output",
                           zol2store_load};

}  // namespace zol2host
