/* Types shared by every platform operation the tool calls.
 *
 * Everything that crosses the seam is a fixed-width word, so the same
 * declarations hold on the 32-bit big-endian device and on a 64-bit host. */
#ifndef ZOL2_TYPES_H
#define ZOL2_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque store handle; 0 is "no store". */
typedef uint32_t zol2_handle;

/* Error code: 0 is success, anything else a library code that nimr2str names. */
typedef int32_t zol2_err;

/* Bytes of a key or value. In records handed out by the libraries the top
 * bit of len marks a deleted entry and the low 31 bits are the length. */
typedef struct datum {
    unsigned char *data;
    int32_t len;
} datum;

#define DATUM_DELETED_BIT ((uint32_t)0x80000000u)
#define DATUM_LEN_MASK 0x7FFFFFFF

/* Creation parameters of a store; what the words mean is the library's. */
typedef struct store_params {
    uint32_t word[4];
} store_params;

/* One status word per positioned handle: 0 if that handle holds the
 * current entry, else an error code. */
typedef int32_t loc_status;

/* Positioning modes of zol2_move2location and lrux_view_ver_move2loc. */
#define LOC_FIRST 1
#define LOC_NEXT 3

#ifdef __cplusplus
}
#endif

#endif
