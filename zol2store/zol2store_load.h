// What the parts of zol2store load share: the loader's state, which every
// part reads and writes, and the steps one part calls in another.
// zol2store_load_lines.cpp reads the capture's lines and hex dumps,
// zol2store_load_walk.cpp the key-value walk and its re-fetch list,
// zol2store_load_tokens.cpp the token view, zol2store_load_salvage.cpp
// what --salvage records and reports; zol2store_load.cpp is the command.
#ifndef ZOL2_HOST_ZOL2STORE_LOAD_H
#define ZOL2_HOST_ZOL2STORE_LOAD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nimr.h"
#include "zol2store_capture.h"
#include "zol2store_cmd.h"

namespace zol2host::loading {

constexpr const char *spliced_why =
    "a line of the dump with other text spliced into it (kernel or log output?): ";

constexpr const char *salvage_hint = " (load --salvage loads what was read whole)";
// The dump's failure lines are short; a longer one keeps its beginning, so
// that the report stays small whatever the capture holds.
constexpr size_t kept_text = 256;
// A refused dump: the line number and why.
struct refusal {
    unsigned long line = 0;
    std::string why;
};

// Lines that are not part of the dump, read in one run between two of its
// lines.
struct foreign_run {
    unsigned long first = 0;  // 0: none
    unsigned long count = 0;
    unsigned long spliced = 0;  // the first that holds part of a dump line
    std::string quote;          // that one, or the first
};

// Every key ends its versions with a returned line. The device library's
// text for the normal end is the one the keys share (or the operator's
// --end-text); a key that ends with another text had a version that could
// not be read, and what the capture shows of it would pass an older
// version off as the newest.
struct end_tally {
    struct seen {
        uint32_t id = 0;
        unsigned long keys = 0;
        unsigned long line = 0;  // of the first key that ends so
        uint32_t key = 0;
    };
    bool given = false;
    std::string text;
    std::map<std::string, seen, std::less<>> texts;
};

// What a salvaging load could not bring over: one for each line where the
// dump reports an entry it could not read, in the order of the capture.
struct loss {
    enum kind_t { key_lost, value_lost, versions_lost, rest_unknown };
    kind_t kind = key_lost;
    unsigned long line = 0;
    std::string text;  // the dump's own line
    // versions_lost: the key by its number in the token view, the versions
    // the capture shows of it, and whether --keep-older loaded them.
    uint32_t number = 0;
    uint64_t record = 0;  // the key's record, read back once the store is written
    bytes key;
    uint32_t versions = 0;
    bool loaded = false;
    // The next entry loaded after the line: shows where in the store the
    // loss lies.
    bool has_next = false;
    uint32_t next_number = 0;
    uint64_t next_record = 0;
    bytes next_key;
};

// A re-fetched key without its size line: its fetch failed, yet the walk
// holds the entry.
struct fetch_failure {
    unsigned long line = 0;
    uint32_t number = 0;
    bytes key;
};

struct salvage_state {
    bool on = false;
    bool keep_older = false;
    std::vector<loss> losses;
    size_t awaiting = 0;  // losses from here on wait for the next entry loaded
    std::vector<fetch_failure> fetches;
    uint64_t value_failures = 0;  // counted in the summary's keys
    uint64_t loaded = 0;
    bool tokens = false;
    // The token view: each key's end text (by its id in end_tally) and the
    // line it stands on, to tell the keys that ended on a failure once the
    // normal end is known.
    std::vector<uint32_t> end_ids;
    std::vector<unsigned long> end_lines;
    std::vector<uint64_t> keys;  // the token view's key records
    // The capture cannot show it is whole (a token view not checked
    // against a merged view): "complete" is false whatever was lost.
    bool unproven = false;
};

// Value bytes gather up to this many before they go to the writer.
constexpr size_t piece_size = size_t{16} * 1024;

struct loader {
    capture_lines lines;
    // The line just read as a line of a hex dump: its bytes (hex < 0: it
    // is not one). Each line is parsed once, where it is read.
    int hex = -1;
    unsigned char row[8] = {};
    bool may_end = false;  // the dump may end before the next line
    store_writer w;
    refusal fail;
    bytes key;
    // The value being read goes to the store as it is read, a piece at a
    // time, so no more of it is held whatever its size.
    value_stream stream;
    unsigned char piece[piece_size] = {};
    size_t piece_used = 0;
    bytes prev_key;
    bool have_prev = false;
    std::string what;  // "key# 3 key", for messages
    foreign_run pending;
    unsigned long view_sign = 0;  // the first line skipped that is a sign of a -V walk's first
    foreign_run last_skip;        // what the last next_safe skipped
    foreign_run unit_splice;      // a spliced line skipped in the current entry
    std::vector<unsigned long> skipped;  // the first skipped line numbers
    unsigned long skipped_count = 0;
    unsigned long trailing_first = 0;
    unsigned long trailing_count = 0;
    end_tally ends;
    salvage_state salvage;

    // A spliced line skipped in the entry at hand is why the entry does
    // not fit: the refusal names that line.
    bool refuse_at(unsigned long line, const std::string &why) {
        if (!fail.why.empty()) {
            return false;
        }
        fail.line = line;
        fail.why = why;
        if (unit_splice.spliced != 0) {
            fail.line = unit_splice.spliced;
            fail.why = spliced_why + unit_splice.quote;
        }
        return false;
    }
    bool refuse(const std::string &why) {
        return refuse_at(lines.number, why);
    }
    bool failed() const {
        return !fail.why.empty();
    }
    bool write_error(zol2_err err) {
        return refuse(std::string("cannot write the store: ") + nimr2str(err));
    }
};

// The live records of the walk just written, read back one at a time from
// the store being written, so checking the re-fetch list keeps nothing per
// key.
struct live_records {
    int fd = -1;
    uint64_t at = header_size;
    uint64_t end = header_size;
    record r;
    bytes key;

    // The next live record into r and key; *found is false past the last.
    zol2_err next(bool *found) {
        *found = false;
        while (at < end) {
            unsigned char head[record_header_size];
            zol2_err err = read_at(fd, at, head, sizeof head);
            if (err == 0) {
                err = decode_record(head, at, end, &r);
            }
            if (err != 0) {
                return err;
            }
            at = r.end();
            if (!r.deleted()) {
                key.resize(r.key_len);
                *found = true;
                return r.key_len == 0 ? 0 : read_at(fd, r.key_offset(), key.data(), r.key_len);
            }
        }
        return 0;
    }
};

// ---- reading the capture (zol2store_load_lines.cpp) ----

bool next_dump(loader *l);
void keep_skipped(loader *l);
bool next_safe(loader *l);
bool next_strict(loader *l, const std::string &where);
bool next_or_end(loader *l, bool (*more)(std::string_view), const std::string &expected);
void begin_entry(loader *l);
// With out null, the bytes go to l->stream (value_begin ... value_end).
bool read_hex(loader *l, uint32_t n, bool value, bytes *out);
bool read_hex_open(loader *l, const std::string &where, bytes *out);
bool value_begin(loader *l, const record &r, const unsigned char *key);
bool value_end(loader *l, record *r);
bool keep_order(loader *l, uint32_t number);

// ---- the key-value walk (zol2store_load_walk.cpp) ----

bool check_summary(loader *l, std::string_view line, const store_figures &t);
bool read_tail(loader *l, live_records *live, uint64_t walk_live);
bool load_walk(loader *l, bool view, bool header_read, file_header *h);

// ---- the token view (zol2store_load_tokens.cpp) ----

std::string end_text(std::string_view s);
bool load_tokens(loader *l, file_header *h);

// ---- what a salvaging load records and reports (zol2store_load_salvage.cpp) ----

bool walk_failure(std::string_view s, bool *value);
// A -V walk's first line, or a sign of it: the line whole, or a piece
// (a line holding "view scope set" or "set successfully. 0", or 8 bytes
// or more of it and nothing else). A capture that lost the line reads as a
// plain walk; a piece of it says the walk is a view's.
bool view_scope_sign(std::string_view s);
void add_loss(loader *l, loss::kind_t kind);
bool take_walk_failure(loader *l, bool value);
void entry_loaded(loader *l, uint32_t number, const bytes &key);
void sort_out_ends(loader *l, uint32_t normal);
bool name_token_losses(const std::string &path, salvage_state *v);
void report_salvage(const cmd_io &io, const std::string &dump, const salvage_state &v);
void put_json_salvage(std::FILE *out, const char *dump, const char *target, const salvage_state &v);

// ---- a token view checked against a merged view (zol2store_load_check.cpp) ----

// Refuses (false, l->fail) where the store written at path from a token
// view and the merged view in the file `capture` disagree on any key's
// newest live value.
bool check_with(loader *l, const std::string &path, const char *capture);

}  // namespace zol2host::loading

#endif
