// The store builder: the description language, building a store from a
// description and printing a store back as one. docs/zol2store.md describes
// the language.
#ifndef ZOL2_HOST_STORE_DESC_H
#define ZOL2_HOST_STORE_DESC_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store_file.h"
#include "zol2_types.h"

namespace zol2host {

using bytes = std::vector<unsigned char>;

// One entry of a key-value section. Only the key stays in memory: its first
// eight bytes here, the rest in the section's key store; the value goes to the
// description's spill file, so a description's memory grows with its keys
// alone. Offsets are 48 bits wide and split so the record stays 24 bytes.
struct desc_slot {
    uint64_t prefix = 0;  // the first eight key bytes, big-endian, zero-padded
    uint32_t key_len = 0;
    uint16_t rest_hi = 0;
    uint16_t spill_hi = 0;
    uint32_t rest_lo = 0;   // where the key's bytes past eight start in the key store
    uint32_t spill_lo = 0;  // where the entry starts in the spill file
};

// A growable array of plain records on malloc and realloc, so that growing a
// large one remaps pages instead of copying them and peak memory is the
// array itself.
template <class T>
struct plain_array {
    T *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    plain_array() = default;
    plain_array(const plain_array &) = delete;
    plain_array &operator=(const plain_array &) = delete;
    ~plain_array();
    // Room for n more; false if it cannot be had.
    bool reserve_more(size_t n);
};

struct desc_section {
    plain_array<desc_slot> slots;         // sorted by key once parse_desc returns
    plain_array<unsigned char> key_rest;  // key bytes past the first eight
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
    store_params params = default_params;
    bool view = false;
    desc_section base;
    desc_section view_entries;
    uint32_t curr_token = 0;
    uint32_t last_commit = 0;
    std::vector<desc_key> keys;
    // "end N" closes a description; N counts its entry, deleted, key and
    // version lines, so a description cut short or missing lines is refused.
    bool ended = false;
    unsigned long entries = 0;
    // The values of the key-value sections, each after a small header, in
    // description order; an unnamed temporary file.
    int spill_fd = -1;
    uint64_t spill_size = 0;
    uint64_t spill_flushed = 0;  // of spill_size, the bytes in the file
    bytes spill_buffer;          // what is not yet written to the spill file
    bytes key_scratch;           // the key and value of the line being read
    bytes value_scratch;

    store_desc() = default;
    store_desc(const store_desc &) = delete;
    store_desc &operator=(const store_desc &) = delete;
    ~store_desc();
};

struct progress;

// Reads a description. On failure *error is "NAME:LINE: what is wrong".
// With require_end, a description without its "end" line is refused: what
// print wrote of a damaged store never builds. `shown`, if given, is told
// the bytes read after each line.
bool parse_desc(std::FILE *in, const std::string &name, store_desc *d, std::string *error,
                bool require_end = false, progress *shown = nullptr);

// Writes the store at path, which must not exist yet; sorts keys and
// versions. Leaves nothing behind on failure. `shown`, if given, counts the
// entries (or keys) written.
zol2_err build_store(store_desc &d, const std::string &path, progress *shown = nullptr);

// Prints the store at path in the description language, closed by its
// "end" line; a damaged store's description stops before it.
bool print_store(const std::string &path, std::FILE *out, std::string *error);

// Writes n bytes in the description syntax: "text" when every byte is
// printable, fill:COUNT:HH for 64 or more copies of one byte, else x:HEX.
void print_bytes_as_desc(std::FILE *out, const unsigned char *p, uint32_t n);

// Reads one key or value word of the description syntax ("text", x:HEX or
// fill:COUNT:HH), as given on a command line.
bool parse_bytes_arg(const std::string &arg, bytes *out, std::string *why);

}  // namespace zol2host

#endif
