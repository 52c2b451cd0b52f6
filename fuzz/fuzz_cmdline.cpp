// Fuzz target: arbitrary argument vectors through the tool's own option
// parser and dispatch, in process, against the scriptable double.
//
// Input: byte 0 picks the store the double plays (see `scripts`); the rest
// is the argument vector, words separated by NUL bytes, the first word being
// the start name. The tool ends the process with exit() on several paths;
// the target links with --wrap=exit so those return here instead, and with
// --wrap=system so -Z runs no shell.
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "double.h"
#include "out.h"
#include "zol2dump.h"

extern "C" void __real_exit(int status);
extern "C" int __real_system(const char *command);

namespace {

bool in_tool = false;
jmp_buf back_to_harness;

// Stores the double plays; each is a plausible call sequence. The double is
// lenient, so a command line that leaves the sequence gets error codes from
// there on instead of aborting, which is itself worth exercising.
const char *const scripts[] = {
    // Key-value store: live, deleted, failing key, failing value, then the
    // re-fetch pass with one failing fetch.
    "zol2_get_zoltype type=1\n"
    "zol2_open handle=7\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"abc\"\n"
    "zol2_getvalue data=x:00010203040506070809\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"gone\" len=0x80000004\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey err=5\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"k\\0z\"\n"
    "zol2_getvalue err=9\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=x:ff80\n"
    "zol2_getvalue data=\"text\\0tail\"\n"
    "zol2_move2location ret=0x3a11 status=0x3a11\n"
    "zol2_close\n"
    "zol2_open handle=8\n"
    "zol2_fetch data=x:0102\n"
    "zol2_fetch err=0x3a13\n"
    "zol2_close\n",
    // Key-value view with -V, then a snapshot copy with -S.
    "zol2_get_zoltype type=2\n"
    "zol2_open handle=3\n"
    "zol2_set_view_scope ret=0\n"
    "zol2_get_params ret=0 params=8,32,0x1e0000,0\n"
    "zol2_open handle=4\n"
    "zol2_snapshot ret=0x3a03\n"
    "zol2_close\n"
    "zol2_close\n",
    // A live value with bit 31 set, which no library should hand out, and a
    // 4 KiB value. (Lengths past the bytes behind them are not fuzzed: the
    // tool trusts the lengths it is handed.)
    "zol2_get_zoltype type=1\n"
    "zol2_open handle=1\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"big\"\n"
    "zol2_getvalue data=\"v\" len=0x80000005\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"huge\"\n"
    "zol2_getvalue len=0x1000\n"
    "zol2_move2location ret=1 status=1\n"
    "zol2_close\n",
    // Shared-database store, merged view.
    "zol2_get_zoltype type=4\n"
    "rux_open ret=0\n"
    "rux_iterator_init ret=0\n"
    "rux_getkey kdata=\"a\" vdata=x:0102\n"
    "rux_getnext kdata=\"b\" vdata=\"\" vlen=0x80000001\n"
    "rux_getnext ret=0x3a11\n",
    // Shared-database store, token view.
    "zol2_get_zoltype type=5\n"
    "zol2_rux_open handle=2 token=0xffffffff commit=7\n"
    "zol2_set_view_scope ret=0\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey data=\"abc\"\n"
    "lrux_view_ver_move2loc ret=0 ver=7 data=x:0102\n"
    "lrux_view_ver_move2loc ret=0 ver=0x80000009 len=0x80000000\n"
    "lrux_view_ver_move2loc ret=0x3a12\n"
    "zol2_move2location ret=0 status=0\n"
    "zol2_getkey err=0x3a15\n"
    "zol2_close\n",
    // The store cannot be found.
    "zol2_get_zoltype err=0x3a02\n",
    // -Z: the load into the kernel stores.
    "zol2_snapshot_all_file2kernel ret=0x3a1d count=3\n",
};
constexpr size_t script_count = sizeof scripts / sizeof scripts[0];
constexpr size_t max_words = 64;

// The tool's settings and statistics start over for every input, as they do
// for every process.
void reset_tool() {
    reset_tool_globals();
    optind = 0;  // full reinitialisation of GNU getopt
}

// The same steps as main(), guarded against the process ending.
void run_tool(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    reset_tool();
    in_tool = true;
    if (setjmp(back_to_harness) == 0) {
        app = argc > 0 ? argv[0] : "zol2dump";
        parse_cmdline(argc, argv.data());
        dump_zol(uri);
    }
    in_tool = false;
    out_flush();
}

}  // namespace

extern "C" void __wrap_exit(int status) {
    if (in_tool) {
        longjmp(back_to_harness, 1);
    }
    __real_exit(status);
}

extern "C" int __wrap_system(const char *command) {
    if (in_tool) {
        return 0;
    }
    return __real_system(command);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tool's output is not looked at; keep descriptor 1 taken so nothing
    // else lands on it.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    zol2double_log_to(nullptr);
    zol2double_lenient(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    zol2double_load(scripts[data[0] % script_count]);
    std::vector<std::string> words(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            if (words.size() == max_words) {
                break;
            }
            words.emplace_back();
        } else {
            words.back() += static_cast<char>(data[i]);
        }
    }
    run_tool(words);
    return 0;
}
