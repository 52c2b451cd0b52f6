// The benchmark entries: entry i is a pure function of i, so that a store
// built from bench_gen's description, mdb_load's input and the bench
// platform's records in memory hold the very same bytes.
#ifndef BENCH_ENTRIES_H
#define BENCH_ENTRIES_H

#include <string.h>

#include <cstddef>
#include <cstdint>

namespace bench_entries {

constexpr size_t key_len = 16;

inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

inline void put_be64(unsigned char *p, uint64_t v) {
    for (int k = 7; k >= 0; k--) {
        p[k] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

inline void fill_bytes(uint64_t seed, unsigned char *p, size_t n) {
    uint64_t s = mix(seed ^ 0x5555555555555555ULL);
    for (size_t k = 0; k < n; k += 8) {
        s = mix(s);
        unsigned char word[8];
        put_be64(word, s);
        memcpy(p + k, word, n - k < 8 ? n - k : 8);
    }
}

// Keys are unique (the index is their second half) and in no store's order.
inline void make_entry(uint64_t i, unsigned char *key, unsigned char *value, size_t value_len) {
    put_be64(key, mix(i));
    put_be64(key + 8, i);
    fill_bytes(i, value, value_len);
}

}  // namespace bench_entries

#endif
