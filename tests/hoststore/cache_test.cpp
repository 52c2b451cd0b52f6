// The block cache hands out bytes in place: what a handle hands out stays
// as it was while other reads fill the cache, records across block edges
// read whole, and damage on either side of an edge is still found.
#include <cstdio>
#include <string>
#include <vector>

#include "host_codes.h"
#include "nimr.h"
#include "store_file.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;
using bytes = std::vector<unsigned char>;

namespace {

// Keys and values whose lengths vary, so that record headers, keys and
// values start and end at every kind of place around block edges, in a
// store larger than the cache, of more blocks than it has slots and a set's
// worth to spare (about 940 KiB).
constexpr int entry_count = 4500;

std::string key_of(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", i);
    return std::string(k) + std::string(static_cast<size_t>(i % 23), 'q');
}

std::string value_of(int i) {
    std::string v = "v" + std::to_string(i) + ":";
    v += std::string(static_cast<size_t>((i * 37) % 301), static_cast<char>('a' + i % 26));
    return v;
}

std::string large_desc() {
    std::string d = "kind kv\n";
    for (int i = 0; i < entry_count; ++i) {
        d += "entry \"" + key_of(i) + "\" \"" + value_of(i) + "\"\n";
    }
    return d;
}

std::string expected_walk() {
    std::string out;
    for (int i = 0; i < entry_count; ++i) {
        out += "\"" + key_of(i) + "\" \"" + value_of(i) + "\"\n";
    }
    return out + "end: end of store\n";
}

zol2_handle open_read(const std::string &path) {
    zol2_err err = 0;
    zol2_handle h =
        zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1, nullptr, nullptr, &err);
    EXPECT_EQ(err, 0) << nimr2str(err);
    return h;
}

std::string fetched(zol2_handle h, const std::string &key) {
    std::string k = key;
    datum d{reinterpret_cast<unsigned char *>(k.data()), static_cast<int32_t>(k.size())};
    zol2_err err = 0;
    datum *v = zol2_fetch(h, &d, &err);
    return err != 0 ? std::string("! ") + nimr2str(err) : render(v);
}

}  // namespace

TEST(Cache, RecordsAcrossBlockEdgesReadWhole) {
    scratch_dir dir;
    build(large_desc(), dir / "s");
    zol2_handle h = open_read(dir / "s");
    EXPECT_EQ(walk(h), expected_walk());
    zol2_close(h);
}

// Between reading an entry and using it, fetches spread over the whole
// store pass through every set of the cache; the key and value handed out
// must not change under the caller.
TEST(Cache, HandedOutBytesOutliveOtherReads) {
    scratch_dir dir;
    build(large_desc(), dir / "s");
    zol2_handle h = open_read(dir / "s");
    loc_status status = 0;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    std::string seen;
    std::string want;
    for (int i = 0; rc == 0; ++i, rc = zol2_move2location(&h, 1, LOC_NEXT, &status)) {
        zol2_err err = 0;
        datum *key = zol2_getkey(h, &err);
        ASSERT_EQ(err, 0);
        datum *value = zol2_getvalue(h, &err);
        ASSERT_EQ(err, 0);
        std::string far;
        for (int j = 1; i % 5 == 0 && j <= 200; ++j) {
            int other = (i + j * (entry_count / 200)) % entry_count;
            far += fetched(h, key_of(other)) == "\"" + value_of(other) + "\"" ? "" : "!";
        }
        seen += far + render(key) + " " + render(value) + "\n";
        want += "\"" + key_of(i) + "\" \"" + value_of(i) + "\"\n";
    }
    EXPECT_EQ(rc, ZH_END);
    EXPECT_EQ(seen, want);
    zol2_close(h);
}

// Holding more blocks than the cache has slots: every set fills with held
// blocks, and reads past them are copied, never put over a held block.
TEST(Cache, HeldBlocksAreNeverReplaced) {
    scratch_dir dir;
    build(large_desc(), dir / "s");
    bytes file = read_bytes(dir / "s");
    zol2host::store_file sf;
    ASSERT_EQ(zol2host::open_store_file(dir / "s", &sf), 0);
    constexpr size_t block = zol2host::block_cache::block_size;
    size_t held = file.size() / block;
    ASSERT_GT(held, zol2host::block_cache::slots + 16);
    std::vector<zol2host::block_pin> pins(held);
    std::vector<bytes> copies(held, bytes(24));
    std::vector<const unsigned char *> at(held);
    for (size_t b = 0; b < held; ++b) {
        // Every block once, at a place that differs from block to block.
        uint64_t offset = b * block + (b * 97) % (block - 24);
        ASSERT_EQ(zol2host::read_span(sf, offset, 24, copies[b].data(), &at[b], &pins[b]), 0);
    }
    size_t in_place = 0;
    for (size_t b = 0; b < held; ++b) {
        size_t offset = b * block + (b * 97) % (block - 24);
        EXPECT_EQ(bytes(at[b], at[b] + 24),
                  bytes(file.begin() + offset, file.begin() + offset + 24))
            << "block " << b;
        in_place += at[b] != copies[b].data() ? 1 : 0;
    }
    // Some sets had more blocks than ways: those were copied.
    EXPECT_LT(in_place, held);
    EXPECT_LE(in_place, zol2host::block_cache::slots);
    for (auto &p : pins) {
        zol2host::unpin(sf, &p);
    }
    // Once let go, no slot stays held.
    size_t still_held = 0;
    for (uint32_t n : sf.cache.pins) {
        still_held += n != 0 ? 1 : 0;
    }
    EXPECT_EQ(still_held, 0u);
    zol2host::close_store_file(&sf);
}

// A flipped byte in a key or value that lies inside one block, or across a
// block edge, fails that entry alone, with the key's or the value's code.
TEST(Cache, DamageEitherSideOfABlockEdge) {
    scratch_dir dir;
    build(large_desc(), dir / "s");
    bytes good = read_bytes(dir / "s");
    constexpr size_t block = zol2host::block_cache::block_size;
    // Entries whose key, or value, lies inside one block and across an edge.
    int key_inside = -1;
    int key_across = -1;
    int value_inside = -1;
    int value_across = -1;
    for (int i = 0; i < entry_count; ++i) {
        size_t rec = record_of(good, key_of(i));
        size_t k = rec + zol2host::record_header_size;
        size_t v = k + key_of(i).size();
        size_t end = v + value_of(i).size();
        bool key_straddles = k / block != (v - 1) / block;
        bool value_straddles = v / block != (end - 1) / block;
        int &kslot = key_straddles ? key_across : key_inside;
        int &vslot = value_straddles ? value_across : value_inside;
        kslot = kslot < 0 ? i : kslot;
        vslot = vslot < 0 && !key_straddles ? i : vslot;
    }
    ASSERT_TRUE(key_inside >= 0 && key_across >= 0 && value_inside >= 0 && value_across >= 0);
    struct {
        const char *name;
        int entry;
        bool in_value;
        zol2_err code;
    } cases[] = {
        {"key inside a block", key_inside, false, ZH_KEY_CRC},
        {"key across an edge", key_across, false, ZH_KEY_CRC},
        {"value inside a block", value_inside, true, ZH_VALUE_CRC},
        {"value across an edge", value_across, true, ZH_VALUE_CRC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes bad = good;
        size_t k = record_of(good, key_of(c.entry)) + zol2host::record_header_size;
        size_t last = c.in_value ? k + key_of(c.entry).size() + value_of(c.entry).size() - 1
                                 : k + key_of(c.entry).size() - 1;
        bad[last] ^= 0x20;  // the last byte, past the edge for one that crosses it
        write_bytes(dir / "bad", bad);
        std::string want = expected_walk();
        std::string line = "\"" + key_of(c.entry) + "\" \"" + value_of(c.entry) + "\"\n";
        std::string now = c.in_value ? "\"" + key_of(c.entry) + "\" ! " + nimr2str(c.code) + "\n"
                                     : std::string("! ") + nimr2str(c.code) + "\n";
        want.replace(want.find(line), line.size(), now);
        zol2_handle h = open_read(dir / "bad");
        EXPECT_EQ(walk(h), want);
        EXPECT_EQ(fetched(h, key_of(c.entry)), std::string("! ") + nimr2str(c.code));
        zol2_close(h);
    }
}
