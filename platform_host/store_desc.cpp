/*
 * Converts between a line-based text description of a store and the store file itself. Reading
 * splits each line into words, applies them to a `store_desc` that grows line by line, then sorts
 * its lists and refuses duplicates; building feeds the sorted lists to the store writer and
 * commits last. Printing walks the indexes of an opened store, checks each record before writing
 * its line, and uses the same syntax the reader takes. The closing `end` line carries a count that
 * both directions compute alike, so a description cut short can be told from a whole one.
 */
#include "store_desc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include <stdio.h>

#include "byte_words.h"
#include "key_part.h"
#include "nimr.h"
#include "store_file.h"

namespace zol2host {

namespace {

// ---- reading descriptions ----

struct token {
    std::string text;
    // Keeps text apart from bare words once the quotes are gone: a quoted word is taken as bytes
    // and is refused where a directive, a kind or a number is expected.
    bool quoted = false;
};

// Carriage return counts as a blank, so lines ending in CR LF read the same as lines ending in LF.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Splits a line into words; "..." is one word with its escapes resolved and
// `#` outside quotes starts a comment.
bool split(const std::string &line, std::vector<token> *out, std::string *why) {
    // `i` is the next unread character throughout. Words found before an error stay in `*out`, so
    // the result is usable only when true is returned.
    size_t i = 0;
    while (true) {
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        // The test for `#` is made only where a word could start, so `a#b` is one bare word while
        // `a #b` is the word `a` and a comment. An empty or comment-only line succeeds with no
        // words.
        if (i >= line.size() || line[i] == '#') {
            return true;
        }
        token t;
        if (line[i] != '"') {
            while (i < line.size() && !is_blank(line[i])) {
                t.text += line[i++];
            }
            out->push_back(std::move(t));
            continue;
        }
        t.quoted = true;
        // `read_quoted` hands back the position after the closing quote, or npos on failure with
        // the reason in `*why`.
        i = read_quoted(line, i, &t.text, why);
        if (i == std::string::npos) {
            return false;
        }
        // Without this test `"a"b` would silently become two words. A `#` may follow the quote
        // directly, since the next round takes it as a comment.
        if (i < line.size() && !is_blank(line[i]) && line[i] != '#') {
            *why = "text must be followed by a blank";
            return false;
        }
        out->push_back(std::move(t));
    }
}

// Reads decimal, or hexadecimal after `0x`, and needs every character to be a digit. A leading
// zero does not change the base: `010` is ten. `*v` is written only on success.
bool parse_u32(const std::string &s, uint32_t *v) {
    if (s.empty()) {
        return false;
    }
    uint64_t x = 0;
    size_t i = 0;
    unsigned base = 10;
    // A bare `0x` is too short for this branch, so it is read as decimal and fails at the `x`.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < s.size(); ++i) {
        int d = hex_digit(s[i]);
        // `hex_digit` also accepts letters, so the comparison with the base is what refuses `1a`
        // in decimal.
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            return false;
        }
        x = x * base + static_cast<unsigned>(d);
        // Checked after each digit, so `x` is at most 0xFFFFFFFF before the next multiplication
        // and the 64-bit sum cannot wrap, however long the input.
        if (x > 0xFFFFFFFFu) {
            return false;
        }
    }
    *v = static_cast<uint32_t>(x);
    return true;
}

// "text", x:HEX or fill:COUNT:HH.
bool parse_bytes(const token &t, bytes *out, std::string *why) {
    // Quoted text is taken as it is, before the prefixes are looked at: `"x:41"` is four
    // characters, while a bare `x:41` is one byte.
    if (t.quoted) {
        out->assign(t.text.begin(), t.text.end());
        return true;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (t.text.rfind("x:", 0) == 0) {
        std::string hex;
        if (!read_hex(t.text, &hex, why)) {
            return false;
        }
        out->assign(hex.begin(), hex.end());
        return true;
    }
    if (t.text.rfind("fill:", 0) == 0) {
        // In `fill:64:0a` the search starts after the prefix and finds the second colon at 7, so
        // the count is `64`. The rest must be exactly three characters, colon included, which
        // forces two hex digits. The count may itself be written in hex, and 0 gives empty bytes.
        size_t colon = t.text.find(':', 5);
        uint32_t count = 0;
        uint32_t byte = 0;
        if (colon == std::string::npos || !parse_u32(t.text.substr(5, colon - 5), &count) ||
            count > DATUM_LEN_MASK || t.text.size() - colon != 3 ||
            !parse_u32("0x" + t.text.substr(colon + 1), &byte)) {
            *why = "expected fill:COUNT:HH, not '" + t.text + "'";
            return false;
        }
        // A count within the length limit can still be more than memory allows, so the failed
        // allocation becomes an ordinary error message.
        try {
            out->assign(count, static_cast<unsigned char>(byte));
        } catch (const std::exception &) {
            *why = "out of memory for '" + t.text + "'";
            return false;
        }
        return true;
    }
    *why = "expected \"text\", x:HEX or fill:COUNT:HH, not '" + t.text + "'";
    return false;
}

// Orders by byte value, with a prefix before any longer key: `ab`, `abc`, `b`. `in_order` applies
// the same ordering to keys read from a store, so the two must change together.
bool key_less(const bytes &a, const bytes &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

struct kind_name {
    const char *name;
    uint32_t type;
};

// Used in both directions, by the `kind` line and by `print_store`, so a printed kind is one the
// reader knows.
constexpr kind_name kinds[] = {
    {"kv", type_file_kv}, {"volatile", type_volatile_kv}, {"rux4", type_rux4}, {"rux5", type_rux5}};

const char *name_of_type(uint32_t type) {
    for (const kind_name &k : kinds) {
        if (k.type == type) {
            return k.name;
        }
    }
    return nullptr;
}

// One line of a description against what was read before it.
bool apply_line(const std::vector<token> &w, store_desc *d, std::string *why) {
    // Needs at least one word; `parse_desc` skips empty lines before calling. A line adds at most
    // one entry, key or version, and the caller relies on that to stamp the new item with its line
    // number.
    const std::string &word = w[0].text;
    // Called before any `w[1]` or later word is touched, so the `||` chains below never index past
    // the end of the line.
    auto want = [&](size_t n, const char *form) {
        if (w.size() == n) {
            return true;
        }
        *why = std::string("expected '") + form + "'";
        return false;
    };
    if (w[0].quoted) {
        *why = "a line must begin with a directive";
        return false;
    }
    if (d->ended) {
        *why = "line after 'end'";
        return false;
    }
    if (word == "kind") {
        // Type 0 stands for no `kind` line seen yet, both here and in the check below that makes
        // `kind` come first. Later directives depend on the type to decide whether they are
        // allowed.
        if (d->type != 0) {
            *why = "second 'kind' line";
            return false;
        }
        if (!want(2, "kind kv|volatile|rux4|rux5")) {
            return false;
        }
        for (const kind_name &k : kinds) {
            if (w[1].text == k.name && !w[1].quoted) {
                d->type = k.type;
                return true;
            }
        }
        *why = "unknown kind '" + w[1].text + "'";
        return false;
    }
    if (d->type == 0) {
        *why = "the first line must be 'kind ...'";
        return false;
    }
    bool rux = is_rux_type(d->type);
    if (word == "end") {
        unsigned long n = 0;
        uint32_t v = 0;
        if (!want(2, "end ENTRIES")) {
            return false;
        }
        if (w[1].quoted || !parse_u32(w[1].text, &v)) {
            *why = "bad number '" + w[1].text + "'";
            return false;
        }
        n = v;
        // Each `entry`, `deleted`, `key` and `version` line counts as one; `params`, `token` and
        // `view` do not. One key with two versions therefore needs `end 3`, which agrees with the
        // `1 + number` that `print_keys` adds per key.
        if (n != d->entries) {
            *why = "'end' counts " + std::to_string(n) + " entries, the description has " +
                   std::to_string(d->entries);
            return false;
        }
        d->ended = true;
        return true;
    }
    if (word == "params") {
        if (!want(5, "params W0 W1 W2 W3")) {
            return false;
        }
        // A repeated `params` line is accepted and overwrites the earlier words.
        for (int i = 0; i < 4; ++i) {
            if (w[1 + i].quoted || !parse_u32(w[1 + i].text, &d->params.word[i])) {
                *why = "bad number '" + w[1 + i].text + "'";
                return false;
            }
        }
        return true;
    }
    if (word == "entry" || word == "deleted" || word == "view") {
        if (rux) {
            *why = "'" + word + "' belongs to key-value kinds";
            return false;
        }
        if (word == "view") {
            if (!want(1, "view")) {
                return false;
            }
            if (d->view) {
                *why = "second 'view' line";
                return false;
            }
            // From here on entries go to the view's list. A key may stand in both the base and the
            // view, because repeats are looked for in each list by itself.
            d->view = true;
            return true;
        }
        desc_entry e;
        if (word == "entry") {
            if (!want(3, "entry KEY VALUE") || !parse_bytes(w[1], &e.key, why) ||
                !parse_bytes(w[2], &e.value, why)) {
                return false;
            }
        } else {
            if (!want(2, "deleted KEY") || !parse_bytes(w[1], &e.key, why)) {
                return false;
            }
            // The value stays empty; a deleted entry has only a key in the description.
            e.deleted = true;
        }
        (d->view ? d->view_entries : d->base).push_back(std::move(e));
        ++d->entries;
        return true;
    }
    if (word == "token" || word == "key" || word == "version") {
        if (!rux) {
            *why = "'" + word + "' belongs to shared-database kinds";
            return false;
        }
        if (word == "token") {
            if (!want(3, "token CURRENT LASTCOMMIT")) {
                return false;
            }
            if (w[1].quoted || !parse_u32(w[1].text, &d->curr_token) || w[2].quoted ||
                !parse_u32(w[2].text, &d->last_commit)) {
                *why = "bad number in 'token'";
                return false;
            }
            return true;
        }
        if (word == "key") {
            desc_key k;
            if (!want(2, "key KEY") || !parse_bytes(w[1], &k.key, why)) {
                return false;
            }
            d->keys.push_back(std::move(k));
            ++d->entries;
            return true;
        }
        // A version belongs to the key line most recently read. That is why the keys must stay in
        // file order until the last line has been applied, and are sorted only afterwards.
        if (d->keys.empty()) {
            *why = "'version' before any 'key'";
            return false;
        }
        desc_version v;
        if (!want(3, "version N VALUE|deleted")) {
            return false;
        }
        if (w[1].quoted || !parse_u32(w[1].text, &v.number)) {
            *why = "bad version number '" + w[1].text + "'";
            return false;
        }
        // Only the bare word marks a deletion; `"deleted"` in quotes is an ordinary value of seven
        // characters.
        if (!w[2].quoted && w[2].text == "deleted") {
            v.deleted = true;
        } else if (!parse_bytes(w[2], &v.value, why)) {
            return false;
        }
        d->keys.back().versions.push_back(std::move(v));
        ++d->entries;
        return true;
    }
    *why = "unknown directive '" + word + "'";
    return false;
}

// Line of the first repeated key in file order, or 0. Sorts the list by
// key, stably, so repeats stay in file order.
template <class T>
unsigned long first_repeat(std::vector<T> &list, bytes *key) {
    std::stable_sort(list.begin(), list.end(),
                     [](const T &a, const T &b) { return key_less(a.key, b.key); });
    unsigned long line = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].key == list[i - 1].key && (line == 0 || list[i].line < line)) {
            line = list[i].line;
            *key = list[i].key;
        }
    }
    return line;
}

// Renders a key for a message by printing it into a memory stream, so messages show keys in the
// form descriptions use. If the stream cannot be opened the result is empty.
std::string desc_text(const bytes &b) {
    std::string s;
    char *buf = nullptr;
    size_t size = 0;
    std::FILE *f = ::open_memstream(&buf, &size);
    if (f != nullptr) {
        print_bytes_as_desc(f, b.data(), static_cast<uint32_t>(b.size()));
        // Closing flushes the stream and settles `buf` and `size`, so it has to come before they
        // are read. The buffer then belongs to this function and is freed here.
        std::fclose(f);
        s.assign(buf, size);
        std::free(buf);
    }
    return s;
}

}  // namespace

// Fills `*d` from `in`; on failure `*error` reads `name:line: reason` and `*d` may be partly
// filled. With `require_end` unset a missing `end` line is tolerated, but one that is present must
// still count correctly.
bool parse_desc(std::FILE *in, const std::string &name, store_desc *d, std::string *error,
                bool require_end) {
    std::string line;
    unsigned long number = 0;
    // Captures `number` by reference, so the code below sets `number` to the line to blame before
    // calling it.
    auto fail = [&](const std::string &why) {
        *error = name + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    char *raw = nullptr;
    size_t raw_size = 0;
    std::unique_ptr<char, void (*)(void *)> raw_owner(nullptr, std::free);
    while (true) {
        errno = 0;
        ssize_t got = ::getline(&raw, &raw_size, in);
        (void)raw_owner.release();  // getline may have moved the buffer
        // `getline` may free the old buffer when it grows the line, so ownership is dropped
        // without freeing and taken again for the current pointer. Resetting directly would free
        // the old address a second time. The buffer is owned even when `getline` fails.
        raw_owner.reset(raw);
        if (got < 0) {
            // `getline` returns -1 both at the end of input and on error; the stream's error flag
            // tells them apart. `errno` is saved first because later calls may change it.
            int saved = errno;
            if (std::ferror(in)) {
                return fail(std::string("read error: ") + std::strerror(saved));
            }
            break;
        }
        // Copied by length, so a NUL byte inside the line does not cut it short. A last line
        // without a newline is accepted.
        line.assign(raw, static_cast<size_t>(got));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        ++number;
        std::vector<token> words;
        std::string why;
        if (!split(line, &words, &why)) {
            return fail(why);
        }
        if (words.empty()) {
            continue;
        }
        // `apply_line` does not know the line number, so the list sizes are noted here and
        // whichever list has grown gets its last element stamped.
        size_t base_n = d->base.size();
        size_t view_n = d->view_entries.size();
        size_t keys_n = d->keys.size();
        if (!apply_line(words, d, &why)) {
            return fail(why);
        }
        if (d->base.size() != base_n) {
            d->base.back().line = number;
        }
        if (d->view_entries.size() != view_n) {
            d->view_entries.back().line = number;
        }
        if (d->keys.size() != keys_n) {
            d->keys.back().line = number;
        }
        // A new version is recognised by its line still being 0, since real numbers start at 1.
        if (!d->keys.empty() && !d->keys.back().versions.empty() &&
            d->keys.back().versions.back().line == 0) {
            d->keys.back().versions.back().line = number;
        }
    }
    if (d->type == 0) {
        ++number;
        return fail("no 'kind' line");
    }
    if (require_end && !d->ended) {
        ++number;
        return fail("no 'end' line: the description is cut short");
    }
    // Keys are unique per section; sections come out sorted as stores keep them.
    bytes base_key;
    bytes view_key;
    bytes rux_key;
    unsigned long base = first_repeat(d->base, &base_key);
    unsigned long view = first_repeat(d->view_entries, &view_key);
    unsigned long keys = first_repeat(d->keys, &rux_key);
    // A description's kind admits either base entries or keys, so at most one of these two is set.
    // A repeat in the base is reported ahead of one in the view.
    if (base != 0 || keys != 0) {
        number = base != 0 ? base : keys;
        return fail("duplicate key " + desc_text(base != 0 ? base_key : rux_key));
    }
    if (view != 0) {
        number = view;
        return fail("duplicate key " + desc_text(view_key) + " in the view");
    }
    for (desc_key &k : d->keys) {
        // The same method as `first_repeat`, but by version number within one key: the stable sort
        // keeps repeats in file order and the lowest repeated line is reported. The same version
        // number under different keys is fine.
        std::stable_sort(
            k.versions.begin(), k.versions.end(),
            [](const desc_version &a, const desc_version &b) { return a.number < b.number; });
        // `number` is reused as the result of the scan, with 0 meaning no repeat in this key.
        number = 0;
        for (size_t i = 1; i < k.versions.size(); ++i) {
            if (k.versions[i].number == k.versions[i - 1].number &&
                (number == 0 || k.versions[i].line < number)) {
                number = k.versions[i].line;
            }
        }
        if (number != 0) {
            return fail("duplicate version");
        }
    }
    return true;
}

namespace {

// ---- writing stores ----

zol2_err write_entries(store_build *b, std::vector<desc_entry> &list) {
    // Sorted here as well as in `parse_desc`, so the ascending order of the written entries does
    // not depend on how the description was made.
    std::sort(list.begin(), list.end(),
              [](const desc_entry &x, const desc_entry &y) { return key_less(x.key, y.key); });
    for (const desc_entry &e : list) {
        zol2_err err = build_entry(b, e.deleted, e.key.data(), static_cast<uint32_t>(e.key.size()),
                                   e.value.data(), static_cast<uint32_t>(e.value.size()));
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

// A key's versions are written before the key itself, in ascending number. This gives the layout
// the readers insist on: version records first, then the version index, then the key record that
// closes the part. A key without versions is just the `build_key` call.
zol2_err write_keys(store_build *b, store_desc &d) {
    std::sort(d.keys.begin(), d.keys.end(),
              [](const desc_key &x, const desc_key &y) { return key_less(x.key, y.key); });
    for (desc_key &k : d.keys) {
        std::sort(k.versions.begin(), k.versions.end(),
                  [](const desc_version &x, const desc_version &y) { return x.number < y.number; });
        for (const desc_version &v : k.versions) {
            zol2_err err = build_version(b, v.number, v.deleted, v.value.data(),
                                         static_cast<uint32_t>(v.value.size()));
            if (err != 0) {
                return err;
            }
        }
        zol2_err err = build_key(b, k.key.data(), static_cast<uint32_t>(k.key.size()));
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

}  // namespace

// Writes the description to `path` and returns 0 or the first error. The order of calls is fixed:
// begin, base entries, the switch to the view, view entries, commit. Commit is reached only if
// every step before it succeeded. The description is not const because its lists are sorted in
// place.
zol2_err build_store(store_desc &d, const std::string &path) {
    file_header h;
    h.type = d.type;
    h.params = d.params;
    h.curr_token = d.curr_token;
    h.last_commit = d.last_commit;
    zol2_err err = 0;
    try {
        store_build b;
        err = build_begin(&b, path, h);
        if (err == 0 && is_rux_type(d.type)) {
            err = write_keys(&b, d);
        } else if (err == 0) {
            err = write_entries(&b, d.base);
            // The switch is made even when the view has no entries, so an empty view is still
            // recorded as a view.
            if (err == 0 && d.view) {
                err = build_view(&b);
            }
            if (err == 0) {
                err = write_entries(&b, d.view_entries);
            }
        }
        if (err == 0) {
            err = build_commit(&b);
        }
    } catch (const std::exception &) {
        // Exceptions stop here and become an error code, so callers have one kind of failure to
        // handle.
        err = ZH_NO_MEMORY;
    }
    return err;
}

namespace {

// ---- printing stores ----

}  // namespace

// Chooses the form that `parse_bytes` reads back: a fill for 64 or more equal bytes, quoted text
// for printable ASCII with newline, tab and carriage return, hex for the rest. So 63 times `a` is
// quoted text and 64 times is `fill:64:61`. Empty input comes out as `""`, with `p` never read.
void print_bytes_as_desc(std::FILE *out, const unsigned char *p, uint32_t n) {
    bool same = n >= 64;
    bool text = true;
    for (uint32_t i = 0; i < n; ++i) {
        same = same && p[i] == p[0];
        unsigned char c = p[i];
        text = text && ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' || c == '\r');
    }
    // Tested before the text form, because a long run of one printable character satisfies both.
    if (same) {
        std::fprintf(out, "fill:%lu:%02x", static_cast<unsigned long>(n), p[0]);
    } else if (text) {
        std::fputc('"', out);
        for (uint32_t i = 0; i < n; ++i) {
            // Newlines must be escaped, since a description is read line by line, and a quote or
            // backslash would otherwise change where the text ends or what it means.
            switch (p[i]) {
                case '"':
                    std::fputs("\\\"", out);
                    break;
                case '\\':
                    std::fputs("\\\\", out);
                    break;
                case '\n':
                    std::fputs("\\n", out);
                    break;
                case '\t':
                    std::fputs("\\t", out);
                    break;
                case '\r':
                    std::fputs("\\r", out);
                    break;
                default:
                    std::fputc(p[i], out);
            }
        }
        std::fputc('"', out);
    } else {
        std::fputs("x:", out);
        for (uint32_t i = 0; i < n; ++i) {
            std::fprintf(out, "%02x", p[i]);
        }
    }
}

namespace {

// Small values print in decimal and values from 0x10000 up in hex: 65535 stays ` 65535`, 65536
// becomes ` 0x10000`. `parse_u32` reads both. The leading space separates the word from the one
// before.
void print_word(std::FILE *out, uint32_t v) {
    std::fprintf(out, v < 0x10000 ? " %lu" : " 0x%lx", static_cast<unsigned long>(v));
}

// A description lists keys in store order; a key not above the one before
// it means a damaged index, and the description must not hide it.
bool in_order(const bytes &prev, uint32_t prev_len, const bytes &key, uint32_t len, bool first) {
    // Strictly ascending, so an equal key fails too. The lengths come from the records because the
    // buffers' own sizes are not relied on.
    return first || std::lexicographical_compare(prev.begin(), prev.begin() + prev_len, key.begin(),
                                                 key.begin() + len);
}

// Prints one index, base or view, in store order. `*where` holds the 1-based position being worked
// on, so after a failure it names the key at fault. The lines of earlier entries have already been
// written by then.
zol2_err print_section(const store_file &sf, uint64_t index, uint64_t count, std::FILE *out,
                       std::string *where) {
    bytes key;
    bytes prev;
    uint32_t prev_len = 0;
    bytes value;
    for (uint64_t i = 0; i < count; ++i) {
        *where = "key# " + std::to_string(i + 1);
        uint64_t offset = 0;
        record r;
        zol2_err err = index_entry(sf, index, count, i, &offset);
        if (err == 0) {
            err = read_record(sf, offset, &r);
        }
        if (err == 0) {
            err = read_checked(sf, r.key_offset(), r.key_len, r.key_crc, ZH_KEY_CRC, &key);
        }
        if (err == 0 && !in_order(prev, prev_len, key, r.key_len, i == 0)) {
            err = ZH_INDEX_ORDER;
        }
        if (err == 0) {
            // Read for deleted entries too, although their value is not printed. Nothing of an
            // entry is written until both its key and its value have passed.
            err =
                read_checked(sf, r.value_offset(), r.value_len, r.value_crc, ZH_VALUE_CRC, &value);
        }
        if (err != 0) {
            return err;
        }
        // `prev` now holds the current key, which is printed from there and compared with in the
        // next round; `key` gets the old buffer to reuse.
        prev.swap(key);
        prev_len = r.key_len;
        std::fputs(r.deleted() ? "deleted " : "entry ", out);
        print_bytes_as_desc(out, prev.data(), r.key_len);
        if (!r.deleted()) {
            std::fputc(' ', out);
            print_bytes_as_desc(out, value.data(), r.value_len);
        }
        std::fputc('\n', out);
    }
    return 0;
}

// Prints each key followed by its versions. `*printed` grows by a key and all its versions before
// the versions are walked, so it is a true count only when 0 is returned.
zol2_err print_keys(const store_file &sf, std::FILE *out, std::string *where, uint64_t *printed) {
    bytes key;
    bytes prev;
    uint32_t prev_len = 0;
    bytes value;
    const file_header &h = sf.hdr;
    // Has to live across the whole loop: it carries the end of one key's record over as the start
    // of the next key's part.
    key_floor parts;
    for (uint64_t i = 0; i < h.base_count; ++i) {
        *where = "key# " + std::to_string(i + 1);
        uint64_t offset = 0;
        record k;
        zol2_err err = index_entry(sf, h.base_index, h.base_count, i, &offset);
        if (err == 0) {
            err = read_record(sf, offset, &k);
        }
        if (err == 0) {
            err = read_checked(sf, k.key_offset(), k.key_len, k.key_crc, ZH_KEY_CRC, &key);
        }
        if (err == 0 && !in_order(prev, prev_len, key, k.key_len, i == 0)) {
            err = ZH_INDEX_ORDER;
        }
        uint64_t lo = header_size;
        // Keys without versions claim nothing and leave the floor alone. If the previous claimed
        // record ends at 300, this key's versions and index must lie from 300 up to its own
        // record; with `aux` 420 and the record at 450, the index must take exactly 30 bytes. The
        // order of the tests matters: `aux` is held to the file size before it is subtracted from
        // it, and the number of versions is limited before its index size is computed.
        if (err == 0 && k.number != 0 &&
            (!parts.claim(k, &lo) || k.aux < header_size || k.aux > sf.size ||
             k.number > max_entries(sf.size) || index_bytes(k.number) > sf.size - k.aux ||
             !index_in_part(k, lo))) {
            err = ZH_BAD_RECORD;
        }
        if (err != 0) {
            return err;
        }
        prev.swap(key);
        prev_len = k.key_len;
        std::fputs("key ", out);
        print_bytes_as_desc(out, prev.data(), k.key_len);
        *printed += 1 + uint64_t{k.number};
        std::fputc('\n', out);
        uint32_t last = 0;
        // `next` is the lowest offset the following version record may have; it starts at the
        // key's part and moves to the end of each record read.
        uint64_t next = lo;
        for (uint32_t j = 0; j < k.number; ++j) {
            *where = "key# " + std::to_string(i + 1) + " version at " + std::to_string(j + 1);
            record v;
            err = index_entry(sf, k.aux, k.number, j, &offset);
            if (err == 0) {
                err = read_record(sf, offset, &v);
            }
            if (err == 0 && !version_in_part(v, k, lo)) {
                err = ZH_BAD_RECORD;
            }
            // Each record past the one before, so none is read twice.
            if (err == 0 && j > 0 && (v.number <= last || v.offset < next)) {
                err = ZH_INDEX_ORDER;
            }
            // The record is in place and in order, so from here a failure is located by version
            // number instead of by position in the index.
            if (err == 0) {
                *where = "key# " + std::to_string(i + 1) + " version " + std::to_string(v.number);
                err = read_checked(sf, v.value_offset(), v.value_len, v.value_crc, ZH_VALUE_CRC,
                                   &value);
            }
            if (err != 0) {
                return err;
            }
            last = v.number;
            next = v.end();
            std::fprintf(out, "version %lu ", static_cast<unsigned long>(v.number));
            if (v.deleted()) {
                std::fputs("deleted", out);
            } else {
                print_bytes_as_desc(out, value.data(), v.value_len);
            }
            std::fputc('\n', out);
        }
    }
    return 0;
}

}  // namespace

// Output is written while the store is being checked, so a failure can leave the beginning of a
// description in `out`. Such output has no `end` line, and `parse_desc` with `require_end` refuses
// it.
bool print_store(const std::string &path, std::FILE *out, std::string *error) {
    store_file sf;
    zol2_err err = open_store_file(path, &sf);
    if (err != 0) {
        *error = path + ": " + nimr2str(err);
        return false;
    }
    const file_header &h = sf.hdr;
    std::string where;
    uint64_t printed = 0;
    std::fprintf(out, "kind %s\nparams", name_of_type(h.type));
    for (uint32_t w : h.params.word) {
        print_word(out, w);
    }
    std::fputc('\n', out);
    if (is_rux_type(h.type)) {
        std::fprintf(out, "token %lu %lu\n", static_cast<unsigned long>(h.curr_token),
                     static_cast<unsigned long>(h.last_commit));
        err = print_keys(sf, out, &where, &printed);
    } else {
        err = print_section(sf, h.base_index, h.base_count, out, &where);
        printed = h.base_count;
        // The flag decides, not the count, so a store with an empty view prints a `view` line and
        // keeps its view when built again.
        if (err == 0 && (h.flags & store_flag_view) != 0) {
            std::fputs("view\n", out);
            where.clear();
            err = print_section(sf, h.view_index, h.view_count, out, &where);
            printed += h.view_count;
            where = "view " + where;
        }
    }
    // Reached after success and failure alike; every return between opening the file and this
    // point would have to close it too.
    close_store_file(&sf);
    if (err != 0) {
        *error = path + ": " + where + ": " + nimr2str(err);
        return false;
    }
    std::fprintf(out, "end %lu\n", static_cast<unsigned long>(printed));
    return true;
}

// Reads a key given as a single argument with the same rules as a word in a description, so `"a
// b"` with its quotes is one key and a bare `a` is refused for lack of a known form.
bool parse_bytes_arg(const std::string &arg, bytes *out, std::string *why) {
    std::vector<token> words;
    if (!split(arg, &words, why)) {
        return false;
    }
    // An empty argument, or one holding only a comment, splits into no words and ends here as
    // well.
    if (words.size() != 1) {
        *why = "expected one key, \"text\" or x:HEX, not '" + arg + "'";
        return false;
    }
    return parse_bytes(words[0], out, why);
}

}  // namespace zol2host
