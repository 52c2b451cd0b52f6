// Stores larger than 4 GiB, made sparse so they cost no disk: every offset is
// 64-bit, also in a 32-bit process.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nimr.h"
#include "store_file.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;

namespace {

// This is 5368721465. Cut to 32 bits it would become 1073754169, which lies in the hole between
// the two records, so a narrowed offset cannot find the record.
constexpr uint64_t far = (uint64_t{5} << 30) + 12345;  // 5 GiB and a bit

// Writing past the end leaves a hole that takes no disk blocks on file systems with sparse files.
// The offset survives the cast only if off_t has 64 bits. A failed ASSERT returns from this helper
// alone; the calling test runs on.
void put_at(int fd, uint64_t offset, const std::vector<unsigned char> &b) {
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(b.size()));
}

// Lengths and checksums are filled in before encode_record, which writes them into the header. Key
// and value follow without padding: a-near and first add 6 + 5 = 11 bytes to the header.
std::vector<unsigned char> record_bytes(zol2host::record r, const std::string &key,
                                        const std::string &value) {
    r.key_len = static_cast<uint32_t>(key.size());
    r.value_len = static_cast<uint32_t>(value.size());
    auto k = reinterpret_cast<const unsigned char *>(key.data());
    auto v = reinterpret_cast<const unsigned char *>(value.data());
    r.key_crc = zol2host::checksum(k, key.size());
    r.value_crc = zol2host::checksum(v, value.size());
    std::vector<unsigned char> out(zol2host::record_header_size);
    zol2host::encode_record(r, out.data());
    out.insert(out.end(), k, k + key.size());
    out.insert(out.end(), v, v + value.size());
    return out;
}

TEST(Large, RecordsAndIndexBeyondFourGiB) {
    scratch_dir dir;
    std::string path = dir / "big";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // One record near the start, one past 5 GiB, the index after it.
    std::vector<unsigned char> near = record_bytes({}, "a-near", "first");
    std::vector<unsigned char> distant = record_bytes({}, "b-far", "second");
    put_at(fd, zol2host::header_size, near);
    put_at(fd, far, distant);
    std::vector<unsigned char> index(static_cast<size_t>(zol2host::index_bytes(2)));
    zol2host::put64(index.data(), zol2host::header_size);
    zol2host::put64(index.data() + 8, far);
    // Sealed last, once both record offsets are in place.
    zol2host::seal_index(index.data(), 2);
    // The index starts right after the distant record, so its own position in the file header is
    // past 4 GiB too.
    uint64_t index_at = far + distant.size();
    put_at(fd, index_at, index);
    zol2host::file_header h;
    h.base_index = index_at;
    h.base_count = 2;
    h.view_index = index_at;
    std::vector<unsigned char> header(zol2host::header_size);
    zol2host::encode_header(h, header.data());
    put_at(fd, 0, header);
    ::close(fd);

    zol2_err err = 0;
    zol2_handle src =
        zol2_open(("readonly:" + path).c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0) << nimr2str(err);
    const char *expected = "\"a-near\" \"first\"\n\"b-far\" \"second\"\nend: end of store\n";
    EXPECT_EQ(walk(src), expected);
    std::string k = "b-far";
    datum key{reinterpret_cast<unsigned char *>(k.data()), 5};
    datum *value = zol2_fetch(src, &key, &err);
    ASSERT_EQ(err, 0) << nimr2str(err);
    EXPECT_EQ(render(value), "\"second\"");

    // A copy of it is small again and holds the same.
    store_params params{};
    zol2_get_params(src, &params);
    zol2_handle dst = zol2_open(("nonvolatile:" + (dir / "copy")).c_str(), ZOL2_OPEN_CREATE, 1234,
                                nullptr, &params, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(zol2_snapshot(src, dst), 0);
    // Closed before the copy is measured and opened again for reading.
    zol2_close(dst);
    zol2_close(src);
    // Copying the hole would give more than 5 GiB; two short records, their index and the header
    // stay under 1000 bytes.
    EXPECT_LT(read_bytes(dir / "copy").size(), 1000u);
    zol2_handle copy = zol2_open(("readonly:" + (dir / "copy")).c_str(), ZOL2_OPEN_READ, 1234,
                                 nullptr, nullptr, &err);
    EXPECT_EQ(walk(copy), expected);
    zol2_close(copy);
}

}  // namespace

namespace {

// The bytes repeat every 251 positions, and 4096 is not a multiple of 251, so a value read from
// one page too early or too late does not match. Seed 1 starts 1, 8, 15.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + seed) % 251);
    }
    return s;
}

// Pattern values contain zeros, quotes and newlines, which hex carries through the one-line
// description. The loop variable is unsigned because a negative char would index before digits.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// The value may hold zero bytes, so it is built from pointer and length, with the mask keeping
// only the length bits of len. Call it only after err was found to be 0.
std::string bytes_of(const datum *d) {
    return std::string(reinterpret_cast<const char *>(d->data),
                       static_cast<size_t>(d->len & DATUM_LEN_MASK));
}

// Values from the mapping threshold up are handed out mapped from the file,
// at offsets that are not page aligned; shorter ones are copied. Both must
// give the very bytes, and a damaged long value must fail its check and leave
// the walk able to go on.
TEST(Large, LongValuesReadWhereTheyLie) {
    const uint32_t m = zol2host::map_min;
    struct {
        const char *key;
        std::string value;
    } entries[] = {
        {"a", pattern(m - 1, 1)}, {"b", pattern(m, 2)}, {"c", pattern(m + 4097, 3)}, {"d", "x"}};
    std::string desc = "kind kv\n";
    for (const auto &e : entries) {
        desc += std::string("entry \"") + e.key + "\" x:" + hex(e.value) + "\n";
    }
    scratch_dir dir;
    std::string path = dir / "s";
    build(desc, path);
    std::string uri = "readonly:" + path;
    // Appends eight results: four from the walk, then four from fetches by key. Each value is
    // copied into a string before the next call on the handle.
    auto read_all = [&](std::vector<std::string> *got) {
        zol2_err err = 0;
        zol2_handle h = zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
        ASSERT_EQ(err, 0);
        loc_status st = 0;
        for (int32_t mode = LOC_FIRST; zol2_move2location(&h, 1, mode, &st) == 0; mode = LOC_NEXT) {
            datum *v = zol2_getvalue(h, &err);
            got->push_back(err == 0 ? bytes_of(v) : std::string("! ") + nimr2str(err));
        }
        for (const auto &e : entries) {
            std::string k = e.key;
            datum key{reinterpret_cast<unsigned char *>(k.data()), 1};
            datum *v = zol2_fetch(h, &key, &err);
            got->push_back(err == 0 ? bytes_of(v) : std::string("! ") + nimr2str(err));
        }
        zol2_close(h);
    };
    std::vector<std::string> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &e : entries) {
            expected.push_back(e.value);
        }
    }
    std::vector<std::string> got;
    read_all(&got);
    // Compared inside EXPECT_TRUE so that a failure does not print the long values.
    EXPECT_TRUE(got == expected) << "the values read differ from those stored";

    // The last byte of the longest value, damaged: records lie in key order
    // after the header.
    std::string file = read_file(path);
    // Adds up three records, each a header, a one-byte key and its value, to reach the end of c.
    // The values alone come to (m - 1) + m + (m + 4097) = 3m + 4096 bytes.
    size_t end = zol2host::header_size;
    for (int i = 0; i <= 2; ++i) {
        end += zol2host::record_header_size + 1 + entries[i].value.size();
    }
    file[end - 1] = static_cast<char>(file[end - 1] ^ 0xFF);
    write_file(path, file);
    // Entry 2 is c in the walk, and 4 + 2 = 6 is c among the fetches; the other six results must
    // stay as they were.
    expected[2] = expected[6] = "! value checksum mismatch";
    // read_all only appends, so the earlier results have to go first.
    got.clear();
    read_all(&got);
    EXPECT_TRUE(got == expected) << "the damaged value, or one beside it, read wrong";
}

}  // namespace
