// zol2store print STORE: a store as a description, closed by its "end" line.
#include <string>

#include "nimr.h"
#include "store_desc.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

int print(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {}, {"STORE"}, &w)) {
        return usage_error(io, w);
    }
    std::string path;
    if (!store_path(w.args[0], &path)) {
        complain(io, std::string(w.args[0]) + ": " + nimr2str(ZH_BAD_NAME));
        return exit_data;
    }
    std::string error;
    if (!print_store(path, io.out, &error)) {
        std::fflush(io.out);
        complain(io, error);
        return exit_data;
    }
    return finish_output(io, exit_ok);
}

}  // namespace

const command print_command{"print", "print STORE          print a store as a description", print};

}  // namespace zol2host
