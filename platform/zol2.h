/* Store client library: the zol2_ operations.
 *
 * Conventions that hold for every operation here:
 *  - Texts are NUL-terminated; out-words are never null.
 *  - An error out-word is written on every call, 0 on success, and alone
 *    decides success.
 *  - A datum returned by pointer belongs to the library. It stays valid until
 *    its handle is positioned again or closed; the caller never frees it. */
#ifndef ZOL2_H
#define ZOL2_H

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mode of zol2_open: open an existing store to read. */
#define ZOL2_OPEN_READ 1
/* Mode of zol2_open: create a new store from a store_params record. */
#define ZOL2_OPEN_CREATE 0x12

/* Type of the store that uri names, read from the store itself. Types 4 and
 * 5 are shared-database stores, every other value a key-value store. The
 * caller sets *err to 0 first. uuid is the caller's client id word. */
int32_t zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err);

/* Opens the store called name. Mode ZOL2_OPEN_READ: second_name is the URI
 * for "volatile:" stores, else null; params is null. Mode ZOL2_OPEN_CREATE:
 * creates the store name (never over an existing one) with *params;
 * second_name is null. Returns 0 on failure. */
zol2_handle zol2_open(const char *name, int32_t mode, int32_t uuid, const char *second_name,
                      store_params *params, zol2_err *err);

/* Opens a shared-database store (types 4 and 5). The tool passes 0, 1, 0
 * for a, b, c. On success both token words are set. The caller sets *err
 * to 0 first. */
zol2_handle zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c, uint32_t *curr_token,
                          uint32_t *last_commit, zol2_err *err);

/* Closes a handle; the tool never reads the result. Handle 0 gives a code. */
zol2_err zol2_close(zol2_handle handle);

/* With scope 0, later positioning shows only the view's own entries.
 * A code if the store is not a view (shared-database stores accept it). */
zol2_err zol2_set_view_scope(zol2_handle handle, int32_t scope);

/* Fills *params with the parameters the store was created with. */
zol2_err zol2_get_params(zol2_handle handle, store_params *params);

/* Copies every entry of source into target; a target of 0 yields a code. */
zol2_err zol2_snapshot(zol2_handle source, zol2_handle target);

/* Positions count handles (the tool passes 1) on their first (LOC_FIRST) or
 * next (LOC_NEXT) entry and writes one status word per handle. 0: an entry is
 * positioned; other: no entry, or a failure. */
zol2_err zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode, loc_status *status);

/* Key of the current entry. Stays valid across zol2_getvalue and
 * lrux_view_ver_move2loc on the same handle. */
datum *zol2_getkey(zol2_handle handle, zol2_err *err);

/* Value of the current entry. */
datum *zol2_getvalue(zol2_handle handle, zol2_err *err);

/* Value stored under key, by indexed lookup. */
datum *zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err);

/* Loads every store file of dir into the kernel-resident stores and writes
 * how many it loaded to *count. A missing dir gives a code and leaves
 * *count alone. */
zol2_err zol2_snapshot_all_file2kernel(const char *dir, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
