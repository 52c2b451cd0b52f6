// Cases that hold a store's walk to what the engineer knows of it: how many
// entries, keys and versions it holds (--keys, --versions), and a dump of
// it made where the library is trusted (--expect). The seam alone cannot
// tell a key given twice, a lost version or a shortened value from the
// store's own contents; these facts can.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>

#include "nimr.h"
#include "seamcheck.h"

namespace {

// The first key that comes twice in w's key order, or -1.
long key_twice(const walk &w) {
    for (size_t i = 1; i < w.n; i++) {
        const entry &a = w.e[w.order[i - 1]];
        const entry &b = w.e[w.order[i]];
        if (a.key_len == b.key_len && (a.key_len == 0 || memcmp(a.key, b.key, a.key_len) == 0)) {
            return static_cast<long>(w.order[i]);
        }
    }
    return -1;
}

// The token view's keys as a walk of keys alone, to find one given twice.
void keys_of(const token_walk &t, walk *w) {
    memset(w, 0, sizeof *w);
    w->e = static_cast<entry *>(malloc((t.n + 1) * sizeof(entry)));
    if (w->e == nullptr) {
        seam_out_of_memory();
    }
    for (size_t i = 0; i < t.n; i++) {
        w->e[i] = t.k[i].key;  // borrowed: not freed with w
    }
    w->n = t.n;
    walk_index(w);
}

int facts_given = 0;

// A key twice: the contract does not rule it out, so only a count given
// says whether the store holds it twice; unsaid, the dump is ambiguous.
void counted(verdict *v, const ro_store &s, const walk &w, long keys, long versions) {
    long twice = key_twice(w);
    facts_given |= s.keys >= 0 || s.versions >= 0;
    if (s.keys >= 0 && keys != s.keys) {
        verdict_fail(v, "%s: the walk gives %ld %s, --keys says %ld", s.uri, keys,
                     is_rux_type(s.type) ? "keys" : "entries", s.keys);
    } else if (s.versions >= 0 && versions != s.versions) {
        verdict_fail(v, "%s: the token view gives %ld versions, --versions says %ld", s.uri,
                     versions, s.versions);
    } else if (twice >= 0 && s.keys < 0) {
        verdict_warn(v, "%s: key %s comes twice in the walk; --keys N says whether it should",
                     s.uri, show_key(w.e[twice].key, w.e[twice].key_len));
    }
}

}  // namespace

void case_walk_count(verdict *v) {
    long total = 0;
    for (int i = 0; i < ro_count; i++) {
        const ro_store &s = shared->ro[i];
        if (is_kv(s)) {
            walk w;
            walk_kv(s.uri, 0, &w);
            walk_errors(v, s.uri, w);
            counted(v, s, w, static_cast<long>(w.n), -1);
            total += static_cast<long>(w.n);
            walk_free(&w);
        } else if (is_rux_store(s)) {
            token_walk t;
            walk_tokens(s.uri, &t);
            if (tw_ok(v, s.uri, t)) {
                long versions = 0;
                for (size_t k = 0; k < t.n; k++) {
                    versions += static_cast<long>(t.k[k].n);
                }
                walk w;
                keys_of(t, &w);
                counted(v, s, w, static_cast<long>(t.n), s.versions >= 0 ? versions : -1);
                free(w.e);
                free(w.order);
            }
            total += static_cast<long>(t.n);
            tw_free(&t);
        }
    }
    if (!facts_given) {
        verdict_skip(v,
                     "no --keys N or --versions N: %ld entries and keys walked, none twice; a "
                     "walk that repeats, skips or ends early passes unseen",
                     total);
    }
    verdict_ok(v, "%ld entries and keys walked, as many as said", total);
}

namespace {

// A dump read back: its entries (key-value) or keys with versions (token
// view), values as length and digest.
struct listing {
    walk w;      // key-value entries; for the token view, its keys
    rux_key *k;  // the token view's keys, in the listing's order
    size_t nk;
    int has_tokens;  // a token line was read
    uint32_t curr, last;
    char *ends;  // each key's end text, one after another, NUL-separated
    size_t ends_len;
    long line;
    const char *bad;  // what could not be read, or null
};

int hex_digit(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A line of hex byte pairs, each followed by a blank; 0 if it is none.
int hex_line(const char *line) {
    const char *p = line;
    while (*p != '\0' && *p != '\n') {
        if (hex_digit(p[0]) < 0 || hex_digit(p[1]) < 0 || (p[2] != ' ' && p[2] != '\n')) {
            return 0;
        }
        p += p[2] == ' ' ? 3 : 2;
    }
    return p != line;
}

// Where the bytes of the line being read go: the key (copied) or a value
// (digested).
struct bytes_to {
    unsigned char *key;
    uint32_t key_len;
    uint32_t key_cap;
    digester value;
    int into_value;
};

void add_byte(bytes_to *b, unsigned char c) {
    if (b->into_value) {
        digest_add(&b->value, c);
        return;
    }
    if (b->key_len == b->key_cap) {
        b->key_cap = b->key_cap == 0 ? 64 : 2 * b->key_cap;
        void *p = realloc(b->key, b->key_cap);
        if (p == nullptr) {
            seam_out_of_memory();
        }
        b->key = static_cast<unsigned char *>(p);
    }
    b->key[b->key_len++] = c;
}

void add_hex(bytes_to *b, const char *line) {
    for (const char *p = line; hex_digit(p[0]) >= 0; p += p[2] == ' ' ? 3 : 2) {
        add_byte(b, static_cast<unsigned char>(hex_digit(p[0]) * 16 + hex_digit(p[1])));
        if (p[2] != ' ') {
            break;
        }
    }
}

void key_start(bytes_to *b) {
    b->key_len = 0;
    b->into_value = 0;
}

unsigned char *key_taken(const bytes_to *b) {
    return copy_bytes(b->key, b->key_len);
}

void end_text(listing *l, const char *text) {
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n') {
        n--;
    }
    l->ends = static_cast<char *>(realloc(l->ends, l->ends_len + n + 1));
    if (l->ends == nullptr) {
        seam_out_of_memory();
    }
    memcpy(l->ends + l->ends_len, text, n);
    l->ends[l->ends_len + n] = '\0';
    l->ends_len += n + 1;
}

// What is read into the entry or version being filled at the end of it.
struct filling {
    int kind;  // 0 none, 1 a key-value entry, 2 a token-view key, 3 a version
    entry e;
    version ver;
};

void finish(listing *l, bytes_to *b, filling *f) {
    if (f->kind == 1) {
        f->e.key = key_taken(b);
        f->e.key_len = b->key_len;
        if (!f->e.deleted) {
            f->e.value_len = b->value.n;
            f->e.value_digest = digest_end(&b->value);
        }
        l->w.e = static_cast<entry *>(grow(l->w.e, l->w.n, sizeof(entry)));
        l->w.e[l->w.n++] = f->e;
    } else if (f->kind == 2) {
        rux_key &rk = l->k[l->nk - 1];
        rk.key.key = key_taken(b);
        rk.key.key_len = b->key_len;
    } else if (f->kind == 3) {
        rux_key &rk = l->k[l->nk - 1];
        if (!f->ver.deleted) {
            f->ver.len = b->value.n;
            f->ver.digest = digest_end(&b->value);
        }
        rk.v = static_cast<version *>(grow(rk.v, rk.n, sizeof(version)));
        rk.v[rk.n++] = f->ver;
    }
    f->kind = 0;
}

// The text after prefix at p, or null.
const char *after(const char *p, const char *prefix) {
    size_t n = strlen(prefix);
    return p != nullptr && strncmp(p, prefix, n) == 0 ? p + n : nullptr;
}

// A decimal number after blanks at *p, moved past it; 0 if there is none.
int number_at(const char **p, unsigned long *n) {
    if (*p == nullptr) {
        return 0;
    }
    while (**p == ' ') {
        ++*p;
    }
    char *end = nullptr;
    *n = strtoul(*p, &end, 10);
    int ok = end != *p && **p != '-';
    *p = ok ? end : nullptr;
    return ok;
}

// One line of a dump. The forms are the tool's: a key-value entry header
// "key# N siz K valsiz V" or "key# N siz K **DELETED**", a token-view key
// "    key #  N: sz K", a version "     ver: N    value.." or
// "     ver: N    **deleted**", the token words, the end of a key's
// versions, and lines of hex pairs. Every other line is passed over.
void read_line(listing *l, bytes_to *b, filling *f, const char *line) {
    unsigned long n = 0;
    unsigned long a = 0;
    const char *kv = after(line, "key# ");
    const char *tk = after(line, "    key # ");
    const char *ver = after(line, "     ver: ");
    const char *tokens = after(line, "dump_special_view: currtoke ");
    const char *end = after(line, "dump_special_view: view move2loc returned ");
    if (hex_line(line)) {
        if (f->kind == 0) {
            l->bad = "bytes outside any entry";
        }
        add_hex(b, line);
    } else if (line[0] == '\n') {
        if (f->kind == 1 && !b->into_value && !f->e.deleted) {
            b->into_value = 1;  // the blank line between an entry's key and value
        }
    } else if (number_at(&kv, &n) && (kv = after(kv, " siz ")) != nullptr && number_at(&kv, &a)) {
        finish(l, b, f);
        f->kind = 1;
        f->e = entry{};
        f->e.deleted = strstr(kv, "**DELETED**") != nullptr;
        key_start(b);
        digest_start(&b->value);
    } else if (number_at(&tk, &n) && (tk = after(tk, ": sz ")) != nullptr) {
        finish(l, b, f);
        l->k = static_cast<rux_key *>(grow(l->k, l->nk, sizeof(rux_key)));
        l->k[l->nk++] = rux_key{};
        f->kind = 2;
        key_start(b);
    } else if (number_at(&ver, &n) && l->nk > 0) {
        finish(l, b, f);
        f->kind = 3;
        f->ver = version{static_cast<uint32_t>(n), strstr(ver, "**deleted**") != nullptr, 0, 0};
        b->into_value = 1;
        digest_start(&b->value);
    } else if (number_at(&tokens, &n) && (tokens = after(tokens, " lastcommit ")) != nullptr &&
               number_at(&tokens, &a)) {
        l->has_tokens = 1;
        l->curr = static_cast<uint32_t>(n);
        l->last = static_cast<uint32_t>(a);
    } else if (end != nullptr) {
        finish(l, b, f);
        end_text(l, end);
    } else {
        finish(l, b, f);
    }
}

int read_listing(const char *path, listing *l) {
    memset(l, 0, sizeof *l);
    FILE *in = fopen(path, "re");
    if (in == nullptr) {
        return 0;
    }
    bytes_to b{};
    filling f{};
    char line[512];
    while (fgets(line, sizeof line, in) != nullptr && l->bad == nullptr) {
        l->line++;
        read_line(l, &b, &f, line);
    }
    finish(l, &b, &f);
    int ok = !ferror(in);
    fclose(in);
    free(b.key);
    walk_index(&l->w);
    return ok;
}

void listing_free(listing *l) {
    walk_free(&l->w);
    for (size_t i = 0; i < l->nk; i++) {
        free(l->k[i].key.key);
        free(l->k[i].v);
    }
    free(l->k);
    free(l->ends);
}

const char *what_differs(const entry &got, const entry &want) {
    if (got.deleted != want.deleted) {
        return got.deleted ? "deleted, the listing's live" : "live, the listing's deleted";
    }
    return got.value_len != want.value_len ? "a value of another length" : "other value bytes";
}

// The walk's entries and the listing's, both in key order, one by one.
void kv_as_listed(verdict *v, const ro_store &s, const listing &l) {
    walk w;
    walk_kv(s.uri, 0, &w);
    walk_errors(v, s.uri, w);
    size_t n = w.n < l.w.n ? w.n : l.w.n;
    for (size_t i = 0; i < n && v->result != SEAM_FAIL; i++) {
        const entry &got = w.e[w.order[i]];
        const entry &want = l.w.e[l.w.order[i]];
        if (got.key_len != want.key_len ||
            (got.key_len > 0 && memcmp(got.key, want.key, got.key_len) != 0)) {
            verdict_fail(v, "%s: the walk gives key %s where the listing has another", s.uri,
                         show_key(got.key, got.key_len));
        } else if (!entry_same(&got, &want)) {
            verdict_fail(v, "%s: key %s: the walk gives %s", s.uri, show_key(got.key, got.key_len),
                         what_differs(got, want));
        }
    }
    if (w.n != l.w.n) {
        verdict_fail(v, "%s: the walk gives %zu entries, the listing %zu", s.uri, w.n, l.w.n);
    }
    walk_free(&w);
}

int same_version(const version &a, const version &b) {
    return a.number == b.number && a.deleted == b.deleted &&
           (a.deleted || (a.len == b.len && a.digest == b.digest));
}

// The token view key by key in the library's order, each key's versions in
// order and the text that ended them, and the token words.
void rux_as_listed(verdict *v, const ro_store &s, const listing &l) {
    token_walk t;
    walk_tokens(s.uri, &t);
    if (!tw_ok(v, s.uri, t)) {
        tw_free(&t);
        return;
    }
    if (!l.has_tokens) {
        verdict_fail(v, "%s: %s is no token view dump (zol2dump -t)", s.uri, s.expect);
    } else if (t.curr != l.curr || t.last != l.last) {
        verdict_fail(v, "%s: token words %u %u, the listing %u %u", s.uri, t.curr, t.last, l.curr,
                     l.last);
    }
    const char *end = l.ends;
    size_t n = t.n < l.nk ? t.n : l.nk;
    for (size_t i = 0; i < n && v->result != SEAM_FAIL; i++) {
        const rux_key &got = t.k[i];
        const rux_key &want = l.k[i];
        const char *key = show_key(got.key.key, got.key.key_len);
        if (got.key.key_len != want.key.key_len ||
            (got.key.key_len > 0 && memcmp(got.key.key, want.key.key, got.key.key_len) != 0)) {
            verdict_fail(v, "%s: key %zu of the token view is %s, not the listing's", s.uri, i + 1,
                         key);
            break;
        }
        for (size_t j = 0; j < got.n && j < want.n && v->result != SEAM_FAIL; j++) {
            if (!same_version(got.v[j], want.v[j])) {
                verdict_fail(v, "%s: key %s: version %zu is %u%s, the listing's %u%s", s.uri, key,
                             j + 1, got.v[j].number, got.v[j].deleted ? " deleted" : "",
                             want.v[j].number, want.v[j].deleted ? " deleted" : "");
            }
        }
        if (got.n != want.n) {
            verdict_fail(v, "%s: key %s: %zu versions, the listing %zu", s.uri, key, got.n, want.n);
        }
        const char *text = nimr2str(got.end);
        if (end != nullptr && end < l.ends + l.ends_len && text != nullptr &&
            strcmp(text, end) != 0) {
            verdict_fail(v, "%s: key %s: its versions end with \"%s\", the listing's with \"%s\"",
                         s.uri, key, text, end);
        }
        end = end != nullptr && end < l.ends + l.ends_len ? end + strlen(end) + 1 : end;
    }
    if (t.n != l.nk) {
        verdict_fail(v, "%s: the token view gives %zu keys, the listing %zu", s.uri, t.n, l.nk);
    }
    tw_free(&t);
}

}  // namespace

void case_expect_listing(verdict *v) {
    int listed = 0;
    for (int i = 0; i < ro_count; i++) {
        const ro_store &s = shared->ro[i];
        if (s.expect == nullptr || s.type_err != 0) {
            continue;
        }
        listed++;
        listing l;
        if (!read_listing(s.expect, &l)) {
            verdict_fail(v, "%s: cannot read %s", s.uri, s.expect);
        } else if (l.bad != nullptr) {
            verdict_fail(v, "%s: line %ld of %s: %s", s.uri, l.line, s.expect, l.bad);
        } else if (is_rux_type(s.type)) {
            rux_as_listed(v, s, l);
        } else {
            kv_as_listed(v, s, l);
        }
        listing_free(&l);
    }
    if (listed == 0) {
        verdict_skip(v,
                     "no --expect LISTING: a key, value, version or end text the library "
                     "gives wrong in both paths passes unseen");
    }
    verdict_ok(v, "%d stores walk as their listings show", listed);
}
