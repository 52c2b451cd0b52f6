// Fuzz target: arbitrary bytes as a damaged store file for zol2store
// salvage.
//
// Salvage writes a new store that check finds sound, with exit 0 or 1 and,
// for 1, its report; or refuses with exit 2 and a message, writing nothing.
// The damaged file is never changed. Anything else aborts.
//
// Input: byte 0 is a set of switches, the rest is the file.
//   bits 0-1  --kind=kv, volatile, rux4 or rux5, for a header that cannot
//             be read
//   bit 2     --keep-older
//   bit 3     --json
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "work_dir.h"
#include "zol2store_run.h"

namespace {

std::string work_dir;
std::string damaged;
std::string salvaged;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_salvage: %s: %s\n", what, detail.c_str());
    abort();
}

std::string file_bytes(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return s;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
        s.append(buf, n);
    }
    fclose(f);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    work_dir = make_work_dir();
    damaged = work_dir + "/damaged";
    salvaged = work_dir + "/salvaged";
    atexit([] {
        unlink(damaged.c_str());
        unlink(salvaged.c_str());
        rmdir(work_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char *const kinds[] = {"kv", "volatile", "rux4", "rux5"};
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    FILE *f = fopen(damaged.c_str(), "wb");
    if (f == nullptr || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        fail("cannot write the input", damaged);
    }
    unlink(salvaged.c_str());
    std::vector<std::string> args = {"salvage", std::string("--kind=") + kinds[data[0] & 3]};
    if ((data[0] & 4) != 0) {
        args.push_back("--keep-older");
    }
    if ((data[0] & 8) != 0) {
        args.push_back("--json");
    }
    args.push_back(damaged);
    args.push_back(salvaged);
    zol2store_result r = run_zol2store(args, "");
    if (file_bytes(damaged) != file) {
        fail("the damaged store changed", r.err);
    }
    bool written = access(salvaged.c_str(), F_OK) == 0;
    if (r.status == 2) {
        if (written || r.err.empty()) {
            fail("trouble that wrote a store or said nothing", r.err);
        }
        return 0;
    }
    if ((r.status != 0 && r.status != 1) || !written) {
        fail("salvage gave no store", r.err);
    }
    if (r.status == 1 && r.out.empty() && r.err.empty()) {
        fail("a loss not reported", "");
    }
    zol2store_result checked = run_zol2store({"check", salvaged}, "");
    if (checked.status != 0) {
        fail("the salvaged store is not sound", checked.out);
    }
    if (run_zol2store({"print", salvaged}, "").status != 0) {
        fail("the salvaged store does not print", "");
    }
    return 0;
}
