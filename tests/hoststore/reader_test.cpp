// Damaged, truncated and foreign files: a clear code at open, and a damaged
// record fails only its own reads while the walk goes on.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "store_desc.h"
#include "store_file.h"
#include "store_verify.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;
using bytes = std::vector<unsigned char>;

namespace {

// Writes good, damaged, as dir/bad; returns the path and the damaged bytes.
std::string write_damaged(const scratch_dir &dir, const bytes &good,
                          const std::function<void(bytes &)> &damage, bytes *out) {
    *out = good;
    // The damage works on a copy, so the caller's good bytes stay intact and each case of a table
    // starts from the same undamaged store.
    damage(*out);
    std::string path = dir / "bad";
    // The file name is fixed, so a later case in the same directory writes over this one; the
    // damaged bytes also go back through out for comparison.
    write_bytes(path, *out);
    return path;
}

// Both readings of a shared-database store: every version through the
// token view, and the merged view.
void expect_rux_walks(const std::string &uri, const std::string &versions,
                      const std::string &merged) {
    zol2_err err = 0;
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
    // A fatal assertion in this helper ends only the helper, so the loop in the calling test still
    // goes on to its next case.
    ASSERT_EQ(err, 0) << nimr2str(err);
    EXPECT_EQ(walk_versions(h), versions);
    zol2_close(h);
    // The merged reading is found by the store's name, not by the handle above, so rux_open has to
    // succeed before walk_merged is called with the same uri.
    ASSERT_EQ(rux_open(uri.c_str(), 1, 0, 0, 0), 0);
    EXPECT_EQ(walk_merged(uri.c_str()), merged);
}

// Position of index entry i of the base index.
size_t base_entry(const bytes &b, size_t i) {
    // The header holds the index's file offset as a u64 at byte 48, and each entry is an 8-byte
    // offset. An i equal to the entry count is allowed and gives the first byte after the entries,
    // where the index checksums begin: base_entry(b, 3) in a store of three.
    return static_cast<size_t>(zol2host::get64(b.data() + 48)) + 8 * i;
}

// Gives the base index checksums that match its (changed) entries, as a
// faulty writer would.
void seal_base(bytes &b) {
    // The entry count comes from the header's u64 at byte 56, so call this after changing entries
    // but with the header fields intact. Without it a changed entry would show up only as an index
    // checksum mismatch, and the order and bounds checks behind that would not be reached. Record
    // checksums and the header's own are left as they are.
    zol2host::seal_index(b.data() + base_entry(b, 0), zol2host::get64(b.data() + 56));
}

// Both positions are byte offsets in the file, not entry numbers, which lets the same helper serve
// the base index and a key's version index. The index checksums no longer match afterwards; the
// caller seals the index again.
void swap_entries(bytes &b, size_t at, size_t other) {
    for (size_t k = 0; k < 8; ++k) {
        std::swap(b[at + k], b[other + k]);
    }
}

// A fetch as one line: the value, or "! text" for a failure.
std::string fetch_line(zol2_handle h, const std::string &k) {
    // The datum wants a pointer to writable bytes, so the key is copied into a local string that
    // outlives the fetch.
    std::string copy = k;
    datum key{reinterpret_cast<unsigned char *>(copy.data()), static_cast<int32_t>(copy.size())};
    zol2_err err = 0;
    datum *value = zol2_fetch(h, &key, &err);
    // The error code is looked at only when the fetch gives null, so a failed fetch and a found
    // value cannot be confused in the expected text.
    return value == nullptr ? std::string("! ") + nimr2str(err) : render(value);
}

// Here the damage sits in the header or in the file's length, so the whole store is refused.
// Opening it and asking for its type must both give the same code, and neither may touch the file.
TEST(Damage, FilesThatDoNotOpen) {
    scratch_dir dir;
    build(zol2test::three_entries_kv_desc, dir / "good");
    const bytes good = read_bytes(dir / "good");
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        zol2_err code;
    } cases[] = {
        {"empty file", [](bytes &b) { b.clear(); }, ZH_TRUNCATED},
        {"cut inside the header", [](bytes &b) { b.resize(40); }, ZH_TRUNCATED},
        {"cut inside the index", [](bytes &b) { b.resize(b.size() - 4); }, ZH_TRUNCATED},
        {"short foreign file", [](bytes &b) { b.assign(5, 'x'); }, ZH_BAD_MAGIC},
        {"foreign file",
         [](bytes &b) {
             // Five foreign bytes and two hundred expect the same code, so a file that does not
             // begin like a store is called foreign whether short or long, while a real store cut
             // to 40 bytes counts as truncated.
             std::string text(200, 'x');
             b.assign(text.begin(), text.end());
         },
         ZH_BAD_MAGIC},
        {"header byte flipped", [](bytes &b) { b[13] ^= 0x01; }, ZH_HEADER_CRC},
        {"later format",
         [](bytes &b) {
             // Byte 8 holds the format version. The header checksum is made to match again, or
             // this would end as a header checksum failure like the flipped byte 13 above and the
             // version would not be judged.
             b[8] = 3;
             fix_header_crc(b);
         },
         ZH_BAD_VERSION},
        {"unknown type",
         [](bytes &b) {
             // Byte 12 holds the store type. With a matching checksum the only thing wrong is the
             // type value itself, which must come out as corrupt.
             b[12] = 3;
             fix_header_crc(b);
         },
         ZH_CORRUPT},
        {"view flag on a shared-database type",
         [](bytes &b) {
             // Both values can occur, only not together: byte 16 set to 1 marks a store with a
             // view, which a key-value store may have and type 4 may not.
             b[12] = 4;
             b[16] = 1;
             fix_header_crc(b);
         },
         ZH_CORRUPT},
        {"index count past the end",
         [](bytes &b) {
             // 2^40 entries of 8 bytes would need 2^43 bytes of index, far more than the file has,
             // so the index runs past the end and the store counts as truncated.
             zol2host::put64(b.data() + 56, uint64_t{1} << 40);
             fix_header_crc(b);
         },
         ZH_TRUNCATED},
        {"more entries than records could fill the file",
         [](bytes &b) {
             // The index fits, but each entry needs a record of its own too.
             zol2host::put64(b.data() + 48, zol2host::header_size);
             // Nine bytes for each entry pay for its 8-byte offset and a share of the checksums.
             // With 900 bytes after the header this claims 100 entries, whose offsets take 800, so
             // the index lies inside the file and only the limit on records can refuse it. That is
             // why a bad index is expected here and not a truncated store.
             zol2host::put64(b.data() + 56, (b.size() - zol2host::header_size) / 9);
             fix_header_crc(b);
         },
         ZH_BAD_INDEX},
        {"view entries beyond what the base leaves",
         [](bytes &b) {
             // The view flag makes the view's own offset and count at bytes 64 and 72 matter.
             b[16] = 1;
             zol2host::put64(b.data() + 64, zol2host::header_size);
             // The base already has 3 entries, so a view of max_entries - 2 brings the total to
             // max_entries + 1, one more than the file could hold. Either count alone would pass;
             // only the sum is too large.
             zol2host::put64(b.data() + 72, zol2host::max_entries(b.size()) - 2);
             fix_header_crc(b);
         },
         ZH_BAD_INDEX},
        {"index offset inside the header",
         [](bytes &b) {
             // Offset 8 lies within the file but on top of the header, so it is a bad index and
             // not a truncation.
             zol2host::put64(b.data() + 48, 8);
             fix_header_crc(b);
         },
         ZH_BAD_INDEX},
        {"index offset past the end",
         [](bytes &b) {
             // An offset of 2^62 lies beyond the end of the file, which counts as truncated,
             // unlike the offset inside the header above.
             zol2host::put64(b.data() + 48, uint64_t{1} << 62);
             fix_header_crc(b);
         },
         ZH_TRUNCATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b;
        std::string path = write_damaged(dir, good, c.damage, &b);
        std::string uri = "readonly:" + path;
        zol2_err err = 0;
        EXPECT_EQ(zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err), 0u);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        // The type query gets fresh values: err goes back to 0 so that the code left by the failed
        // open cannot satisfy the second check.
        int32_t uuid = 1234;
        err = 0;
        EXPECT_EQ(zol2_get_zoltype(uri.c_str(), &uuid, &err), 0);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        // The comparison is with the damaged bytes that were written, not with the good store they
        // came from.
        EXPECT_EQ(read_bytes(path), b) << "a failed open changed the file";
    }
}

// Each damaged store does open, and is then read in three ways: a walk over everything, a fetch of
// k2-key, where most of the damage is aimed, and a fetch of a key no entry holds. Three entries
// share one index checksum, so damage to the index that is not sealed again costs all of them and
// gives a single line, while damage to one record leaves its neighbours readable.
TEST(Damage, ARecordFailsAloneAndTheWalkGoesOn) {
    scratch_dir dir;
    build(zol2test::three_entries_kv_desc, dir / "good");
    const bytes good = read_bytes(dir / "good");
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        const char *walk;
        const char *fetch_k2;
    } cases[] = {
        {"index entry changed", [](bytes &b) { b[base_entry(b, 1)] ^= 0x04; },
         "! index checksum mismatch\nend: end of store\n", "! index checksum mismatch"},
        {"index checksum changed", [](bytes &b) { b[base_entry(b, 3)] ^= 0x01; },
         "! index checksum mismatch\nend: end of store\n", "! index checksum mismatch"},
        {"two entries swapped",
         [](bytes &b) {
             // The order becomes k2-key, k1, k3. The walk hands out k2-key, reports k1 as out of
             // order because it sorts before the key just given, and goes on with k3. A fetch of
             // k2-key still reports the order damage, though the walk could return it.
             swap_entries(b, base_entry(b, 0), base_entry(b, 1));
             seal_base(b);
         },
         "\"k2-key\" \"value-two\"\n! index out of order\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! index out of order"},
        {"an entry repeated",
         [](bytes &b) {
             // The index now names k1, k2-key and k2-key again, and nothing names k3 any more. The
             // second k2-key is not greater than the one before it, so it counts as out of order,
             // yet fetching k2-key still finds its value.
             std::memcpy(b.data() + base_entry(b, 2), b.data() + base_entry(b, 1), 8);
             seal_base(b);
         },
         "\"k1\" \"value-one\"\n\"k2-key\" \"value-two\"\n! index out of order\nend: end of "
         "store\n",
         "\"value-two\""},
        {"key byte", [](bytes &b) { b[find_unique(b, "k2-key") + 3] ^= 0x20; },
         "\"k1\" \"value-one\"\n! key checksum mismatch\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! key checksum mismatch"},
        {"value byte", [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; },
         "\"k1\" \"value-one\"\n\"k2-key\" ! value checksum mismatch\n\"k3\" \"value-three\"\n"
         "end: end of store\n",
         "! value checksum mismatch"},
        {"record header", [](bytes &b) { b[record_of(b, "k2-key") + 8] ^= 0x01; },
         "\"k1\" \"value-one\"\n! record checksum mismatch\n\"k3\" \"value-three\"\nend: end "
         "of store\n",
         "! record checksum mismatch"},
        {"value length past the end",
         [](bytes &b) {
             size_t r = record_of(b, "k2-key");
             // The u32 at byte 8 of a record is the value length. The record checksum is mended
             // next, since otherwise the damage would be reported as a checksum mismatch, as in
             // the case before, and the bounds check would go untried.
             zol2host::put32(b.data() + r + 8, 0x7FFFFFFF);
             fix_record_crc(b, r);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! record out of bounds"},
        {"length with the top bit set",
         [](bytes &b) {
             size_t r = record_of(b, "k2-key");
             // The u32 at byte 4 is the key length, and k2-key has 6 bytes, so the low bits are
             // still right. A reader that dropped the top bit would accept the record; it has to
             // be refused as out of bounds.
             zol2host::put32(b.data() + r + 4, 0x80000006u);
             fix_record_crc(b, r);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! record out of bounds"},
        {"index entry past the end",
         [](bytes &b) {
             // Ten bytes before the end there is no room for even a record header, so the header
             // must not be read before its own bounds are checked.
             zol2host::put64(b.data() + base_entry(b, 1), b.size() - 10);
             seal_base(b);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! record out of bounds"},
        {"index entry inside the header",
         [](bytes &b) {
             // Offset 0 is the file's header, and no record can start there.
             zol2host::put64(b.data() + base_entry(b, 1), 0);
             seal_base(b);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "! record out of bounds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b;
        std::string path = write_damaged(dir, good, c.damage, &b);
        zol2_err err = 0;
        zol2_handle h =
            zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
        ASSERT_EQ(err, 0) << nimr2str(err);
        EXPECT_EQ(walk(h), c.walk);
        // This must agree with the walk except where order is at stake: the swapped entries lose
        // the fetch but not the walk.
        EXPECT_EQ(fetch_line(h, "k2-key"), c.fetch_k2);
        // A key that no entry holds: "no such key" only when every key can be
        // read in order; else the first damage, as the walk met it.
        std::string w = "\n";
        // The newline put in front lets a failure on the walk's very first line be found by the
        // same search as one further down.
        w += c.walk;
        // Only lines that begin with "! " count, meaning the key itself could not be read. A line
        // such as "k2-key" ! value checksum mismatch has a readable key, so it does not stop the
        // search from saying that k0 does not exist.
        size_t bad = w.find("\n! ");
        // bad is the newline before the failure, so the text starts at bad + 1 and ends before the
        // next newline. For the damaged key byte this cuts out "! key checksum mismatch".
        EXPECT_EQ(fetch_line(h, "k0"), bad == std::string::npos
                                           ? "! no such key"
                                           : w.substr(bad + 1, w.find('\n', bad + 1) - bad - 1));
        zol2_close(h);
    }
}

// Records that overlap are damage of the later one, read no further than
// its header, so a crafted store costs no more than its bytes.
TEST(Damage, OverlappingRecordsFailTheLaterOnes) {
    scratch_dir dir;
    bytes b = overlapping_store(4);
    write_bytes(dir / "o", b);
    // The first record starts right after the file header, and its value follows the record header
    // and the four bytes of the key k000.
    size_t value = zol2host::header_size + zol2host::record_header_size + 4;
    std::string first =
        "\"k000\" " +
        render(b.data() + value, static_cast<int32_t>(zol2host::get64(b.data() + 48) - value)) +
        "\n";
    zol2_err err = 0;
    zol2_handle h =
        zol2_open(("readonly:" + dir / "o").c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0) << nimr2str(err);
    // The first value runs up to the index, so the other three records lie inside it. Each gives
    // one short failure line in place of the bytes it shares.
    EXPECT_EQ(walk(h), first +
                           "! index out of order\n! index out of order\n! index out of order\n"
                           "end: end of store\n");
    EXPECT_EQ(fetch_line(h, "k002"), "! index out of order");
    // The prefix "k000" with its quotes and the space is 7 characters, and the line ends in a
    // newline, so taking size - 8 characters from position 7 leaves just the value.
    EXPECT_EQ(fetch_line(h, "k000"), first.substr(7, first.size() - 8));
    zol2_close(h);
    // Verify works without a callback too; its return value is then the only report.
    EXPECT_EQ(zol2host::store_verify(dir / "o", nullptr), ZH_INDEX_ORDER);
}

// Base and view entries are interleaved by key into one walk: a and c come from the base, b and d
// from the view. Damage to a view record must fail that key at its own place in the order and not
// disturb the base entries around it.
TEST(Damage, ViewRecordInAMergedWalk) {
    scratch_dir dir;
    std::string path = dir / "v";
    build(
        "kind kv\nentry \"a\" \"base-a\"\nentry \"c\" \"base-c\"\nview\nentry \"b\" \"view-b\"\n"
        "entry \"d\" \"view-d\"\n",
        path);
    bytes b = read_bytes(path);
    // Only the value is hit, so the walk can still name the key b before the failure.
    b[find_unique(b, "view-b")] ^= 0x01;
    write_bytes(path, b);
    zol2_err err = 0;
    zol2_handle h =
        zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(walk(h),
              "\"a\" \"base-a\"\n\"b\" ! value checksum mismatch\n\"c\" \"base-c\"\n"
              "\"d\" \"view-d\"\nend: end of store\n");
    zol2_close(h);
}

// The version walk shows which record is damaged, while the merged view shows only what that means
// for a key. Damage to an older version leaves the merged view unchanged. When the newest version
// is unreadable the key is left out altogether: key-c must not fall back to "c-live", which would
// pass off an outdated value as current.
TEST(Damage, VersionRecordsAndSharedDatabaseKeys) {
    scratch_dir dir;
    std::string path = dir / "good";
    build(
        "kind rux4\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
        "version 3 \"third-ver\"\nkey \"key-b\"\nversion 9 \"b-ver\"\nkey \"key-c\"\n"
        "version 1 \"c-live\"\nversion 2 \"c-newest\"\n",
        path);
    const bytes good = read_bytes(path);
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        const char *versions;
        const char *merged;
    } cases[] = {
        {"version value", [](bytes &b) { b[find_unique(b, "second-ver")] ^= 0x01; },
         "key \"key-a\"\n  1 \"first-ver\"\n  ! version checksum mismatch\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
         "key \"key-c\"\n  1 \"c-live\"\n  2 \"c-newest\"\n  end: no more versions\n"
         "end: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-b\" \"b-ver\"\n\"key-c\" \"c-newest\"\nend: end of "
         "store\n"},
        {"version header",
         [](bytes &b) { b[find_unique(b, "first-ver") - zol2host::record_header_size] ^= 1; },
         "key \"key-a\"\n  ! version checksum mismatch\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
         "key \"key-c\"\n  1 \"c-live\"\n  2 \"c-newest\"\n  end: no more versions\n"
         "end: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-b\" \"b-ver\"\n\"key-c\" \"c-newest\"\nend: end of "
         "store\n"},
        {"newest version", [](bytes &b) { b[find_unique(b, "c-newest")] ^= 0x01; },
         "key \"key-a\"\n  1 \"first-ver\"\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
         "key \"key-c\"\n  1 \"c-live\"\n  ! version checksum mismatch\n"
         "  end: no more versions\nend: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-b\" \"b-ver\"\nend: end of store\n"},
        {"key bytes", [](bytes &b) { b[find_unique(b, "key-b")] ^= 0x01; },
         "key \"key-a\"\n  1 \"first-ver\"\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\n! key checksum mismatch\n"
         "key \"key-c\"\n  1 \"c-live\"\n  2 \"c-newest\"\n  end: no more versions\n"
         "end: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-c\" \"c-newest\"\nend: end of store\n"},
        {"version index past the end",
         [](bytes &b) {
             size_t r = record_of(b, "key-b");
             // The u64 at byte 24 of a key record is the offset of its version index. The key's
             // own bytes are still good, so the version walk names key-b and then fails inside it,
             // and the merged view drops the key.
             zol2host::put64(b.data() + r + 24, b.size());
             fix_record_crc(b, r);
         },
         "key \"key-a\"\n  1 \"first-ver\"\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  ! version checksum mismatch\n"
         "  end: no more versions\nkey \"key-c\"\n  1 \"c-live\"\n  2 \"c-newest\"\n  end: no more "
         "versions\n"
         "end: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-c\" \"c-newest\"\nend: end of store\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b;
        expect_rux_walks("readonly:" + write_damaged(dir, good, c.damage, &b), c.versions,
                         c.merged);
    }
}

}  // namespace

namespace {

TEST(Damage, ChecksumIsTheSameOnEveryMachine) {
    // Published values of the 32-bit multiply-rotate hash, and lengths that
    // reach every tail of the word loop.
    struct {
        std::string in;
        uint32_t seed;
        uint32_t sum;
    } cases[] = {
        {"", 0, 0x02CC5D05u},
        {"a", 0, 0x550D7456u},
        {"abc", 0, 0x32D153FFu},
        {"Nobody inspects the spammish repetition", 0, 0xE2293B2Fu},
    };
    // The longest input has 39 bytes: two stripes of 16, one 4-byte word and 3 single bytes, so it
    // passes through every stage of the sum.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(zol2host::checksum(reinterpret_cast<const unsigned char *>(c.in.data()),
                                     c.in.size(), c.seed),
                  c.sum);
    }
}

// Adding data in pieces must give the same sum as one call over the whole, wherever the cuts fall,
// since a caller may hand over its bytes in buffers of any size.
TEST(Damage, ChecksumInPiecesIsTheSameAtEverySplit) {
    // Lengths across the 16-byte stripes and every tail; each split into
    // two and three pieces, and into single bytes, against the whole.
    std::vector<unsigned char> data(70);
    // A fixed start value makes the bytes the same on every run, so a failure can be repeated. The
    // multiplication wraps, which is well defined for unsigned numbers.
    uint32_t x = 12345;
    for (unsigned char &b : data) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, as the low bits of such a generator repeat after a
        // short period.
        b = static_cast<unsigned char>(x >> 16);
    }
    for (uint32_t seed : {0u, 0x9E3779B1u}) {
        for (size_t n = 0; n <= data.size(); ++n) {
            uint32_t whole = zol2host::checksum(data.data(), n, seed);
            for (size_t a = 0; a <= n; ++a) {
                // Every second cut is tried for lengths below 40, and every seventh above that to
                // limit the work: for n = 70 and a = 0, b takes 11 values and not 71. When b
                // equals a the middle piece is empty, which must leave the state unchanged.
                for (size_t b = a; b <= n; b += (n < 40 ? 1 : 7)) {
                    zol2host::checksum_state c;
                    zol2host::checksum_begin(&c, seed);
                    zol2host::checksum_add(&c, data.data(), a);
                    zol2host::checksum_add(&c, data.data() + a, b - a);
                    zol2host::checksum_add(&c, data.data() + b, n - b);
                    ASSERT_EQ(zol2host::checksum_end(c), whole)
                        << "n " << n << " split at " << a << " and " << b << " seed " << seed;
                }
            }
            zol2host::checksum_state c;
            zol2host::checksum_begin(&c, seed);
            for (size_t i = 0; i < n; ++i) {
                // A 16-byte stripe is complete only after sixteen of these calls, so the state has
                // to carry a partly filled stripe from one call to the next.
                zol2host::checksum_add(&c, data.data() + i, 1);
            }
            ASSERT_EQ(zol2host::checksum_end(c), whole) << "n " << n << " byte by byte";
        }
    }
}
// Index checksums cover groups of 64 entries, so 130 entries make the groups 0 to 63, 64 to 127
// and 128 to 129. Damage to one entry costs its whole group, since none of the group's offsets can
// be relied on, but it is reported once and the groups on both sides stay readable.
TEST(Damage, ADamagedIndexGroupIsOneFailureAndTheRestDumps) {
    scratch_dir dir;
    std::string desc = "kind kv\n";
    std::string expected;
    for (int i = 0; i < 130; ++i) {
        char key[8];
        // The zero-padded number makes key order the same as number order, so entry i of the index
        // is the key numbered i.
        std::snprintf(key, sizeof key, "k%03d", i);
        desc += std::string("entry \"") + key + "\" \"v\"\n";
        if (i < 64 || i >= 128) {
            expected += std::string("\"") + key + "\" \"v\"\n";
        }
        // The whole middle group is expected as this single line, placed where its first key would
        // have stood.
        if (i == 64) {
            expected += "! index checksum mismatch\n";
        }
    }
    std::string path = dir / "s";
    build(desc, path);
    bytes b = read_bytes(path);
    // Entry 100 belongs to the middle group. The index is deliberately not sealed again.
    b[base_entry(b, 100)] ^= 0x10;
    write_bytes(path, b);
    zol2_err err = 0;
    zol2_handle h =
        zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0) << nimr2str(err);
    EXPECT_EQ(walk(h), expected + "end: end of store\n");
    // Searches step around the damaged group; only its own keys are lost.
    for (const char *k : {"k000", "k063", "k128", "k129"}) {
        EXPECT_EQ(fetch_line(h, k), "\"v\"") << k;
    }
    // k0999 is in no entry, but it would sort between k099 and k100, inside the damaged group.
    // Whether it exists cannot be known, so the checksum failure is expected and not "no such
    // key".
    for (const char *k : {"k064", "k100", "k127", "k0999"}) {
        EXPECT_EQ(fetch_line(h, k), "! index checksum mismatch") << k;
    }
    zol2_close(h);
    // Every key in store order, as the re-fetch pass asks for them: each one
    // after the last found, into the damaged group, through it and past it.
    h = zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    // The store is opened anew, so nothing the earlier searches left in the old handle can affect
    // this pass.
    ASSERT_EQ(err, 0) << nimr2str(err);
    std::string in_order;
    std::string want;
    for (int i = 0; i < 130; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        // All 130 fetches use one handle in ascending order, and each of the 64 lost keys must
        // report the failure for itself, unlike the walk with its single line.
        in_order += fetch_line(h, key) + "\n";
        want += i < 64 || i >= 128 ? "\"v\"\n" : "! index checksum mismatch\n";
    }
    EXPECT_EQ(in_order, want);
    zol2_close(h);
}

// The view hides b from the base as long as both are met in order. A base that yields b late could
// slip it past that match, so the late entry has to be an error and not the old value "base-b".
TEST(Damage, ABaseOutOfOrderNeverRevivesADeletedViewKey) {
    scratch_dir dir;
    std::string path = dir / "v";
    build(
        "kind kv\nentry \"a\" \"base-a\"\nentry \"b\" \"base-b\"\nentry \"c\" \"base-c\"\n"
        "view\ndeleted \"b\"\n",
        path);
    bytes b = read_bytes(path);
    // The base order becomes a, c, b. The walk gives a, the view's deletion of b, then c, and when
    // the base comes to b after c it reports the order damage.
    swap_entries(b, base_entry(b, 1), base_entry(b, 2));
    seal_base(b);
    write_bytes(path, b);
    zol2_err err = 0;
    zol2_handle h =
        zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(walk(h),
              "\"a\" \"base-a\"\n\"b\" (deleted)\n\"c\" \"base-c\"\n! index out of order\n"
              "end: end of store\n");
    zol2_close(h);
}

// The same two readings as above, for damage to a version index whose checksums mostly still
// match. It takes the order of the versions, and the part of the file that belongs to each key, to
// notice that something is wrong.
TEST(Damage, VersionsOutOfOrder) {
    scratch_dir dir;
    std::string path = dir / "good";
    build(
        "kind rux4\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
        "version 3 \"third-ver\"\nkey \"key-b\"\nversion 9 \"b-ver\"\n",
        path);
    const bytes good = read_bytes(path);
    // The version index of key-a: its three offsets, then their checksum.
    size_t key_a = record_of(good, "key-a");
    auto vindex = static_cast<size_t>(zol2host::get64(good.data() + key_a + 24));
    // The offset is captured by value and the count is fixed at three, so this seals key-a's index
    // only. The last case leaves it out on purpose to get a plain checksum mismatch.
    auto seal = [vindex](bytes &b) { zol2host::seal_index(b.data() + vindex, 3); };
    // The bytes from key-a's first value up to its version index, as a
    // stretched first version would hand them out.
    auto v1 = static_cast<size_t>(zol2host::get64(good.data() + vindex));
    const size_t v1_value = v1 + zol2host::record_header_size;
    const std::string stretched =
        render(good.data() + v1_value, static_cast<int32_t>(vindex - v1_value));
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        std::string versions;
        const char *merged;
    } cases[] = {
        {"versions 2 1 2",
         [&](bytes &b) {
             // The swap gives 2 1 3, and copying the first entry over the third gives 2 1 2.
             // Version 2 is handed out; 1 and the second 2 are not greater than it, so both fail.
             swap_entries(b, vindex, vindex + 8);
             std::memcpy(b.data() + vindex + 16, b.data() + vindex, 8);
             seal(b);
         },
         "key \"key-a\"\n  2 \"second-ver\"\n  ! index out of order\n  ! index out of order\n"
         "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
         "end: end of store\n",
         // The newest does not end where the index begins: left out.
         "\"key-b\" \"b-ver\"\nend: end of store\n"},
        {"one version repeated",
         [&](bytes &b) {
             std::memcpy(b.data() + vindex + 8, b.data() + vindex, 8);
             std::memcpy(b.data() + vindex + 16, b.data() + vindex, 8);
             seal(b);
         },
         "key \"key-a\"\n  1 \"first-ver\"\n  ! index out of order\n  ! index out of order\n"
         "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
         "end: end of store\n",
         "\"key-b\" \"b-ver\"\nend: end of store\n"},
        // Every checksum matches, but key-b's versions are key-a's: each
        // key may read only its own part of the file.
        {"second key pointing at the first key's version index",
         [&](bytes &b) {
             size_t r = record_of(b, "key-b");
             // The count at byte 20 is changed along with the index offset at byte 24, so key-b
             // describes key-a's index exactly and no count or checksum gives it away.
             zol2host::put32(b.data() + r + 20, 3);
             zol2host::put64(b.data() + r + 24, vindex);
             fix_record_crc(b, r);
         },
         "key \"key-a\"\n  1 \"first-ver\"\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  ! version checksum mismatch\n"
         "  end: no more versions\nend: end of store\n",
         "\"key-a\" \"third-ver\"\nend: end of store\n"},
        {"second key's version pointing at the first key's version",
         [&](bytes &b) {
             size_t r = record_of(b, "key-b");
             auto own = static_cast<size_t>(zol2host::get64(b.data() + r + 24));
             // Byte 16 of key-a's index is its third entry, so key-b's only version now leads to
             // "third-ver". Sealing key-b's own index leaves the foreign position as the only
             // fault.
             zol2host::put64(b.data() + own, zol2host::get64(b.data() + vindex + 16));
             zol2host::seal_index(b.data() + own, 1);
         },
         "key \"key-a\"\n  1 \"first-ver\"\n  2 \"second-ver\"\n  3 \"third-ver\"\n"
         "  end: no more versions\nkey \"key-b\"\n  ! version checksum mismatch\n"
         "  end: no more versions\nend: end of store\n",
         "\"key-a\" \"third-ver\"\nend: end of store\n"},
        // A version record stretched over the next ones, its checksums made
        // to match: they lie inside it and are not read a second time.
        {"first version's record holding the others",
         [&](bytes &b) {
             // Version 1's length now reaches to the start of the index, so its value takes in the
             // records of versions 2 and 3.
             zol2host::put32(b.data() + v1 + 8, static_cast<uint32_t>(vindex - v1_value));
             // The value checksum at byte 16 is part of the record header, so it has to be set
             // before the header's own checksum is computed below. The merged view still gives
             // "third-ver", because the newest record itself is untouched.
             zol2host::put32(b.data() + v1 + 16,
                             zol2host::checksum(b.data() + v1_value, vindex - v1_value));
             fix_record_crc(b, v1);
         },
         "key \"key-a\"\n  1 " + stretched +
             "\n  ! index out of order\n  ! index out of order\n"
             "  end: no more versions\nkey \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\n"
             "end: end of store\n",
         "\"key-a\" \"third-ver\"\n\"key-b\" \"b-ver\"\nend: end of store\n"},
        {"version index changed", [&](bytes &b) { b[vindex + 9] ^= 0x01; },
         "key \"key-a\"\n  ! index checksum mismatch\n  end: no more versions\n"
         "key \"key-b\"\n  9 \"b-ver\"\n  end: no more versions\nend: end of store\n",
         "\"key-b\" \"b-ver\"\nend: end of store\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b;
        expect_rux_walks("readonly:" + write_damaged(dir, good, c.damage, &b), c.versions,
                         c.merged);
    }
}

}  // namespace

namespace {

// Every damage of a store file, one line each, as store_verify reports it.
std::string verify_lines(const std::string &path) {
    std::string out;
    zol2_err first = zol2host::store_verify(path, [&](const zol2host::store_damage &d) {
        // The names are looked up by the number of the part, so they must stay in the order of its
        // enumeration: 0 file, 1 base, 2 view.
        static const char *parts[] = {"file", "base", "view"};
        out += parts[static_cast<int>(d.part)];
        // no_entry marks damage that belongs to no single entry, such as a truncated file; the
        // number is then left out. The version number below follows the same rule.
        if (d.entry != zol2host::no_entry) {
            out += ' ';
            out += std::to_string(d.entry);
        }
        if (d.version != zol2host::no_entry) {
            out += " version ";
            out += std::to_string(d.version);
        }
        out += ": ";
        out += nimr2str(d.code);
        out += '\n';
    });
    // The closing line shows the code that store_verify returns, which should be that of the first
    // damage reported, or success when there was none.
    return out + "first: " + nimr2str(first) + "\n";
}

TEST(Damage, VerifyReportsEveryDamageAndGoesOn) {
    scratch_dir dir;
    std::string kv = dir / "kv";
    build(
        "kind kv\nentry \"a\" \"val-a\"\nentry \"b\" \"val-b\"\nentry \"c\" \"val-c\"\n"
        "entry \"d\" \"val-d\"\nview\nentry \"b\" \"view-b\"\ndeleted \"e\"\n",
        kv);
    std::string rux = dir / "rux";
    build(
        "kind rux4\nkey \"k1\"\nversion 1 \"one\"\nversion 2 \"two\"\nkey \"k2\"\n"
        "version 5 \"five\"\n",
        rux);
    // An undamaged store gives the closing line alone, so the callback was not called at all.
    EXPECT_EQ(verify_lines(kv), "first: success\n");
    EXPECT_EQ(verify_lines(rux), "first: success\n");

    bytes b = read_bytes(kv);
    b[find_unique(b, "val-b")] ^= 1;
    // A key's bytes stand directly before its value, which makes the byte before "val-d" the whole
    // of this one-letter key.
    b[find_unique(b, "val-d") - 1] ^= 1;  // the key "d"
    size_t view_index = static_cast<size_t>(zol2host::get64(b.data() + 64));
    // Both view entries share one checksum group, so this costs the view as a whole and is
    // reported once, at entry 0.
    b[view_index] ^= 1;
    write_bytes(kv, b);
    // The base is checked before the view, so the value of b supplies the first code. Entries
    // count from zero: b is base 1 and d is base 3.
    EXPECT_EQ(verify_lines(kv),
              "base 1: value checksum mismatch\nbase 3: key checksum mismatch\n"
              "view 0: index checksum mismatch\nfirst: value checksum mismatch\n");

    b = read_bytes(rux);
    b[find_unique(b, "one")] ^= 1;
    b[find_unique(b, "five")] ^= 1;
    write_bytes(rux, b);
    EXPECT_EQ(verify_lines(rux),
              "base 0 version 0: version checksum mismatch\n"
              "base 1 version 0: version checksum mismatch\nfirst: version checksum mismatch\n");

    // The bytes still carry the two damaged versions from above, but a store cut short is refused
    // as a file, so no line about its records is expected.
    b.resize(b.size() - 3);
    write_bytes(rux, b);
    EXPECT_EQ(verify_lines(rux), "file: truncated store\nfirst: truncated store\n");
}

// Checking a store whole and printing it hold each key to its own part of
// the file, as the readers do: keys that share a version index would cost
// keys times versions.
TEST(Damage, KeysSharingOneVersionIndexAreFoundByVerifyAndPrint) {
    scratch_dir dir;
    std::string path = dir / "rux";
    build(
        "kind rux4\nkey \"k1\"\nversion 1 \"one\"\nversion 2 \"two\"\nkey \"k2\"\n"
        "version 5 \"five\"\nkey \"k3\"\nversion 6 \"six\"\n",
        path);
    bytes b = read_bytes(path);
    size_t k1 = record_of(b, "k1");
    for (const char *k : {"k2", "k3"}) {
        size_t r = record_of(b, k);
        // Twelve bytes cover the 4-byte version count at byte 20 and the 8-byte index offset at
        // byte 24, so k2 and k3 both claim the two versions of k1.
        std::memcpy(b.data() + r + 20, b.data() + k1 + 20, 12);  // count and index
        fix_record_crc(b, r);
    }
    write_bytes(path, b);
    // Each key that borrows the index gives one line, not one for each version it claims, and k1,
    // the rightful owner, gives none.
    EXPECT_EQ(verify_lines(path),
              "base 1 version 0: version checksum mismatch\n"
              "base 2 version 0: version checksum mismatch\nfirst: version checksum mismatch\n");
    // print stops at the first such key, without its end line.
    EXPECT_EQ(print_lines(path),
              "kind rux4\nparams 8 32 0x1e0000 0\ntoken 0 0\nkey \"k1\"\n"
              "version 1 \"one\"\nversion 2 \"two\"\nerror: " +
                  path + ": key# 2: version checksum mismatch\n");
}

}  // namespace
