// zol2store's command line: one word names the command, each command has
// its own file (zol2store_<command>.cpp); build and print live here.
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "nimr.h"
#include "store_desc.h"
#include "zol2store_cmd.h"

#ifndef ZOL2_PACKAGE_VERSION
#define ZOL2_PACKAGE_VERSION "unknown"
#endif

namespace zol2host {

namespace {

constexpr const char *usage_text =
    "usage: zol2store build DESC STORE     build a store from a description (DESC - for stdin)\n"
    "       zol2store print STORE          print a store as a description\n"
    "       zol2store check [--json] STORE  verify every checksum and the index order\n"
    "       zol2store get [--raw] [--view] STORE KEY   the value of one key\n"
    "       zol2store keys [--json] [--view] STORE   every key in walk order\n"
    "       zol2store stat [--json] STORE   kind, parameters, counts and sizes\n"
    "       zol2store diff [--json] A B     what changed from store A to store B\n"
    "       zol2store load [--kind=KIND] DUMP STORE   rebuild a store from zol2dump's output\n"
    "       zol2store --help | --version\n"
    "STORE is a path or a nonvolatile:, volatile: or readonly: URI; KEY is \"text\" or x:HEX.\n";

}  // namespace

int usage_error(const cmd_io &io, const std::string &why) {
    if (!why.empty()) {
        complain(io, why);
    }
    std::fputs(usage_text, io.err);
    return exit_usage;
}

namespace {

int build_command(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {}, {"DESC", "STORE"}, &w)) {
        return usage_error(io, w.why);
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
    store_desc d;
    std::string error;
    bool ok = parse_desc(f, desc_name, &d, &error, true);
    if (f != io.in) {
        std::fclose(f);
    }
    if (!ok) {
        complain(io, error);
        return exit_data;
    }
    zol2_err code = build_store(d, target);
    if (code != 0) {
        complain(io, std::string(w.args[1]) + ": " + nimr2str(code));
        return exit_data;
    }
    return exit_ok;
}

int print_command(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {}, {"STORE"}, &w)) {
        return usage_error(io, w.why);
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
    return std::fflush(io.out) == 0 ? exit_ok : exit_data;
}

struct command {
    const char *name;
    int (*run)(int, char **, const cmd_io &);
};

constexpr command commands[] = {
    {"build", build_command}, {"print", print_command}, {"check", zol2store_check},
    {"get", zol2store_get},   {"keys", zol2store_keys}, {"stat", zol2store_stat},
    {"diff", zol2store_diff}, {"load", zol2store_load},
};

int run_command(int argc, char **argv, const cmd_io &io) {
    std::string word = argc > 1 ? argv[1] : "";
    bool asks = word == "--help" || word == "-h" || word == "--version";
    if (asks && argc > 2) {
        return usage_error(io, "unexpected argument '" + std::string(argv[2]) + "'");
    }
    if (word == "--help" || word == "-h") {
        std::fputs(usage_text, io.out);
        return std::fflush(io.out) == 0 ? exit_ok : exit_data;
    }
    if (word == "--version") {
        std::fprintf(io.out, "zol2store %s (store format %lu)\n", ZOL2_PACKAGE_VERSION,
                     static_cast<unsigned long>(format_version));
        return std::fflush(io.out) == 0 ? exit_ok : exit_data;
    }
    for (const command &c : commands) {
        if (word == c.name) {
            return c.run(argc - 1, argv + 1, io);
        }
    }
    return usage_error(io, word.empty() ? "" : "unknown command '" + word + "'");
}

}  // namespace

int zol2store_main(int argc, char **argv, std::FILE *in, std::FILE *out, std::FILE *err) {
    cmd_io io{in, out, err};
    try {
        return run_command(argc, argv, io);
    } catch (const std::exception &e) {
        std::fflush(out);
        complain(io, e.what());
        return exit_data;
    }
}

}  // namespace zol2host
