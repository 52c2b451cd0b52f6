// Running the built zol2dump and zol2store as an operator would, and the
// small files and stores the cases need, made at test time.
#ifndef ZOL2_RELIABILITY_HARNESS_H
#define ZOL2_RELIABILITY_HARNESS_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rel {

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
    int timeout_seconds = 120;     // a hang guard, not a speed test
};

inline run_options timeout_of(int seconds) {
    run_options o;
    o.timeout_seconds = seconds;
    return o;
}

inline run_options closing(std::vector<int> fds) {
    run_options o;
    o.closed = std::move(fds);
    return o;
}

// For a program run under strace: LeakSanitizer cannot work under ptrace.
inline run_options traced_options() {
    run_options o;
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return o;
}

// Runs argv[0] with the rest as its arguments, through the emulator of a
// cross build when argv[0] is a program of the build.
run_result run(const std::vector<std::string> &argv, const run_options &opt = {});

// The programs under test, prefixed by the emulator where there is one.
std::vector<std::string> zol2dump_cmd();
std::vector<std::string> zol2store_cmd();
std::vector<std::string> zol2dump_double_cmd();
bool emulated();

run_result dump(const std::vector<std::string> &args, const run_options &opt = {});

// Runs zol2dump once per argument list, several at a time.
std::vector<run_result> run_all(const std::vector<std::vector<std::string>> &arg_lists);

// A directory of its own per case, removed with everything in it.
class temp_dir {
   public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const {
        return path_;
    }
    std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

   private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);
struct stat stat_of(const std::string &path);
bool same_mtime(const struct stat &a, const struct stat &b);

// Builds a store at path from a description with zol2store; fails the case
// if the builder refuses.
void build_store(const std::string &description, const std::string &path);

// An entry of a key-value store, for descriptions and expectations.
struct entry {
    std::string key;
    std::string value;
    bool deleted = false;
};
// Description text of a key-value store; kind "kv" or "volatile".
std::string kv_description(const std::string &kind, const std::vector<entry> &entries);
std::string hex_word(const std::string &bytes);

// What fn writes to standard output through the tool's output module, run in
// this process.
std::string captured(void (*fn)(void *), void *arg);

// Keeps a failing case readable: control bytes shown as escapes.
std::string shown(const std::string &text);

}  // namespace rel

#endif
