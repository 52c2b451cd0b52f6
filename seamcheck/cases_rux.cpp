// Cases over shared-database stores: version positioning and the merged view.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>

#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "seamcheck.h"
#include "zol2.h"

// Reads shared-database stores in two ways and compares the results: a token-view handle steps
// through keys and their versions, and the rux_ iterator delivers the merged view. walk_tokens
// fills a token_walk through read_key and versions_of, walk_merged fills a walk, and both keep
// digests of values in place of the values. The cases and the long-returning checks pick their
// stores from shared->ro with is_rux_store and put what they find into the caller's verdict. A
// walk owns its heap memory, so a token_walk must go to tw_free and a merged walk to walk_free,
// also after a failed open. The merged view has to be started with rux_open, rux_iterator_init and
// rux_getkey, in that order, before rux_getnext can step it.
void tw_free(token_walk *t) {
    for (size_t i = 0; i < t->n; i++) {
        free(t->k[i].key.key);
        free(t->k[i].v);
    }
    free(t->k);
    // With the count at 0 and the array null, a second tw_free of the same walk does nothing.
    memset(t, 0, sizeof *t);
}

// Makes room for one more element when n are in use. No capacity is stored: it follows from n, so
// callers must start from null, append one at a time and call this before each append. The array
// grows to 1, 2, 4 and 8 elements at n = 0, 1, 2 and 4, while n = 3 returns p as it is.
void *grow(void *p, size_t n, size_t size) {
    // Doubling at each power of two keeps appends linear.
    if (n != 0 && (n & (n - 1)) != 0) {
        return p;
    }
    // The bound keeps 2 * n * size from wrapping to a small number, which realloc would grant and
    // the appends would then overrun. A count beyond it takes the same way out as a failed
    // realloc.
    void *q = n < SIZE_MAX / 2 / size ? realloc(p, (n == 0 ? 1 : 2 * n) * size) : nullptr;
    if (q == nullptr) {
        seam_out_of_memory();
    }
    return q;
}

namespace {

// Every version of the positioned key, first to last; returns how many.
size_t versions_of(zol2_handle h, const datum *key, version **out, zol2_err *end) {
    version *v = nullptr;
    size_t n = 0;
    uint32_t number = 0;
    datum value{};
    zol2_err rc = lrux_view_ver_move2loc(h, LOC_FIRST, key, &number, &value);
    // The loop ends at the first non-zero code, whatever it means. The end of the versions and a
    // real failure look alike here, so the code is handed back for the cases to judge.
    for (; rc == 0; rc = lrux_view_ver_move2loc(h, LOC_NEXT, key, &number, &value)) {
        seam_step();
        v = static_cast<version *>(grow(v, n, sizeof *v));
        // The sign of value.len marks a deleted version, and the masked value is the length.
        uint32_t len = static_cast<uint32_t>(value.len) & DATUM_LEN_MASK;
        int deleted = value.len < 0;
        // The digest is taken before the next call, which gets the same value datum to fill. A
        // deleted version's data is never read: its digest is put as 0.
        v[n++] = version{number, deleted, deleted ? 0 : digest_of(value.data, len), len};
    }
    note_code(rc);
    *end = rc;
    *out = v;
    return n;
}

// Compares position by position, so the same versions in another order count as different. Two
// deleted versions match on their number alone, as their length and digest carry no meaning.
int same_versions(const version *a, size_t na, const version *b, size_t nb) {
    if (na != nb) {
        return 0;
    }
    for (size_t i = 0; i < na; i++) {
        if (a[i].number != b[i].number || a[i].deleted != b[i].deleted ||
            (!a[i].deleted && (a[i].len != b[i].len || a[i].digest != b[i].digest))) {
            return 0;
        }
    }
    return 1;
}

// Reads the key and its versions twice: both readings must agree.
void read_key(token_walk *t, zol2_handle h) {
    // Preset so that a call that leaves its error word alone can be told from one that reports an
    // error.
    zol2_err err = SEAM_UNSET;
    const datum *k = zol2_getkey(h, &err);
    note_code(err);
    if (err != 0 || k == nullptr) {
        t->fault =
            err == SEAM_UNSET ? "zol2_getkey left its error word alone" : "zol2_getkey failed";
        return;
    }
    rux_key rk{};
    rk.key.key_len = static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
    // The key is copied before the version calls, both to outlive the handle and to have something
    // to compare k with afterwards.
    rk.key.key = copy_bytes(k->data, rk.key.key_len);
    // The calls get the library's own datum k, not the copy, since whether k survives them is part
    // of what is measured.
    rk.n = versions_of(h, k, &rk.v, &rk.end);
    version *again = nullptr;
    zol2_err end2 = 0;
    size_t n2 = versions_of(h, k, &again, &end2);
    // The closing codes must agree too: equal versions followed by another end code are also a
    // fault.
    if (!same_versions(rk.v, rk.n, again, n2) || end2 != rk.end) {
        t->fault = "a second LOC_FIRST walk of a key's versions differs from the first";
    }
    free(again);
    // k is read again after both walks. A changed length or changed bytes are counted, not made a
    // fault, so that only rux_keys_stable fails on them. The test for now > 0 keeps an empty key's
    // pointer out of memcmp.
    uint32_t now = static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
    if (now != rk.key.key_len || (now > 0 && memcmp(k->data, rk.key.key, now) != 0)) {
        t->key_moved++;
    }
    // The key is stored even when a fault was just set, so that tw_free finds its copy and its
    // versions.
    t->k = static_cast<rux_key *>(grow(t->k, t->n, sizeof *t->k));
    t->k[t->n++] = rk;
}

}  // namespace

// Fills t from scratch, so a t that still holds a walk must be freed first. A failed open leaves
// open_err set and no keys; a fault ends the walk but keeps the keys read so far. Callers learn of
// either through tw_ok.
void walk_tokens(const char *uri, token_walk *t) {
    memset(t, 0, sizeof *t);
    uint32_t curr = 0;
    uint32_t last = 0;
    zol2_err err = 0;
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
    note_code(err);
    t->curr = curr;
    t->last = last;
    if (err != 0 || h == 0) {
        // A null handle with error word 0 becomes -1, as open_err 0 would tell tw_ok that the open
        // worked.
        t->open_err = err != 0 ? err : -1;
        return;
    }
    zol2_set_view_scope(h, 0);
    seam_doing("token view's walk of keys and versions", uri);
    loc_status status = SEAM_UNSET;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    while (rc == 0 && t->fault == nullptr) {
        seam_step();
        // The status word is set to SEAM_UNSET before each positioning, so a call that returns 0
        // without writing it is caught here as well.
        if (status != 0) {
            t->fault = "a positioning gave 0 with a non-zero status word";
            break;
        }
        read_key(t, h);
        status = SEAM_UNSET;
        rc = zol2_move2location(&h, 1, LOC_NEXT, &status);
    }
    note_code(rc);
    zol2_close(h);
    seam_done();
}

// The type counts only if reading it gave no error, so a store whose type could not be read is
// left out of these cases.
int is_rux_store(const ro_store &s) {
    return s.type_err == 0 && is_rux_type(s.type);
}

// Cases use a count of 0 to say that there was nothing to check.
int rux_count() {
    int n = 0;
    for (int i = 0; i < ro_count; i++) {
        n += is_rux_store(shared->ro[i]);
    }
    return n;
}

// The answer comes from the verdict, not from t alone: once v has failed, on this store or an
// earlier one, a sound walk gives 0 too, and callers then leave out their further checks.
int tw_ok(verdict *v, const char *uri, const token_walk &t) {
    if (t.open_err != 0) {
        verdict_fail(v, "%s: zol2_rux_open failed: %s", uri, nimr2str(t.open_err));
    } else if (t.fault != nullptr) {
        verdict_fail(v, "%s: %s", uri, t.fault);
    }
    return v->result != SEAM_FAIL;
}

namespace {

// Whether a version number comes twice among rk's versions, in n log n.
int number_twice(const rux_key &rk, uint32_t *twice) {
    // One element more than needed, so that a key without versions does not ask malloc for 0
    // bytes, which may return null and be taken for lack of memory.
    uint32_t *numbers = static_cast<uint32_t *>(malloc((rk.n + 1) * sizeof(uint32_t)));
    if (numbers == nullptr) {
        seam_out_of_memory();
    }
    for (size_t i = 0; i < rk.n; i++) {
        numbers[i] = rk.v[i].number;
    }
    // Sorting a copy brings equal numbers together and leaves rk in the library's order, which
    // newest_of depends on. Versions 7, 3, 7 become 3, 7, 7, and the last pair is found.
    std::sort(numbers, numbers + rk.n);
    int found = 0;
    for (size_t i = 1; i < rk.n && !found; i++) {
        found = numbers[i] == numbers[i - 1];
        *twice = numbers[i];
    }
    free(numbers);
    // When this is 0, *twice holds no repeated number and must not be used.
    return found;
}

}  // namespace

// Goes on to the remaining stores after a failure. The keys returned include those read before a
// fault.
long rux_walks_sound(verdict *v) {
    long keys = 0;
    for (int i = 0; i < ro_count; i++) {
        if (is_rux_store(shared->ro[i])) {
            token_walk t;
            walk_tokens(shared->ro[i].uri, &t);
            tw_ok(v, shared->ro[i].uri, t);
            keys += static_cast<long>(t.n);
            tw_free(&t);
        }
    }
    return keys;
}

// Here the key_moved count of read_key becomes a failure. It is looked at only after tw_ok, so an
// open error or a fault is reported in its place.
long rux_keys_stable(verdict *v) {
    long keys = 0;
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        token_walk t;
        walk_tokens(shared->ro[i].uri, &t);
        if (tw_ok(v, shared->ro[i].uri, t) && t.key_moved > 0) {
            verdict_fail(v, "%s: %ld keys changed across lrux_view_ver_move2loc", shared->ro[i].uri,
                         t.key_moved);
        }
        keys += static_cast<long>(t.n);
        tw_free(&t);
    }
    return keys;
}

// Returns whether a handle could be opened, not whether the scope was accepted: a refusal fails v
// and still returns 1.
int rux_accepts_scope(verdict *v, const char *uri) {
    uint32_t curr = 0;
    uint32_t last = 0;
    zol2_err err = 0;
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
    note_code(err);
    if (err != 0 || h == 0) {
        verdict_fail(v, "%s: zol2_rux_open failed: %s", uri, nimr2str(err));
        return 0;
    }
    zol2_err rc = zol2_set_view_scope(h, 0);
    note_code(rc);
    if (rc != 0) {
        verdict_fail(v, "%s: a shared-database handle refused view scope: %s", uri, nimr2str(rc));
    }
    zol2_close(h);
    return 1;
}

void case_version_order(verdict *v) {
    long versions = 0;
    // Carried across keys and stores, so that all are held to one end code. It is 0 until the
    // first key has been checked, which therefore has nothing to be compared with.
    zol2_err end = 0;
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        const char *uri = shared->ro[i].uri;
        token_walk t;
        walk_tokens(uri, &t);
        for (size_t k = 0; k < t.n && tw_ok(v, uri, t); k++) {
            const rux_key &rk = t.k[k];
            if (rk.end == 0 || (end != 0 && rk.end != end)) {
                verdict_fail(v, "%s: key %s: its versions end with %s, others with %s", uri,
                             show_key(rk.key.key, rk.key.key_len), nimr2str(rk.end), nimr2str(end));
            }
            end = rk.end;
            uint32_t twice = 0;
            if (number_twice(rk, &twice)) {
                verdict_fail(v, "%s: key %s: version %u comes twice", uri,
                             show_key(rk.key.key, rk.key.key_len), twice);
            }
            versions += static_cast<long>(rk.n);
        }
        tw_free(&t);
    }
    if (rux_count() == 0) {
        verdict_skip(v, "no shared-database store among the --read-only stores");
    }
    verdict_ok(v, "%ld versions, each once; every key ends with %s", versions, nimr2str(end));
}

namespace {

// The merged view as rux_ delivers it, copied out.
void walk_merged(verdict *v, const char *uri, walk *m) {
    // Cleared before the open, so that a walk whose rux_open failed is an empty one that can still
    // be searched and freed.
    memset(m, 0, sizeof *m);
    zol2_err rc = rux_open(uri, 1, 0, 0, 0);
    note_code(rc);
    if (rc != 0) {
        verdict_fail(v, "%s: rux_open: %s", uri, nimr2str(rc));
        return;
    }
    note_code(rux_iterator_init(uri, 1));
    datum *key = nullptr;
    datum *value = nullptr;
    seam_doing("merged view", uri);
    rc = rux_getkey(uri, &key, &value);
    for (; rc == 0; rc = rux_getnext(uri, &key, &value)) {
        seam_step();
        if (key == nullptr || value == nullptr) {
            verdict_fail(v, "%s: the merged view gave 0 with no record", uri);
            break;
        }
        entry e{};
        e.key_len = static_cast<uint32_t>(key->len) & DATUM_LEN_MASK;
        // Key and value are reduced to a copy and a digest before rux_getnext, which is free to
        // reuse what the two pointers lead to.
        e.key = copy_bytes(key->data, e.key_len);
        e.deleted = key->len < 0;  // the merged view's lengths as delivered
        e.value_len = static_cast<uint32_t>(value->len) & DATUM_LEN_MASK;
        e.value_digest = digest_of(value->data, e.value_len);
        e.value_top = value->len < 0;
        m->e = static_cast<entry *>(grow(m->e, m->n, sizeof *m->e));
        m->e[m->n++] = e;
    }
    note_code(rc);
    seam_done();
    // Runs once all entries are in, also after a break. merged_matches then looks entries up by
    // key, while records_held takes them by position and so relies on e keeping the order of
    // delivery.
    walk_index(m);
}

// Where a key's newest version is, as --newest says.
size_t newest_of(const rux_key &rk, int end) {
    // rk must have at least one version, else rk.n - 1 wraps; callers test for that first. For
    // versions numbered 5, 9, 7 the answer is index 0 under first, 2 under last and 1 under
    // highest.
    size_t at = end == NEWEST_LAST ? rk.n - 1 : 0;
    for (size_t i = 0; end == NEWEST_HIGHEST && i < rk.n; i++) {
        // The strict comparison keeps the earlier of two equal numbers.
        at = rk.v[i].number > rk.v[at].number ? i : at;
    }
    return at;
}

// Whether the merged view is each key's newest version, live ones only,
// each key once.
int merged_matches(const walk &m, const token_walk &t, int end) {
    size_t live = 0;
    for (size_t i = 0; i < t.n; i++) {
        const rux_key &rk = t.k[i];
        if (rk.n == 0) {
            continue;
        }
        const version &nv = rk.v[newest_of(rk, end)];
        long j = walk_find(&m, rk.key.key, rk.key.key_len);
        // A key whose newest version is deleted must be absent from the merged view, and one that
        // turns up there breaks the rule.
        if (nv.deleted) {
            if (j >= 0) {
                return 0;
            }
            continue;
        }
        live++;
        if (j < 0 || m.e[j].value_len != nv.len || m.e[j].value_digest != nv.digest) {
            return 0;
        }
    }
    // By now each live key has been found, so a larger m.n means a repeated record or a key that
    // the token view does not give as live. With 3 live keys and 4 merged records the rule does
    // not fit.
    return m.n == live;
}

}  // namespace

namespace {

// Bit r stands for the rule NEWEST_FIRST + r. top_bits and case_merged_newest shift by that
// difference, and rule_names uses the bits as an index, so these values and that table must change
// together.
constexpr int rule_first = 1 << 0;
constexpr int rule_last = 1 << 1;
constexpr int rule_highest = 1 << 2;

// The rules of first, last and highest under which the merged view is each
// key's newest live version.
int rules_fitting(const walk &m, const token_walk &t) {
    // Each match is 0 or 1 and so switches its bit on or off: fitting first and highest gives 1 |
    // 4 = 5. Several rules often fit at once. Where each key has a single version they pick the
    // same one, so they fit or fail together.
    return merged_matches(m, t, NEWEST_FIRST) * rule_first |
           merged_matches(m, t, NEWEST_LAST) * rule_last |
           merged_matches(m, t, NEWEST_HIGHEST) * rule_highest;
}

// Merged-view records whose length has bit 31 set though the token view
// shows that key's newest version live under every rule that fits: the
// tool prints the merged view's lengths as delivered, so it prints a
// negative length.
void top_bits(verdict *v, const char *uri, const walk &m, const token_walk &t, int rules) {
    for (size_t i = 0; i < t.n && rules != 0; i++) {
        const rux_key &rk = t.k[i];
        // A key without versions gets -1 and is passed over, which keeps newest_of from being
        // called on an empty list.
        long j = rk.n > 0 ? walk_find(&m, rk.key.key, rk.key.key_len) : -1;
        if (j < 0 || (!m.e[j].deleted && !m.e[j].value_top)) {
            continue;
        }
        // Cleared by any fitting rule under which the newest version is deleted. With rules = 5, r
        // = 0 and r = 2 are asked and last is not.
        int live = 1;
        for (int r = 0; r < 3; r++) {
            if ((rules & (1 << r)) != 0 && rk.v[newest_of(rk, NEWEST_FIRST + r)].deleted) {
                live = 0;
            }
        }
        if (live) {
            // If both lengths have the bit set, the message names the key's.
            verdict_fail(
                v, "%s: merged-view key %s: bit 31 of its %s length, its newest version live", uri,
                show_key(rk.key.key, rk.key.key_len), m.e[j].deleted ? "key's" : "value's");
        }
    }
}

}  // namespace

const char *rule_names(int rules) {
    static const char *const names[] = {"none",
                                        "first",
                                        "last",
                                        "first or last",
                                        "highest",
                                        "first or highest",
                                        "last or highest",
                                        "first, last or highest"};
    // The index is the bit set itself: 0 reads as "none", 3 as "first or last", 5 as "first or
    // highest". The mask keeps it within the eight names.
    return names[rules & 7];
}

// Returns whether both walks were sound. *fits may be 0 in either case: with a return of 1 it
// means that no rule fits, with 0 that none could be tried.
int newest_rules(const char *uri, int *fits) {
    token_walk t;
    walk_tokens(uri, &t);
    // Failures go into a local verdict, so the caller gets them only as the return value.
    verdict scratch{SEAM_OK, ""};
    walk m;
    walk_merged(&scratch, uri, &m);
    int sound = tw_ok(&scratch, uri, t) && scratch.result != SEAM_FAIL;
    *fits = sound ? rules_fitting(m, t) : 0;
    walk_free(&m);
    tw_free(&t);
    return sound;
}

long rux_top_bits(verdict *v) {
    long records = 0;
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        const char *uri = shared->ro[i].uri;
        token_walk t;
        walk_tokens(uri, &t);
        walk m;
        walk_merged(v, uri, &m);
        // Rules are worked out only from two sound walks, as a walk cut short would fit none. A
        // failure on one store also ends this check for the later ones, though their records are
        // still counted.
        if (tw_ok(v, uri, t) && v->result != SEAM_FAIL) {
            top_bits(v, uri, m, t, rules_fitting(m, t));
        }
        records += static_cast<long>(m.n);
        walk_free(&m);
        tw_free(&t);
    }
    return records;
}

// The library's order of a key's versions is inferred: the one rule of
// first, last and highest that fits every store's merged view. None
// fitting is the failure; --newest only asserts which one it is.
void case_merged_newest(verdict *v) {
    size_t entries = 0;
    // Starts with all three rules and is narrowed by each store. If one store fits first or last
    // (3) and the next last or highest (6), 3 & 6 = 2 leaves last.
    int all = rule_first | rule_last | rule_highest;
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        const char *uri = shared->ro[i].uri;
        token_walk t;
        walk_tokens(uri, &t);
        walk m;
        walk_merged(v, uri, &m);
        if (tw_ok(v, uri, t) && v->result != SEAM_FAIL) {
            int here = rules_fitting(m, t);
            if (here == 0) {
                verdict_fail(v,
                             "%s: the merged view (%zu entries) is no key's newest live version "
                             "by any rule of first, last or highest",
                             uri, m.n);
            } else if ((here & all) == 0) {
                // The store fits some rule, but none that the earlier stores left over: after 2, a
                // store that fits only highest (4) ends here.
                verdict_fail(v, "%s: the merged view gives the %s version, other stores the %s",
                             uri, rule_names(here), rule_names(all));
            }
            all &= here;
        }
        entries += m.n;
        walk_free(&m);
        tw_free(&t);
    }
    if (rux_count() == 0) {
        verdict_skip(v, "no shared-database store among the --read-only stores");
        return;
    }
    // Turns the option into the same bits, with 0 for an option not given.
    int said = newest == NEWEST_UNSAID ? 0 : 1 << (newest - NEWEST_FIRST);
    // The named rule needs only to be among those left. If first and last both still fit, --newest
    // may say either.
    if (said != 0 && (all & said) == 0) {
        verdict_fail(v, "the merged view gives the %s version, --newest says the %s",
                     rule_names(all), rule_names(said));
    }
    verdict_ok(v, "%zu entries, each key's newest live version; rule: %s%s", entries,
               rule_names(all), said != 0 ? ", as --newest says" : "");
}

namespace {

// One zol2_rux_open with both token words and the error word preset to
// sentinels; fails v if a word is not written.
void open_words(verdict *v, const char *uri, uint32_t sentinel, uint32_t tokens[2], int *unset) {
    uint32_t curr = sentinel;
    uint32_t last = sentinel;
    zol2_err err = SEAM_UNSET;
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
    note_code(err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "%s: zol2_rux_open left its error word alone", uri);
    } else if (err != 0) {
        verdict_fail(v, "%s: zol2_rux_open failed: %s", uri, nimr2str(err));
    } else {
        // The handle is closed at once, since only the words written by the open are of interest.
        zol2_close(h);
    }
    tokens[0] = curr;
    tokens[1] = last;
    // The flags are and-ed over calls, so the caller must start them at 1. One written word clears
    // its flag for good.
    unset[0] &= curr == sentinel;
    unset[1] &= last == sentinel;
}

}  // namespace

// Two opens with different sentinels: a word that reads as its sentinel
// both times was never written.
void case_rux_open_words(verdict *v) {
    uint32_t curr = 0;
    uint32_t last = 0;
    zol2_err err = SEAM_UNSET;
    // This open is meant to fail, so what counts is its error word: it must be written, and not
    // with 0.
    zol2_rux_open(missing_uri, 0, 1, 0, &curr, &last, &err);
    note_code(err);
    if (err == SEAM_UNSET || err == 0) {
        verdict_fail(v, "zol2_rux_open of a missing store %s",
                     err == 0 ? "gave 0" : "left its error word alone");
    }
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        const char *uri = shared->ro[i].uri;
        uint32_t a[2];
        uint32_t b[2];
        int unset[2] = {1, 1};
        open_words(v, uri, 0x5eedc0deu, a, unset);
        // The second sentinel rules out chance. A real token of 0x5eedc0de looks unwritten in the
        // first open but differs from 0xa5a5a5a5 in the second, which clears the flag.
        open_words(v, uri, 0xa5a5a5a5u, b, unset);
        if (unset[0] || unset[1]) {
            // If neither word was written, only the current token is named.
            verdict_fail(v, "%s: zol2_rux_open left the %s token word alone", uri,
                         unset[0] ? "current" : "last commit");
        } else if (a[0] != b[0] || a[1] != b[1]) {
            verdict_fail(v, "%s: the token words differ between two opens", uri);
        }
    }
    if (rux_count() == 0) {
        verdict_skip(v, "no shared-database store among the --read-only stores");
    }
    verdict_ok(v, "both token words and the error word written on %d stores", rux_count());
}

namespace {

// Codes that are failures, never the end of a key's versions: handle 0 and
// a mode that is neither LOC_FIRST nor LOC_NEXT; and one that may be either.
void failures_differ(verdict *v, const char *uri, zol2_err end) {
    uint32_t curr = 0;
    uint32_t last = 0;
    zol2_err err = 0;
    // A handle of its own, on which no versions have been walked: the LOC_NEXT call below must
    // come before any LOC_FIRST version call.
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
    loc_status status = 0;
    if (err != 0 || h == 0 || zol2_move2location(&h, 1, LOC_FIRST, &status) != 0) {
        // The condition above also holds when the open worked and the positioning failed, and then
        // there is a handle to close.
        if (h != 0) {
            zol2_close(h);
        }
        return;  // the other cases name what went wrong
    }
    err = SEAM_UNSET;
    const datum *key = zol2_getkey(h, &err);
    if (err == 0 && key != nullptr) {
        uint32_t number = 0;
        datum value{};
        // LOC_NEXT before any LOC_FIRST: the contract does not call it a
        // failure, so its code may be the end's; but a library that says
        // its end with the code of a walk not started prints a failure's
        // text after every key.
        zol2_err early = lrux_view_ver_move2loc(h, LOC_NEXT, key, &number, &value);
        note_code(early);
        if (early == end) {
            verdict_warn(v, "%s: LOC_NEXT before LOC_FIRST gives the end of the versions too: %s",
                         uri, nimr2str(end));
        }
        zol2_err zero = lrux_view_ver_move2loc(0, LOC_FIRST, key, &number, &value);
        zol2_err mode = lrux_view_ver_move2loc(h, 2, key, &number, &value);
        note_code(zero);
        note_code(mode);
        // Both calls must fail, and with a code other than the end's, or a walk over versions
        // could not tell a failure from having reached the last one.
        if (zero == 0 || zero == end || mode == 0 || mode == end) {
            verdict_fail(v, "%s: handle 0 gives %s, an unknown mode %s: no failure but the end",
                         uri, nimr2str(zero), nimr2str(mode));
        }
    }
    zol2_close(h);
}

// The tool prints the end's text after every key: a text that another
// code of the library has too reads as that code, which the contract
// allows and the reader cannot tell apart.
void text_alone(verdict *v, zol2_err end) {
    const char *text = nimr2str(end);
    if (text == nullptr) {
        return;  // nimr2str-text names it
    }
    char own[256];
    // Copied because nimr2str is called again for each other code and may reuse its buffer, which
    // would make the texts compare equal to themselves.
    snprintf(own, sizeof own, "%s", text);
    const zol2_err *met = nullptr;
    size_t n_met = codes_seen(&met);
    for (size_t i = 0; i < n_met; i++) {
        const char *other = nimr2str(met[i]);
        if (met[i] != end && other != nullptr && strcmp(other, own) == 0) {
            verdict_warn(v, "the end of a key's versions reads as code 0x%x does: %s",
                         static_cast<unsigned>(met[i]), own);
            // The first match ends the search, so there is at most one warning even if several
            // codes share the text.
            return;
        }
    }
    for (int r = 0; r < code_ranges; r++) {
        // The counter is 64 bits wide so that it can step past a code_hi of INT32_MAX and end the
        // loop.
        for (int64_t c = code_lo[r]; c <= code_hi[r]; c++) {
            const char *other = nimr2str(static_cast<zol2_err>(c));
            if (c != end && other != nullptr && strcmp(other, own) == 0) {
                verdict_warn(v, "the end of a key's versions reads as code 0x%x does: %s",
                             static_cast<unsigned>(c), own);
                return;
            }
        }
    }
}

}  // namespace

void case_version_end(verdict *v) {
    zol2_err end = 0;
    for (int i = 0; i < ro_count; i++) {
        if (!is_rux_store(shared->ro[i])) {
            continue;
        }
        token_walk t;
        walk_tokens(shared->ro[i].uri, &t);
        if (tw_ok(v, shared->ro[i].uri, t) && t.n > 0) {
            // The first key's end code stands for the store; case_version_order is what holds the
            // other keys to the same code.
            end = t.k[0].end;
            failures_differ(v, shared->ro[i].uri, end);
        }
        tw_free(&t);
    }
    // Still 0 if no store gave a sound walk with a key in it, since the code that ends a version
    // walk is never 0.
    if (end == 0) {
        verdict_skip(v, "no shared-database store with a key among the --read-only stores");
        return;
    }
    text_alone(v, end);
    verdict_ok(v, "%s, which no failure gives", nimr2str(end));
}

namespace {

constexpr long held_records = 100;  // merged-view records held across other calls, per store

// Calls a record of uri must outlive: the merged view of every other
// shared-database store started afresh, and uri's own token view, walked
// whole (whole) or at its first key.
void other_calls(const char *uri, int whole) {
    for (int i = 0; i < ro_count; i++) {
        const char *b = shared->ro[i].uri;
        if (!is_rux_store(shared->ro[i]) || strcmp(b, uri) == 0) {
            continue;
        }
        datum *key = nullptr;
        datum *value = nullptr;
        // Each call is made only if the one before it gave 0. Failures are not reported: the calls
        // are made for their effect on the record held elsewhere.
        if (rux_open(b, 1, 0, 0, 0) == 0 && rux_iterator_init(b, 1) == 0 &&
            rux_getkey(b, &key, &value) == 0) {
            rux_getnext(b, &key, &value);
        }
    }
    if (whole) {
        token_walk t;
        walk_tokens(uri, &t);
        tw_free(&t);
        return;
    }
    // After the first record, the token view's first key and its versions:
    // the same calls, at a cost that does not grow with the store.
    uint32_t curr = 0;
    uint32_t last = 0;
    zol2_err err = 0;
    zol2_handle h = zol2_rux_open(uri, 0, 1, 0, &curr, &last, &err);
    loc_status status = 0;
    if (err == 0 && h != 0 && zol2_move2location(&h, 1, LOC_FIRST, &status) == 0) {
        const datum *k = zol2_getkey(h, &err);
        uint32_t number = 0;
        datum value{};
        // The body is empty because stepping through the versions is the whole purpose. Without a
        // key the code starts at -1 and the loop does not run.
        for (zol2_err rc = err == 0 && k != nullptr
                               ? lrux_view_ver_move2loc(h, LOC_FIRST, k, &number, &value)
                               : -1;
             rc == 0; rc = lrux_view_ver_move2loc(h, LOC_NEXT, k, &number, &value)) {
        }
    }
    if (h != 0) {
        zol2_close(h);
    }
}

// Builds an entry the way walk_merged does and compares it with e. It borrows key->data for the
// comparison, so there is nothing to free.
int record_same(const datum *key, const datum *value, const entry &e) {
    uint32_t len = static_cast<uint32_t>(value->len) & DATUM_LEN_MASK;
    entry now{};
    now.key = key->data;
    now.key_len = static_cast<uint32_t>(key->len) & DATUM_LEN_MASK;
    now.deleted = key->len < 0;  // as walk_merged reads it
    now.value_len = len;
    now.value_digest = digest_of(value->data, len);
    return entry_same(&now, &e);
}

// The first records of uri's merged view, each read again after the other
// calls; each must also be the plain walk's.
long records_held(verdict *v, const char *uri) {
    walk m;
    // The plain walk is finished first, because the loop below starts the same merged view again
    // from its first record.
    walk_merged(v, uri, &m);
    datum *key = nullptr;
    datum *value = nullptr;
    long n = 0;
    zol2_err rc = rux_open(uri, 1, 0, 0, 0) == 0 && rux_iterator_init(uri, 1) == 0
                      ? rux_getkey(uri, &key, &value)
                      : -1;
    for (; rc == 0 && n < held_records && v->result != SEAM_FAIL; n++) {
        // The null tests and the bound on n come first, so that record_same is not given a null
        // datum or an entry past the end of m.
        if (key == nullptr || value == nullptr || static_cast<size_t>(n) >= m.n ||
            !record_same(key, value, m.e[n])) {
            verdict_fail(v, "%s: merged-view record %ld is not the plain walk's", uri, n + 1);
            break;
        }
        // Only the first record is held across a whole token walk. Doing that for up to
        // held_records records would multiply the cost by the size of the store.
        other_calls(uri, n == 0);
        // Reads through the same two pointers as before, with no rux_getnext on uri in between, so
        // a difference comes from the other calls.
        if (!record_same(key, value, m.e[n])) {
            verdict_fail(v, "%s: merged-view record %ld changed before the next rux_getnext", uri,
                         n + 1);
        }
        rc = rux_getnext(uri, &key, &value);
    }
    walk_free(&m);
    return n;
}

}  // namespace

void case_rux_records(verdict *v) {
    long records = 0;
    for (int i = 0; i < ro_count; i++) {
        if (is_rux_store(shared->ro[i])) {
            records += records_held(v, shared->ro[i].uri);
        }
    }
    if (rux_count() == 0) {
        verdict_skip(v, "no shared-database store among the --read-only stores");
    }
    // The other store is mentioned only when there are at least two, since other_calls passes over
    // the store under test.
    verdict_ok(v, "%ld records intact until the next rux_getnext, across the token view%s", records,
               rux_count() > 1 ? " and the merged view of another store" : "");
}
