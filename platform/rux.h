/* Shared-database library: the merged view of a store of type 4 or 5.
 *
 * Every operation takes the URI text itself; the library keeps the open store
 * and the iteration position per URI between calls. Records handed out belong
 * to the library and stay valid until the next rux_getnext on that URI. */
#ifndef RUX_H
#define RUX_H

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the store for the calls below. The tool passes 1, 0, 0, 0. */
zol2_err rux_open(const char *uri, int32_t a, int32_t b, int32_t c, int32_t d);

/* Sets up the iteration. The tool passes 1. */
zol2_err rux_iterator_init(const char *uri, int32_t a);

/* First entry of the merged view: each key with its newest version. 0: both
 * pointers are set; other: no entry. */
zol2_err rux_getkey(const char *uri, datum **key, datum **value);

/* Next entry of the merged view. 0: both pointers are set; other: no
 * further entry. */
zol2_err rux_getnext(const char *uri, datum **key, datum **value);

#ifdef __cplusplus
}
#endif

#endif
