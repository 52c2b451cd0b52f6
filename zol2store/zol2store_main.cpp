// zol2store's command line: one word names the command. Each command, with
// its line of the usage text, has its own file (zol2store_<command>.cpp;
// keys shares get's); this one finds it and prints the usage.
#include <cstdio>
#include <exception>
#include <string>

#include "store_file.h"
#include "zol2store.h"
#include "zol2store_cmd.h"

#ifndef ZOL2_PACKAGE_VERSION
#define ZOL2_PACKAGE_VERSION "unknown"
#endif

namespace zol2host {

namespace {

// In the order of the usage text.
constexpr const command *commands[] = {
    &build_command, &print_command, &check_command, &get_command,     &keys_command,
    &stat_command,  &diff_command,  &load_command,  &salvage_command,
};

// One line for each command, then the lines every command shares.
void put_usage(std::FILE *f) {
    const char *lead = "usage: ";
    for (const command *c : commands) {
        std::fprintf(f, "%szol2store %s\n", lead, c->usage);
        lead = "       ";
    }
    std::fputs(
        "       zol2store --help | --version\n"
        "STORE is a path or a nonvolatile:, volatile: or readonly: URI; KEY is \"text\" or "
        "x:HEX.\n",
        f);
}

const command *command_named(const std::string &word) {
    for (const command *c : commands) {
        if (word == c->name) {
            return c;
        }
    }
    return nullptr;
}

// Whether the command's options ask for JSON, known before the command runs
// so that every failure, a refused command line included, can say so there.
bool asks_json(int argc, char **argv) {
    const command *c = argc > 1 ? command_named(argv[1]) : nullptr;
    for (int i = 2; c != nullptr && c->takes_json && i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            break;
        }
        if (std::string(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// COMMAND --help or -h among the command's options: its usage line.
bool asks_help(int argc, char **argv) {
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            return true;
        }
    }
    return false;
}

int run_command(int argc, char **argv, const cmd_io &io) {
    std::string word = argc > 1 ? argv[1] : "";
    bool asks = word == "--help" || word == "-h" || word == "--version";
    if (asks && argc > 2) {
        return usage_error(io, "unexpected argument '" + std::string(argv[2]) + "'");
    }
    if (word == "--help" || word == "-h") {
        put_usage(io.out);
        return finish_output(io, exit_ok);
    }
    if (word == "--version") {
        std::fprintf(io.out, "zol2store %s (store format %lu)\n", ZOL2_PACKAGE_VERSION,
                     static_cast<unsigned long>(format_version));
        return finish_output(io, exit_ok);
    }
    if (const command *c = command_named(word)) {
        if (asks_help(argc - 1, argv + 1)) {
            std::fprintf(io.out, "usage: zol2store %s\n", c->usage);
            return finish_output(io, exit_ok);
        }
        return c->run(argc - 1, argv + 1, io);
    }
    return usage_error(io, word.empty() ? "" : "unknown command '" + word + "'");
}

}  // namespace

int usage_error(const cmd_io &io, const std::string &why) {
    if (!why.empty()) {
        fail(io, nullptr, why);
    }
    put_usage(io.err);
    return exit_usage;
}

int usage_error(const cmd_io &io, const cmd_words &w) {
    if (w.about == nullptr) {
        return usage_error(io, w.why);
    }
    fail(io, w.about, w.why);
    return exit_usage;
}

int finish_output(const cmd_io &io, int status) {
    if (std::fflush(io.out) != 0 || std::ferror(io.out) != 0) {
        complain(io, "write error");
        return exit_data;
    }
    return status;
}

int zol2store_main(int argc, char **argv, std::FILE *in, std::FILE *out, std::FILE *err) {
    cmd_io io{in, out, err, asks_json(argc, argv)};
    try {
        return run_command(argc, argv, io);
    } catch (const std::exception &e) {
        std::fflush(out);
        fail(io, nullptr, e.what());
        return exit_data;
    }
}

}  // namespace zol2host
