#include "out.h"
#include "zol2dump.h"

int main(int argc, char **argv) {
    out_start();
    out_guard_signals();
    // An empty argument vector has no start name; fall back on the tool's own.
    app = (argc > 0 && argv[0] != nullptr) ? argv[0] : "zol2dump";
    parse_cmdline(argc, argv);
    dump_zol(uri);
    return out_finish();
}
