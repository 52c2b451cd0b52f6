// Writes one of two crafted key-value stores of about SIZE bytes, every
// record header 64 bytes after the one before, each header's checksum
// valid:
//
//   index    each value runs up to the index, every value checksum and the
//            index sound: records that overlap, reached through an index.
//   headers  each value runs to the end of the file with a wrong checksum,
//            and the file header is zeros: a store only a salvage with
//            --kind reads.
//
// docs/reliability.md times the readers and salvage on both.
//
// usage: overlap_store index|headers SIZE FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store_file.h"

using namespace zol2host;

namespace {

constexpr size_t step = 64;

std::vector<unsigned char> crafted(bool index, size_t size) {
    size_t n = (size - header_size) / (step + (index ? 9 : 0));
    size_t records_end = header_size + step * n;
    size_t total = index ? records_end + index_bytes(n) : records_end;
    std::vector<unsigned char> b(total, 0);
    // Each value holds the headers after it: they are sealed last first.
    for (size_t i = n; i-- > 0;) {
        size_t at = header_size + step * i;
        record r;
        r.key_len = 8;
        r.value_len = static_cast<uint32_t>((index ? records_end : total) - at -
                                            record_header_size - r.key_len);
        char key[16];
        std::snprintf(key, sizeof key, "k%07zu", i % 10000000);
        std::memcpy(b.data() + at + record_header_size, key, r.key_len);
        r.key_crc = checksum(b.data() + at + record_header_size, r.key_len);
        r.value_crc =
            index ? checksum(b.data() + at + record_header_size + r.key_len, r.value_len) : 0;
        encode_record(r, b.data() + at);
        if (index) {
            put64(b.data() + records_end + 8 * i, at);
        }
    }
    if (index) {
        seal_index(b.data() + records_end, n);
        file_header h;
        h.base_index = records_end;
        h.base_count = n;
        h.view_index = records_end;
        encode_header(h, b.data());
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (std::string(argv[1]) != "index" && std::string(argv[1]) != "headers")) {
        std::fprintf(stderr, "usage: overlap_store index|headers SIZE FILE\n");
        return 2;
    }
    std::vector<unsigned char> b =
        crafted(std::string(argv[1]) == "index", std::strtoull(argv[2], nullptr, 10));
    std::FILE *f = std::fopen(argv[3], "wb");
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "overlap_store: %s: cannot write\n", argv[3]);
        return 1;
    }
    return 0;
}
