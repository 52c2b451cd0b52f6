// Throughput of the store checksum beside the byte-wise CRC-32 (sliced by
// eight) that format 1 used, on the sizes a walk checks: record headers,
// short keys, index groups and large values. A micro-benchmark of the sum
// alone; bench/run.sh measures the tool end to end.
//
// usage: checksum_bench [MiB]   (default 64)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store_file.h"

namespace {

// The format 1 sum, kept here as the point of comparison.
struct crc_tables {
    uint32_t t[8][256];
    crc_tables() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][n] = c;
        }
        for (int k = 1; k < 8; ++k) {
            for (int n = 0; n < 256; ++n) {
                t[k][n] = t[0][t[k - 1][n] & 0xFFu] ^ (t[k - 1][n] >> 8);
            }
        }
    }
};

const crc_tables tables;

uint32_t crc32_by8(const unsigned char *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    const auto &t = tables.t;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24);
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^
              t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p) {
        crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t sum_new(const unsigned char *p, size_t n) {
    return zol2host::checksum(p, n);
}

// MB/s of sum over `total` bytes taken in pieces of `piece`; best of five.
template <class F>
double rate(F sum, const std::vector<unsigned char> &buf, size_t piece, uint32_t *sink) {
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        uint32_t acc = 0;
        for (size_t at = 0; at + piece <= buf.size(); at += piece) {
            acc += sum(buf.data() + at, piece);
        }
        auto t1 = std::chrono::steady_clock::now();
        *sink += acc;
        double s = std::chrono::duration<double>(t1 - t0).count();
        double mbs = static_cast<double>(buf.size() / piece * piece) / s / 1e6;
        best = mbs > best ? mbs : best;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    std::vector<unsigned char> buf(mib << 20);
    uint32_t x = 12345;
    for (unsigned char &c : buf) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 24);
    }
    uint32_t sink = 0;
    std::printf("| piece (bytes) | CRC-32 by 8 (MB/s) | store checksum (MB/s) | ratio |\n");
    std::printf("|---|---|---|---|\n");
    for (size_t piece : {size_t{16}, size_t{36}, size_t{512}, size_t{4096}, size_t{1} << 20}) {
        double old_rate = rate(crc32_by8, buf, piece, &sink);
        double new_rate = rate(sum_new, buf, piece, &sink);
        std::printf("| %zu | %.0f | %.0f | %.1f |\n", piece, old_rate, new_rate,
                    new_rate / old_rate);
    }
    std::fprintf(stderr, "(%u)\n", sink);
    return 0;
}
