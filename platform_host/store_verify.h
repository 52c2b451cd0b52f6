// Checking a store file whole: every header, index group, record, key,
// value and version, and the order of every index. For loads that must not
// put a damaged store in place, and for tools that report on a store.
#ifndef ZOL2_HOST_STORE_VERIFY_H
#define ZOL2_HOST_STORE_VERIFY_H

#include <cstdint>
#include <functional>
#include <string>

#include "store_file.h"
#include "zol2_types.h"

namespace zol2host {

// Where one damage lies.
enum class store_part {
    file,  // the file as a whole: it does not open (header, size, type)
    base,  // the base index: a key-value store's entries, a shared-database store's keys
    view,  // the view index: a view's own entries
};

inline constexpr uint64_t no_entry = UINT64_MAX;

struct store_damage {
    store_part part = store_part::file;
    // Entry of that index (a damaged index group is reported once, at its
    // first entry), or no_entry for the file as a whole.
    uint64_t entry = no_entry;
    // Entry of the version index of a shared-database key, or no_entry
    // when the damage is the key's own.
    uint64_t version = no_entry;
    // The code a reader would meet: ZH_INDEX_CRC, ZH_INDEX_ORDER,
    // ZH_RECORD_CRC, ZH_KEY_CRC, ZH_VALUE_CRC, ZH_BAD_RECORD, ZH_VERSION_CRC,
    // or for the file an open code (ZH_TRUNCATED, ZH_HEADER_CRC, ...).
    zol2_err code = 0;
};

// Called once per damage found, in file order of the indexes.
using damage_report = std::function<void(const store_damage &)>;

// Reads the store file at path strictly read-only, whole, and checks it.
// Returns 0 for a whole store, else the code of the first damage; every
// damage goes to `report` when it is set. A damaged group of an index is one
// damage, and the check goes on past it: the cost is one pass over the
// file's bytes whatever the damage. Nothing is allocated per entry; a value
// is held in memory one at a time (ZH_NO_MEMORY if it cannot be).
zol2_err store_verify(const std::string &path, const damage_report &report);

// The same for a store file already open.
zol2_err store_verify(const store_file &sf, const damage_report &report);

}  // namespace zol2host

#endif
