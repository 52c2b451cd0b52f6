// Store files: the on-disk layout, reading records by offset, writing a new
// store atomically, and the names stores go by. docs/store-format.md
// describes the layout byte by byte.
//
// Integers on disk are little-endian and always encoded byte by byte, so a
// file reads the same on any machine. Every length read from a file is
// checked against the file size before anything is allocated for it.
#ifndef ZOL2_HOST_STORE_FILE_H
#define ZOL2_HOST_STORE_FILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host_codes.h"
#include "zol2_types.h"

namespace zol2host {

inline constexpr unsigned char file_magic[8] = {'Z', 'O', 'L', '2', 'S', 'T', 'O', 0x1a};
inline constexpr uint32_t format_version = 2;
inline constexpr uint32_t header_size = 88;
inline constexpr uint32_t record_header_size = 36;

// Store types, as a file's header holds them.
inline constexpr uint32_t type_file_kv = 1;
inline constexpr uint32_t type_volatile_kv = 2;
inline constexpr uint32_t type_rux4 = 4;
inline constexpr uint32_t type_rux5 = 5;

// Key-value stores hold entries (and may have a view); shared-database
// stores hold keys with versions.
enum class store_family { key_value, shared_database };

// Every store kind: its type, the name descriptions, zol2store and its
// output call it by, its family, and the parameters a new store of it gets
// unless told otherwise. The one place a kind is added.
struct store_kind {
    const char *name;
    uint32_t type;
    store_family family;
    store_params params;
};
inline constexpr store_kind store_kinds[] = {
    {"kv", type_file_kv, store_family::key_value, {{8, 32, 0x1E0000, 0}}},
    {"volatile", type_volatile_kv, store_family::key_value, {{8, 32, 0x1E0000, 0}}},
    {"rux4", type_rux4, store_family::shared_database, {{8, 32, 0x1E0000, 0}}},
    {"rux5", type_rux5, store_family::shared_database, {{8, 32, 0x1E0000, 0}}},
};

// The kind of a type, or null for a type no store has.
constexpr const store_kind *kind_of_type(uint32_t type) {
    for (const store_kind &k : store_kinds) {
        if (k.type == type) {
            return &k;
        }
    }
    return nullptr;
}
// The kind of a name, or null.
constexpr const store_kind *kind_named(std::string_view name) {
    for (const store_kind &k : store_kinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}
// A store's parameters when nothing says otherwise: those of a plain
// key-value store.
inline constexpr store_params default_params = store_kinds[0].params;

inline bool is_rux_type(uint32_t type) {
    const store_kind *k = kind_of_type(type);
    return k != nullptr && k->family == store_family::shared_database;
}

// file_header.flags
inline constexpr uint32_t store_flag_view = 1;
// record.flags
inline constexpr uint32_t record_flag_deleted = 1;

// An index is `count` u64 record offsets, then one u32 checksum for each
// group of index_group entries (the last group may be short), so damage to
// an index is found, and confined to its group, without reading it whole.
inline constexpr uint64_t index_group = 64;

inline uint64_t index_groups(uint64_t count) {
    return count / index_group + (count % index_group != 0 ? 1 : 0);
}
inline uint64_t index_bytes(uint64_t count) {
    return 8 * count + 4 * index_groups(count);
}
// Every index entry names a record of at least a record header: no store of
// a given size can hold more entries than this.
uint64_t max_entries(uint64_t file_size);

struct file_header {
    uint32_t type = type_file_kv;
    uint32_t flags = 0;
    store_params params{};
    uint32_t curr_token = 0;
    uint32_t last_commit = 0;
    // Sorted arrays of 64-bit record offsets. Base: the entries of a key-value
    // store, or the keys of a shared-database store. View: a view's own entries.
    uint64_t base_index = header_size;
    uint64_t base_count = 0;
    uint64_t view_index = header_size;
    uint64_t view_count = 0;
};

// One record: the fixed header; key and value bytes follow it. In a version
// record `number` is the version and the key is empty; in a shared-database
// key record `number` is the version count and `aux` the offset of the
// key's own sorted index of version records.
struct record {
    uint64_t offset = 0;
    uint32_t flags = 0;
    uint32_t key_len = 0;
    uint32_t value_len = 0;
    uint32_t key_crc = 0;
    uint32_t value_crc = 0;
    uint32_t number = 0;
    uint64_t aux = 0;

    bool deleted() const {
        return (flags & record_flag_deleted) != 0;
    }
    uint64_t key_offset() const {
        return offset + record_header_size;
    }
    uint64_t value_offset() const {
        return key_offset() + key_len;
    }
    uint64_t end() const {
        return value_offset() + value_len;
    }
};

// The checksum of every header, key, value and index group: a 32-bit
// multiply-rotate hash over little-endian words (the xxHash32 design), so it
// is the same on any machine and costs a fraction of a byte-wise CRC.
uint32_t checksum(const unsigned char *p, size_t n, uint32_t seed = 0);
// The same sum over bytes that come in pieces (a value streamed to the
// writer): checksum_add each piece in order, and checksum_end gives
// checksum() of them all, wherever they were split.
struct checksum_state {
    uint32_t v[4];
    unsigned char stripe[16];  // the bytes of a stripe not yet complete
    size_t held;
    uint64_t total;
    uint32_t seed;
};
void checksum_begin(checksum_state *c, uint32_t seed = 0);
void checksum_add(checksum_state *c, const unsigned char *p, size_t n);
uint32_t checksum_end(const checksum_state &c);

void put32(unsigned char *p, uint32_t v);
void put64(unsigned char *p, uint64_t v);
// Byte by byte, so the same on any machine; written as one expression, which
// compilers turn into a single load (and a swap on big-endian machines).
inline uint32_t get32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t get64(const unsigned char *p) {
    return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32;
}

void encode_header(const file_header &h, unsigned char out[header_size]);
zol2_err decode_header(const unsigned char in[header_size], uint64_t file_size, file_header *h);
void encode_record(const record &r, unsigned char out[record_header_size]);
// Checks the record header's checksum, its fields and that the whole record
// lies inside the file.
zol2_err decode_record(const unsigned char in[record_header_size], uint64_t offset,
                       uint64_t file_size, record *r);
// Whether a record header's own checksum holds; if so *r holds its fields as
// they stand, valid or not, and the bytes up to r->end() are the record's
// claim, even where they run past the end of the file.
bool claim_header(const unsigned char in[record_header_size], uint64_t offset, record *r);
// Whether the header bytes at p could be a record's at all, judged without
// the checksum on fields any record has (flags, and the checksum an empty
// key or value carries): for a scan that tries every offset, most of which
// must cost a few compares.
bool could_be_header(const unsigned char p[record_header_size]);

// Small reads (index entries, record headers, short keys and values) go
// through a fixed cache of file blocks, so a walk reads each block once and
// the top of a binary search stays in memory. Its size never grows with the
// store. Four ways to a set, the least recently used giving way: the evenly
// spaced blocks of a search path would keep evicting each other in a
// direct-mapped cache. 16 KiB blocks: a walk makes a quarter of the reads
// of 4 KiB ones, and the 512 KiB still holds 32 of them for the lookups of
// a search. 64 KiB blocks walk about 6% faster again; their 8 slots made
// the two searches a key of -f on a store with a view take 4.2 times as
// long while each was a whole binary search, but no more since searches go
// on from where the last one ended (docs/performance.md has both).
//
// Bytes that lie inside one block are handed out in place, and the block is
// pinned while they are in use: a pinned slot is never given to another
// block. When every way of a set is pinned, or the bytes straddle blocks,
// they are copied instead.
struct block_cache {
    static constexpr size_t block_size = size_t{16} * 1024;
    static constexpr size_t slots = 32;
    static constexpr size_t ways = 4;
    std::vector<unsigned char> data;     // slots * block_size, allocated on first use
    std::array<uint64_t, slots> tag{};   // block number + 1; 0 for an empty slot
    std::array<uint64_t, slots> used{};  // when each slot was last used
    std::array<uint32_t, slots> pins{};  // holders of bytes in each slot
    uint64_t clock = 0;
    // The two slots hit last, the one hit most recently first: a walk reads
    // two sequential streams, an index and its records, so most lookups end
    // here without hashing or scanning a set.
    uint32_t recent[2] = {0, 0};
};

// A hold on the cached block some bytes were handed out from; slot -1 holds
// nothing.
struct block_pin {
    int32_t slot = -1;
};

// An open store file, read with pread only.
struct store_file {
    int fd = -1;
    uint64_t size = 0;
    file_header hdr;
    mutable block_cache cache;
    // Index groups whose checksum was tried, and the outcome, so a walk or a
    // search hashes each group once.
    struct group_memo {
        uint64_t index = 0;  // index position; 0 for an empty slot
        uint64_t group = 0;
        zol2_err err = 0;
    };
    static constexpr size_t group_memos = 64;
    mutable group_memo groups[group_memos];
};

// The memo of index groups knows an index by its place; a reader that
// tries indexes of several counts at one place forgets it between them.
inline void forget_groups(const store_file &sf) {
    for (store_file::group_memo &m : sf.groups) {
        m = store_file::group_memo{};
    }
}

// Writes the group checksums of an index whose `count` offsets stand at
// `index` (index_bytes(count) bytes, in memory): for tools and tests that lay
// out or mend a store by hand.
void seal_index(unsigned char *index, uint64_t count);

// Reads n bytes at offset, which the caller has checked against the size,
// through the block cache.
zol2_err read_cached(const store_file &sf, uint64_t offset, void *buf, size_t n);
// read_span beyond its inline common case.
zol2_err read_span_miss(const store_file &sf, uint64_t offset, size_t n, unsigned char *buf,
                        const unsigned char **p, block_pin *pin);
inline void unpin(const store_file &sf, block_pin *pin) {
    if (pin->slot >= 0) {
        --sf.cache.pins[static_cast<size_t>(pin->slot)];
        pin->slot = -1;
    }
}
// The common case of read_span, kept inline: bytes inside one of the two
// blocks used last. Null when it does not apply.
inline const unsigned char *recent_span(const store_file &sf, uint64_t offset, size_t n,
                                        block_pin *pin) {
    block_cache &c = sf.cache;
    uint64_t tag = offset / block_cache::block_size + 1;
    auto within = static_cast<size_t>(offset % block_cache::block_size);
    uint32_t slot = c.recent[0];
    if (c.tag[slot] != tag) {
        slot = c.recent[1];
        if (c.tag[slot] != tag) {
            return nullptr;
        }
        c.recent[1] = c.recent[0];
        c.recent[0] = slot;
    }
    // A tag is set only for a block read in whole, up to the end of the file.
    if (n == 0 || n > block_cache::block_size - within || offset > sf.size ||
        sf.size - offset < n) {
        return nullptr;
    }
    c.used[slot] = ++c.clock;
    if (pin != nullptr) {
        ++c.pins[slot];
        unpin(sf, pin);
        pin->slot = static_cast<int32_t>(slot);
    }
    return c.data.data() + size_t{slot} * block_cache::block_size + within;
}
// The same bytes as read_cached, without a copy where they can be had in
// place: *p points into the cache if they lie inside one block, else at buf
// (n bytes), which they are copied to. With a pin, the block is held by it
// (whatever it held is let go) until unpin; without one, *p is good only
// until the next read of sf.
inline zol2_err read_span(const store_file &sf, uint64_t offset, size_t n, unsigned char *buf,
                          const unsigned char **p, block_pin *pin = nullptr) {
    const unsigned char *at = recent_span(sf, offset, n, pin);
    if (at == nullptr) {
        return read_span_miss(sf, offset, n, buf, p, pin);
    }
    *p = at;
    return 0;
}

// Opens path strictly read-only and checks its header.
zol2_err open_store_file(const std::string &path, store_file *sf);
void close_store_file(store_file *sf);

// Largest piece one read or write call moves; keeps 32-bit size_t happy.
constexpr size_t io_chunk = size_t{1} << 30;

// A refused open, create or lookup: the system's refusal has its own code,
// so a file the user may not read is not taken for a failing disk.
zol2_err access_code(int e);

// Reads exactly n bytes at offset; ZH_TRUNCATED if the file ends first.
zol2_err read_at(int fd, uint64_t offset, void *buf, size_t n);

// Offset of record i of the index of `count` entries at index_pos, after its
// group's checksum; ZH_INDEX_CRC for a damaged group.
zol2_err index_entry(const store_file &sf, uint64_t index_pos, uint64_t count, uint64_t i,
                     uint64_t *offset);
// One checked group of an index, kept by a reader that takes its entries in
// turn: the next entries come from here, with no lookup and no second check.
struct index_window {
    uint64_t index_pos = 0;
    uint64_t count = 0;  // 0: holds nothing
    uint64_t group = 0;
    unsigned char raw[8 * index_group];
};
// Fills w with entry i's group, read and checked, and takes entry i from it;
// the codes are index_entry's, and w holds nothing after a failure.
zol2_err window_miss(const store_file &sf, index_window *w, uint64_t index_pos, uint64_t count,
                     uint64_t i, uint64_t *offset);
// index_entry through a window.
inline zol2_err window_entry(const store_file &sf, index_window *w, uint64_t index_pos,
                             uint64_t count, uint64_t i, uint64_t *offset) {
    if (w->index_pos == index_pos && w->count == count && i / index_group == w->group &&
        i < count) {
        *offset = get64(w->raw + 8 * (i % index_group));
        return 0;
    }
    return window_miss(sf, w, index_pos, count, i, offset);
}
// First entry of the group after entry i's: where a walk goes on past a
// damaged group.
inline uint64_t next_group(uint64_t i) {
    return (i / index_group + 1) * index_group;
}
zol2_err read_record(const store_file &sf, uint64_t offset, record *r);
// Reads len bytes at offset into buf (grown to fit) and checks them against
// crc; `bad` is the code for a mismatch.
zol2_err read_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                      zol2_err bad, std::vector<unsigned char> *buf);
// The same, handing the bytes out in place when they lie inside one cached
// block: *data points into the block, held by *pin (released first), or into
// buf.
zol2_err read_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                      zol2_err bad, std::vector<unsigned char> *buf, block_pin *pin,
                      const unsigned char **data);
// The record at offset and its key, checked, in place where they can be:
// the key in a block held by *pin, with *at the whole record there when all
// of it (header, key and value) lies in that block, else null; a key that
// cannot be had in place is copied to buf.
zol2_err read_entry(const store_file &sf, uint64_t offset, record *r,
                    std::vector<unsigned char> *buf, block_pin *pin, const unsigned char **key,
                    const unsigned char **at);
// The value of a record that read_entry found in place (at), checked.
inline zol2_err check_value(const record &r, const unsigned char *at, zol2_err bad) {
    return checksum(at + record_header_size + r.key_len, r.value_len) == r.value_crc ? 0 : bad;
}

// Bytewise key order: memcmp over the shorter length, then the shorter first.
inline int compare_keys(const unsigned char *a, uint32_t alen, const unsigned char *b,
                        uint32_t blen) {
    uint32_t n = alen < blen ? alen : blen;
    int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) {
        return c;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// A read-only mapping of part of a store file. Values at least map_min bytes
// long are handed out this way, checked where they lie: copying them would
// take memory in proportion to the value, and the time to fill it.
struct file_view {
    void *base = nullptr;
    size_t size = 0;
    file_view() = default;
    file_view(const file_view &) = delete;
    file_view &operator=(const file_view &) = delete;
    ~file_view() {
        release();
    }
    // Inline, as most handles hold no mapping when they let go of one.
    void release() {
        if (base != nullptr) {
            unmap();
        }
    }
    void unmap();
};

inline constexpr uint32_t map_min = 256 * 1024;

// Maps len bytes at offset (checked against the size by the caller's record)
// into *v, replacing what it held, and checks them against crc; `bad` is the
// code for a mismatch. ZH_NO_MEMORY when the address space has no room for
// them, as a large value can on a 32-bit build.
zol2_err map_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                     zol2_err bad, file_view *v, const unsigned char **data);

// Store names: "volatile:NAME", "nonvolatile:PATH", "readonly:PATH". A
// volatile name with a ".." component is refused (ZH_NAME_ESCAPES).
enum class name_kind { volatile_store, nonvolatile, readonly };
zol2_err resolve_name(const char *name, std::string *path, name_kind *kind);

// A new store being written: a temporary file beside the target that becomes
// the target only in commit(). The temporary name is short and of fixed
// length, `.zol2tmp-PPPPPPPP-RRRRRRRR` (the writer's pid and a random word,
// 8 lower-case hex digits each), so any target name the file system takes
// leaves room for it, and one left by a killed writer is known by its name.
//
// While a writer is open, a write past the file size limit fails with EFBIG
// instead of ending the process (SIGXFSZ is ignored), and SIGINT, SIGTERM
// and SIGHUP first remove the temporary file, then act as they did before.
// Both are undone when the last open writer ends.
struct store_writer {
    int fd = -1;
    std::string tmp_path;
    std::string target_path;
    uint64_t pos = header_size;          // end of what was appended, pending bytes included
    std::vector<unsigned char> pending;  // appended, not yet written
    int guard = -1;                      // slot of the temporary name in the signal guard

    store_writer() = default;
    store_writer(const store_writer &) = delete;
    store_writer &operator=(const store_writer &) = delete;
    ~store_writer();
};

// Length of a temporary name; is_temp_name tells one apart from any other.
inline constexpr size_t temp_name_size = 26;
bool is_temp_name(const char *name);

// Creates the temporary file; refuses an existing target (ZH_EXISTS) unless
// the store is meant to replace it. Temporary files in the target's
// directory whose writer is gone (kill(pid, 0) gives ESRCH) are removed
// first.
zol2_err writer_begin(store_writer *w, const std::string &target, bool replace = false);
zol2_err writer_append(store_writer *w, const void *data, size_t n, uint64_t *at);
// Appends a record; fills r->offset and the checksums.
zol2_err writer_record(store_writer *w, record *r, const unsigned char *key,
                       const unsigned char *value);
// A record whose value comes in pieces, so that no more of it than a piece
// is held: stream_begin appends the header (a placeholder) and the key,
// stream_value each piece of the value, and stream_end puts the value's
// length and the checksums in the header and writes it in its place.
// Between begin and end nothing else is appended.
struct value_stream {
    record r;
    checksum_state sum;
};
zol2_err stream_begin(store_writer *w, value_stream *s, const record &r, const unsigned char *key);
zol2_err stream_value(store_writer *w, value_stream *s, const unsigned char *p, size_t n);
// Fills s->r (offset, value_len, checksums).
zol2_err stream_end(store_writer *w, value_stream *s);
// Appends an index of the given record offsets, with its group checksums.
zol2_err writer_index(store_writer *w, const std::vector<uint64_t> &offsets, uint64_t *at);
// The same, with record i's offset from offset_of(list, i), for callers that
// keep the offsets inside larger records.
zol2_err writer_index(store_writer *w, uint64_t count,
                      uint64_t (*offset_of)(const void *list, uint64_t i), const void *list,
                      uint64_t *at);
// Appends an index of the records that lie back to back from `first` up to
// `end`, reading their headers back; nothing per record is kept.
zol2_err writer_index_scan(store_writer *w, uint64_t first, uint64_t end, uint64_t *at,
                           uint64_t *count);
// Writes the header, flushes, puts the file in place (replacing an existing
// target only if `replace`) and flushes the directory. On failure nothing is
// left: neither the temporary file nor a target.
zol2_err writer_commit(store_writer *w, const file_header &h, bool replace);
// writer_commit in two steps, for a caller with more to do once the store
// is whole and before it takes its name: writer_finish writes the header
// and flushes the temporary file, writer_place puts it in place. Either
// leaves nothing on failure; writer_abort drops a finished store that is
// not to be placed.
zol2_err writer_finish(store_writer *w, const file_header &h);
zol2_err writer_place(store_writer *w, bool replace);
// Drops an unfinished store.
void writer_abort(store_writer *w);

// A whole store, written section by section in key order: the one way
// stores are made, by the builder and by snapshot copies alike.
//
// Key-value stores: build_entry for each base entry, then, for a view,
// build_view and build_entry for each of the view's own entries. Shared-
// database stores: for each key, build_version for each of its versions
// (ascending), then build_key. Keys must come strictly ascending within a
// section and versions strictly ascending within a key (ZH_INDEX_ORDER):
// a store whose index holds a key twice or out of order is not written.
struct store_build {
    store_writer w;
    file_header h;
    uint64_t base_first = header_size;
    uint64_t view_first = 0;  // 0 until build_view
    std::vector<uint64_t> keys;
    std::vector<uint64_t> versions;
    std::vector<unsigned char> last_key;
    bool any_key = false;
    bool any_version = false;
    uint32_t last_version = 0;
};

// h gives the type, flags (the view flag is set by build_view), params and
// tokens; its index fields are filled in by build_commit.
zol2_err build_begin(store_build *b, const std::string &target, const file_header &h,
                     bool replace = false);
zol2_err build_entry(store_build *b, bool deleted, const unsigned char *key, uint32_t key_len,
                     const unsigned char *value, uint32_t value_len);
zol2_err build_view(store_build *b);
zol2_err build_version(store_build *b, uint32_t number, bool deleted, const unsigned char *value,
                       uint32_t value_len);
zol2_err build_key(store_build *b, const unsigned char *key, uint32_t key_len);
// build_entry and build_version for a value that comes in pieces: each
// begins the record's stream, stream_value on b->w takes the pieces and
// stream_end on b->w ends it (s->r then holds the value's checksum).
zol2_err build_entry_begin(store_build *b, bool deleted, const unsigned char *key, uint32_t key_len,
                           value_stream *s);
zol2_err build_version_begin(store_build *b, uint32_t number, bool deleted, value_stream *s);
// Writes the indexes and commits; on failure nothing is left.
zol2_err build_commit(store_build *b, bool replace = false);
// build_commit in two steps (see writer_finish): the store whole under its
// temporary name, then in place under the target's (never replacing one).
zol2_err build_finish(store_build *b);
zol2_err build_place(store_build *b);
void build_abort(store_build *b);

}  // namespace zol2host

#endif
