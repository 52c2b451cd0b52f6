// Where a shared-database key's versions may lie. Each key with versions
// owns the part of the file between the previous key's record and its own
// record: its version records, then its version index, which ends where the
// key record begins. Version indexes therefore never overlap, so a walk that
// holds every key to its part reads each version index once, however the
// keys' aux fields were crafted.
#ifndef ZOL2_HOST_KEY_PART_H
#define ZOL2_HOST_KEY_PART_H

#include <cstdint>

#include "store_file.h"

namespace zol2host {

// The lowest offset the next key's versions may use, during one walk of the
// keys in index order. It only ever rises: a key record below it is out of
// place, and its versions are not read.
struct key_floor {
    uint64_t floor = header_size;

    // The start of the part of key (the current floor) into *lo, and the
    // floor moved past the key's record; false for a key below the floor.
    bool claim(const record &key, uint64_t *lo) {
        if (key.offset < floor) {
            return false;
        }
        *lo = floor;
        floor = key.end();
        return true;
    }
};

// The key's version index lies in its part, from lo, and ends at its record.
inline bool index_in_part(const record &key, uint64_t lo) {
    return key.aux >= lo && key.aux <= key.offset &&
           key.offset - key.aux == index_bytes(key.number);
}

// A version record of key lies in its part, before the version index.
inline bool version_in_part(const record &v, const record &key, uint64_t lo) {
    return v.offset >= lo && v.end() <= key.aux;
}

}  // namespace zol2host

#endif
