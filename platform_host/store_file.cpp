// The store file's reading side: the checksum, the header and record
// layouts, the block cache, the index groups, names and mappings; the
// writing side is store_write.cpp.
#include "store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "host_io.h"

namespace zol2host {

// A refused open, create or lookup: the system's refusal has its own code,
// so a file the user may not read is not taken for a failing disk.
zol2_err access_code(int e) {
    // Every errno but these two becomes ZH_IO, so callers pick out the ones with a code of their
    // own, such as ENOENT, before they come here.
    return e == EACCES || e == EPERM ? ZH_DENIED : ZH_IO;
}

namespace {

// The constants and steps are those of XXH32. The sums are stored in files, so changing any of
// them makes existing stores fail their checks.
constexpr uint32_t prime1 = 0x9E3779B1u;
constexpr uint32_t prime2 = 0x85EBCA77u;
constexpr uint32_t prime3 = 0xC2B2AE3Du;
constexpr uint32_t prime4 = 0x27D4EB2Fu;
constexpr uint32_t prime5 = 0x165667B1u;

// r must lie between 1 and 31: with 0 the right shift would be by the full width of 32 bits, which
// is undefined.
constexpr uint32_t rotl(uint32_t v, int r) {
    return (v << r) | (v >> (32 - r));
}

// Words are taken little-endian whatever the machine, so the sum is the same
// on the device as on a development host.
inline uint32_t word_le(const unsigned char *p) {
    // Each byte is widened before it is shifted; a plain unsigned char would become a signed int,
    // and a top byte of 0x80 or more would not fit one after the shift by 24.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One step of one lane. The arithmetic is meant to wrap modulo 2^32, which unsigned types
// guarantee.
inline uint32_t round32(uint32_t acc, uint32_t input) {
    return rotl(acc + input * prime2, 13) * prime1;
}

// The last steps, shared by the general sum and the record header's.
inline uint32_t avalanche(uint32_t h) {
    // The xor-shifts carry high bits down and the multiplications carry low bits up, so a change
    // in one input bit can spread over the whole sum.
    h ^= h >> 15;
    h *= prime2;
    h ^= h >> 13;
    h *= prime3;
    h ^= h >> 16;
    return h;
}

// checksum(in, 32) written out for the one length every record header has,
// as a walk checks one per entry: two rounds of the lanes and no tail.
[[gnu::always_inline]] inline uint32_t header_sum(const unsigned char *in) {
    // These are checksum's lane starts with a seed of 0. The two functions agree only as long as a
    // change to one is made in the other too.
    uint32_t v1 = prime1 + prime2;
    uint32_t v2 = prime2;
    uint32_t v3 = 0;
    uint32_t v4 = 0 - prime1;
    for (size_t i = 0; i < 32; i += 16) {
        v1 = round32(v1, word_le(in + i));
        v2 = round32(v2, word_le(in + i + 4));
        v3 = round32(v3, word_le(in + i + 8));
        v4 = round32(v4, word_le(in + i + 12));
    }
    // The 32 is the length, which checksum adds at the same point. As 32 is a multiple of 16,
    // neither of checksum's tail loops would have anything left to do.
    return avalanche(rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18) + 32);
}

}  // namespace

namespace {

// The lanes' sum once every 16-byte stripe is in, or the short form's
// start, then the length and the last n % 16 bytes.
inline uint32_t finish(const uint32_t *v, uint32_t seed, uint64_t n, const unsigned char *p,
                       const unsigned char *end) {
    uint32_t h =
        n >= 16 ? rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18) : seed + prime5;
    h += static_cast<uint32_t>(n);
    for (; end - p >= 4; p += 4) {
        h = rotl(h + word_le(p) * prime3, 17) * prime4;
    }
    for (; p < end; ++p) {
        h = rotl(h + *p * prime5, 11) * prime1;
    }
    return avalanche(h);
}

// Four independent lanes keep the multiplier busy.
inline const unsigned char *stripes(uint32_t *v, const unsigned char *p, const unsigned char *end) {
    for (; end - p >= 16; p += 16) {
        v[0] = round32(v[0], word_le(p));
        v[1] = round32(v[1], word_le(p + 4));
        v[2] = round32(v[2], word_le(p + 8));
        v[3] = round32(v[3], word_le(p + 12));
    }
    return p;
}

}  // namespace

uint32_t checksum(const unsigned char *p, size_t n, uint32_t seed) {
    uint32_t v[4] = {seed + prime1 + prime2, seed + prime2, seed, seed - prime1};
    const unsigned char *end = p + n;
    p = stripes(v, p, end);
    return finish(v, seed, n, p, end);
}

void checksum_begin(checksum_state *c, uint32_t seed) {
    c->v[0] = seed + prime1 + prime2;
    c->v[1] = seed + prime2;
    c->v[2] = seed;
    c->v[3] = seed - prime1;
    c->seed = seed;
    c->held = 0;
    c->total = 0;
}

void checksum_add(checksum_state *c, const unsigned char *p, size_t n) {
    const unsigned char *end = p + n;
    c->total += n;
    if (c->held != 0) {
        size_t take = std::min(n, sizeof c->stripe - c->held);
        std::memcpy(c->stripe + c->held, p, take);
        c->held += take;
        p += take;
        if (c->held < sizeof c->stripe) {
            return;
        }
        stripes(c->v, c->stripe, c->stripe + sizeof c->stripe);
        c->held = 0;
    }
    p = stripes(c->v, p, end);
    c->held = static_cast<size_t>(end - p);
    if (c->held != 0) {
        std::memcpy(c->stripe, p, c->held);
    }
}

uint32_t checksum_end(const checksum_state &c) {
    return finish(c.v, c.seed, c.total, c.stripe, c.stripe + c.held);
}

// The smallest entry is a record header with empty key and value plus its 8-byte index slot. A
// file no larger than the header holds none, and testing that first keeps the subtraction from
// wrapping.
uint64_t max_entries(uint64_t file_size) {
    return file_size <= header_size ? 0 : (file_size - header_size) / (record_header_size + 8);
}

// Writes the lowest byte first whatever the machine: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Clearing the buffer first leaves the bytes no field covers at zero. decode_header insists on
// that for the words at 44 and 80, so a field placed there would make its present form refuse the
// file.
void encode_header(const file_header &h, unsigned char out[header_size]) {
    std::memset(out, 0, header_size);
    std::memcpy(out, file_magic, sizeof file_magic);
    put32(out + 8, format_version);
    put32(out + 12, h.type);
    put32(out + 16, h.flags);
    for (size_t i = 0; i < 4; ++i) {
        put32(out + 20 + 4 * i, h.params.word[i]);
    }
    put32(out + 36, h.curr_token);
    put32(out + 40, h.last_commit);
    put64(out + 48, h.base_index);
    put64(out + 56, h.base_count);
    put64(out + 64, h.view_index);
    put64(out + 72, h.view_count);
    // The sum covers the 84 bytes before it, so it has to be computed after every field is in
    // place.
    put32(out + 84, checksum(out, 84));
}

namespace {

// The division bounds count before index_bytes works on it, so a huge count from a file cannot
// wrap around to a small size. With 800 bytes left after pos, a count of 101 already fails there;
// the last test then asks for room for the group checksums as well.
bool index_fits(uint64_t pos, uint64_t count, uint64_t file_size) {
    return pos <= file_size && count <= (file_size - pos) / 8 &&
           index_bytes(count) <= file_size - pos;
}

}  // namespace

// The order of the tests decides which error a caller sees: a foreign file gives ZH_BAD_MAGIC and
// a damaged one ZH_HEADER_CRC, before any field is interpreted. *h is written only when all tests
// pass.
zol2_err decode_header(const unsigned char in[header_size], uint64_t file_size, file_header *h) {
    if (std::memcmp(in, file_magic, sizeof file_magic) != 0) {
        return ZH_BAD_MAGIC;
    }
    if (get32(in + 84) != checksum(in, 84)) {
        return ZH_HEADER_CRC;
    }
    if (get32(in + 8) != format_version) {
        return ZH_BAD_VERSION;
    }
    file_header r;
    r.type = get32(in + 12);
    r.flags = get32(in + 16);
    for (size_t i = 0; i < 4; ++i) {
        r.params.word[i] = get32(in + 20 + 4 * i);
    }
    r.curr_token = get32(in + 36);
    r.last_commit = get32(in + 40);
    r.base_index = get64(in + 48);
    r.base_count = get64(in + 56);
    r.view_index = get64(in + 64);
    r.view_count = get64(in + 72);
    bool known_type = kind_of_type(r.type) != nullptr;
    bool view = (r.flags & store_flag_view) != 0;
    // Unknown flags and nonzero reserved words are refused, so is a view on a rux type, and a view
    // count without the view flag. Code that gets a decoded header can therefore take view_count
    // as 0 when the flag is clear.
    if (!known_type || (r.flags & ~store_flag_view) != 0 || get32(in + 44) != 0 ||
        get32(in + 80) != 0 || (view && is_rux_type(r.type)) || (!view && r.view_count != 0)) {
        return ZH_CORRUPT;
    }
    // Both positions are tested even in a store without a view, which is why build_commit copies
    // base_index into view_index.
    if (r.base_index < header_size || r.view_index < header_size) {
        return ZH_BAD_INDEX;
    }
    if (!index_fits(r.base_index, r.base_count, file_size) ||
        !index_fits(r.view_index, r.view_count, file_size)) {
        return ZH_TRUNCATED;
    }
    // Counts beyond what the file could hold would make a walk of a small
    // (or sparse) file take as long as a huge one.
    uint64_t most = max_entries(file_size);
    // The second test subtracts instead of adding the counts, since the sum of two 64-bit counts
    // could wrap. The subtraction cannot, as the first test has already found base_count within
    // the limit.
    if (r.base_count > most || r.view_count > most - r.base_count) {
        return ZH_BAD_INDEX;
    }
    *h = r;
    return 0;
}

// The header sum covers the 32 bytes before it and so comes last. r.offset is not stored; a reader
// knows it from where it read the record.
void encode_record(const record &r, unsigned char out[record_header_size]) {
    put32(out, r.flags);
    put32(out + 4, r.key_len);
    put32(out + 8, r.value_len);
    put32(out + 12, r.key_crc);
    put32(out + 16, r.value_crc);
    put32(out + 20, r.number);
    put64(out + 24, r.aux);
    put32(out + 32, header_sum(out));
}

namespace {

// A record header's fields, as they stand.
[[gnu::always_inline]] inline void header_fields(const unsigned char *in, uint64_t offset,
                                                 record *x) {
    x->offset = offset;
    x->flags = get32(in);
    x->key_len = get32(in + 4);
    x->value_len = get32(in + 8);
    x->key_crc = get32(in + 12);
    x->value_crc = get32(in + 16);
    x->number = get32(in + 20);
    x->aux = get64(in + 24);
}

// decode_record, inline for read_record, which decodes one per entry of a walk.
[[gnu::always_inline]] inline zol2_err decode_in(const unsigned char *in, uint64_t offset,
                                                 uint64_t file_size, record *r) {
    if (get32(in + 32) != header_sum(in)) {
        return ZH_RECORD_CRC;
    }
    record x;
    header_fields(in, offset, &x);
    if ((x.flags & ~record_flag_deleted) != 0 || x.key_len > DATUM_LEN_MASK ||
        x.value_len > DATUM_LEN_MASK) {
        return ZH_BAD_RECORD;
    }
    // Both lengths are below 2^31, so the sum cannot wrap.
    if (offset > file_size ||
        file_size - offset < uint64_t{record_header_size} + x.key_len + x.value_len) {
        return ZH_BAD_RECORD;
    }
    *r = x;
    return 0;
}

}  // namespace

// file_size is really the limit the record must end within: writer_index_scan passes the end of
// the span it walks, so a record running past that span is refused.
zol2_err decode_record(const unsigned char in[record_header_size], uint64_t offset,
                       uint64_t file_size, record *r) {
    return decode_in(in, offset, file_size, r);
}

bool claim_header(const unsigned char in[record_header_size], uint64_t offset, record *r) {
    if (get32(in + 32) != header_sum(in)) {
        return false;
    }
    header_fields(in, offset, r);
    return true;
}

bool could_be_header(const unsigned char p[record_header_size]) {
    // The flags word first, byte by byte: most bytes fail it at once.
    if ((p[1] | p[2] | p[3]) != 0 || p[0] > record_flag_deleted) {
        return false;
    }
    static const uint32_t empty = checksum(p, 0);
    return (get32(p + 4) != 0 || get32(p + 12) == empty) &&
           (get32(p + 8) != 0 || get32(p + 16) == empty);
}

// pread may deliver less than was asked, so the loop goes on until n bytes are in or the file
// ends, which is ZH_TRUNCATED. It leaves the descriptor's file position alone. After a failure buf
// may be partly overwritten.
zol2_err read_at(int fd, uint64_t offset, void *buf, size_t n) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        size_t want = std::min(n, io_chunk);
        ssize_t got = ::pread(fd, p, want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ZH_IO;
        }
        if (got == 0) {
            return ZH_TRUNCATED;
        }
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}

namespace {

constexpr size_t block_size = block_cache::block_size;

// The cache's blocks are allocated on first use; false if there is no memory
// for them, and reads go past the cache.
bool cache_ready(block_cache &c) {
    if (!c.data.empty()) {
        return true;
    }
    // A failed allocation leaves data empty, so a later read tries again.
    try {
        c.data.resize(block_cache::slots * block_size);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

// recent[0] is the newest slot and recent[1] the one before. When find_slot hits the older one
// this swaps the two, so reads that alternate between two blocks keep finding both here.
void note_recent(block_cache &c, uint32_t slot) {
    c.recent[1] = c.recent[0];
    c.recent[0] = slot;
}

// The way of block's set that holds it, or else the least recently used one
// that is not pinned; -1 if all are pinned.
int32_t choose_way(const block_cache &c, uint64_t block) {
    // Hashed, so that regularly spaced blocks spread over the sets.
    constexpr size_t sets = block_cache::slots / block_cache::ways;
    // Scaled by the number of ways, so first is the set's first position in the flat tag, used and
    // pins arrays.
    size_t first =
        static_cast<size_t>(((block * 0x9E3779B97F4A7C15ULL) >> 32) % sets) * block_cache::ways;
    int32_t pick = -1;
    for (size_t w = first; w < first + block_cache::ways; ++w) {
        // Tags hold the block number plus one, which leaves 0 to mean an empty slot: block 0 has
        // tag 1. The scan cannot stop at the first free candidate, because the block itself may
        // sit in a later way. A block that is found is returned even if it is pinned.
        if (c.tag[w] == block + 1) {
            return static_cast<int32_t>(w);
        }
        if (c.pins[w] == 0 && (pick < 0 || c.used[w] < c.used[static_cast<size_t>(pick)])) {
            pick = static_cast<int32_t>(w);
        }
    }
    return pick;
}

zol2_err fill_slot(const store_file &sf, uint64_t block, int32_t *slot) {
    block_cache &c = sf.cache;
    int32_t w = choose_way(c, block);
    *slot = w;
    if (w < 0) {
        return 0;
    }
    auto at = static_cast<size_t>(w);
    // The block may be cached without being one of the two recent slots; then no read is needed
    // and only the usage marks change.
    if (c.tag[at] != block + 1) {
        uint64_t start = block * block_size;
        // The file's last block is usually short. What lies in the slot beyond len is left over
        // from before, and read_cached and read_span_miss keep it out of results by testing each
        // request against sf.size first.
        uint64_t left = sf.size - start;
        size_t len = left < block_size ? static_cast<size_t>(left) : block_size;
        // The tag is cleared before the read because a failed read may already have overwritten
        // part of the slot. With the old tag still there, later lookups would take the mixture for
        // the old block.
        c.tag[at] = 0;
        zol2_err err = read_at(sf.fd, start, c.data.data() + at * block_size, len);
        if (err != 0) {
            return err;
        }
        c.tag[at] = block + 1;
    }
    // The clock goes up with each use, so the smallest value in a set marks the way that has gone
    // unused the longest.
    c.used[at] = ++c.clock;
    note_recent(c, static_cast<uint32_t>(at));
    return 0;
}

// The slot holding block (read in if need be) into *slot; -1 when every way
// of its set is pinned, and the caller reads past the cache.
zol2_err find_slot(const store_file &sf, uint64_t block, int32_t *slot) {
    block_cache &c = sf.cache;
    uint32_t hit = c.recent[0];
    // recent holds slot numbers, not blocks. A slot may be empty or hold another block by now, so
    // its tag has to be compared.
    if (c.tag[hit] != block + 1) {
        hit = c.recent[1];
        if (c.tag[hit] != block + 1) {
            return fill_slot(sf, block, slot);
        }
        note_recent(c, hit);
    }
    c.used[hit] = ++c.clock;
    *slot = static_cast<int32_t>(hit);
    return 0;
}

}  // namespace

// Requests above half a block go straight to the file, so a cached one touches at most two blocks:
// 30 bytes that start 10 before a block's end take 10 from the first and 20 from the next. Ranges
// outside the file also go to read_at, which reports the end of the file. On failure part of buf
// may already be filled.
zol2_err read_cached(const store_file &sf, uint64_t offset, void *buf, size_t n) {
    if (n > block_size / 2 || offset > sf.size || sf.size - offset < n || !cache_ready(sf.cache)) {
        return read_at(sf.fd, offset, buf, n);
    }
    auto *out = static_cast<unsigned char *>(buf);
    while (n > 0) {
        auto within = static_cast<size_t>(offset % block_size);
        size_t take = std::min(n, block_size - within);
        int32_t slot = -1;
        zol2_err err = find_slot(sf, offset / block_size, &slot);
        // Every way of this block's set is pinned, so just this piece comes from the file; the
        // next piece may be served by the cache again.
        if (err == 0 && slot < 0) {
            err = read_at(sf.fd, offset, out, take);
        } else if (err == 0) {
            std::memcpy(out, sf.cache.data.data() + static_cast<size_t>(slot) * block_size + within,
                        take);
        }
        if (err != 0) {
            return err;
        }
        out += take;
        n -= take;
        offset += take;
    }
    return 0;
}

// Hands out a pointer into the cache when the span lies within one block, and otherwise copies it
// to buf, which must have room for n bytes. A span of length 0 counts as a copy. Without a pin the
// pointer is good only until another cache read reuses the slot. On failure *p is left as it was.
zol2_err read_span_miss(const store_file &sf, uint64_t offset, size_t n, unsigned char *buf,
                        const unsigned char **p, block_pin *pin) {
    auto within = static_cast<size_t>(offset % block_size);
    int32_t slot = -1;
    zol2_err err = 0;
    if (n != 0 && n <= block_size - within && offset <= sf.size && sf.size - offset >= n &&
        cache_ready(sf.cache)) {
        err = find_slot(sf, offset / block_size, &slot);
    }
    if (err == 0 && slot < 0) {
        err = read_cached(sf, offset, buf, n);
    }
    // The new block is held before the old one is let go: both may be one.
    if (err == 0 && slot >= 0 && pin != nullptr) {
        ++sf.cache.pins[static_cast<size_t>(slot)];
    }
    // This runs on failure too, and when the bytes went to buf: the block held before is let go
    // and -1 records that nothing is held now.
    if (pin != nullptr) {
        unpin(sf, pin);
        pin->slot = err == 0 ? slot : -1;
    }
    if (err == 0) {
        *p =
            slot < 0 ? buf : sf.cache.data.data() + static_cast<size_t>(slot) * block_size + within;
    }
    return err;
}

// sf is filled only when every check has passed, and each failure closes the descriptor here, so a
// caller has something to close only after a result of 0.
zol2_err open_store_file(const std::string &path, store_file *sf) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; on a
    // regular file it changes nothing.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // ENOTDIR means that a part of the path before the last is no directory, so the store
        // cannot exist either.
        return errno == ENOENT || errno == ENOTDIR ? ZH_NO_STORE : access_code(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return ZH_IO;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? ZH_IS_DIR : ZH_BAD_MAGIC;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    unsigned char raw[header_size] = {};
    size_t have = size < header_size ? static_cast<size_t>(size) : header_size;
    zol2_err err = read_at(fd, 0, raw, have);
    if (err == 0 && have < header_size) {
        // A short file that starts like a store was cut off; anything else is
        // not a store at all.
        size_t n = std::min(have, sizeof file_magic);
        // For an empty file n is 0, memcmp finds no difference, and the result is ZH_TRUNCATED.
        err = std::memcmp(raw, file_magic, n) == 0 ? ZH_TRUNCATED : ZH_BAD_MAGIC;
    }
    if (err == 0) {
        err = decode_header(raw, size, &sf->hdr);
    }
    if (err != 0) {
        ::close(fd);
        return err;
    }
    sf->fd = fd;
    sf->size = size;
    return 0;
}

// Setting fd to -1 makes a second call do nothing. The header, cache and memos are left as they
// are.
void close_store_file(store_file *sf) {
    if (sf->fd >= 0) {
        ::close(sf->fd);
    }
    sf->fd = -1;
}

namespace {

// Several groups may map to the same memo, and the latest one checked takes it over. A memo
// therefore has to be compared with the index and group wanted before it is used.
size_t group_slot(uint64_t index_pos, uint64_t group) {
    return static_cast<size_t>(((index_pos * 0x9E3779B97F4A7C15ULL) ^ group) %
                               store_file::group_memos);
}

// Group `group` of an index copied to out (8 * index_group bytes) and checked;
// the outcome goes to the memo.
zol2_err read_group(const store_file &sf, uint64_t index_pos, uint64_t count, uint64_t group,
                    unsigned char *out) {
    // The last group may be short: it gets what count leaves after the full groups before it.
    uint64_t first = group * index_group;
    auto n = static_cast<size_t>(std::min(index_group, count - first));
    unsigned char sum[4];
    zol2_err err = read_cached(sf, index_pos + 8 * first, out, 8 * n);
    if (err == 0) {
        err = read_cached(sf, index_pos + 8 * count + 4 * group, sum, sizeof sum);
    }
    // The group number is the seed, so an intact group that stands in the wrong place fails as
    // well.
    if (err == 0 && get32(sum) != checksum(out, 8 * n, static_cast<uint32_t>(group))) {
        err = ZH_INDEX_CRC;
    }
    // Only a verdict on the bytes themselves is remembered. A failed read may succeed next time,
    // so it leaves no memo.
    if (err == 0 || err == ZH_INDEX_CRC) {
        sf.groups[group_slot(index_pos, group)] = {index_pos, group, err};
    }
    return err;
}

// Answers from the memo where it can, a remembered ZH_INDEX_CRC included, so a damaged group is
// not read again while its memo lasts.
zol2_err check_group(const store_file &sf, uint64_t index_pos, uint64_t count, uint64_t group) {
    const store_file::group_memo &m = sf.groups[group_slot(index_pos, group)];
    if (m.index == index_pos && m.group == group) {
        return m.err;
    }
    // The group is read here only for its checksum; index_entry fetches the one offset it wants
    // through the cache afterwards.
    unsigned char raw[8 * index_group];
    return read_group(sf, index_pos, count, group, raw);
}

// A key record carries the position and count of its own version index (see build_key), which
// decode_header never sees. The range is therefore tested on each lookup, and before any
// subtraction that could wrap.
bool index_readable(const store_file &sf, uint64_t index_pos, uint64_t count, uint64_t i) {
    return index_pos >= header_size && i < count && index_pos <= sf.size &&
           index_bytes(count) <= sf.size - index_pos;
}

}  // namespace

// Expects the count offsets already in place, with room behind them for 4 bytes per group. Layout
// and seeds must match those of read_group and index_add.
void seal_index(unsigned char *index, uint64_t count) {
    for (uint64_t g = 0; g < index_groups(count); ++g) {
        uint64_t first = g * index_group;
        auto n = static_cast<size_t>(std::min(index_group, count - first));
        put32(index + 8 * count + 4 * g,
              checksum(index + 8 * first, 8 * n, static_cast<uint32_t>(g)));
    }
}

// The whole group is checked before its entry is used; with a memo in place, a lookup costs one
// 8-byte read. The offset is returned as stored, and it is read_record that tests whether it
// points into the file. An i at or past count gives ZH_BAD_RECORD.
zol2_err index_entry(const store_file &sf, uint64_t index_pos, uint64_t count, uint64_t i,
                     uint64_t *offset) {
    if (!index_readable(sf, index_pos, count, i)) {
        return ZH_BAD_RECORD;
    }
    zol2_err err = check_group(sf, index_pos, count, i / index_group);
    if (err != 0) {
        return err;
    }
    // raw is needed only when the 8 bytes cannot be lent from a cached block; p tells where they
    // really are.
    unsigned char raw[8];
    const unsigned char *p = raw;
    err = read_span(sf, index_pos + 8 * i, sizeof raw, raw, &p);
    if (err == 0) {
        *offset = get64(p);
    }
    return err;
}

zol2_err window_miss(const store_file &sf, index_window *w, uint64_t index_pos, uint64_t count,
                     uint64_t i, uint64_t *offset) {
    w->count = 0;  // empty until the group reads whole
    if (!index_readable(sf, index_pos, count, i)) {
        return ZH_BAD_RECORD;
    }
    uint64_t group = i / index_group;
    zol2_err err = read_group(sf, index_pos, count, group, w->raw);
    if (err != 0) {
        return err;
    }
    // Set only after the checksum matched, so a window with a nonzero count describes a whole,
    // checked group in raw.
    w->index_pos = index_pos;
    w->count = count;
    w->group = group;
    *offset = get64(w->raw + 8 * (i % index_group));
    return 0;
}

// Decodes the record header only. That key and value fit in the file is tested, but their
// checksums are not.
zol2_err read_record(const store_file &sf, uint64_t offset, record *r) {
    // An offset below header_size would take the file header for a record. The comparison with
    // sf.size has to come before the subtraction, which could wrap otherwise.
    if (offset < header_size || offset > sf.size || sf.size - offset < record_header_size) {
        return ZH_BAD_RECORD;
    }
    unsigned char raw[record_header_size];
    const unsigned char *p = raw;
    zol2_err err = read_span(sf, offset, sizeof raw, raw, &p);
    if (err != 0) {
        return err;
    }
    return decode_in(p, offset, sf.size, r);
}

namespace {

// read_record, telling where the record lies: when all of it (header, key
// and value) lies inside one cached block, *at points at it there and *pin
// holds the block; else *at is null and *pin holds nothing.
zol2_err read_record(const store_file &sf, uint64_t offset, record *r, block_pin *pin,
                     const unsigned char **at) {
    *at = nullptr;
    if (offset < header_size || offset > sf.size || sf.size - offset < record_header_size) {
        // The caller's pin may still hold the block of an earlier record, so it is let go on this
        // path too.
        unpin(sf, pin);
        return ZH_BAD_RECORD;
    }
    unsigned char raw[record_header_size];
    const unsigned char *p = raw;
    zol2_err err = read_span(sf, offset, sizeof raw, raw, &p, pin);
    if (err == 0) {
        err = decode_in(p, offset, sf.size, r);
    }
    // decode_record has put the record's end inside the file, so inside the
    // block it starts in is all that is left to see.
    if (err == 0 && p != raw && offset % block_size + (r->end() - offset) <= block_size) {
        *at = p;
    } else {
        // Reached on failure, when the header was copied to raw, or when the record runs over the
        // block's end, such as one of 120 bytes that starts 100 bytes before it. The hold is
        // dropped and read_entry fetches the key separately.
        unpin(sf, pin);
    }
    return err;
}

// Whether len bytes at offset lie inside the file, and buf has room for them.
zol2_err make_room(const store_file &sf, uint64_t offset, uint32_t len,
                   std::vector<unsigned char> *buf) {
    if (offset > sf.size || sf.size - offset < len) {
        return ZH_BAD_RECORD;
    }
    // The buffer grows but never shrinks, so one buffer can serve a whole walk. Its size does not
    // tell how many bytes in it are current; len does.
    try {
        // One spare byte so that data() is never null, even for length 0.
        if (buf->size() < size_t{len} + 1) {
            buf->resize(size_t{len} + 1);
        }
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    return 0;
}

}  // namespace

// *data points either into a cached block that pin holds or into buf, so it stays good only while
// the pin is kept and buf is left alone. The sum is computed on each call, also for cached bytes.
// A mismatch returns the code the caller chose in bad, and every failure releases the pin and
// leaves *data unset.
zol2_err read_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                      zol2_err bad, std::vector<unsigned char> *buf, block_pin *pin,
                      const unsigned char **data) {
    const unsigned char *p = nullptr;
    zol2_err err = make_room(sf, offset, len, buf);
    if (err == 0) {
        err = read_span(sf, offset, len, buf->data(), &p, pin);
    }
    if (err == 0 && checksum(p, len) != crc) {
        err = bad;
    }
    if (err != 0) {
        unpin(sf, pin);
        return err;
    }
    *data = p;
    return 0;
}

// This form copies, so the first len bytes of buf stay good whatever happens to the cache. On
// failure buf may hold bytes that did not pass.
zol2_err read_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                      zol2_err bad, std::vector<unsigned char> *buf) {
    zol2_err err = make_room(sf, offset, len, buf);
    if (err == 0) {
        err = read_cached(sf, offset, buf->data(), len);
    }
    if (err == 0 && checksum(buf->data(), len) != crc) {
        err = bad;
    }
    return err;
}

// Takes one of two ways to the key. If the whole record lies in one cached block, *key and *at
// point into it and buf is not used; otherwise *at is null and the key is read on its own, perhaps
// into buf.
zol2_err read_entry(const store_file &sf, uint64_t offset, record *r,
                    std::vector<unsigned char> *buf, block_pin *pin, const unsigned char **key,
                    const unsigned char **at) {
    zol2_err err = read_record(sf, offset, r, pin, at);
    if (err == 0 && *at != nullptr) {
        *key = *at + record_header_size;
        // Only the key's sum is checked here. The value lies in the same block behind the key, but
        // its sum has not been compared yet.
        return checksum(*key, r->key_len) == r->key_crc ? 0 : ZH_KEY_CRC;
    }
    if (err == 0) {
        err = read_checked(sf, r->key_offset(), r->key_len, r->key_crc, ZH_KEY_CRC, buf, pin, key);
    }
    return err;
}

namespace {

// True if a path has ".." among its '/'-separated components.
bool climbs(const char *path) {
    // Compares whole components, so "a/../b" and ".." count while "a..b" and "..." do not.
    for (const char *p = path;;) {
        const char *slash = std::strchr(p, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            return true;
        }
        if (slash == nullptr) {
            return false;
        }
        p = slash + 1;
    }
}

}  // namespace

// base is the page-aligned address mmap returned, not the pointer map_checked gave out, and size
// includes the bytes before the data. munmap needs exactly these two.
void file_view::unmap() {
    ::munmap(base, size);
    base = nullptr;
    size = 0;
}

// Maps the bytes instead of copying them, so *data is good only until v is released. Whatever v
// held before is released first, even if this call then fails.
zol2_err map_checked(const store_file &sf, uint64_t offset, uint32_t len, uint32_t crc,
                     zol2_err bad, file_view *v, const unsigned char **data) {
    v->release();
    // Touching a mapped page that lies wholly past the file's end raises SIGBUS, so the range is
    // tested before anything is mapped.
    if (offset > sf.size || sf.size - offset < len) {
        return ZH_BAD_RECORD;
    }
    static const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only page-aligned offsets. With 4096-byte pages, offset 10000 gives a start of
    // 8192 and a lead of 1808, and the data begins 1808 bytes into the mapping.
    uint64_t start = offset - offset % page;
    auto lead = static_cast<size_t>(offset - start);
    // Matters where size_t has 32 bits and lead plus a large len could wrap.
    if (len > SIZE_MAX - lead) {
        return ZH_NO_MEMORY;
    }
    size_t size = lead + len;
    // MAP_POPULATE loads the pages at once, as the checksum below reads all of them anyway.
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, sf.fd,
                     static_cast<off_t>(start));
    if (p == MAP_FAILED) {
        return errno == ENOMEM || errno == EOVERFLOW ? ZH_NO_MEMORY : ZH_IO;
    }
    v->base = p;
    v->size = size;
    const unsigned char *bytes = static_cast<const unsigned char *>(p) + lead;
    if (checksum(bytes, len) != crc) {
        // The mapping goes away again, so v never keeps bytes that failed their sum.
        v->release();
        return bad;
    }
    *data = bytes;
    return 0;
}

// The prefix decides the kind and is cut off: "volatile:a" becomes "/dev/shm/a", "volatile:/run/a"
// becomes "/run/a", and "readonly:d/a" becomes "d/a", relative to the working directory. A name
// without one of the prefixes is ZH_BAD_NAME. The outputs are written only on success.
zol2_err resolve_name(const char *name, std::string *path, name_kind *kind) {
    if (name == nullptr) {
        return ZH_BAD_ARG;
    }
    static constexpr struct {
        const char *prefix;
        name_kind kind;
    } prefixes[] = {{"volatile:", name_kind::volatile_store},
                    {"nonvolatile:", name_kind::nonvolatile},
                    {"readonly:", name_kind::readonly}};
    for (const auto &p : prefixes) {
        size_t n = std::strlen(p.prefix);
        if (std::strncmp(name, p.prefix, n) != 0) {
            continue;
        }
        const char *rest = name + n;
        if (*rest == '\0') {
            return ZH_BAD_NAME;
        }
        // A volatile name stays in the volatile directory, or in the one
        // its absolute path names.
        if (p.kind == name_kind::volatile_store && climbs(rest)) {
            return ZH_NAME_ESCAPES;
        }
        *kind = p.kind;
        if (p.kind == name_kind::volatile_store && rest[0] != '/') {
            *path = std::string("/dev/shm/") + rest;
        } else {
            *path = rest;
        }
        return 0;
    }
    return ZH_BAD_NAME;
}

}  // namespace zol2host
