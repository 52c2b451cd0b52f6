// Cases on what a walk's positioning promises, lookups without a scan,
// handle 0 closed, and the kernel load's count.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <algorithm>

#include "nimr.h"
#include "seamcheck.h"
#include "zol2.h"

namespace {

void status_words(verdict *v, const ro_store &s, const walk &w) {
    const char *uri = s.uri;
    if (w.status_bad > 0) {
        verdict_fail(v, "%s: %ld positionings gave 0 with a non-zero status word", uri,
                     w.status_bad);
    } else if (w.open_err == 0 && (w.end_status == 0 || w.end_status == SEAM_UNSET)) {
        verdict_fail(v, "%s: the end of the walk %s the status word", uri,
                     w.end_status == 0 ? "wrote 0 to" : "left alone");
    }
}

void keys_follow(verdict *v, const ro_store &s, const walk &w) {
    if (w.key_failed > 0) {
        verdict_fail(v, "%s: %ld positionings gave 0 and then no key", s.uri, w.key_failed);
    }
}

}  // namespace

void case_loc_status(verdict *v) {
    long entries = each_kv_walk(v, status_words);
    entries += rux_walks_sound(v);
    if (ro_count == 0) {
        verdict_skip(v, "no --read-only store");
    }
    verdict_ok(v, "status 0 on %ld positioned entries", entries);
}

void case_positioned_key(verdict *v) {
    long entries = each_kv_walk(v, keys_follow);
    entries += rux_walks_sound(v);
    if (ro_count == 0) {
        verdict_skip(v, "no --read-only store");
    }
    verdict_ok(v, "a key after each of %ld positionings", entries);
}

void case_close_zero(verdict *v) {
    zol2_err rc = zol2_close(0);
    note_code(rc);
    if (rc == 0) {
        verdict_fail(v, "zol2_close(0) gave 0");
    }
    verdict_ok(v, "%s", nimr2str(rc));
}

void case_file2kernel_count(verdict *v) {
    if (kernel_dir == nullptr) {
        verdict_skip(v,
                     "a load into the kernel-resident stores cannot be undone; "
                     "--kernel-load DIR runs it");
        return;
    }
    int32_t count = -1;  // no count of stores is negative
    shared->kernel_loaded = 1;
    zol2_err rc = zol2_snapshot_all_file2kernel(kernel_dir, &count);
    note_code(rc);
    if (rc != 0) {
        verdict_fail(v, "loading %s: %s", kernel_dir, nimr2str(rc));
    } else if (count < 0) {
        verdict_fail(v, "a load that gave 0 left the count alone");
    }
    verdict_ok(v, "%d stores loaded", count);
}

namespace {

constexpr size_t scan_keys = 10000;  // fewer live keys than this: no telling a scan
constexpr size_t timed_keys = 100;
constexpr double scan_ratio = 20;

double now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Microseconds to fetch the keys live[from .. from + timed_keys) of w, as
// the median fetch times timed_keys: a machine busy with other work stalls a
// few fetches, and a stall in the short first set must not hide a scan.
double time_fetches(zol2_handle h, const walk &w, const size_t *live, size_t from) {
    double each[timed_keys];
    for (size_t i = 0; i < timed_keys; i++) {
        const entry &e = w.e[live[from + i]];
        datum key{e.key, static_cast<int32_t>(e.key_len)};
        zol2_err err = SEAM_UNSET;
        double start = now_us();
        zol2_fetch(h, &key, &err);
        each[i] = now_us() - start;
    }
    std::nth_element(each, each + timed_keys / 2, each + timed_keys);
    return each[timed_keys / 2] * static_cast<double>(timed_keys);
}

// Three rounds; a scan only if the last keys are slow in every one.
void time_rounds(verdict *v, const char *uri, const walk &w, const size_t *live, size_t n) {
    zol2_err err = 0;
    zol2_handle h = open_read(uri, &err);
    if (h == 0) {
        verdict_fail(v, "%s: zol2_open failed: %s", uri, nimr2str(err));
        return;
    }
    char figures[120] = "";
    int slow = 0;
    for (int round = 0; round < 3; round++) {
        double first = time_fetches(h, w, live, 0);
        double last = time_fetches(h, w, live, n - timed_keys);
        slow += last > scan_ratio * first;
        size_t used = strlen(figures);
        snprintf(figures + used, sizeof figures - used, "%s%.0f/%.0f us", round > 0 ? ", " : "",
                 first, last);
    }
    zol2_close(h);
    if (slow == 3) {
        verdict_fail(v, "%s: the last 100 keys take over 20 times the first 100: %s", uri, figures);
    }
    verdict_ok(v, "%s: first/last 100 keys %s", uri, figures);
}

size_t largest = 0;  // live keys of the largest store walked

void no_scan(verdict *v, const ro_store &s, const walk &w) {
    size_t *live = static_cast<size_t *>(malloc((w.n + 1) * sizeof(size_t)));
    if (live == nullptr) {
        verdict_fail(v, "out of memory");
        return;
    }
    size_t n = 0;
    for (size_t i = 0; i < w.n; i++) {
        if (!w.e[i].deleted) {
            live[n++] = i;
        }
    }
    largest = n > largest ? n : largest;
    if (n >= scan_keys) {
        time_rounds(v, s.uri, w, live, n);
    }
    free(live);
}

}  // namespace

void case_fetch_no_scan(verdict *v) {
    each_kv_walk(v, no_scan);
    if (largest < scan_keys) {
        verdict_skip(v, "no key-value store with 10000 live keys (at most %zu)", largest);
    }
}
