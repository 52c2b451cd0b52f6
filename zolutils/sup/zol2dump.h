/* zol2dump: the tool's process-global settings, statistics and functions.
 *
 * Everything here has C linkage and is exported by name in the executable's
 * dynamic symbol table, so the system-manager framework and a debugger see
 * the plain names. */
#ifndef ZOL2DUMP_H
#define ZOL2DUMP_H

#include <stdint.h>

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings, filled by parse_cmdline and final before dump_zol runs. The
 * texts point into the argument vector or at the fixed text "zol2dump". */
extern const char *app;
extern const char *uri;
extern const char *snapshot_uri;
extern int32_t uuid;
extern int32_t dump_size;
extern int32_t ascii_key;
extern int32_t ascii_value;
extern int32_t keys_only;
extern int32_t summary_only;
extern int32_t size_only;
extern int32_t view_only;
extern int32_t dump_tokens;
extern int32_t fetch_keys;

/* Statistics of the key-value walk; never reset. */
extern int32_t total_keys;
extern int32_t total_keys_size;
extern int32_t total_value_size;
extern int32_t deleted_keys;
extern int32_t max_key_size;
extern int32_t max_value_size;
/* The true count and sums behind the averages: the totals above stop at
 * 2147483647, these do not. */
extern int64_t sum_keys;
extern int64_t sum_keys_size;
extern int64_t sum_value_size;

/* The re-fetch list. A node starts with the two fields of a datum, so a node
 * is itself a key datum for zol2_fetch. Nodes and key copies are carved from
 * larger chunks: they are not separate allocations and cannot be freed one by
 * one. */
typedef struct key_node {
    unsigned char *data;
    int32_t len;
    struct key_node *next;
} key_node;

extern key_node *head;
extern key_node *tail;

/* Entry point and command line. */
int parse_cmdline(int argc, char **argv);
void usage(void);
void do_file2kernel(void);
void corvcb_help(void);
void corvcb_no_corv(void);

/* Dispatch and dumpers. */
int32_t dump_zol(const char *zol_uri);
int32_t dump_zol2(const char *zol_uri);
void dump_merged_view(const char *zol_uri);
void dump_special_view(const char *zol_uri);

/* Opens a key-value store to read: a "volatile:" URI under its own name
 * with itself as the second name, any other under "readonly:" and the text
 * after its first colon. A URI without a colon, or whose rewritten name would
 * not fit 255 bytes, is refused without calling the library. On failure
 * prints "<who>: failed to open <uri>. [<reason>]" and leaves a non-zero code
 * in *err. */
zol2_handle open_by_uri(const char *who, const char *zol_uri, zol2_err *err);

/* 1 when a record a store call handed out with success cannot be read: a
 * null pointer, or a null data pointer with bytes to read, which are the
 * bits of its length in len_mask (DATUM_LEN_MASK where the top bit marks a
 * deleted entry, NULL_RECORD_ALL where the length is taken as it is, 0
 * where no byte of the record is read). Such a call has failed. */
#define NULL_RECORD_ALL (-1)
int32_t null_record(const datum *d, int32_t len_mask);
/* What a failure line shows for such a record where it names a code's
 * text: the code of a call that says it succeeded has none. */
extern const char null_record_text[];

/* Re-fetch list and pass. */
int32_t add_key2fetch_list(const datum *key);
int32_t fetch_zol2keys(void);
/* Frees the list and empties it. The tool never calls it (the list lives
 * until exit); harnesses that run the tool many times in one process do. */
void drop_fetch_list(void);

/* Every process-global value of the tool with the value a process starts
 * with, kept beside the option reader. Harnesses that run the tool many times
 * in one process start each run with reset_tool_globals(); a test holds the
 * table against the executable's exported data, so a global added without its
 * row fails the suite. */
enum {
    TOOL_TEXT = 1,  /* const char *, starts null */
    TOOL_INT32 = 2, /* int32_t, starts at start */
    TOOL_INT64 = 3, /* int64_t, starts at start */
    TOOL_LIST = 4,  /* the re-fetch list's ends: reset by drop_fetch_list */
    TOOL_KEPT = 5   /* set once for the process (start-up, the output layer) */
};
typedef struct tool_global {
    const char *name;
    void *addr;
    int32_t kind;
    int32_t start;
} tool_global;
extern const tool_global tool_globals[];
extern const int32_t tool_global_count;
void reset_tool_globals(void);

/* Printers. */
void print_bytes(const unsigned char *data, int32_t len);
/* 1 when print_bytes makes its lines with the processor's byte shuffles,
 * 0 for the portable code; set at start-up from hex_simd_available(), which
 * tests use to run both. The output is the same. */
extern int32_t hex_simd;
int32_t hex_simd_available(void);
void print_key(const unsigned char *data, int32_t len);
/* printf("\nkey# %d siz %d valsiz %d\n", key_no, key_len, value_len) */
void print_entry_header(int32_t key_no, int32_t key_len, int32_t value_len);
/* printf("\nkey# %d siz %d **DELETED**\n", key_no, key_len) */
void print_deleted_header(int32_t key_no, int32_t key_len);
/* An entry as the walk shows it where no option limits or replaces what is
 * shown: print_entry_header, the key's bytes as print_bytes prints them, a
 * newline, and the value's bytes the same way. */
void print_entry(int32_t key_no, const unsigned char *key, int32_t key_len,
                 const unsigned char *value, int32_t value_len);

#ifdef __cplusplus
}
#endif

#endif
