// A dump changes nothing: for every combination of the options that only
// read (all but -S and -Z), each kind of store keeps its bytes and its
// modification time, is opened without write access, and dumps the same from
// a read-only mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace zol2test;

namespace {

// Builds one small store per table entry, runs the dump tool on it and checks the store from
// outside in three ways: its bytes and file metadata, an strace log of its opens, and its output
// from a read-only bind mount. The three tests walk the same table through kinds(), build each
// store with build_store and address it with uri_for. Only the first test runs the full option set
// from option_combinations(); the other two use short lists, since each of their runs also starts
// strace or a new mount namespace.
struct kind_case {
    // Doubles as the store's file name in the scratch directory and as the trace label, so it must
    // be unique in the table.
    const char *name;
    std::string description;
    bool is_volatile;
};

// The vector is static, so references to its elements stay valid and the first test can work out
// an element's index from its address.
const std::vector<kind_case> &kinds() {
    static const std::vector<kind_case> all = {
        {"kv",
         "kind kv\nentry \"abc\" x:00010203040506070809\ndeleted \"gone\"\nentry \"k\" \"v\"\n",
         false},
        {"kv_view",
         "kind kv\nentry \"a\" \"base\"\nentry \"b\" \"base\"\nview\nentry \"b\" \"view\"\n"
         "deleted \"a\"\n",
         false},
        {"volatile", "kind volatile\nentry \"k1\" \"v1\"\ndeleted \"k2\"\n", true},
        {"rux4", "kind rux4\ntoken 3 2\nkey \"abc\"\nversion 7 x:0102\nversion 9 deleted\n", false},
        {"rux5", "kind rux5\ntoken 1 1\nkey \"k\"\nversion 1 \"one\"\n", false},
    };
    return all;
}

// Every subset of the reading flags, each with and without a byte limit.
std::vector<std::vector<std::string>> option_combinations() {
    // The mask loop's 256 is two to the power of these eight flags; a flag added here needs both
    // that bound and the inner loop's 8 changed.
    const char *flags[] = {"-1", "-2", "-s", "-V", "-f", "-t", "-z", "-k"};
    std::vector<std::vector<std::string>> all;
    // Bit f of the mask selects flags[f]: mask 5 has bits 0 and 2 set and gives "-1 -s", then the
    // same again with "-b 3". Mask 0 without the limit is the plain dump, and the whole loop
    // yields 512 option lists.
    for (unsigned mask = 0; mask < 256; ++mask) {
        for (bool limit : {false, true}) {
            std::vector<std::string> opts;
            for (unsigned f = 0; f < 8; ++f) {
                if ((mask & (1u << f)) != 0) {
                    opts.push_back(flags[f]);
                }
            }
            if (limit) {
                opts.insert(opts.end(), {"-b", "3"});
            }
            all.push_back(opts);
        }
    }
    return all;
}

std::string uri_for(const kind_case &k, const std::string &path) {
    return (k.is_volatile ? "volatile:" : "nonvolatile:") + path;
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own scratch
// directory.
class NoChange : public ::testing::Test {
   protected:
    scratch_dir dir;
};

}  // namespace

TEST_F(NoChange, EveryReadingOptionCombinationLeavesBytesAndTime) {
    std::vector<std::vector<std::string>> combos = option_combinations();
    size_t runs = 0;
    for (const kind_case &k : kinds()) {
        SCOPED_TRACE(k.name);
        std::string path = dir / k.name;
        build_store(k.description, path);
        // A fatal assertion inside a helper returns only from that helper; this check stops the
        // test from going on without a usable store.
        ASSERT_FALSE(HasFatalFailure());
        const std::string bytes = read_file(path);
        // The time stamp must be in the past, or a write within the same
        // clock tick could go unseen.
        struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const struct stat before = stat_of(path);

        std::vector<std::vector<std::string>> cmds;
        for (const auto &opts : combos) {
            std::vector<std::string> c = opts;
            c.insert(c.end(), {"-u", uri_for(k, path)});
            cmds.push_back(c);
        }
        // The store is compared once, after the whole batch for its kind, so a mismatch below
        // names the kind but not the option list that caused it.
        std::vector<run_result> results = run_all(cmds);
        for (size_t i = 0; i < results.size(); ++i) {
            ASSERT_EQ(results[i].status, 0) << "signal " << results[i].signal;
            ASSERT_FALSE(results[i].out.empty());
        }
        runs += results.size();
        const struct stat after = stat_of(path);
        EXPECT_EQ(read_file(path), bytes);
        EXPECT_TRUE(same_mtime(before, after));
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(before.st_mode, after.st_mode);
        // Nothing new beside the store either.
        EXPECT_EQ(list_dir(dir.path()).size(), static_cast<size_t>(&k - &kinds()[0] + 1));
    }
    std::printf("dump runs that left their store unchanged: %zu\n", runs);
}

// Every open of the store file, by the tool and whatever the library does
// for it, asks for reading only.
TEST_F(NoChange, StoreIsOpenedReadOnly) {
    size_t opens = 0;
    for (const kind_case &k : kinds()) {
        SCOPED_TRACE(k.name);
        std::string path = dir / k.name;
        build_store(k.description, path);
        ASSERT_FALSE(HasFatalFailure());
        for (std::vector<std::string> opts : std::vector<std::vector<std::string>>{
                 {}, {"-f"}, {"-V"}, {"-t"}, {"-f", "-V", "-k"}}) {
            std::string log = dir / "strace.log";
            // The "-f" here belongs to strace and makes it follow child processes; strace stops
            // reading its own options at the tool's command, so a later "-f" from opts reaches the
            // tool.
            std::vector<std::string> cmd = {ZOL2_STRACE,
                                            "-f",
                                            "-qq",
                                            "-o",
                                            log,
                                            "-e",
                                            "trace=open,openat,openat2,creat,truncate"};
            std::vector<std::string> tool = command_of(zol2dump_exe());
            cmd.insert(cmd.end(), tool.begin(), tool.end());
            cmd.insert(cmd.end(), opts.begin(), opts.end());
            cmd.insert(cmd.end(), {"-u", uri_for(k, path)});
            run_result r = run(cmd, traced_options());
            ASSERT_EQ(r.status, 0) << r.err;
            std::string text = read_file(log);
            std::remove(log.c_str());
            size_t seen = 0;
            // Splits the log at newlines; text after the last newline would be dropped, so "a\nb"
            // yields only "a".
            for (const std::string &line : [&] {
                     std::vector<std::string> lines;
                     size_t b = 0;
                     for (size_t e = text.find('\n'); e != std::string::npos;
                          b = e + 1, e = text.find('\n', b)) {
                         lines.push_back(text.substr(b, e - b));
                     }
                     return lines;
                 }()) {
                // strace prints path arguments in quotes, and including them demands the whole
                // path: a search for store "kv" does not match "kv_view".
                if (line.find("\"" + path + "\"") == std::string::npos) {
                    continue;
                }
                ++seen;
                EXPECT_NE(line.find("O_RDONLY"), std::string::npos) << line;
                for (const char *bad : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}) {
                    EXPECT_EQ(line.find(bad), std::string::npos) << line;
                }
                // truncate and creat take no open flags, so the loop over flag names cannot catch
                // them.
                EXPECT_EQ(line.find("truncate("), std::string::npos) << line;
                EXPECT_EQ(line.find("creat("), std::string::npos) << line;
            }
            // Without this check, a log that never mentions the store would pass, as none of the
            // expectations above would run.
            EXPECT_GT(seen, 0u) << "strace saw no open of the store:\n" << text;
            opens += seen;
        }
    }
    std::printf("opens of a store checked: %zu\n", opens);
}

// CI runs as root, for whom mode 0444 means nothing: a read-only bind mount
// in a private mount namespace does.
TEST_F(NoChange, DumpsTheSameFromAReadOnlyMount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed";
    }
    // Even root may be denied a new mount namespace, for instance in a container, so it is tried
    // with a harmless command first.
    run_result probe = run({"unshare", "-m", "true"});
    if (probe.status != 0) {
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    }
    // Run by sh -c with the directory as $0 and the tool with its arguments as "$@". The directory
    // is bound onto itself so that the remount makes just that mount read-only, and touch proves
    // it took effect. Exit codes 3 and 4 tell a failed setup apart, and exec makes the tool's own
    // status the result.
    const std::string script =
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 3\n"
        "if touch \"$0/probe\" 2>/dev/null; then echo 'mount is writable'; exit 4; fi\n"
        "exec \"$@\"\n";
    for (const kind_case &k : kinds()) {
        SCOPED_TRACE(k.name);
        std::string path = dir / k.name;
        build_store(k.description, path);
        ASSERT_FALSE(HasFatalFailure());
        for (std::vector<std::string> opts :
             std::vector<std::vector<std::string>>{{}, {"-f"}, {"-V"}, {"-t", "-k"}}) {
            std::vector<std::string> args = opts;
            args.insert(args.end(), {"-u", uri_for(k, path)});
            // The reference output comes from the same store while its directory is still
            // writable. The read-only mount exists only in the child's namespace, so later stores
            // can still be built here.
            run_result plain = dump(args);
            ASSERT_EQ(plain.status, 0);
            std::vector<std::string> cmd = {"unshare", "-m", "sh", "-c", script, dir.path()};
            std::vector<std::string> tool = command_of(zol2dump_exe());
            cmd.insert(cmd.end(), tool.begin(), tool.end());
            cmd.insert(cmd.end(), args.begin(), args.end());
            run_result ro = run(cmd);
            ASSERT_EQ(ro.status, 0) << ro.out << ro.err;
            EXPECT_EQ(ro.out, plain.out);
        }
    }
}
