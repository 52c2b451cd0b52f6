// zol2store build DESC STORE: writes a new store from a description.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "nimr.h"
#include "store_desc.h"
#include "zol2store_cmd.h"
#include "zol2store_progress.h"

namespace zol2host {

namespace {

// Runs the build command from its argument words to the finished store. The progress choice and
// the store path are settled before any input is opened, so a bad word or name ends the command
// with nothing read. The description is then parsed whole into memory and its spill file, and only
// a complete one reaches build_store. Bad usage returns through usage_error, while a bad name, an
// unreadable or refused description and a failed build each print one message and return
// exit_data.
int build(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--progress", "--no-progress"}, {"DESC", "STORE"}, &w)) {
        return usage_error(io, w);
    }
    bool show = false;
    const char *why = nullptr;
    if (!progress_wanted(io, w, &show, &why)) {
        return usage_error(io, why);
    }
    std::string target;
    if (!store_path(w.args[1], &target)) {
        complain(io, std::string(w.args[1]) + ": " + nimr2str(ZH_BAD_NAME));
        return exit_data;
    }
    std::string desc_name = w.args[0];
    std::FILE *f = io.in;
    if (desc_name != "-") {
        f = std::fopen(w.args[0], "r");
        if (f == nullptr) {
            complain(io, std::string(w.args[0]) + ": " + std::strerror(errno));
            return exit_data;
        }
    }
    // The bytes of a description file read, of its size.
    struct stat st {};
    // Only a regular file has a size to count against; a pipe, a terminal or a failed fstat gives
    // 0.
    uint64_t size = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    progress shown;
    shown.start(io, show, "build", "bytes", size);
    store_desc d;
    std::string error;
    bool ok = parse_desc(f, desc_name, &d, &error, true, &shown);
    // The stream passed in as io.in belongs to the caller and stays open; only one opened here is
    // closed.
    if (f != io.in) {
        std::fclose(f);
    }
    if (!ok) {
        shown.end();
        complain(io, error);
        return exit_data;
    }
    zol2_err code = build_store(d, target, &shown);
    shown.end();
    if (code != 0) {
        complain(io, std::string(w.args[1]) + ": " + nimr2str(code));
        return exit_data;
    }
    return exit_ok;
}

}  // namespace

const command build_command{
    "build", "build [--progress] DESC STORE   build a store from a description (DESC - for stdin)",
    build};

}  // namespace zol2host
