// Fixtures of the host store tests: stores built from description text, and whole walks rendered as
// text.
#ifndef ZOL2_TESTS_HOSTSTORE_TEST_UTIL_H
#define ZOL2_TESTS_HOSTSTORE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "zol2_types.h"

namespace zol2test {

// A view store: a base of three entries and a view that replaces one,
// deletes one and adds one of its own.
inline constexpr const char *view_store_desc = R"(kind kv
entry "a/base-only" x:01
entry "b/replaced" "base"
entry "c/removed" x:c0ffee
view
entry "b/replaced" "view"
deleted "c/removed"
entry "d/view-only" x:deadbeef
)";

// Builds a store at path from a description; fails the test on any error.
void build(const std::string &desc, const std::string &path);

// A whole file as bytes, for changing a store in place.
std::vector<unsigned char> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);
// Offset of the only occurrence of text in the file's bytes.
size_t find_unique(const std::vector<unsigned char> &bytes, const std::string &text);
// Offset of the record whose key is text.
size_t record_of(const std::vector<unsigned char> &bytes, const std::string &key);
// Offset of entry i of the base index (the header's base index offset).
size_t base_entry(const std::vector<unsigned char> &bytes, size_t i);
// Offset of the value de ad be ef (view_store_desc's view-only value).
size_t deadbeef_at(const std::vector<unsigned char> &bytes);
// Checksums made right again after a test changed the header or a record's
// header, so that the damage under test is the only one.
void fix_header_crc(std::vector<unsigned char> &bytes);
void fix_record_crc(std::vector<unsigned char> &bytes, size_t record);

// A crafted key-value store of n records 64 bytes apart, keys "k000" up,
// each value running up to the index, every checksum and the index sound:
// records that overlap, which a reader must not read twice.
std::vector<unsigned char> overlapping_store(size_t n);

// Temporary files of the writer with that pid in dir (".zol2tmp-PID-..."),
// sorted.
std::vector<std::string> temp_files_of(const std::string &dir, long pid);

// The store at path as `zol2store print` gives it, or "error: " and why.
std::string printed(const std::string &path);
// What print wrote, then "ok" or "error: " and why: the text before a
// failure is kept, to show where print stopped.
std::string print_lines(const std::string &path);

// The copy zol2dump -S makes: the source's parameters, a created target,
// the snapshot, the close. Returns the snapshot's code, or the create's.
zol2_err snapshot_copy(zol2_handle src, const std::string &target_uri);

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
