// A snapshot copy (-S) loses nothing: an existing target is refused and
// keeps its bytes; a failure at any step of the copy leaves neither a target
// nor a temporary file and the tool says the copy failed; a copy killed at
// any point leaves no target or a complete one; a full file system fails
// cleanly.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "host_codes.h"
#include "host_faults.h"
#include "nimr.h"
#include "out.h"
#include "zol2dump.h"

using namespace zol2test;

namespace {

const char *const source_description =
    "kind kv\nparams 1 2 3 4\nentry \"abc\" x:00010203040506070809\ndeleted \"gone\"\n"
    "entry \"k\" fill:3000:6b\n";

const std::string zero_summary = "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n";

// How many times each system call stands in an strace log, which is then
// removed.
std::map<std::string, int> count_calls(const std::string &log) {
    std::map<std::string, int> count;
    std::string text = read_file(log);
    std::remove(log.c_str());
    std::regex call_re(R"(^(?:\d+\s+)?([a-z0-9_]+)\()");
    for (size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
        std::smatch m;
        std::string line = text.substr(b, e - b);
        if (std::regex_search(line, m, call_re)) {
            ++count[m[1]];
        }
    }
    return count;
}

std::string copy_failed_pattern(const std::string &target) {
    std::string quoted = std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return "dump_zol2: creating " + quoted + "\ndump_zol2: snapshot to " + quoted +
           " failed\\. \\[[^\\]\\n]+\\]\n" +
           "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n";
}

class Snapshot : public ::testing::Test {
   protected:
    void SetUp() override {
        source = dir / "source";
        build_store(source_description, source);
        ASSERT_FALSE(HasFatalFailure());
        run_result r = dump({"-u", "nonvolatile:" + source});
        ASSERT_EQ(r.status, 0);
        source_dump = r.out;
    }

    scratch_dir dir;
    std::string source;
    std::string source_dump;
};

// ---- the tool in process, with the host library's file calls failing ----

void reset_tool() {
    reset_tool_globals();
    app = "zol2dump";
}

// dump_zol as main runs it.
std::string tool_copy(const std::string &from, const std::string &to) {
    reset_tool();
    uri = from.c_str();
    snapshot_uri = to.c_str();
    return stdout_of([] { dump_zol(uri); }, out_flush);
}

}  // namespace

TEST_F(Snapshot, ExistingTargetIsRefusedAndKeepsItsBytes) {
    std::string other = dir / "other";
    build_store("kind kv\nentry \"x\" \"y\"\n", other);
    ASSERT_FALSE(HasFatalFailure());
    std::string plain = dir / "plain";
    write_file(plain, "precious bytes, not a store\n");
    for (const std::string &target : {other, plain}) {
        SCOPED_TRACE(target);
        struct timespec times[2] = {{1000000000, 1}, {1000000000, 1}};
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        const std::string bytes = read_file(target);
        const struct stat before = stat_of(target);
        std::vector<std::string> names = list_dir(dir.path());
        std::string t = "nonvolatile:" + target;
        run_result r = dump({"-u", "nonvolatile:" + source, "-S", t});
        EXPECT_EQ(r.status, 0);
        // The target's open is refused, and the line says why.
        EXPECT_EQ(r.out, "dump_zol2: creating " + t + "\ndump_zol2: snapshot to " + t +
                             " failed. [" + nimr2str(ZH_EXISTS) + "]\n" + zero_summary);
        EXPECT_EQ(read_file(target), bytes);
        EXPECT_TRUE(same_mtime(before, stat_of(target)));
        EXPECT_EQ(list_dir(dir.path()), names);
    }
}

TEST_F(Snapshot, ACompleteCopyDumpsLikeItsSource) {
    std::string target = dir / "copy";
    std::string t = "nonvolatile:" + target;
    run_result r = dump({"-u", "nonvolatile:" + source, "-S", t});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dump_zol2: creating " + t + "\n" + zero_summary);
    EXPECT_EQ(dump({"-u", t}).out, source_dump);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"copy", "source"}));
}

// Each file system call of the copy fails in turn, at each of its uses.
TEST_F(Snapshot, EachFailingStepLeavesNothingBehind) {
    std::string from = "nonvolatile:" + source;
    zol2test::host_faults installed;
    std::string target = dir / "copy";
    std::string out = tool_copy(from, "nonvolatile:" + target);
    ASSERT_EQ(out, "dump_zol2: creating nonvolatile:" + target + "\n" + zero_summary);
    ASSERT_EQ(dump({"-u", "nonvolatile:" + target}).out, source_dump);
    std::remove(target.c_str());
    const std::map<std::string, int> uses = faults().calls();
    ASSERT_GT(uses.count("open"), 0u);

    size_t injected = 0;
    for (const auto &[call, n] : uses) {
        for (int at = 1; at <= n; ++at) {
            SCOPED_TRACE(call + " #" + std::to_string(at));
            faults().arm(call, at);
            out = tool_copy(from, "nonvolatile:" + target);
            EXPECT_TRUE(faults().fired());
            ++injected;
            EXPECT_TRUE(
                std::regex_match(out, std::regex(copy_failed_pattern("nonvolatile:" + target))))
                << shown(out);
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"source"});
            std::remove(target.c_str());
        }
    }
    std::printf("faults injected into snapshot copies: %zu\n", injected);
    for (const auto &[call, n] : uses) {
        std::printf("  %s: %d\n", call.c_str(), n);
    }
}

// SIGKILL on entry to each system call of a copy, one run per call.
TEST_F(Snapshot, KilledAtAnyPointLeavesNoTargetOrACompleteOne) {
    if (emulated()) {
        GTEST_SKIP() << "strace would stop the emulator's own calls, not the tool's";
    }
    const std::string calls =
        "openat,write,pwrite64,fsync,fdatasync,link,linkat,rename,renameat,renameat2,unlink,"
        "unlinkat,close,ftruncate,fallocate";
    std::string target = dir / "copy";
    std::string t = "nonvolatile:" + target;
    std::string log = dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + ".log";
    std::vector<std::string> tool = command_of(zol2dump_exe());
    auto traced = [&](std::vector<std::string> strace_args) {
        std::vector<std::string> cmd = {ZOL2_STRACE, "-f", "-qq"};
        cmd.insert(cmd.end(), strace_args.begin(), strace_args.end());
        cmd.insert(cmd.end(), tool.begin(), tool.end());
        cmd.insert(cmd.end(), {"-u", "nonvolatile:" + source, "-S", t});
        return run(cmd, traced_options());
    };
    run_result plain = traced({"-o", log, "-e", "trace=" + calls});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::map<std::string, int> count = count_calls(log);
    std::remove(target.c_str());
    size_t kills = 0, none = 0, complete = 0, leftovers = 0, removed = 0;
    for (const auto &[call, n] : count) {
        for (int at = 1; at <= n; ++at) {
            SCOPED_TRACE(call + " #" + std::to_string(at));
            run_result r = traced({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                                   "inject=" + call + ":signal=KILL:when=" + std::to_string(at)});
            ++kills;
            if (exists(target)) {
                ++complete;
                EXPECT_EQ(dump({"-u", t}).out, source_dump) << "a target that is not a full copy";
                std::remove(target.c_str());
            } else {
                ++none;
            }
            // A temporary file may stay after a kill (a killed process can
            // remove nothing); it is known by its name, and the next copy
            // into the directory removes it.
            std::vector<std::string> left = list_dir(dir.path());
            if (left != std::vector<std::string>{"source"}) {
                ++leftovers;
                ASSERT_EQ(left.size(), 2u);
                EXPECT_TRUE(
                    std::regex_match(left[0], std::regex(R"(\.zol2tmp-[0-9a-f]{8}-[0-9a-f]{8})")))
                    << left[0];
                std::string next = "nonvolatile:" + (dir / "next");
                EXPECT_EQ(dump({"-u", "nonvolatile:" + source, "-S", next}).out,
                          "dump_zol2: creating " + next + "\n" + zero_summary);
                if (list_dir(dir.path()) == std::vector<std::string>{"next", "source"}) {
                    ++removed;
                }
                std::remove((dir / "next").c_str());
            }
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"source"});
        }
    }
    EXPECT_GT(kills, 5u);
    EXPECT_EQ(removed, leftovers);
    std::printf(
        "copies killed: %zu (no target %zu, complete target %zu, temporary files left %zu, "
        "removed by the next copy %zu)\n",
        kills, none, complete, leftovers, removed);
}

TEST_F(Snapshot, CopyIntoAFullFileSystemFailsCleanly) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
        run({"unshare", "-m", "true"}).status != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m) for a tmpfs";
    }
    std::string big = dir / "big";
    build_store("kind kv\nentry \"k\" fill:200000:42\n", big);
    ASSERT_FALSE(HasFatalFailure());
    std::string mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 3\n"
        "\"$@\"\n"
        "echo \"-- left: $(ls -A \"$0\")\"\n";
    struct {
        std::string store;
        std::string expected_left;
    } cases[] = {{big, "-- left: \n"}, {source, "-- left: copy\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store);
        std::string t = "nonvolatile:" + mnt + "/copy";
        std::vector<std::string> cmd = {"unshare", "-m", "sh", "-c", script, mnt};
        std::vector<std::string> tool = command_of(zol2dump_exe());
        cmd.insert(cmd.end(), tool.begin(), tool.end());
        cmd.insert(cmd.end(), {"-u", "nonvolatile:" + c.store, "-S", t});
        run_result r = run(cmd);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t left_at = r.out.rfind("-- left:");
        ASSERT_NE(left_at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(left_at), c.expected_left);
        std::string tool_out = r.out.substr(0, left_at);
        if (c.store == big) {
            EXPECT_TRUE(std::regex_match(tool_out, std::regex(copy_failed_pattern(t))))
                << shown(tool_out);
        } else {
            EXPECT_EQ(tool_out, "dump_zol2: creating " + t + "\n" + zero_summary);
        }
    }
}

namespace {

// cmd run with its file size limit set to `blocks` of the shell's ulimit
// (512 bytes for dash, 1024 for bash): setrlimit(RLIMIT_FSIZE) in the
// forked shell, inherited by the program it execs.
std::vector<std::string> under_file_limit(int blocks, const std::vector<std::string> &cmd) {
    std::vector<std::string> out = {
        "sh", "-c", "ulimit -f " + std::to_string(blocks) + " || exit 3; exec \"$@\"", "sh"};
    out.insert(out.end(), cmd.begin(), cmd.end());
    return out;
}

std::vector<std::string> with(std::vector<std::string> cmd, const std::vector<std::string> &args) {
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

}  // namespace

// A file size limit makes a write fail, not the writer die: the tool prints
// its failure line and the summary (the buffered creating line included),
// zol2store exits 1 with a message, and nothing is left beside the source.
TEST_F(Snapshot, AFileSizeLimitIsAFailureNotADeath) {
    std::string target = dir / "copy";
    std::string t = "nonvolatile:" + target;
    std::string big_description = "kind kv\nentry \"k\" fill:4000:6b\nend 1\n";
    struct {
        const char *name;
        std::vector<std::string> cmd;
        run_options opt;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"-S",
         with(command_of(zol2dump_exe()), {"-u", "nonvolatile:" + source, "-S", t}),
         {},
         "dump_zol2: creating " + t + "\ndump_zol2: snapshot to " + t +
             " failed. [file size limit reached]\n" + zero_summary,
         "",
         0},
        {"zol2store build",
         with(command_of(zol2store_exe()), {"build", "-", target}),
         {},
         "",
         "zol2store: " + target + ": file size limit reached\n",
         1},
    };
    cases[1].opt.stdin_text = big_description;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run(under_file_limit(2, c.cmd), c.opt);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out) << shown(r.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"source"});
    }
}

// -Z under a file size limit: the load fails with its code in the completion
// line, and the volatile store it would have replaced stays. The fixed
// snapshot directory and /dev/shm are private tmpfs mounts here.
TEST_F(Snapshot, AFileSizeLimitFailsTheLoadIntoTheVolatileStores) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
        run({"unshare", "-m", "true"}).status != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    }
    std::string big = dir / "big";
    build_store("kind kv\nentry \"k\" fill:4000:6b\n", big);
    std::string old = dir / "old";
    build_store("kind volatile\nentry \"old\" \"store\"\n", old);
    ASSERT_FALSE(HasFatalFailure());
    const std::string script =
        "mount --make-rprivate / && mount -t tmpfs tmpfs /mnt && mount -t tmpfs tmpfs /dev/shm "
        "|| exit 3\n"
        "mkdir -p /mnt/zol/upgrade/snapshot && cp \"$0\" /mnt/zol/upgrade/snapshot/s && "
        "cp \"$1\" /dev/shm/s || exit 3\n"
        "shift\n"
        "(ulimit -f 2 && exec \"$@\" -Z)\n"
        "echo \"-- left: $(ls -A /dev/shm)\"\n"
        "exec \"$@\" -u volatile:s\n";
    std::vector<std::string> cmd = {"unshare", "-m", "sh", "-c", script, big, old};
    std::vector<std::string> tool = command_of(zol2dump_exe());
    cmd.insert(cmd.end(), tool.begin(), tool.end());
    run_result r = run(cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string old_dump = dump({"-u", "nonvolatile:" + old}).out;
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("do_file2kernel done\\. ec 3a24 cnt 0 time [0-9]+s\n-- left: s\n" +
                   std::regex_replace(old_dump, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"))))
        << shown(r.out);
}

// Long legal target names: the temporary name beside them is short.
TEST_F(Snapshot, TargetNamesUpToTheFileSystemLimit) {
    for (size_t len : {200u, 243u, 250u, 255u}) {
        SCOPED_TRACE(len);
        std::string t = "nonvolatile:" + (dir / std::string(len, 'n'));
        run_result r = dump({"-u", "nonvolatile:" + source, "-S", t});
        EXPECT_EQ(r.out, "dump_zol2: creating " + t + "\n" + zero_summary);
        // The tool cannot read such a name back (it refuses read-only names
        // past 254 characters); the builder's printer can.
        EXPECT_EQ(
            run(with(command_of(zol2store_exe()), {"print", dir / std::string(len, 'n')})).out,
            run(with(command_of(zol2store_exe()), {"print", source})).out);
        EXPECT_EQ(list_dir(dir.path()),
                  (std::vector<std::string>{std::string(len, 'n'), "source"}));
        std::remove((dir / std::string(len, 'n')).c_str());
    }
}

// A volatile target name that climbs out of the volatile directory creates
// nothing anywhere.
TEST_F(Snapshot, AVolatileTargetStaysInItsDirectory) {
    std::string t = "volatile:../.." + (dir / "escaped");
    run_result r = dump({"-u", "nonvolatile:" + source, "-S", t});
    EXPECT_EQ(r.out, "dump_zol2: creating " + t + "\ndump_zol2: snapshot to " + t + " failed. [" +
                         nimr2str(ZH_NAME_ESCAPES) + "]\n" + zero_summary);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"source"});
}

// SIGINT, SIGTERM and SIGHUP on entry to each system call of a copy, one run
// per call: the temporary file is gone whenever the signal ends the tool.
TEST_F(Snapshot, SignalsDuringACopyLeaveNoTemporaryFile) {
    if (emulated()) {
        GTEST_SKIP() << "strace would stop the emulator's own calls, not the tool's";
    }
    const std::string calls = "openat,write,pwrite64,fsync,link,unlink,close";
    std::string t = "nonvolatile:" + (dir / "copy");
    std::vector<std::string> tool = command_of(zol2dump_exe());
    auto traced = [&](std::vector<std::string> strace_args) {
        std::vector<std::string> cmd = {ZOL2_STRACE, "-f", "-qq", "-o", "/dev/null"};
        cmd.insert(cmd.end(), strace_args.begin(), strace_args.end());
        cmd.insert(cmd.end(), tool.begin(), tool.end());
        cmd.insert(cmd.end(), {"-u", "nonvolatile:" + source, "-S", t});
        return run(cmd, traced_options());
    };
    std::string log = dir.path() + ".calls";
    run_result plain = traced({"-o", log, "-e", "trace=" + calls});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::map<std::string, int> count = count_calls(log);
    std::remove((dir / "copy").c_str());
    size_t runs = 0, ended = 0, complete = 0;
    for (const char *sig : {"INT", "TERM", "HUP"}) {
        for (const auto &[call, n] : count) {
            for (int at = 1; at <= n; ++at) {
                SCOPED_TRACE(std::string(sig) + " at " + call + " #" + std::to_string(at));
                run_result r =
                    traced({"-e", "trace=" + call, "-e",
                            "inject=" + call + ":signal=" + sig + ":when=" + std::to_string(at)});
                ++runs;
                ended += r.signal != 0 ? 1 : 0;
                std::vector<std::string> left = list_dir(dir.path());
                if (exists(dir / "copy")) {
                    ++complete;
                    EXPECT_EQ(dump({"-u", t}).out, source_dump);
                    std::remove((dir / "copy").c_str());
                    left = list_dir(dir.path());
                }
                EXPECT_EQ(left, std::vector<std::string>{"source"});
            }
        }
    }
    EXPECT_GT(ended, 10u);
    std::printf("copies signalled: %zu (ended by the signal %zu, complete target %zu)\n", runs,
                ended, complete);
}

// -S of every key-value kind is the store itself: `zol2store print` of
// source and copy are the same bytes, and a view's copy is still a view
// with its base (-V and the merged walk dump as on the source), also when
// -V was given with -S. Shared-database stores are never copied by the
// tool: -S does not apply to them.
TEST_F(Snapshot, EveryKindCopiesWhole) {
    const std::string view =
        "kind kv\nparams 1 2 3 0x80000001\nentry \"if/eth0/mtu\" \"1500\"\n"
        "entry \"if/eth0/up\" \"1\"\nview\nentry \"if/eth0/mtu\" \"9000\"\ndeleted "
        "\"if/eth0/up\"\n";
    struct {
        const char *name;
        std::string description;
        const char *prefix;  // of both stores
        std::vector<std::string> options;
    } cases[] = {
        {"kv", source_description, "nonvolatile:", {}},
        {"volatile",
         "kind volatile\nparams 5 6 7 8\nentry \"k\" x:00ff\ndeleted \"d\"\n",
         "volatile:",
         {}},
        {"view", view, "nonvolatile:", {}},
        {"view, copied under -V", view, "nonvolatile:", {"-V"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir d;
        std::string from = d / "from";
        build_store(c.description, from);
        ASSERT_FALSE(HasFatalFailure());
        std::string src = c.prefix + from;
        std::string t = c.prefix + (d / "to");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-u", src, "-S", t});
        run_result r = dump(args);
        EXPECT_EQ(r.out, std::string(c.options.empty() ? "" : "view scope set successfully. 0\n") +
                             "dump_zol2: creating " + t + "\n" + zero_summary);
        run_result printed_from = run(with(command_of(zol2store_exe()), {"print", from}));
        ASSERT_EQ(printed_from.status, 0) << printed_from.err;
        EXPECT_EQ(run(with(command_of(zol2store_exe()), {"print", d / "to"})).out,
                  printed_from.out);
        for (const std::vector<std::string> &walk :
             {std::vector<std::string>{}, std::vector<std::string>{"-V"}}) {
            std::vector<std::string> on_source = walk;
            std::vector<std::string> on_copy = walk;
            on_source.insert(on_source.end(), {"-u", src});
            on_copy.insert(on_copy.end(), {"-u", t});
            EXPECT_EQ(dump(on_copy).out, dump(on_source).out) << (walk.empty() ? "" : "-V");
        }
    }
}
