// Writes the same N entries (16-byte keys, 100-byte values) as input for
// the two store builders:
//   bench_gen mdb N FILE   mdb_load's text form
//   bench_gen zol N FILE   a zol2store description
// Entry i is a pure function of i, so both stores hold the very same bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

namespace {

constexpr size_t key_len = 16;
constexpr size_t value_len = 100;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

void put_be64(unsigned char *p, uint64_t v) {
    for (int k = 7; k >= 0; k--) {
        p[k] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

// Keys are unique (the index is their second half) and in no store's order.
void make_entry(uint64_t i, unsigned char *key, unsigned char *value) {
    put_be64(key, mix(i));
    put_be64(key + 8, i);
    uint64_t s = mix(i ^ 0x5555555555555555ULL);
    for (size_t k = 0; k < value_len; k += 8) {
        s = mix(s);
        unsigned char word[8];
        put_be64(word, s);
        memcpy(value + k, word, value_len - k < 8 ? value_len - k : 8);
    }
}

void put_hex(FILE *f, const unsigned char *p, size_t n) {
    static const char hexc[] = "0123456789abcdef";
    for (size_t k = 0; k < n; k++) {
        fputc(hexc[p[k] >> 4], f);
        fputc(hexc[p[k] & 0xF], f);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "mdb") != 0 && strcmp(argv[1], "zol") != 0)) {
        fprintf(stderr, "usage: bench_gen mdb|zol N FILE\n");
        return 2;
    }
    bool mdb = strcmp(argv[1], "mdb") == 0;
    uint64_t n = strtoull(argv[2], nullptr, 10);
    FILE *f = fopen(argv[3], "w");
    if (f == nullptr) {
        perror(argv[3]);
        return 1;
    }
    if (mdb) {
        fprintf(f, "VERSION=3\nformat=bytevalue\ntype=btree\nmapsize=%llu\nHEADER=END\n",
                static_cast<unsigned long long>(n * 512 + (1 << 24)));
    } else {
        fputs("kind kv\n", f);
    }
    unsigned char key[key_len];
    unsigned char value[value_len];
    for (uint64_t i = 0; i < n; i++) {
        make_entry(i, key, value);
        if (mdb) {
            fputc(' ', f);
            put_hex(f, key, key_len);
            fputs("\n ", f);
            put_hex(f, value, value_len);
            fputc('\n', f);
        } else {
            fputs("entry x:", f);
            put_hex(f, key, key_len);
            fputs(" x:", f);
            put_hex(f, value, value_len);
            fputc('\n', f);
        }
    }
    if (mdb) {
        fputs("DATA=END\n", f);
    } else {
        fprintf(f, "end %llu\n", static_cast<unsigned long long>(n));
    }
    return fclose(f) == 0 ? 0 : 1;
}
