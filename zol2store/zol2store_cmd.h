// What zol2store's commands share: where their streams are, how a STORE
// argument names a file, walks through the store library, and the
// printers of bytes in the description syntax and in JSON.
#ifndef ZOL2_HOST_ZOL2STORE_CMD_H
#define ZOL2_HOST_ZOL2STORE_CMD_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "store_desc.h"
#include "store_file.h"

namespace zol2host {

// Exit statuses: data errors (a damaged store, a refused dump, a missing
// key, two stores that differ) are 1, a wrong command line 2.
inline constexpr int exit_ok = 0;
inline constexpr int exit_data = 1;
inline constexpr int exit_usage = 2;

struct cmd_io {
    std::FILE *in;
    std::FILE *out;
    std::FILE *err;
    // --json was given: a failure is also one JSON object on out, so that a
    // script reading out never takes silence for a verdict.
    bool json = false;
};

// Prints "zol2store: " and the text on the error stream.
void complain(const cmd_io &io, const std::string &text);

// A failure that ends the command, of `about` (a name the operator gave, or
// null): complains "ABOUT: TEXT" (or just TEXT) and, under --json, prints
// {"error": TEXT, "code": CODE, "about": ABOUT} on out, code and about null
// where there are none.
void fail(const cmd_io &io, const char *about, const std::string &text, zol2_err code = 0);
// The same for the store library's code, with its text.
void fail(const cmd_io &io, const char *about, zol2_err code);

// A STORE argument: a path, or a "nonvolatile:", "volatile:" or "readonly:"
// URI, which names its file as the host store library does.
bool store_path(const char *arg, std::string *path);

// Opens a STORE argument; on failure complains with the argument and the
// library's text and returns the code.
zol2_err open_store_arg(const cmd_io &io, const char *arg, store_file *sf);

// Whether an open's failure is the store's damage (its header unreadable),
// rather than a name that leads to no file, or to one that cannot be read
// or is a directory, which is no verdict on any store.
bool header_damage(zol2_err err);

// "kv", "volatile", "rux4" or "rux5".
const char *kind_name_of(uint32_t type);

// Opens a key-value store read-only through the store library, scoped to
// the view alone if view_only; on failure nothing is left open.
zol2_err open_kv(const std::string &path, bool view_only, zol2_handle *h);

// Walks a key-value store through the store library as zol2dump does: the
// view merged over its base, or with view_only the view alone. `each` gets
// every entry: its key (null if unreadable), its value (null for a deleted
// key or one whose value cannot be read) and the read's code. Returns the
// code of the open or the view scope, else 0.
using entry_fn = std::function<void(const datum *key, const datum *value, zol2_err err)>;
zol2_err walk_kv(const std::string &path, bool view_only, const entry_fn &each);

// A store's figures as zol2dump's summary counts them, in 64 bits so that
// nothing saturates: keys (entries of a key-value store), their key and
// value bytes, deleted entries and the maxima; stat adds the rest.
struct store_figures {
    uint64_t keys = 0;
    uint64_t key_bytes = 0;
    uint64_t value_bytes = 0;
    uint64_t deleted = 0;
    uint64_t max_key = 0;
    uint64_t max_value = 0;
    uint64_t values = 0;  // the divisor of the value average
    uint64_t view_entries = 0;
    uint64_t versions = 0;
    uint64_t damaged = 0;

    void add_key(uint64_t len) {
        ++keys;
        key_bytes += len;
        max_key = len > max_key ? len : max_key;
    }
    void add_value(uint64_t len) {
        value_bytes += len;
        max_value = len > max_value ? len : max_value;
    }
};

// Byte-wise order of keys: -1, 0 or 1.
int compare_bytes(const bytes &a, const bytes &b);

// Bytes in the description syntax: "text", x:HEX or fill:COUNT:HH.
inline void put_desc_bytes(std::FILE *out, const bytes &b) {
    print_bytes_as_desc(out, b.data(), static_cast<uint32_t>(b.size()));
}
// The same, as a string: how damage lines name a key.
std::string desc_string(const bytes &b);

// JSON pieces. A string passes well-formed UTF-8 through and escapes only
// '"', '\\' and control characters; a byte that is not part of a
// well-formed sequence becomes U+FFFD. Bytes are a string of hex digits.
bool valid_utf8(const std::string &s);
void put_json_string(std::FILE *out, const std::string &s);
void put_json_hex(std::FILE *out, const bytes &b);
// `"field": STRING` for a name the operator gave (a path): when it is not
// well-formed UTF-8, `"field_hex": HEX` follows with its exact bytes.
void put_json_name(std::FILE *out, const char *field, const std::string &s);

// One command: the word that names it, its line of the usage text (after
// "zol2store "), and what runs it with argv[0] the command's name. Each is
// defined beside its code, in zol2store_<command>.cpp.
struct command {
    const char *name;
    const char *usage;
    int (*run)(int argc, char **argv, const cmd_io &io);
    bool takes_json = false;  // has --json
};
extern const command build_command;
extern const command print_command;
extern const command check_command;
extern const command get_command;
extern const command keys_command;
extern const command stat_command;
extern const command diff_command;
extern const command load_command;
extern const command salvage_command;

// A command's words: its options (from `allowed`, such as "--json", or
// "--kind=KIND" for --kind with any store kind's name, given as --kind=rux4
// or --kind rux4) and the others in order, one for each of `names`
// ("STORE"). "--" ends the options: every word after it is one of the others.
// False for an option not allowed, a missing or extra word; `why` then says
// which, for usage_error. False too for a store word (STORE, A, B, DAMAGED,
// NEW) that cannot name a store: "-" (a store is a file, read by offset),
// or an existing pipe, socket, terminal or block device; `about` is then the
// word, and no usage follows, since the command line was right.
struct cmd_words {
    std::vector<std::string> options;
    std::vector<const char *> args;
    std::string why;
    const char *about = nullptr;
    bool has(const char *option) const;
};
bool read_words(int argc, char **argv, std::initializer_list<const char *> allowed,
                std::initializer_list<const char *> names, cmd_words *w);
// Says what was wrong (when `why` is not empty, as a failure), then the
// usage text, on the error stream; returns exit_usage.
int usage_error(const cmd_io &io, const std::string &why);
// The same for read_words' refusal; a store word that names no store is
// said alone.
int usage_error(const cmd_io &io, const cmd_words &w);

// Flushes the output: `status`, or exit_data when something of it could not
// be written, after saying "write error".
int finish_output(const cmd_io &io, int status);

}  // namespace zol2host

#endif
