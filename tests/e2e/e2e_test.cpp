// The built zol2dump on stores made with zol2store inside each case's own
// directory: whole standard output and standard error, exit status 0.
//
// In arguments and expected texts "@D@" stands for the case's directory,
// needed only where a store must be named by an absolute path (volatile
// stores); others are named relative to it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "help_text.h"
#include "tool.h"

namespace {

using zol2test::run_result;
using zol2test::scratch_dir;

// One run of the tool together with everything it must produce. The tests fill it by position in
// brace lists, so the order of the fields matters; a new field belongs at the end with a default,
// or the existing lists change meaning.
struct e2e_case {
    const char *name;
    std::vector<std::string> args;
    // Read by check_all alone. Tests that build their stores themselves and call check_run
    // directly leave it empty.
    std::string store;  // description of the store built as s.zol, or none
    // Compared as a whole, after "@D@" has been replaced, so an extra or missing newline fails the
    // case.
    std::string out;
    // Three states: left out, it demands an empty standard error; a text demands exactly that
    // text; nullopt skips the comparison.
    std::optional<std::string> err = std::string();  // nullopt: not compared
};

// Works on its own copy of the text, so the shared constants keep their marker and can serve a
// case in another directory. "volatile:@D@/s.zol" in directory /tmp/d becomes
// "volatile:/tmp/d/s.zol"; text without the marker comes back unchanged.
std::string with_dir(std::string text, const scratch_dir &dir) {
    // Each search starts again at the front, so the loop ends only if the directory's path does
    // not itself contain "@D@".
    for (size_t at; (at = text.find("@D@")) != std::string::npos;) {
        text.replace(at, 3, dir.path());
    }
    return text;
}

// Stores are named relative to the case's directory, as the cases name them.
void build_store(const scratch_dir &dir, const std::string &desc, const std::string &name) {
    // The qualified call reaches the shared builder, whose parameters come in another order:
    // description, name, then directory.
    zol2test::build_store(desc, name, dir.path());
}

// The tool with "@D@" in args replaced by the case's directory.
run_result run_in_case(const scratch_dir &dir, const std::vector<std::string> &args) {
    std::vector<std::string> a;
    for (const std::string &w : args) {
        a.push_back(with_dir(w, dir));
    }
    // Takes the directory object as well as the words, because the store names in the words are
    // relative to it.
    return zol2test::run_tool(dir, a);
}

// Runs one case in a directory whose stores are already in place. The checks are EXPECTs, so one
// failing run still shows its output, error text and status together.
void check_run(const scratch_dir &dir, const e2e_case &c) {
    run_result r = run_in_case(dir, c.args);
    // The elapsed seconds of a -Z run are set to 0 first; output without that completion line
    // passes through unchanged. The expected text needs the same "@D@" replacement as the
    // arguments, since the tool echoes store names.
    EXPECT_EQ(zol2test::zero_elapsed(r.out), with_dir(c.out, dir));
    if (c.err) {
        EXPECT_EQ(r.err, with_dir(*c.err, dir));
    }
    // Holds for the failing cases too: a store that cannot be opened or a rejected option is told
    // by its message, while the exit status stays 0.
    EXPECT_EQ(r.status, 0);
}

// Gives each case a directory object of its own, so a store or snapshot made by one case cannot be
// met by the next, and the file names s.zol and copy.zol can be reused.
void check_all(const std::vector<e2e_case> &cases) {
    for (const e2e_case &c : cases) {
        // Puts the case's name into every failure message below; without it a mismatch would not
        // tell which entry of the list failed.
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        // An empty description means that s.zol must not exist, which the unknown-store cases rely
        // on. A store with no entries is something else and still needs its "kind" line.
        if (!c.store.empty()) {
            build_store(dir, c.store, "s.zol");
        }
        check_run(dir, c);
    }
}

const std::string &help = zol2test::help_text;

// One live key with ten value bytes, one deleted key.
const std::string mixed =
    "kind kv\n"
    "entry x:616263 x:00010203040506070809\n"
    "deleted \"abd\"\n";
// The summary starts with a backspace character, which is part of the compared bytes. The deleted
// key counts in the number and size of keys (3 + 3 = 6) but adds nothing to the value size.
const std::string mixed_sum = "\b# keys: 2 total_keys_size: 6 total_value_size: 10 deleted 1\n";
// Starts with the empty line that separates entries. The sizes come from the record, so they stay
// 3 and 10 even where an option suppresses or cuts the dumps.
const std::string live_hdr = "\nkey# 1 siz 3 valsiz 10\n";
// A deleted key takes the next number in the same sequence but has no value size, and no value
// part follows it.
const std::string dead_hdr = "\nkey# 2 siz 3 **DELETED**\n";
// Ten bytes fill one line of eight and leave two for the next. The blank before each newline is
// part of the format.
const std::string value_hex = "00 01 02 03 04 05 06 07 \n08 09 \n";

// Text values, for -2.
const std::string texts =
    "kind kv\n"
    "entry \"k1\" \"hello\"\n"
    "deleted \"k2\"\n";
// The key sizes are 2 + 2 = 4 and the only value has 5 bytes, so the averages in the cases below
// are 4 / 2 = 2 and 5 / 2 = 2, truncated.
const std::string texts_sum = "\b# keys: 2 total_keys_size: 4 total_value_size: 5 deleted 1\n";

// Covers the options that change what the walk prints while the store stays the same, so a
// difference between two expected texts is the effect of the option. Averages divide by all keys,
// deleted ones included: 10 value bytes over 2 keys give 5.
TEST(EndToEnd, WalkOutputByMode) {
    // Some combinations are easy to get wrong. With -k the value is not shown and maxval is 0,
    // though valsiz and the total still say 10. Alone, -s removes headers and dumps, but adding -z
    // brings the headers back, without the empty line that -z alone leaves after a live key's
    // header. Text asked for with -1 or -2 is printed even under -s. The limit of -b applies to
    // each hex dump separately: 4 leaves the 3-byte key whole and cuts the value to 4 bytes.
    check_all({
        {"no mode option",
         {"-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "61 62 63 \n\n" + value_hex + dead_hdr + "61 62 64 \n" + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-k",
         {"-k", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "61 62 63 \n\n" + dead_hdr + "61 62 64 \n" + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 0\n"},
        {"-z",
         {"-z", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "\n" + dead_hdr + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-s",
         {"-s", "-u", "nonvolatile:s.zol"},
         mixed,
         mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-s with -z",
         {"-s", "-z", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + dead_hdr + mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-1 replaces the key's hex",
         {"-1", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "abc\n\n" + value_hex + dead_hdr + "abd\n" + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-1 prints under -s too",
         {"-s", "-1", "-u", "nonvolatile:s.zol"},
         mixed,
         "abc\nabd\n" + mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-2 replaces the value's hex",
         {"-2", "-u", "nonvolatile:s.zol"},
         texts,
         "\nkey# 1 siz 2 valsiz 5\n6b 31 \n\nhello\n\nkey# 2 siz 2 **DELETED**\n6b 32 \n" +
             texts_sum + "avg_key_size: 2 avg_val_size: 2 maxkey 2 maxval 5\n"},
        {"-2 prints under -s too",
         {"-s", "-2", "-u", "nonvolatile:s.zol"},
         texts,
         "hello\n" + texts_sum + "avg_key_size: 2 avg_val_size: 2 maxkey 2 maxval 5\n"},
        {"-k drops the text value",
         {"-k", "-2", "-u", "nonvolatile:s.zol"},
         texts,
         "\nkey# 1 siz 2 valsiz 5\n6b 31 \n\n\nkey# 2 siz 2 **DELETED**\n6b 32 \n" + texts_sum +
             "avg_key_size: 2 avg_val_size: 2 maxkey 2 maxval 0\n"},
        {"-b 4 cuts every hex dump",
         {"-b", "4", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "61 62 63 \n\n00 01 02 03 \n" + dead_hdr + "61 62 64 \n" + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-b 2 cuts keys too",
         {"-b2", "-u", "nonvolatile:s.zol"},
         mixed,
         live_hdr + "61 62 \n\n00 01 \n" + dead_hdr + "61 62 \n" + mixed_sum +
             "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
        {"-b does not cut text",
         {"-b", "1", "-1", "-2", "-u", "nonvolatile:s.zol"},
         texts,
         "\nkey# 1 siz 2 valsiz 5\nk1\n\nhello\n\nkey# 2 siz 2 **DELETED**\nk2\n" + texts_sum +
             "avg_key_size: 2 avg_val_size: 2 maxkey 2 maxval 5\n"},
    });
}

// Checks the shape of the walk's output at its limits: no entries, a value that ends exactly on a
// line boundary, an empty value, and a key that is not plain text.
TEST(EndToEnd, WalkWorkedExampleAndEdges) {
    // In the three-entry case the key sizes 1 + 3 + 6 and the value sizes 8 + 0 + 2 both total 10,
    // so each average is 10 / 3 = 3. The 8-byte value gets a newline after its eighth byte and
    // another at the end, hence the empty line. With no keys there is nothing to divide by and the
    // averages line is absent. The zero byte in a key is written "\\0" so that the store
    // description receives the escape; a real zero byte would end the C++ literal early.
    check_all({
        {"one entry: six lines, summary and averages",
         {"-u", "nonvolatile:s.zol"},
         "kind kv\nentry x:616263 x:00010203040506070809\n",
         live_hdr + "61 62 63 \n\n" + value_hex +
             "\b# keys: 1 total_keys_size: 3 total_value_size: 10 deleted 0\n"
             "avg_key_size: 3 avg_val_size: 10 maxkey 3 maxval 10\n"},
        {"an empty store: summary of zeros, no averages",
         {"-u", "nonvolatile:s.zol"},
         "kind kv\n",
         "dump_zol2: errcode 14865 (end of store)\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
        {"averages truncate; eight bytes end in an empty line; headers count on",
         {"-u", "nonvolatile:s.zol"},
         "kind kv\nentry \"a\" x:0001020304050607\nentry \"bcd\" \"\"\n"
         "entry \"efghij\" x:ff80\n",
         "\nkey# 1 siz 1 valsiz 8\n61 \n\n00 01 02 03 04 05 06 07 \n\n"
         "\nkey# 2 siz 3 valsiz 0\n62 63 64 \n\n\n"
         "\nkey# 3 siz 6 valsiz 2\n65 66 67 68 69 6a \n\nff 80 \n"
         "\b# keys: 3 total_keys_size: 10 total_value_size: 10 deleted 0\n"
         "avg_key_size: 3 avg_val_size: 3 maxkey 6 maxval 8\n"},
        {"a key with a zero byte prints as text up to it",
         {"-1", "-u", "nonvolatile:s.zol"},
         "kind kv\nentry \"ab\\0de\" \"v\"\n",
         "\nkey# 1 siz 5 valsiz 1\nab\n\n76 \n"
         "\b# keys: 1 total_keys_size: 5 total_value_size: 1 deleted 0\n"
         "avg_key_size: 5 avg_val_size: 1 maxkey 5 maxval 1\n"},
        {"a kernel-resident store opens under its own URI",
         {"-u", "volatile:@D@/s.zol"},
         "kind volatile\nentry \"k\" \"v\"\n",
         "\nkey# 1 siz 1 valsiz 1\n6b \n\n76 \n"
         "\b# keys: 1 total_keys_size: 1 total_value_size: 1 deleted 0\n"
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"},
        {"-t on a key-value store is ignored",
         {"-t", "-s", "-u", "nonvolatile:s.zol"},
         mixed,
         mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"},
    });
}

// Entries before the "view" line belong to the base, those after it to the view. Key "b" is in
// both with different values, so the value printed tells which layer was read.
const std::string view_store =
    "kind kv\n"
    "entry \"a\" \"1\"\n"
    "entry \"b\" \"2\"\n"
    "view\n"
    "entry \"b\" \"3\"\n"
    "entry \"c\" \"4\"\n";

// The same store is read with and without -V, so both the set of keys and the value of "b" must
// change with the scope.
TEST(EndToEnd, Views) {
    // Without -V the walk sees a=1, b=3 and c=4: the view's "b" hides the base's 2. With -V it
    // sees b=3 and c=4, numbered from 1 again. Where the store has no view, the failed scope ends
    // the dump, so neither entries nor a summary may follow the message.
    check_all({
        {"without -V the view shows over its base",
         {"-2", "-u", "nonvolatile:s.zol"},
         view_store,
         "\nkey# 1 siz 1 valsiz 1\n61 \n\n1\n\nkey# 2 siz 1 valsiz 1\n62 \n\n3\n"
         "\nkey# 3 siz 1 valsiz 1\n63 \n\n4\n"
         "\b# keys: 3 total_keys_size: 3 total_value_size: 3 deleted 0\n"
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"},
        {"-V shows the view's own entries",
         {"-V", "-2", "-u", "nonvolatile:s.zol"},
         view_store,
         "view scope set successfully. 0\n"
         "\nkey# 1 siz 1 valsiz 1\n62 \n\n3\n\nkey# 2 siz 1 valsiz 1\n63 \n\n4\n"
         "\b# keys: 2 total_keys_size: 2 total_value_size: 2 deleted 0\n"
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"},
        {"-V on a store without a view: message, no summary",
         {"-V", "-u", "nonvolatile:s.zol"},
         mixed,
         "failed to set scope for view. not a view\n"},
    });
}

// The second run reads what the first one wrote, so the two must share a directory and keep their
// order. That is why this test drives check_run itself instead of listing cases for check_all.
TEST(EndToEnd, SnapshotThenDumpTheCopy) {
    struct {
        const char *name;
        // May hold "@D@": check_run replaces it in the arguments and in the expected "creating"
        // line alike.
        const char *target;  // as given to -S and then to -u
    } cases[] = {
        {"file store", "nonvolatile:copy.zol"},
        {"kernel-resident store", "volatile:@D@/copy.zol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build_store(dir, mixed, "s.zol");
        // A snapshot run copies without walking, so its summary is all zeros although the source
        // has two keys.
        check_run(dir, {c.name,
                        {"-u", "nonvolatile:s.zol", "-S", c.target},
                        "",
                        std::string("dump_zol2: creating ") + c.target + "\n" +
                            "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"});
        // The copy must dump exactly like the source, including the deleted key: a snapshot that
        // dropped it would report 1 key and deleted 0.
        check_run(dir, {c.name,
                        {"-u", c.target},
                        "",
                        live_hdr + "61 62 63 \n\n" + value_hex + dead_hdr + "61 62 64 \n" +
                            mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n"});
    }
}

// In all three cases the "creating" line comes before the attempt, so it is expected even when
// nothing gets created. The reason in brackets tells the failures apart, and the zero summary
// still follows. The first case names the source itself as the target, which surely exists.
TEST(EndToEnd, SnapshotFailuresAreReported) {
    check_all({
        {"the target exists already",
         {"-u", "nonvolatile:s.zol", "-S", "nonvolatile:s.zol"},
         mixed,
         "dump_zol2: creating nonvolatile:s.zol\n"
         "dump_zol2: snapshot to nonvolatile:s.zol failed. [store exists]\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
        {"a read-only target cannot be created",
         {"-u", "nonvolatile:s.zol", "-S", "readonly:new.zol"},
         mixed,
         "dump_zol2: creating readonly:new.zol\n"
         "dump_zol2: snapshot to readonly:new.zol failed. [read-only store]\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
        {"a target URI without a colon",
         {"-u", "nonvolatile:s.zol", "-S", "new.zol"},
         mixed,
         "dump_zol2: creating new.zol\n"
         "dump_zol2: snapshot to new.zol failed. [bad store name]\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
    });
}

// "readonly:" and the path must fit 254 bytes, or the tool opens nothing.
TEST(EndToEnd, LongStoreNames) {
    // Two directory names of 100 characters, each with its slash: 202 characters.
    const std::string dirs = std::string(100, 'p') + "/" + std::string(100, 'q') + "/";
    // Pads the path with 43 more characters to 245. With the 9 characters of "readonly:" that
    // makes 254, the longest that still opens.
    const std::string fits = dirs + std::string(245 - dirs.size(), 'r');
    // One character more makes 255, so the pair pins the limit from both sides.
    const std::string too_long = fits + "r";
    for (const std::string &path : {fits, too_long}) {
        SCOPED_TRACE(path.size());
        scratch_dir dir;
        // The outer directory has to exist before the inner one. ASSERT stops the test here,
        // because without the directories the store could not be built and the later mismatch
        // would mislead.
        ASSERT_EQ(mkdir((dir / dirs.substr(0, 100)).c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / dirs).c_str(), 0755), 0);
        build_store(dir, "kind kv\nentry \"k\" \"v\"\n", path);
        // The URI given to the tool is longer than the limit even for the path that fits: 12 + 245
        // = 257. The length that counts is the one with "readonly:" in front.
        const std::string uri = "nonvolatile:" + path;
        // With -f the store is opened by the walk and again by the pass, so the long name is
        // reported twice, once by each. For the short name, the pass's lines follow the walk's
        // averages.
        const std::string out =
            path == fits
                ? "\nkey# 1 siz 1 valsiz 1\n6b \n\n76 \n"
                  "\b# keys: 1 total_keys_size: 1 total_value_size: 1 deleted 0\n"
                  "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"
                  "fetch_zol2keys: printing key 1\n6b \nkey #1: keysiz 1 val siz 1\n"
                : "dump_zol2: failed to open " + uri + ". [store name too long]\n" +
                      "fetch_zol2keys: failed to open " + uri + ". [store name too long]\n";
        check_run(dir, {"", {"-f", "-u", uri}, "", out});
    }
}

// Checks what -f adds after the walk's own output, and when it adds nothing.
TEST(EndToEnd, RefetchPass) {
    // The pass numbers its keys from 1 by itself. In the -1 case the walk prints both "abc" and
    // the deleted "abd", while the pass lists "abc" alone. If no live key was found, or the run
    // was a snapshot, not even a heading appears.
    check_all({
        {"worked example: the pass follows the summary",
         {"-f", "-u", "nonvolatile:s.zol"},
         "kind kv\nentry x:616263 x:00010203040506070809\n",
         live_hdr + "61 62 63 \n\n" + value_hex +
             "\b# keys: 1 total_keys_size: 3 total_value_size: 10 deleted 0\n"
             "avg_key_size: 3 avg_val_size: 10 maxkey 3 maxval 10\n"
             "fetch_zol2keys: printing key 1\n61 62 63 \nkey #1: keysiz 3 val siz 10\n"},
        {"deleted keys are not listed; -s keeps heading and size lines; -V does not limit it",
         {"-f", "-s", "-V", "-u", "nonvolatile:s.zol"},
         view_store,
         "view scope set successfully. 0\n"
         "\b# keys: 2 total_keys_size: 2 total_value_size: 2 deleted 0\n"
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"
         "fetch_zol2keys: printing key 1\nkey #1: keysiz 1 val siz 1\n"
         "fetch_zol2keys: printing key 2\nkey #2: keysiz 1 val siz 1\n"},
        {"-f -1 -s: the key's text between heading and size line",
         {"-f", "-1", "-s", "-u", "nonvolatile:s.zol"},
         mixed,
         "abc\nabd\n" + mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 10\n" +
             "fetch_zol2keys: printing key 1\nabc\nkey #1: keysiz 3 val siz 10\n"},
        {"all keys deleted: the pass prints nothing",
         {"-f", "-u", "nonvolatile:s.zol"},
         "kind kv\ndeleted \"x\"\n",
         "\nkey# 1 siz 1 **DELETED**\n78 \n"
         "\b# keys: 1 total_keys_size: 1 total_value_size: 0 deleted 1\n"
         "avg_key_size: 1 avg_val_size: 0 maxkey 1 maxval 0\n"},
        {"-f with -S: nothing listed",
         {"-f", "-u", "nonvolatile:s.zol", "-S", "nonvolatile:c.zol"},
         mixed,
         "dump_zol2: creating nonvolatile:c.zol\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
    });
}

// printf("%02x ") a byte at a time, a newline after every eighth and at the end.
std::string hex_dump(const std::string &bytes) {
    std::string out;
    // Two hex digits, a blank and the terminating zero fill the four bytes exactly.
    char group[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        // Without the cast a byte such as 0xff could be negative as a plain char and print as
        // "ffffffff", cut to fit the buffer.
        snprintf(group, sizeof group, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += group;
        // Counts from one, so the break comes after bytes 8, 16 and so on, not before them.
        if ((i + 1) % 8 == 0) {
            out += '\n';
        }
    }
    // Added even right after a line break: 8 bytes end in an empty line, and no bytes at all give
    // a single newline.
    return out + '\n';
}

// Enough keys for the numbers of the walk's headers and of the pass's two
// lines to carry into a fourth digit, and output enough to fill the buffer
// several times, with a value length of each remainder of a line.
TEST(EndToEnd, ManyKeysAreNumberedInTurnByTheWalkAndThePass) {
    constexpr int keys = 1205;
    std::string desc = "kind kv\n";
    // The walk and the pass are collected apart because the summary, known only after the last
    // key, stands between them in the output.
    std::string walk;
    std::string pass;
    long value_total = 0;
    int max_value = 0;
    char line[160];
    for (int i = 0; i < keys; i++) {
        snprintf(line, sizeof line, "k%04d", i);
        // Copied out of the buffer, since line is overwritten below while the key is still needed.
        // The four padded digits keep each key at 5 bytes and make the order of creation the
        // sorted order as well.
        const std::string key = line;
        // 7 and 41 have no common factor, so the lengths run through all of 0 to 40 in every 41
        // keys: 0, 7, 14, 21, 28, 35, 1 and so on. That includes empty values and exact multiples
        // of eight.
        const int value_len = (i * 7) % 41;
        const std::string value(static_cast<size_t>(value_len), static_cast<char>(i % 256));
        // Describes the same bytes as value above by length and fill byte. The two must change
        // together, or the store and the expected dump no longer match.
        snprintf(line, sizeof line, "entry \"%s\" fill:%d:%02x\n", key.c_str(), value_len, i % 256);
        desc += line;
        snprintf(line, sizeof line, "\nkey# %d siz 5 valsiz %d\n", i + 1, value_len);
        // The newline between the two dumps is the empty line that separates key and value.
        walk += line + hex_dump(key) + "\n" + hex_dump(value);
        snprintf(line, sizeof line, "fetch_zol2keys: printing key %d\n", i + 1);
        pass += line + hex_dump(key);
        snprintf(line, sizeof line, "key #%d: keysiz 5 val siz %d\n", i + 1, value_len);
        pass += line;
        value_total += value_len;
        max_value = std::max(max_value, value_len);
    }
    // Reuses the buffer once more; from here on line holds the summary. The lengths add up to
    // 24046, and 24046 / 1205 is 19.95, so a rounded average would print 20 where 19 is expected.
    snprintf(line, sizeof line,
             "\b# keys: %d total_keys_size: %d total_value_size: %ld deleted 0\n"
             "avg_key_size: 5 avg_val_size: %ld maxkey 5 maxval %d\n",
             keys, 5 * keys, value_total, value_total / keys, max_value);
    check_all({{"-f on many keys", {"-f", "-u", "nonvolatile:s.zol"}, desc, walk + line + pass}});
}

// Damaged stores: one byte flipped after the build, found by its content.
TEST(EndToEnd, DamagedRecords) {
    // The undamaged second record. It is expected as key 1 because a record that fails to read
    // prints no header and uses up no number.
    const std::string second = "\nkey# 1 siz 4 valsiz 4\n6b 65 79 32 \n\n76 61 6c 32 \n";
    // The summary when the damaged key is left out of the count. If only the value is damaged, its
    // key still counts: 2 keys, 8 key bytes, and 4 value bytes averaging 2.
    const std::string one_read =
        "\b# keys: 1 total_keys_size: 4 total_value_size: 4 deleted 0\n"
        "avg_key_size: 4 avg_val_size: 4 maxkey 4 maxval 4\n";
    struct {
        const char *name;
        std::string needle;  // flipped: the byte at shift from its first occurrence
        // May be negative: -1 reaches the byte just before the key's text, which lies in the
        // record's header.
        int shift;
        // The "-f -s" case shows that the pass leaves out the key whose value failed and gives
        // number 1 to the next.
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"a damaged value is reported and the walk goes on",
         "VVVV",
         0,
         {"-u", "nonvolatile:s.zol"},
         "dump_zol2.346: zol2_getvalue failed. value checksum mismatch\n" + second +
             "\b# keys: 2 total_keys_size: 8 total_value_size: 4 deleted 0\n"
             "avg_key_size: 4 avg_val_size: 2 maxkey 4 maxval 4\n"},
        {"a key whose value failed is not re-fetched",
         "VVVV",
         0,
         {"-f", "-s", "-u", "nonvolatile:s.zol"},
         "dump_zol2.346: zol2_getvalue failed. value checksum mismatch\n"
         "\b# keys: 2 total_keys_size: 8 total_value_size: 4 deleted 0\n"
         "avg_key_size: 4 avg_val_size: 2 maxkey 4 maxval 4\n"
         "fetch_zol2keys: printing key 1\nkey #1: keysiz 4 val siz 4\n"},
        {"a damaged key is reported, counted nowhere, and the walk goes on",
         "KKKK",
         0,
         {"-u", "nonvolatile:s.zol"},
         "dump_zol2.327: zol2_getkey failed. err 14859\n" + second + one_read},
        {"a damaged record header fails the key read",
         "KKKK",
         -1,
         {"-u", "nonvolatile:s.zol"},
         "dump_zol2.327: zol2_getkey failed. err 14858\n" + second + one_read},
        {"a damaged file header fails the type query",
         "ZOL2STO",
         20,
         {"-u", "nonvolatile:s.zol"},
         "uri nonvolatile:s.zol not found. err 0x3a08\n"},
    };
    // The first key and value are runs of one letter that occur nowhere else in the description,
    // so a search of the file's bytes can find them. The second record stays intact to prove that
    // the walk goes on.
    const std::string store = "kind kv\nentry \"KKKK\" \"VVVV\"\nentry \"key2\" \"val2\"\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build_store(dir, store, "s.zol");
        std::string bytes = zol2test::read_file(dir / "s.zol");
        size_t found = bytes.find(c.needle);
        ASSERT_NE(found, std::string::npos);
        // Added as signed numbers so that a shift of -1 moves back by one.
        size_t at = static_cast<size_t>(static_cast<long>(found) + c.shift);
        // Also catches a position before the start of the file, which turns into a huge unsigned
        // value here.
        ASSERT_LT(at, bytes.size());
        // Flipping the lowest bit is sure to change the byte, whatever it was, and leaves the
        // file's length alone: "V" becomes "W".
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        zol2test::write_file(dir / "s.zol", bytes);
        check_run(dir, {c.name, c.args, "", c.out});
    }
}

// A shared-database store whose one key has a live and a deleted version.
const std::string versions =
    "kind rux4\n"
    "token 5 9\n"
    "key x:616263\n"
    "version 7 x:0102\n"
    "version 9 deleted\n";
// The two numbers are those of the "token 5 9" line, in the same order.
const std::string token_head =
    "Opening uri nonvolatile:s.zol...\n"
    "dump_special_view: currtoke 5 lastcommit 9\n";
// Printed once for each key, after its last version, and not once for the whole store; the two-key
// case expects it twice.
const std::string token_end = "dump_special_view: view move2loc returned no more versions\n";

// The options -t shares with the walk act differently here, so the modes are checked again: -k, -1
// and -2 change nothing, and -z together with -s does not bring anything back.
TEST(EndToEnd, TokenViewOutputByMode) {
    // Full form: the key's bytes and each live version's value in hex. A deleted version has its
    // own line and no value.
    const std::string lines =
        "    key #  1: sz 3\n61 62 63 \n"
        "     ver:          7    value..\n01 02 \n"
        "     ver:          9    **deleted**\n";
    // The same lines without the hex dumps, expected for -s, for -z and for both.
    const std::string quiet =
        "    key #  1: sz 3\n"
        "     ver:          7    value..\n"
        "     ver:          9    **deleted**\n";
    // The type 5 case uses numbers above 2147483647, which would come out negative if printed as
    // signed 32-bit values. The version number is ten columns wide, so 4000000000 fills it and 1
    // gets nine blanks. With -b 1 the value "xy" is cut to 78, and the empty value of "b" still
    // prints its newline.
    check_all({
        {"worked example",
         {"-t", "-u", "nonvolatile:s.zol"},
         versions,
         token_head + lines + token_end},
        {"-k -1 -2 change nothing",
         {"-t", "-k", "-1", "-2", "-u", "nonvolatile:s.zol"},
         versions,
         token_head + lines + token_end},
        {"-s", {"-t", "-s", "-u", "nonvolatile:s.zol"}, versions, token_head + quiet + token_end},
        {"-z", {"-t", "-z", "-u", "nonvolatile:s.zol"}, versions, token_head + quiet + token_end},
        {"-s with -z",
         {"-t", "-s", "-z", "-u", "nonvolatile:s.zol"},
         versions,
         token_head + quiet + token_end},
        {"-b 1 and type 5; the key number takes three columns",
         {"-t", "-b", "1", "-u", "nonvolatile:s.zol"},
         "kind rux5\ntoken 4294967295 0\nkey \"a\"\nversion 4000000000 \"xy\"\n"
         "key \"b\"\nversion 1 \"\"\n",
         "Opening uri nonvolatile:s.zol...\n"
         "dump_special_view: currtoke 4294967295 lastcommit 0\n"
         "    key #  1: sz 1\n61 \n     ver: 4000000000    value..\n78 \n" +
             token_end + "    key #  2: sz 1\n62 \n     ver:          1    value..\n\n" +
             token_end},
        {"an unknown store: the type query fails first",
         {"-t", "-u", "nonvolatile:s.zol"},
         "",
         "uri nonvolatile:s.zol not found. err 0x3a02\n"},
    });
}

// The same kind of store as above; without -t the tool takes the merged view instead.
const std::string merged =
    "kind rux4\n"
    "token 1 1\n"
    "key x:616263\n"
    "version 7 x:0102\n";
// Both lines are printed before the first key is read, so they are all that an empty store shows.
const std::string merged_head =
    "dump_merged_view: uri 'nonvolatile:s.zol'\n"
    "zol2dump: dumping zol 'nonvolatile:s.zol'\n";

// Checks the merged view, which prints one value for each key and ends without a summary or
// averages.
TEST(EndToEnd, MergedViewOutputByMode) {
    // Unlike in the walk, -k removes the value's size line as well as its bytes, and -s and -z act
    // alike, alone or together. In the type 5 case key "a" has versions 1 "old" and 2 "new", so
    // just the three bytes 6e 65 77 appear. The empty value of "b" leaves size 0 and an empty
    // line.
    check_all({
        {"worked example",
         {"-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n61 62 63 \n    value sz 2\n01 02 \n"},
        {"-k",
         {"-k", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n61 62 63 \n"},
        {"-s",
         {"-s", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n    value sz 2\n"},
        {"-z",
         {"-z", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n    value sz 2\n"},
        {"-s with -z",
         {"-s", "-z", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n    value sz 2\n"},
        {"-k with -s",
         {"-k", "-s", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n"},
        {"-k with -z",
         {"-k", "-z", "-u", "nonvolatile:s.zol"},
         merged,
         merged_head + "key #1: \n    key sz 3\n"},
        {"-1 -2 -f -V have no effect; type 5 alike; newest version of each key",
         {"-1", "-2", "-f", "-V", "-u", "nonvolatile:s.zol"},
         "kind rux5\nkey \"a\"\nversion 1 \"old\"\nversion 2 \"new\"\nkey \"b\"\n"
         "version 3 \"\"\n",
         merged_head + "key #1: \n    key sz 1\n61 \n    value sz 3\n6e 65 77 \n"
                       "key #2: \n    key sz 1\n62 \n    value sz 0\n\n"},
        {"an empty store: the two opening lines",
         {"-u", "nonvolatile:s.zol"},
         "kind rux4\n",
         merged_head},
    });
}

// Checks how the words are parsed. Many cases build a good store although they expect the help, so
// a tool that went on to dump it would be noticed.
TEST(EndToEnd, CommandLine) {
    // A wrong option or a missing argument puts its complaint on standard error and the help on
    // standard output, so those cases fill the last field. "Please specify arguments correctly"
    // goes to standard output instead. An option that needs an argument takes the next word
    // whatever it looks like, so "-u -k" asks for a store named "-k". When -u or -S is repeated
    // the last one counts, and "-ks" is read as -k and -s.
    check_all({
        {"no arguments: the help", {}, "", help},
        {"-h after -u: the help, no dump", {"-u", "nonvolatile:s.zol", "-h"}, mixed, help},
        {"an unknown letter",
         {"-x", "-u", "nonvolatile:s.zol"},
         mixed,
         help,
         "zol2dump: invalid option -- 'x'\n"},
        {"-u without its argument",
         {"-k", "-u"},
         "",
         help,
         "zol2dump: option requires an argument -- 'u'\n"},
        {"-b without its argument",
         {"-b"},
         "",
         help,
         "zol2dump: option requires an argument -- 'b'\n"},
        {"-S without its argument",
         {"-u", "nonvolatile:s.zol", "-S"},
         mixed,
         help,
         "zol2dump: option requires an argument -- 'S'\n"},
        {"words but no options",
         {"nonvolatile:s.zol"},
         mixed,
         "Please specify arguments correctly\n" + help},
        {"options but no -u", {"-k"}, "", "Please specify arguments correctly\n" + help},
        {"-u takes a next word that begins with a dash",
         {"-u", "-k"},
         "",
         "uri -k not found. err 0x3a01\n"},
        {"an unknown store",
         {"-u", "nonvolatile:none.zol"},
         "",
         "uri nonvolatile:none.zol not found. err 0x3a02\n"},
        {"a URI without a colon", {"-u", "s.zol"}, mixed, "uri s.zol not found. err 0x3a01\n"},
        {"the last -S wins",
         {"-u", "nonvolatile:s.zol", "-S", "nonvolatile:first.zol", "-S", "nonvolatile:last.zol"},
         mixed,
         "dump_zol2: creating nonvolatile:last.zol\n"
         "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n"},
        {"the second -u wins, written directly after the letter",
         {"-u", "nonvolatile:none.zol", "-unonvolatile:s.zol", "-ks"},
         mixed,
         mixed_sum + "avg_key_size: 3 avg_val_size: 5 maxkey 3 maxval 0\n"},
        {"-- ends the options",
         {"-s", "--", "-u", "nonvolatile:s.zol"},
         mixed,
         "Please specify arguments correctly\n" + help},
    });
}

// Checks how the word after -b becomes a number, judged by how many bytes get dumped.
TEST(EndToEnd, ByteLimitConversions) {
    // The 10-byte key crosses the eight-byte line break, so limits of 0, 3, 9 and beyond each look
    // different. The 1-byte value shows that a limit larger than the data adds nothing.
    const std::string one = "kind kv\nentry x:00010203040506070809 x:00\n";
    const std::string sum =
        "\b# keys: 1 total_keys_size: 10 total_value_size: 1 deleted 0\n"
        "avg_key_size: 10 avg_val_size: 1 maxkey 10 maxval 1\n";
    const std::string hdr = "\nkey# 1 siz 10 valsiz 1\n";
    // A limit of 0 leaves three newlines: the empty key dump, the separating line and the empty
    // value dump. Conversion stops at the first character that is not a digit, so "9abc" means 9
    // and "abc" means 0. The error message shows the converted number, not the word typed: "-1x"
    // is reported as -1. Of several valid limits the last counts, but a negative one ends the run
    // as soon as it is read.
    check_all({
        {"0 is accepted", {"-b", "0", "-u", "nonvolatile:s.zol"}, one, hdr + "\n\n\n" + sum},
        {"text converts to 0", {"-b", "abc", "-u", "nonvolatile:s.zol"}, one, hdr + "\n\n\n" + sum},
        {"leading digits count",
         {"-b", "9abc", "-u", "nonvolatile:s.zol"},
         one,
         hdr + "00 01 02 03 04 05 06 07 \n08 \n\n00 \n" + sum},
        {"leading blanks and a plus sign",
         {"-b", " +3", "-u", "nonvolatile:s.zol"},
         one,
         hdr + "00 01 02 \n\n00 \n" + sum},
        {"beyond 32 bits: the largest value",
         {"-b", "99999999999", "-u", "nonvolatile:s.zol"},
         one,
         hdr + "00 01 02 03 04 05 06 07 \n08 09 \n\n00 \n" + sum},
        {"negative: the message only",
         {"-b", "-5", "-u", "nonvolatile:s.zol"},
         one,
         "Invalid argument (-5) for -b\n"},
        {"below 32 bits: the smallest value, rejected",
         {"-u", "nonvolatile:s.zol", "-b", "-99999999999"},
         one,
         "Invalid argument (-2147483648) for -b\n"},
        {"the last -b wins",
         {"-b", "5", "-u", "nonvolatile:s.zol", "-b", "2"},
         one,
         hdr + "00 01 \n\n00 \n" + sum},
        {"a negative -b stops the tool before a later -b is read",
         {"-b", "-1x", "-b", "1"},
         one,
         "Invalid argument (-1) for -b\n"},
        {"negative before -Z: the action never runs",
         {"-b", "-1", "-Z"},
         "",
         "Invalid argument (-1) for -b\n"},
    });
}

// -Z hands the fixed directory to the store library; on this machine it
// does not exist. The shell command's own complaint on standard error
// depends on the machine, so standard error is not compared.
TEST(EndToEnd, KernelLoadAction) {
    // The first case proves that -Z acts at the moment it is read: the store named before it is
    // not dumped, and the bad words after it cause neither the help nor the message about -5. The
    // expected "time 0s" is met whatever the load took, because check_run zeroes the figure.
    check_all({
        {"-Z after other options, later words never read",
         {"-u", "nonvolatile:s.zol", "-k", "-Z", "-x", "-b", "-5"},
         mixed,
         "do_file2kernel done. ec 3a1d cnt 0 time 0s\n",
         std::nullopt},
        {"-Z alone", {"-Z"}, "", "do_file2kernel done. ec 3a1d cnt 0 time 0s\n", std::nullopt},
    });
}

}  // namespace
