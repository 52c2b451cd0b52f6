// zol2store load on what the built zol2dump prints: every mode that holds
// all bytes rebuilds the store, every other mode and every damaged capture
// is refused with its line, and a refused load leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "load_run.h"
#include "run.h"
#include "store_desc.h"
#include "test_util.h"
#include "tool.h"
#include "zol2store.h"
#include "zol2store_capture.h"

namespace {

using zol2test::run_result;
using zol2test::scratch_dir;
using zol2test::view_store_desc;

// Callers leave out the program name: run_zol2store puts "zol2store" in front of the arguments
// before it calls the tool's main in this process. `input` is what the run finds on standard
// input, which matters when the capture argument is "-".
run_result run(std::vector<std::string> args, const std::string &input = "") {
    return zol2test::run_zol2store(std::move(args), input);
}

// Reads the store at dir/s, so build must have run on the same directory first. `options` must not
// name a store, since -u is appended after them. A non-zero status or any error output of the dump
// fails the test here, before its text reaches a load.
std::string dump(const scratch_dir &dir, std::vector<std::string> options) {
    return zol2test::dump_store(dir, std::move(options));
}

// Source and target share one scratch directory under fixed names: build writes dir/s, dump reads
// it, and load writes dir/l. A second load into the same directory therefore needs dir/l removed
// first.
void build(const scratch_dir &dir, const std::string &desc) {
    zol2test::build(desc, dir / "s");
}

// Loads dump text from standard input into dir/l; on success returns what
// print makes of it, with what load said on standard error.
run_result load(const scratch_dir &dir, const std::string &text,
                std::vector<std::string> options = {}) {
    // The options come before the two positional arguments: "-", which makes load read standard
    // input, and then the target. The "-" is also the capture's name in the messages, hence the
    // "zol2store: -:" the tests expect.
    std::vector<std::string> args = {"load"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-");
    args.push_back(dir / "l");
    run_result r = run(args, text);
    // On success the caller gets the status of print, not of load. One check for status 0 thus
    // covers both runs: that load succeeded and that its store can be read back.
    if (r.status == 0) {
        EXPECT_EQ(r.out, "");
        run_result printed = run({"print", dir / "l"});
        EXPECT_EQ(printed.err, "");
        // The error output of print has just been checked to be empty, so overwriting it loses
        // nothing, and one result now carries the printed store together with the warnings of
        // load.
        printed.err = r.err;
        return printed;
    }
    // A refused load comes back untouched. Its `out` is then what load itself wrote and not a
    // printed store, which is why expect_refused can demand that it is empty.
    return r;
}

// An empty key and value, binary bytes, exactly eight bytes, a value of
// many lines and a deleted entry.
constexpr const char *awkward_bytes_kv_desc = R"(kind kv
entry "" x:
entry "a" x:00010203040506070809
entry "eight" "8 bytes!"
entry "big" fill:100:7a
deleted "gone"
entry x:80ff "nul\0 and \x80"
)";

// As a token view shows them: words at their edges, a binary key, an empty
// and a deleted version, a key with no versions and a 16-byte value.
constexpr const char *edge_words_and_empty_rux_desc = R"(kind rux4
token 4294967290 2147483649
key "alpha"
version 1 "one"
version 7 x:0102
key x:ff00
version 2 x:80
version 3 ""
version 2147483649 deleted
key "no-versions"
key "sixteen"
version 5 "sixteen bytes!!!"
)";

// The line print shows right after the kind. The descriptions given to build leave it out, so the
// expected texts have to add it.
constexpr const char *params = "params 8 32 0x1e0000 0\n";

// Puts `params` after the first line of a description to make the text print is expected to give.
// For "kind kv\nend 0\n" eol is 8, so the result is the kind line, the params line, then "end 0".
// The description must hold a newline: without one, npos + 1 is 0 and params would land in front.
std::string with_params(const std::string &desc) {
    size_t eol = desc.find('\n') + 1;
    return desc.substr(0, eol) + params + desc.substr(eol);
}

// Each case goes description, store, dump, load, print, and the printed text is compared whole.
// Lost or changed bytes, a wrong order and a wrong kind all show up as a difference in that one
// comparison.
TEST(Zol2storeLoad, EveryCompleteModeRoundTrips) {
    struct case_t {
        const char *name;
        std::string desc;
        std::vector<std::string> dump_options;
        std::vector<std::string> load_options;
        std::string printed;
    };
    // `printed` is not `desc` repeated: entries come back in key order, so "big" stands before
    // "eight", and a value with unprintable bytes comes back as hex. The closing number counts
    // entries, deleted ones included. For a token view it counts keys and versions but not the
    // token line: 4 keys and 6 versions give "end 10".
    case_t cases[] = {
        {"walk",
         awkward_bytes_kv_desc,
         {},
         {},
         "kind kv\nparams 8 32 0x1e0000 0\nentry \"\" \"\"\n"
         "entry \"a\" x:00010203040506070809\nentry \"big\" fill:100:7a\n"
         "entry \"eight\" \"8 bytes!\"\ndeleted \"gone\"\nentry x:80ff x:6e756c0020616e642080\n"
         "end 6\n"},
        {"empty walk", "kind kv\n", {}, {}, with_params("kind kv\nend 0\n")},
        // The re-fetch list after the summary only confirms the walk.
        {"walk with -f",
         awkward_bytes_kv_desc,
         {"-f"},
         {},
         "kind kv\nparams 8 32 0x1e0000 0\nentry \"\" \"\"\n"
         "entry \"a\" x:00010203040506070809\nentry \"big\" fill:100:7a\n"
         "entry \"eight\" \"8 bytes!\"\ndeleted \"gone\"\nentry x:80ff x:6e756c0020616e642080\n"
         "end 6\n"},
        {"empty walk with -f", "kind kv\n", {"-f"}, {}, with_params("kind kv\nend 0\n")},
        {"volatile walk",
         "kind volatile\nentry \"s\" \"up\"\ndeleted \"t\"\n",
         {},
         {"--kind=volatile"},
         with_params("kind volatile\nentry \"s\" \"up\"\ndeleted \"t\"\nend 2\n")},
        // The walk shows the view merged over its base: the store comes back
        // flattened.
        {"merged walk of a view",
         view_store_desc,
         {},
         {},
         "kind kv\nparams 8 32 0x1e0000 0\nentry \"a/base-only\" x:01\n"
         "entry \"b/replaced\" \"view\"\ndeleted \"c/removed\"\nentry \"d/view-only\" "
         "x:deadbeef\nend 4\n"},
        {"-V walk",
         view_store_desc,
         {"-V"},
         {},
         "kind kv\nparams 8 32 0x1e0000 0\nview\nentry \"b/replaced\" \"view\"\n"
         "deleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 3\n"},
        {"-V walk with -f",
         view_store_desc,
         {"-V", "-f"},
         {},
         "kind kv\nparams 8 32 0x1e0000 0\nview\nentry \"b/replaced\" \"view\"\n"
         "deleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 3\n"},
        {"token view",
         edge_words_and_empty_rux_desc,
         {"-t"},
         {},
         "kind rux4\nparams 8 32 0x1e0000 0\ntoken 4294967290 2147483649\nkey \"alpha\"\n"
         "version 1 \"one\"\nversion 7 x:0102\nkey \"no-versions\"\nkey \"sixteen\"\n"
         "version 5 \"sixteen bytes!!!\"\nkey x:ff00\nversion 2 x:80\nversion 3 \"\"\n"
         "version 2147483649 deleted\nend 10\n"},
        {"token view of rux5",
         "kind rux5\nkey \"k\"\nversion 1 x:fe\n",
         {"-t"},
         // One key alone does not show which end of its versions is the
         // normal one.
         {"--kind", "rux5", "--end-text", "no more versions"},
         with_params("kind rux5\ntoken 0 0\nkey \"k\"\nversion 1 x:fe\nend 2\n")},
        {"empty token view",
         "kind rux4\n",
         {"-t"},
         {},
         with_params("kind rux4\ntoken 0 0\nend 0\n")},
    };
    // Values longer than the pieces the loader writes them in, and than the
    // writer's buffer, so that a record's header is completed after it was
    // written out.
    std::string long_hex;
    // Since 131 is odd, i * 131 alone runs through all 256 byte values and then repeats every 256
    // bytes, so a swapped or repeated block could pass unseen. Adding i / 256 shifts each block by
    // one: byte 0 is 00 and byte 256 is 01. The count 70001 is 8 * 8750 + 1, so the last hex line
    // of the dump holds a single byte.
    for (uint32_t i = 0; i < 70001; ++i) {
        // Two hex digits and the terminating NUL. The mask with 0xff in the call keeps the number
        // to two digits, so nothing is cut off.
        char h[3];
        std::snprintf(h, sizeof h, "%02x", (i * 131 + i / 256) & 0xff);
        long_hex += h;
    }
    // The second value takes 2 * 16385 hex digits, two for each byte, which makes it 16385 bytes,
    // one more than 16 KiB. It follows the longer value directly, so a wrong size or offset left
    // by the first entry would also spoil this one.
    const std::string long_kv = "kind kv\nentry \"a\" x:" + long_hex +
                                "\nentry \"b\" x:" + long_hex.substr(0, 2 * 16385) + "\n";
    // Both versions hold the same 70001 bytes under one key. The token view prints no value sizes,
    // so the loader has to find the end of each value from the lines that follow it.
    const std::string long_rux =
        "kind rux4\nkey \"k\"\nversion 1 x:" + long_hex + "\nversion 2 x:" + long_hex + "\n";
    // The descriptions serve as the expected text as well, since their entries are already in the
    // order and form print uses. In the token view case substr(10) drops "kind rux4\n", which is
    // ten characters, so that the params and token lines can go in between. Its "end 3" is one key
    // and two versions.
    case_t long_cases[] = {
        {"long values in a walk", long_kv, {}, {}, with_params(long_kv + "end 2\n")},
        {"long values in a token view",
         long_rux,
         {"-t"},
         {"--end-text", "no more versions"},
         with_params("kind rux4\ntoken 0 0\n" + long_rux.substr(10) + "end 3\n")},
    };
    // Both arrays share case_t, so they can run through one loop. The long cases stand apart
    // because their texts are computed first.
    std::vector<case_t> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(long_cases), std::end(long_cases));
    // Each case gets its own scratch directory, so the target dir/l does not exist when load runs.
    // Load refuses a target that is already there.
    for (const auto &c : all) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(dir, c.desc);
        run_result r = load(dir, dump(dir, c.dump_options), c.load_options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
        // A token view is accepted with a note that lost lines cannot be seen in it, and none of
        // these cases gives --check-with, which would make the note needless. Every other mode
        // must load in silence.
        bool tokens =
            std::find(c.dump_options.begin(), c.dump_options.end(), "-t") != c.dump_options.end();
        EXPECT_EQ(r.err, tokens ? zol2test::token_view_note("-") : "");
    }
}

// A refused load names the line and leaves no store and no temporary file.
void expect_refused(const scratch_dir &dir, const std::string &text, const std::string &err,
                    std::vector<std::string> options = {}) {
    // The directory usually holds the built store already, so the test compares the listing before
    // and after instead of expecting an empty directory.
    const std::vector<std::string> before = zol2test::list_dir(dir.path());
    // If the load is accepted by mistake, this helper goes on to print the store. The checks on
    // the status and on `out` below then fail, with the store's text in the failure message.
    run_result r = load(dir, text, std::move(options));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // `err` starts directly after the colon. A message about one line begins with its number, as
    // in "10: the capture ends...", and a message about the whole capture begins with a space, as
    // in " --kind=kv does not fit...".
    EXPECT_EQ(r.err, "zol2store: -:" + err + "\n");
    // No target and no temporary file, whatever its name.
    EXPECT_EQ(zol2test::list_dir(dir.path()), before);
}

TEST(Zol2storeLoad, ModesThatCannotHoldEveryByteAreRefused) {
    struct {
        const char *desc;
        std::vector<std::string> options;
        const char *err;
    } cases[] = {
        {awkward_bytes_kv_desc,
         {"-b", "4"},
         "10: the key# 2 value hex dump shows 4 of its 10 bytes (a dump with -b, or a cut "
         "capture)"},
        {awkward_bytes_kv_desc,
         {"-s"},
         "1: the summary counts 6 keys, but no entry was shown (a dump with -s holds no bytes)"},
        {awkward_bytes_kv_desc,
         {"-k"},
         "6: no value bytes before key# 2 (a dump with -k holds none)"},
        {"kind kv\nentry \"abc\" \"xyz\"\nentry \"b\" \"c\"\n",
         {"-k"},
         "5: no key# 1 value bytes where a hex dump belongs (a dump with -k holds none)"},
        // -2 prints a value up to its first NUL byte: nothing, for these.
        {"kind kv\nentry \"abc\" x:0041\nentry \"b\" \"c\"\n",
         {"-2"},
         "5: no key# 1 value bytes where a hex dump belongs (a dump with -2 shows the value as "
         "text, empty when it starts with a NUL byte)"},
        {"kind kv\nentry \"b\" x:00\n",
         {"-2"},
         "5: no key# 1 value bytes where a hex dump belongs (a dump with -2 shows the value as "
         "text, empty when it starts with a NUL byte)"},
        {"kind kv\nentry \"abc\" \"xyz\"\n",
         {"-z"},
         "3: no key# 1 key bytes where a hex dump belongs (a dump with -s, -z or -k holds none)"},
        {"kind kv\nentry \"abc\" \"xyz\"\n",
         {"-s", "-z"},
         "3: no key# 1 key bytes where a hex dump belongs (a dump with -s, -z or -k holds none)"},
        {"kind kv\nentry \"abc\" \"xyz\"\n",
         {"-1"},
         "3: text where the key# 1 key hex dump belongs (a dump with -1 or -2 shows text, which "
         "cannot hold every byte)"},
        {"kind kv\nentry \"abc\" \"xyz\"\n",
         {"-2"},
         "5: text where the key# 1 value hex dump belongs (a dump with -1 or -2 shows text, "
         "which cannot hold every byte)"},
        {edge_words_and_empty_rux_desc,
         {},
         "1: a merged view shows only the newest version of each key: dump with -t to load "
         "every version"},
        {edge_words_and_empty_rux_desc,
         {"-t", "-s"},
         "4: no key #1 key bytes where a hex dump belongs (a dump with -s, -z or -k holds none)"},
        {edge_words_and_empty_rux_desc,
         {"-t", "-b", "2"},
         "4: the key #1 key hex dump shows 2 of its 5 bytes (a dump with -b, or a cut capture)"},
    };
    // These cases carry no name, so the options joined by blanks identify a failure. The merged
    // view of the rux4 store has no options and leaves the trace empty.
    for (const auto &c : cases) {
        std::string name;
        for (const std::string &o : c.options) {
            name += o + " ";
        }
        SCOPED_TRACE(name);
        scratch_dir dir;
        // The dump is taken from a real store with the real options, so the refusals are tested
        // against what the tool prints in these modes and not against text written by hand.
        build(dir, c.desc);
        expect_refused(dir, dump(dir, c.options), c.err);
    }
}

// Returns `count` lines starting at line `first`, counted from 0, with their newlines. For
// "a\nb\nc\n", 1, 1 the begin is 2 and the end 4, which gives "b\n". When the text has fewer lines
// than asked for, the rest of it is returned.
std::string lines_of(const std::string &text, size_t first, size_t count) {
    size_t begin = 0;
    for (size_t i = 0; i < first; ++i) {
        // `first` must not be more than the number of newlines in the text: past the last one,
        // find gives npos, and npos + 1 is 0, which would start again at the beginning.
        begin = text.find('\n', begin) + 1;
    }
    size_t end = begin;
    // Stops as soon as no newline is left. Searching on from npos, or adding one to it, would lose
    // the sign that the text has ended.
    for (size_t i = 0; i < count && end != std::string::npos; ++i) {
        end = text.find('\n', end);
        end = end == std::string::npos ? end : end + 1;
    }
    // The length is worked out only when an end was found. Otherwise npos is passed on, which
    // substr takes as up to the end of the text.
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Changes the first occurrence only, so `from` has to be long enough to pick out the right place.
// If it does not occur, the test fails here. Without that check a case could go on with an
// unchanged capture and report something misleading.
std::string replace_once(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE does not stop the function, so npos can get this far, and std::string::replace
    // would throw on it. The unchanged text is returned instead.
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Takes one small walk, changes it in the ways a terminal or a copy can, and checks which changes
// load accepts and which it refuses. The accepted ones must all give the same store.
TEST(Zol2storeLoad, ConsoleCaptures) {
    scratch_dir dir;
    build(dir, "kind kv\nentry \"abc\" x:00010203040506070809\ndeleted \"zz\"\n");
    const std::string walk = dump(dir, {});
    ASSERT_EQ(walk,
              "\nkey# 1 siz 3 valsiz 10\n61 62 63 \n\n00 01 02 03 04 05 06 07 \n08 09 \n"
              "\nkey# 2 siz 2 **DELETED**\n7a 7a \n"
              "\b# keys: 2 total_keys_size: 5 total_value_size: 10 deleted 1\n"
              "avg_key_size: 2 avg_val_size: 5 maxkey 3 maxval 10\n");
    const std::string printed =
        "kind kv\nparams 8 32 0x1e0000 0\nentry \"abc\" x:00010203040506070809\ndeleted "
        "\"zz\"\nend 2\n";
    std::string crlf;
    // Only the newlines are changed. The blank after each hex byte stays, so the loader meets "08
    // 09 \r\n" and has to drop the carriage return without taking it for foreign text.
    for (char ch : walk) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    struct {
        const char *name;
        std::string text;
        const char *err;
    } accepted[] = {
        {"CR LF line ends", crlf, ""},
        {"text before the first entry", "login: root\n# zol2dump -u nonvolatile:/x\n" + walk, ""},
        {"backspace gone", replace_once(walk, "\b#", "#"), ""},
        {"empty lines after the summary", walk + "\n\n", ""},
        {"text after the summary", walk + "# \n",
         "zol2store: -:12: ignored 1 line after the end of the dump\n"},
        // The longest line zol2dump prints is read whole; after the dump a
        // longer one is passed over like any other text.
        {"a line as long as the longest before the dump",
         std::string(zol2host::longest_line, '#') + "\n" + walk, ""},
        {"a longer line after the summary",
         walk + std::string(zol2host::longest_line + 1, '#') + "\n# \n",
         "zol2store: -:12: ignored 2 lines after the end of the dump\n"},
    };
    // `err` is what load says although it succeeds. The message for ignored text names the first
    // such line, 12 here because the dump has eleven lines, and then counts them. Empty lines
    // after the end are not reported at all.
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.name);
        run_result r = load(dir, c.text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, printed);
        EXPECT_EQ(r.err, c.err);
        // All cases load into the same dir/l, and an existing target is refused, so the store of
        // one case must go before the next one runs.
        std::remove((dir / "l").c_str());
    }
    struct {
        const char *name;
        std::string text;
        const char *err;
    } refused[] = {
        {"cut inside a hex dump", lines_of(walk, 0, 5),
         "6: the capture ends inside the key# 1 value bytes"},
        {"cut before the summary", lines_of(walk, 0, 9), "10: the capture ends before the summary"},
        {"a summary that disagrees",
         replace_once(walk, "total_value_size: 10", "total_value_size: 11"),
         "10: the summary says 2 keys, 5 key bytes, 11 value bytes, 1 deleted; the dump shows 2, "
         "5, 10, 1 (a cut capture?)"},
        {"averages that disagree", replace_once(walk, "maxval 10", "maxval 9"),
         "11: the averages line disagrees with the entries"},
        {"an entry lost", lines_of(walk, 0, 6) + lines_of(walk, 9, 2),
         "7: the summary says 2 keys, 5 key bytes, 10 value bytes, 1 deleted; the dump shows 1, "
         "3, 10, 0 (a cut capture?)"},
        {"numbers with a gap", replace_once(walk, "key# 2", "key# 3"),
         "8: key# 3 where key# 2 belongs: lines are missing"},
        {"a hex byte garbled", replace_once(walk, "08 09 \n", "08 0x \n"),
         "6: a line of the dump with other text spliced into it (kernel or log output?): '08 0x "
         "'"},
        {"a failed read in the walk",
         replace_once(walk, "\nkey# 2 siz 2 **DELETED**\n7a 7a \n",
                      "dump_zol2.346: zol2_getvalue failed. value checksum mismatch\n"),
         "7: the dump reports a failed read (load --salvage loads what was read whole)"},
        {"no dump at all", "hello\n", "2: no zol2dump output found"},
        // A line longer than any zol2dump prints is refused without reading
        // the rest of it.
        {"a line longer than the dump's longest",
         "hello\n" + std::string(zol2host::longest_line + 1, '#') + walk,
         "2: a line of more than 132096 bytes, longer than any zol2dump prints: "
         "'########################################...'"},
        {"a hex line run long",
         replace_once(walk, "08 09 \n", "08 09 " + std::string(zol2host::longest_line, '0')),
         "6: a line of the dump with other text spliced into it (kernel or log output?): '08 09 "
         "0000000000000000000000000000000000...'"},
        {"a snapshot copy",
         "dump_zol2: creating nonvolatile:/x\n\b# keys: 0 total_keys_size: 0 total_value_size: 0 "
         "deleted 0\n",
         "1: a dump with -S copies the store and shows none of its entries"},
        {"a size no store holds", "\nkey# 1 siz 4000000000 valsiz 1\n61 \n",
         "2: the key# 1 key size 4000000000 is more than a store can hold"},
        // The first positioning fails on an empty store only: a summary
        // that counts keys after it says the read failed.
        {"a failed first read of a store with keys",
         "dump_zol2: errcode 14860 (value checksum mismatch)\n" + lines_of(walk, 9, 2),
         "2: the dump reports a failed read"},
        {"a failed open", "dump_zol2: failed to open nonvolatile:/x. [no such store]\n",
         "1: the dump reports a failed open or read"},
        {"another failure line in the walk",
         replace_once(walk, "\nkey# 2 siz 2 **DELETED**\n7a 7a \n",
                      "dump_zol2.400: zol2_release failed. err 5\n"),
         "7: the dump reports a failed read"},
        {"the empty line after a key lost", replace_once(walk, "61 62 63 \n\n", "61 62 63 \n"),
         "4: expected the empty line after key# 1"},
        {"hex where the empty line before an entry belongs",
         replace_once(walk, "08 09 \n\n", "08 09 \n7a \n"),
         "7: expected the empty line before key# 2"},
        {"another part of the dump where a hex dump belongs",
         replace_once(walk, "61 62 63 \n", lines_of(walk, 10, 1)),
         "3: a line of another part of the dump where the key# 1 key hex dump belongs: "
         "'avg_key_size: 2 avg_val_size: 5 maxkey 3...'"},
        {"keys out of order", replace_once(walk, "7a 7a \n", "61 62 \n"),
         "9: key #2 is not above the one before it: not the walk of one store"},
    };
    // One directory serves all cases without any cleaning, because expect_refused checks that each
    // load leaves the listing as it was. Quoted lines in the expected messages are cut to 40
    // characters followed by "...".
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        expect_refused(dir, c.text, c.err);
    }
    // The target is never replaced.
    zol2test::write_file(dir / "l", "precious");
    // The capture is the unchanged walk that loads elsewhere in this test, so the existing target
    // is the one reason left to refuse it. The target is given with the "nonvolatile:" prefix
    // here, and the message repeats it that way.
    run_result r = run({"load", "-", "nonvolatile:" + (dir / "l")}, walk);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zol2store: nonvolatile:" + (dir / "l") + ": store exists\n");
    // A refusal that came after the target had been opened for writing would still give the right
    // status and message. Reading the bytes back shows that the file was not touched.
    EXPECT_EQ(zol2test::read_file(dir / "l"), "precious");
}

// A -V walk's first line says the walk is a view's. A capture that lost it
// whole reads as a plain walk (nothing in it says otherwise); a piece of
// it before the walk, or the line where the entries have begun, is
// refused, naming the line.
TEST(Zol2storeLoad, AViewWalksFirstLine) {
    scratch_dir dir;
    // The base holds "a" and the view holds "b". A -V walk shows "b" alone, so the store loaded
    // from it must be marked as a view. Loaded as a plain store it would look as if "b" were all
    // there is.
    build(dir, "kind kv\nentry \"a\" \"1\"\nview\nentry \"b\" \"2\"\n");
    const std::string walk = dump(dir, {"-V"});
    const std::string line = "view scope set successfully. 0\n";
    // `rest` below is cut off by length, so the dump must really start with this line, or the cut
    // would fall in the middle of something else.
    ASSERT_EQ(walk.substr(0, line.size()), line);
    const std::string rest = walk.substr(line.size());
    // The printed store tells the two readings apart: with the line whole it has "view" after the
    // params, and without the line the same entry comes back as a plain store. The third case
    // shows that an ordinary shell line ending in "successfully" is not taken for a piece of the
    // line, while "successfully. " standing alone is refused further down.
    struct {
        const char *name;
        std::string text;
        std::string printed;
    } accepted[] = {
        {"whole", walk, "view\nentry \"b\" \"2\"\nend 1\n"},
        {"its first line lost whole: a plain walk", rest, "entry \"b\" \"2\"\nend 1\n"},
        {"its first line lost whole, words of another line before it",
         "# echo done successfully\n" + rest, "entry \"b\" \"2\"\nend 1\n"},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.name);
        run_result r = load(dir, c.text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("kind kv\n") + params + c.printed);
        EXPECT_EQ(r.err, "");
        std::remove((dir / "l").c_str());
    }
    // The common end of four messages. It starts with the colon, so a case only puts the line
    // number in front: "1" + piece for a damaged first line, "2" + piece when a prompt stands
    // before it.
    const std::string piece =
        ": a piece of the first line of a -V walk (\"view scope set successfully. 0\"): the "
        "walk may be a view's, and without the line whole it cannot load as one";
    struct {
        const char *name;
        std::string text;
        std::string err;
    } refused[] = {
        {"its start lost", "cope set successfully. 0\n" + rest, "1" + piece},
        {"its end lost, after a prompt",
         "# zol2dump -V -u nonvolatile:/x\nview scope set succ\n" + rest, "2" + piece},
        {"a log line spliced into it", "view scope set su[   12.5] usb 1-1: new device\n" + rest,
         "1" + piece},
        {"only a piece of it", "successfully. \n" + rest, "1" + piece},
        {"met after the first entry",
         rest.substr(0, rest.find("\b")) + line + rest.substr(rest.find("\b")),
         "6: the first line of a -V walk (\"view scope set successfully. 0\") where key# 2 "
         "belongs: lines were lost or moved"},
        {"given twice", line + walk,
         "2: the first line of a -V walk (\"view scope set successfully. 0\") where key# 1 "
         "belongs: lines were lost or moved"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        expect_refused(dir, c.text, c.err);
    }
}

// A dump with -f: the walk, then the re-fetch of every live key with its
// sizes. The list must agree with the walk; a failed fetch or a failed open
// of the pass loses nothing of the walk.
TEST(Zol2storeLoad, RefetchListAfterTheWalk) {
    scratch_dir dir;
    // Three entries cover what the list treats differently: a live key, a deleted key that is not
    // fetched again, and a key of exactly eight bytes, which fills its hex line and so gets an
    // empty line after it.
    build(dir,
          "kind kv\nentry \"abc\" x:00010203040506070809\ndeleted \"b\"\n"
          "entry \"eightbyt\" \"v\"\n");
    const std::string walk = dump(dir, {});
    // The list numbers the live keys only. "eightbyt" is key# 3 in the walk but key 2 here,
    // because the deleted "b" is passed over, so the loader cannot match the two by their numbers.
    const std::string list =
        "fetch_zol2keys: printing key 1\n61 62 63 \nkey #1: keysiz 3 val siz 10\n"
        "fetch_zol2keys: printing key 2\n65 69 67 68 74 62 79 74 \n\nkey #2: keysiz 8 val siz 1\n";
    const std::string fetched = dump(dir, {"-f"});
    ASSERT_EQ(fetched, walk + list);
    const std::string printed =
        "kind kv\nparams 8 32 0x1e0000 0\nentry \"abc\" x:00010203040506070809\n"
        "deleted \"b\"\nentry \"eightbyt\" \"v\"\nend 3\n";
    struct {
        const char *name;
        std::string text;
        const char *err;
    } accepted[] = {
        {"the whole list", fetched, ""},
        {"empty lines after the list", fetched + "\n\n", ""},
        {"a fetch that failed", replace_once(fetched, "key #1: keysiz 3 val siz 10\n", ""), ""},
        {"the last fetch failed", replace_once(fetched, "key #2: keysiz 8 val siz 1\n", ""), ""},
        {"the pass could not open the store",
         walk + "fetch_zol2keys: failed to open nonvolatile:/x. [no such store]\n", ""},
        {"text after the list", fetched + "# \n",
         "zol2store: -:25: ignored 1 line after the end of the dump\n"},
        {"text after a failed open",
         walk + "fetch_zol2keys: failed to open x. [no such store]\n~ # exit\n",
         "zol2store: -:19: ignored 1 line after the end of the dump\n"},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.name);
        run_result r = load(dir, c.text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, printed);
        EXPECT_EQ(r.err, c.err);
        std::remove((dir / "l").c_str());
    }
    struct {
        const char *name;
        std::string text;
        const char *err;
    } refused[] = {
        {"a key the walk does not show", replace_once(fetched, "61 62 63 \nkey", "61 62 64 \nkey"),
         "18: re-fetched key #1 is not live key 1 of the walk"},
        {"the deleted key fetched",
         replace_once(fetched, "61 62 63 \nkey #1: keysiz 3", "62 \nkey #1: keysiz 1"),
         "18: re-fetched key #1 is not live key 1 of the walk"},
        {"a value size that disagrees", replace_once(fetched, "val siz 10", "val siz 11"),
         "20: the size line says key #1 keysiz 3 val siz 11; the walk shows key #1 keysiz 3 val "
         "siz 10"},
        {"a key size that disagrees", replace_once(fetched, "keysiz 8", "keysiz 9"),
         "24: the size line says key #2 keysiz 9 val siz 1; the walk shows key #2 keysiz 8 val "
         "siz 1"},
        {"a size line of another key", replace_once(fetched, "key #2: keysiz", "key #1: keysiz"),
         "24: the size line says key #1 keysiz 8 val siz 1; the walk shows key #2 keysiz 8 val "
         "siz 1"},
        {"cut after a whole key", walk + lines_of(list, 0, 3),
         "21: the re-fetch list ends after 1 of the 2 live keys of the walk (a cut capture?)"},
        {"cut inside a key", walk + lines_of(list, 0, 5),
         "23: the capture ends inside the re-fetched key #2 bytes"},
        {"numbers with a gap", replace_once(fetched, "printing key 2", "printing key 3"),
         "21: expected the heading of re-fetched key #2"},
        {"a key beyond the walk",
         fetched + "fetch_zol2keys: printing key 3\n61 62 63 \nkey #3: keysiz 3 val siz 10\n",
         "25: re-fetched key #3 is beyond the 2 live keys of the walk"},
        {"the list after a failed open",
         walk + "fetch_zol2keys: failed to open x. [no such store]\n" + lines_of(list, 0, 3),
         "19: expected the end of the dump"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        expect_refused(dir, c.text, c.err);
    }
}

TEST(Zol2storeLoad, TokenViewCaptures) {
    scratch_dir dir;
    // One key with a live and a deleted version is enough to meet each kind of line a token view
    // has: the opening, the tokens, the key line, the key bytes, both forms of version line and
    // the end text.
    build(dir, "kind rux4\ntoken 3 2\nkey \"k\"\nversion 1 x:01\nversion 2 deleted\n");
    const std::string tokens = dump(dir, {"-t"});
    ASSERT_EQ(tokens, "Opening uri nonvolatile:" + (dir / "s") +
                          "...\ndump_special_view: currtoke 3 lastcommit 2\n    key #  1: sz 1\n"
                          "6b \n     ver:          1    value..\n01 \n"
                          "     ver:          2    **deleted**\n"
                          "dump_special_view: view move2loc returned no more versions\n");
    // In "versions out of order" the second version becomes 1 as well, so an equal number is
    // refused just like a lower one. In "cut inside a value" the version line is there but no byte
    // follows it. It is refused because the view prints no size that could say the value was
    // empty.
    struct {
        const char *name;
        std::string text;
        const char *err;
    } refused[] = {
        {"cut inside a key", lines_of(tokens, 0, 6), "7: the capture ends inside key #1"},
        {"cut inside a value", lines_of(tokens, 0, 5),
         "6: the capture ends inside the key #1 version 1 bytes"},
        {"versions out of order", replace_once(tokens, "ver:          2", "ver:          1"),
         "7: version 1 of key #1 is not above the one before it"},
        {"a key's bytes where its line belongs", tokens + "6b \n",
         "9: expected the end of the dump or the line of key #2"},
        {"a failed open",
         "Opening uri x...\ndump_special_view:failed to open x. err no such store\n",
         "2: the dump reports a failed open"},
        {"a key's line where a version belongs",
         replace_once(tokens, "     ver:          2    **deleted**\n", "    key #  2: sz 1\n"),
         "7: expected a version line of key #1"},
        {"key numbers with a gap", tokens + "    key #  3: sz 1\n6b \n",
         "9: key #3 where key #2 belongs: lines are missing"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        expect_refused(dir, c.text, c.err);
    }
    // --end-text is given because a single key does not show which end of its versions is the
    // normal one. That leaves the wrong kind as the reason for the refusal. The message concerns
    // the whole capture, so it has no line number and starts with a space.
    expect_refused(dir, tokens, " --kind=kv does not fit a dump of a shared-database store",
                   {"--kind=kv", "--end-text=no more versions"});
}

// ---- captures as operators take them ----

constexpr const char *kernel_line = "[   12.345678] eth0: link up";

// Counts newlines, so an unfinished last line is not included. For a prefix that ends just before
// some line, the result plus one is that line's number, and the helpers below use it in that way.
size_t count_lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

// A capture changed at one place, and the number of the line changed.
struct edited {
    std::string text;
    // Counted from 1 in the changed text, as load counts, so it can go straight into an expected
    // message.
    size_t line = 0;
};

// `add` as a line of its own before the first line that starts with
// `anchor` (after it, with after set).
edited insert_line(const std::string &text, const std::string &anchor, const std::string &add,
                   bool after = false) {
    // Looking for a newline in front of the anchor keeps it from matching in the middle of a line.
    // The first line has no newline before it, so position 0 is the fallback when no later line
    // starts with the anchor, and the check that follows fails if the first line does not start
    // with it either.
    size_t at = text.rfind('\n' + anchor) == std::string::npos ? 0 : text.find('\n' + anchor) + 1;
    EXPECT_EQ(text.compare(at, anchor.size(), anchor), 0) << anchor;
    if (after) {
        // Moves to the start of the next line. The anchor's line must end with a newline, or npos
        // + 1 would put the addition at the very top.
        at = text.find('\n', at) + 1;
    }
    return {text.substr(0, at) + add + "\n" + text.substr(at), count_lines(text.substr(0, at)) + 1};
}

// The kernel's text written into the first line that starts with `anchor`,
// after its first `cut` characters.
edited splice_line(const std::string &text, const std::string &anchor, size_t cut) {
    // The text made here is thrown away. The call is used for its check that the anchor exists and
    // for the line number, which is the same because the splice happens in that very line.
    edited e = insert_line(text, anchor, "");
    // For an anchor on the first line find gives npos, and npos + 1 wraps to 0, so the position is
    // still `cut` characters into the right line.
    size_t at = text.find('\n' + anchor) + 1 + cut;
    // What is left of the cut line follows on a line of its own, as when the kernel writes to a
    // console in the middle of output. The capture thus gets one line longer, and the number kept
    // in `e.line` is that of the first half.
    e.text = text.substr(0, at) + kernel_line + "\n" + text.substr(at);
    return e;
}

// Rewrites the end of each line and, with `strip`, takes the blanks off before it. The dump ends
// its hex lines with a blank, so "61 62 63 " becomes "61 62 63". Tabs and carriage returns stay.
std::string each_line(const std::string &text, const std::string &end, bool strip) {
    std::string out;
    size_t begin = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', begin)) {
        std::string line = text.substr(begin, nl - begin);
        while (strip && !line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + end;
        begin = nl + 1;
    }
    // Whatever follows the last newline is passed on as it is, without `end`, so an unfinished
    // last line stays unfinished.
    return out + text.substr(begin);
}

// The keys "long-key-1" and "long-key-2" have ten bytes, so each takes two hex lines, and both
// start with the bytes of "long-key". One anchor, "6c 6f 6e 67 2d 6b 65 79 ", therefore finds a
// key's first line in the walk and in the -V walk. The view has two entries so that a -V walk has
// a key# 2 as well.
constexpr const char *capture_kv = R"(kind kv
entry "abc" x:00010203040506070809
entry "long-key-1" "v"
deleted "zz"
view
entry "long-key-2" x:00010203040506070809
entry "m" "w"
)";

// "long-key-1" gives the same anchor as in capture_kv, and its ten-byte value takes two hex lines,
// so text can be put inside it. With three keys the capture itself shows the normal end of the
// versions, and no load needs --end-text. The last key has no versions at all.
constexpr const char *capture_rux = R"(kind rux4
token 3 2
key "long-key-1"
version 1 x:00010203040506070809
version 2 deleted
key "m"
version 4 "w"
key "n"
)";

// The walk merges the view over its base, so all five entries stand in one list in key order, and
// "long-key-2" from the view falls between two keys of the base. There is no "view" line, because
// the loaded store is flat.
const std::string walk_store =
    "kind kv\nparams 8 32 0x1e0000 0\nentry \"abc\" x:00010203040506070809\n"
    "entry \"long-key-1\" \"v\"\nentry \"long-key-2\" x:00010203040506070809\n"
    "entry \"m\" \"w\"\ndeleted \"zz\"\nend 5\n";
// Only the two entries of the view, with the "view" line that keeps the loaded store from passing
// for a complete one.
const std::string view_store =
    "kind kv\nparams 8 32 0x1e0000 0\nview\nentry \"long-key-2\" x:00010203040506070809\n"
    "entry \"m\" \"w\"\nend 2\n";
// Print counts 3 keys and 3 versions here, which gives "end 6". The key without versions is kept
// and counted.
const std::string token_store =
    "kind rux4\nparams 8 32 0x1e0000 0\ntoken 3 2\nkey \"long-key-1\"\n"
    "version 1 x:00010203040506070809\nversion 2 deleted\nkey \"m\"\nversion 4 \"w\"\n"
    "key \"n\"\nend 6\n";

// Every mode load takes, each on its store: the clean capture and what it
// loads into.
struct capture_mode {
    const char *name;
    std::vector<std::string> options;
    // What print must show after a load. It also tells the modes apart: a mode whose store equals
    // token_store is dumped from the rux store and expects the token view note.
    std::string store;
    std::string capture;
};

// Both stores must be built before this call, since the captures are taken here. They are taken
// once for each mode, and the caller then changes copies of them.
std::vector<capture_mode> capture_modes(const scratch_dir &kv, const scratch_dir &rux) {
    std::vector<capture_mode> modes = {
        {"walk", {}, walk_store, ""},
        {"-V walk", {"-V"}, view_store, ""},
        {"walk with -f", {"-f"}, walk_store, ""},
        {"-V walk with -f", {"-V", "-f"}, view_store, ""},
        {"token view", {"-t"}, token_store, ""},
    };
    // Goes through the modes by reference, because each capture is filled in place. A copy would
    // leave the captures empty.
    for (capture_mode &m : modes) {
        m.capture = dump(m.store == token_store ? rux : kv, m.options);
    }
    return modes;
}

// What load says about one foreign line within the dump. Lines after its end are reported
// differently, as ignored, and text before its start is not reported.
std::string skipped_one(size_t line) {
    return "zol2store: -: skipped 1 line that is not part of the dump: " + std::to_string(line) +
           "\n";
}

// Each shape of capture through every mode: accepted as the clean capture
// is, with what load says about the lines it left out.
TEST(Zol2storeLoad, CapturesAsTheyCome) {
    scratch_dir kv;
    scratch_dir rux;
    build(kv, capture_kv);
    build(rux, capture_rux);
    // Starts with an empty line, as an entry of a walk does, and holds the command line itself.
    // Load has to find the real start of the dump after it, and it says nothing about what it
    // passed over.
    const std::string banner =
        "\nBusyBox v1.36.1 (2024-03-01) built-in shell (ash)\n\n~ # zol2dump -u x\n";
    for (const capture_mode &m : capture_modes(kv, rux)) {
        SCOPED_TRACE(m.name);
        // The two kinds of dump have different headings, so each kernel case picks its anchor by
        // this flag. The names describe the place in general: in a walk, "between two entries" is
        // just before the summary, and "after the first entry's end" is between the summary and
        // the averages line.
        bool tokens = m.store == token_store;
        // Where a whole kernel line stands between two lines of the dump.
        struct {
            const char *name;
            edited text;
        } kernel[] = {
            {"after the first line",
             tokens ? insert_line(m.capture, "dump_special_view: currtoke", kernel_line)
                    : insert_line(m.capture, "key# 1 ", kernel_line)},
            {"after a header", tokens ? insert_line(m.capture, "    key #  1:", kernel_line, true)
                                      : insert_line(m.capture, "key# 1 ", kernel_line, true)},
            {"inside a key's hex dump",
             insert_line(m.capture, "6c 6f 6e 67 2d 6b 65 79 ", kernel_line, true)},
            {"between two entries", tokens ? insert_line(m.capture, "    key #  2:", kernel_line)
                                           : insert_line(m.capture, "\b# keys:", kernel_line)},
            {"after the first entry's end",
             tokens ? insert_line(m.capture, "    key #  3:", kernel_line)
                    : insert_line(m.capture, "avg_key_size", kernel_line)},
        };
        // `err` leaves out the token view note, which is added when the messages are compared. A
        // prompt has no newline of its own but still counts as a line, the one after the last line
        // of the capture. The kernel line inside a key is accepted because the key's size is
        // printed, so a lost hex line would be noticed.
        struct {
            const char *name;
            std::string text;
            std::string err;
        } shapes[] = {
            {"prompt after", m.capture + "~ # ",
             "zol2store: -:" + std::to_string(count_lines(m.capture) + 1) +
                 ": ignored 1 line after the end of the dump\n"},
            {"banner before", banner + m.capture, ""},
            {"trailing blanks stripped", each_line(m.capture, "\n", true), ""},
            {"CR LF", each_line(m.capture, "\r\n", false), ""},
            {"CR CR LF", each_line(m.capture, "\r\r\n", false), ""},
            {kernel[0].name, kernel[0].text.text, skipped_one(kernel[0].text.line)},
            {kernel[1].name, kernel[1].text.text, skipped_one(kernel[1].text.line)},
            {kernel[2].name, kernel[2].text.text, skipped_one(kernel[2].text.line)},
            {kernel[3].name, kernel[3].text.text, skipped_one(kernel[3].text.line)},
            {kernel[4].name, kernel[4].text.text, skipped_one(kernel[4].text.line)},
        };
        for (const auto &c : shapes) {
            SCOPED_TRACE(c.name);
            // A fresh directory for each shape: all the loads here succeed, and each writes the
            // same target name.
            scratch_dir out;
            run_result r = load(out, c.text);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, m.store);
            // The message about skipped or ignored lines comes before the token view note, and the
            // two are compared as one text, so their order matters too.
            EXPECT_EQ(r.err, c.err + (tokens ? zol2test::token_view_note("-") : ""));
        }
        // Kernel text written into the middle of a line of the dump.
        const edited spliced[] = {
            splice_line(m.capture, "6c 6f 6e 67 2d 6b 65 79 ", 12),
            tokens ? splice_line(m.capture, "    key #  2:", 12)
                   : splice_line(m.capture, "key# 2 ", 12),
        };
        // Unlike a whole kernel line, a splice is refused in every mode, because the cut line can
        // still look valid. "key# 2 siz 10" cut after 12 characters reads "key# 2 siz 1", a size
        // that makes sense but is wrong.
        for (const edited &e : spliced) {
            // Rebuilds the quote that load prints. Both splices cut after 12 characters, so going
            // back 12 from the kernel text reaches the start of the line. The kernel text has 28
            // characters, which makes 40 together, just short enough to be quoted without "...".
            std::string line = e.text.substr(e.text.find(kernel_line) - 12, 40);
            SCOPED_TRACE(line);
            scratch_dir out;
            expect_refused(out, e.text,
                           std::to_string(e.line) +
                               ": a line of the dump with other text spliced into it (kernel or "
                               "log output?): '" +
                               line + "'");
        }
    }
}

// Where a lost line would go unseen, a line that is not part of the dump
// is refused: the token view shows neither a value's size nor a key's
// number of versions, and a re-fetched key's size line may be missing.
TEST(Zol2storeLoad, ForeignLinesWhereALossWouldHide) {
    scratch_dir kv;
    scratch_dir rux;
    build(kv, capture_kv);
    build(rux, capture_rux);
    // These two captures come from the stores of the test before, where kernel lines in other
    // places are skipped. The place of the line makes the difference here, not its text.
    const std::string tokens = dump(rux, {"-t"});
    const std::string fetched = dump(kv, {"-f"});
    // The message quotes the foreign line, and what follows the quote says where it stood.
    const std::string quote = std::string(" ('") + kernel_line + "') ";
    // The first two cases lose nothing: the kernel line is just added, yet load refuses because it
    // could not tell. The last two take a line of the dump out first, and insert_line then counts
    // in the shortened text, so the expected number is the one load sees.
    struct {
        const char *name;
        edited text;
        std::string err;
    } cases[] = {
        {"inside a version's value",
         insert_line(tokens, "00 01 02 03 04 05 06 07 ", kernel_line, true),
         "a line that is not part of the dump" + quote +
             "inside the key #1 version 1 bytes, whose size the dump does not show: a lost line "
             "cannot be ruled out"},
        {"between two versions", insert_line(tokens, "     ver:          2", kernel_line),
         "a line that is not part of the dump" + quote +
             "among the versions of key #1, whose number the dump does not show: a lost line "
             "cannot be ruled out"},
        {"where a key's line was lost",
         insert_line(replace_once(tokens, "    key #  2: sz 1\n", ""), "6d \n", kernel_line),
         "a line that is not part of the dump" + quote +
             "where the end of the dump or the line of key #2 belongs: lines of the dump are "
             "missing"},
        {"where a size line may have been lost",
         insert_line(replace_once(fetched, "key #1: keysiz 3 val siz 10\n", ""),
                     "fetch_zol2keys: printing key 2", kernel_line),
         "a line that is not part of the dump" + quote +
             "where the size line of re-fetched key #1 may stand: a lost line cannot be ruled "
             "out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The directory only provides a place for the target. The capture comes in as text, so
        // `kv` can serve for the captures of both stores.
        expect_refused(kv, c.text.text, std::to_string(c.text.line) + ": " + c.err);
    }
}

// A version that cannot be read ends its key with the library's text for
// the failure, where the other keys end with the normal end: the capture
// then passes an older version off as the newest.
TEST(Zol2storeLoad, FailedVersionReadsAreRefused) {
    // The position of the damaged key matters, because load judges a key's end text against those
    // of the others. In each case two keys end normally and one does not, so the odd one must be
    // found whether it comes first, between or last.
    struct {
        const char *name;
        const char *damaged;  // the value whose byte is flipped
        uint32_t key;
    } cases[] = {
        {"first key", "seven-a", 1},
        {"middle key", "first-b", 2},
        {"last key", "seven-c", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(dir,
              "kind rux4\nkey \"alpha\"\nversion 1 \"first-a\"\nversion 7 \"seven-a\"\n"
              "key \"beta\"\nversion 1 \"first-b\"\nversion 7 \"seven-b\"\n"
              "key \"gamma\"\nversion 1 \"first-c\"\nversion 7 \"seven-c\"\n");
        std::string bytes = zol2test::read_file(dir / "s");
        // Relies on the value standing in the file as plain bytes. Each value occurs once in the
        // description, so the search leads to the version meant.
        size_t at = bytes.find(c.damaged);
        ASSERT_NE(at, std::string::npos);
        // Flips a single bit and leaves the length alone. The file can still be opened and walked,
        // and the checksum of that one version no longer fits.
        bytes[at] ^= 0x01;
        zol2test::write_file(dir / "s", bytes);
        // dump also checks for status 0 and empty error output, so the tool reports this failure
        // nowhere but in the text of the capture. Load has to notice it there.
        const std::string capture = dump(dir, {"-t"});
        const std::string failed =
            "dump_special_view: view move2loc returned version checksum mismatch";
        // find and rfind agree when the failure text stands at a single place. The line worked out
        // next is then the one load must name.
        ASSERT_EQ(capture.find(failed), capture.rfind(failed));
        size_t line = count_lines(capture.substr(0, capture.find(failed))) + 1;
        // Without --end-text the normal end is the one most keys show: two say "no more versions"
        // and one "version checksum mismatch".
        expect_refused(dir, capture,
                       std::to_string(line) + ": key #" + std::to_string(c.key) +
                           " ends its versions with 'version checksum mismatch', the other keys "
                           "with 'no more versions': a version that could not be read (load "
                           "--salvage loads what was read whole)");
        // With the end named, load compares each key with that text instead of with the other
        // keys. The same line is refused, with different words.
        expect_refused(dir, capture,
                       std::to_string(line) + ": key #" + std::to_string(c.key) +
                           " ends its versions with 'version checksum mismatch', not with "
                           "--end-text 'no more versions': a version that could not be read "
                           "(load --salvage loads what was read whole)",
                       {"--end-text=no more versions"});
    }
}

// The normal end is the device library's text: the capture shows it, or
// the operator names it.
TEST(Zol2storeLoad, EndTextOfTheVersions) {
    scratch_dir dir;
    // A single key with one version makes a seven-line capture in which nothing confirms that "no
    // more versions" is the normal end.
    build(dir, "kind rux4\nkey \"k\"\nversion 1 x:01\n");
    const std::string one = dump(dir, {"-t"});
    const std::string printed =
        with_params("kind rux4\ntoken 0 0\nkey \"k\"\nversion 1 x:01\nend 2\n");
    const std::string two_ends =
        one + "    key #  2: sz 1\n6c \ndump_special_view: view move2loc returned done\n";
    // The text is replaced in the capture and named in the option. Load accepts it, so it takes
    // any text as the normal end as long as the two match, and has no fixed wording of its own.
    run_result r = load(dir, replace_once(one, "no more versions", "end of versions"),
                        {"--end-text=end of versions"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, printed);
    EXPECT_EQ(r.err, zol2test::token_view_note("-"));
    // The refusals below use the same directory, and a store left here would make them fail
    // because the target exists, not for the reason under test.
    std::remove((dir / "l").c_str());
    struct {
        const char *name;
        std::string text;
        std::vector<std::string> options;
        const char *err;
    } refused[] = {
        {"one key, no end text",
         one,
         {},
         "7: key #1 is the only key, so the normal end of its versions cannot be told from a "
         "failed read: name it with --end-text=TEXT"},
        {"another end text named",
         one,
         {"--end-text=done"},
         "7: key #1 ends its versions with 'no more versions', not with --end-text 'done': a "
         "version that could not be read (load --salvage loads what was read whole)"},
        {"two keys, two ends",
         two_ends,
         {},
         "10: the keys end their versions with different texts, none the most often: name the "
         "normal end with --end-text=TEXT"},
        {"two keys, the end named",
         two_ends,
         {"--end-text=done"},
         "7: key #1 ends its versions with 'no more versions', not with --end-text 'done': a "
         "version that could not be read (load --salvage loads what was read whole)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        expect_refused(dir, c.text, c.err, c.options);
    }
    // An empty walk is enough, since the option is refused for the kind of dump and not for its
    // contents.
    r = run({"load", "--end-text=done", "-", dir / "l"},
            "\n\b# keys: 0 total_keys_size: 0 "
            "total_value_size: 0 deleted 0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zol2store: -: --end-text does not fit a dump of a key-value store\n");
    // Status 2 marks a wrong command line, as opposed to the 1 of a refused capture. Just the
    // first line of the error output is compared, so the test does not depend on what may follow
    // it.
    r = run({"load", "--end-text=a", "--end-text=b", "-", dir / "l"}, one);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "zol2store: --end-text given twice\n");
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at each position, and the loop would
// not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A gzip'd capture is known by its first bytes, whatever its name, and
// loads as its text does: the same store, the same messages, with line
// numbers of the text. One that gzip finds cut or damaged writes nothing,
// --salvage or not; compressed data on standard input is refused.
TEST(Zol2storeLoad, CompressedCapturesLoadAsTheirText) {
    scratch_dir dir;
    build(dir, awkward_bytes_kv_desc);
    const std::string text = dump(dir, {});
    // The same capture with its fourth line (a key's first hex line) gone.
    std::string gap = text;
    size_t third = 0;
    // After three newlines `third` is the offset at which the fourth line starts. The erase then
    // takes that line with its newline, so the lines after it close up as if it had never been
    // captured.
    for (int i = 0; i < 3; ++i) {
        third = gap.find('\n', third) + 1;
    }
    gap.erase(third, gap.find('\n', third) + 1 - third);
    zol2test::write_file(dir / "cap.txt", text);
    zol2test::write_file(dir / "gap.txt", gap);
    for (const char *name : {"cap", "gap"}) {
        // Needs gzip on the machine. With -c it writes to standard output, which becomes the
        // capture file, and -n leaves the name and the time out of the header, so the bytes do not
        // change from run to run.
        zol2test::run_result z =
            zol2test::run({"gzip", "-c", "-n", dir / (std::string(name) + ".txt")});
        ASSERT_EQ(z.status, 0);
        // Named as nothing in particular: the bytes tell.
        zol2test::write_file(dir / (std::string(name) + ".capture"), z.out);
    }
    const std::string gz = zol2test::read_file(dir / "cap.capture");
    // Half of the file still starts with the gzip header, so it is recognised as compressed, but
    // the stream breaks off before its end.
    zol2test::write_file(dir / "cut.gz", gz.substr(0, gz.size() / 2));
    std::string bad = gz;
    // A gzip file ends with a four-byte CRC and a four-byte length, so the eighth byte from the
    // end is the first of the CRC. The whole text comes out before the mismatch is found, so the
    // text alone would look complete, and load has to heed the failure of gzip.
    bad[bad.size() - 8] ^= 0x01;  // the CRC of the text
    zol2test::write_file(dir / "bad.gz", bad);
    const std::string broken =
        ": the compressed capture is damaged or cut short (gzip -dc failed)\n";
    // A case is checked in one of two ways. With `same_as` set, a second run on the uncompressed
    // file gives the expected output, messages and store. With `same_as` empty, the load must be
    // refused with `err` and leave no target.
    struct {
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> same_as;  // the args of the plain run it equals
        // The cut file gives 1 for a plain load and 2 with --salvage, so the two refusals can be
        // told apart by status.
        int status;
        std::string err;  // when same_as is empty; @ for dir
    } cases[] = {
        {{"load", dir / "cap.capture", dir / "l"}, "", {"load", dir / "cap.txt", dir / "l"}, 0, ""},
        {{"load", "--salvage", dir / "cap.capture", dir / "l"},
         "",
         {"load", "--salvage", dir / "cap.txt", dir / "l"},
         0,
         ""},
        {{"load", dir / "gap.capture", dir / "l"}, "", {"load", dir / "gap.txt", dir / "l"}, 1, ""},
        {{"load", dir / "cut.gz", dir / "l"}, "", {}, 1, "zol2store: @/cut.gz" + broken},
        {{"load", "--salvage", dir / "cut.gz", dir / "l"},
         "",
         {},
         2,
         "zol2store: @/cut.gz" + broken},
        {{"load", dir / "bad.gz", dir / "l"}, "", {}, 1, "zol2store: @/bad.gz" + broken},
        {{"load", "-", dir / "l"},
         gz,
         {},
         1,
         "zol2store: -: compressed data on standard input: name the file, or decompress it "
         "first\n"},
    };
    for (const auto &c : cases) {
        // The capture is the argument before the target, whatever options come first.
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        std::remove((dir / "l").c_str());
        run_result r = run(c.args, c.input);
        // Kept now, because the plain run below writes to the same target and the two stores are
        // compared at the end.
        std::string stored = zol2test::read_file(dir / "l");
        EXPECT_EQ(r.status, c.status);
        if (c.same_as.empty()) {
            EXPECT_EQ(r.out, "");
            // The path of the scratch directory is not known when the table is written, so "@"
            // stands for it there.
            EXPECT_EQ(r.err, replace_all(c.err, "@", dir.path()));
            EXPECT_FALSE(zol2test::exists(dir / "l"));
            continue;
        }
        // The plain run has to start without a target, just like the first one, or it would be
        // refused for an existing store and the comparison would mean nothing.
        std::remove((dir / "l").c_str());
        run_result plain = run(c.same_as);
        EXPECT_EQ(r.out, plain.out);
        // The messages name the capture given; their line numbers agree.
        EXPECT_EQ(replace_all(r.err, ".capture", ".txt"), plain.err);
        EXPECT_EQ(stored, zol2test::read_file(dir / "l"));
    }
}

// A token view prints no value sizes: a lost deleted version or a
// repeated hex line loads unseen, and only the merged view of the same
// store shows it. --check-with refuses the load where they disagree.
TEST(Zol2storeLoad, ATokenViewCheckedAgainstTheMergedView) {
    scratch_dir dir;
    // "a" has 16 bytes of value, two full hex lines, so that one can be repeated. The newest
    // version of "k" is deleted, so losing that one line would bring "old" back as if it were
    // current.
    build(dir,
          "kind rux4\nkey \"a\"\nversion 1 \"0123456789abcdef\"\nkey \"k\"\nversion 1 "
          "\"old\"\nversion 2 deleted\n");
    const std::string tokens = dump(dir, {"-t"});
    const std::string merged = dump(dir, {});
    zol2test::write_file(dir / "merged.txt", merged);
    // Without the line of key #1 the merged view is itself a cut capture. It must be refused by
    // its own name and line instead of being used to judge the token view.
    zol2test::write_file(dir / "cut-merged.txt", replace_once(merged, "key #1: \n", ""));
    zol2test::write_file(dir / "walk.txt",
                         "\n\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n");
    const std::string sound =
        "kind rux4\nparams 8 32 0x1e0000 0\ntoken 0 0\nkey \"a\"\nversion 1 \"0123456789abcdef\"\n"
        "key \"k\"\nversion 1 \"old\"\nversion 2 deleted\nend 5\n";
    // What is left is still a well-formed token view with one version fewer, so nothing in the
    // capture itself shows the loss.
    const std::string no_deleted =
        replace_once(tokens, "     ver:          2    **deleted**\n", "");
    // The value of "a" grows from 16 to 24 bytes. The token view has no size to contradict that,
    // while the merged view knows the size.
    const std::string repeated =
        replace_once(tokens, "30 31 32 33 34 35 36 37 \n",
                     "30 31 32 33 34 35 36 37 \n30 31 32 33 34 35 36 37 \n");
    // One case gives the option and its file as two arguments instead, so both forms are covered.
    const std::string with = "--check-with=" + (dir / "merged.txt");
    const std::string refused = "zol2store: -: key ";
    const std::string lost =
        " (--check-with " + (dir / "merged.txt") + "): a line of the token view was lost\n";
    // The deleted version's loss is loaded twice: unchecked it succeeds with "end 4" where the
    // sound capture gives "end 5", and checked it is refused. The sound capture loads in silence
    // when checked, because the note that losses cannot be seen no longer applies.
    struct {
        const char *name;
        std::string capture;
        std::vector<std::string> options;
        int status;
        std::string err;
        std::string printed;
    } cases[] = {
        {"sound, checked", tokens, {with}, 0, "", sound},
        {"sound, unchecked", tokens, {}, 0, zol2test::token_view_note("-"), sound},
        {"deleted newest lost, unchecked",
         no_deleted,
         {},
         0,
         zol2test::token_view_note("-"),
         "kind rux4\nparams 8 32 0x1e0000 0\ntoken 0 0\nkey \"a\"\nversion 1 \"0123456789abcdef\"\n"
         "key \"k\"\nversion 1 \"old\"\nend 4\n"},
        {"deleted newest lost, checked",
         no_deleted,
         {"--check-with", dir / "merged.txt"},
         1,
         refused + "\"k\" has a live value here and none in the merged view" + lost,
         ""},
        {"hex line repeated, checked",
         repeated,
         {with},
         1,
         refused + "\"a\" has a newest value of another size in the merged view" + lost,
         ""},
        {"a merged view that lost a line",
         tokens,
         {"--check-with=" + (dir / "cut-merged.txt")},
         1,
         "zol2store: -: --check-with " + (dir / "cut-merged.txt") +
             ":3: expected the line of key #1\n",
         ""},
        {"a walk checked",
         zol2test::read_file(dir / "walk.txt"),
         {with},
         1,
         "zol2store: -: --check-with goes with a token view (-t) capture\n",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = load(dir, c.capture, c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // A printed store is compared after a success only. A refused case keeps `printed` empty,
        // and its own output is not looked at here.
        EXPECT_EQ(r.status == 0 ? r.out : "", c.printed);
        // The target must exist exactly when the load succeeded: a failed check must not leave
        // behind a store that was written before the comparison.
        EXPECT_EQ(zol2test::exists(dir / "l"), c.status == 0);
        std::remove((dir / "l").c_str());
    }
}

}  // namespace
