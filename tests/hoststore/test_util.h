// Fixtures of the host store tests: a scratch directory per test, stores
// built from description text, and whole walks rendered as text.
#ifndef ZOL2_TESTS_HOSTSTORE_TEST_UTIL_H
#define ZOL2_TESTS_HOSTSTORE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zol2_types.h"

namespace zol2test {

// A fresh directory under the system temp dir, removed with its content.
class scratch_dir {
   public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const {
        return path_;
    }
    std::string file(const std::string &name) const {
        return path_ + "/" + name;
    }
    // Names in the directory, sorted, dot files included.
    std::vector<std::string> list() const;

   private:
    std::string path_;
};

// Builds a store at path from a description; fails the test on any error.
void build(const std::string &desc, const std::string &path);

std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);
// Offset of the only occurrence of text in the file's bytes.
size_t find_unique(const std::vector<unsigned char> &bytes, const std::string &text);

// Bytes as the builder writes them: "text" when printable, else x:HEX, with
// " (deleted)" when the top bit of len is set.
std::string render(const unsigned char *data, int32_t len);
std::string render(const datum *d);

// Walks a key-value handle from its first entry: one line per entry, "KEY VALUE"
// or "KEY (deleted)", or "! text" for an entry that fails to read; the line
// "end: text" closes it.
std::string walk(zol2_handle h);

// Walks a shared-database handle: "key KEY" then "  VERSION VALUE" per version
// and "  end: text" per key.
std::string walk_versions(zol2_handle h);

// The merged view of rux_getkey/rux_getnext for an open URI.
std::string walk_merged(const char *uri);

}  // namespace zol2test

#endif
