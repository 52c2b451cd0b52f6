// Cases over key-value stores named with --read-only, and the handle and
// error word rules every operation follows.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimr.h"
#include "seamcheck.h"
#include "zol2.h"

// Checks key-value stores by comparing what different library calls say of the same data: lookups
// against a walk, a view against the full walk, a second type query against the recorded type.
// each_kv_walk takes a walk of each key-value store, reports what went wrong in it, hands it to a
// check function and frees it. The check functions have no argument for a running total, so they
// add to file-level counters that the case reads afterwards for its summary or skip. Handle and
// error word rules are tried on missing stores and on handle 0.
int is_kv(const ro_store &s) {
    return s.type_err == 0 && !is_rux_type(s.type);
}

// What a walk's own bookkeeping says about the records it read.
void walk_errors(verdict *v, const char *uri, const walk &w) {
    // The tests form one chain, so a walk is reported for its first trouble only, and a failed
    // open comes before the counters taken while reading.
    if (w.open_err != 0) {
        verdict_fail(v, "%s: zol2_open failed: %s", uri, nimr2str(w.open_err));
    } else if (w.unwritten > 0) {
        verdict_fail(v, "%s: %s left its error word alone", uri, w.unwritten_op);
    } else if (w.null_ok > 0) {
        verdict_fail(v, "%s: %s gave 0 with no record", uri, w.null_op);
    } else if (w.bad_len > 0) {
        verdict_fail(v, "%s: %ld records with a length and no bytes", uri, w.bad_len);
    }
}

// check runs even when walk_errors has just reported the walk, so one that opens the store again
// must look at open_err itself, as lookups does. The walk is freed as soon as check returns, so
// check must not keep pointers into it. The result counts entries, not stores.
long each_kv_walk(verdict *v, void (*check)(verdict *v, const ro_store &s, const walk &w)) {
    long entries = 0;
    for (int i = 0; i < ro_count; i++) {
        if (!is_kv(shared->ro[i])) {
            continue;
        }
        walk w;
        walk_kv(shared->ro[i].uri, 0, &w);
        walk_errors(v, shared->ro[i].uri, w);
        check(v, shared->ro[i], w);
        entries += static_cast<long>(w.n);
        walk_free(&w);
    }
    return entries;
}

namespace {

int kv_count() {
    int n = 0;
    for (int i = 0; i < ro_count; i++) {
        n += is_kv(shared->ro[i]);
    }
    return n;
}

// The lookups pass its length as sizeof less 1, which leaves out the closing NUL.
// handle_zero_refused uses only the first 4 bytes, "zol2".
const unsigned char absent_key[] = "zol2seamcheck: a key no store holds";

// Looks every live key of w up on a fresh handle; the value must be one the
// walk gives under that key.
void fetch_all(verdict *v, const char *uri, const walk &w, long *found) {
    zol2_err err = 0;
    zol2_handle h = open_read(uri, &err);
    if (h == 0) {
        verdict_fail(v, "%s: zol2_open failed: %s", uri, nimr2str(err));
        return;
    }
    // The verdict is shared by the whole case, so a failure reported earlier, even for another
    // store, keeps this loop from looking up a single key.
    for (size_t i = 0; i < w.n && v->result != SEAM_FAIL; i++) {
        const entry &e = w.e[i];
        // A deleted entry has no live value to compare, so its key is not looked up.
        if (e.deleted) {
            continue;
        }
        datum key{e.key, static_cast<int32_t>(e.key_len)};
        // Set again before each fetch: otherwise a 0 left by the previous key would pass for
        // success when the call writes nothing.
        err = SEAM_UNSET;
        const datum *val = zol2_fetch(h, &key, &err);
        note_code(err);
        // Borrows the walk's key, so got must not be freed as an entry of its own.
        entry got{e.key, e.key_len, 0, 0, 0, 0};
        if (err == 0 && val != nullptr) {
            got.value_len = static_cast<uint32_t>(val->len) & DATUM_LEN_MASK;
            got.value_digest = digest_of(val->data, got.value_len);
        }
        if (err == SEAM_UNSET) {
            verdict_fail(v, "%s: zol2_fetch left its error word alone", uri);
        } else if (err != 0) {
            verdict_fail(v, "%s: zol2_fetch of walked key %s: %s", uri, show_key(e.key, e.key_len),
                         nimr2str(err));
        } else if (val == nullptr) {
            verdict_fail(v, "%s: zol2_fetch gave 0 with no record", uri);
        } else if (val->len < 0) {
            // The length is signed, so bit 31 makes it negative: 0x80000005 reads as -2147483643.
            // Only live entries get this far, and for them the bit is wrong whatever the bytes
            // are.
            verdict_fail(v, "%s: zol2_fetch of live key %s: bit 31 of the value's length is set",
                         uri, show_key(e.key, e.key_len));
        } else if (!entry_same(&got, &e) && !walk_holds(&w, &got)) {
            // Reached only when the value matches neither this entry nor another one under the
            // same key. If the walk gives a key twice, with values A and B, a fetch may answer A
            // both times: the second lookup differs from its own entry, but walk_holds finds the
            // first.
            verdict_fail(v, "%s: zol2_fetch of key %s gives other bytes than the walk", uri,
                         show_key(e.key, e.key_len));
        } else {
            // Counts entries looked up, so a key the walk gives twice adds 2.
            ++*found;
        }
    }
    zol2_close(h);
}

// A key the walk did not deliver gives a code, written to the error word.
void fetch_absent(verdict *v, const char *uri, const walk &w) {
    uint32_t len = sizeof absent_key - 1;
    // A store that does hold this key cannot serve for the test, so it is passed over without a
    // verdict.
    if (walk_find(&w, absent_key, len) >= 0) {
        return;
    }
    zol2_err err = 0;
    zol2_handle h = open_read(uri, &err);
    if (h == 0) {
        return;  // reported by the walk
    }
    datum key{const_cast<unsigned char *>(absent_key), static_cast<int32_t>(len)};
    err = SEAM_UNSET;
    // The returned record is ignored; only the error word is judged here.
    zol2_fetch(h, &key, &err);
    note_code(err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "%s: zol2_fetch of a missing key left its error word alone", uri);
    } else if (err == 0) {
        verdict_fail(v, "%s: zol2_fetch of a missing key gave 0", uri);
    }
    zol2_close(h);
}

void error_word_missing(verdict *v) {
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    zol2_get_zoltype(missing_uri, &uuid, &err);
    note_code(err);
    // err started at 0, so a query that writes nothing fails here just like one that reports
    // success.
    if (err == 0) {
        verdict_fail(v, "zol2_get_zoltype of a store that cannot exist gave 0");
    }
    zol2_handle h = open_read(missing_uri, &err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "zol2_open of a missing store left its error word alone");
    } else if (err == 0) {
        verdict_fail(v, "zol2_open of a missing store gave 0 (handle %u)", h);
        zol2_close(h);
    }
    err = SEAM_UNSET;
    zol2_getkey(0, &err);
    note_code(err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "zol2_getkey on handle 0 left its error word alone");
    }
}

}  // namespace

namespace {

// Only added to, once per matching fetch, so it is a total over the stores walked.
long found_keys = 0;  // live keys looked up with their values

void lookups(verdict *v, const ro_store &s, const walk &w) {
    // walk_errors has already reported a failed open; trying the store again would only repeat it.
    if (w.open_err == 0) {
        fetch_all(v, s.uri, w, &found_keys);
        fetch_absent(v, s.uri, w);
    }
}

}  // namespace

void case_error_word(verdict *v) {
    // A failure here also keeps fetch_all from its lookups, since that loop stops on a failed
    // verdict; fetch_absent still runs.
    error_word_missing(v);
    each_kv_walk(v, lookups);
    rux_walks_sound(v);
    verdict_ok(v, "failing calls and the walks of %d key-value and %d shared-database stores",
               kv_count(), ro_count - kv_count());
}

namespace {

// 0 is no store: every operation must refuse it.
void handle_zero_refused(verdict *v) {
    zol2_handle zero = 0;
    loc_status status = 0;
    // For this call a return of 0 means it was accepted. The handle goes in by address, hence the
    // variable.
    if (zol2_move2location(&zero, 1, LOC_FIRST, &status) == 0) {
        verdict_fail(v, "zol2_move2location positioned handle 0");
    }
    zol2_err err = SEAM_UNSET;
    // Only a record together with code 0 counts as acceptance. A null return passes, and so does a
    // pointer that comes with a nonzero code.
    if (zol2_getkey(0, &err) != nullptr && err == 0) {
        verdict_fail(v, "zol2_getkey read a key from handle 0");
    }
    err = SEAM_UNSET;
    if (zol2_getvalue(0, &err) != nullptr && err == 0) {
        verdict_fail(v, "zol2_getvalue read a value from handle 0");
    }
    datum key{const_cast<unsigned char *>(absent_key), 4};
    err = SEAM_UNSET;
    if (zol2_fetch(0, &key, &err) != nullptr && err == 0) {
        verdict_fail(v, "zol2_fetch looked a key up in handle 0");
    }
    if (zol2_set_view_scope(0, 0) == 0) {
        verdict_fail(v, "zol2_set_view_scope accepted handle 0");
    }
}

// Opens a store with the call its type needs. The shared-database branch turns a failed open into
// handle 0; its two token words are required by the call and dropped here.
zol2_handle open_any(const ro_store &s, zol2_err *err) {
    if (!is_rux_type(s.type)) {
        return open_read(s.uri, err);
    }
    uint32_t curr = 0;
    uint32_t last = 0;
    *err = 0;
    zol2_handle h = zol2_rux_open(s.uri, 0, 1, 0, &curr, &last, err);
    note_code(*err);
    return *err == 0 ? h : 0;
}

}  // namespace

void case_handle_nonzero(verdict *v) {
    handle_zero_refused(v);
    enum { per_store = 8 };
    for (int i = 0; i < ro_count; i++) {
        if (shared->ro[i].type_err != 0) {
            continue;
        }
        // Zeroed first, so a slot whose open fails stays recognisable as holding no handle. The
        // handles stay open together until the last is compared, because a number may be given out
        // again once its handle is closed.
        zol2_handle h[per_store] = {};
        for (int j = 0; j < per_store; j++) {
            zol2_err err = 0;
            h[j] = open_any(shared->ro[i], &err);
            if (err != 0) {
                verdict_fail(v, "%s: open %d failed: %s", shared->ro[i].uri, j + 1, nimr2str(err));
            } else if (h[j] == 0) {
                verdict_fail(v, "%s: an open succeeded with handle 0", shared->ro[i].uri);
            }
            for (int k = 0; k < j; k++) {
                // Each new handle is compared with the earlier ones, 28 pairs for 8 opens. Zeros
                // are left out, or two failed opens would count as equal handles.
                if (h[j] != 0 && h[k] == h[j]) {
                    verdict_fail(v, "%s: two open handles are both %u", shared->ro[i].uri, h[j]);
                }
            }
        }
        for (zol2_handle x : h) {
            if (x != 0) {
                zol2_close(x);
            }
        }
    }
    verdict_ok(v, "handle 0 refused; %d open handles on each of %d stores", per_store, ro_count);
}

namespace {

// Size and change time of the file behind a nonvolatile URI; 0 if there is none.
int file_state(const char *uri, struct stat *st) {
    // For "nonvolatile:/a/b" the text after the colon, "/a/b", is the path. A volatile URI is
    // turned away first, even if a slash follows its colon, and so is a path that does not start
    // with a slash. The caller may read st only after a nonzero return.
    const char *colon = strchr(uri, ':');
    if (strncmp(uri, "volatile:", 9) == 0 || colon == nullptr || colon[1] != '/') {
        return 0;
    }
    return stat(colon + 1, st) == 0;
}

void zoltype_of(verdict *v, const ro_store &s) {
    if (s.type_err != 0) {
        verdict_fail(v, "%s cannot be resolved: %s", s.uri, nimr2str(s.type_err));
        return;
    }
    struct stat before {};
    struct stat after {};
    // Taken before the query, and compared before the store is opened below, so that a change made
    // by the open is not blamed on the query.
    int has_file = file_state(s.uri, &before);
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    int32_t again = zol2_get_zoltype(s.uri, &uuid, &err);
    if (err != 0 || again != s.type) {
        verdict_fail(v, "%s: type %d, then %d (%s)", s.uri, s.type, again, nimr2str(err));
    }
    // A file that has vanished counts as changed too. Without a file at the start there is nothing
    // to compare.
    if (has_file && (!file_state(s.uri, &after) || after.st_size != before.st_size ||
                     after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                     after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
        verdict_fail(v, "%s: zol2_get_zoltype changed the store file", s.uri);
    }
    zol2_handle h = open_any(s, &err);
    if (h == 0) {
        verdict_fail(v, "%s: type %d, but its family's open fails: %s", s.uri, s.type,
                     nimr2str(err));
    } else {
        zol2_close(h);
    }
}

}  // namespace

void case_zoltype(verdict *v) {
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    int32_t type = zol2_get_zoltype(missing_uri, &uuid, &err);
    if (err == 0) {
        verdict_fail(v, "a store that cannot exist has type %d", type);
    }
    // A kernel-resident store that is not there must be refused too, not
    // made on first touch: the tool would dump an empty store instead of
    // saying the URI is not found. The name is this run's own.
    char name[64];
    // The fixed text is 28 characters, so even a 19-digit process id fits in the 64 bytes with its
    // NUL.
    snprintf(name, sizeof name, "volatile:zol2seamcheck-none-%ld", static_cast<long>(getpid()));
    // The query gets uuid by address and may have written to it, so it is set again.
    uuid = SEAM_UUID;
    err = 0;
    type = zol2_get_zoltype(name, &uuid, &err);
    note_code(err);
    if (err == 0) {
        verdict_fail(v,
                     "a volatile: name no store has gives type %d, not a code (if the query made "
                     "the store, it stays)",
                     type);
    }
    char types[64] = "";
    for (int i = 0; i < ro_count; i++) {
        zoltype_of(v, shared->ro[i]);
        size_t used = strlen(types);
        // Appends within the space left, so a long list is cut, not overrun. With " 257" for each
        // store, 15 stores take 60 characters and the 16th is cut to " 25"; after that only the
        // NUL is rewritten.
        snprintf(types + used, sizeof types - used, " %d", shared->ro[i].type);
    }
    verdict_ok(v, "missing stores refused, a volatile one too; types%s",
               ro_count > 0 ? types : " (no store given)");
}

namespace {

void records_kept(verdict *v, const ro_store &s, const walk &w) {
    if (w.key_moved > 0) {
        verdict_fail(v, "%s: %ld keys changed across zol2_getvalue", s.uri, w.key_moved);
    } else if (w.value_moved > 0) {
        verdict_fail(v, "%s: %ld values changed across zol2_getkey", s.uri, w.value_moved);
    }
}

// Summed over the stores; at 0 it leaves the case with nothing tested, unless a count was given.
long deleted_seen = 0;
int deleted_said = 0;  // a --deleted N was given for a key-value store

void deleted_count(verdict *v, const ro_store &s, const walk &w) {
    long deleted = 0;
    for (size_t j = 0; j < w.n; j++) {
        deleted += w.e[j].deleted;
    }
    if (w.value_top > 0) {
        verdict_fail(v, "%s: %ld live entries with bit 31 of the value's length set", s.uri,
                     w.value_top);
    } else if (s.deleted >= 0 && deleted != s.deleted) {
        // A negative s.deleted means no count was given, while 0 is a real expectation that no
        // entry is deleted.
        verdict_fail(v, "%s: %ld keys with bit 31 of the length set, %ld expected", s.uri, deleted,
                     s.deleted);
    }
    deleted_said |= s.deleted >= 0;
    deleted_seen += deleted;
}

}  // namespace

void case_records_stable(verdict *v) {
    long keys = each_kv_walk(v, records_kept);
    keys += rux_keys_stable(v);
    if (keys == 0) {
        // With no key read, nothing was shown to be stable, so the case must not pass.
        verdict_skip(v, "no entry in any --read-only store");
    }
    verdict_ok(v, "%ld keys intact across their value and version reads", keys);
}

// Bit 31 of a length marks a deleted entry and nothing else: a live
// value's length, or a merged-view record of a key whose newest version is
// live, must not have it.
void case_deleted_bit(verdict *v) {
    each_kv_walk(v, deleted_count);
    rux_top_bits(v);
    // With --deleted 0 and none seen the expectation is met, so that is no reason to skip.
    if (deleted_seen == 0 && !deleted_said) {
        verdict_skip(v, "no deleted entry seen; say how many with --deleted N");
    }
    verdict_ok(v, "%ld deleted entries%s", deleted_seen, deleted_said ? ", as expected" : "");
}

namespace {

// The view's own walk: a part of the full walk, each entry as the full walk
// shows it, as many as the caller says.
void view_of(verdict *v, const ro_store &s, int *views) {
    walk full;
    walk own;
    walk_kv(s.uri, 0, &full);
    // The same store is walked again, this time in view scope; both walks must stay in memory for
    // the comparison.
    walk_kv(s.uri, 1, &own);
    walk_errors(v, s.uri, full);
    if (own.scope_err != 0) {
        // A refused scope is normal for a store that is no view. It is a failure only when the
        // caller gave a view count.
        if (s.view >= 0) {
            verdict_fail(v, "%s: zol2_set_view_scope refused a view: %s", s.uri,
                         nimr2str(own.scope_err));
        }
    } else {
        ++*views;
        walk_errors(v, s.uri, own);
        for (size_t i = 0; i < own.n; i++) {
            // This holds in one direction only: entries missing from the view are expected, and
            // one given twice passes as well. Only the caller's count below can catch a view that
            // gives too few or too many.
            if (!walk_holds(&full, &own.e[i])) {
                verdict_fail(v, "%s: view entry %s is not the full walk's", s.uri,
                             show_key(own.e[i].key, own.e[i].key_len));
            }
        }
        if (s.view >= 0 && static_cast<long>(own.n) != s.view) {
            verdict_fail(v, "%s: %zu entries in view scope, %ld expected", s.uri, own.n, s.view);
        }
    }
    walk_free(&full);
    walk_free(&own);
}

}  // namespace

void case_view_scope(verdict *v) {
    int views = 0;
    for (int i = 0; i < ro_count; i++) {
        if (is_kv(shared->ro[i])) {
            view_of(v, shared->ro[i], &views);
        } else if (shared->ro[i].type_err == 0) {
            // Shared-database stores have no view walk here; they count if they accept the scope.
            // A store whose type could not be resolved is left out.
            views += rux_accepts_scope(v, shared->ro[i].uri);
        }
    }
    if (views == 0) {
        verdict_skip(v, "no view and no shared-database store among the --read-only stores");
    }
    verdict_ok(v, "%d stores in view scope", views);
}

void case_fetch_walked(verdict *v) {
    each_kv_walk(v, lookups);
    if (kv_count() == 0) {
        verdict_skip(v, "no key-value store among the --read-only stores");
    }
    verdict_ok(v, "%ld live keys found with their values", found_keys);
}
