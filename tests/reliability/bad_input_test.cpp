// Bad input: odd URIs and paths, -b beyond 32 bits, very large keys and
// values, a million deleted entries, and standard streams closed. Each gets
// a clear message or the full dump, exit status 0, and nothing is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "host_codes.h"
#include "nimr.h"
#include "store_file.h"
#include "zol2.h"

using namespace zol2test;

namespace {

const std::vector<entry> small_store = {
    {"abc", std::string("\0\1\2\3\4\5\6\7\10\11", 10)}, {"gone", "", true}, {"k", "v"}};

std::string hexcode(zol2_err code) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<uint32_t>(code));
    return b;
}

std::string not_found(const std::string &uri, zol2_err code) {
    return "uri " + uri + " not found. err 0x" + hexcode(code) + "\n";
}

// The code the store library gives for a URI, asked in process: the line the
// tool prints must carry exactly that code.
zol2_err library_code(const std::string &uri) {
    int32_t client = 1234;
    zol2_err err = 0;
    zol2_get_zoltype(uri.c_str(), &client, &err);
    return err;
}

// The hex dump of print_bytes: eight bytes a line, one closing newline.
std::string hex_dump(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3 + bytes.size() / 8 + 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
        if ((i + 1) % 8 == 0) {
            out += '\n';
        }
    }
    out += '\n';
    return out;
}

// A key-value store file of deleted entries, written directly from the
// layout in docs/store-format.md. Under an emulator the builder takes
// minutes for a million lines; this takes seconds, and the case below checks
// it against the builder on a small store.
void put(std::string &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

uint32_t sum_of(const char *p, size_t n) {
    return zol2host::checksum(reinterpret_cast<const unsigned char *>(p), n);
}

std::string deleted_store(const std::vector<std::string> &sorted_keys) {
    std::string file(88, '\0');
    std::vector<uint64_t> offsets;
    for (const std::string &key : sorted_keys) {
        offsets.push_back(file.size());
        std::string rec;
        put(rec, 1, 4);  // deleted
        put(rec, key.size(), 4);
        put(rec, 0, 4);
        put(rec, sum_of(key.data(), key.size()), 4);
        put(rec, sum_of("", 0), 4);  // checksum of no value bytes
        put(rec, 0, 4);
        put(rec, 0, 8);
        put(rec, sum_of(rec.data(), rec.size()), 4);
        file += rec + key;
    }
    uint64_t index = file.size();
    for (uint64_t o : offsets) {
        put(file, o, 8);
    }
    // One checksum per group of index entries, after them, seeded with the
    // group's number.
    constexpr size_t group = zol2host::index_group;
    for (size_t g = 0; g * group < offsets.size(); ++g) {
        size_t at = static_cast<size_t>(index) + 8 * g * group;
        size_t n = std::min(group, offsets.size() - g * group);
        put(file,
            zol2host::checksum(reinterpret_cast<const unsigned char *>(file.data() + at), 8 * n,
                               static_cast<uint32_t>(g)),
            4);
    }
    std::string h = "ZOL2STO\x1a";
    put(h, zol2host::format_version, 4);
    put(h, 1, 4);  // type: file key-value store
    put(h, 0, 4);  // flags
    for (uint64_t w : {8u, 32u, 0x1E0000u, 0u}) {
        put(h, w, 4);
    }
    put(h, 0, 4);
    put(h, 0, 4);
    put(h, 0, 4);
    put(h, index, 8);
    put(h, offsets.size(), 8);
    put(h, index, 8);  // no view: an empty view index where the base's starts
    put(h, 0, 8);
    put(h, 0, 4);
    put(h, sum_of(h.data(), h.size()), 4);
    file.replace(0, 88, h);
    return file;
}

std::string key_of(uint32_t i) {
    return {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
            static_cast<char>(i)};
}

// The same for count copies of one byte, built line by line: an emulated
// build would take minutes to go byte by byte through 64 MiB.
std::string uniform_hex_dump(char byte, size_t count) {
    std::string line;
    for (int i = 0; i < 8; ++i) {
        line += hex_dump(std::string(1, byte)).substr(0, 3);
    }
    line += '\n';
    std::string out;
    out.reserve(count / 8 * line.size() + 32);
    for (size_t i = 0; i < count / 8; ++i) {
        out += line;
    }
    return out + hex_dump(std::string(count % 8, byte));
}

class BadInput : public ::testing::Test {
   protected:
    void SetUp() override {
        store_path = dir / "store";
        build_store(kv_description("kv", small_store), store_path);
        ASSERT_FALSE(HasFatalFailure());
        store_bytes = read_file(store_path);
        run_result r = dump({"-u", "nonvolatile:" + store_path});
        ASSERT_EQ(r.status, 0);
        reference = r.out;
        ASSERT_NE(reference.find("key# 3"), std::string::npos) << shown(reference);
    }

    void TearDown() override {
        // Nothing any case did changes the store.
        EXPECT_EQ(read_file(store_path), store_bytes);
    }

    // A copy of the store at exactly this path.
    void place_store(const std::string &path) {
        write_file(path, store_bytes);
    }

    // A path of exactly `length` characters inside the case's directory,
    // made of directories of at most `part` characters.
    std::string path_of_length(size_t length, size_t part = 200) {
        std::string p = dir.path();
        EXPECT_LT(p.size() + 2, length);
        char fill = 'a';
        while (length - p.size() > part + 1) {
            p += "/" + std::string(part, fill++);
            mkdir(p.c_str(), 0700);
        }
        p += "/" + std::string(length - p.size() - 1, 's');
        EXPECT_EQ(p.size(), length);
        return p;
    }

    scratch_dir dir;
    std::string store_path;
    std::string store_bytes;
    std::string reference;
};

void expect_ended(const run_result &r, int status) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status);
}

void expect_clean(const run_result &r) {
    expect_ended(r, 0);
}

// Every byte from first to last, in order.
std::string bytes_from(int first, int last) {
    std::string b;
    for (int c = first; c <= last; ++c) {
        b += static_cast<char>(c);
    }
    return b;
}

}  // namespace

TEST_F(BadInput, UrisThatNameNoStore) {
    const std::string bytes_low = bytes_from(0x01, 0x1f);
    const std::string bytes_high = bytes_from(0x80, 0xff);
    std::string missing = dir / "missing";
    std::string long_missing = "nonvolatile:" + std::string(4096 - 12, 'm');
    struct {
        const char *label;
        std::string uri;
        std::string expected;
    } cases[] = {
        {"empty", "", not_found("", ZH_BAD_NAME)},
        {"one character", "x", not_found("x", ZH_BAD_NAME)},
        {"no colon", "nocolon", not_found("nocolon", ZH_BAD_NAME)},
        {"only colons", "::::", not_found("::::", ZH_BAD_NAME)},
        {"prefix alone", "volatile:", not_found("volatile:", ZH_BAD_NAME)},
        {"nonvolatile prefix alone", "nonvolatile:", not_found("nonvolatile:", ZH_BAD_NAME)},
        {"prefix in another case", "Volatile:x", not_found("Volatile:x", ZH_BAD_NAME)},
        {"missing file", "nonvolatile:" + missing,
         not_found("nonvolatile:" + missing, ZH_NO_STORE)},
        {"missing, control bytes", "nonvolatile:" + missing + bytes_low,
         not_found("nonvolatile:" + missing + bytes_low, ZH_NO_STORE)},
        {"missing, high bytes", "nonvolatile:" + missing + bytes_high,
         not_found("nonvolatile:" + missing + bytes_high, ZH_NO_STORE)},
        {"4096 characters", long_missing, not_found(long_missing, library_code(long_missing))},
        // Both name the store itself, from outside the volatile directory.
        {"volatile name climbing out", "volatile:../.." + store_path,
         not_found("volatile:../.." + store_path, ZH_NAME_ESCAPES)},
        {"absolute volatile name climbing", "volatile:/dev/shm/../.." + store_path,
         not_found("volatile:/dev/shm/../.." + store_path, ZH_NAME_ESCAPES)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        run_result r = dump({"-u", c.uri});
        expect_clean(r);
        EXPECT_EQ(r.out, c.expected) << shown(r.out);
    }
}

TEST_F(BadInput, UrisOfEveryShapeThatNameTheStore) {
    const std::string bytes_low = bytes_from(0x01, 0x1f);
    const std::string bytes_high = bytes_from(0x80, 0xff);
    struct {
        const char *label;
        std::string path;
    } cases[] = {
        {"many colons", dir / "a:b::c:"},
        {"control bytes", dir / ("c" + bytes_low)},
        {"high bytes", dir / ("h" + bytes_high)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        place_store(c.path);
        run_result r = dump({"-u", "nonvolatile:" + c.path});
        expect_clean(r);
        EXPECT_EQ(r.out, reference) << shown(r.out);
    }
}

// "readonly:" and the path fit the 254 characters of the name up to a URI
// of 257 characters. A longer name is refused rather than cut, since the cut
// name could be another store's.
TEST_F(BadInput, LongUrisUpToTheNameLimitAndPast) {
    for (size_t length : {254u, 255u, 256u, 257u}) {
        SCOPED_TRACE(length);
        std::string path = path_of_length(length - 12);
        place_store(path);
        std::string uri = "nonvolatile:" + path;
        ASSERT_EQ(uri.size(), length);
        run_result r = dump({"-u", uri});
        expect_clean(r);
        EXPECT_EQ(r.out, reference) << shown(r.out);
        std::remove(path.c_str());
    }
    for (size_t length : {258u, 4096u}) {
        SCOPED_TRACE(length);
        std::string path = path_of_length(length - 12);
        place_store(path);
        std::string uri = "nonvolatile:" + path;
        run_result r = dump({"-u", uri});
        expect_clean(r);
        EXPECT_EQ(r.out, "dump_zol2: failed to open " + uri + ". [store name too long]\n")
            << shown(r.out);
        std::remove(path.c_str());
    }
}

// A sparse file costs no disk but reads as zeros. Its header may claim as
// many entries as its apparent size holds index slots; a dump must be
// refused at open, or cost in proportion to the bytes, not a failure line
// per claimed entry.
TEST_F(BadInput, CraftedSparseStoresCostNoMoreThanTheirBytes) {
    // A header of format 2 whose base index of `count` entries starts just
    // after it, the rest of the file a hole.
    auto sparse_store = [](const std::string &path, uint64_t size, uint64_t count) {
        zol2host::file_header h;
        h.base_index = zol2host::header_size;
        h.base_count = count;
        h.view_index = zol2host::header_size;
        unsigned char raw[zol2host::header_size];
        zol2host::encode_header(h, raw);
        write_file(path, std::string(reinterpret_cast<char *>(raw), sizeof raw));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    };
    const std::string failed =
        "dump_zol2.327: zol2_getkey failed. err " + std::to_string(ZH_INDEX_CRC) + "\n";
    const std::string no_keys = "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n";
    constexpr uint64_t gib4 = uint64_t{4} << 30;
    constexpr uint64_t mib16 = uint64_t{16} << 20;
    const uint64_t most16 = zol2host::max_entries(mib16);
    const uint64_t groups16 = zol2host::index_groups(most16);
    struct {
        const char *label;
        uint64_t size;
        uint64_t count;
        std::string expected;  // "@" stands for the URI
    } cases[] = {
        // Half a billion zero offsets with their group checksums: more entries
        // than the file could ever hold records for.
        {"4 GiB, all of it index", gib4, (gib4 - 88) / (8 * 64 + 4) * 64,
         "uri @ not found. err 0x" + hexcode(ZH_BAD_INDEX) + "\n"},
        {"4 GiB, one entry past what records could fill", gib4, zol2host::max_entries(gib4) + 1,
         "uri @ not found. err 0x" + hexcode(ZH_BAD_INDEX) + "\n"},
        // As many as the size allows: every group of zeros fails its
        // checksum, one line per group of 64.
        {"16 MiB, the most entries it could hold", mib16, most16, ""},
    };
    cases[2].expected.reserve(static_cast<size_t>(groups16) * failed.size() + no_keys.size());
    for (uint64_t g = 0; g < groups16; ++g) {
        cases[2].expected += failed;
    }
    cases[2].expected += no_keys;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir / "sparse";
        sparse_store(path, c.size, c.count);
        std::string uri = "nonvolatile:" + path;
        run_result r = dump({"-s", "-u", uri}, timeout_of(300));
        expect_clean(r);
        ASSERT_FALSE(r.timed_out);
        std::string expected = c.expected;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) {
            expected.replace(at, 1, uri);
        }
        EXPECT_EQ(r.out, expected) << shown(r.out.substr(0, 400));
        std::remove(path.c_str());
    }
}

// Keys whose records all name the first key's version index, every checksum
// matching: each key but the first fails its versions with one line, instead
// of printing the shared versions as its own (keys x versions lines).
TEST_F(BadInput, KeysSharingOneVersionIndexCostNoMoreThanTheirBytes) {
    std::string path = dir / "shared";
    build_store(
        "kind rux4\nkey \"k1\"\nversion 1 \"one\"\nversion 2 \"two\"\nkey \"k2\"\n"
        "version 5 \"five\"\nkey \"k3\"\nversion 6 \"six\"\n",
        path);
    std::string b = read_file(path);
    auto record_of = [&b](const char *key) {
        size_t at = b.find(key);
        EXPECT_EQ(at, b.rfind(key)) << key;
        return at - zol2host::record_header_size;
    };
    size_t first = record_of("k1");
    for (const char *key : {"k2", "k3"}) {
        size_t r = record_of(key);
        b.replace(r + 20, 12, b, first + 20, 12);  // version count and index
        std::string head = b.substr(r, 32);
        std::string sum;
        put(sum, sum_of(head.data(), head.size()), 4);
        b.replace(r + 32, 4, sum);
    }
    write_file(path, b);
    std::string uri = "nonvolatile:" + path;
    const std::string damaged =
        "dump_special_view: view move2loc returned version checksum mismatch\n";
    run_result t = dump({"-t", "-s", "-u", uri});
    expect_clean(t);
    EXPECT_EQ(t.out, "Opening uri " + uri +
                         "...\ndump_special_view: currtoke 0 lastcommit 0\n    key #  1: sz 2\n"
                         "     ver:          1    value..\n     ver:          2    value..\n"
                         "dump_special_view: view move2loc returned no more versions\n"
                         "    key #  2: sz 2\n" +
                         damaged + "    key #  3: sz 2\n" + damaged);
    run_result m = dump({"-s", "-u", uri});
    expect_clean(m);
    // The merged view leaves the two keys out, as it does every damaged key.
    EXPECT_EQ(m.out, "dump_merged_view: uri '" + uri + "'\n" + zol2dump_exe() + ": dumping zol '" +
                         uri + "'\nkey #1: \n    key sz 2\n    value sz 3\n");
}

TEST_F(BadInput, PathsThatAreNotStoreFiles) {
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string loop = dir / "loop";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    std::string empty = dir / "empty";
    write_file(empty, "");
    struct {
        const char *label;
        std::string path;
        zol2_err code;
    } cases[] = {
        {"directory", dir.path(), ZH_IS_DIR},     {"fifo", fifo, ZH_BAD_MAGIC},
        {"/dev/zero", "/dev/zero", ZH_BAD_MAGIC}, {"symlink loop", loop, ZH_IO},
        {"empty file", empty, ZH_TRUNCATED},      {"/dev/null", "/dev/null", ZH_BAD_MAGIC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string uri = "nonvolatile:" + c.path;
        run_result r = dump({"-u", uri}, timeout_of(60));
        expect_clean(r);
        ASSERT_FALSE(r.timed_out) << "the tool hangs on a " << c.label;
        EXPECT_EQ(library_code(uri), c.code);
        EXPECT_EQ(r.out, not_found(uri, c.code)) << shown(r.out);
    }
}

// A store the user may not read, or one in a directory the user may not
// search, is refused by the system, not by a failing disk: the line keeps
// its text and carries that code. Run as nobody when the suite runs as root,
// whom mode bits do not refuse.
TEST_F(BadInput, StoresTheUserMayNotRead) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string unreadable = dir / "unreadable";
    place_store(unreadable);
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    std::string shut = dir / "shut";
    ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
    place_store(shut + "/store");
    ASSERT_EQ(chmod(shut.c_str(), 0), 0);
    for (const std::string &path : {unreadable, shut + "/store"}) {
        SCOPED_TRACE(path);
        std::string uri = "nonvolatile:" + path;
        run_result r = dump({"-u", uri}, unprivileged());
        expect_clean(r);
        EXPECT_EQ(r.out, not_found(uri, ZH_DENIED)) << shown(r.out);
        EXPECT_EQ(r.err, "");
    }
    chmod(shut.c_str(), 0755);
}

TEST_F(BadInput, ByteLimitBeyondThirtyTwoBits) {
    std::string uri = "nonvolatile:" + store_path;
    std::string rejected = "Invalid argument (-2147483648) for -b\n";
    struct {
        const char *value;
        std::string expected;
    } cases[] = {
        {"2147483648", reference},
        {"4294967296", reference},
        {"99999999999999999999999999", reference},
        {"-2147483649", rejected},
        {"-4294967296", rejected},
        {"-99999999999999999999999999", rejected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        run_result r = dump({"-b", c.value, "-u", uri});
        expect_clean(r);
        EXPECT_EQ(r.out, c.expected) << shown(r.out);
    }
}

TEST_F(BadInput, KeyOfOneMebibyteAndValueOfSixtyFourMebibytes) {
    const std::string key(1u << 20, 'A');
    const std::string value(64u << 20, 'B');
    std::string path = dir / "large";
    build_store("kind kv\nentry fill:1048576:41 fill:67108864:42\n", path);
    ASSERT_FALSE(HasFatalFailure());
    std::string header = "\nkey# 1 siz 1048576 valsiz 67108864\n";
    std::string summary =
        "\b# keys: 1 total_keys_size: 1048576 total_value_size: 67108864 deleted 0\n"
        "avg_key_size: 1048576 avg_val_size: 67108864 maxkey 1048576 maxval 67108864\n";
    {
        run_result r = dump({"-u", "nonvolatile:" + path}, timeout_of(900));
        expect_clean(r);
        EXPECT_TRUE(r.out == header + uniform_hex_dump('A', key.size()) + "\n" +
                                 uniform_hex_dump('B', value.size()) + summary)
            << "hex dump of " << r.out.size() << " bytes differs";
    }
    {
        run_result r = dump({"-1", "-2", "-u", "nonvolatile:" + path}, timeout_of(900));
        expect_clean(r);
        EXPECT_TRUE(r.out == header + key + "\n\n" + value + "\n" + summary)
            << "text dump of " << r.out.size() << " bytes differs";
    }
}

TEST_F(BadInput, AMillionDeletedEntries) {
    {
        // The direct writer makes the same bytes as the builder.
        std::string built = dir / "built";
        build_store("kind kv\ndeleted x:00000000\ndeleted x:00000001\ndeleted x:00010203\n", built);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(read_file(built), deleted_store({key_of(0), key_of(1), key_of(0x10203)}));
    }
    constexpr uint32_t n = 1000000;
    std::vector<std::string> keys;
    std::string expected;
    expected.reserve(size_t{n} * 50);
    for (uint32_t i = 0; i < n; ++i) {
        keys.push_back(key_of(i));
        expected +=
            "\nkey# " + std::to_string(i + 1) + " siz 4 **DELETED**\n" + hex_dump(keys.back());
    }
    expected +=
        "\b# keys: 1000000 total_keys_size: 4000000 total_value_size: 0 deleted 1000000\n"
        "avg_key_size: 4 avg_val_size: 0 maxkey 4 maxval 0\n";
    std::string path = dir / "deleted";
    write_file(path, deleted_store(keys));
    keys.clear();
    run_result r = dump({"-u", "nonvolatile:" + path}, timeout_of(900));
    expect_clean(r);
    EXPECT_TRUE(r.out == expected) << "output of " << r.out.size() << " bytes differs";
    r = dump({"-s", "-u", "nonvolatile:" + path}, timeout_of(900));
    expect_clean(r);
    EXPECT_EQ(r.out, expected.substr(expected.rfind("\b# keys:")));
}

TEST_F(BadInput, StandardStreamsClosed) {
    std::string uri = "nonvolatile:" + store_path;
    run_result help = dump({"-h"});
    ASSERT_EQ(help.status, 0);
    {
        SCOPED_TRACE("standard input closed");
        run_result r = dump({"-u", uri}, closing({0}));
        expect_clean(r);
        EXPECT_EQ(r.out, reference);
    }
    {
        // The store must not open on descriptor 1 and take the output; the
        // output that could not be written is said, with exit status 1.
        SCOPED_TRACE("standard output closed");
        run_result r = dump({"-f", "-u", uri}, closing({1}));
        expect_ended(r, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zol2dump: write error: Bad file descriptor\n");
    }
    {
        SCOPED_TRACE("standard error closed, option reader complains");
        run_result r = dump({"-x"}, closing({2}));
        expect_clean(r);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "");
    }
    {
        SCOPED_TRACE("all three closed");
        run_result r = dump({"-x", "-u", uri}, closing({0, 1, 2}));
        expect_ended(r, 1);
        r = dump({"-u", uri}, closing({0, 1, 2}));
        expect_ended(r, 1);
    }
}
