// Fuzz target: arbitrary text as zol2dump output for zol2store load, with
// and without --salvage.
//
// A capture is refused with a message and leaves nothing behind, or it
// loads into a store that check finds sound and print can show. Anything
// else aborts.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store_desc.h"
#include "work_dir.h"
#include "zol2store_run.h"

namespace {

std::string work_dir;
std::string target;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_load: %s: %s\n", what, detail.c_str());
    abort();
}

// One load of text: refused with a message and no store left (status
// `refused`), or a store written (status 0 up to `written`) that check
// finds sound and print can show.
void check_load(const std::vector<std::string> &options, int refused, int written,
                const std::string &text) {
    unlink(target.c_str());
    std::vector<std::string> args = {"load"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-");
    args.push_back(target);
    zol2store_result loaded = run_zol2store(args, text);
    if (loaded.status < 0 || loaded.status > written) {
        if (loaded.status != refused || loaded.err.empty()) {
            fail("refused without a message", text);
        }
        if (access(target.c_str(), F_OK) == 0) {
            fail("a refused load left a store", text);
        }
        return;
    }
    zol2store_result checked = run_zol2store({"check", target}, "");
    if (checked.status != 0) {
        fail("a loaded store is not sound", checked.out + text);
    }
    zol2store_result printed = run_zol2store({"print", target}, "");
    if (printed.status != 0) {
        fail("a loaded store does not print", printed.err);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    work_dir = make_work_dir();
    target = work_dir + "/loaded";
    atexit([] {
        unlink(target.c_str());
        rmdir(work_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    check_load({}, 1, 0, text);
    // With --salvage, 1 is a store written with losses and trouble is 2.
    check_load({"--salvage"}, 2, 1, text);
    check_load({"--salvage", "--keep-older"}, 2, 1, text);
    return 0;
}
