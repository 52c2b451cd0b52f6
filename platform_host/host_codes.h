/* Codes of the host store library. Every one of them has its own text in
 * nimr2str; the numbers are stable because stores and logs outlive builds. */
#ifndef ZOL2_HOST_CODES_H
#define ZOL2_HOST_CODES_H

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum zol2_host_code {
    ZH_BAD_NAME = 0x3a01,       /* name without a known prefix, or an empty path */
    ZH_NO_STORE = 0x3a02,       /* no file of that name */
    ZH_EXISTS = 0x3a03,         /* creating over an existing store */
    ZH_IO = 0x3a04,             /* a system call failed */
    ZH_BAD_MAGIC = 0x3a05,      /* not a store file */
    ZH_BAD_VERSION = 0x3a06,    /* a store file of a later format */
    ZH_TRUNCATED = 0x3a07,      /* the file ends inside a header, index or record */
    ZH_HEADER_CRC = 0x3a08,     /* the file header fails its checksum */
    ZH_CORRUPT = 0x3a09,        /* inconsistent header fields */
    ZH_RECORD_CRC = 0x3a0a,     /* a record header fails its checksum */
    ZH_KEY_CRC = 0x3a0b,        /* key bytes fail their checksum */
    ZH_VALUE_CRC = 0x3a0c,      /* value bytes fail their checksum */
    ZH_BAD_RECORD = 0x3a0d,     /* a record offset or length points past the end */
    ZH_BAD_HANDLE = 0x3a0e,     /* 0, unknown or closed handle */
    ZH_TOO_MANY = 0x3a0f,       /* handle table full */
    ZH_NOT_VIEW = 0x3a10,       /* view scope on a key-value store without a view */
    ZH_END = 0x3a11,            /* no first or no further entry */
    ZH_NO_VERSIONS = 0x3a12,    /* no first or no further version of a key */
    ZH_NOT_FOUND = 0x3a13,      /* fetch of a key the store does not hold */
    ZH_BAD_MODE = 0x3a14,       /* unknown open or positioning mode */
    ZH_NOT_POSITIONED = 0x3a15, /* read or LOC_NEXT before LOC_FIRST */
    ZH_READ_ONLY = 0x3a16,      /* creating a store under "readonly:" */
    ZH_NOT_KV = 0x3a17,         /* key-value operation on a shared-database store */
    ZH_NOT_RUX = 0x3a18,        /* shared-database operation on a key-value store */
    ZH_NO_TARGET = 0x3a19,      /* snapshot target 0 */
    ZH_NOT_NEW = 0x3a1a,        /* snapshot target not a freshly created, unfilled store */
    ZH_NO_MEMORY = 0x3a1b,      /* allocation failed */
    ZH_BAD_ARG = 0x3a1c,        /* null pointer, bad count */
    ZH_NO_DIR = 0x3a1d,         /* missing directory */
    ZH_VERSION_CRC = 0x3a1e,    /* a version record fails its checksum or is malformed */
    ZH_NOT_OPEN = 0x3a1f,       /* rux_ call for a URI that rux_open has not opened */
    ZH_BAD_INDEX = 0x3a20,      /* index counts or places the file's size cannot hold */
    ZH_INDEX_CRC = 0x3a21,      /* a group of index entries fails its checksum */
    ZH_INDEX_ORDER = 0x3a22,    /* index entries not in strictly increasing order */
    ZH_NAME_ESCAPES = 0x3a23,   /* a volatile: name with a ".." component */
    ZH_TOO_BIG = 0x3a24,        /* a write passed the file size limit (EFBIG) */
    ZH_DENIED = 0x3a25,         /* the system refused access (EACCES, EPERM) */
    ZH_IS_DIR = 0x3a26,         /* a directory where a store file belongs */
    ZH_LAST = ZH_IS_DIR         /* the highest code; texts are checked up to here */
};

#ifdef __cplusplus
}
#endif

#endif
