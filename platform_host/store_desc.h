// The store builder: the description language, building a store from a
// description and printing a store back as one. docs/zol2store.md describes
// the language.
#ifndef ZOL2_HOST_STORE_DESC_H
#define ZOL2_HOST_STORE_DESC_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zol2_types.h"

namespace zol2host {

using bytes = std::vector<unsigned char>;

struct desc_entry {
    bytes key;
    bytes value;
    bool deleted = false;
    unsigned long line = 0;
};

struct desc_version {
    uint32_t number = 0;
    bytes value;
    bool deleted = false;
    unsigned long line = 0;
};

struct desc_key {
    bytes key;
    std::vector<desc_version> versions;
    unsigned long line = 0;
};

struct store_desc {
    uint32_t type = 0;
    store_params params{{8, 32, 0x1E0000, 0}};
    bool view = false;
    std::vector<desc_entry> base;
    std::vector<desc_entry> view_entries;
    uint32_t curr_token = 0;
    uint32_t last_commit = 0;
    std::vector<desc_key> keys;
    // "end N" closes a description; N counts its entry, deleted, key and
    // version lines, so a description cut short or missing lines is refused.
    bool ended = false;
    unsigned long entries = 0;
};

// Reads a description. On failure *error is "NAME:LINE: what is wrong".
// With require_end, a description without its "end" line is refused: what
// print wrote of a damaged store never builds.
bool parse_desc(std::FILE *in, const std::string &name, store_desc *d, std::string *error,
                bool require_end = false);

// Writes the store at path, which must not exist yet; sorts keys and
// versions. Leaves nothing behind on failure.
zol2_err build_store(store_desc &d, const std::string &path);

// Prints the store at path in the description language, closed by its
// "end" line; a damaged store's description stops before it.
bool print_store(const std::string &path, std::FILE *out, std::string *error);

// Writes n bytes in the description syntax: "text" when every byte is
// printable, fill:COUNT:HH for 64 or more copies of one byte, else x:HEX.
void print_bytes_as_desc(std::FILE *out, const unsigned char *p, uint32_t n);

// Reads one key or value word of the description syntax ("text", x:HEX or
// fill:COUNT:HH), as given on a command line.
bool parse_bytes_arg(const std::string &arg, bytes *out, std::string *why);

// The zol2store command (zol2store_main.cpp). Returns the exit status;
// messages go to err.
int zol2store_main(int argc, char **argv, std::FILE *in, std::FILE *out, std::FILE *err);

}  // namespace zol2host

#endif
