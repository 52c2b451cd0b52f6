// Inputs for the benchmarks:
//   bench_gen mdb N FILE [VALUE_LEN]   N entries as mdb_load's text form
//   bench_gen zol N FILE [VALUE_LEN]   the same N entries as a zol2store description
//   bench_gen big BYTES DESC RAW       one entry whose value is BYTES pseudo-random
//                                      bytes: the description, and the bytes alone
// Keys are 16 bytes, values VALUE_LEN (100) bytes. Entry i is a pure function
// of i, so both stores hold the very same bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "entries.h"

namespace {

using bench_entries::fill_bytes;
using bench_entries::key_len;
using bench_entries::make_entry;

// Text goes out through one buffer: the large inputs are gigabytes.
struct writer {
    FILE *f;
    std::vector<char> buf;
    void put(const char *s, size_t n) {
        if (buf.size() + n > (1u << 20)) {
            flush();
        }
        buf.insert(buf.end(), s, s + n);
    }
    void put(const char *s) {
        put(s, strlen(s));
    }
    void hex(const unsigned char *p, size_t n) {
        static const char hexc[] = "0123456789abcdef";
        for (size_t k = 0; k < n; k++) {
            char two[2] = {hexc[p[k] >> 4], hexc[p[k] & 0xF]};
            put(two, 2);
        }
    }
    void flush() {
        fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
    }
};

int entries(bool mdb, uint64_t n, const char *path, size_t value_len) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        perror(path);
        return 1;
    }
    writer w{f, {}};
    if (mdb) {
        char head[200];
        snprintf(head, sizeof head,
                 "VERSION=3\nformat=bytevalue\ntype=btree\nmapsize=%llu\nHEADER=END\n",
                 static_cast<unsigned long long>(n * (value_len + 412) + (1 << 24)));
        w.put(head);
    } else {
        w.put("kind kv\n");
    }
    unsigned char key[key_len];
    std::vector<unsigned char> value(value_len);
    for (uint64_t i = 0; i < n; i++) {
        make_entry(i, key, value.data(), value_len);
        w.put(mdb ? " " : "entry x:");
        w.hex(key, key_len);
        w.put(mdb ? "\n " : " x:");
        w.hex(value.data(), value_len);
        w.put("\n");
    }
    if (mdb) {
        w.put("DATA=END\n");
    } else {
        char end[40];
        snprintf(end, sizeof end, "end %llu\n", static_cast<unsigned long long>(n));
        w.put(end);
    }
    w.flush();
    return fclose(f) == 0 ? 0 : 1;
}

int big(uint64_t bytes, const char *desc_path, const char *raw_path) {
    FILE *desc = fopen(desc_path, "w");
    FILE *raw = fopen(raw_path, "w");
    if (desc == nullptr || raw == nullptr) {
        perror(desc == nullptr ? desc_path : raw_path);
        return 1;
    }
    writer w{desc, {}};
    w.put("kind kv\nentry \"k\" x:");
    std::vector<unsigned char> piece(1u << 16);
    for (uint64_t done = 0, i = 0; done < bytes; i++) {
        size_t n = bytes - done < piece.size() ? static_cast<size_t>(bytes - done) : piece.size();
        fill_bytes(i, piece.data(), n);
        w.hex(piece.data(), n);
        fwrite(piece.data(), 1, n, raw);
        done += n;
    }
    w.put("\nend 1\n");
    w.flush();
    return fclose(desc) == 0 && fclose(raw) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "big") == 0) {
        return big(strtoull(argv[2], nullptr, 10), argv[3], argv[4]);
    }
    if ((argc != 4 && argc != 5) || (strcmp(argv[1], "mdb") != 0 && strcmp(argv[1], "zol") != 0)) {
        fprintf(stderr,
                "usage: bench_gen mdb|zol N FILE [VALUE_LEN]\n"
                "       bench_gen big BYTES DESC RAW\n");
        return 2;
    }
    size_t value_len = argc == 5 ? strtoul(argv[4], nullptr, 10) : 100;
    return entries(strcmp(argv[1], "mdb") == 0, strtoull(argv[2], nullptr, 10), argv[3], value_len);
}
