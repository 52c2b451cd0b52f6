/* Version positioning of a shared-database store opened with zol2_rux_open. */
#ifndef LRUX_H
#define LRUX_H

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Positions on the first (LOC_FIRST) or next (LOC_NEXT) version of key, the
 * datum that zol2_getkey returned for the handle's current key. On 0 fills
 * *version and *value in place; a negative value->len marks a deleted
 * version, and value->data belongs to the library. Any other result: no
 * first or no further version (a code of its own), or a failure. */
zol2_err lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                uint32_t *version, datum *value);

#ifdef __cplusplus
}
#endif

#endif
