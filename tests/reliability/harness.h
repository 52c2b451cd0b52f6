// Running the built zol2dump as an operator would, and the small files and
// stores the reliability cases need, made at test time.
#ifndef ZOL2_RELIABILITY_HARNESS_H
#define ZOL2_RELIABILITY_HARNESS_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "tool.h"

namespace zol2test {

// zol2dump with args, from this directory.
run_result dump(const std::vector<std::string> &args, const run_options &opt = {});

// Runs zol2dump once per argument list, several at a time.
std::vector<run_result> run_all(const std::vector<std::vector<std::string>> &arg_lists);

struct stat stat_of(const std::string &path);
bool same_mtime(const struct stat &a, const struct stat &b);

// An entry of a key-value store, for descriptions and expectations.
struct entry {
    std::string key;
    std::string value;
    bool deleted = false;
};
// Description text of a key-value store; kind "kv" or "volatile".
std::string kv_description(const std::string &kind, const std::vector<entry> &entries);
std::string hex_word(const std::string &bytes);

// Keeps a failing case readable: control bytes shown as escapes.
std::string shown(const std::string &text);

}  // namespace zol2test

#endif
