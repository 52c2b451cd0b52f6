// Checking a store file whole: every header, index group, record, key,
// value and version, and the order of every index. For loads that must not
// put a damaged store in place, and for tools that report on a store.
#ifndef ZOL2_HOST_STORE_VERIFY_H
#define ZOL2_HOST_STORE_VERIFY_H

#include <cstdint>
#include <functional>
#include <string>

#include "store_file.h"
#include "store_read.h"
#include "zol2_types.h"

namespace zol2host {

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
