/* zol2seamcheck: checks that an implementation of the platform seam honours
 * what zol2dump relies on (platform/README.md). Built from the platform
 * headers alone, so it links against any implementation. */
#ifndef ZOL2SEAMCHECK_H
#define ZOL2SEAMCHECK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zol2_types.h"

/* A value no call leaves in an error word it has written. */
#define SEAM_UNSET ((zol2_err)0x5eedc0de)
/* The client id the tool passes. */
#define SEAM_UUID 1234
#define SEAM_MAX_STORES 8

/* WARN: nothing the contract rules out, but the tool's output becomes
 * ambiguous (a code or text that reads as another's). */
enum seam_result { SEAM_OK, SEAM_FAIL, SEAM_SKIP, SEAM_WARN };

/* Outcome of one case: the first failure wins over everything, the first
 * warning over any skip or ok. */
struct verdict {
    int result;
    char why[320];
};

void verdict_ok(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verdict_fail(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verdict_skip(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void verdict_warn(verdict *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A store named with --read-only, and what the caller says it holds
 * (-1: not said). */
struct ro_store {
    const char *uri;
    int32_t type;
    int type_err;
    long deleted;
    long view;
    long keys;          /* entries of its walk, or keys of its token view */
    long versions;      /* versions of its token view */
    const char *expect; /* a trusted dump of it */
};

/* How the device's library orders a key's versions, from --newest. */
enum newest_end { NEWEST_UNSAID, NEWEST_FIRST, NEWEST_LAST, NEWEST_HIGHEST };

/* What the cases learn and leave for later ones. Each case runs in a child
 * process; this lives in memory shared with the parent, so it outlasts the
 * child and a crash of one. */
struct seam_shared {
    ro_store ro[SEAM_MAX_STORES];
    zol2_err seen[4096];
    size_t seen_count;
    verdict v;
    int finished;       /* the case returned */
    int scratch_tried;  /* a create of the scratch store was attempted */
    int made;           /* the scratch store exists and is ours */
    int readable;       /* the closed, empty scratch store opens to read */
    long copy_steps;    /* the counted calls of the last copy in a process of its own */
    zol2_err copy_err;  /* and the code it failed with */
    int copy_by_kernel; /* the kernel reported the copy's calls */
    int copy_mapped;    /* the copy mapped a file shared and writable */
    store_params made_with;
    /* What the case is walking and how far it got, for a timeout's line: a
     * walk that does not end is stopped by the time limit alone. */
    char doing[160];
    long steps;
    int kernel_loaded; /* the load of --kernel-load was started */
};
extern seam_shared *shared;
void seam_shared_init(void);

/* Settings from the command line. */
extern const char *scratch_uri;
extern int ro_count;
extern int newest;
extern const char *kernel_dir;
extern const char *ro_files[SEAM_MAX_STORES];
extern int32_t code_lo[SEAM_MAX_STORES];
extern int32_t code_hi[SEAM_MAX_STORES];
extern int code_ranges;

int is_rux_type(int32_t type);

/* Every non-zero code the implementation gave during the run, for the
 * nimr2str case. */
void note_code(zol2_err code);
size_t codes_seen(const zol2_err **codes);

/* A walk in progress: names it for a timeout and counts its steps. */
void seam_doing(const char *what, const char *uri);
void seam_step(void);
/* The walk ended: a crash or timeout after it is not put down to it. */
void seam_done(void);
/* Ends the case with a failed verdict that says how far its walk got. */
[[noreturn]] void seam_out_of_memory(void);

/* A digest of bytes: values are compared by length and digest, never
 * copied, so a value of any length costs the check a few words. */
uint64_t digest_of(const unsigned char *p, uint32_t n);

/* One entry of a walk: the key copied out of the library's record, the
 * value as its length and digest. */
struct entry {
    unsigned char *key;
    uint32_t key_len;
    int deleted;
    uint32_t value_len;
    uint64_t value_digest;
    int value_top; /* bit 31 of the value's length word was set */
};

/* A digest made piece by piece; the same as digest_of over all the bytes. */
struct digester {
    uint64_t h;
    unsigned char part[8];
    uint32_t fill;
    uint32_t n;
};
void digest_start(digester *d);
void digest_add(digester *d, unsigned char byte);
uint64_t digest_end(const digester *d);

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
    long key_failed;  /* successful positionings with no key after them */
    long status_bad;  /* successful positionings with a non-zero status word */
    int end_status;   /* the status word the end of the walk left */
    long value_moved; /* values whose bytes changed across a second zol2_getkey */
    long value_top;   /* live entries whose value length has bit 31 set */
    size_t *order;    /* entry indices in key order, for lookups in log n */
};

/* The tool's opening rule: "volatile:" URIs open under their own name with
 * the URI as second name, every other URI as "readonly:" and the text after
 * the first colon. Returns 0, or -1 if the name does not fit. */
int open_name(const char *uri, char *name, size_t cap, const char **second);
zol2_handle open_read(const char *uri, zol2_err *err);

void walk_kv(const char *uri, int scoped, walk *w);
void walk_free(walk *w);
int entry_same(const entry *a, const entry *b);
/* Sorts w's index by key (then by position), so walk_find takes log n. */
void walk_index(walk *w);
/* Index of the first entry with that key in w, or -1. */
long walk_find(const walk *w, const unsigned char *key, uint32_t key_len);
/* Whether w gives an entry the same as e (key, mark and value). */
int walk_holds(const walk *w, const entry *e);
unsigned char *copy_bytes(const unsigned char *p, uint32_t n);
/* Key bytes for messages: up to 24 bytes in hex. */
const char *show_key(const unsigned char *key, uint32_t len);

/* A URI no store can ever have: a path under /dev/null. */
extern const char *const missing_uri;

/* Shared-database parts of the key-value cases: keys checked, stores counted. */
long rux_keys_stable(verdict *v);
int rux_accepts_scope(verdict *v, const char *uri);
/* Walks every shared-database store as the token view does; the number of
 * keys, failing v on any fault. */
long rux_walks_sound(verdict *v);
int is_kv(const ro_store &s);
/* Fails v on what a walk's own bookkeeping says went wrong. */
void walk_errors(verdict *v, const char *uri, const walk &w);
/* Walks every key-value store, failing v on the walk's own faults; each walk
 * then goes to check. Returns the number of entries walked. */
long each_kv_walk(verdict *v, void (*check)(verdict *v, const ro_store &s, const walk &w));

/* The cases, each filling its verdict. */
void case_error_word(verdict *v);
void case_handle_nonzero(verdict *v);
void case_zoltype(verdict *v);
void case_params(verdict *v);
void case_create_no_overwrite(verdict *v);
void case_empty_first(verdict *v);
void case_snapshot_copies(verdict *v);
void case_copy_interrupted(verdict *v);
void case_records_stable(verdict *v);
void case_deleted_bit(verdict *v);
void case_view_scope(verdict *v);
void case_fetch_walked(verdict *v);
void case_merged_newest(verdict *v);
void case_rux_records(verdict *v);
void case_version_order(verdict *v);
void case_nimr_text(verdict *v);
void case_file2kernel_missing(verdict *v);
void case_file2kernel_no_store(verdict *v);

void case_close_zero(verdict *v);
void case_read_only(verdict *v);
void case_scope_not_view(verdict *v);
void case_loc_status(verdict *v);
void case_positioned_key(verdict *v);
void case_fetch_no_scan(verdict *v);
void case_rux_open_words(verdict *v);
void case_version_end(verdict *v);
void case_file2kernel_count(verdict *v);
void case_walk_count(verdict *v);
void case_expect_listing(verdict *v);

/* One version of a shared-database key, its value as length and digest. */
struct version {
    uint32_t number;
    int deleted;
    uint64_t digest;
    uint32_t len;
};

struct rux_key {
    entry key; /* the key; value unused */
    version *v;
    size_t n;
    zol2_err end; /* the code that ended the versions */
};

/* The token view's walk: every key with every version, read twice. */
struct token_walk {
    rux_key *k;
    size_t n;
    int open_err;
    long key_moved; /* keys whose bytes changed across the version reads */
    const char *fault;
    uint32_t curr, last; /* the token words of its open */
};
void walk_tokens(const char *uri, token_walk *t);
void tw_free(token_walk *t);
/* Fails v on the walk's own faults; 1 if there were none. */
int tw_ok(verdict *v, const char *uri, const token_walk &t);
int is_rux_store(const ro_store &s);
int rux_count(void);
/* Grows an array of n elements at each power of two: appends stay linear. */
void *grow(void *p, size_t n, size_t size);

/* The token view's facts for other cases: keys and versions counted, and
 * the rules of first, last and highest that fit each store's merged view
 * (bit 0 first, 1 last, 2 highest). */
int newest_rules(const char *uri, int *fits);
const char *rule_names(int rules);
/* Fails v on merged-view records with bit 31 of a length set where the key's
 * newest version is live; the number of records looked at. */
long rux_top_bits(verdict *v);

/* Counts, from now on, the calls that write or place a file (write,
 * pwrite, pwrite64, writev, fsync, fdatasync, rename, renameat, link,
 * linkat); the kill_at-th is not made, the process dies of SIGKILL instead
 * (0: none is). writes_counted stops counting and gives the count. */
void writes_count(long kill_at_step);
long writes_counted(void);

/* In the copy's process, before the copy: asks the kernel to report each
 * call that writes, truncates, syncs, renames or links, and sends the
 * listener over the socket to; 1 if the kernel agreed. */
int syscalls_reported(int to);
/* In the case's process: the listener the copy's process sent, or -1. */
int syscalls_listener(int from);
/* Lets pid's reported calls go on until it ends, killing it at the
 * kill_at-th counted one (0: none); gives its wait status, the number of
 * counted calls, and whether it mapped a file shared and writable. */
int syscalls_answered(pid_t pid, int listener, long kill_at, long *count, int *mapped);

/* The scratch store is there, made by the check, and opens to read; else
 * v says why not. */
int scratch_ready(verdict *v);
/* The first key-value store among the --read-only ones, or null. */
const ro_store *first_kv(void);

/* Runs fn in a child process with a time limit of limit_s seconds; a
 * crash, an exit or the limit is a failed verdict naming it. */
void run_isolated(void (*fn)(verdict *v), verdict *v, unsigned limit_s);

/* SIGINT, SIGTERM and SIGHUP end the running case's process group; the
 * check then removes its scratch store, says what stays, and ends by the
 * same signal (at the next stop point, or as soon as the case is reaped). */
void seam_stop_signals(void);
void seam_stop_point(void);
/* The name of the case run_isolated runs, for the stop message. */
extern const char *case_running;
/* On a stop: removes a nonvolatile scratch store the check made and says
 * so, or says what stays. */
void scratch_stopped(void);
/* Removes the directory file2kernel-no-store makes, if it is there. */
void nostore_remove(void);

/* The parameter words as a store description writes them. */
void put_params(char *out, size_t cap, const store_params *p);

/* The scratch store's life: created by the params case, removed at the end. */
void scratch_finish(void);

#endif
