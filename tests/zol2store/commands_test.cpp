// zol2store's command line and its commands check, get, keys, stat and
// diff, in process: whole standard output, standard error and exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "nimr.h"
#include "run.h"
#include "store_desc.h"
#include "store_file.h"
#include "test_util.h"
#include "tool.h"
#include "zol2store.h"
#include "zol2store_progress.h"
#include "zol2store_usage.h"

using namespace zol2test;
using bytes = std::vector<unsigned char>;
using json = nlohmann::json;

namespace {

// Puts the program name in as argv[0], so callers give only the words after it, and runs the
// command inside this process. Within this unnamed namespace the name run hides zol2test::run, so
// a case that needs a real child process must write zol2test::run in full.
run_result run(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), "zol2store");
    return run_main(zol2host::zol2store_main, args, input);
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again; with "@" as the mark, a path holding "@" stays whole. The searched
// text must not be empty: it would match at each step while the text grows, and the loop would not
// end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The words of a case, with @D@ standing for the scratch directory.
std::vector<std::string> in_dir(const std::vector<std::string> &words, const scratch_dir &dir) {
    std::vector<std::string> out;
    for (const std::string &w : words) {
        // The mark may stand inside a word, as in nonvolatile:@D@/s, so each word is searched
        // through rather than compared with the mark.
        out.push_back(replace_all(w, "@D@", dir.path()));
    }
    return out;
}

// Token and version words at their edges, a binary key, a deleted newest
// version and a key with no versions.
constexpr const char *edge_words_rux_desc = R"(kind rux4
token 4294967290 2147483649
key "alpha"
version 1 "one"
version 7 x:0102
key x:ff00
version 2 x:80
version 2147483649 deleted
key "no-versions"
)";

// In this table status 2 goes with a wrong command line, whose message is followed by the usage
// text on standard error. Status 1 goes with a well-formed command that fails on its store or
// file, and then the usage is left out.
TEST(Zol2storeCommandLine, ConventionsAndStoreUris) {
    scratch_dir dir;
    // The description has no end line, and no case here gets as far as building from it: each load
    // that names it is refused earlier, for its options or operands or because the target is a
    // directory.
    write_file((dir / "d"), "kind kv\nentry \"a\" \"1\"\n");
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "s"));
    const std::string usage = zol2store_usage;
    const std::string version = std::string("zol2store ") + ZOL2_PACKAGE_VERSION +
                                " (store format " + std::to_string(zol2host::format_version) +
                                ")\n";
    // print writes out what the description left unsaid: the parameters, here the defaults, and
    // the end line with the number of entries. The same text is expected for the plain path and
    // for all three URI schemes, so the scheme must not show in the output.
    const std::string printed = "kind kv\nparams 8 32 0x1e0000 0\nentry \"k\" \"v\"\nend 1\n";
    // @D@ stands for the scratch directory.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, version, ""},
        {{}, 2, "", usage},
        {{"frob"}, 2, "", "zol2store: unknown command 'frob'\n" + usage},
        {{"--help", "check"}, 2, "", "zol2store: unexpected argument 'check'\n" + usage},
        {{"--version", "x"}, 2, "", "zol2store: unexpected argument 'x'\n" + usage},
        {{"check"}, 2, "", "zol2store: missing STORE\n" + usage},
        {{"check", "--frob", "@D@/s"}, 2, "", "zol2store: unknown option '--frob'\n" + usage},
        {{"keys", "-j", "@D@/s"}, 2, "", "zol2store: unknown option '-j'\n" + usage},
        {{"stat", "@D@/s", "@D@/s"}, 2, "", "zol2store: unexpected argument '@D@/s'\n" + usage},
        {{"get", "@D@/s"}, 2, "", "zol2store: missing KEY\n" + usage},
        {{"get", "@D@/s", "k"},
         2,
         "",
         "zol2store: expected \"text\", x:HEX or fill:COUNT:HH, not 'k'\n" + usage},
        {{"diff", "@D@/s"}, 2, "", "zol2store: missing B\n" + usage},
        {{"load", "@D@/d"}, 2, "", "zol2store: missing STORE\n" + usage},
        {{"load", "--kind=tree", "@D@/d", "@D@/t"},
         2,
         "",
         "zol2store: bad --kind 'tree'\n" + usage},
        // An option's value may be the next word, as for getopt_long.
        {{"load", "--kind", "tree", "@D@/d", "@D@/t"},
         2,
         "",
         "zol2store: bad --kind 'tree'\n" + usage},
        {{"load", "@D@/d", "@D@/t", "--kind"}, 2, "", "zol2store: --kind needs a value\n" + usage},
        {{"load", "@D@/d", "@D@/t", "--end-text"},
         2,
         "",
         "zol2store: --end-text needs a value\n" + usage},
        {{"load", "--kind=kv", "--kind", "rux4", "@D@/d", "@D@/t"},
         2,
         "",
         "zol2store: --kind given twice\n" + usage},
        // "--" ends the options: what follows is a name, whatever it looks like.
        {{"check", "--", "@D@/s"}, 0, "@D@/s: 1 records, 0 damaged\n", ""},
        {{"print", "--", "@D@/s"}, 0, printed, ""},
        {{"check", "--", "--json"}, 1, "", "zol2store: --json: no such store\n"},
        {{"load", "--", "--end-text=x", "@D@/t"},
         1,
         "",
         "zol2store: --end-text=x: No such file or directory\n"},
        {{"check", "@D@/s", "--", "--frob"},
         2,
         "",
         "zol2store: unexpected argument '--frob'\n" + usage},
        {{"check", "--", "--", "@D@/s"}, 2, "", "zol2store: unexpected argument '@D@/s'\n" + usage},
        {{"load", "--kind=kv", "--kind=rux4", "@D@/d", "@D@/t"},
         2,
         "",
         "zol2store: --kind given twice\n" + usage},
        {{"print", "nonvolatile:@D@/s"}, 0, printed, ""},
        {{"print", "readonly:@D@/s"}, 0, printed, ""},
        {{"print", "volatile:@D@/s"}, 0, printed, ""},
        {{"print", "nonvolatile:"}, 1, "", "zol2store: nonvolatile:: bad store name\n"},
        {{"check", "nonvolatile:@D@/missing"},
         1,
         "",
         "zol2store: nonvolatile:@D@/missing: no such store\n"},
        {{"stat", "@D@/missing"}, 1, "", "zol2store: @D@/missing: no such store\n"},
        {{"keys", "@D@/d"}, 1, "", "zol2store: @D@/d: not a store file\n"},
        // A directory is no verdict on any store, and is never built over.
        {{"check", "@D@"}, 1, "", "zol2store: @D@: is a directory\n"},
        {{"print", "@D@"}, 1, "", "zol2store: @D@: is a directory\n"},
        {{"keys", "nonvolatile:@D@"}, 1, "", "zol2store: nonvolatile:@D@: is a directory\n"},
        {{"load", "@D@/d", "@D@"}, 1, "", "zol2store: @D@: is a directory\n"},
        {{"get", "volatile:@D@/s", "\"k\""}, 0, "\"v\"\n", ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = in_dir(c.args, dir);
        // One case has no words at all, and args[0] or back() on an empty vector is undefined, so
        // that case gets a label of its own.
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0] + " " + args.back());
        run_result r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, replace_all(c.out, "@D@", dir.path()));
        EXPECT_EQ(r.err, replace_all(c.err, "@D@", dir.path()));
        // Checked after each case, so a refused load that had already created @D@/t, or left a
        // temporary file beside it, fails at the case that did it and not at the end.
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "s"}));
    }
}

TEST(Zol2storeCommandLine, BuildTargetsAreUris) {
    scratch_dir dir;
    write_file((dir / "d"), "kind kv\nentry \"a\" \"1\"\nend 1\n");
    // Both rounds use the same target path, so each must leave the directory as it found it, with
    // the description alone.
    for (std::string scheme : {"nonvolatile:", "volatile:"}) {
        SCOPED_TRACE(scheme);
        run_result r = run({"build", (dir / "d"), scheme + (dir / "t")});
        EXPECT_EQ(r.status, 0) << r.err;
        // Joining the two streams checks in one step that a successful build says nothing on
        // either.
        EXPECT_EQ(r.out + r.err, "");
        // The file the URI names, not a file called after the URI.
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "t"}));
        // Reading back through the plain path shows that the URI's scheme was taken off before the
        // file was written, and that the store holds what the description said.
        EXPECT_EQ(run({"print", (dir / "t")}).out,
                  "kind kv\nparams 8 32 0x1e0000 0\nentry \"a\" \"1\"\nend 1\n");
        // The next scheme builds at this path again and must not meet an existing store. The
        // listing at the end of the round also expects the description alone.
        std::remove((dir / "t").c_str());
        // A directory is said to be one, not an existing store.
        r = run({"build", (dir / "d"), scheme + dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zol2store: " + scheme + dir.path() + ": is a directory\n");
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d"}));
    }
}

// A store the user may not read, or a directory the user may not write a
// store into, is named as such, never as an i/o error or a read-only store.
// COMMAND --help is that command's usage; a STORE that is not a file read
// by offset is trouble for every command, never a verdict on a store.
TEST(Zol2storeCommandLine, CommandHelpAndStoresThatAreNotFiles) {
    scratch_dir dir;
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "s"));
    write_file((dir / "d"), "kind kv\nentry \"a\" \"1\"\nend 1\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string pipe_err = "zol2store: @D@/fifo: not a file that can be read by offset\n";
    const std::string dash_err = "zol2store: -: a store is a file, not standard input\n";
    const std::string tty_err = "zol2store: /dev/null: not a file that can be read by offset\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"check", "--help"},
         0,
         "usage: zol2store check [--json] [--progress] STORE  verify every checksum and the "
         "index order\n",
         ""},
        {{"get", "-h"},
         0,
         "usage: zol2store get [--json | --raw] [--view] STORE KEY   the value of one key\n",
         ""},
        {{"build", "--help", "@D@/d", "@D@/new"},
         0,
         "usage: zol2store build [--progress] DESC STORE   build a store from a description "
         "(DESC - for stdin)\n",
         ""},
        {{"salvage", "-h"},
         0,
         "usage: zol2store salvage [--json] [--keep-older] [--take-unproven] [--kind=KIND] "
         "[--progress] DAMAGED NEW   copy what is sound into NEW\n",
         ""},
        // After "--" it is a name.
        {{"check", "--", "--help"}, 1, "", "zol2store: --help: no such store\n"},
        {{"check", "@D@/fifo"}, 2, "", pipe_err},
        {{"check", "--json", "@D@/fifo"},
         2,
         "{\"error\": \"not a file that can be read by offset\", \"code\": null, \"about\": "
         "\"@D@/fifo\"}\n",
         pipe_err},
        {{"print", "@D@/fifo"}, 2, "", pipe_err},
        {{"stat", "nonvolatile:/dev/null"},
         2,
         "",
         "zol2store: nonvolatile:/dev/null: not a file that can be read by offset\n"},
        {{"keys", "/dev/null"}, 2, "", tty_err},
        {{"get", "@D@/fifo", "\"k\""}, 2, "", pipe_err},
        {{"diff", "@D@/s", "@D@/fifo"}, 2, "", pipe_err},
        {{"salvage", "@D@/fifo", "@D@/new"}, 2, "", pipe_err},
        {{"check", "-"}, 2, "", dash_err},
        {{"print", "-"}, 2, "", dash_err},
        {{"diff", "-", "@D@/s"}, 2, "", dash_err},
        {{"build", "@D@/d", "-"}, 2, "", dash_err},
        {{"load", "@D@/d", "-"}, 2, "", dash_err},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = in_dir(c.args, dir);
        SCOPED_TRACE(args[0] + " " + args.back());
        run_result r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, replace_all(c.out, "@D@", dir.path()));
        EXPECT_EQ(r.err, replace_all(c.err, "@D@", dir.path()));
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"d", "fifo", "s"}));
    }
}

// A raw partition is refused by its name, before anything is read: the
// store library sizes a file by st_size, which a block device does not
// give. A node of the loop device's numbers stands for one.
TEST(Zol2storeCommandLine, ABlockDeviceIsRefusedByName) {
    scratch_dir dir;
    if (::mknod((dir / "part").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
        GTEST_SKIP() << "making a block device node needs root (CAP_MKNOD)";
    }
    const std::string refused = "zol2store: " + (dir / "part") +
                                ": a block device: copy it into a file first (dd if=DEVICE "
                                "of=FILE)\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"check", (dir / "part")},
          std::vector<std::string>{"salvage", "--kind=kv", (dir / "part"), (dir / "new")}}) {
        SCOPED_TRACE(args[0]);
        run_result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refused);
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"part"}));
}

// Output that cannot be written is a write error, never a silent exit.
TEST(Zol2storeCommandLine, WriteErrorsAreNamed) {
    scratch_dir dir;
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "s"));
    const std::string s = (dir / "s");
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"print", s}, 1},        {{"--help"}, 1},          {{"--version"}, 1},
        {{"check", "--help"}, 1}, {{"check", s}, 1},        {{"keys", s}, 1},
        {{"stat", s}, 1},         {{"get", s, "\"k\""}, 1}, {{"get", "--json", s, "\"k\""}, 1},
        {{"diff", s, s}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> words = c.args;
        words.insert(words.begin(), "zol2store");
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        std::FILE *full = std::fopen("/dev/full", "w");
        std::FILE *err = std::tmpfile();
        ASSERT_NE(full, nullptr);
        ASSERT_NE(err, nullptr);
        int status =
            zol2host::zol2store_main(static_cast<int>(words.size()), argv.data(), stdin, full, err);
        std::fclose(full);
        std::rewind(err);
        std::string said;
        for (int ch = std::fgetc(err); ch != EOF; ch = std::fgetc(err)) {
            said += static_cast<char>(ch);
        }
        std::fclose(err);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(said, "zol2store: write error\n");
    }
}

// A clock that moves one second each time it is read: the progress lines of
// a run are then the same on every machine.
double fake_now = 0;
double fake_clock() {
    return fake_now += 1.0;
}

// What a terminal is sent for LINES drawn in turn, each over the last
// (padded out to the longest before it), then erased.
std::string drawn(const std::vector<std::string> &lines) {
    std::string out;
    size_t width = 0;
    for (const std::string &l : lines) {
        out += "\r" + l + std::string(width > l.size() ? width - l.size() : 0, ' ');
        width = std::max(width, l.size());
    }
    return lines.empty() ? out : out + "\r" + std::string(width, ' ') + "\r";
}

// 300 entries of 18 bytes a line after "kind kv\n", with no end line: more
// work than progress draws a line for at the fake clock's pace.
std::string progress_desc() {
    std::string desc = "kind kv\n";
    for (int i = 0; i < 300; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "entry x:%04x x:00\n", i);
        desc += line;
    }
    return desc;
}

// Progress is a line on the error stream alone, drawn after a second of
// work, redrawn in place and erased at the end; never without --progress
// when the error stream is not a terminal (as here), never with
// --no-progress, and the output is the same with it as without.
TEST(Zol2storeProgress, ALineOfItsOwnOnTheErrorStreamAlone) {
    scratch_dir dir;
    // 300 entries of 18 bytes a line, between "kind kv\n" and "end 300\n".
    std::string desc = progress_desc();
    desc += "end 300\n";
    ASSERT_EQ(desc.size(), 5416u);
    write_file((dir / "d"), desc);
    build(desc, (dir / "s"));
    const std::string s = (dir / "s");
    const std::string check_out = s + ": 300 records, 0 damaged\n";
    // The clock is read at the start and after every 64 units: the lines
    // after 64, 128, 192 and 256, a second apart.
    const std::string checked = drawn({
        "zol2store check: 64 of 300 entries (21%), 64 entries/s",
        "zol2store check: 128 of 300 entries (42%), 64 entries/s",
        "zol2store check: 192 of 300 entries (64%), 64 entries/s",
        "zol2store check: 256 of 300 entries (85%), 64 entries/s",
    });
    // build reads 1142, 2294, 3446 and 4598 bytes by those lines, then
    // counts the entries it writes from a clock read of its own.
    const std::string built = drawn({
        "zol2store build: 1.1 KiB of 5.3 KiB (21%), 1.1 KiB/s",
        "zol2store build: 2.2 KiB of 5.3 KiB (42%), 1.1 KiB/s",
        "zol2store build: 3.4 KiB of 5.3 KiB (63%), 1.1 KiB/s",
        "zol2store build: 4.5 KiB of 5.3 KiB (84%), 1.1 KiB/s",
        "zol2store build: 64 of 300 entries (21%), 64 entries/s",
        "zol2store build: 128 of 300 entries (42%), 64 entries/s",
        "zol2store build: 192 of 300 entries (64%), 64 entries/s",
        "zol2store build: 256 of 300 entries (85%), 64 entries/s",
    });
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"check", s}, 0, check_out, ""},
        {{"check", "--no-progress", s}, 0, check_out, ""},
        {{"check", "--progress", s}, 0, check_out, checked},
        {{"check", "--progress", "--json", s},
         0,
         "{\"store\": \"" + s + "\", \"damage\": [], \"records\": 300, \"damaged\": 0, " +
             "\"sound\": true}\n",
         checked},
        {{"build", (dir / "d"), (dir / "new")}, 0, "", ""},
        {{"build", "--progress", (dir / "d"), (dir / "new")}, 0, "", built},
        {{"check", "--progress", "--no-progress", s},
         2,
         "",
         "zol2store: --progress and --no-progress do not go together\n" +
             std::string(zol2store_usage)},
    };
    double (*clock)() = zol2host::progress_clock;
    zol2host::progress_clock = fake_clock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::remove((dir / "new").c_str());
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.args[0] == "build") {
            EXPECT_EQ(read_file((dir / "new")), read_file(s));
        }
    }
    zol2host::progress_clock = clock;
}

// Unasked, progress shows when the error stream is a terminal: a
// pseudo-terminal here, read back from its other side.
TEST(Zol2storeProgress, ShownUnaskedOnATerminal) {
    scratch_dir dir;
    std::string desc = progress_desc();
    build(desc, (dir / "s"));
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::FILE *tty = std::fopen(::ptsname(master), "w");
    ASSERT_NE(tty, nullptr);
    std::FILE *out = std::tmpfile();
    std::string store = (dir / "s");
    std::string words[] = {"zol2store", "check", store};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    double (*clock)() = zol2host::progress_clock;
    zol2host::progress_clock = fake_clock;
    int status = zol2host::zol2store_main(3, argv, stdin, out, tty);
    zol2host::progress_clock = clock;
    std::fclose(tty);
    std::fclose(out);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, drawn({
                        "zol2store check: 64 of 300 entries (21%), 64 entries/s",
                        "zol2store check: 128 of 300 entries (42%), 64 entries/s",
                        "zol2store check: 192 of 300 entries (64%), 64 entries/s",
                        "zol2store check: 256 of 300 entries (85%), 64 entries/s",
                    }));
}

// What a run with --progress wrote on standard error, taken apart: the
// lines drawn, each of no less of the same whole of `size` bytes, then what a
// run without it wrote.
void expect_drawing(const run_result &shown, const run_result &plain, const char *what, size_t size,
                    size_t at_least) {
    EXPECT_EQ(shown.status, plain.status);
    EXPECT_EQ(shown.out, plain.out);
    size_t rest = shown.err.rfind('\r') + 1;
    ASSERT_NE(rest, 0u);
    EXPECT_EQ(shown.err.substr(rest), plain.err);
    std::vector<std::string> lines;
    for (size_t at = 0; at + 1 < rest; at = shown.err.find('\r', at + 1)) {
        std::string l = shown.err.substr(at + 1, shown.err.find('\r', at + 1) - at - 1);
        lines.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
    }
    lines.pop_back();  // the erasure
    ASSERT_GE(lines.size(), at_least);
    char whole[32];
    std::snprintf(whole, sizeof whole, "%.1f KiB", static_cast<double>(size) / 1024);
    const std::string head = std::string("zol2store ") + what + ": ";
    double last = 0;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        double done = 0;
        char unit[8] = "";
        unsigned percent = 0;
        char of[16] = "";
        ASSERT_EQ(l.substr(0, head.size()), head);
        ASSERT_EQ(std::sscanf(l.c_str() + head.size(), "%lf %7s of %15[0-9.] KiB (%u%%)", &done,
                              unit, of, &percent),
                  4);
        EXPECT_EQ(std::string(of) + " KiB", whole);
        double bytes_done = done * (std::string(unit) == "KiB" ? 1024 : 1);
        EXPECT_GE(bytes_done, last);
        // The amount shown is rounded to a tenth of its unit.
        EXPECT_NEAR(percent, bytes_done * 100 / static_cast<double>(size), 1.0);
        last = bytes_done;
    }
}

run_result with_progress(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "--progress");
    double (*clock)() = zol2host::progress_clock;
    zol2host::progress_clock = fake_clock;
    run_result r = run(args);
    zol2host::progress_clock = clock;
    return r;
}

// salvage shows how far its scan is into the file, load how far it has
// read its capture (of a compressed one, how far gzip has read the file).
TEST(Zol2storeProgress, SalvageAndLoadShowHowFarTheyAre) {
    scratch_dir dir;
    std::string desc = "kind kv\n";
    for (int i = 0; i < 3000; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "entry x:%04x x:%064x\n", i, i * 7919);
        desc += line;
    }
    build(desc, (dir / "s"));
    bytes b = read_bytes((dir / "s"));
    b[4] ^= 0xff;  // the header unreadable: every byte after it is scanned
    write_bytes((dir / "d"), b);
    const std::vector<std::string> salvage = {"salvage", "--kind=kv", (dir / "d"), (dir / "n")};
    run_result plain = run(salvage);
    std::remove((dir / "n").c_str());
    expect_drawing(with_progress(salvage), plain, "salvage", b.size(), 40);
    // A capture of some 300 KiB, read in blocks of 64 KiB.
    run_result dumped = run_tool(dir, {"-u", "nonvolatile:" + (dir / "s")});
    write_file((dir / "cap"), dumped.out);
    run_result zipped = zol2test::run({"gzip", "-c", "-n", "-1", (dir / "cap")});
    ASSERT_EQ(zipped.status, 0);
    write_file((dir / "cap.gz"), zipped.out);
    for (const char *cap : {"cap", "cap.gz"}) {
        SCOPED_TRACE(cap);
        const std::vector<std::string> load = {"load", (dir / cap), (dir / "l")};
        plain = run(load);
        std::remove((dir / "l").c_str());
        expect_drawing(with_progress(load), plain, "load", read_file(dir / cap).size(), 2);
        std::remove((dir / "l").c_str());
    }
}

// The built program runs as nobody when the suite runs as root, whom mode
// bits do not refuse.
TEST(Zol2storeCommandLine, RefusedAccessIsNamed) {
    scratch_dir dir;
    // The unprivileged user has to be able to enter the scratch directory. Otherwise every case
    // would be refused there already, and not at the file or directory it is about.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_file((dir / "d"), "kind kv\nentry \"a\" \"1\"\nend 1\n");
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "unreadable"));
    // The mode is taken away after the build, since the store has to be written first. The same
    // order holds for shut, whose store goes in before the directory is closed.
    ASSERT_EQ(::chmod((dir / "unreadable").c_str(), 0), 0);
    ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0755), 0);
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "shut/s"));
    ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
    // Mode 0555 lets the user enter and list the directory but not create a file in it, while
    // shut, with mode 0, cannot even be passed through. The two refuse a build at different steps,
    // and both must give the same "permission denied".
    ASSERT_EQ(::mkdir((dir / "unwritable").c_str(), 0555), 0);
    // @D@ stands for the scratch directory.
    struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        // Cases that leave the status out expect 1; the salvage case gives its own, 2.
        int status = 1;
    } cases[] = {
        {{"check", "@D@/unreadable"}, "", "zol2store: @D@/unreadable: permission denied\n"},
        {{"print", "@D@/unreadable"}, "", "zol2store: @D@/unreadable: permission denied\n"},
        {{"stat", "nonvolatile:@D@/shut/s"},
         "",
         "zol2store: nonvolatile:@D@/shut/s: permission denied\n"},
        {{"check", "--json", "@D@/unreadable"},
         "{\"error\": \"permission denied\", \"code\": 14885, \"about\": \"@D@/unreadable\"}\n",
         "zol2store: @D@/unreadable: permission denied\n"},
        {{"build", "@D@/d", "@D@/unwritable/t"},
         "",
         "zol2store: @D@/unwritable/t: permission denied\n"},
        {{"build", "@D@/d", "@D@/shut/t"}, "", "zol2store: @D@/shut/t: permission denied\n"},
        {{"load", "@D@/d", "@D@/unwritable/t"},
         "",
         "zol2store: @D@/unwritable/t: permission denied\n"},
        // Said as check says it, not as a failed read of the header.
        {{"salvage", "@D@/unreadable", "@D@/t"},
         "",
         "zol2store: @D@/unreadable: permission denied\n",
         2},
    };
    for (const auto &c : cases) {
        // These cases need a separate process: the in-process run would keep this process's user,
        // and as root it would be refused nothing. So the built program is started, behind the
        // emulator's words if there are any, with options that change the user.
        std::vector<std::string> args = command_of(zol2store_exe());
        const std::vector<std::string> words = in_dir(c.args, dir);
        args.insert(args.end(), words.begin(), words.end());
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        run_result r = zol2test::run(args, unprivileged());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, replace_all(c.out, "@D@", dir.path()));
        EXPECT_EQ(r.err, replace_all(c.err, "@D@", dir.path()));
    }
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"d", "shut", "unreadable", "unwritable"}));
    // An empty listing shows that the refused build and load left neither a store nor a temporary
    // file behind. Mode 0555 still allows this listing.
    EXPECT_EQ(list_dir(dir / "unwritable"), std::vector<std::string>{});
    ::chmod((dir / "shut").c_str(), 0755);
    // The mode is given back first, because a suite that does not run as root could not list the
    // directory otherwise. Finding s alone shows that the build aimed at shut/t left nothing
    // there.
    EXPECT_EQ(list_dir(dir / "shut"), std::vector<std::string>{"s"});
}

// ---- check ----

// The base index's group checksums made right again after an entry changed.
void seal_base(bytes &b) {
    // base_entry(b, 0) gives the start of the index, and the number at header offset 56 is handed
    // on as its count of entries. A fixture that changes an entry calls this last, so that a
    // reader gets past the group checksums to the damage the case is about.
    zol2host::seal_index(b.data() + base_entry(b, 0), zol2host::get64(b.data() + 56));
}

// Keys k2 and k3 made to name k1's version index, every checksum right:
// their shared versions may not count, nor compare, as theirs.
constexpr const char *shared_desc =
    "kind rux4\nkey \"k1\"\nversion 1 \"one\"\nversion 2 \"two\"\nkey \"k2\"\n"
    "version 5 \"five\"\nkey \"k3\"\nversion 6 \"six\"\n";

// Copies 12 bytes at offset 20 of k1's record, a 4-byte count and the 8-byte index position at
// offset 24, over those of k2 and k3. Each of them had one version of its own, and now claims k1's
// two. The versions themselves stay untouched, so only their belonging to another key can give the
// damage away.
void share_first_index(bytes &b) {
    size_t k1 = record_of(b, "k1");
    for (const char *k : {"k2", "k3"}) {
        size_t r = record_of(b, k);
        std::copy_n(b.begin() + static_cast<long>(k1 + 20), 12,
                    b.begin() + static_cast<long>(r + 20));  // count and index
        // The changed fields are covered by the record's checksum. Left stale, it would be
        // reported first, and the sharing itself would go untested.
        fix_record_crc(b, r);
    }
}

// Builds a sound store first and then changes its bytes in place, so the builder never has to
// accept a description with shared versions.
void build_shared(const std::string &path) {
    build(shared_desc, path);
    bytes b = read_bytes(path);
    share_first_index(b);
    write_bytes(path, b);
}

// Nine records: three keys with three, one and two versions. Each value has a text of its own, by
// which a damage function finds one version's bytes, and from there its header just before them.
constexpr const char *rux_damage_desc = R"(kind rux4
key "key-a"
version 1 "first-ver"
version 2 "second-ver"
version 3 "third-ver"
key "key-b"
version 9 "b-ver"
key "key-c"
version 1 "c-live"
version 2 "c-newest"
)";

// One way to damage a store. The function changes the bytes of a freshly built store in memory; a
// change meant to reach a later check must also make the checksums over it right again. The
// expected output lists the damage first and ends with the count line, which starts at its colon.
struct damage_case {
    const char *name;
    const char *desc;
    std::function<void(bytes &)> damage;
    const char *out;  // after the store's name
};

TEST(Zol2storeCheck, EveryDamagedRecordIsNamed) {
    const damage_case cases[] = {
        {"key byte", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "k2-key") + 3] ^= 0x20; },
         "key# 2: key checksum mismatch\n: 3 records, 1 damaged\n"},
        {"value byte", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; },
         "key# 2 \"k2-key\": value checksum mismatch\n: 3 records, 1 damaged\n"},
        {"record header", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[record_of(b, "k2-key") + 8] ^= 0x01; },
         "key# 2: record checksum mismatch\n: 3 records, 1 damaged\n"},
        {"value length past the end", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             size_t r = record_of(b, "k2-key");
             zol2host::put32(b.data() + r + 8, 0x7FFFFFFF);
             fix_record_crc(b, r);
         },
         "key# 2: record out of bounds\n: 3 records, 1 damaged\n"},
        {"index entry past the end", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             zol2host::put64(b.data() + base_entry(b, 1), b.size() - 10);
             seal_base(b);
         },
         "key# 2: record out of bounds\n: 3 records, 1 damaged\n"},
        {"every damaged record, not only the first", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             b[find_unique(b, "value-one")] ^= 0x01;
             b[find_unique(b, "k3")] ^= 0x01;
         },
         "key# 1 \"k1\": value checksum mismatch\nkey# 3: key checksum mismatch\n"
         ": 3 records, 2 damaged\n"},
        {"index out of order", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             uint64_t first = zol2host::get64(b.data() + base_entry(b, 0));
             uint64_t second = zol2host::get64(b.data() + base_entry(b, 1));
             zol2host::put64(b.data() + base_entry(b, 0), second);
             zol2host::put64(b.data() + base_entry(b, 1), first);
             seal_base(b);
         },
         "key# 2 \"k1\": index out of order\n: 3 records, 1 damaged\n"},
        {"index group", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[base_entry(b, 1)] ^= 0x01; },
         "key# 1: index checksum mismatch\n: 3 records, 1 damaged\n"},
        {"header byte", zol2test::three_entries_kv_desc, [](bytes &b) { b[13] ^= 0x01; },
         "header: header checksum mismatch\n: 0 records, 1 damaged\n"},
        {"empty file", zol2test::three_entries_kv_desc, [](bytes &b) { b.clear(); },
         "header: truncated store\n: 0 records, 1 damaged\n"},
        {"later format", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             b[8] = static_cast<unsigned char>(zol2host::format_version + 1);
             fix_header_crc(b);
         },
         "header: unsupported store format\n: 0 records, 1 damaged\n"},
        {"view record", view_store_desc, [](bytes &b) { b[deadbeef_at(b)] ^= 0x01; },
         "view key# 3 \"d/view-only\": value checksum mismatch\n: 6 records, 1 damaged\n"},
        {"version value", rux_damage_desc,
         [](bytes &b) { b[find_unique(b, "second-ver")] ^= 0x01; },
         "key# 1 \"key-a\" version 2: version checksum mismatch\n: 9 records, 1 damaged\n"},
        {"version header", rux_damage_desc,
         [](bytes &b) { b[find_unique(b, "first-ver") - zol2host::record_header_size] ^= 1; },
         "key# 1 \"key-a\" version at 1: version checksum mismatch\n: 9 records, 1 damaged\n"},
        {"key bytes of a shared-database key", rux_damage_desc,
         [](bytes &b) { b[find_unique(b, "key-b")] ^= 0x01; },
         "key# 2: key checksum mismatch\n: 9 records, 1 damaged\n"},
        {"version index past the end", rux_damage_desc,
         [](bytes &b) {
             size_t r = record_of(b, "key-b");
             zol2host::put64(b.data() + r + 24, b.size());
             fix_record_crc(b, r);
         },
         "key# 2 \"key-b\" version at 1: version checksum mismatch\n: 9 records, 1 damaged\n"},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.desc, (dir / "good"));
        bytes b = read_bytes((dir / "good"));
        c.damage(b);
        write_bytes((dir / "bad"), b);
        run_result r = run({"check", (dir / "bad")});
        EXPECT_EQ(r.status, 1);
        std::string out = c.out;
        EXPECT_EQ(r.out, out.replace(out.rfind('\n', out.size() - 2) + 1, 0, (dir / "bad")));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_bytes((dir / "bad")), b) << "check changed the store";
    }
}

TEST(Zol2storeCheck, SoundStoresOfEveryKind) {
    struct {
        const char *desc;
        const char *out;
    } cases[] = {
        {zol2test::three_entries_kv_desc, ": 3 records, 0 damaged\n"},
        {"kind volatile\nentry \"a\" x:\ndeleted \"b\"\n", ": 2 records, 0 damaged\n"},
        {view_store_desc, ": 6 records, 0 damaged\n"},
        {"kind kv\nview\n", ": 0 records, 0 damaged\n"},
        {edge_words_rux_desc, ": 7 records, 0 damaged\n"},
        {"kind rux5\nkey \"k\"\nversion 1 x:fe\n", ": 2 records, 0 damaged\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        scratch_dir dir;
        build(c.desc, (dir / "s"));
        run_result r = run({"check", "nonvolatile:" + (dir / "s")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "nonvolatile:" + (dir / "s") + c.out);
        EXPECT_EQ(r.err, "");
    }
}

// ---- get and keys ----

TEST(Zol2storeGet, OneKeyAsTheDumperReadsIt) {
    scratch_dir dir;
    build(view_store_desc, (dir / "v"));
    build(edge_words_rux_desc, (dir / "r"));
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "kv"));
    const std::string v = (dir / "v");
    const std::string r = (dir / "r");
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{v, "\"b/replaced\""}, 0, "\"view\"\n", ""},
        {{v, "\"a/base-only\""}, 0, "x:01\n", ""},
        {{"--view", v, "\"a/base-only\""}, 1, "", ": key \"a/base-only\" not found\n"},
        {{v, "\"c/removed\""}, 1, "", ": key \"c/removed\" is deleted\n"},
        {{v, "\"zz\""}, 1, "", ": key \"zz\" not found\n"},
        {{"--raw", v, "x:642f766965772d6f6e6c79"}, 0, "\xde\xad\xbe\xef", ""},
        {{"--view", v, "\"d/view-only\""}, 0, "x:deadbeef\n", ""},
        {{r, "\"alpha\""}, 0, "x:0102\n", ""},
        {{r, "x:ff00"}, 1, "", ": key x:ff00 is deleted\n"},
        {{r, "\"no-versions\""}, 1, "", ": key \"no-versions\" has no versions\n"},
        {{r, "\"beta\""}, 1, "", ": key \"beta\" not found\n"},
        {{"--view", r, "\"alpha\""}, 1, "", ": not a view\n"},
        {{"--view", (dir / "kv"), "\"k\""}, 1, "", ": not a view\n"},
        // Bytes in hex, as every JSON document gives them.
        {{"--json", v, "\"b/replaced\""},
         0,
         "{\"key\": \"622f7265706c61636564\", \"value\": \"76696577\"}\n",
         ""},
        {{"--json", r, "\"alpha\""}, 0, "{\"key\": \"616c706861\", \"value\": \"0102\"}\n", ""},
        {{"--json", v, "\"c/removed\""},
         1,
         "{\"error\": \"key \\\"c/removed\\\" is deleted\", \"code\": null, \"about\": \"" + v +
             "\"}\n",
         ": key \"c/removed\" is deleted\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "get");
        std::string store = c.args[c.args.size() - 2];
        SCOPED_TRACE(store + " " + c.args.back());
        run_result out = run(args);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.out, c.out);
        EXPECT_EQ(out.err, c.err.empty() ? "" : "zol2store: " + store + c.err);
    }
}

TEST(Zol2storeKeys, WalkOrderWithDeletedMarked) {
    scratch_dir dir;
    build(view_store_desc, (dir / "v"));
    build(edge_words_rux_desc, (dir / "r"));
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{(dir / "v")},
         "\"a/base-only\"\n\"b/replaced\"\n\"c/removed\" deleted\n\"d/view-only\"\n"},
        {{"--view", (dir / "v")}, "\"b/replaced\"\n\"c/removed\" deleted\n\"d/view-only\"\n"},
        {{(dir / "r")}, "\"alpha\"\n\"no-versions\"\nx:ff00 deleted\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "keys");
        SCOPED_TRACE(args[1]);
        run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // A damaged entry is named on stderr; the others are listed.
    bytes b = read_bytes((dir / "v"));
    b[deadbeef_at(b)] ^= 0x01;
    write_bytes((dir / "v"), b);
    run_result r = run({"keys", (dir / "v")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\"a/base-only\"\n\"b/replaced\"\n\"c/removed\" deleted\n");
    EXPECT_EQ(r.err, "zol2store: " + (dir / "v") + ": key# 4: value checksum mismatch\n");
    // Keys naming another key's versions are damage, not keys with versions.
    build_shared((dir / "s"));
    r = run({"keys", (dir / "s")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\"k1\"\n");
    EXPECT_EQ(r.err, replace_all("zol2store: @: key# 2: version checksum mismatch\n"
                                 "zol2store: @: key# 3: version checksum mismatch\n",
                                 "@", (dir / "s")));
}

// ---- stat ----

TEST(Zol2storeStat, CountsOfTheWalk) {
    scratch_dir dir;
    build(view_store_desc, (dir / "v"));
    build(edge_words_rux_desc, (dir / "r"));
    build("kind volatile\nparams 1 2 0x10000 4\n", (dir / "e"));
    build_shared((dir / "s"));
    const std::string format = "format_version: " + std::to_string(zol2host::format_version);
    struct {
        std::string store;
        std::string out;
        int status = 0;
    } cases[] = {
        // The merged walk of zol2dump -s: 4 keys, 41 and 9 bytes, 1 deleted.
        {(dir / "v"),
         "kind: kv\n" + format +
             "\nparams: 8 32 0x1e0000 0\nkeys: 4\ntotal_keys_size: 41\n"
             "total_value_size: 9\ndeleted: 1\navg_key_size: 10\navg_val_size: 2\nmaxkey: 11\n"
             "maxval: 4\nviews: 1\nview_entries: 3\nversions: 0\ndamaged: 0\n"},
        {(dir / "r"),
         "kind: rux4\n" + format +
             "\nparams: 8 32 0x1e0000 0\nkeys: 3\ntotal_keys_size: 18\n"
             "total_value_size: 6\ndeleted: 1\navg_key_size: 6\navg_val_size: 2\nmaxkey: 11\n"
             "maxval: 3\nviews: 0\nview_entries: 0\nversions: 4\ndamaged: 0\n"},
        {(dir / "e"),
         "kind: volatile\n" + format +
             "\nparams: 1 2 0x10000 4\nkeys: 0\n"
             "total_keys_size: 0\ntotal_value_size: 0\ndeleted: 0\navg_key_size: 0\n"
             "avg_val_size: 0\nmaxkey: 0\nmaxval: 0\nviews: 0\nview_entries: 0\nversions: 0\n"
             "damaged: 0\n"},
        // Only k1's versions count; k2 and k3 are one damaged record each.
        {(dir / "s"),
         "kind: rux4\n" + format +
             "\nparams: 8 32 0x1e0000 0\nkeys: 3\ntotal_keys_size: 6\n"
             "total_value_size: 6\ndeleted: 0\navg_key_size: 2\navg_val_size: 3\nmaxkey: 2\n"
             "maxval: 3\nviews: 0\nview_entries: 0\nversions: 2\ndamaged: 2\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        run_result r = run({"stat", c.store});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// ---- diff ----

TEST(Zol2storeDiff, ChangesAndTheirExitCodes) {
    constexpr const char *base = R"(kind kv
entry "a" "1"
entry "b" "2"
deleted "d"
view
entry "v" "x"
)";
    constexpr const char *rux_a = R"(kind rux4
key "k"
version 1 "one"
)";
    struct {
        const char *name;
        const char *a;
        const char *b;
        int status;
        const char *out;
    } cases[] = {
        {"identical", base, base, 0,
         "# added 0 removed 0 changed 0 deleted 0 revived 0 damaged 0\n"},
        {"one changed value", base,
         "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"two\"\ndeleted \"d\"\nview\nentry \"v\" "
         "\"x\"\n",
         1,
         "-entry \"b\" \"2\"\n+entry \"b\" \"two\"\n"
         "# added 0 removed 0 changed 1 deleted 0 revived 0 damaged 0\n"},
        {"one added", base,
         "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\nentry \"c\" x:00\ndeleted \"d\"\nview\n"
         "entry \"v\" \"x\"\n",
         1, "+entry \"c\" x:00\n# added 1 removed 0 changed 0 deleted 0 revived 0 damaged 0\n"},
        {"one removed", base,
         "kind kv\nentry \"b\" \"2\"\ndeleted \"d\"\nview\nentry \"v\" \"x\"\n", 1,
         "-entry \"a\" \"1\"\n# added 0 removed 1 changed 0 deleted 0 revived 0 damaged 0\n"},
        {"one deleted", base,
         "kind kv\nentry \"a\" \"1\"\ndeleted \"b\"\ndeleted \"d\"\nview\nentry \"v\" \"x\"\n", 1,
         "-entry \"b\" \"2\"\n+deleted \"b\"\n# added 0 removed 0 changed 0 deleted 1 revived 0 "
         "damaged 0\n"},
        {"a revived key", base,
         "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\nentry \"d\" \"back\"\nview\n"
         "entry \"v\" \"x\"\n",
         1,
         "-deleted \"d\"\n+entry \"d\" \"back\"\n"
         "# added 0 removed 0 changed 0 deleted 0 revived 1 damaged 0\n"},
        {"a view changed", base,
         "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\ndeleted \"d\"\nview\nentry \"v\" \"y\"\n",
         1,
         " view\n-entry \"v\" \"x\"\n+entry \"v\" \"y\"\n"
         "# added 0 removed 0 changed 1 deleted 0 revived 0 damaged 0\n"},
        {"the view dropped", base, "kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\ndeleted \"d\"\n",
         1,
         "-view\n view\n-entry \"v\" \"x\"\n# added 0 removed 1 changed 0 deleted 0 revived 0 "
         "damaged 0\n"},
        {"other parameters", "kind kv\n", "kind kv\nparams 1 2 3 4\n", 1,
         "-params 8 32 0x1e0000 0\n+params 1 2 3 4\n"
         "# added 0 removed 0 changed 0 deleted 0 revived 0 damaged 0\n"},
        {"a version added", rux_a, "kind rux4\nkey \"k\"\nversion 1 \"one\"\nversion 2 deleted\n",
         1,
         " key \"k\"\n+version 2 deleted\n# added 1 removed 0 changed 0 deleted 0 revived 0 "
         "damaged 0\n"},
        {"a version changed", rux_a, "kind rux4\nkey \"k\"\nversion 1 \"uno\"\n", 1,
         " key \"k\"\n-version 1 \"one\"\n+version 1 \"uno\"\n"
         "# added 0 removed 0 changed 1 deleted 0 revived 0 damaged 0\n"},
        {"a key added with its versions", rux_a,
         "kind rux4\nkey \"k\"\nversion 1 \"one\"\nkey \"n\"\nversion 4 x:01\nversion 5 x:02\n", 1,
         "+key \"n\"\n+version 4 x:01\n+version 5 x:02\n"
         "# added 1 removed 0 changed 0 deleted 0 revived 0 damaged 0\n"},
        {"another token", rux_a, "kind rux4\ntoken 1 2\nkey \"k\"\nversion 1 \"one\"\n", 1,
         "-token 0 0\n+token 1 2\n# added 0 removed 0 changed 0 deleted 0 revived 0 damaged 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.a, (dir / "a"));
        build(c.b, (dir / "b"));
        run_result r = run({"diff", (dir / "a"), "nonvolatile:" + (dir / "b")});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Zol2storeDiff, DamageIsReportedNeverShownAsAChange) {
    scratch_dir dir;
    struct {
        const char *name;
        const char *desc;
        std::function<void(bytes &)> damage;
        const char *err;  // @ for the damaged store
    } cases[] = {
        {"value", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; },
         "zol2store: @: key# 2 \"k2-key\": value checksum mismatch\n"},
        {"key", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "k2-key")] ^= 0x01; },
         "zol2store: @: key# 2: key checksum mismatch\n"},
        {"keys sharing one version index", shared_desc, share_first_index,
         "zol2store: @: key# 2 \"k2\": version checksum mismatch\n"
         "zol2store: @: key# 3 \"k3\": version checksum mismatch\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir / "a").c_str());
        build(c.desc, (dir / "a"));
        bytes b = read_bytes((dir / "a"));
        c.damage(b);
        write_bytes((dir / "b"), b);
        for (bool damaged_first : {false, true}) {
            std::string x = damaged_first ? (dir / "b") : (dir / "a");
            std::string y = damaged_first ? (dir / "a") : (dir / "b");
            run_result r = run({"diff", x, y});
            // The summary counts the damage that standard error names.
            std::string named = replace_all(c.err, "@", (dir / "b"));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "# added 0 removed 0 changed 0 deleted 0 revived 0 damaged " +
                                 std::to_string(std::count(named.begin(), named.end(), '\n')) +
                                 "\n");
            EXPECT_EQ(r.err, replace_all(c.err, "@", (dir / "b")));
        }
    }
    run_result missing = run({"diff", (dir / "a"), (dir / "none")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "zol2store: " + (dir / "none") + ": no such store\n");
}

// ---- --json: whole documents, each one a JSON reader takes ----

TEST(Zol2storeJson, EveryCommandGivesOneDocument) {
    scratch_dir dir;
    build(view_store_desc, (dir / "v"));
    build(edge_words_rux_desc, (dir / "r"));
    build("kind kv\nentry \"a/base-only\" x:02\n", (dir / "w"));
    bytes b = read_bytes((dir / "v"));
    b[deadbeef_at(b)] ^= 0x01;
    write_bytes((dir / "bad"), b);
    // A version's value, a key's bytes, and another version's header: the
    // version named by its number, the key by its place alone, the other
    // version by where it stands.
    build(rux_damage_desc, (dir / "rv"));
    b = read_bytes((dir / "rv"));
    b[find_unique(b, "second-ver")] ^= 0x01;
    b[find_unique(b, "key-b")] ^= 0x01;
    b[find_unique(b, "c-live") - zol2host::record_header_size] ^= 0x01;
    write_bytes((dir / "rv"), b);
    const std::string format = std::to_string(zol2host::format_version);
    // @D@ stands for the scratch directory.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"check", "--json", "@D@/bad"},
         1,
         "{\"store\": \"@D@/bad\", \"damage\": [\n"
         "    {\"section\": \"view\", \"entry\": 3, \"key\": \"642f766965772d6f6e6c79\", "
         "\"version\": null, \"version_at\": null, \"code\": 14860, "
         "\"error\": \"value checksum mismatch\"}\n"
         "  ], \"records\": 6, \"damaged\": 1, \"sound\": false}\n"},
        {{"check", "--json", "@D@/rv"},
         1,
         "{\"store\": \"@D@/rv\", \"damage\": [\n"
         "    {\"section\": \"keys\", \"entry\": 1, \"key\": \"6b65792d61\", \"version\": 2, "
         "\"version_at\": null, \"code\": 14878, \"error\": \"version checksum mismatch\"},\n"
         "    {\"section\": \"keys\", \"entry\": 2, \"key\": null, \"version\": null, "
         "\"version_at\": null, \"code\": 14859, \"error\": \"key checksum mismatch\"},\n"
         "    {\"section\": \"keys\", \"entry\": 3, \"key\": \"6b65792d63\", \"version\": null, "
         "\"version_at\": 1, \"code\": 14878, \"error\": \"version checksum mismatch\"}\n"
         "  ], \"records\": 9, \"damaged\": 3, \"sound\": false}\n"},
        {{"check", "--json", "@D@/r"},
         0,
         "{\"store\": \"@D@/r\", \"damage\": [], \"records\": 7, \"damaged\": 0, "
         "\"sound\": true}\n"},
        {{"keys", "--json", "@D@/r"},
         0,
         "{\"store\": \"@D@/r\", \"keys\": [\n"
         "    {\"key\": \"616c706861\", \"deleted\": false},\n"
         "    {\"key\": \"6e6f2d76657273696f6e73\", \"deleted\": false},\n"
         "    {\"key\": \"ff00\", \"deleted\": true}\n"
         "  ], \"damaged\": 0}\n"},
        {{"stat", "--json", "@D@/v"},
         0,
         "{\"store\": \"@D@/v\", \"kind\": \"kv\", \"format_version\": " + format +
             ", \"params\": [8, 32, 1966080, 0], \"keys\": 4, \"total_keys_size\": 41, "
             "\"total_value_size\": 9, \"deleted\": 1, \"avg_key_size\": 10, "
             "\"avg_val_size\": 2, \"maxkey\": 11, \"maxval\": 4, \"views\": 1, "
             "\"view_entries\": 3, \"versions\": 0, \"damaged\": 0}\n"},
        {{"diff", "--json", "@D@/w", "@D@/v"},
         1,
         "{\"a\": \"@D@/w\", \"b\": \"@D@/v\", \"header\": [\n"
         "    {\"field\": \"view\", \"a\": \"no\", \"b\": \"yes\"}\n"
         "  ], \"changes\": [\n"
         "    {\"change\": \"changed\", \"section\": \"base\", "
         "\"key\": \"612f626173652d6f6e6c79\", \"version\": null, "
         "\"a\": {\"deleted\": false, \"value\": \"02\"}, "
         "\"b\": {\"deleted\": false, \"value\": \"01\"}},\n"
         "    {\"change\": \"added\", \"section\": \"base\", \"key\": \"622f7265706c61636564\", "
         "\"version\": null, \"a\": null, \"b\": {\"deleted\": false, \"value\": \"62617365\"}},\n"
         "    {\"change\": \"added\", \"section\": \"base\", \"key\": \"632f72656d6f766564\", "
         "\"version\": null, \"a\": null, \"b\": {\"deleted\": false, \"value\": \"c0ffee\"}},\n"
         "    {\"change\": \"added\", \"section\": \"view\", \"key\": \"622f7265706c61636564\", "
         "\"version\": null, \"a\": null, \"b\": {\"deleted\": false, \"value\": \"76696577\"}},\n"
         "    {\"change\": \"added\", \"section\": \"view\", \"key\": \"632f72656d6f766564\", "
         "\"version\": null, \"a\": null, \"b\": {\"deleted\": true, \"value\": null}},\n"
         "    {\"change\": \"added\", \"section\": \"view\", \"key\": \"642f766965772d6f6e6c79\", "
         "\"version\": null, \"a\": null, \"b\": {\"deleted\": false, \"value\": \"deadbeef\"}}\n"
         "  ], \"added\": 5, \"removed\": 0, \"changed\": 1, \"deleted\": 0, \"revived\": 0, "
         "\"damaged\": 0, \"same\": false}\n"},
        {{"diff", "--json", "@D@/r", "@D@/r"},
         0,
         "{\"a\": \"@D@/r\", \"b\": \"@D@/r\", \"header\": [], \"changes\": [], \"added\": 0, "
         "\"removed\": 0, \"changed\": 0, \"deleted\": 0, \"revived\": 0, \"damaged\": 0, "
         "\"same\": true}\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = in_dir(c.args, dir);
        run_result r = run(args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, replace_all(c.out, "@D@", dir.path()));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(json::accept(r.out)) << "not one JSON document";
    }
}

// A failure under --json is still one JSON object on standard output,
// besides the message on standard error, so that a script reading the
// output never takes silence (or half a document) for a verdict.
TEST(Zol2storeJson, EveryFailureGivesOneObject) {
    scratch_dir dir;
    build("kind kv\nentry \"k\" \"v\"\n", (dir / "s"));
    write_file((dir / "not-a-dump"), "login: root\n");
    const std::string usage = zol2store_usage;
    // @D@ stands for the scratch directory.
    struct {
        std::vector<std::string> args;
        int status;
        // The object has the same three fields each time. In these cases code is null for a wrong
        // command line and for a dump that is missing or not recognised; about is null only for
        // the wrong command line, where no store or file is to blame.
        std::string out;
        std::string err;
    } cases[] = {
        {{"check", "--json", "@D@/missing"},
         1,
         "{\"error\": \"no such store\", \"code\": 14850, \"about\": \"@D@/missing\"}\n",
         "zol2store: @D@/missing: no such store\n"},
        {{"check", "@D@", "--json"},
         1,
         "{\"error\": \"is a directory\", \"code\": 14886, \"about\": \"@D@\"}\n",
         "zol2store: @D@: is a directory\n"},
        {{"stat", "--json", "nonvolatile:"},
         1,
         "{\"error\": \"bad store name\", \"code\": 14849, \"about\": \"nonvolatile:\"}\n",
         "zol2store: nonvolatile:: bad store name\n"},
        // The view is asked for only once the walk opens: no document before.
        {{"keys", "--json", "--view", "@D@/s"},
         1,
         "{\"error\": \"not a view\", \"code\": 14864, \"about\": \"@D@/s\"}\n",
         "zol2store: @D@/s: not a view\n"},
        {{"diff", "--json", "@D@/s", "@D@/missing"},
         2,
         "{\"error\": \"no such store\", \"code\": 14850, \"about\": \"@D@/missing\"}\n",
         "zol2store: @D@/missing: no such store\n"},
        {{"check", "--json", "--frob", "@D@/s"},
         2,
         "{\"error\": \"unknown option '--frob'\", \"code\": null, \"about\": null}\n",
         "zol2store: unknown option '--frob'\n" + usage},
        {{"stat", "--json"},
         2,
         "{\"error\": \"missing STORE\", \"code\": null, \"about\": null}\n",
         "zol2store: missing STORE\n" + usage},
        {{"load", "--salvage", "--json", "@D@/no-dump", "@D@/t"},
         2,
         "{\"error\": \"No such file or directory\", \"code\": null, \"about\": \"@D@/no-dump\"}\n",
         "zol2store: @D@/no-dump: No such file or directory\n"},
        {{"load", "--salvage", "--json", "@D@/not-a-dump", "@D@/t"},
         2,
         "{\"error\": \"no zol2dump output found\", \"code\": null, \"about\": "
         "\"@D@/not-a-dump:2\"}\n",
         "zol2store: @D@/not-a-dump:2: no zol2dump output found\n"},
        {{"salvage", "--json", "@D@/missing", "@D@/t"},
         2,
         "{\"error\": \"no such store\", \"code\": 14850, \"about\": \"@D@/missing\"}\n",
         "zol2store: @D@/missing: no such store\n"},
        // Not asked for: after "--", or by a command that has no --json.
        {{"check", "--", "--json"}, 1, "", "zol2store: --json: no such store\n"},
        {{"print", "--json", "@D@/s"}, 2, "", "zol2store: unknown option '--json'\n" + usage},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = in_dir(c.args, dir);
        SCOPED_TRACE(args[0] + " " + args.back());
        run_result r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, replace_all(c.out, "@D@", dir.path()));
        EXPECT_EQ(r.err, replace_all(c.err, "@D@", dir.path()));
        // The last two cases expect no output, because --json was not in force there, and an empty
        // text is not JSON. They are kept out of the reader's test but still compared above.
        EXPECT_TRUE(c.out.empty() || json::accept(r.out)) << "not one JSON document";
    }
}

// Store names in JSON: well-formed UTF-8 comes back as given; a name that
// is not has each stray byte as U+FFFD and its exact bytes in FIELD_hex.
TEST(Zol2storeJson, NamesReadBackAsGiven) {
    // The replacement character U+FFFD as UTF-8. It is expected once for each byte that belongs to
    // no well-formed sequence, not once for each broken sequence: the two bytes c0 af give two of
    // them, and a four-byte sequence cut after f0 9f 98 gives three.
    const std::string fffd = "\xef\xbf\xbd";
    struct {
        const char *name;
        std::string file;  // the store's file name in the scratch folder
        std::string read;  // what a JSON reader makes of it
        const char *hex;   // the name's bytes in hex; none for UTF-8
    } cases[] = {
        {"ASCII", "plain.zol2", "plain.zol2", nullptr},
        {"two-, three- and four-byte UTF-8", "d\xc3\xa9j\xc3\xa0-\xe2\x82\xac-\xf0\x9f\x98\x80",
         "d\xc3\xa9j\xc3\xa0-\xe2\x82\xac-\xf0\x9f\x98\x80", nullptr},
        {"quote, backslash, tab, DEL", "q\"b\\t\tx\x7f", "q\"b\\t\tx\x7f", nullptr},
        {"a Latin-1 byte", "caf\xe9", "caf" + fffd, "636166e9"},
        {"an overlong slash", "a\xc0\xaf", "a" + fffd + fffd, "61c0af"},
        {"a surrogate", "s\xed\xa0\x80", "s" + fffd + fffd + fffd, "73eda080"},
        {"past U+10FFFF", "p\xf4\x90\x80\x80", "p" + fffd + fffd + fffd + fffd, "70f4908080"},
        {"a sequence cut short", "c\xf0\x9f\x98", "c" + fffd + fffd + fffd, "63f09f98"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir / c.file;
        build("kind kv\nentry \"k\" \"v\"\n", path);
        // The name in the output is the full path, so the hex field must start with the folder's
        // bytes, which change from run to run and are worked out here. The table gives just the
        // file name's part.
        const std::string folder_hex = [&] {
            std::string h;
            // Taken as unsigned, since with a signed char a byte of 0x80 or more would be negative
            // and index before the digit string. The slash, 0x2f, gives "2" and then "f".
            for (unsigned char ch : dir.path() + "/") {
                h += "0123456789abcdef"[ch >> 4];
                h += "0123456789abcdef"[ch & 0xF];
            }
            return h;
        }();
        // `"field": name` and, for a name that is not UTF-8, its bytes.
        auto named = [&](json doc, const char *field) {
            // Works on its own copy of the document and returns it, so calls can be nested for a
            // command that names two stores. The hex field is added only for a name that is not
            // UTF-8; as whole documents are compared, one given without need fails as well as one
            // left out.
            doc[field] = dir.path() + "/" + c.read;
            if (c.hex != nullptr) {
                doc[std::string(field) + "_hex"] = folder_hex + c.hex;
            }
            return doc;
        };
        run_result keys = run({"keys", "--json", path});
        EXPECT_EQ(keys.status, 0);
        EXPECT_EQ(json::parse(keys.out),
                  named(json::parse(R"({"keys": [{"key": "6b", "deleted": false}],
                                        "damaged": 0})"),
                        "store"));
        run_result check = run({"check", "--json", path});
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(json::parse(check.out),
                  named(json::parse(R"({"damage": [], "records": 1, "damaged": 0,
                                        "sound": true})"),
                        "store"));
        run_result diff = run({"diff", "--json", path, path});
        EXPECT_EQ(diff.status, 0);
        // diff names the store twice, as a and as b, so each side needs its own name and, where it
        // applies, its own hex field.
        EXPECT_EQ(json::parse(diff.out),
                  named(named(json::parse(R"({"header": [], "changes": [], "added": 0,
                                              "removed": 0, "changed": 0, "deleted": 0,
                                              "revived": 0, "damaged": 0, "same": true})"),
                              "a"),
                        "b"));
        run_result stat = run({"stat", "--json", path});
        EXPECT_EQ(stat.status, 0);
        json st = json::parse(stat.out);
        EXPECT_EQ(st["store"], dir.path() + "/" + c.read);
        // For stat only the name is looked at, not the counts; the hex field must be there exactly
        // when the name needs it.
        EXPECT_EQ(st.contains("store_hex"), c.hex != nullptr);
    }
}

}  // namespace

namespace {

// Each line of text, in order.
std::vector<std::string> lines_of(const std::string &text) {
    // Empty lines are kept, but a newline at the very end starts no further line: "a\n\nb\n" gives
    // "a", "" and "b". Text after the last newline still counts as a line.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // Without a further newline end is npos, and the length is then far too large; substr cuts
        // it at the end of the text.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The first damage a zol2store command reports, as "key# N: text",
// "view key# N: text" or "header: text"; "" when it reports none. check's
// line and diff's carry the key, and a version, before the colon; a message
// naming no entry ("zol2store: STORE: text") is about the whole store.
std::string damage_named(const std::string &text) {
    for (const std::string &line : lines_of(text)) {
        // The last ": " is the one before the damage text. Messages on standard error have others
        // earlier, after the program's and the store's names.
        size_t colon = line.rfind(": ");
        if (colon == std::string::npos) {
            continue;
        }
        std::string what = line.substr(colon + 2);
        size_t key = line.find("key# ");
        if (key == std::string::npos) {
            // check names header damage with "header: " and the other commands name the store as a
            // whole; both are brought to the same form. check's closing line, such as "/x/bad: 3
            // records, 1 damaged", also has a colon but neither beginning, and is passed over.
            if (line.rfind("header: ", 0) == 0 || line.rfind("zol2store: ", 0) == 0) {
                return "header: " + what;
            }
            continue;
        }
        // Keeps "key# N" and drops what stands between the number and the last colon. So check's
        // "key# 2 \"k2-key\": value checksum mismatch" and the shorter "key# 2: value checksum
        // mismatch" of keys come out the same.
        size_t digits = line.find_first_not_of("0123456789", key + 5);
        // The test for at least five characters keeps key - 5 from wrapping around when "key# "
        // opens the line.
        bool view = key >= 5 && line.compare(key - 5, 5, "view ") == 0;
        return (view ? "view " : "") + line.substr(key, digits - key) + ": " + what;
    }
    return "";
}

// The same for zol2dump, which numbers only the entries it shows. In the
// key-value walk a failure row belongs to the entry after the last
// "key# N" header, a failed key read giving the code as a number and a
// failed value read its text; in the token view a failed move belongs to the
// key of the last "key #  N" header. A failed open, the code in hexadecimal,
// is the header's damage. The merged view of a shared database prints no
// failure rows: it leaves out what it cannot read.
std::string dump_damage_named(const std::string &out) {
    // The number of the last entry header read, 0 before the first. A failure row carries no
    // number of its own, so its place has to be worked out from this.
    unsigned long shown = 0;
    for (const std::string &line : lines_of(out)) {
        if (line.rfind("key# ", 0) == 0) {
            shown = std::stoul(line.substr(5));
        } else if (line.rfind("    key # ", 0) == 0) {
            // The ten characters before the number are skipped; stoul passes over any further
            // blanks that pad it.
            shown = std::stoul(line.substr(10));
        }
        const std::string returned = "view move2loc returned ";
        size_t at = line.find(returned);
        // "no more versions" is how a key's versions end in the ordinary way, so it is no damage.
        // Any other result is. The key's header was printed before its versions were walked, so
        // the failure has that number, with nothing added.
        if (at != std::string::npos && line.substr(at + returned.size()) != "no more versions") {
            return "key# " + std::to_string(shown) + ": " + line.substr(at + returned.size());
        }
        at = line.find(" not found. err 0x");
        if (line.rfind("uri ", 0) == 0 && at != std::string::npos) {
            // The 18 characters matched end in "0x", so the digits are read in base 16 and turned
            // into the library's text for the code.
            return std::string("header: ") +
                   nimr2str(static_cast<zol2_err>(std::stoul(line.substr(at + 18), nullptr, 16)));
        }
        at = line.find(" failed. ");
        if (at == std::string::npos) {
            continue;
        }
        std::string what = line.substr(at + 9);
        // Here the code is decimal; a row without "err " already has the text. Both ways end in
        // the same wording, which the caller compares with zol2store's.
        if (what.rfind("err ", 0) == 0) {
            what = nimr2str(static_cast<zol2_err>(std::stol(what.substr(4))));
        }
        // The failed entry printed no header, so it is the one after the last shown: with "key# 1"
        // seen and then a failure, the damage is at key# 2. This holds for the first failure,
        // where the function returns; later ones would be off by the entries left out.
        return "key# " + std::to_string(shown + 1) + ": " + what;
    }
    return "";
}

// One reader's run in a transcript: its command line, then its whole
// standard output, standard error and exit status.
std::string transcript_entry(const char *program, const std::vector<std::string> &args,
                             const run_result &r) {
    std::string line = program;
    for (const std::string &a : args) {
        line += " " + a;
    }
    // The two streams are put in whole, with markers between them, so a message that moves from
    // one stream to the other changes the transcript even if its text stays the same.
    return "$ " + line + "\n" + r.out + "[stderr]\n" + r.err + "[exit " + std::to_string(r.status) +
           "]\n";
}

// out with the lines it shares with sound (the same run on the store before
// its damage) at its start and at its end said in one line each, where they
// are many: a bulk store's transcript then shows what its damage changed,
// with its neighbours, rather than its key list.
std::string beside_sound(const std::string &out, const std::string &sound) {
    auto lines_of = [](const std::string &t) {
        std::vector<std::string> lines;
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find('\n', at);
            end = end == std::string::npos ? t.size() : end + 1;
            lines.push_back(t.substr(at, end - at));
            at = end;
        }
        return lines;
    };
    const std::vector<std::string> a = lines_of(out);
    const std::vector<std::string> b = lines_of(sound);
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) {
        head++;
    }
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        tail++;
    }
    // Two shared lines are kept beside the change, so that a line lost
    // shows between its neighbours.
    constexpr size_t few = 8;
    constexpr size_t context = 2;
    const size_t first = head >= few ? head - context : 0;
    const size_t last = tail >= few ? a.size() - (tail - context) : a.size();
    auto said = [](size_t n) {
        return "[" + std::to_string(n) + " lines as on the sound store]\n";
    };
    std::string text = first > 0 ? said(first) : "";
    for (size_t i = first; i < last; i++) {
        text += a[i];
    }
    return last < a.size() ? text + said(a.size() - last) : text;
}

// Damage fixtures: the makers of the checker's, the reading interface's and
// the damaged-store tests, each applied to a store of its own.
struct reader_damage {
    const char *name;  // also the transcript's file name under golden/
    std::string desc;
    std::function<void(bytes &)> damage;
    const char *damaged_key;  // get's KEY for the damaged entry
    const char *later_key;    // and for a sound entry after it
    const char *seen;         // the damage as every reader names it
    // As keys and zol2dump name it, when they differ: they number the walk
    // of a view merged over its base, not the view's own index.
    const char *walk_seen = nullptr;
    // A store of many entries whose transcripts say the lines they share
    // with the sound store's in one line (beside_sound).
    bool bulk = false;
};

// 130 entries fill two index groups of 64 and begin a third, so damage can be placed in a later
// group or at an edge. The numbers are padded to three digits, which makes byte order the same as
// counting order: k100 is index entry 100, counted from 0, and is reported as key# 101.
std::string many_desc() {
    std::string many = "kind kv\n";
    for (int i = 0; i < 130; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        many += std::string("entry \"") + key + "\" \"v\"\n";
    }
    return many;
}

// Exchanges two 8-byte index entries and leaves the records where they are. The group checksums no
// longer match afterwards; the caller has to seal the index unless that is the damage wanted.
void swap_base(bytes &b, size_t x, size_t y) {
    for (size_t k = 0; k < 8; ++k) {
        std::swap(b[base_entry(b, x) + k], b[base_entry(b, y) + k]);
    }
}

// key-a's versions 1 2 3 made to read 2 1 2, their index sealed again.
void versions_fall_back(bytes &b) {
    // The position of key-a's version index is read from offset 24 of its record. The exchange
    // turns 1 2 3 into 2 1 3, and copying the first entry over the third gives 2 1 2. The order of
    // the two steps matters: copied first, the third entry would be version 1.
    auto vindex = static_cast<size_t>(zol2host::get64(b.data() + record_of(b, "key-a") + 24));
    for (size_t k = 0; k < 8; ++k) {
        std::swap(b[vindex + k], b[vindex + 8 + k]);
    }
    std::memcpy(b.data() + vindex + 16, b.data() + vindex, 8);
    zol2host::seal_index(b.data() + vindex, 3);
}

std::vector<reader_damage> reader_damages() {
    const std::string many = many_desc();
    return {
        {"value-byte", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "value-two")] ^= 0x80; }, "\"k2-key\"", "\"k3\"",
         "key# 2: value checksum mismatch"},
        {"key-byte", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[find_unique(b, "k2-key") + 3] ^= 0x20; }, "\"k2-key\"", "\"k3\"",
         "key# 2: key checksum mismatch"},
        {"record-header", zol2test::three_entries_kv_desc,
         [](bytes &b) { b[record_of(b, "k2-key") + 8] ^= 0x01; }, "\"k2-key\"", "\"k3\"",
         "key# 2: record checksum mismatch"},
        {"index-entry-past-the-end", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             zol2host::put64(b.data() + base_entry(b, 1), b.size() - 10);
             seal_base(b);
         },
         "\"k2-key\"", "\"k3\"", "key# 2: record out of bounds"},
        {"index-group-bad-sum", many, [](bytes &b) { b[base_entry(b, 100)] ^= 0x10; }, "\"k100\"",
         "\"k129\"", "key# 65: index checksum mismatch", nullptr, true},
        {"keys-out-of-order", zol2test::three_entries_kv_desc,
         [](bytes &b) {
             swap_base(b, 1, 2);
             seal_base(b);
         },
         "\"k2-key\"", "\"k3\"", "key# 3: index out of order"},
        {"key-repeated-across-a-group-edge", many,
         [](bytes &b) {
             std::memcpy(b.data() + base_entry(b, 64), b.data() + base_entry(b, 63), 8);
             seal_base(b);
         },
         "\"k064\"", "\"k065\"", "key# 65: index out of order", nullptr, true},
        {"cut-in-a-record", zol2test::three_entries_kv_desc,
         [](bytes &b) { b.resize(record_of(b, "k2-key") + 5); }, "\"k2-key\"", "\"k3\"",
         "header: truncated store"},
        {"cut-in-an-index-group", many, [](bytes &b) { b.resize(base_entry(b, 70) + 3); },
         "\"k070\"", "\"k129\"", "header: truncated store", nullptr, true},
        {"header-byte", zol2test::three_entries_kv_desc, [](bytes &b) { b[13] ^= 0x01; }, "\"k1\"",
         "\"k3\"", "header: header checksum mismatch"},
        {"view-value-byte", view_store_desc, [](bytes &b) { b[deadbeef_at(b)] ^= 0x01; },
         "\"d/view-only\"", "\"b/replaced\"", "view key# 3: value checksum mismatch",
         "key# 4: value checksum mismatch"},
        {"version-value-byte", rux_damage_desc,
         [](bytes &b) { b[find_unique(b, "second-ver")] ^= 0x01; }, "\"key-a\"", "\"key-b\"",
         "key# 1: version checksum mismatch"},
        {"versions-falling-back", rux_damage_desc, versions_fall_back, "\"key-a\"", "\"key-b\"",
         "key# 1: index out of order"},
        {"version-header", rux_damage_desc,
         [](bytes &b) { b[find_unique(b, "first-ver") - zol2host::record_header_size] ^= 1; },
         "\"key-a\"", "\"key-b\"", "key# 1: version checksum mismatch"},
        {"version-index-past-the-end", rux_damage_desc,
         [](bytes &b) {
             size_t r = record_of(b, "key-b");
             zol2host::put64(b.data() + r + 24, b.size());
             fix_record_crc(b, r);
         },
         "\"key-b\"", "\"key-c\"", "key# 2: version checksum mismatch"},
        {"keys-reaching-into-another-keys-part", shared_desc, share_first_index, "\"k2\"", "\"k3\"",
         "key# 2: version checksum mismatch"},
    };
}

// Every reader meets one damage at the same entry with the same code: the
// checks live in the library's reading interface, not in each command. Each
// fixture's transcript holds every reader's whole output; run with
// ZOL2_UPDATE_GOLDEN=1 to write the transcripts anew after a deliberate change.
TEST(Zol2storeReaders, EachDamageIsTheSameToEveryReader) {
    for (const reader_damage &c : reader_damages()) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir / "store";
        const std::string sound_path = dir / "sound";
        build(c.desc, path);
        build(c.desc, sound_path);
        bytes b = read_bytes(path);
        c.damage(b);
        write_bytes(path, b);
        std::string transcript;
        // The run's entry in the transcript; for a bulk store, its standard
        // output beside the same run's on the sound store.
        auto entry = [&](const char *program, const std::vector<std::string> &args, run_result r,
                         const std::function<run_result(const std::vector<std::string> &)> &again) {
            if (c.bulk) {
                std::vector<std::string> on_sound;
                for (const std::string &a : args) {
                    on_sound.push_back(replace_all(a, path, sound_path));
                }
                r.out = beside_sound(r.out, replace_all(again(on_sound).out, sound_path, path));
            }
            transcript += transcript_entry(program, args, r);
        };
        auto zol2store = [&](const std::vector<std::string> &args) {
            run_result r = run(args);
            entry("zol2store", args, r, [](const std::vector<std::string> &a) { return run(a); });
            return r;
        };
        run_result check = zol2store({"check", path});
        run_result keys = zol2store({"keys", path});
        run_result diff = zol2store({"diff", path, path});
        run_result print = zol2store({"print", path});
        // stat names no entry: only its whole output and status are compared.
        run_result stat = zol2store({"stat", path});
        run_result get = zol2store({"get", path, c.damaged_key});
        zol2store({"get", path, c.later_key});
        // The seam's walk, through the real zol2dump; -t for its token view.
        std::vector<run_result> dumps;
        std::vector<std::vector<std::string>> dump_args = {{"-u", "nonvolatile:" + path}};
        if (c.desc.rfind("kind rux", 0) == 0) {
            dump_args.push_back({"-t", "-u", "nonvolatile:" + path});
        }
        for (const std::vector<std::string> &args : dump_args) {
            dumps.push_back(zol2test::run_tool(dir, args));
            entry("zol2dump", args, dumps.back(),
                  [&](const std::vector<std::string> &a) { return zol2test::run_tool(dir, a); });
        }
        transcript = replace_all(transcript, path, "@S@");
        EXPECT_EQ(read_bytes(path), b) << "a reader changed the store";

        for (const run_result *r : {&check, &keys, &print, &stat, &get}) {
            EXPECT_EQ(r->status, 1);
        }
        EXPECT_EQ(diff.status, 2);
        const std::string walk_seen = c.walk_seen != nullptr ? c.walk_seen : c.seen;
        // get names the key it was given, so only the code's text is its own.
        const std::string text = std::string(c.seen).substr(std::string(c.seen).rfind(": ") + 2);
        const std::pair<const char *, std::string> seen[] = {
            {"check", damage_named(check.out)},
            {"keys", damage_named(keys.err)},
            {"diff", damage_named(diff.err)},
            {"print", damage_named(print.err)},
        };
        for (const auto &[reader, named] : seen) {
            EXPECT_EQ(named, std::string(reader) == "keys" ? walk_seen : c.seen) << reader;
        }
        EXPECT_EQ(get.err.substr(get.err.rfind(": ") + 2), text + "\n");
        // A shared database's merged view (-u) shows no failure rows; its token
        // view (-t) does. A failed open reads the same in both.
        const bool merged_silent =
            c.desc.rfind("kind rux", 0) == 0 && walk_seen.rfind("header", 0) != 0;
        EXPECT_EQ(dump_damage_named(dumps.front().out), merged_silent ? "" : walk_seen);
        EXPECT_EQ(dump_damage_named(dumps.back().out), walk_seen);
        const std::string golden = std::string(ZOL2_READERS_GOLDEN) + "/" + c.name + ".txt";
        if (std::getenv("ZOL2_UPDATE_GOLDEN") != nullptr) {
            write_file(golden, transcript);
        }
        EXPECT_EQ(transcript, read_file(golden));
    }
}

// diff --walk compares what zol2dump shows: a view merged over its base.
TEST(Zol2storeDiff, WalkComparesStoresAsTheDumperShowsThem) {
    scratch_dir dir;
    std::string view = dir / "view";
    build(std::string(view_store_desc) + "end 6\n", view);
    // The real capture: zol2dump's walk of the view store, loaded.
    run_result dump = zol2test::run_tool(dir, {"-u", "nonvolatile:" + view});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::string capture = dir / "capture";
    run_result loaded = run({"load", "-", capture}, dump.out);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    run_result same = run({"diff", "--walk", view, capture});
    EXPECT_EQ(same.out, "# added 0 removed 0 changed 0 deleted 0 revived 0 damaged 0\n");
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(same.status, 0);
    run_result same_json = run({"diff", "--walk", "--json", view, capture});
    EXPECT_EQ(same_json.out, replace_all("{\"a\": \"@D@/view\", \"b\": \"@D@/capture\", "
                                         "\"header\": [], \"changes\": [], \"added\": 0, "
                                         "\"removed\": 0, \"changed\": 0, \"deleted\": 0, "
                                         "\"revived\": 0, \"damaged\": 0, \"same\": true}\n",
                                         "@D@", dir.path()));
    EXPECT_EQ(same_json.err, "");
    EXPECT_EQ(same_json.status, 0);
    // The structural diff sees a view against a flat store, which --walk is for.
    run_result structural = run({"diff", view, capture});
    EXPECT_EQ(structural.out,
              "-view\n-entry \"b/replaced\" \"base\"\n+entry \"b/replaced\" \"view\"\n"
              "-entry \"c/removed\" x:c0ffee\n+deleted \"c/removed\"\n"
              "+entry \"d/view-only\" x:deadbeef\n view\n-entry \"b/replaced\" \"view\"\n"
              "-deleted \"c/removed\"\n-entry \"d/view-only\" x:deadbeef\n"
              "# added 1 removed 3 changed 1 deleted 1 revived 0 damaged 0\n");
    EXPECT_EQ(structural.err, "");
    EXPECT_EQ(structural.status, 1);
    struct {
        const char *name;
        const char *desc;
        const char *out;
        int status;
    } cases[] = {
        {"one view entry changed",
         "kind kv\nentry \"a/base-only\" x:01\nentry \"b/replaced\" \"other\"\n"
         "deleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 4\n",
         "-entry \"b/replaced\" \"view\"\n+entry \"b/replaced\" \"other\"\n"
         "# added 0 removed 0 changed 1 deleted 0 revived 0 damaged 0\n",
         1},
        {"the base entry the view hides",
         "kind kv\nentry \"a/base-only\" x:01\nentry \"b/replaced\" \"base\"\n"
         "deleted \"c/removed\"\nentry \"d/view-only\" x:deadbeef\nend 4\n",
         "-entry \"b/replaced\" \"view\"\n+entry \"b/replaced\" \"base\"\n"
         "# added 0 removed 0 changed 1 deleted 0 revived 0 damaged 0\n",
         1},
        {"the deleted entry live",
         "kind kv\nentry \"a/base-only\" x:01\nentry \"b/replaced\" \"view\"\n"
         "entry \"c/removed\" x:c0ffee\nentry \"d/view-only\" x:deadbeef\nend 4\n",
         "-deleted \"c/removed\"\n+entry \"c/removed\" x:c0ffee\n"
         "# added 0 removed 0 changed 0 deleted 0 revived 1 damaged 0\n",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string other = dir / c.name;
        build(c.desc, other);
        run_result r = run({"diff", "--walk", view, other});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
