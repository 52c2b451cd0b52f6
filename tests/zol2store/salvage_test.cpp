// zol2store salvage: what a damaged store still holds, written to a new
// store, and exactly what was lost, on every kind of damage the suite
// makes. Whole standard error, the new store as print gives it, and check
// of it, compared.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "load_run.h"
#include "run.h"
#include "store_file.h"
#include "test_util.h"
#include "tool.h"
#include "zol2store.h"

using namespace zol2test;
using bytes = std::vector<unsigned char>;

namespace {

// One key of three versions, then one of a single version.
constexpr const char *three_then_one_versions_rux_desc = R"(kind rux4
key "key-a"
version 1 "first-ver"
version 2 "second-ver"
version 3 "third-ver"
key "key-b"
version 9 "b-ver"
)";

// What salvage keeps of the stores above when every record is found.
const std::string kv_whole =
    "entry \"k1\" \"value-one\"\nentry \"k2-key\" \"value-two\"\n"
    "entry \"k3\" \"value-three\"\nend 3\n";
const std::string rux_whole =
    "token 0 0\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
    "version 3 \"third-ver\"\nkey \"key-b\"\nversion 9 \"b-ver\"\nend 6\n";

struct salvage_case {
    const char *name;
    const char *desc;
    // Gets the file's bytes by reference and may flip or shorten them. Offsets are looked up
    // inside the function, on the bytes of the store just built.
    std::function<void(bytes &)> damage;
    std::vector<std::string> options;
    int status;
    // The last line starts at ": " because the path of the new store isn't known until the scratch
    // directory exists.
    std::string err;   // each line; the last names NEW, added here
    std::string kept;  // print of NEW after its params line
};

// For "kind kv\nparams 8 32\nentry ..." the match is the newline before "params"; the search from
// one past it finds the end of that line, and the rest starts at "entry". Text without a params
// line comes back unchanged, so an unexpected print shows up whole in the failure.
std::string after_params(const std::string &printed_store) {
    size_t at = printed_store.find("\nparams ");
    return at == std::string::npos ? printed_store
                                   : printed_store.substr(printed_store.find('\n', at + 1) + 1);
}

// Bytes put between two records before the one at `at`, the offsets after
// them moved and the indexes and header sealed again: a sound store whose
// records are not back to back.
void put_between(bytes &b, size_t at, const bytes &fill) {
    const uint64_t n = fill.size();
    b.insert(b.begin() + static_cast<long>(at), fill.begin(), fill.end());
    for (size_t field : {48, 64}) {
        zol2host::put64(b.data() + field, zol2host::get64(b.data() + field) + n);
    }
    // The base index, then the view index (a count of 0 where there is none).
    for (size_t field : {48, 64}) {
        uint64_t index = zol2host::get64(b.data() + field);
        uint64_t count = zol2host::get64(b.data() + field + 8);
        for (uint64_t i = 0; i < count; ++i) {
            unsigned char *entry = b.data() + index + 8 * i;
            if (zol2host::get64(entry) >= at) {
                zol2host::put64(entry, zol2host::get64(entry) + n);
            }
        }
        zol2host::seal_index(b.data() + index, count);
    }
    fix_header_crc(b);
}

void space_before(bytes &b, size_t at, size_t n, unsigned char fill) {
    put_between(b, at, bytes(n, fill));
}

TEST(Zol2storeSalvage, WritesWhatIsSoundAndNamesWhatIsLost) {
    const salvage_case cases[] = {
        {"sound store",
         zol2test::three_entries_kv_desc,
         [](bytes &) {},
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"bytes between two records: none is lost",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { space_before(b, record_of(b, "k2-key"), 7, 0xff); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"zero bytes before the first record",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { space_before(b, zol2host::header_size, 4, 0); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"value byte",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; },
         {},
         1,
         "lost: base key# 2 \"k2-key\": value checksum mismatch\n: 2 records written, 1 lost\n",
         "entry \"k1\" \"value-one\"\nentry \"k3\" \"value-three\"\nend 2\n"},
        {"key byte",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "k2-key") + 3] ^= 0x20; },
         {},
         1,
         "lost: base key# 2: key checksum mismatch\n: 2 records written, 1 lost\n",
         "entry \"k1\" \"value-one\"\nentry \"k3\" \"value-three\"\nend 2\n"},
        {"record header",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b[record_of(b, "k2-key") + 8] ^= 0x01; },
         {},
         1,
         "lost: base key# 2: record checksum mismatch\n: 2 records written, 1 lost\n",
         "entry \"k1\" \"value-one\"\nentry \"k3\" \"value-three\"\nend 2\n"},
        {"index group: its records found back to back",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b[base_entry(b, 1)] ^= 0x01; },
         {},
         1,
         "damaged: base key# 1-3: index checksum mismatch\n: 3 records written, 0 lost\n",
         kv_whole},
        {"cut file: every record found back to back",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b.resize(b.size() - 4); },
         {},
         1,
         "header: truncated store; its indexes unread, kind, parameters and counts from the "
         "header\n: 3 records written, 0 lost\n",
         kv_whole},
        {"header byte, kind given",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { b[13] ^= 0x01; },
         {"--kind=kv"},
         1,
         "header: header checksum mismatch; kind kv from --kind, default parameters, a view "
         "where the records show one\n: 3 records written, 0 lost\n",
         kv_whole},
        {"view value lost: its base value would show",
         view_store_desc,
         [](bytes &b) { b[find_unique(b, "b/replacedview") + 10] ^= 0x01; },
         {},
         1,
         "lost: view key# 1 \"b/replaced\": value checksum mismatch\n"
         "older: base \"b/replaced\": would show an older value\n"
         ": 4 records written, 2 lost\n",
         "entry \"a/base-only\" x:01\nentry \"c/removed\" x:c0ffee\nview\n"
         "deleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 4\n"},
        {"view value lost, --keep-older",
         view_store_desc,
         [](bytes &b) { b[find_unique(b, "b/replacedview") + 10] ^= 0x01; },
         {"--keep-older"},
         1,
         "lost: view key# 1 \"b/replaced\": value checksum mismatch\n"
         "older: base \"b/replaced\": would show an older value (kept: --keep-older)\n"
         ": 5 records written, 1 lost\n",
         "entry \"a/base-only\" x:01\nentry \"b/replaced\" \"base\"\nentry \"c/removed\" x:c0ffee\n"
         "view\ndeleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 5\n"},
        {"view-only entry lost: no base value to show",
         view_store_desc,
         [](bytes &b) { b[deadbeef_at(b)] ^= 0x01; },
         {},
         1,
         "lost: view key# 3 \"d/view-only\": value checksum mismatch\n"
         ": 5 records written, 1 lost\n",
         "entry \"a/base-only\" x:01\nentry \"b/replaced\" \"base\"\nentry \"c/removed\" x:c0ffee\n"
         "view\nentry \"b/replaced\" \"view\"\ndeleted \"c/removed\"\nend 5\n"},
        {"older version lost",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[find_unique(b, "second-ver")] ^= 1; },
         {},
         1,
         "lost: keys key# 1 \"key-a\" version 2: version checksum mismatch\n"
         ": 5 records written, 1 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 3 \"third-ver\"\n"
         "key \"key-b\"\nversion 9 \"b-ver\"\nend 5\n"},
        {"newest version lost: an older would pass as current",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[find_unique(b, "third-ver")] ^= 1; },
         {},
         1,
         "lost: keys key# 1 \"key-a\" version 3: version checksum mismatch\n"
         "older: keys \"key-a\": would show an older value\n"
         ": 2 records written, 4 lost\n",
         "token 0 0\nkey \"key-b\"\nversion 9 \"b-ver\"\nend 2\n"},
        {"a key's first version's header: one loss, named by its key",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[record_of(b, "first-ver") + 8] ^= 1; },
         {},
         1,
         "lost: keys key# 1 \"key-a\" version at 1: version checksum mismatch\n"
         ": 5 records written, 1 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 2 \"second-ver\"\nversion 3 \"third-ver\"\n"
         "key \"key-b\"\nversion 9 \"b-ver\"\nend 5\n"},
        {"a key's middle version's header",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[record_of(b, "second-ver") + 8] ^= 1; },
         {},
         1,
         "lost: keys key# 1 \"key-a\" version at 2: version checksum mismatch\n"
         ": 5 records written, 1 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 3 \"third-ver\"\n"
         "key \"key-b\"\nversion 9 \"b-ver\"\nend 5\n"},
        {"a key's only version's header: the key goes with it",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[record_of(b, "b-ver") + 8] ^= 1; },
         {},
         1,
         "lost: keys key# 2 \"key-b\" version at 1: version checksum mismatch\n"
         "lost: keys key# 2 \"key-b\": no version left\n: 4 records written, 2 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
         "version 3 \"third-ver\"\nend 4\n"},
        {"shared-database index group: keys and versions found back to back",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[base_entry(b, 0) + 3] ^= 1; },
         {},
         1,
         "damaged: keys key# 1-2: index checksum mismatch\n: 6 records written, 0 lost\n",
         rux_whole},
        {"shared-database store cut",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b.resize(b.size() - 1); },
         {},
         1,
         "header: truncated store; its indexes unread, kind, parameters and counts from the "
         "header\n: 6 records written, 0 lost\n",
         rux_whole},
        {"shared-database version index: its versions found back to back",
         three_then_one_versions_rux_desc,
         [](bytes &b) {
             size_t key = record_of(b, "key-a");
             b[static_cast<size_t>(zol2host::get64(b.data() + key + 24))] ^= 1;
         },
         {},
         1,
         "damaged: keys key# 1 \"key-a\": its version index: index checksum mismatch; its "
         "versions found back to back\n: 6 records written, 0 lost\n",
         rux_whole},
        {"shared-database key bytes",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[find_unique(b, "key-b")] ^= 1; },
         {},
         1,
         "lost: keys key# 2: key checksum mismatch\n: 4 records written, 2 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 1 \"first-ver\"\nversion 2 \"second-ver\"\n"
         "version 3 \"third-ver\"\nend 4\n"},
    };
    for (const salvage_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.desc, dir / "good");
        bytes b = read_bytes(dir / "good");
        c.damage(b);
        write_bytes(dir / "bad", b);
        std::vector<std::string> args = {"salvage"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir / "bad");
        args.push_back(dir / "new");
        run_result r = run_zol2store(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.err).insert(c.err.rfind(": "), dir / "new"));
        EXPECT_EQ(after_params(printed(dir / "new")), c.kept);
        EXPECT_EQ(run_zol2store({"check", dir / "new"}).status, 0);
        EXPECT_EQ(read_bytes(dir / "bad"), b) << "salvage changed the store";
    }
}

}  // namespace

namespace {

struct salvaged {
    run_result r;
    std::string kept;
};

// Damages, salvages and prints in one step, for tests that run it many times in one directory. It
// expects a new store to be written each time, so a refused salvage has to be tested by running
// the program directly.
salvaged salvage_of(const scratch_dir &dir, const bytes &damaged,
                    std::vector<std::string> options = {}) {
    write_bytes(dir / "bad", damaged);
    // Salvage refuses a target that exists, so the result of the previous call has to go first.
    std::remove((dir / "new").c_str());
    std::vector<std::string> args = {"salvage"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / "bad");
    args.push_back(dir / "new");
    salvaged s{run_zol2store(args), ""};
    s.kept = printed(dir / "new");
    EXPECT_EQ(run_zol2store({"check", dir / "new"}).status, 0) << s.kept;
    return s;
}

// A store as a value: the hex of the store a description builds.
std::string store_value(const scratch_dir &dir, const std::string &name, const std::string &desc) {
    build(desc, dir / name);
    std::string hex = "x:";
    for (unsigned char c : read_bytes(dir / name)) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    return hex;
}

// Offset of the record whose key is the n-th occurrence of key (from 0).
size_t record_no(const bytes &b, const std::string &key, int n) {
    auto at = b.begin();
    for (int i = 0; i <= n; ++i) {
        at = std::search(i == 0 ? b.begin() : at + 1, b.end(), key.begin(), key.end());
    }
    return static_cast<size_t>(at - b.begin()) - zol2host::record_header_size;
}

void flip_index_group(bytes &b, size_t field) {
    b[static_cast<size_t>(zol2host::get64(b.data() + field))] ^= 0x01;
}

// A sound shared-database store salvages whole, whatever its keys' version
// counts: a version index of four entries is as long as a record header and
// sealed by the same sum, and must not be read as a record.
TEST(Zol2storeSalvage, ASoundStoreOfEveryVersionCountIsKeptWhole) {
    scratch_dir dir;
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(std::to_string(n) + " versions");
        std::string desc = "kind rux4\nkey \"a\"\n";
        for (int v = 1; v <= n; ++v) {
            desc += "version " + std::to_string(v) + " \"v" + std::to_string(v) + "\"\n";
        }
        desc += "key \"b\"\nversion 1 \"after\"\n";
        const std::string good = dir / ("good" + std::to_string(n));
        build(desc, good);
        salvaged s = salvage_of(dir, read_bytes(good));
        EXPECT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.out, "");
        EXPECT_EQ(s.r.err,
                  (dir / "new") + ": " + std::to_string(n + 3) + " records written, 0 lost\n");
        EXPECT_EQ(s.kept, printed(good));
    }
}

// Values are copied to NEW in pieces of 64 KiB, so no value is held whole:
// values empty, one byte short of a piece, a piece, one past it and several
// pieces and a bit, of each kind, come out byte for byte as the builder
// writes them, with the indexes sound and with the base index's group
// damaged (every record then found by the walk).
TEST(Zol2storeSalvage, ValuesOfManyPiecesAreCopiedByteForByte) {
    scratch_dir dir;
    constexpr size_t piece = size_t{1} << 16;
    auto value = [](size_t n, unsigned seed) {
        std::string v = n == 0 ? "\"\"" : "x:";
        for (size_t i = 0; i < n; ++i) {
            char h[3];
            // No period that a piece's length is a multiple of.
            uint32_t x = static_cast<uint32_t>(i) * 2654435761U + seed;
            std::snprintf(h, sizeof h, "%02x", (x ^ (x >> 15)) & 0xffU);
            v += h;
        }
        return v;
    };
    const size_t lens[] = {0, piece - 1, piece, piece + 1, 3 * piece + 5};
    std::string kv = "kind kv\n";
    for (unsigned i = 0; i < 5; ++i) {
        kv += "entry \"k" + std::to_string(i) + "\" " + value(lens[i], i) + "\n";
    }
    kv += "view\nentry \"k2\" " + value(2 * piece + 3, 7) + "\nentry \"k5\" " + value(piece, 8) +
          "\nend 7\n";
    std::string rux = "kind rux4\nkey \"a\"\n";
    for (unsigned v = 1; v <= 3; ++v) {
        rux += "version " + std::to_string(v) + " " + value(lens[v], v) + "\n";
    }
    rux += "key \"b\"\nversion 1 " + value(lens[4], 9) + "\nend 6\n";
    struct {
        const char *name;
        std::string desc;
        std::string records;
        std::string damaged;
    } cases[] = {
        {"key-value store with a view", kv, "7",
         "damaged: base key# 1-5: index checksum mismatch\n"},
        {"shared-database store", rux, "6", "damaged: keys key# 1-2: index checksum mismatch\n"},
    };
    for (const auto &c : cases) {
        const std::string good = dir / "good";
        std::remove(good.c_str());
        build(c.desc, good);
        for (bool damage : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (damage ? ", index group damaged" : ", sound"));
            bytes b = read_bytes(good);
            if (damage) {
                flip_index_group(b, 48);
            }
            salvaged s = salvage_of(dir, b);
            EXPECT_EQ(s.r.status, damage ? 1 : 0);
            EXPECT_EQ(s.r.out, "");
            EXPECT_EQ(s.r.err, (damage ? c.damaged : "") + (dir / "new") + ": " + c.records +
                                   " records written, 0 lost\n");
            EXPECT_EQ(read_bytes(dir / "new"), read_bytes(good));
        }
    }
}

// Indexes whose groups are sound but that name their records out of file
// order (no writer makes one) are listed and sorted, where those in order
// are read as the walk goes: a key-value index with its first two entries
// swapped, and a shared-database key's version index reversed, its first
// version's header damaged (the walk goes on at the place of the version
// after it, not at the last one). NEW holds what the walk finds, in key
// order.
TEST(Zol2storeSalvage, IndexesOutOfFileOrderAreSortedFirst) {
    using zol2host::get64;
    scratch_dir dir;
    // Reverses the first n offsets of the index of `count` entries at b[at]
    // and seals it again.
    auto at64 = [](const bytes &b, size_t at) { return static_cast<size_t>(get64(b.data() + at)); };
    auto reverse_index = [](bytes &b, size_t at, size_t n, size_t count) {
        std::vector<uint64_t> offsets;
        for (size_t i = 0; i < n; ++i) {
            offsets.push_back(get64(b.data() + at + 8 * i));
        }
        for (size_t i = 0; i < n; ++i) {
            zol2host::put64(b.data() + at + 8 * i, offsets[n - 1 - i]);
        }
        zol2host::seal_index(b.data() + at, count);
    };
    struct {
        const char *name;
        const char *desc;
        std::function<void(bytes &)> craft;
        int status;
        std::string err;
        std::string kept;
    } cases[] = {
        {"key-value index, two entries swapped", zol2test::three_entries_kv_desc,
         [&](bytes &b) { reverse_index(b, at64(b, 48), 2, 3); }, 0, ": 3 records written, 0 lost\n",
         kv_whole},
        {"version index reversed, first version damaged", three_then_one_versions_rux_desc,
         [&](bytes &b) {
             b[zol2host::header_size + 8] ^= 0x01;
             size_t key = at64(b, at64(b, 48));
             size_t versions = zol2host::get32(b.data() + key + 20);
             reverse_index(b, at64(b, key + 24), versions, versions);
         },
         1,
         "lost: keys key# 1 \"key-a\" version at 1: version checksum mismatch\n"
         ": 5 records written, 1 lost\n",
         "token 0 0\nkey \"key-a\"\nversion 2 \"second-ver\"\nversion 3 \"third-ver\"\n"
         "key \"key-b\"\nversion 9 \"b-ver\"\nend 5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.desc, dir / "good");
        bytes b = read_bytes(dir / "good");
        c.craft(b);
        ASSERT_NE(b, read_bytes(dir / "good"));
        salvaged s = salvage_of(dir, b);
        EXPECT_EQ(s.r.status, c.status);
        EXPECT_EQ(s.r.out, "");
        EXPECT_EQ(s.r.err, std::string(c.err).insert(c.err.rfind(": "), dir / "new"));
        EXPECT_EQ(after_params(s.kept), c.kept);
        std::remove((dir / "good").c_str());
    }
}

// The same salvage with --json (of dir/bad, into dir/new-json): the
// notes' counts add up to its lost, and written, lost and lines are the
// text report's.
::testing::AssertionResult json_adds_up(const scratch_dir &dir, std::vector<std::string> options,
                                        const std::string &text_err) {
    std::remove((dir / "new-json").c_str());
    std::vector<std::string> args = {"salvage", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / "bad");
    args.push_back(dir / "new-json");
    run_result r = run_zol2store(args);
    auto field = [&](const std::string &name, size_t from) {
        size_t at = r.out.find("\"" + name + "\": ", from);
        return at == std::string::npos
                   ? std::string::npos
                   : static_cast<size_t>(std::stoull(r.out.substr(at + name.size() + 4)));
    };
    size_t sum = 0;
    for (size_t at = r.out.find("\"count\": "); at != std::string::npos;
         at = r.out.find("\"count\": ", at + 1)) {
        sum += field("count", at);
    }
    size_t tail = r.out.rfind("\"written\": ");
    size_t lines = static_cast<size_t>(std::count(text_err.begin(), text_err.end(), '\n')) - 1;
    std::string last = text_err.substr(text_err.rfind(": ", text_err.rfind(" records")) + 2);
    std::string expected = std::to_string(field("written", tail)) + " records written, " +
                           std::to_string(field("lost", tail)) + " lost\n";
    if (!r.err.empty() || tail == std::string::npos || sum != field("lost", tail) ||
        field("lines", tail) != lines || last != expected) {
        return ::testing::AssertionFailure() << r.out << r.err;
    }
    return ::testing::AssertionSuccess();
}

// The records of a store built from desc, as they lie between its header
// and its index: bytes to put between another store's records.
bytes records_built(const scratch_dir &dir, const std::string &name, const std::string &desc) {
    build(desc, dir / name);
    bytes b = read_bytes(dir / name);
    return bytes(b.begin() + zol2host::header_size,
                 b.begin() + static_cast<long>(zol2host::get64(b.data() + 48)));
}

// A sound store may hold unused bytes between its records (entry i+1
// starts at or after the end of entry i): where a sound index names the
// entry the walk looks for, salvage goes there, and nothing in the bytes
// before it is lost or written, a whole record included.
TEST(Zol2storeSalvage, BytesBetweenRecordsAreNoRecord) {
    scratch_dir dir;
    const bytes older = records_built(dir, "older", "kind kv\nentry \"k2-key\" \"older-two\"\n");
    const bytes older_b =
        records_built(dir, "older-b", "kind kv\nentry \"b/replaced\" \"older-b\"\n");
    const bytes above = records_built(dir, "above", "kind kv\nentry \"zz\" \"not-an-entry\"\n");
    const bytes junk(40, 0xa5);
    const std::string view_whole =
        "entry \"a/base-only\" x:01\nentry \"b/replaced\" \"base\"\nentry \"c/removed\" "
        "x:c0ffee\nview\nentry \"b/replaced\" \"view\"\ndeleted \"c/removed\"\n"
        "entry \"d/view-only\" x:deadbeef\nend 6\n";
    // 66 entries: two groups of the index.
    std::string entries66 = "kind kv\n";
    std::string entries66_but_k10;
    std::string entries66_kept;
    for (int i = 0; i < 66; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "entry \"k%02d\" \"v%02d\"\n", i, i);
        entries66 += line;
        entries66_but_k10 += i == 10 ? "" : line;
        entries66_kept += line;
    }
    entries66_but_k10 += "end 65\n";
    entries66_kept += "end 66\n";
    const bytes older_k10 = records_built(dir, "older-k10", "kind kv\nentry \"k10\" \"old\"\n");
    const std::string k2_lost = "entry \"k1\" \"value-one\"\nentry \"k3\" \"value-three\"\nend 2\n";
    struct {
        const char *name;
        const char *desc;
        std::function<void(bytes &)> damage;
        std::vector<std::string> options;
        int status;
        std::string err;   // the last line names NEW, added here
        std::string kept;  // print of NEW after its params line
    } cases[] = {
        {"zeros between",
         zol2test::three_entries_kv_desc,
         [](bytes &b) { space_before(b, record_of(b, "k2-key"), 16, 0); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"junk between",
         zol2test::three_entries_kv_desc,
         [&](bytes &b) { put_between(b, record_of(b, "k3"), junk); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"a whole older record of a key between",
         zol2test::three_entries_kv_desc,
         [&](bytes &b) { put_between(b, record_of(b, "k2-key"), older); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"a whole record whose key is above the later keys",
         zol2test::three_entries_kv_desc,
         [&](bytes &b) { put_between(b, record_of(b, "k2-key"), above); },
         {},
         0,
         ": 3 records written, 0 lost\n",
         kv_whole},
        {"before the first record and between base and view",
         view_store_desc,
         [&](bytes &b) {
             put_between(b, zol2host::header_size, above);
             put_between(b, record_of(b, "b/replacedview"), older);
         },
         {},
         0,
         ": 6 records written, 0 lost\n",
         view_whole},
        {"after the last record, before the indexes",
         view_store_desc,
         [&](bytes &b) {
             put_between(b, static_cast<size_t>(zol2host::get64(b.data() + 48)), older);
         },
         {},
         0,
         ": 6 records written, 0 lost\n",
         view_whole},
        {"the record after them damaged: only it is lost",
         zol2test::three_entries_kv_desc,
         [&](bytes &b) {
             put_between(b, record_of(b, "k2-key"), above);
             b[record_of(b, "k2-key") + 8] ^= 0x01;
         },
         {},
         1,
         "lost: base key# 2: record checksum mismatch\n: 2 records written, 1 lost\n",
         k2_lost},
        // The first group damaged: an older record of k10 lies before it,
        // and the walk cannot tell which of the two is current, so neither
        // is written. From there on it counts one entry too many, and the
        // place the second group gives entry 65 is not taken for the one
        // the walk looks for (that would pass over entry 64).
        {"an older record before its key where the index group is damaged",
         entries66.c_str(),
         [&](bytes &b) {
             put_between(b, record_of(b, "k10"), older_k10);
             flip_index_group(b, 48);
         },
         {},
         1,
         "damaged: base key# 1-64: index checksum mismatch\n"
         "lost: base key# 11 \"k10\": index out of order\n"
         "lost: base key# 12 \"k10\": index out of order\n"
         ": 65 records written, 2 lost\n",
         entries66_but_k10},
        // The record between breaks the key order: it goes, not the 44
        // sound entries after it.
        {"a record above the later keys where the index group is damaged",
         entries66.c_str(),
         [&](bytes &b) {
             put_between(b, record_of(b, "k20"), above);
             flip_index_group(b, 48);
         },
         {},
         1,
         "damaged: base key# 1-64: index checksum mismatch\n"
         "lost: base key# 21 \"zz\": index out of order\n"
         ": 66 records written, 1 lost\n",
         entries66_kept},
        // No header: an older record of a view key lies in unused bytes
        // after the view's entry of that key. Two view records of one key,
        // one lost out of order: which is current is unknown, so the key
        // is left out in the view and the base alike.
        {"an older record of a view key in the view, the header lost",
         view_store_desc,
         [&](bytes &b) {
             put_between(b, record_of(b, "d/view-only"), older_b);
             b[13] ^= 0x01;
         },
         {"--kind=kv"},
         1,
         "header: header checksum mismatch; kind kv from --kind, default parameters, a view "
         "where the records show one\n"
         "lost: view key# 5: record checksum mismatch\n"
         "lost: view key# 3 \"b/replaced\": index out of order\n"
         "lost: records from 433: no proven place after it; how many records is unknown\n"
         "older: base \"b/replaced\": would show an older value\n"
         "older: view \"b/replaced\": would show an older value\n"
         ": 4 records written, 4 lost\n",
         "entry \"a/base-only\" x:01\nentry \"c/removed\" x:c0ffee\nview\ndeleted "
         "\"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 4\n"},
        // Cut off its indexes, no sound index names a place: the record
        // between reads as an entry, as the library lays stores out; the
        // header's count and the key order show the damage, and as the
        // record between and the entry after it could each stand second,
        // neither is written.
        {"its indexes cut off: no index names the places",
         zol2test::three_entries_kv_desc,
         [&](bytes &b) {
             put_between(b, record_of(b, "k2-key"), above);
             b.resize(static_cast<size_t>(zol2host::get64(b.data() + 48)));
         },
         {},
         1,
         "header: truncated store; its indexes unread, kind, parameters and counts from the "
         "header\n"
         "lost: record at K3 \"k3\": more records than the header counts\n"
         "lost: base key# 2 \"zz\": index out of order\n"
         "lost: base key# 3 \"k2-key\": index out of order\n"
         ": 1 records written, 3 lost\n",
         "entry \"k1\" \"value-one\"\nend 1\n"},
    };
    int built = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = dir / ("good" + std::to_string(built++));
        build(c.desc, good);
        bytes b = read_bytes(good);
        c.damage(b);
        write_bytes(dir / "bad", b);
        if (c.status == 0) {
            EXPECT_EQ(run_zol2store({"check", dir / "bad"}).status, 0) << "the store is sound";
        }
        salvaged s = salvage_of(dir, b, c.options);
        EXPECT_EQ(s.r.status, c.status);
        EXPECT_EQ(s.r.out, "");
        std::string err = c.err;
        if (size_t k3 = err.find("K3"); k3 != std::string::npos) {
            err.replace(k3, 2, std::to_string(record_of(b, "k3")));
        }
        EXPECT_EQ(s.r.err, err.insert(err.rfind(": "), dir / "new"));
        EXPECT_EQ(after_params(s.kept), c.kept);
        EXPECT_TRUE(json_adds_up(dir, c.options, s.r.err));
    }
}

// Damage that the byte sweep does not make: a store kept as a value, cuts
// inside it, a record header and the index group that would have led past
// it, a view store with its header lost, a file cut inside a record. No
// record is taken from inside a record whose header holds, nothing older
// is written as current, and every record lost is counted.
TEST(Zol2storeSalvage, NeverInventsARecordAndCountsEveryLoss) {
    scratch_dir dir;
    const std::string inner = store_value(dir, "inner", "kind kv\nentry \"c1\" \"OLD-1\"\n");
    const std::string cur = "kind kv\nentry \"a0\" " + inner + "\nentry \"c1\" \"NEW-1\"\n";
    const std::string view_inner =
        store_value(dir, "view-inner", "kind kv\nentry \"k\" \"phantom\"\n");
    const std::string view = "kind kv\nentry \"k\" \"old\"\nview\nentry \"a0\" " + view_inner +
                             "\nentry \"k\" \"new\"\n";
    const std::string five =
        "kind kv\nentry \"k1\" \"v1\"\nentry \"k2\" \"v2\"\nentry \"k3\" \"v3\"\n"
        "entry \"k4\" \"v4\"\nentry \"k5\" \"v5\"\n";
    // 66 keys of one version each: two groups of the index.
    std::string keys66 = "kind rux4\n";
    std::string keys66_kept = "token 0 0\n";
    for (int i = 0; i < 66; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "key \"k%02d\"\nversion %d \"v%02d\"\n", i, i + 1, i);
        keys66 += line;
        keys66_kept += i == 63 ? "" : line;
    }
    keys66_kept += "end 130\n";
    const std::string truncated =
        "header: truncated store; its indexes unread, kind, parameters and counts from the "
        "header\n";
    struct {
        const char *name;
        std::string desc;
        std::function<void(bytes &)> damage;
        std::vector<std::string> options;
        std::function<std::string(const bytes &)> err;  // of the damaged bytes
        std::string kept;
    } cases[] = {
        {"cut inside a value that holds a store",
         cur,
         [](bytes &b) { b.resize(260); },
         {},
         [&](const bytes &) {
             return truncated +
                    "lost: base key# 1 \"a0\": the file ends inside it\n"
                    "lost: base key# 2: the file ends\n: 0 records written, 2 lost\n";
         },
         "end 0\n"},
        {"the value's record header and its index group",
         cur,
         [](bytes &b) {
             b[record_of(b, "a0") + 8] ^= 0x01;
             flip_index_group(b, 48);
         },
         {},
         [](const bytes &b) {
             return "damaged: base key# 1-2: index checksum mismatch\n"
                    "lost: base key# 1: record checksum mismatch\n"
                    "lost: base key# 2: no proven place leads to it\n"
                    "unproven: \"c1\" at " +
                    std::to_string(record_no(b, "c1", 0)) +
                    ": its chain ends on no proven place\n"
                    "unproven: \"c1\" at " +
                    std::to_string(record_no(b, "c1", 1)) +
                    ": its chain ends on a proven place\n: 0 records written, 2 lost\n";
         },
         "end 0\n"},
        {"the value's checksum and its index group, header sound",
         cur,
         [](bytes &b) {
             b[record_of(b, "a0") + 40 + 20] ^= 0x01;
             flip_index_group(b, 48);
         },
         {},
         [](const bytes &) {
             return "damaged: base key# 1-2: index checksum mismatch\n"
                    "lost: base key# 1 \"a0\": value checksum mismatch\n"
                    ": 1 records written, 1 lost\n";
         },
         "entry \"c1\" \"NEW-1\"\nend 1\n"},
        {"a view's value that holds a store: its header and the view index",
         view,
         [](bytes &b) {
             b[record_of(b, "a0") + 8] ^= 0x01;
             flip_index_group(b, 64);
         },
         {},
         [](const bytes &b) {
             return "damaged: view key# 1-2: index checksum mismatch\n"
                    "lost: view key# 1: record checksum mismatch\n"
                    "lost: view key# 2: no proven place leads to it\n"
                    "unproven: \"k\" at " +
                    std::to_string(record_no(b, "kphantom", 0)) +
                    ": its chain ends on no proven place\n"
                    "unproven: \"k\" at " +
                    std::to_string(record_no(b, "knew", 0)) +
                    ": its chain ends on a proven place\n"
                    "older: base \"k\": would show an older value\n"
                    ": 0 records written, 3 lost\n";
         },
         "view\nend 0\n"},
        {"a view store's header lost and its view record's header",
         view,
         [](bytes &b) {
             b[13] ^= 0x01;
             b[record_no(b, "knew", 0) + 8] ^= 0x01;
         },
         {"--kind=kv"},
         [](const bytes &b) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    "lost: view key# 2: record checksum mismatch\n"
                    "lost: records from " +
                    std::to_string(record_no(b, "knew", 0)) +
                    ": no proven place after it; how many records is unknown\n"
                    "older: base \"k\": would show an older value\n"
                    ": 1 records written, 2 lost\n";
         },
         "view\nentry \"a0\" " + view_inner + "\nend 1\n"},
        {"a view store's header lost and a base key: the indexes show the view",
         view_store_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             b[find_unique(b, "a/base-only") + 2] ^= 0x01;
         },
         {"--kind=kv"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    "lost: base key# 1: key checksum mismatch\n: 5 records written, 1 lost\n";
         },
         "entry \"b/replaced\" \"base\"\nentry \"c/removed\" x:c0ffee\nview\nentry "
         "\"b/replaced\" \"view\"\ndeleted \"c/removed\"\nentry \"d/view-only\" "
         "x:deadbeef\nend 5\n"},
        {"a view store's header lost, cut where the base ends",
         view_store_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             b.resize(find_unique(b, "b/replacedview") - zol2host::record_header_size);
         },
         {"--kind=kv"},
         [](const bytes &b) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    "lost: records from " +
                    std::to_string(b.size()) +
                    ": the file ends; how many records is unknown\n"
                    "older: base \"a/base-only\": would show an older value\n"
                    "older: base \"b/replaced\": would show an older value\n"
                    "older: base \"c/removed\": would show an older value\n"
                    ": 0 records written, 4 lost\n";
         },
         "end 0\n"},
        {"a key's record and its index group: its versions are no later key's",
         keys66,
         [](bytes &b) {
             b[record_of(b, "k63") + 8] ^= 0x01;
             flip_index_group(b, 48);
         },
         {},
         [](const bytes &) {
             return "damaged: keys key# 1-64: index checksum mismatch\n"
                    "lost: keys key# 64: record checksum mismatch\n"
                    ": 130 records written, 2 lost\n";
         },
         keys66_kept},
        {"an unproven record taken",
         zol2test::three_entries_kv_desc,
         [](bytes &b) {
             b[record_of(b, "k2-key") + 8] ^= 0x01;
             flip_index_group(b, 48);
         },
         {"--take-unproven"},
         [](const bytes &b) {
             return "damaged: base key# 1-3: index checksum mismatch\n"
                    "lost: base key# 2: record checksum mismatch\n"
                    "unproven: \"k3\" at " +
                    std::to_string(record_of(b, "k3")) +
                    ": its chain ends on a proven place; written (--take-unproven)\n"
                    ": 2 records written, 1 lost\n";
         },
         "entry \"k1\" \"value-one\"\nentry \"k3\" \"value-three\"\nend 2\n"},
        {"a shared-database store cut inside a key's versions: those met count",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b.resize(record_no(b, "third-ver", 0) + 40); },
         {},
         [&](const bytes &) {
             return truncated +
                    "lost: keys key# 1-2 between the start and the end: the file ends; how many "
                    "versions is unknown\n"
                    ": 0 records written, 5 lost\n";
         },
         "token 0 0\nend 0\n"},
        {"the last key cut in its second version: one entry, no bounds",
         "kind rux4\nkey \"a\"\nversion 1 \"x\"\nkey \"b\"\nversion 1 \"p-ver\"\nversion 2 "
         "\"q-ver\"\n",
         [](bytes &b) { b.resize(record_no(b, "q-ver", 0) + 4); },
         {},
         [&](const bytes &) {
             return truncated +
                    "lost: keys key# 2: the file ends; how many versions is unknown\n"
                    ": 2 records written, 2 lost\n";
         },
         "token 0 0\nkey \"a\"\nversion 1 \"x\"\nend 2\n"},
        // Four keys: the key index (four offsets and a checksum) is as long
        // as a record header and its checksum holds as one.
        {"a shared-database store of four keys, the header lost",
         "kind rux5\nparams 9 9 9 9\ntoken 4294967295 1\nkey \"\"\nversion 1 \"\"\nkey "
         "\"a\"\nversion 4294967295 deleted\nkey \"b\"\nversion 2 "
         "\"xxxxxxxxxxxxxxxxxxxx\"\nversion 3 \"y\"\nkey \"c\"\n",
         [](bytes &b) { b[50] ^= 0xa5; },
         {"--kind=rux5"},
         [](const bytes &) {
             return std::string(
                 "header: header checksum mismatch; kind rux5 from --kind, "
                 "default parameters\n"
                 ": 8 records written, 0 lost\n");
         },
         "token 0 0\nkey \"\"\nversion 1 \"\"\nkey \"a\"\nversion 4294967295 deleted\nkey "
         "\"b\"\nversion 2 \"xxxxxxxxxxxxxxxxxxxx\"\nversion 3 \"y\"\nkey \"c\"\nend 8\n"},
        {"the header lost and the index group damaged: the index is no record",
         zol2test::three_entries_kv_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             flip_index_group(b, 48);
         },
         {"--kind=kv"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    "damaged: base key# 1-3: index checksum mismatch\n"
                    ": 3 records written, 0 lost\n";
         },
         kv_whole},
        {"a view store's header lost and its view index group damaged",
         view_store_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             flip_index_group(b, 64);
         },
         {"--kind=kv"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    "damaged: view key# 1-3: index checksum mismatch\n"
                    ": 6 records written, 0 lost\n";
         },
         "entry \"a/base-only\" x:01\nentry \"b/replaced\" \"base\"\nentry \"c/removed\" "
         "x:c0ffee\nview\nentry \"b/replaced\" \"view\"\ndeleted \"c/removed\"\nentry "
         "\"d/view-only\" x:deadbeef\nend 6\n"},
        {"a shared-database store's header lost: its key index is no record",
         three_then_one_versions_rux_desc,
         [](bytes &b) { b[13] ^= 0x01; },
         {"--kind=rux4"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind rux4 from --kind, default "
                    "parameters\n"
                    ": 6 records written, 0 lost\n";
         },
         rux_whole},
        {"the header lost and the file cut inside the base index: every record met",
         zol2test::three_entries_kv_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             b.resize(static_cast<size_t>(zol2host::get64(b.data() + 48)) + 12);
         },
         {"--kind=kv"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    ": 3 records written, 0 lost\n";
         },
         kv_whole},
        {"a view store's header lost, cut inside its view index: the split it shows",
         "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\nview\nentry \"c\" \"3\"\n"
         "entry \"d\" \"4\"\n",
         [](bytes &b) {
             b[13] ^= 0x01;
             b.resize(static_cast<size_t>(zol2host::get64(b.data() + 64)) + 9);
         },
         {"--kind=kv"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind kv from --kind, default parameters, a "
                    "view where the records show one\n"
                    ": 4 records written, 0 lost\n";
         },
         "entry \"a\" \"1\"\nentry \"b\" \"2\"\nview\nentry \"c\" \"3\"\nentry \"d\" "
         "\"4\"\nend 4\n"},
        {"a shared-database store's header lost, cut inside its key index",
         three_then_one_versions_rux_desc,
         [](bytes &b) {
             b[13] ^= 0x01;
             b.resize(b.size() - 2);
         },
         {"--kind=rux4"},
         [](const bytes &) {
             return "header: header checksum mismatch; kind rux4 from --kind, default "
                    "parameters\n"
                    ": 6 records written, 0 lost\n";
         },
         rux_whole},
        {"five entries cut inside the third",
         five,
         [](bytes &b) { b.resize(record_of(b, "k3") + 38); },
         {},
         [&](const bytes &) {
             return truncated +
                    "lost: base key# 3 \"k3\": the file ends inside it\n"
                    "lost: base key# 4-5 between \"k2\" and the end: the file ends\n"
                    ": 2 records written, 3 lost\n";
         },
         "entry \"k1\" \"v1\"\nentry \"k2\" \"v2\"\nend 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.desc, dir / "good");
        bytes b = read_bytes(dir / "good");
        c.damage(b);
        salvaged s = salvage_of(dir, b, c.options);
        std::string err = c.err(b);
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.out, "");
        EXPECT_EQ(s.r.err, err.insert(err.rfind(": "), dir / "new"));
        EXPECT_EQ(after_params(s.kept), c.kept);
        EXPECT_TRUE(json_adds_up(dir, c.options, s.r.err));
        std::remove((dir / "good").c_str());
    }
}

TEST(Zol2storeSalvage, TroubleIsExitTwoAndWritesNothing) {
    scratch_dir dir;
    build(zol2test::three_entries_kv_desc, dir / "good");
    bytes b = read_bytes(dir / "good");
    b[13] ^= 0x01;
    write_bytes(dir / "bad", b);
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"header unreadable, no --kind",
         {"salvage", dir / "bad", dir / "new"},
         "zol2store: " + dir / "bad" +
             ": header checksum mismatch (its kind is unknown: give --kind)\n"},
        {"no such store",
         {"salvage", dir / "none", dir / "new"},
         "zol2store: " + dir / "none" + ": no such store\n"},
        {"NEW exists",
         {"salvage", dir / "good", dir / "good"},
         "zol2store: " + dir / "good" + ": store exists\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_zol2store(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(dir / "new"));
    }
}

// The report that cannot be written is trouble too: NEW takes its name only
// after it, so none is left behind, whether the store was damaged or not.
TEST(Zol2storeSalvage, AReportThatCannotBeWrittenLeavesNoNew) {
    scratch_dir dir;
    build(zol2test::three_entries_kv_desc, dir / "good");
    bytes b = read_bytes(dir / "good");
    b[find_unique(b, "value-two")] ^= 0x80;
    write_bytes(dir / "bad", b);
    for (const char *from : {"good", "bad"}) {
        for (bool json : {true, false}) {
            SCOPED_TRACE(std::string(from) + (json ? " --json" : ""));
            std::vector<std::string> argv = {
                "sh", "-c", std::string("exec \"$@\" ") + (json ? ">/dev/full" : "2>/dev/full"),
                "sh"};
            for (const std::string &w : command_of(zol2store_exe())) {
                argv.push_back(w);
            }
            argv.push_back("salvage");
            if (json) {
                argv.push_back("--json");
            }
            argv.push_back(dir / from);
            argv.push_back(dir / "new");
            run_result r = run(argv);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, json ? "zol2store: write error\n" : "");
            EXPECT_FALSE(exists(dir / "new"));
            EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"bad", "good"}));
        }
    }
}

}  // namespace

// ---- every flipped byte and every cut ----

#include "zol2store_cmd.h"

namespace {

// The whole entries of a key-value store's walk as zol2dump walks it (a
// view merged over its base): "KEY VALUE" or "KEY (deleted)", one a line.
std::string whole_entries(const std::string &path) {
    std::string out;
    zol2host::walk_kv(path, false, [&](const datum *key, const datum *value, zol2_err err) {
        // Entries with an error are skipped, as are those without a key. A deletion has a null
        // value and gives a line with the key alone, a form that without_keys also matches.
        if (err == 0 && key != nullptr) {
            out += render(key) + (value != nullptr ? " " + render(value) : "") + "\n";
        }
    });
    return out;
}

// The keys salvage's report names as "older:", in the walk's rendering.
std::vector<std::string> older_keys(const std::string &err) {
    std::vector<std::string> keys;
    for (size_t at = err.find("older: "); at != std::string::npos;
         at = err.find("older: ", at + 1)) {
        // In 'older: base "b/replaced": would show' the 7 skips "older: ", the next space ends the
        // section name, and the key runs from there to the following ": ". The quotes are kept so
        // that it equals the walk's rendering. A key containing ": " would be cut short, so the
        // swept stores must have none.
        size_t key = err.find(' ', at + 7) + 1;
        keys.push_back(err.substr(key, err.find(": ", key) - key));
    }
    return keys;
}

std::string without_keys(const std::string &lines, const std::vector<std::string> &keys) {
    std::string out;
    size_t begin = 0;
    while (begin < lines.size()) {
        // Each line must end in a newline, as whole_entries writes them. Without one, npos + 1
        // would be 0 and the loop would start over from the beginning.
        size_t end = lines.find('\n', begin) + 1;
        std::string line = lines.substr(begin, end - begin);
        bool drop = std::any_of(keys.begin(), keys.end(), [&](const std::string &k) {
            // A key must be followed by a space and a value, or by the end of the line, so that
            // one key can't match the start of another.
            return line.rfind(k + " ", 0) == 0 || line == k + "\n";
        });
        out += drop ? "" : line;
        begin = end;
    }
    return out;
}

// Every line of print of NEW that names a record (not its header lines)
// is a line of print of the good store, under the same key for a version,
// and in the same section unless the header was lost.
::testing::AssertionResult nothing_invented(const std::string &kept, const std::string &good,
                                            bool header_lost) {
    // Turns a print into sorted lines that each carry their context, such as 'key "key-a"' in
    // front of 'version 1 "first-ver"'. A version moved to another key, or an entry moved between
    // base and view, then no longer matches.
    auto records = [&](const std::string &text, bool sections) {
        std::vector<std::string> out;
        std::string context;
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin) + 1;
            std::string line = text.substr(begin, end - begin);
            begin = end;
            if (line == "view\n" || line.rfind("key ", 0) == 0) {
                // When sections don't count, "view" clears the context and its entries look like
                // base ones. This is needed after a lost header, where salvage knows of no view
                // and what it finds goes into the base. Versions keep their key either way.
                context = sections ? line : (line == "view\n" ? "" : line);
            }
            if (line.rfind("entry ", 0) == 0 || line.rfind("deleted ", 0) == 0 ||
                line.rfind("version ", 0) == 0) {
                out.push_back(context + line);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> k = records(kept, !header_lost);
    std::vector<std::string> g = records(good, !header_lost);
    // Tests that each kept record is in the good store, not that all are kept; missing records are
    // for the comparison of walks in the sweep. The binary search depends on both lists being
    // sorted.
    for (const std::string &line : k) {
        if (!std::binary_search(g.begin(), g.end(), line)) {
            return ::testing::AssertionFailure() << "invented: " << line;
        }
    }
    return ::testing::AssertionSuccess();
}

bool in_index(const bytes &good, size_t at) {
    // Each of the two header fields holds an index's file offset, with its entry count 8 bytes
    // further on. They are read from the undamaged bytes, since in a damaged copy the fields could
    // be wrong.
    for (size_t field : {48, 64}) {
        uint64_t index = zol2host::get64(good.data() + field);
        uint64_t count = zol2host::get64(good.data() + field + 8);
        if (at >= index && at < index + zol2host::index_bytes(count)) {
            return true;
        }
    }
    return false;
}

struct sweep_store {
    const char *name;
    std::string desc;
    const char *kind;
    // Set for the kinds that walk_kv can read; for the others the sweep stops at the check that
    // nothing was invented.
    bool kv;
};

// Every line of NEW's walk is a line of the good store's walk (the key's
// newest value there), but for the keys the report names older.
::testing::AssertionResult only_newest(const std::string &kept, const std::string &good,
                                       const std::vector<std::string> &older) {
    std::string rest = without_keys(kept, older);
    size_t begin = 0;
    while (begin < rest.size()) {
        size_t end = rest.find('\n', begin) + 1;
        std::string line = rest.substr(begin, end - begin);
        if (("\n" + good).find("\n" + line) == std::string::npos) {
            return ::testing::AssertionFailure() << "not newest: " << line;
        }
        begin = end;
    }
    return ::testing::AssertionSuccess();
}

// Each shared-database key's newest version in a store's print: "key K"
// then its last version line, one a key.
std::vector<std::string> newest_versions(const std::string &printed_store) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < printed_store.size()) {
        size_t end = printed_store.find('\n', begin) + 1;
        std::string line = printed_store.substr(begin, end - begin);
        begin = end;
        if (line.rfind("key ", 0) == 0) {
            out.push_back(line);
        } else if (line.rfind("version ", 0) == 0 && !out.empty()) {
            out.back() = out.back().substr(0, out.back().find('\n') + 1) + line;
        }
    }
    return out;
}

// Every key of NEW shows the good store's newest version, but for the keys
// the report names older.
::testing::AssertionResult newest_kept(const std::string &kept, const std::string &good,
                                       const std::vector<std::string> &older) {
    std::vector<std::string> g = newest_versions(good);
    for (const std::string &k : newest_versions(kept)) {
        std::string key = k.substr(4, k.find('\n') - 4);
        bool named = std::find(older.begin(), older.end(), key) != older.end();
        if (!named && std::find(g.begin(), g.end(), k) == g.end()) {
            return ::testing::AssertionFailure() << "not newest: " << k;
        }
    }
    return ::testing::AssertionSuccess();
}

// A description with, after it, an older copy of the store as a value:
// a key-value entry "0-copy" unless desc ends ready for a version's value.
std::string with_older_copy(const std::string &desc, const std::string &older) {
    scratch_dir dir;
    build(older, dir / "older");
    std::string hex = "x:";
    for (unsigned char c : read_bytes(dir / "older")) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    bool version = desc.back() == ' ';
    return desc + (version ? "" : "entry \"0-copy\" ") + hex + "\n";
}

// The records a store's print names: entries, deleted entries, keys and
// versions.
uint64_t records_printed(const std::string &printed_store) {
    uint64_t n = 0;
    for (const char *word : {"\nentry ", "\ndeleted ", "\nkey ", "\nversion "}) {
        for (size_t at = printed_store.find(word); at != std::string::npos;
             at = printed_store.find(word, at + 1)) {
            ++n;
        }
    }
    return n;
}

// R + L of salvage's last line, "NEW: R records written, L lost".
uint64_t written_and_lost(const std::string &err) {
    size_t line = err.rfind(": ", err.rfind(" records written")) + 2;
    size_t lost = err.find(", ", line) + 2;
    return std::stoull(err.substr(line)) + std::stoull(err.substr(lost));
}

TEST(Zol2storeSalvage, EveryFlippedByteAndEveryCut) {
    const std::string copy_kv = with_older_copy(
        "kind kv\nentry \"k1\" \"new-1\"\nentry \"k2\" \"new-2\"\n",
        "kind kv\nentry \"k1\" \"OLD-1\"\nentry \"k2\" \"OLD-2\"\nentry \"k3\" \"OLD-3\"\n");
    const std::string copy_view =
        with_older_copy("kind kv\nentry \"b\" \"base\"\n",
                        "kind kv\nentry \"b\" \"OLD-base\"\nview\nentry \"b\" \"OLD-view\"\n") +
        "view\nentry \"b\" \"view\"\n";
    const std::string copy_rux = with_older_copy(
        "kind rux4\nkey \"a\"\nversion 1 \"new-a\"\nkey \"b\"\nversion 5 "
        "\"new-b\"\nkey \"c\"\nversion 3 ",
        "kind rux4\nkey \"a\"\nversion 1 \"OLD-a\"\nversion 2 \"OLD-a2\"\nkey "
        "\"b\"\nversion 5 \"OLD-b\"\nversion 6 deleted\n");
    const sweep_store stores[] = {
        {"kv", zol2test::three_entries_kv_desc, "kv", true},
        {"view", view_store_desc, "kv", true},
        {"kv holding an older copy of itself", copy_kv, "kv", true},
        {"view whose base holds an older copy", copy_view, "kv", true},
        {"rux", three_then_one_versions_rux_desc, "rux4", false},
        {"rux holding an older copy of itself", copy_rux, "rux4", false},
        {"rux5 with a key without versions",
         "kind rux5\nkey \"a\"\nversion 1 \"one\"\nkey \"b\"\nkey \"c\"\nversion 4 \"four\"\n",
         "rux5", false},
    };
    for (const sweep_store &st : stores) {
        scratch_dir dir;
        build(st.desc, dir / "good");
        const bytes good = read_bytes(dir / "good");
        const std::string good_print = printed(dir / "good");
        const std::string good_whole = st.kv ? whole_entries(dir / "good") : "";
        const uint64_t good_records = records_printed(good_print);
        // Then each record's header damaged together with the first group
        // of each index, which would have led past it.
        std::vector<size_t> records;
        zol2host::record rec;
        for (size_t r = zol2host::header_size;
             st.kv && r < zol2host::get64(good.data() + 48) &&
             zol2host::decode_record(good.data() + r, r, good.size(), &rec) == 0;
             r = static_cast<size_t>(rec.end())) {
            records.push_back(r);
        }
        for (size_t n = 0; n < 2 * good.size() + records.size(); ++n) {
            bool cut = n >= good.size() && n < 2 * good.size();
            bool paired = n >= 2 * good.size();
            size_t at = paired ? records[n - 2 * good.size()] : cut ? n - good.size() : n;
            SCOPED_TRACE(std::string(st.name) +
                         (paired ? " header and index at "
                          : cut  ? " cut at "
                                 : " byte ") +
                         std::to_string(at));
            bytes b = good;
            if (cut) {
                b.resize(at);
            } else if (paired) {
                b[at + 8] ^= 0xff;
                for (size_t field : {48, 64}) {
                    if (zol2host::get64(good.data() + field + 8) != 0) {
                        b[static_cast<size_t>(zol2host::get64(good.data() + field))] ^= 0xff;
                    }
                }
            } else {
                b[at] ^= 0xff;
            }
            salvaged s = salvage_of(dir, b, {std::string("--kind=") + st.kind});
            ASSERT_TRUE(s.r.status == 0 || s.r.status == 1) << s.r.err;
            EXPECT_EQ(s.r.status, 1) << "damage unreported";
            bool header_lost = cut || (!paired && at < zol2host::header_size);
            // With the header sound (a cut file keeps it) every record is
            // written or counted lost, and none twice; a count the report
            // calls unknown is a floor.
            if (paired || at >= zol2host::header_size) {
                bool floor = s.r.err.find("is unknown") != std::string::npos;
                uint64_t counted = written_and_lost(s.r.err);
                EXPECT_TRUE(floor ? counted <= good_records : counted == good_records)
                    << counted << " of " << good_records << "\n"
                    << s.r.err;
            }
            EXPECT_TRUE(nothing_invented(s.kept, good_print, header_lost)) << s.r.err;
            if (!st.kv) {
                EXPECT_TRUE(newest_kept(s.kept, good_print, older_keys(s.r.err))) << s.r.err;
                continue;
            }
            EXPECT_TRUE(only_newest(whole_entries(dir / "new"), good_whole, older_keys(s.r.err)))
                << s.r.err;
            if (header_lost) {
                continue;
            }
            // The index sound: what the walk shows whole. The index lost:
            // all of it, found back to back, less the keys that would show
            // an older value.
            std::string expected =
                !paired && in_index(good, at)
                    ? good_whole
                    : without_keys(whole_entries(dir / "bad"), older_keys(s.r.err));
            if (!paired) {
                EXPECT_EQ(whole_entries(dir / "new"), expected) << s.r.err;
            }
        }
    }
}

}  // namespace
