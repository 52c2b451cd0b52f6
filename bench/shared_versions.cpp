// Writes a crafted shared-database store: KEYS keys whose records all point
// at one version index of VERSIONS versions, laid out by the first key. Every
// checksum matches; only the layout is wrong. docs/reliability.md times the
// token view of it.
//
// usage: shared_versions KEYS VERSIONS FILE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store_file.h"

using namespace zol2host;

namespace {

zol2_err write_store(uint64_t keys, uint32_t versions, const std::string &path) {
    store_writer w;
    zol2_err err = writer_begin(&w, path);
    std::vector<uint64_t> offsets;
    const unsigned char value[] = {'v'};
    for (uint32_t v = 1; err == 0 && v <= versions; ++v) {
        record r;
        r.value_len = sizeof value;
        r.number = v;
        err = writer_record(&w, &r, nullptr, value);
        offsets.push_back(r.offset);
    }
    uint64_t shared = 0;
    if (err == 0) {
        err = writer_index(&w, offsets, &shared);
    }
    std::vector<uint64_t> base;
    for (uint64_t k = 0; err == 0 && k < keys; ++k) {
        char key[16];
        int n = std::snprintf(key, sizeof key, "k%07llu", static_cast<unsigned long long>(k));
        record r;
        r.key_len = static_cast<uint32_t>(n);
        r.number = versions;
        r.aux = shared;
        err = writer_record(&w, &r, reinterpret_cast<const unsigned char *>(key), nullptr);
        base.push_back(r.offset);
    }
    file_header h;
    h.type = type_rux4;
    if (err == 0) {
        err = writer_index(&w, base, &h.base_index);
        h.base_count = base.size();
        h.view_index = h.base_index;
    }
    if (err != 0) {
        writer_abort(&w);
        return err;
    }
    return writer_commit(&w, h, false);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: shared_versions KEYS VERSIONS FILE\n");
        return 2;
    }
    zol2_err err = write_store(std::strtoull(argv[1], nullptr, 10),
                               static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
    if (err != 0) {
        std::fprintf(stderr, "shared_versions: %s: error 0x%x\n", argv[3],
                     static_cast<unsigned>(err));
        return 1;
    }
    return 0;
}
