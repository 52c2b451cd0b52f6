// Cases on the scratch store: creation, parameters, an empty walk and a
// snapshot copy into it.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nimr.h"
#include "seamcheck.h"
#include "zol2.h"

namespace {

zol2_handle created = 0;  // a creating handle not yet closed

// The parameters to create with: a key-value store's own, so the library
// surely accepts them, else the tool's presets.
store_params creation_params() {
    store_params p{{8, 32, 0x1E0000, 0}};
    for (int i = 0; i < ro_count; i++) {
        if (shared->ro[i].type_err != 0 || is_rux_type(shared->ro[i].type)) {
            continue;
        }
        zol2_err err = 0;
        zol2_handle h = open_read(shared->ro[i].uri, &err);
        if (h != 0) {
            store_params q = p;  // preset as the tool presets it
            if (zol2_get_params(h, &q) == 0) {
                p = q;
            }
            zol2_close(h);
            break;
        }
    }
    return p;
}

void params_equal(verdict *v, const char *what, zol2_handle h) {
    store_params got{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
    zol2_err rc = zol2_get_params(h, &got);
    note_code(rc);
    if (rc != 0) {
        verdict_fail(v, "zol2_get_params of %s: %s", what, nimr2str(rc));
    } else if (memcmp(&got, &shared->made_with, sizeof got) != 0) {
        char have[64];
        char want[64];
        put_params(have, sizeof have, &got);
        put_params(want, sizeof want, &shared->made_with);
        verdict_fail(v, "zol2_get_params of %s gives %s, created with %s", what, have, want);
    }
}

// Parameters as the store holds them, read on a handle of its own.
void params_as_read(verdict *v) {
    zol2_err err = 0;
    zol2_handle h = open_read(scratch_uri, &err);
    if (h == 0) {
        verdict_fail(v, "opening the scratch store to read: %s", nimr2str(err));
        return;
    }
    params_equal(v, "the store opened to read", h);
    zol2_close(h);
}

// Creates the scratch store; 0 and a failed verdict if that fails.
zol2_handle create_scratch(verdict *v) {
    store_params p = shared->made_with;
    zol2_err err = SEAM_UNSET;
    shared->scratch_tried = 1;
    zol2_handle h = zol2_open(scratch_uri, ZOL2_OPEN_CREATE, SEAM_UUID, nullptr, &p, &err);
    note_code(err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "creating the store left its error word alone");
    } else if (err != 0) {
        verdict_fail(v, "creating the store: %s", nimr2str(err));
    } else if (h == 0) {
        verdict_fail(v, "creating the store gave 0 with handle 0");
    }
    shared->made |= err == 0;
    return err == 0 ? h : 0;
}

}  // namespace

int scratch_ready(verdict *v) {
    if (scratch_uri == nullptr) {
        verdict_skip(v, "no --scratch store");
    } else if (!shared->made) {
        verdict_skip(v, "the scratch store could not be created");
    } else if (!shared->readable) {
        verdict_skip(v, "the closed new store does not open to read");
    }
    return v->result == SEAM_OK;
}

// Creates the scratch store and closes it unfilled, which leaves it empty.
void case_params(verdict *v) {
    if (scratch_uri == nullptr) {
        verdict_skip(v, "no --scratch store");
        return;
    }
    shared->made_with = creation_params();
    zol2_handle h = create_scratch(v);
    if (h == 0) {
        return;
    }
    params_equal(v, "the creating handle", h);
    zol2_close(h);
    zol2_err err = 0;
    zol2_handle r = open_read(scratch_uri, &err);
    shared->readable = r != 0;
    if (r != 0) {
        params_equal(v, "the store opened to read", r);
        zol2_close(r);
    }
    char words[64];
    put_params(words, sizeof words, &shared->made_with);
    verdict_ok(v, "%s", words);
}

void case_create_no_overwrite(verdict *v) {
    if (!scratch_ready(v)) {
        return;
    }
    store_params other = shared->made_with;
    other.word[3] ^= 1u;
    zol2_err err = SEAM_UNSET;
    zol2_handle h = zol2_open(scratch_uri, ZOL2_OPEN_CREATE, SEAM_UUID, nullptr, &other, &err);
    note_code(err);
    if (err == SEAM_UNSET) {
        verdict_fail(v, "creating over the store left its error word alone");
    } else if (err == 0) {
        verdict_fail(v, "creating over an existing store succeeded");
        zol2_close(h);
    }
    params_as_read(v);
    verdict_ok(v, "refused: %s", nimr2str(err));
}

namespace {

// The new, empty scratch store opened to read; 0 if it is not there.
zol2_handle open_new(verdict *v) {
    if (!scratch_ready(v)) {
        return 0;
    }
    zol2_err err = 0;
    zol2_handle h = open_read(scratch_uri, &err);
    if (h == 0) {
        verdict_fail(v, "opening the new store to read: %s", nimr2str(err));
    }
    return h;
}

}  // namespace

void case_empty_first(verdict *v) {
    zol2_handle h = open_new(v);
    if (h == 0) {
        return;
    }
    loc_status status = SEAM_UNSET;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    note_code(rc);
    if (rc == 0) {
        verdict_fail(v, "LOC_FIRST on an empty store gave 0");
    } else if (status == SEAM_UNSET) {
        verdict_fail(v, "zol2_move2location left the status word alone");
    }
    zol2_close(h);
    verdict_ok(v, "LOC_FIRST gave %s", nimr2str(rc));
}

// The new store is no view, so view scope on it must give a code.
void case_scope_not_view(verdict *v) {
    zol2_handle h = open_new(v);
    if (h == 0) {
        return;
    }
    zol2_err rc = zol2_set_view_scope(h, 0);
    note_code(rc);
    if (rc == 0) {
        verdict_fail(v, "zol2_set_view_scope accepted a new store, which is no view");
    }
    zol2_close(h);
    verdict_ok(v, "refused: %s", nimr2str(rc));
}

const ro_store *first_kv(void) {
    for (int i = 0; i < ro_count; i++) {
        if (shared->ro[i].type_err == 0 && !is_rux_type(shared->ro[i].type)) {
            return &shared->ro[i];
        }
    }
    return nullptr;
}

namespace {

// The copy's walk in one scope holds each of the source's entries in that
// scope, and nothing else; 0 if the source is no view (scoped only).
int same_entries(verdict *v, const char *uri, int scoped, const char *from) {
    walk src;
    walk copy;
    walk_kv(uri, scoped, &src);
    if (scoped && src.scope_err != 0) {
        walk_free(&src);
        return 0;
    }
    walk_kv(scratch_uri, scoped, &copy);
    const char *in = scoped ? " in view scope" : "";
    if (copy.open_err != 0) {
        verdict_fail(v, "%s, copied %s: opening the copy (mode 0444) to read: %s", uri, from,
                     nimr2str(copy.open_err));
    } else if (copy.scope_err != 0) {
        verdict_fail(v, "%s, copied %s: the copy of a view is no view: %s", uri, from,
                     nimr2str(copy.scope_err));
    } else if (copy.n != src.n) {
        verdict_fail(v, "%s, copied %s: the copy has %zu entries%s, the store %zu", uri, from,
                     copy.n, in, src.n);
    }
    for (size_t i = 0; i < src.n && v->result != SEAM_FAIL; i++) {
        if (!walk_holds(&copy, &src.e[i])) {
            verdict_fail(v, "%s, copied %s: entry %s%s is not copied as it is", uri, from,
                         show_key(src.e[i].key, src.e[i].key_len), in);
        }
    }
    walk_free(&src);
    walk_free(&copy);
    return 1;
}

// The empty store goes, and a new one takes its name for the copy.
int recreate_for_copy(verdict *v) {
    if (strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        verdict_skip(v,
                     "a volatile scratch store cannot be removed and made again; "
                     "use a nonvolatile one");
        return 0;
    }
    if (unlink(scratch_uri + 12) != 0) {
        verdict_fail(v, "cannot remove the empty scratch store");
        return 0;
    }
    shared->made = 0;
    created = create_scratch(v);
    return created != 0;
}

}  // namespace

namespace {

// Copies uri into a new scratch store from a handle in view scope or not,
// and walks the copy back, merged and in view scope, from a file of mode
// 0444: the copy is the whole store, whatever the source handle's scope,
// and a store of that mode opens to read. 1 if the copy was made.
int copy_one(verdict *v, const char *uri, int scoped, int *views) {
    if (!recreate_for_copy(v)) {
        return 0;
    }
    zol2_err err = 0;
    zol2_handle src = open_read(uri, &err);
    zol2_err rc = err;
    if (src != 0 && scoped) {
        rc = zol2_set_view_scope(src, 0);
        note_code(rc);
    }
    if (src != 0 && rc == 0) {
        rc = zol2_snapshot(src, 0);
        note_code(rc);
        if (rc == 0) {
            verdict_fail(v, "zol2_snapshot to target 0 gave 0");
        }
        rc = zol2_snapshot(src, created);
        note_code(rc);
    }
    if (src != 0) {
        zol2_close(src);
    }
    zol2_close(created);
    created = 0;
    const char *from = scoped ? "from a handle in view scope" : "from a handle";
    if (rc != 0) {
        verdict_fail(v, "%s, copied %s: %s", uri, src == 0 ? "open" : from, nimr2str(rc));
        return 0;
    }
    const char *path = scratch_uri + 12;
    struct stat st {};
    int moded = stat(path, &st) == 0 && chmod(path, 0444) == 0;
    same_entries(v, uri, 0, from);
    *views = same_entries(v, uri, 1, from);
    if (moded) {
        chmod(path, st.st_mode & 07777);
    }
    return 1;
}

}  // namespace

void case_snapshot_copies(verdict *v) {
    if (!scratch_ready(v)) {
        return;
    }
    if (first_kv() == nullptr) {
        verdict_skip(v, "no key-value store among the --read-only stores");
        return;
    }
    int copies = 0;
    int views = 0;
    int stores = 0;
    for (int i = 0; i < ro_count && v->result != SEAM_FAIL; i++) {
        if (!is_kv(shared->ro[i])) {
            continue;
        }
        stores++;
        int view = 0;
        copies += copy_one(v, shared->ro[i].uri, 0, &view);
        if (view && v->result != SEAM_FAIL) {
            views++;
            copies += copy_one(v, shared->ro[i].uri, 1, &view);
        }
    }
    verdict_ok(v,
               "%d copies of %d key-value stores (views among them: %d, copied from view scope "
               "too), walked back from mode 0444",
               copies, stores, views);
}

// In the parent, after every case: whatever stands under the scratch name
// was made for the check, which found the name free.
void scratch_finish(void) {
    nostore_remove();  // a case ended by a stop or its time limit leaves it
    if (!shared->scratch_tried || strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        return;  // a kernel-resident store stays; the start of the run said so
    }
    struct stat st {};
    if (lstat(scratch_uri + 12, &st) == 0 && unlink(scratch_uri + 12) != 0) {
        fprintf(stderr, "zol2seamcheck: cannot remove %s\n", scratch_uri + 12);
    }
}

void scratch_stopped(void) {
    if (scratch_uri == nullptr || !shared->scratch_tried) {
        fputs("zol2seamcheck: no scratch store was made\n", stderr);
    } else if (strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        fprintf(stderr, "zol2seamcheck: %s stays; nothing in the seam removes it\n", scratch_uri);
    } else {
        struct stat st {};
        int there = lstat(scratch_uri + 12, &st) == 0;
        scratch_finish();
        fprintf(stderr, "zol2seamcheck: %s %s\n", scratch_uri,
                !there                              ? "was not there"
                : lstat(scratch_uri + 12, &st) == 0 ? "stays: it cannot be removed"
                                                    : "removed");
    }
    if (kernel_dir != nullptr && shared->kernel_loaded) {
        fprintf(stderr, "zol2seamcheck: the store files of %s stay loaded\n", kernel_dir);
    }
}
