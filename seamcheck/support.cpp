// Verdicts, the opening rule and the key-value walk shared by the cases.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>

#include "seamcheck.h"
#include "zol2.h"

// /dev/null is a device and not a directory, so looking up a name below it fails for every user.
// open_name turns this URI into "readonly:/dev/null/zol2seamcheck".
const char *const missing_uri = "nonvolatile:/dev/null/zol2seamcheck";

namespace {

// The verdict functions all store through here, so a failure is guarded in one place; the order
// among ok, skip and warning is kept by the callers. v->result must hold a valid result
// beforehand, and text longer than why is cut.
__attribute__((format(printf, 3, 0))) void verdict_set(verdict *v, int result, const char *fmt,
                                                       va_list ap) {
    if (v->result == SEAM_FAIL) {
        return;  // the first failure is the one worth reading
    }
    v->result = result;
    vsnprintf(v->why, sizeof v->why, fmt, ap);
}

}  // namespace

void verdict_ok(verdict *v, const char *fmt, ...) {
    if (v->result != SEAM_OK) {
        return;  // ok never hides a skip or a failure
    }
    va_list ap;
    va_start(ap, fmt);
    verdict_set(v, SEAM_OK, fmt, ap);
    va_end(ap);
}

// Needs no test of its own: a failure replaces an ok, skip or warning, and verdict_set turns away
// a second failure.
void verdict_fail(verdict *v, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    verdict_set(v, SEAM_FAIL, fmt, ap);
    va_end(ap);
}

void verdict_warn(verdict *v, const char *fmt, ...) {
    if (v->result == SEAM_WARN) {
        return;  // the first warning stands, as the first failure does
    }
    va_list ap;
    va_start(ap, fmt);
    verdict_set(v, SEAM_WARN, fmt, ap);
    va_end(ap);
}

// Replaces an ok or an earlier skip, so of several skips the last one's text stays.
void verdict_skip(verdict *v, const char *fmt, ...) {
    if (v->result == SEAM_WARN) {
        return;  // a skip never hides a warning
    }
    va_list ap;
    va_start(ap, fmt);
    verdict_set(v, SEAM_SKIP, fmt, ap);
    va_end(ap);
}

int is_rux_type(int32_t type) {
    return type == 4 || type == 5;
}

// Codes go to shared memory, so those met in one case's process are still there for a later case.
// Each is kept once; when the table is full, further new codes are dropped.
void note_code(zol2_err code) {
    if (code == 0 || code == SEAM_UNSET) {
        return;
    }
    for (size_t i = 0; i < shared->seen_count; i++) {
        if (shared->seen[i] == code) {
            return;
        }
    }
    if (shared->seen_count < sizeof shared->seen / sizeof shared->seen[0]) {
        shared->seen[shared->seen_count++] = code;
    }
}

// Gives a pointer into the shared table and not a copy: the caller must not free it, and a later
// note_code may add to it.
size_t codes_seen(const zol2_err **codes) {
    *codes = shared->seen;
    return shared->seen_count;
}

void put_params(char *out, size_t cap, const store_params *p) {
    size_t used = 0;
    // Words below 0x10000 print in decimal and the rest in hex: 65535 gives "65535", 65536 gives
    // "0x10000".
    for (uint32_t w : p->word) {
        int n = snprintf(out + used, cap - used, w < 0x10000 ? "%s%lu" : "%s0x%lx",
                         used > 0 ? " " : "", static_cast<unsigned long>(w));
        used += n > 0 && static_cast<size_t>(n) < cap - used ? static_cast<size_t>(n) : 0;
    }
}

int open_name(const char *uri, char *name, size_t cap, const char **second) {
    const char *colon = strchr(uri, ':');
    int n;
    if (strncmp(uri, "volatile:", 9) == 0) {
        n = snprintf(name, cap, "%s", uri);
        *second = uri;
    } else {
        n = snprintf(name, cap, "readonly:%s", colon != nullptr ? colon + 1 : uri);
        *second = nullptr;
    }
    // snprintf returns the length the whole name needs, so a result of cap or more means that it
    // was cut.
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}

// A handle counts only if the library wrote 0 to the error word. A name too long for the buffer
// also gives 0, with *err left at SEAM_UNSET and no call made.
zol2_handle open_read(const char *uri, zol2_err *err) {
    char name[256];
    const char *second = nullptr;
    if (open_name(uri, name, sizeof name, &second) != 0) {
        *err = SEAM_UNSET;
        return 0;
    }
    *err = SEAM_UNSET;
    zol2_handle h = zol2_open(name, ZOL2_OPEN_READ, SEAM_UUID, second, nullptr, err);
    note_code(*err);
    return *err == 0 ? h : 0;
}

void seam_doing(const char *what, const char *uri) {
    snprintf(shared->doing, sizeof shared->doing, "%s of %s", what, uri);
    shared->steps = 0;
}

void seam_step(void) {
    shared->steps++;
}

// An empty first byte is what run_isolated and seam_out_of_memory take as "no walk in progress".
void seam_done(void) {
    shared->doing[0] = '\0';
}

// The case cannot go on: its verdict says how far it got, and its process
// ends as a returned case does.
void seam_out_of_memory(void) {
    verdict_fail(&shared->v, "out of memory in the %s after %ld steps",
                 shared->doing[0] != '\0' ? shared->doing : "case", shared->steps);
    // Without this mark run_isolated would report an exit inside the library and not the verdict
    // set above. The _exit below ends the whole process, so this may be called only in a case's
    // child.
    shared->finished = 1;
    fflush(stdout);
    _exit(0);
}

namespace {

constexpr uint64_t digest_prime = 0x100000001b3u;

// memcpy lets p have any alignment. A multiplication carries bits only upwards, so the shift
// brings high bits back down for the next step to use.
uint64_t digest_word(uint64_t h, const unsigned char *p) {
    uint64_t w = 0;
    memcpy(&w, p, 8);
    h = (h ^ w) * digest_prime;
    return h ^ (h >> 29);
}

}  // namespace

uint64_t digest_of(const unsigned char *p, uint32_t n) {
    // Eight bytes a step: a digest of a 1 GiB value takes a fraction of a
    // second. Only compared within one run, so the byte order may differ.
    uint64_t h = 0x9e3779b97f4a7c15u;
    uint32_t i = 0;
    // Written as n - i because i + 8 could wrap for n near the top of uint32_t. With n = 20 this
    // loop takes bytes 0 to 15 in two steps and the next one takes the last four singly.
    for (; n - i >= 8; i += 8) {
        h = digest_word(h, p + i);
    }
    for (; i < n; i++) {
        h = (h ^ p[i]) * digest_prime;
    }
    h ^= n;
    return h ^ (h >> 32);
}

// The start value, the eight-byte step and the finish must match digest_of exactly, or a value
// digested in pieces would differ from the same value digested whole.
void digest_start(digester *d) {
    d->h = 0x9e3779b97f4a7c15u;
    d->fill = 0;
    d->n = 0;
}

void digest_add(digester *d, unsigned char byte) {
    d->part[d->fill++] = byte;
    d->n++;
    if (d->fill == 8) {
        d->h = digest_word(d->h, d->part);
        d->fill = 0;
    }
}

// Works on a copy of h and leaves d alone, so more bytes may be added afterwards. After 20 bytes
// two words are already mixed in and part holds the last four.
uint64_t digest_end(const digester *d) {
    uint64_t h = d->h;
    for (uint32_t i = 0; i < d->fill; i++) {
        h = (h ^ d->part[i]) * digest_prime;
    }
    h ^= d->n;
    return h ^ (h >> 32);
}

unsigned char *copy_bytes(const unsigned char *p, uint32_t n) {
    // malloc(0) may return null, which would pass for out of memory, so an empty key still gets
    // one byte. The result is never null, and the caller frees it.
    unsigned char *c = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
    if (c == nullptr) {
        seam_out_of_memory();
    }
    if (n > 0) {
        memcpy(c, p, n);
    }
    return c;
}

const char *show_key(const unsigned char *key, uint32_t len) {
    // One buffer serves all calls, so a second key in the same message would overwrite the first.
    // The longest text is 48 hex digits, three dots and the terminator, 52 bytes.
    static char text[64];
    static const char hexc[] = "0123456789abcdef";
    size_t o = 0;
    for (uint32_t i = 0; i < len && i < 24; i++) {
        text[o++] = hexc[key[i] >> 4];
        text[o++] = hexc[key[i] & 15];
    }
    text[o] = '\0';
    if (len > 24) {
        memcpy(text + o, "...", 4);
    }
    return text;
}

namespace {

// Checks one record a call returned: error word written, a success with a
// record, a plausible length.
const datum *record_ok(walk *w, const char *op, const datum *d, zol2_err err) {
    note_code(err);
    // Must come before the test for non-zero: SEAM_UNSET is itself non-zero and would be counted
    // as a failed read. Each bad record raises just one counter here, and a null return tells the
    // caller not to touch it.
    if (err == SEAM_UNSET) {
        w->unwritten++;
        w->unwritten_op = op;
        return nullptr;
    }
    if (err != 0) {
        w->read_failed++;
        return nullptr;
    }
    if (d == nullptr) {
        w->null_ok++;
        w->null_op = op;
        return nullptr;
    }
    uint32_t len = static_cast<uint32_t>(d->len) & DATUM_LEN_MASK;
    if (len > 0 && d->data == nullptr) {
        w->bad_len++;
        return nullptr;
    }
    return d;
}

// The walk takes over e.key, which walk_free releases. Room grows 16, 32, 64 and so on, and
// realloc may move the array, so pointers to entries do not outlast a push.
void walk_push(walk *w, const entry &e) {
    if (w->n == w->cap) {
        size_t cap = w->cap == 0 ? 16 : 2 * w->cap;
        void *p = cap < SIZE_MAX / sizeof(entry) ? realloc(w->e, cap * sizeof(entry)) : nullptr;
        if (p == nullptr) {
            seam_out_of_memory();
        }
        w->e = static_cast<entry *>(p);
        w->cap = cap;
    }
    w->e[w->n++] = e;
}

// The value must still read as it did after the key is asked for again:
// only positioning the handle ends a record.
void value_still(walk *w, zol2_handle h, const datum *val, const entry &e) {
    zol2_err err = SEAM_UNSET;
    // Called only for what it may do to val's bytes; its own result is not looked at.
    zol2_getkey(h, &err);
    uint32_t now = static_cast<uint32_t>(val->len) & DATUM_LEN_MASK;
    if (now != e.value_len || digest_of(val->data, now) != e.value_digest) {
        w->value_moved++;
    }
}

// Reads the positioned entry of h into the walk.
void walk_read(walk *w, zol2_handle h) {
    zol2_err err = SEAM_UNSET;
    const datum *got = zol2_getkey(h, &err);
    const datum *k = record_ok(w, "zol2_getkey", got, err);
    if (k == nullptr) {
        // Counted on top of the counter record_ok raised. No entry is pushed, so w->n can be
        // smaller than the number of steps.
        w->key_failed++;
        return;
    }
    entry e{};
    e.key_len = static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
    e.deleted = (static_cast<uint32_t>(k->len) & DATUM_DELETED_BIT) != 0;
    e.key = copy_bytes(k->data, e.key_len);
    // A deleted entry is never asked for its value and keeps length and digest 0. A live one whose
    // value could not be read is pushed with the same zeros.
    if (!e.deleted) {
        err = SEAM_UNSET;
        got = zol2_getvalue(h, &err);
        const datum *val = record_ok(w, "zol2_getvalue", got, err);
        if (val != nullptr) {
            e.value_len = static_cast<uint32_t>(val->len) & DATUM_LEN_MASK;
            e.value_digest = digest_of(val->data, e.value_len);
            // Bit 31 marks a deleted entry only: on a live value the tool
            // prints a negative length.
            e.value_top = val->len < 0;
            w->value_top += e.value_top;
        }
        // The key must still read as it did before the value was asked for.
        uint32_t now = static_cast<uint32_t>(k->len) & DATUM_LEN_MASK;
        // The lengths are compared first, so memcmp never reads past the e.key_len bytes that were
        // copied.
        if (now != e.key_len || (now > 0 && memcmp(k->data, e.key, now) != 0)) {
            w->key_moved++;
        }
        // Has to follow the key check: it calls zol2_getkey again, which could restore the key's
        // bytes and hide that zol2_getvalue had changed them.
        if (val != nullptr) {
            value_still(w, h, val, e);
        }
    }
    walk_push(w, e);
}

}  // namespace

void walk_kv(const char *uri, int scoped, walk *w) {
    // Old contents are overwritten and not freed, so a walk used before must go through walk_free
    // first.
    memset(w, 0, sizeof *w);
    zol2_err err = 0;
    zol2_handle h = open_read(uri, &err);
    if (h == 0) {
        // An open that reports 0 but gives no handle becomes -1, so that open_err is non-zero
        // whenever the open failed.
        w->open_err = err != 0 ? err : -1;
        return;
    }
    if (scoped) {
        w->scope_err = zol2_set_view_scope(h, 0);
        note_code(w->scope_err);
        // Leaves with no entries and no index; walk_find and walk_holds still work, as with n = 0
        // they never read order.
        if (w->scope_err != 0) {
            zol2_close(h);
            return;
        }
    }
    seam_doing(scoped ? "key-value walk in view scope" : "key-value walk", uri);
    loc_status status = SEAM_UNSET;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    // Any non-zero code ends the walk. status is reset to SEAM_UNSET before each move, so a
    // success that leaves it unwritten counts in status_bad too.
    while (rc == 0) {
        seam_step();
        w->status_bad += status != 0;
        walk_read(w, h);
        status = SEAM_UNSET;
        rc = zol2_move2location(&h, 1, LOC_NEXT, &status);
    }
    w->end_status = status;
    note_code(rc);
    zol2_close(h);
    seam_done();
    walk_index(w);
}

void walk_free(walk *w) {
    for (size_t i = 0; i < w->n; i++) {
        free(w->e[i].key);
    }
    free(w->e);
    free(w->order);
    // Zeroing leaves null pointers and n = 0, so a second walk_free does nothing and w can be
    // walked again.
    memset(w, 0, sizeof *w);
}

// Values are compared by length and digest alone. value_top is left out, so two entries differing
// only in that bit are the same.
int entry_same(const entry *a, const entry *b) {
    return a->key_len == b->key_len && a->deleted == b->deleted && a->value_len == b->value_len &&
           a->value_digest == b->value_digest &&
           (a->key_len == 0 || memcmp(a->key, b->key, a->key_len) == 0);
}

namespace {

// Bytes compare as unsigned, and a key that is the start of another sorts before it: "ab" against
// "abc" agrees on two bytes, then gives -1 by length.
int key_cmp(const unsigned char *a, uint32_t na, const unsigned char *b, uint32_t nb) {
    uint32_t n = na < nb ? na : nb;
    int c = n > 0 ? memcmp(a, b, n) : 0;
    if (c != 0) {
        return c;
    }
    return na < nb ? -1 : na > nb;
}

}  // namespace

void walk_index(walk *w) {
    free(w->order);
    // One element more than needed keeps the size above zero, so null means out of memory even for
    // an empty walk.
    w->order = static_cast<size_t *>(malloc((w->n + 1) * sizeof(size_t)));
    if (w->order == nullptr) {
        seam_out_of_memory();
    }
    for (size_t i = 0; i < w->n; i++) {
        w->order[i] = i;
    }
    const entry *e = w->e;
    std::sort(w->order, w->order + w->n, [e](size_t a, size_t b) {
        int c = key_cmp(e[a].key, e[a].key_len, e[b].key, e[b].key_len);
        // std::sort does not keep equal elements in order, so the position decides between equal
        // keys; walk_find relies on this to give the earliest.
        return c < 0 || (c == 0 && a < b);
    });
}

// Needs the index walk_index built over the present entries. For keys b, a, b the order is 1, 0,
// 2: a search for b ends at lo = 1 and returns entry 0, the first b walked.
long walk_find(const walk *w, const unsigned char *key, uint32_t key_len) {
    size_t lo = 0;
    size_t hi = w->n;
    while (lo < hi) {  // the first in key order not below key
        size_t mid = lo + (hi - lo) / 2;
        const entry &e = w->e[w->order[mid]];
        if (key_cmp(e.key, e.key_len, key, key_len) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == w->n) {
        return -1;
    }
    const entry &e = w->e[w->order[lo]];
    return key_cmp(e.key, e.key_len, key, key_len) == 0 ? static_cast<long>(w->order[lo]) : -1;
}

int walk_holds(const walk *w, const entry *e) {
    // The entries of one key lie together in the index, in walk order: a
    // key the walk gives twice (which the contract does not rule out)
    // matches either.
    size_t lo = 0;
    size_t hi = w->n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const entry &m = w->e[w->order[mid]];
        if (key_cmp(m.key, m.key_len, e->key, e->key_len) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (; lo < w->n; lo++) {
        const entry &m = w->e[w->order[lo]];
        // Equal keys are neighbours in the index, so the first different key proves that no
        // further entry can match.
        if (key_cmp(m.key, m.key_len, e->key, e->key_len) != 0) {
            return 0;
        }
        if (entry_same(&m, e)) {
            return 1;
        }
    }
    return 0;
}
