// Starting a program and collecting what it wrote: standard output and
// error apart, its exit status or signal, with a deadline against hangs.
//
// In a cross build the programs of the build run through the emulator that
// ZOL2_EMULATOR names (words split on blanks; compiled in by the build, or
// taken from the environment).
#ifndef ZOL2TEST_RUN_H
#define ZOL2TEST_RUN_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zol2test {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, 0 if none
    bool timed_out = false;
};

struct run_options {
    std::string stdin_text;
    // Descriptors the program starts without (0, 1 or 2).
    std::vector<int> closed;
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    std::string dir;               // working directory; empty: this one
    int timeout_seconds = 300;     // a hang guard, not a speed test
    // Started as nobody when this process is root, whom mode bits do not
    // refuse: for the cases of files the user may not read or write.
    bool unprivileged = false;
};

run_options timeout_of(int seconds);
run_options unprivileged();
run_options closing(std::vector<int> fds);
// For a program run under strace: LeakSanitizer cannot work under ptrace.
run_options traced_options();

// A setting of the build (a compiled-in default), which the environment
// variable of the same name overrides.
std::string setting(const char *name, const char *built_in);

// The emulator's words; none in a native build.
std::vector<std::string> emulator();
bool emulated();

// Runs argv[0] (looked up on PATH unless it has a slash) with the rest as
// its arguments.
run_result run(const std::vector<std::string> &argv, const run_options &opt = {});

// Runs program (an absolute path), through the emulator, as NAME from a
// link of that name in dir, with dir as its working directory: the program
// sees the same argv[0] in every build.
run_result run_as(const std::string &dir, const std::string &program, const std::string &name,
                  const std::vector<std::string> &args, run_options opt = {});

// Runs body in a child process, as nobody when this process is root, and
// returns what body returned: a library call that mode bits must refuse.
int32_t in_unprivileged_child(const std::function<int32_t()> &body);

// Runs a command's main in this process with the given standard input;
// what it writes to its out and err streams is collected.
using main_with_streams = int (*)(int argc, char **argv, std::FILE *in, std::FILE *out,
                                  std::FILE *err);
run_result run_main(main_with_streams main_fn, std::vector<std::string> argv,
                    const std::string &input = "");

}  // namespace zol2test

#endif
