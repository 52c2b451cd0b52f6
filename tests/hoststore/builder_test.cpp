// zol2store: descriptions in, stores out, and stores printed back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run.h"
#include "store_desc.h"
#include "test_util.h"
#include "zol2store.h"
#include "zol2store_usage.h"

using namespace zol2test;

namespace {

// Runs the zol2store command in process with the given standard input.
run_result run(std::vector<std::string> args, const std::string &input = "") {
    // The command's own name goes first, as in a real argv, so a case lists only what a user types
    // after it, and an empty list stands for a bare "zol2store". args is a copy, so the caller's
    // vector keeps its contents.
    args.insert(args.begin(), "zol2store");
    return run_main(zol2host::zol2store_main, args, input);
}

// Builds each description, prints the store, then builds again from the printed text. Printing is
// checked against exact text, and the second build against the bytes of the first store, so
// anything print dropped or altered that matters to the store would show up as a difference.
TEST(Builder, EveryKindRoundTrips) {
    // The printed text is a normal form, not an echo of desc. Comments go, params are filled in
    // when left out (8 32 0x1e0000 0), keys come out in byte order and versions in number order,
    // and x: becomes "". In the first case 0x20 prints as 32, and the value holding a NUL, 0x80
    // and 0xfe prints as x: hex. The end line counts entry and deleted lines, or keys plus
    // versions: three keys and three versions give "end 6" in the rux4 case.
    struct {
        const char *name;
        // Lines are deliberately out of key order, so that the builder has to sort them. The key
        // x:6c6f6e676572206b00 is "longer k" plus a zero byte: it must sort after "longer k" and
        // before "longer key", which a comparison of only the first eight bytes could not decide.
        const char *desc;
        const char *printed;
    } cases[] = {
        {"file-based with every byte form",
         "# comment line\n\nkind kv\nparams 1 0x20 0 0xFFFFFFFF\n"
         "entry \"z\" \"quote \\\" back\\\\slash \\t tab \\n nl \\r cr\"   # trailing\n"
         "entry x:00ff \"nul\\0 and \\x80 \\xfe\"\n"
         "entry \"\" x:\n"
         "deleted \"gone\"\n"
         "entry \"big\" fill:100:7a\n"
         "end 5   # every entry and deleted line\n",
         "kind kv\nparams 1 32 0 0xffffffff\n"
         "entry \"\" \"\"\n"
         "entry x:00ff x:6e756c0020616e64208020fe\n"
         "entry \"big\" fill:100:7a\n"
         "deleted \"gone\"\n"
         "entry \"z\" \"quote \\\" back\\\\slash \\t tab \\n nl \\r cr\"\n"
         "end 5\n"},
        {"keys that share their first eight bytes or are shorter",
         "kind kv\nentry \"longer key b\" \"4\"\nentry \"longer k\" \"2\"\n"
         "entry \"longer key a\" \"3\"\nentry \"longer\" \"1\"\nentry x:6c6f6e676572206b00 x:05\n"
         "entry \"longer key\" fill:70:61\nend 6\n",
         "kind kv\nparams 8 32 0x1e0000 0\nentry \"longer\" \"1\"\nentry \"longer k\" \"2\"\n"
         "entry x:6c6f6e676572206b00 x:05\nentry \"longer key\" fill:70:61\n"
         "entry \"longer key a\" \"3\"\nentry \"longer key b\" \"4\"\nend 6\n"},
        {"volatile", "kind volatile\nentry \"state\" \"up\"\ndeleted \"stale\"\nend 2\n",
         "kind volatile\nparams 8 32 0x1e0000 0\ndeleted \"stale\"\nentry \"state\" \"up\"\n"
         "end 2\n"},
        {"view",
         "kind kv\nentry \"b\" \"base\"\nentry \"a\" x:01\nview\ndeleted \"a\"\n"
         "entry \"c\" \"view\"\nend 4\n",
         "kind kv\nparams 8 32 0x1e0000 0\nentry \"a\" x:01\nentry \"b\" \"base\"\nview\n"
         "deleted \"a\"\nentry \"c\" \"view\"\nend 4\n"},
        {"empty view", "kind kv\nview\nend 0\n", "kind kv\nparams 8 32 0x1e0000 0\nview\nend 0\n"},
        {"rux4",
         "kind rux4\ntoken 4294967295 0x10\nkey \"k2\"\nversion 9 deleted\nversion 3 x:\n"
         "key \"k1\"\nversion 4294967295 \"top\"\nkey \"empty\"\nend 6  # keys and versions\n",
         "kind rux4\nparams 8 32 0x1e0000 0\ntoken 4294967295 16\nkey \"empty\"\n"
         "key \"k1\"\nversion 4294967295 \"top\"\nkey \"k2\"\nversion 3 \"\"\n"
         "version 9 deleted\nend 6\n"},
        {"rux5", "kind rux5\nkey \"k\"\nversion 1 x:fe\nend 2\n",
         "kind rux5\nparams 8 32 0x1e0000 0\ntoken 0 0\nkey \"k\"\nversion 1 x:fe\nend 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir / "d", c.desc);
        // A failed build would make the later steps meaningless, hence ASSERT here and on the two
        // runs below, while the comparisons use EXPECT so that one case can report several
        // differences.
        run_result built = run({"build", dir / "d", dir / "s"});
        ASSERT_EQ(built.status, 0) << built.err;
        // A successful build says nothing on either stream; joining the two checks both at once.
        EXPECT_EQ(built.out + built.err, "");
        run_result printed = run({"print", dir / "s"});
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(printed.out, c.printed);
        EXPECT_EQ(printed.err, "");
        // What print gives builds the very same bytes, read from standard input.
        run_result again = run({"build", "-", dir / "s2"}, printed.out);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_bytes(dir / "s2"), read_bytes(dir / "s"));
        // Just the description and the two stores may remain, so a temporary file left by a build
        // fails the case.
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "s", "s2"}));
    }
}

// Each description is refused with exit status 1, an exact message and no output file. Blank and
// comment lines count towards the line number, and a mistake found only at the end of the input is
// put on the line after the last: a lone comment line reports d:2.
TEST(Builder, MistakesNameTheirLineAndLeaveNoStore) {
    struct {
        const char *desc;
        // Starts with the bare file name d; the check below puts the scratch directory in front,
        // since that path differs from run to run.
        const char *message;
    } cases[] = {
        {"", "d:1: no 'kind' line"},
        {"# only a comment\n", "d:2: no 'kind' line"},
        {"entry \"a\" \"b\"\n", "d:1: the first line must be 'kind ...'"},
        {"kind tree\n", "d:1: unknown kind 'tree'"},
        {"kind kv\nkind kv\n", "d:2: second 'kind' line"},
        {"kind kv\n\nentry \"a\"\n", "d:3: expected 'entry KEY VALUE'"},
        {"kind kv\nentry \"a\" \"b\" \"c\"\n", "d:2: expected 'entry KEY VALUE'"},
        {"kind kv\nentry \"a \"b\"\n", "d:2: text must be followed by a blank"},
        {"kind kv\nentry \"a\" \"b\n", "d:2: unterminated text"},
        {"kind kv\nentry \"a\\q\" x:\n", "d:2: unknown escape \\q"},
        {"kind kv\nentry \"\\x4\" x:\n", "d:2: \\x needs two hex digits"},
        {"kind kv\nentry x:abc x:\n", "d:2: odd number of hex digits in 'x:abc'"},
        {"kind kv\nentry x:zz x:\n", "d:2: bad hex digit in 'x:zz'"},
        {"kind kv\nentry key x:\n", "d:2: expected \"text\", x:HEX or fill:COUNT:HH, not 'key'"},
        {"kind kv\nentry \"a\" fill:3:zz\n", "d:2: expected fill:COUNT:HH, not 'fill:3:zz'"},
        {"kind kv\nentry \"a\" x:\nentry \"b\" x:\nentry \"a\" x:01\nend 3\n",
         "d:4: duplicate key \"a\""},
        {"kind kv\nentry \"b\" x:\nentry \"a\" x:\nentry \"b\" x:01\ndeleted \"a\"\nend 4\n",
         "d:4: duplicate key \"b\""},
        {"kind kv\nentry \"a\" x:\nview\nentry \"a\" x:\ndeleted \"a\"\nend 3\n",
         "d:5: duplicate key \"a\" in the view"},
        {"kind kv\nentry \"longer key a\" x:\nentry \"longer key\" x:\nentry \"longer key b\" x:\n"
         "deleted \"longer key\"\nentry \"longer key a\" x:01\nend 5\n",
         "d:5: duplicate key \"longer key\""},
        {"kind kv\nview\nview\n", "d:3: second 'view' line"},
        {"kind kv\nparams 1 2 3\n", "d:2: expected 'params W0 W1 W2 W3'"},
        {"kind kv\nparams 1 2 3 0x100000000\n", "d:2: bad number '0x100000000'"},
        {"kind kv\nparams 1 2 3 -1\n", "d:2: bad number '-1'"},
        {"kind kv\nkey \"a\"\n", "d:2: 'key' belongs to shared-database kinds"},
        {"kind rux4\nentry \"a\" x:\n", "d:2: 'entry' belongs to key-value kinds"},
        {"kind rux4\nview\n", "d:2: 'view' belongs to key-value kinds"},
        {"kind rux4\nversion 1 x:\n", "d:2: 'version' before any 'key'"},
        {"kind rux4\nkey \"a\"\nversion 1 x:\nversion 1 deleted\nend 3\n",
         "d:4: duplicate version"},
        {"kind rux4\nkey \"a\"\nversion one x:\n", "d:3: bad version number 'one'"},
        {"kind rux5\nkey \"a\"\nkey \"b\"\nkey x:61\nend 3\n", "d:4: duplicate key \"a\""},
        {"kind rux5\ntoken 1\n", "d:2: expected 'token CURRENT LASTCOMMIT'"},
        {"kind rux5\ntoken 1 x\n", "d:2: bad number in 'token'"},
        {"kind kv\nfrobnicate\n", "d:2: unknown directive 'frobnicate'"},
        {"kind kv\n\"entry\" \"a\" x:\n", "d:2: a line must begin with a directive"},
        // The end line: a description without it, or with lines lost, is
        // cut short and must not build.
        {"kind kv\nentry \"a\" x:\n", "d:3: no 'end' line: the description is cut short"},
        {"kind kv\nentry \"a\" x:\n\n# c\n", "d:5: no 'end' line: the description is cut short"},
        {"kind kv\nentry \"a\" x:\nend 2\n", "d:3: 'end' counts 2 entries, the description has 1"},
        {"kind rux4\nkey \"a\"\nversion 1 x:\nend 1\n",
         "d:4: 'end' counts 1 entries, the description has 2"},
        {"kind kv\nend 0\nentry \"a\" x:\n", "d:3: line after 'end'"},
        {"kind kv\nend 0\nend 0\n", "d:3: line after 'end'"},
        {"kind kv\nend\n", "d:2: expected 'end ENTRIES'"},
        {"kind kv\nend many\n", "d:2: bad number 'many'"},
        {"end 0\n", "d:1: the first line must be 'kind ...'"},
    };
    for (const auto &c : cases) {
        // The cases have no names, so the description itself identifies a failing one.
        SCOPED_TRACE(c.desc);
        scratch_dir dir;
        write_file(dir / "d", c.desc);
        run_result r = run({"build", dir / "d", dir / "s"});
        EXPECT_EQ(r.status, 1);
        // The message names the description as it was given.
        EXPECT_EQ(r.err, "zol2store: " + dir.path() + "/" + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"d"});
    }
}

// Wrong usage exits with 2 and prints the usage text after the message; a file that cannot be
// read, created or understood exits with 1 and prints the message alone.
TEST(Builder, CommandLineAndFileErrors) {
    // One directory serves all the cases. That works because every case must fail without adding
    // or removing a file, which is checked after each run.
    scratch_dir dir;
    write_file(dir / "d", "kind kv\nentry \"a\" \"1\"\nend 1\n");
    // This is not a store at all, so the build onto it must be refused because the name is taken,
    // whatever the file holds.
    write_file(dir / "s", "precious");
    const std::string usage = zol2store_usage;
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, usage},
        {{"build", dir / "d"}, 2, "zol2store: missing STORE\n" + usage},
        {{"build", "--force", dir / "d", dir / "t"},
         2,
         "zol2store: unknown option '--force'\n" + usage},
        {{"print"}, 2, "zol2store: missing STORE\n" + usage},
        {{"print", dir / "s", dir / "d"},
         2,
         "zol2store: unexpected argument '" + (dir / "d") + "'\n" + usage},
        {{"dump", dir / "s"}, 2, "zol2store: unknown command 'dump'\n" + usage},
        {{"build", dir / "d", dir / "s"}, 1, "zol2store: " + (dir / "s") + ": store exists\n"},
        {{"build", dir / "missing", dir / "t"},
         1,
         "zol2store: " + (dir / "missing") + ": No such file or directory\n"},
        {{"build", dir / "d", dir / "no/dir"},
         1,
         "zol2store: " + (dir / "no/dir") + ": no such directory\n"},
        {{"print", dir / "d"}, 1, "zol2store: " + (dir / "d") + ": not a store file\n"},
        {{"print", dir / "missing"}, 1, "zol2store: " + (dir / "missing") + ": no such store\n"},
    };
    for (const auto &c : cases) {
        // The empty argument list needs its own label, as args[0] and back() are undefined on an
        // empty vector.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args.back());
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "s"}));
    }
    // The directory listing shows only names; this shows that the refused build did not overwrite
    // the file's contents either.
    EXPECT_EQ(read_file(dir / "s"), "precious");
}

// A damaged store prints up to the damage, without its end line, and exits
// 1; building from that description is refused, so print | build never
// makes a short copy.
TEST(Builder, PrintStopsAtADamagedRecordAndItsCopyIsRefused) {
    scratch_dir dir;
    write_file(dir / "d",
               "kind kv\nentry \"a\" \"first\"\nentry \"b\" \"second\"\nentry \"c\" \"third\"\n"
               "end 3\n");
    ASSERT_EQ(run({"build", dir / "d", dir / "s"}).status, 0);
    std::vector<unsigned char> b = read_bytes(dir / "s");
    // Flipping the lowest bit of the first byte turns "second" into "recond" in the file. The
    // stored checksum stays as it was, so the value no longer matches it while its key is still
    // good.
    b[find_unique(b, "second")] ^= 1;
    write_bytes(dir / "s", b);
    run_result r = run({"print", dir / "s"});
    EXPECT_EQ(r.status, 1);
    // Entry "a" comes before the damage and is printed whole. Nothing of "b" appears, not even its
    // key, and "c" is not reached although it is intact.
    EXPECT_EQ(r.out, "kind kv\nparams 8 32 0x1e0000 0\nentry \"a\" \"first\"\n");
    // Keys are numbered from 1 in the message, so "b" is key# 2.
    EXPECT_EQ(r.err, "zol2store: " + (dir / "s") + ": key# 2: value checksum mismatch\n");
    run_result copy = run({"build", "-", dir / "copy"}, r.out);
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, "zol2store: -:4: no 'end' line: the description is cut short\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "s"}));
}

}  // namespace
