// Texts of the host library's codes.
#include <cstdio>

#include "host_codes.h"
#include "nimr.h"

namespace {

// One row of the lookup: a code and the literal handed out for it.
struct code_text {
    zol2_err code;
    const char *text;
};

// Rows are matched by code, not by position, so their order is free. A new code needs a row here,
// or it's reported as unknown.
constexpr code_text texts[] = {
    {0, "success"},
    {ZH_BAD_NAME, "bad store name"},
    {ZH_NO_STORE, "no such store"},
    {ZH_EXISTS, "store exists"},
    {ZH_IO, "i/o error"},
    {ZH_BAD_MAGIC, "not a store file"},
    {ZH_BAD_VERSION, "unsupported store format"},
    {ZH_TRUNCATED, "truncated store"},
    {ZH_HEADER_CRC, "header checksum mismatch"},
    {ZH_CORRUPT, "corrupt store header"},
    {ZH_RECORD_CRC, "record checksum mismatch"},
    {ZH_KEY_CRC, "key checksum mismatch"},
    {ZH_VALUE_CRC, "value checksum mismatch"},
    {ZH_BAD_RECORD, "record out of bounds"},
    {ZH_BAD_HANDLE, "bad handle"},
    {ZH_TOO_MANY, "too many open stores"},
    {ZH_NOT_VIEW, "not a view"},
    {ZH_END, "end of store"},
    {ZH_NO_VERSIONS, "no more versions"},
    {ZH_NOT_FOUND, "no such key"},
    {ZH_BAD_MODE, "bad mode"},
    {ZH_NOT_POSITIONED, "not positioned"},
    {ZH_READ_ONLY, "read-only store"},
    {ZH_NOT_KV, "not a key-value store"},
    {ZH_NOT_RUX, "not a shared-database store"},
    {ZH_NO_TARGET, "no target store"},
    {ZH_NOT_NEW, "target not a new store"},
    {ZH_NO_MEMORY, "out of memory"},
    {ZH_BAD_ARG, "bad argument"},
    {ZH_NO_DIR, "no such directory"},
    {ZH_VERSION_CRC, "version checksum mismatch"},
    {ZH_NOT_OPEN, "store not open"},
    {ZH_BAD_INDEX, "index inconsistent with store size"},
    {ZH_INDEX_CRC, "index checksum mismatch"},
    {ZH_INDEX_ORDER, "index out of order"},
    {ZH_NAME_ESCAPES, "'..' in a volatile store name"},
    {ZH_TOO_BIG, "file size limit reached"},
    {ZH_DENIED, "permission denied"},
    {ZH_IS_DIR, "is a directory"},
};

}  // namespace

// Scans the table from the top and never returns null. A listed code yields a string literal,
// valid for the whole run; an unlisted one yields the thread's buffer, which must be copied if
// it's to outlive the next such call.
extern "C" const char *nimr2str(zol2_err code) {
    for (const code_text &t : texts) {
        if (t.code == code) {
            return t.text;
        }
    }
    // Per thread, so a caller's text stays put until its own next unknown code.
    thread_local char unknown[32];
    // The longest text is 16 characters, 8 hex digits and the NUL, 25 bytes in all, so 32 is
    // enough. The cast shows a negative code as its bit pattern: -1 gives 0xffffffff.
    std::snprintf(unknown, sizeof unknown, "unknown error 0x%x", static_cast<unsigned>(code));
    return unknown;
}
