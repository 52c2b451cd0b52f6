/* zol2seamcheck: checks that an implementation of the platform seam honours
 * what zol2dump relies on (platform/README.md). Built from the platform
 * headers alone, so it links against any implementation. */
#ifndef ZOL2SEAMCHECK_H
#define ZOL2SEAMCHECK_H

#include <stddef.h>
#include <stdint.h>

#include "zol2_types.h"

/* A value no call leaves in an error word it has written. */
#define SEAM_UNSET ((zol2_err)0x5eedc0de)
/* The client id the tool passes. */
#define SEAM_UUID 1234
/* More entries, versions or merged-view entries than this: the walk does not end. */
#define SEAM_MAX_STEPS 1000000
/* A key or value longer than this is taken for a broken length word. */
#define SEAM_MAX_LEN (16u << 20)
#define SEAM_MAX_STORES 8

enum seam_result { SEAM_OK, SEAM_FAIL, SEAM_SKIP };

/* Outcome of one case: the first failure wins over any skip or ok. */
struct verdict {
    int result;
    char why[200];
};

void verdict_ok(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verdict_fail(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verdict_skip(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A store named with --read-only, and what the caller says it holds
 * (-1: not said). */
struct ro_store {
    const char *uri;
    int32_t type;
    int type_err;
    long deleted;
    long view;
};

/* Settings from the command line. */
extern const char *scratch_uri;
extern ro_store ro_stores[SEAM_MAX_STORES];
extern int ro_count;
extern int32_t code_lo[SEAM_MAX_STORES];
extern int32_t code_hi[SEAM_MAX_STORES];
extern int code_ranges;

int is_rux_type(int32_t type);

/* Every non-zero code the implementation gave during the run, for the
 * nimr2str case. */
void note_code(zol2_err code);
size_t codes_seen(const zol2_err **codes);

/* One entry of a walk, copied out of the library's records. */
struct entry {
    unsigned char *key;
    uint32_t key_len;
    int deleted;
    unsigned char *value;
    uint32_t value_len;
};

/* A whole walk, and what went wrong on the way. */
struct walk {
    entry *e;
    size_t n;
    size_t cap;
    int open_err;   /* open or view scope failed: no entries */
    int scope_err;  /* the code of zol2_set_view_scope, when asked */
    long unwritten; /* calls that left their error word alone */
    const char *unwritten_op;
    long null_ok; /* calls that succeeded with a null record */
    const char *null_op;
    long key_moved;   /* keys whose bytes changed across zol2_getvalue */
    long bad_len;     /* records with an implausible length */
    long read_failed; /* getkey or getvalue codes */
    int endless;
};

/* The tool's opening rule: "volatile:" URIs open under their own name with
 * the URI as second name, every other URI as "readonly:" and the text after
 * the first colon. Returns 0, or -1 if the name does not fit. */
int open_name(const char *uri, char *name, size_t cap, const char **second);
zol2_handle open_read(const char *uri, zol2_err *err);

void walk_kv(const char *uri, int scoped, walk *w);
void walk_free(walk *w);
int entry_same(const entry *a, const entry *b);
/* Index of the entry with a's key in w, or -1. */
long walk_find(const walk *w, const unsigned char *key, uint32_t key_len);
unsigned char *copy_bytes(const unsigned char *p, uint32_t n);
/* Key bytes for messages: up to 24 bytes in hex. */
const char *show_key(const unsigned char *key, uint32_t len);

/* A URI no store can ever have: a path under /dev/null. */
extern const char *const missing_uri;

/* Shared-database parts of the key-value cases: keys checked, stores counted. */
long rux_keys_stable(verdict *v);
int rux_accepts_scope(verdict *v, const char *uri);

/* The cases, each filling its verdict. */
void case_error_word(verdict *v);
void case_handle_nonzero(verdict *v);
void case_zoltype(verdict *v);
void case_params(verdict *v);
void case_create_no_overwrite(verdict *v);
void case_empty_first(verdict *v);
void case_snapshot_copies(verdict *v);
void case_records_stable(verdict *v);
void case_deleted_bit(verdict *v);
void case_view_scope(verdict *v);
void case_fetch_walked(verdict *v);
void case_merged_newest(verdict *v);
void case_version_order(verdict *v);
void case_nimr_text(verdict *v);
void case_file2kernel_missing(verdict *v);

/* The scratch store's life: created by the params case, removed at the end. */
void scratch_finish(void);

#endif
