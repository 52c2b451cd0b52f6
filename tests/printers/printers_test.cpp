// The fast printers and number formatters against their printf forms: every
// case runs both and compares the whole standard output byte for byte.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "out.h"
#include "reference.h"
#include "zol2dump.h"

namespace {

// What body writes to standard output, from stdio and from the tool's
// buffer alike.
std::string capture(const std::function<void()> &body) {
    return zol2test::stdout_of(body, out_flush);
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) {
        b = static_cast<unsigned char>(gen());
    }
    return v;
}

struct settings {
    int32_t dump_size = -1;
    int32_t summary_only = 0;
    int32_t size_only = 0;
    int32_t ascii_key = 0;
};

std::string describe(const settings &s, size_t len) {
    return "len " + std::to_string(len) + " dump_size " + std::to_string(s.dump_size) +
           " summary_only " + std::to_string(s.summary_only) + " size_only " +
           std::to_string(s.size_only) + " ascii_key " + std::to_string(s.ascii_key);
}

// Every printer case runs on each way of making hex lines this machine has:
// the portable code, and the processor's byte shuffles where it has them.
class Printers : public ::testing::TestWithParam<int32_t> {
   protected:
    void SetUp() override {
        saved_ = {::dump_size, ::summary_only, ::size_only, ::ascii_key};
        saved_max_ = ::max_key_size;
        saved_simd_ = ::hex_simd;
        ::hex_simd = GetParam();
    }
    void TearDown() override {
        apply(saved_);
        ::max_key_size = saved_max_;
        ::hex_simd = saved_simd_;
    }
    static void apply(const settings &s) {
        ::dump_size = s.dump_size;
        ::summary_only = s.summary_only;
        ::size_only = s.size_only;
        ::ascii_key = s.ascii_key;
    }

    // Both forms of print_bytes and of print_key on the same bytes; also the
    // running maximum of key lengths.
    static void expect_same(const settings &s, const unsigned char *data, int32_t len) {
        apply(s);
        SCOPED_TRACE(describe(s, static_cast<size_t>(len)));
        std::string want = capture([&] { ref_print_bytes(data, len); });
        std::string got = capture([&] { print_bytes(data, len); });
        EXPECT_EQ(got, want) << "print_bytes";

        int32_t ref_max = 0;
        ::max_key_size = 0;
        want = capture([&] { ref_print_key(data, len, &ref_max); });
        got = capture([&] { print_key(data, len); });
        EXPECT_EQ(got, want) << "print_key";
        EXPECT_EQ(::max_key_size, ref_max);
    }

    settings saved_;
    int32_t saved_max_ = 0;
    int32_t saved_simd_ = 0;
};

std::vector<int32_t> hex_paths() {
    std::vector<int32_t> v = {0};
    if (hex_simd_available() != 0) {
        v.push_back(1);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(HexPaths, Printers, ::testing::ValuesIn(hex_paths()),
                         [](const ::testing::TestParamInfo<int32_t> &path) {
                             return std::string(path.param != 0 ? "Shuffles" : "Portable");
                         });

const int32_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 100, 255, 1000};

// Every byte limit class: none, 0, below, at and above the length.
std::vector<int32_t> dump_sizes_for(int32_t len) {
    std::vector<int32_t> v = {-1, -100, INT32_MIN, 0, 1, 4, 7, 8, 9, 16, 17, 100, INT32_MAX};
    for (int32_t d : {len - 9, len - 8, len - 1, len, len + 1, len + 8}) {
        if (d >= 0) {
            v.push_back(d);
        }
    }
    return v;
}

TEST_P(Printers, EveryLengthLimitAndModeMatchesPrintf) {
    std::vector<unsigned char> data = random_bytes(1000, 1);
    for (int32_t len : lengths) {
        for (int32_t d : dump_sizes_for(len)) {
            for (int mode = 0; mode < 8; mode++) {
                settings s{d, mode & 1, (mode >> 1) & 1, (mode >> 2) & 1};
                expect_same(s, data.data(), len);
            }
        }
    }
}

TEST_P(Printers, EveryByteValueMatchesPrintf) {
    std::vector<unsigned char> all(256);
    for (size_t i = 0; i < all.size(); i++) {
        all[i] = static_cast<unsigned char>(255 - i);
    }
    expect_same(settings{}, all.data(), 256);
    for (int32_t off = 0; off < 8; off++) {  // every byte in every column
        expect_same(settings{}, all.data() + off, 256 - off);
    }
}

TEST_P(Printers, TextKeysStopAtTheFirstZeroByte) {
    struct {
        const char *label;
        std::vector<unsigned char> key;
    } cases[] = {
        {"zero third byte", {'a', 'b', 0, 'd', 'e'}},   {"zero first byte", {0, 'x', 'y'}},
        {"zero last byte", {'k', 'e', 'y', 0}},         {"no zero byte", {'p', 'l', 'a', 'i', 'n'}},
        {"high bytes", {0xC3, 0xA9, 0xFF, 0x80, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (int32_t d : {-1, 0, 2}) {
            for (int mode = 0; mode < 4; mode++) {
                settings s{d, mode & 1, (mode >> 1) & 1, 1};
                expect_same(s, c.key.data(), static_cast<int32_t>(c.key.size()));
            }
        }
    }
}

TEST_P(Printers, NegativeLengthPrintsTheClosingNewlineOnly) {
    const unsigned char bytes[] = {1, 2, 3};
    for (int32_t len : {-1, -8, INT32_MIN}) {
        for (int32_t ascii : {0, 1}) {
            apply(settings{-1, 0, 0, ascii});
            ::max_key_size = 0;
            EXPECT_EQ(capture([&] { print_bytes(bytes, len); }), "\n");
            // A negative precision would make printf read to a zero byte;
            // the text form prints nothing of the key instead.
            EXPECT_EQ(capture([&] { print_key(bytes, len); }), "\n");
            EXPECT_EQ(::max_key_size, 0);
        }
    }
}

TEST_P(Printers, MaxKeySizeKeepsTheLargestLength) {
    const unsigned char bytes[8] = {};
    for (int mode = 0; mode < 8; mode++) {
        apply(settings{2, mode & 1, (mode >> 1) & 1, (mode >> 2) & 1});
        ::max_key_size = 0;
        std::string out = capture([&] {
            print_key(bytes, 5);
            print_key(bytes, 3);
            print_key(bytes, 7);
            print_key(bytes, 0);
        });
        EXPECT_EQ(::max_key_size, 7) << "mode " << mode;
        (void)out;
    }
}

// Large ranges cross the buffer's end at every line position: the buffer
// is first filled to just short of full by a varying amount.
TEST_P(Printers, LargeRangesAcrossBufferDrainsMatchPrintf) {
    std::vector<unsigned char> data = random_bytes(3 << 20, 7);
    const std::string lead(OUT_BUFFER_SIZE, '#');
    for (size_t gap = 0; gap <= 60; gap += 1) {
        size_t fill = OUT_BUFFER_SIZE - 1 - gap;
        const int32_t len = static_cast<int32_t>(OUT_BUFFER_SIZE / 3 + gap * 5);
        apply(settings{});
        SCOPED_TRACE("gap " + std::to_string(gap));
        std::string want = capture([&] {
            fwrite(lead.data(), 1, fill, stdout);
            ref_print_bytes(data.data() + gap, len);
            printf("|");
        });
        std::string got = capture([&] {
            out_write(lead.data(), fill);
            print_bytes(data.data() + gap, len);
            out_char('|');
        });
        ASSERT_EQ(got, want);
    }
    for (int32_t d : {-1, 1 << 20, (3 << 20) - 3}) {
        apply(settings{d, 0, 0, 0});
        SCOPED_TRACE("dump_size " + std::to_string(d));
        std::string want = capture([&] { ref_print_bytes(data.data(), 3 << 20); });
        std::string got = capture([&] { print_bytes(data.data(), 3 << 20); });
        ASSERT_EQ(got, want);
    }
}

// A short range goes in one piece only where it surely fits: put where the
// buffer has from no room to a few lines' worth left, every length of a
// line or two ends the same as printf's.
TEST_P(Printers, ShortRangesAtTheBufferEndMatchPrintf) {
    std::vector<unsigned char> data = random_bytes(64, 5);
    const std::string lead(OUT_BUFFER_SIZE, '#');
    apply(settings{});
    for (size_t gap = 0; gap <= 140; gap++) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        size_t fill = OUT_BUFFER_SIZE - gap;
        std::string want = capture([&] {
            fwrite(lead.data(), 1, fill, stdout);
            for (int32_t len : {0, 1, 7, 8, 9, 16, 33}) {
                ref_print_bytes(data.data(), len);
            }
            printf("|");
        });
        std::string got = capture([&] {
            out_write(lead.data(), fill);
            for (int32_t len : {0, 1, 7, 8, 9, 16, 33}) {
                print_bytes(data.data(), len);
            }
            out_char('|');
        });
        ASSERT_EQ(got, want);
    }
}

TEST_P(Printers, RandomLengthsAndLimitsMatchPrintf) {
    std::vector<unsigned char> data = random_bytes(5000, 3);
    std::mt19937 gen(11);
    std::uniform_int_distribution<int32_t> len_of(0, 5000);
    std::uniform_int_distribution<int32_t> limit_of(-3, 5100);
    for (int round = 0; round < 200; round++) {
        int32_t len = len_of(gen);
        int32_t offset = len_of(gen) % (5001 - len);
        expect_same(settings{limit_of(gen), 0, 0, 0}, data.data() + offset, len);
    }
}

// An entry of the walk, header to value, as printf has it.
void ref_print_entry(int32_t key_no, const unsigned char *key, int32_t key_len,
                     const unsigned char *value, int32_t value_len) {
    printf("\nkey# %d siz %d valsiz %d\n", key_no, key_len, value_len);
    ref_print_bytes(key, key_len);
    printf("\n");
    ref_print_bytes(value, value_len);
}

// Whole entries where they fit, and where the buffer's room, a datum's
// length or a negative one sends them the other way, among the rest.
TEST_P(Printers, WholeEntriesMatchPrintf) {
    std::vector<unsigned char> data = random_bytes(OUT_BUFFER_SIZE / 4, 9);
    const unsigned char *key = data.data();
    const unsigned char *value = data.data() + 100;
    struct {
        int32_t key_len, value_len;
    } rows[] = {
        {16, 100}, {16, 100}, {0, 0},         {1, 0},         {0, 1},
        {7, 9},    {8, 8},    {15, 17},       {3, 1000},      {100, 16},
        {-1, 5},   {5, -1},   {INT32_MIN, 3}, {20000, 20000}, {16, OUT_BUFFER_SIZE / 4 - 100}};
    apply(settings{});
    int32_t n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.key_len) + " " + std::to_string(r.value_len));
        ++n;
        std::string want = capture([&] { ref_print_entry(n, key, r.key_len, value, r.value_len); });
        std::string got = capture([&] { print_entry(n, key, r.key_len, value, r.value_len); });
        ASSERT_EQ(got, want);
    }
    // Where the buffer ends: 4 * (16 + 100) + 64 bytes of room decide, the
    // entry takes 391.
    const std::string lead(OUT_BUFFER_SIZE, '#');
    for (size_t gap : {0, 1, 30, 390, 391, 392, 500, 527, 528, 529, 560, 919, 920}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        size_t fill = OUT_BUFFER_SIZE - gap;
        std::string want = capture([&] {
            fwrite(lead.data(), 1, fill, stdout);
            ref_print_entry(7, key, 16, value, 100);
            ref_print_entry(8, key, 16, value, 100);
            printf("|");
        });
        std::string got = capture([&] {
            out_write(lead.data(), fill);
            print_entry(7, key, 16, value, 100);
            print_entry(8, key, 16, value, 100);
            out_char('|');
        });
        ASSERT_EQ(got, want);
    }
}

const int64_t number_values[] = {0,
                                 1,
                                 -1,
                                 9,
                                 10,
                                 -10,
                                 99,
                                 100,
                                 101,
                                 999,
                                 1000,
                                 12345,
                                 -12345,
                                 65535,
                                 1000000,
                                 99999999,
                                 100000000,
                                 999999999,
                                 1000000000,
                                 INT32_MAX,
                                 -INT32_MAX,
                                 INT32_MIN,
                                 UINT32_MAX,
                                 0x80000000LL,
                                 0x7FFFFFFF + 1LL};

TEST(OutNumbers, MatchPrintf) {
    for (int64_t v : number_values) {
        auto s32 = static_cast<int32_t>(v);
        auto u32 = static_cast<uint32_t>(v);
        auto lv = static_cast<long>(s32);
        SCOPED_TRACE(std::to_string(v));
        EXPECT_EQ(capture([&] { out_i32(s32); }), capture([&] { printf("%d", s32); }));
        EXPECT_EQ(capture([&] { out_u32(u32); }), capture([&] { printf("%u", u32); }));
        EXPECT_EQ(capture([&] { out_hex32(u32); }), capture([&] { printf("%x", u32); }));
        EXPECT_EQ(capture([&] { out_long(lv); }), capture([&] { printf("%ld", lv); }));
        // In place: exactly the digits, within OUT_I32_CHARS, nothing past them.
        char buf[OUT_I32_CHARS + 4];
        memset(buf, '#', sizeof buf);
        char *end = out_put_i32(buf, s32);
        ASSERT_LE(end - buf, OUT_I32_CHARS);
        EXPECT_EQ(std::string(buf, sizeof buf),
                  capture([&] { printf("%d", s32); }) +
                      std::string(sizeof buf - static_cast<size_t>(end - buf), '#'));
        for (int w : {-13, -12, -11, -3, -1, 0, 1, 2, 5, 10, 11, 12, 20}) {
            SCOPED_TRACE("width " + std::to_string(w));
            EXPECT_EQ(capture([&] { out_i32_width(s32, w); }),
                      capture([&] { printf("%*d", w, s32); }));
            EXPECT_EQ(capture([&] { out_u32_width(u32, w); }),
                      capture([&] { printf("%*u", w, u32); }));
        }
    }
}

// A header line as the walk writes it, piece by piece, against its format.
TEST(OutNumbers, HeaderAndSummaryLinesMatchPrintf) {
    struct {
        int32_t a, b, c;
    } rows[] = {{1, 3, 10}, {0, 0, 0}, {2147483647, -2147483647 - 1, -5}, {100, 16, 100}};
    for (const auto &r : rows) {
        std::string want = capture(
            [&] { printf("\nkey# %d siz %d valsiz %d\n\b# keys: %d\n", r.a, r.b, r.c, r.a); });
        std::string got = capture([&] {
            out_str("\nkey# ");
            out_i32(r.a);
            out_str(" siz ");
            out_i32(r.b);
            out_str(" valsiz ");
            out_i32(r.c);
            out_char('\n');
            out_write("\b# keys: ", 9);
            out_i32(r.a);
            out_char('\n');
        });
        EXPECT_EQ(got, want);
    }
}

struct header_row {
    int32_t key_no, key_len, value_len;
};
const header_row header_rows[] = {{1, 3, 10},
                                  {0, 0, 0},
                                  {2147483647, -2147483647 - 1, -5},
                                  {100, 16, 100},
                                  {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
                                  {999999, 1000000, 2147483647}};

// The per-entry header lines, formatted in place, against their formats:
// on their own, and written where the buffer runs out at every point of the
// longest line.
TEST(EntryHeaders, MatchPrintf) {
    for (const header_row &r : header_rows) {
        SCOPED_TRACE(std::to_string(r.key_no) + " " + std::to_string(r.key_len) + " " +
                     std::to_string(r.value_len));
        EXPECT_EQ(capture([&] { print_entry_header(r.key_no, r.key_len, r.value_len); }),
                  capture([&] {
                      printf("\nkey# %d siz %d valsiz %d\n", r.key_no, r.key_len, r.value_len);
                  }));
        EXPECT_EQ(capture([&] { print_deleted_header(r.key_no, r.key_len); }),
                  capture([&] { printf("\nkey# %d siz %d **DELETED**\n", r.key_no, r.key_len); }));
    }
    const header_row &longest = header_rows[4];
    const std::string lead(OUT_BUFFER_SIZE, '#');
    for (size_t gap = 0; gap <= 70; gap++) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        size_t fill = OUT_BUFFER_SIZE - gap;
        std::string want = capture([&] {
            fwrite(lead.data(), 1, fill, stdout);
            printf("\nkey# %d siz %d valsiz %d\n", longest.key_no, longest.key_len,
                   longest.value_len);
            printf("\nkey# %d siz %d **DELETED**\n|", longest.key_no, longest.key_len);
        });
        std::string got = capture([&] {
            out_write(lead.data(), fill);
            print_entry_header(longest.key_no, longest.key_len, longest.value_len);
            print_deleted_header(longest.key_no, longest.key_len);
            out_char('|');
        });
        ASSERT_EQ(got, want);
    }
}

// The walk numbers its headers one after the other, with deleted entries
// among them: runs across every kind of carry, then numbers out of turn
// (back, forward, the same again, negative), each line as printf has it.
TEST(EntryHeaders, RunsOfKeyNumbersMatchPrintf) {
    std::vector<int32_t> numbers;
    for (int32_t first : {1, 95, 995, 99995, 999999995, 2147483640}) {
        for (int32_t k = 0; k < 8; k++) {
            numbers.push_back(first + k);
        }
    }
    for (int32_t k = 0; k < 1200; k++) {
        numbers.push_back(k);
    }
    for (int32_t v : {19, 19, 20, 7, 8, -1, 0, 1, -11, -10, -9, 2147483647, -2147483647 - 1,
                      -2147483647, 9, 10, 99, 100, 101}) {
        numbers.push_back(v);
    }
    std::string want = capture([&] {
        for (size_t i = 0; i < numbers.size(); i++) {
            if (i % 3 == 2) {
                printf("\nkey# %d siz %d **DELETED**\n", numbers[i], 7);
            } else {
                printf("\nkey# %d siz %d valsiz %d\n", numbers[i], 16, 100);
            }
        }
    });
    std::string got = capture([&] {
        for (size_t i = 0; i < numbers.size(); i++) {
            if (i % 3 == 2) {
                print_deleted_header(numbers[i], 7);
            } else {
                print_entry_header(numbers[i], 16, 100);
            }
        }
    });
    EXPECT_EQ(got, want);
}

// The header line is kept from one entry to the next: sizes that change
// while the numbers run on, deleted entries between, carries, a line
// longer than half the copy and a shorter one after it, and numbers that
// run on from below zero, each as printf has it.
TEST(EntryHeaders, SizesAndDeletedEntriesAmongRunsMatchPrintf) {
    struct {
        int32_t key_no, key_len, value_len;
        bool deleted;
    } rows[] = {{1, 16, 100, false},
                {2, 16, 100, false},
                {3, 16, 101, false},
                {4, 7, 0, true},
                {5, 7, 0, false},
                {6, 7, 0, true},
                {7, 7, 0, true},
                {9, 7, 0, false},
                {10, 7, 0, false},
                {11, 1, 2, false},
                {19, 1, 2, false},
                {20, 1, 2, true},
                {21, 1, 2, false},
                {99, 5, 5, false},
                {100, 5, 5, false},
                {1999999999, 2000000000, -2000000000, false},
                {2000000000, 2000000000, -2000000000, false},
                {2000000001, 3, 4, false},
                {2000000002, 3, 4, true},
                {2147483646, 3, 4, false},
                {2147483647, 3, 4, false},
                {-2147483647 - 1, 3, 4, false},
                {-5, 3, 4, false},
                {-4, 3, 4, false},
                {0, 0, 0, false},
                {1, 0, 0, false}};
    std::string want = capture([&] {
        for (const auto &r : rows) {
            if (r.deleted) {
                printf("\nkey# %d siz %d **DELETED**\n", r.key_no, r.key_len);
            } else {
                printf("\nkey# %d siz %d valsiz %d\n", r.key_no, r.key_len, r.value_len);
            }
        }
    });
    std::string got = capture([&] {
        for (const auto &r : rows) {
            if (r.deleted) {
                print_deleted_header(r.key_no, r.key_len);
            } else {
                print_entry_header(r.key_no, r.key_len, r.value_len);
            }
        }
    });
    EXPECT_EQ(got, want);
}

// The inline writers take the buffer's last bytes and fall back to writing
// it out exactly when it is full.
TEST(OutBuffer, WritesAtTheBufferEndKeepEveryByteInOrder) {
    const std::string lead(OUT_BUFFER_SIZE, '#');
    for (size_t short_by : {0, 1, 2, 3, 5, 6, 7}) {
        SCOPED_TRACE("short by " + std::to_string(short_by));
        size_t fill = OUT_BUFFER_SIZE - short_by;
        std::string got = capture([&] {
            out_write(lead.data(), fill);
            out_char('a');
            out_str("bc");
            out_write("defgh", 5);
            out_char('\n');
        });
        EXPECT_EQ(got, lead.substr(0, fill) + "abcdefgh\n");
    }
}

TEST(OutText, MatchesPrintfPrecisionAndPrintsNothingWhenNegative) {
    const unsigned char text[] = {'a', 'b', 'c', 0, 'd', 'e'};
    for (int32_t len : {0, 1, 2, 3, 4, 6}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(capture([&] { out_text(text, len); }),
                  capture([&] { printf("%.*s", len, reinterpret_cast<const char *>(text)); }));
    }
    EXPECT_EQ(capture([&] { out_text(text, -1); }), "");
}

// Messages longer than the formatting scratch are formatted again in the
// buffer, or beyond its size in a block of their own; they must land
// between what was buffered before and after them. With the longer URI
// the message just fits the buffer, just does not, and is far beyond it.
TEST(OutPrintf, LongMessagesKeepTheirPlace) {
    // ": failed to open " and ". [E]\n" around the URI
    constexpr size_t around = 23;
    for (size_t uri_len : {size_t{3000}, OUT_BUFFER_SIZE - around - 1}) {
        const std::string uri(uri_len, 'u');
        for (size_t pad : {0, 1, 400, 600}) {
            std::string name(pad, 'n');
            std::string want = capture([&] {
                printf("before\n");
                printf("%s: failed to open %s. [%s]\n", name.c_str(), uri.c_str(), "E");
                printf("%s: short %d\n", name.c_str(), -7);
                printf("after\n");
            });
            std::string got = capture([&] {
                out_str("before\n");
                out_printf("%s: failed to open %s. [%s]\n", name.c_str(), uri.c_str(), "E");
                out_printf("%s: short %d\n", name.c_str(), -7);
                out_str("after\n");
            });
            EXPECT_EQ(got, want) << "URI " << uri_len << ", pad " << pad;
        }
    }
}

// The help and the -b message end the process with exit(): whatever is
// still buffered must reach the output all the same.
TEST(OutExit, BufferedOutputIsWrittenWhenTheProcessExits) {
    fflush(stdout);
    out_flush();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        out_str("usage line\n");
        out_i32(-42);
        exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(text, "usage line\n-42");
}

}  // namespace
