// Stores far larger than a 32-bit process can map: a small store built with
// zol2store is moved, records, indexes and all, to a large offset of a sparse
// file, with the header's and the indexes' offsets raised to match (the layout
// of docs/store-format.md). The tool must dump the moved store exactly as it
// dumps the original, on every build; the device build reads it with 64-bit
// file offsets from a 32-bit process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "store_file.h"
#include "tool.h"

namespace {

using zol2test::read_file;
using zol2test::run_result;
using zol2test::run_tool;
using zol2test::scratch_dir;

// Where the header keeps the two index positions and counts, and its checksum.
constexpr size_t header_size = 88;
constexpr size_t base_index_at = 48;
constexpr size_t base_count_at = 56;
constexpr size_t view_index_at = 64;
constexpr size_t view_count_at = 72;
constexpr size_t header_crc_at = 84;

uint64_t get64(const std::string &b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) {
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    }
    return v;
}

void put64(std::string &b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    }
}

void put32(std::string &b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    }
}

void pwrite_all(int fd, const std::string &b, uint64_t at) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
        ASSERT_GT(n, 0) << "pwrite at " << at + done;
        done += static_cast<size_t>(n);
    }
}

// Writes `small` moved up by `gap` bytes into a new sparse file `path`; the
// bytes between the header and the moved body are a hole.
void write_moved(const std::string &small, uint64_t gap, const std::string &path) {
    ASSERT_GE(small.size(), header_size);
    std::string body = small;
    const size_t indexes[][2] = {{base_index_at, base_count_at}, {view_index_at, view_count_at}};
    for (const auto &ix : indexes) {
        uint64_t pos = get64(small, ix[0]);
        uint64_t count = get64(small, ix[1]);
        ASSERT_LE(pos + zol2host::index_bytes(count), small.size());
        for (uint64_t i = 0; i < count; ++i) {
            size_t at = static_cast<size_t>(pos + 8 * i);
            put64(body, at, get64(small, at) + gap);
        }
        if (count > 0) {
            zol2host::seal_index(reinterpret_cast<unsigned char *>(&body[static_cast<size_t>(pos)]),
                                 count);
        }
    }
    std::string header = body.substr(0, header_size);
    for (const auto &ix : indexes) {
        put64(header, ix[0], get64(small, ix[0]) + gap);
    }
    put32(
        header, header_crc_at,
        zol2host::checksum(reinterpret_cast<const unsigned char *>(header.data()), header_crc_at));

    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    pwrite_all(fd, body.substr(header_size), gap + header_size);
    pwrite_all(fd, header, 0);
    ASSERT_EQ(close(fd), 0);
}

const char description[] =
    "kind kv\n"
    "entry \"k1\" x:0102\n"
    "deleted \"k2\"\n"
    "entry \"k3\" fill:20:ab\n"
    "view\n"
    "entry \"k1\" \"v\"\n"
    "entry \"k4\" x:\n"
    "end 5\n";

// The walk merges the view over its base, then -f looks every live key up.
const char expected_merged[] =
    "\nkey# 1 siz 2 valsiz 1\n6b 31 \n\n76 \n"
    "\nkey# 2 siz 2 **DELETED**\n6b 32 \n"
    "\nkey# 3 siz 2 valsiz 20\n6b 33 \n\n"
    "ab ab ab ab ab ab ab ab \nab ab ab ab ab ab ab ab \nab ab ab ab \n"
    "\nkey# 4 siz 2 valsiz 0\n6b 34 \n\n\n"
    "\b# keys: 4 total_keys_size: 8 total_value_size: 21 deleted 1\n"
    "avg_key_size: 2 avg_val_size: 5 maxkey 2 maxval 20\n"
    "fetch_zol2keys: printing key 1\n6b 31 \nkey #1: keysiz 2 val siz 1\n"
    "fetch_zol2keys: printing key 2\n6b 33 \nkey #2: keysiz 2 val siz 20\n"
    "fetch_zol2keys: printing key 3\n6b 34 \nkey #3: keysiz 2 val siz 0\n";

// With -V only the view's own entries, read through the moved view index.
const char expected_view[] =
    "view scope set successfully. 0\n"
    "\nkey# 1 siz 2 valsiz 1\n6b 31 \n\n76 \n"
    "\nkey# 2 siz 2 valsiz 0\n6b 34 \n\n\n"
    "\b# keys: 2 total_keys_size: 4 total_value_size: 1 deleted 0\n"
    "avg_key_size: 2 avg_val_size: 0 maxkey 2 maxval 1\n";

TEST(LargeStore, MovedBeyond32BitOffsetsDumpsLikeTheOriginal) {
    constexpr uint64_t gib = uint64_t{1} << 30;
    const struct {
        const char *label;
        uint64_t gap;
    } cases[] = {
        // The body starts below the boundary and ends above it, so a
        // truncated offset lands on the wrong bytes part way through.
        {"across 2 GiB", 2 * gib - 64},
        {"across 4 GiB", 4 * gib - 64},
        {"beyond 6 GiB, odd offset", 6 * gib + 7},
    };

    scratch_dir dir;
    zol2test::build_store(description, dir / "small.zol2");
    if (HasFatalFailure()) {
        return;
    }
    const std::string small = read_file(dir / "small.zol2");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string big = dir / "big.zol2";
        write_moved(small, c.gap, big);
        if (HasFatalFailure()) {
            return;
        }
        struct stat st {};
        ASSERT_EQ(stat(big.c_str(), &st), 0);
        ASSERT_EQ(static_cast<uint64_t>(st.st_size), c.gap + small.size());
        // The hole costs no disk: a few blocks of header and body at most.
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);

        run_result merged = run_tool(dir, {"-f", "-u", "nonvolatile:" + big});
        EXPECT_EQ(merged.status, 0);
        EXPECT_EQ(merged.err, "");
        EXPECT_EQ(merged.out, expected_merged);

        run_result view = run_tool(dir, {"-V", "-u", "nonvolatile:" + big});
        EXPECT_EQ(view.status, 0);
        EXPECT_EQ(view.out, expected_view);

        ASSERT_EQ(unlink(big.c_str()), 0);
    }

    // The original reads the same, so the moved copy is a faithful one.
    run_result original = run_tool(dir, {"-f", "-u", "nonvolatile:" + (dir / "small.zol2")});
    EXPECT_EQ(original.out, expected_merged);
}

// One value of 2^31 - 1 bytes, all a hole of a sparse file. A 32-bit
// process may or may not find room in its address space to map it; either
// way the walk must give the library's answer and go on, never crash: the
// whole value checked (its checksum is that of 2^31 - 1 zero bytes), or
// "out of memory". Only on 32-bit builds: a 64-bit host maps and checks
// 2 GiB of page cache, which is slow and proves nothing more.
TEST(LargeStore, ValueNearTwoGiBOnA32BitBuild) {
    if (sizeof(void *) != 4) {
        GTEST_SKIP() << "for 32-bit builds";
    }
    constexpr uint32_t value_len = 0x7FFFFFFFu;
    constexpr uint32_t zeros_sum = 0x2778B621u;  // the store checksum of value_len zero bytes
    const unsigned char key[] = {'k'};
    zol2host::record r;
    r.key_len = 1;
    r.value_len = value_len;
    r.key_crc = zol2host::checksum(key, 1);
    r.value_crc = zeros_sum;
    std::string rec(zol2host::record_header_size, '\0');
    zol2host::encode_record(r, reinterpret_cast<unsigned char *>(rec.data()));
    rec += "k";
    const uint64_t index_at = header_size + rec.size() + value_len;
    std::string index(static_cast<size_t>(zol2host::index_bytes(1)), '\0');
    put64(index, 0, header_size);
    zol2host::seal_index(reinterpret_cast<unsigned char *>(index.data()), 1);
    zol2host::file_header h;
    h.base_index = index_at;
    h.base_count = 1;
    h.view_index = index_at;
    std::string header(header_size, '\0');
    zol2host::encode_header(h, reinterpret_cast<unsigned char *>(header.data()));

    scratch_dir dir;
    std::string path = dir / "huge.zol2";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    pwrite_all(fd, header, 0);
    pwrite_all(fd, rec, header_size);
    pwrite_all(fd, index, index_at);
    ASSERT_EQ(close(fd), 0);

    run_result run = run_tool(dir, {"-s", "-u", "nonvolatile:" + path});
    EXPECT_EQ(run.status, 0);
    const std::string mapped =
        "\b# keys: 1 total_keys_size: 1 total_value_size: 2147483647 deleted 0\n"
        "avg_key_size: 1 avg_val_size: 2147483647 maxkey 1 maxval 2147483647\n";
    const std::string no_room =
        "dump_zol2.346: zol2_getvalue failed. out of memory\n"
        "\b# keys: 1 total_keys_size: 1 total_value_size: 0 deleted 0\n"
        "avg_key_size: 1 avg_val_size: 0 maxkey 0 maxval 0\n";
    EXPECT_TRUE(run.out == mapped || run.out == no_room) << run.out;
}

}  // namespace
