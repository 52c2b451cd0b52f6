// Lengths a store library should never hand out. The tool trusts them, but
// must not turn them into undefined behaviour: the 32-bit statistics stop at
// 2147483647 instead of overflowing (the averages use 64-bit sums), and a live length with bit 31
// set prints as empty text instead of reaching "%.*s" as a negative precision. The test double
// hands out such records; only their lengths are large, so every case runs in a mode that reads no
// bytes beyond the lengths' claims.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "harness.h"
#include "out.h"
#include "zol2dump.h"

using namespace zol2test;

namespace {

struct double_case {
    const char *label;
    std::string options;  // one word
    std::string entries;  // script lines between the open and the end of the walk
    std::string expected;
};

// A walk of the double's store over the given entries (their getkey and
// getvalue lines), one positioning before each and one that ends the walk.
std::string walk_script(const std::string &entries) {
    const std::string next = "zol2_move2location ret=0 status=0\n";
    std::string script = "zol2_get_zoltype type=1\nzol2_open handle=1\n";
    size_t begin = 0;
    for (size_t at = entries.find("zol2_getkey"); at != std::string::npos;
         at = entries.find("zol2_getkey", at + 1)) {
        script += entries.substr(begin, at - begin) + next;
        begin = at;
    }
    return script + entries.substr(begin) +
           "zol2_move2location ret=0x3a11 status=0x3a11\nzol2_close\n";
}

std::string live(const std::string &key_len, const std::string &value_len) {
    return "zol2_getkey data=\"abc\" len=" + key_len +
           "\nzol2_getvalue data=\"v\" len=" + value_len + "\n";
}

}  // namespace

// Below 2 GiB the sums are exact; from there on the printed totals stay at
// 2147483647 while the averages still come from the true sums.
TEST(Mends, StatisticsStopAtTheTopOfTheirRange) {
    const std::string one_gib = "0x40000000";
    const std::string just_under = "0x3fffffff";
    double_case cases[] = {
        {"values summing to 2147483646", "-s", live("3", just_under) + live("3", just_under),
         "\b# keys: 2 total_keys_size: 6 total_value_size: 2147483646 deleted 0\n"
         "avg_key_size: 3 avg_val_size: 1073741823 maxkey 3 maxval 1073741823\n"},
        {"values summing to 2147483647", "-s", live("3", one_gib) + live("3", just_under),
         "\b# keys: 2 total_keys_size: 6 total_value_size: 2147483647 deleted 0\n"
         "avg_key_size: 3 avg_val_size: 1073741823 maxkey 3 maxval 1073741824\n"},
        {"values summing to 3 GiB", "-s",
         live("3", one_gib) + live("3", one_gib) + live("3", one_gib),
         "\b# keys: 3 total_keys_size: 9 total_value_size: 2147483647 deleted 0\n"
         "avg_key_size: 3 avg_val_size: 1073741824 maxkey 3 maxval 1073741824\n"},
        {"keys summing to 3 GiB", "-s",
         live(one_gib, "1") + live(one_gib, "1") + live(one_gib, "1"),
         "\b# keys: 3 total_keys_size: 2147483647 total_value_size: 3 deleted 0\n"
         "avg_key_size: 1073741824 avg_val_size: 1 maxkey 1073741824 maxval 1\n"},
        {"deleted keys summing to 3 GiB", "-s",
         "zol2_getkey data=\"k\" len=0xc0000000\n"
         "zol2_getkey data=\"k\" len=0xc0000000\n"
         "zol2_getkey data=\"k\" len=0xc0000000\n",
         "\b# keys: 3 total_keys_size: 2147483647 total_value_size: 0 deleted 3\n"
         "avg_key_size: 1073741824 avg_val_size: 0 maxkey 1073741824 maxval 0\n"},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        run_result r =
            run_double(dir, {c.options, "-u", "volatile:testzol"}, walk_script(c.entries));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.expected) << shown(r.out);
    }
}

// A live value whose length has bit 31 set: header and summary show the
// length as the library gave it, the text form prints nothing of it.
TEST(Mends, NegativeLengthPrintsAsEmptyText) {
    scratch_dir dir;
    std::string script =
        walk_script("zol2_getkey data=\"abc\"\nzol2_getvalue data=\"hello\" len=0x80000005\n");
    run_result r = run_double(dir, {"-2", "-u", "volatile:testzol"}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\nkey# 1 siz 3 valsiz -2147483643\n"
              "61 62 63 \n"
              "\n"
              "\n"
              "\b# keys: 1 total_keys_size: 3 total_value_size: -2147483643 deleted 0\n"
              "avg_key_size: 3 avg_val_size: -2147483643 maxkey 3 maxval 0\n")
        << shown(r.out);
}

// The key printer's text form, in process: no walk hands it a negative
// length, but nothing stops another caller.
TEST(Mends, KeyPrinterTakesNegativeLengthAsEmptyText) {
    ascii_key = 1;
    static const unsigned char key[] = {'a', 'b', 'c', 0, 'x'};
    std::string out = stdout_of([] { print_key(key, -5); }, out_flush);
    std::string whole = stdout_of([] { print_key(key, 5); }, out_flush);
    ascii_key = 0;
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(whole, "abc\n");
}
