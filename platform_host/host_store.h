// What the host library's parts share beyond the public operations.
#ifndef ZOL2_HOST_STORE_H
#define ZOL2_HOST_STORE_H

#include "zol2_types.h"

namespace zol2host {

// The newest (highest-numbered) version of the current key of a
// shared-database handle: 0 with *value set (deleted bit in len for a deleted
// version), ZH_NO_VERSIONS for a key without versions, or a failure.
zol2_err newest_version(zol2_handle handle, uint32_t *version, datum *value);

}  // namespace zol2host

#endif
