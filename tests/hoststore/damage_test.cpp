// Damaged, truncated and foreign files: a clear code at open, and a damaged
// record fails only its own reads while the walk goes on.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "store_file.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;
using bytes = std::vector<unsigned char>;

namespace {

// The kv cases of damage aim at k2-key, the middle record, so an intact entry on either side shows
// whether the walk recovers. It is also entry 1 of the base index, the one the index cases
// rewrite.
constexpr const char *kv_desc = R"(kind kv
entry "k1" "value-one"
entry "k2-key" "value-two"
entry "k3" "value-three"
)";

// The checksum at byte 84 covers bytes 0 to 83 and not itself. Call this after the last header
// edit; otherwise the open stops at ZH_HEADER_CRC and the check a case is aimed at is not reached.
void fix_header_crc(bytes &b) {
    zol2host::put32(b.data() + 84, zol2host::crc32(0, b.data(), 84));
}

// A record header has its own checksum at offset 32, over the 32 bytes before it. Key and value
// bytes lie outside that range, so a changed length field needs this call and a changed key or
// value byte does not.
void fix_record_crc(bytes &b, size_t record) {
    zol2host::put32(b.data() + record + 32, zol2host::crc32(0, b.data() + record, 32));
}

// Offset of the record whose key is text.
size_t record_of(const bytes &b, const std::string &key) {
    // The key bytes follow the record header directly, so stepping back by the header size gives
    // the record's start. This holds only if the match is the key itself, so the text must not
    // also occur in a value.
    return find_unique(b, key) - zol2host::record_header_size;
}

// Writes good, damaged, as dir/bad; returns the path and the damaged bytes.
std::string write_damaged(const scratch_dir &dir, const bytes &good,
                          const std::function<void(bytes &)> &damage, bytes *out) {
    *out = good;
    // The damage is done to the copy, so good stays intact for the next case.
    damage(*out);
    std::string path = dir / "bad";
    write_bytes(path, *out);
    return path;
}

// Position of index entry i of the base index.
size_t base_entry(const bytes &b, size_t i) {
    // Header byte 48 holds the file offset of the base index, whose entries are 8-byte record
    // offsets. Entry 1 therefore lies 8 bytes into the index.
    return static_cast<size_t>(zol2host::get64(b.data() + 48)) + 8 * i;
}

TEST(Damage, FilesThatDoNotOpen) {
    scratch_dir dir;
    build(kv_desc, dir / "good");
    const bytes good = read_bytes(dir / "good");
    // The 5-byte file of x's expects ZH_BAD_MAGIC although it is shorter than a header, while an
    // empty file, or a good one cut to 40 bytes, counts as truncated.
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
             std::string text(200, 'x');
             b.assign(text.begin(), text.end());
         },
         ZH_BAD_MAGIC},
        {"header byte flipped", [](bytes &b) { b[13] ^= 0x01; }, ZH_HEADER_CRC},
        {"later format",
         [](bytes &b) {
             b[8] = 2;
             fix_header_crc(b);
         },
         ZH_BAD_VERSION},
        {"unknown type",
         [](bytes &b) {
             b[12] = 3;
             fix_header_crc(b);
         },
         ZH_CORRUPT},
        {"view flag on a shared-database type",
         [](bytes &b) {
             // Both fields are set before a single reseal, so it is the combination that the open
             // has to refuse, not a stale checksum.
             b[12] = 4;
             b[16] = 1;
             fix_header_crc(b);
         },
         ZH_CORRUPT},
        {"index count past the end",
         [](bytes &b) {
             // Entries take 8 bytes each, so a count of 2^40 asks for 2^43 bytes of index, far
             // more than the file has. The product still fits in 64 bits.
             zol2host::put64(b.data() + 56, uint64_t{1} << 40);
             fix_header_crc(b);
         },
         ZH_TRUNCATED},
        {"index offset inside the header",
         [](bytes &b) {
             // Offset 8 exists in the file but belongs to the header, hence ZH_CORRUPT. An offset
             // beyond the end, as in the next case, gives ZH_TRUNCATED.
             zol2host::put64(b.data() + 48, 8);
             fix_header_crc(b);
         },
         ZH_CORRUPT},
        {"index offset past the end",
         [](bytes &b) {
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
        int32_t uuid = 1234;
        // Cleared because the failed open has just left the expected code in err; a
        // zol2_get_zoltype that set nothing would otherwise pass the check below.
        err = 0;
        EXPECT_EQ(zol2_get_zoltype(uri.c_str(), &uuid, &err), 0);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        EXPECT_EQ(read_bytes(path), b) << "a failed open changed the file";
    }
}

TEST(Damage, ARecordFailsAloneAndTheWalkGoesOn) {
    scratch_dir dir;
    build(kv_desc, dir / "good");
    const bytes good = read_bytes(dir / "good");
    // The two index cases reseal nothing, yet the open must succeed and the damage show only as
    // one record out of bounds. An entry of size - 10 points inside the file but leaves 10 bytes,
    // too few for a record header.
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        const char *walk;
        const char *fetch_k2;
    } cases[] = {
        {"key byte", [](bytes &b) { b[find_unique(b, "k2-key") + 3] ^= 0x20; },
         "\"k1\" \"value-one\"\n! key checksum mismatch\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "key checksum mismatch"},
        {"value byte", [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; },
         "\"k1\" \"value-one\"\n\"k2-key\" ! value checksum mismatch\n\"k3\" \"value-three\"\n"
         "end: end of store\n",
         "value checksum mismatch"},
        {"record header", [](bytes &b) { b[record_of(b, "k2-key") + 8] ^= 0x01; },
         "\"k1\" \"value-one\"\n! record checksum mismatch\n\"k3\" \"value-three\"\nend: end "
         "of store\n",
         "record checksum mismatch"},
        {"value length past the end",
         [](bytes &b) {
             size_t r = record_of(b, "k2-key");
             // 0x7FFFFFFF is 2147483647 bytes, far beyond this small file. With the record
             // checksum redone the header passes that check, and the length has to be caught by
             // the bounds.
             zol2host::put32(b.data() + r + 8, 0x7FFFFFFF);
             fix_record_crc(b, r);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "record out of bounds"},
        {"length with the top bit set",
         [](bytes &b) {
             size_t r = record_of(b, "k2-key");
             // The real key length is 6, here with bit 31 set as well. A reader that masked off
             // the top bit would see 6 and accept the record.
             zol2host::put32(b.data() + r + 4, 0x80000006u);
             fix_record_crc(b, r);
         },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "record out of bounds"},
        {"index entry past the end",
         [](bytes &b) { zol2host::put64(b.data() + base_entry(b, 1), b.size() - 10); },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "record out of bounds"},
        {"index entry inside the header",
         [](bytes &b) { zol2host::put64(b.data() + base_entry(b, 1), 0); },
         "\"k1\" \"value-one\"\n! record out of bounds\n\"k3\" \"value-three\"\nend: end of "
         "store\n",
         "record out of bounds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b;
        std::string path = write_damaged(dir, good, c.damage, &b);
        zol2_err err = 0;
        zol2_handle h =
            zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
        ASSERT_EQ(err, 0) << nimr2str(err);
        // How much is lost depends on the damage: with a bad value the key is still printed before
        // the error, with a bad key or record header the error stands alone.
        EXPECT_EQ(walk(h), c.walk);
        std::string k2 = "k2-key";
        // The datum points into k2, so the string must outlive the fetch. The length 6 leaves out
        // the terminating zero.
        datum key{reinterpret_cast<unsigned char *>(k2.data()), 6};
        // The fetch must report the damage and not a missing key, even where the stored key now
        // reads k2-Key (k XOR 0x20 gives K).
        EXPECT_EQ(zol2_fetch(h, &key, &err), nullptr);
        EXPECT_STREQ(nimr2str(err), c.fetch_k2);
        zol2_close(h);
    }
}

TEST(Damage, ViewRecordInAMergedWalk) {
    scratch_dir dir;
    std::string path = dir / "v";
    // The base holds a and c, the view b and d, so the merged order takes records from each side
    // in turn and the damaged b falls between two base records.
    build(
        "kind kv\nentry \"a\" \"base-a\"\nentry \"c\" \"base-c\"\nview\nentry \"b\" \"view-b\"\n"
        "entry \"d\" \"view-d\"\n",
        path);
    bytes b = read_bytes(path);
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

TEST(Damage, VersionRecordsAndSharedDatabaseKeys) {
    scratch_dir dir;
    std::string path = dir / "good";
    build(
        "kind rux4\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
        "version 3 \"third-ver\"\nkey \"key-b\"\nversion 9 \"b-ver\"\nkey \"key-c\"\n"
        "version 1 \"c-live\"\nversion 2 \"c-newest\"\n",
        path);
    const bytes good = read_bytes(path);
    // A damaged older version changes the versions text but not merged, which shows the newest
    // version of each key. When the newest is damaged, merged leaves the key out: key-c does not
    // fall back to c-live.
    struct {
        const char *name;
        // In a version record the value directly follows the header, so the version header case
        // steps back from the value text, where record_of steps back from a key.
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
             // Offset 24 of a key's record holds the position of its version index, and b.size()
             // is the first offset past the end. The key stays readable, so key-b is still
             // printed, with one error in place of its versions.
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
        std::string uri = "readonly:" + write_damaged(dir, good, c.damage, &b);
        zol2_err err = 0;
        uint32_t token = 0;
        uint32_t commit = 0;
        zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
        ASSERT_EQ(err, 0) << nimr2str(err);
        EXPECT_EQ(walk_versions(h), c.versions);
        zol2_close(h);
        ASSERT_EQ(rux_open(uri.c_str(), 1, 0, 0, 0), 0);
        EXPECT_EQ(walk_merged(uri.c_str()), c.merged);
    }
}

}  // namespace
