// What the parts of zol2store salvage share: what salvage holds, which
// every part reads and writes, and the steps one part calls in another.
// zol2store_salvage_index.cpp reads the places the indexes prove and, in a
// store whose header is lost, where the base ends;
// zol2store_salvage_walk.cpp walks the records from those places;
// zol2store_salvage_order.cpp holds the key order, counts what the walk did
// not find and hides older values; zol2store_salvage_scan.cpp looks
// through the gaps for unproven candidates; zol2store_salvage_report.cpp
// gives the report; zol2store_salvage.cpp opens DAMAGED, writes NEW and is
// the command.
#ifndef ZOL2_HOST_ZOL2STORE_SALVAGE_H
#define ZOL2_HOST_ZOL2STORE_SALVAGE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "nimr.h"
#include "store_read.h"
#include "zol2store_cmd.h"
#include "zol2store_progress.h"

namespace zol2host::salvaging {

// A bound of a range of keys: the nearest sound key beside it, or none.
struct bound {
    bool known = false;
    bytes key;
};

// One line of the report.
struct note {
    const char *what = "lost";  // "lost", "damaged", "older", "unproven", "header"
    // Where the record stands in the walk (the base's entries first), which
    // names its section and key#; else section says what the line is about.
    bool placed = false;
    uint64_t ordinal = 0;
    uint64_t last = 0;  // the last entry of a range
    const char *section = "record";
    uint64_t offset = 0;
    uint64_t count = 0;  // records lost that the line stands for
    bool key_known = false;
    bytes key;
    bool range = false;  // lo and hi bound it
    bound lo;
    bound hi;
    bool in_version = false;
    uint64_t version = 0;
    // A version whose header is lost: its place in the key's index, from 1.
    uint64_t version_at = 0;
    std::string text;
};

// A record found whole at a proven place: its place alone, so that what
// salvage holds stays small whatever the store's size. Its header and key
// are read back where a decision needs them, and its value is copied in
// pieces when NEW is written.
struct kept {
    uint64_t ordinal = 0;
    uint64_t offset = 0;
};

// The versions kept for a shared-database key (the key record at `key`):
// entries [first, first + count) of salvage::version_at, ascending.
struct kept_versions {
    uint64_t key = 0;
    uint64_t first = 0;
    uint64_t count = 0;
};

// An entry of a section that was not found whole: lost or missing. Its key
// is known where its own bytes were read sound.
struct missing {
    uint64_t ordinal = 0;
    bool key_known = false;
    bytes key;
    uint64_t last = 0;  // a run of entries not found: its last (one entry per run)
};

// A stretch of the file no proven place leads into: from the record that
// failed at `from` up to the next proven place (`to`), holding the entries
// [first, next) of the walk when both ends are known.
struct gap {
    uint64_t from = 0;
    uint64_t to = 0;
    bool first_known = false;
    uint64_t first = 0;
    bool next_known = false;
    uint64_t next = 0;
    std::string why;
    bool noted = false;  // the line that lost the record at `from` is notes[note_at]
    size_t note_at = 0;
    bool at_version = false;  // a sound version index names `from`
};

// A place a record is known to start at, from a sound index group: an
// entry of the base or view index (ordinal counts the base first), or a
// version of key `ordinal` of a shared-database store.
struct place {
    static constexpr uint64_t version_bit = uint64_t{1} << 63;
    uint64_t offset = 0;
    uint64_t tag = 0;  // the ordinal, with version_bit for a version

    uint64_t ordinal() const {
        return tag & ~version_bit;
    }
    bool version() const {
        return (tag & version_bit) != 0;
    }
};

// The places the indexes prove, in file order. Where the indexes name their
// records in file order, as in every store the writer makes, they are
// taken from the indexes as the walk goes: one checked group of each index
// in memory, and in a shared-database store the version places of the key
// coming next (its versions lie just before it). Else they are listed and
// sorted, 16 bytes for each sound index entry.
struct index_cursor {
    uint64_t index = 0;
    uint64_t count = 0;
    uint64_t first = 0;  // ordinal of its entry 0
    uint64_t i = 0;      // the next entry to read
    index_window w;
    bool has = false;
    place at;
};

struct place_list {
    bool listed = true;
    std::vector<place> places;
    size_t next = 0;
    uint64_t named = 0;    // places the base and view index name
    index_cursor from[2];  // base and view index, when not listed
    // A shared-database store's, when not listed: the versions of the key
    // from[0] holds, and the next of them.
    bool rux = false;
    std::vector<uint64_t> versions;
    size_t version = 0;
};

// A record found by looking through a gap: its place is not proven.
struct candidate {
    record rec;
    bytes key;
    bool whole = false;
    size_t gap = 0;
};

struct salvage {
    store_file sf;
    bool sound_header = true;  // its checksum holds: kind, params, view and counts known
    bool indexes = true;       // and its indexes lie in the file
    bool keep_older = false;
    bool take_unproven = false;
    bool rux = false;
    bool view_store = false;
    uint64_t total = 0;  // entries the header says the walk holds
    uint64_t records_end = 0;
    place_list places;
    std::deque<kept> found;               // in file order; a deque, so growing never copies it
    std::vector<kept_versions> versions;  // a shared-database store's, by key place
    std::vector<uint64_t> version_at;     // the places of the versions kept
    std::vector<missing> lost_entries;
    std::vector<uint64_t> inside;      // entries a sound index places inside a claimed record
    std::vector<uint64_t> claimed_at;  // without a header: each record the walk met, in order
    std::vector<uint64_t> keys_at;     // and each shared-database key record among them
    std::vector<gap> gaps;
    std::vector<candidate> candidates;
    std::vector<note> notes;
    uint64_t base_found = 0;  // headerless: entries of the first run (the base)
    bool split_known = false;
    uint64_t lost = 0;
    bool damage = false;
    // Shared-database keys: the versions met since the last key record.
    std::vector<placed_record> pending;
    // Versions the walk met and did not write, with the entry of the key
    // they go with: counted on the line that loses that key.
    std::vector<std::pair<uint64_t, uint64_t>> met_versions;
    // Records lost in the part of the key the walk looks for, each on a
    // line of its own already: versions of that key it need not count again.
    uint64_t part_failed = 0;
    uint64_t part_lo = header_size;
    progress shown;  // the scan's offset in the file
};

// zol2store_salvage.cpp
void add_note(salvage *s, note n);
bytes key_of(const salvage &s, const kept &k);
const kept_versions *versions_of(const salvage &s, const kept &k);
uint64_t base_count(const salvage &s);
const char *section_of(const salvage &s, uint64_t ordinal);
uint64_t entry_no(const salvage &s, uint64_t ordinal);

// zol2store_salvage_index.cpp
bool more_places(const place_list &pl);
place next_of(const place_list &pl);
void pass_place(const salvage &s, place_list *pl);
void read_places(salvage *s);
void split_headerless(salvage *s);

// zol2store_salvage_walk.cpp
note key_note(const kept &k, const bytes &key, const char *what);
void walk(salvage *s);

// zol2store_salvage_order.cpp
bool by_ordinal(const kept &a, const kept &b);
void hold_order(salvage *s);
void bounds_of(const salvage &s, uint64_t first, uint64_t last, bound *lo, bound *hi);
void count_unseen(salvage *s);
void count_met_versions(salvage *s);
void hide_older(salvage *s);

// zol2store_salvage_scan.cpp
void look_through_gaps(salvage *s);
void name_candidates(salvage *s);

// zol2store_salvage_report.cpp
bool report(const cmd_io &io, const salvage &s, const cmd_words &w);

}  // namespace zol2host::salvaging

#endif
