// Writers that cannot be half-killed: a write past the file size limit is an
// ordinary failure, SIGINT, SIGTERM and SIGHUP during a write remove the
// temporary file before they take effect, and temporary names are short,
// fixed and removed once their writer is gone. Each case that could end a
// process runs in a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_codes.h"
#include "host_faults.h"
#include "host_io.h"
#include "nimr.h"
#include "store_desc.h"
#include "store_file.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;

namespace {

// Big enough that no limit below lets it through.
const std::string big_desc = "kind kv\nparams 1 2 3 4\nentry \"k\" fill:200000:42\n";

// Puts the plain file calls back however a case ends.
struct io_restored {
    io_restored() = default;
    io_restored(const io_restored &) = delete;
    io_restored &operator=(const io_restored &) = delete;
    ~io_restored() {
        zol2host::io = zol2host::system_io;
    }
};

struct child_result {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;
    std::string text;  // what fn returned
};

// Runs fn in a forked child; what it returns comes back through a pipe.
child_result in_child(const std::function<std::string()> &fn) {
    child_result r;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = fn();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        r.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

std::string disposition(int sig) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) {
        return "default";
    }
    return sa.sa_handler == SIG_IGN ? "ignored" : "handler";
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) {
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

zol2_err build_from(const std::string &desc, const std::string &path) {
    std::FILE *in = ::fmemopen(const_cast<char *>(desc.data()), desc.size(), "r");
    zol2host::store_desc d;
    std::string error;
    bool ok = zol2host::parse_desc(in, "test", &d, &error);
    std::fclose(in);
    return ok ? zol2host::build_store(d, path) : ZH_BAD_ARG;
}

// The three writers of the library, each writing the big store into dir:
// the snapshot copy, the builder, and the load into the volatile stores
// (which replaces the volatile store `shm_name`).
struct writers {
    scratch_dir dir;
    std::string shm_name = "zol2host-writer-" + std::to_string(::getpid());
    std::string shm = "/dev/shm/" + shm_name;

    writers() {
        build(big_desc, dir / "src");
        ::mkdir((dir / "load").c_str(), 0700);
        build(big_desc, dir / "load/" + shm_name);
    }
    ~writers() {
        ::unlink(shm.c_str());
    }
    writers(const writers &) = delete;
    writers &operator=(const writers &) = delete;

    zol2_err snapshot() const {
        zol2_err err = 0;
        zol2_handle src = zol2_open(("readonly:" + (dir / "src")).c_str(), ZOL2_OPEN_READ, 1,
                                    nullptr, nullptr, &err);
        if (err == 0) {
            err = snapshot_copy(src, "nonvolatile:" + (dir / "copy"));
            zol2_close(src);
        }
        return err;
    }
    zol2_err builder() const {
        return build_from(big_desc, dir / "built");
    }
    zol2_err load() const {
        int32_t count = -1;
        zol2_err err = zol2_snapshot_all_file2kernel((dir / "load").c_str(), &count);
        // One store to load: loaded with success, or not with a failure.
        return count == (err == 0 ? 1 : 0) ? err : -1;
    }
    // The old volatile store, put back before each case.
    void reset_shm() const {
        ::unlink(shm.c_str());
        build("kind volatile\nentry \"old\" \"store\"\n", shm);
    }
    // What the writers leave: the scratch directory, and the volatile store.
    std::string left() const {
        return joined(list_dir(dir.path())) + " | " + printed(shm);
    }
};

const std::string untouched =
    "load src | kind volatile\nparams 8 32 0x1e0000 0\nentry \"old\" \"store\"\nend 1\n";

struct writer_case {
    const char *name;
    zol2_err (writers::*write)() const;
};

const writer_case all_writers[] = {
    {"snapshot copy", &writers::snapshot},
    {"builder", &writers::builder},
    {"load into the volatile stores", &writers::load},
};

// Under a file size limit each writer fails with its code and leaves
// nothing; it is not killed, and SIGXFSZ is as it was afterwards.
TEST(Limits, AWritePastTheFileSizeLimitFailsAndLeavesNothing) {
    writers w;
    for (const writer_case &c : all_writers) {
        SCOPED_TRACE(c.name);
        w.reset_shm();
        child_result r = in_child([&] {
            struct rlimit lim {};
            lim.rlim_cur = lim.rlim_max = rlim_t{64} * 1024;
            ::setrlimit(RLIMIT_FSIZE, &lim);
            zol2_err err = (w.*c.write)();
            return std::string(nimr2str(err)) + ", SIGXFSZ " + disposition(SIGXFSZ) +
                   ", temporary files: " + joined(temp_files_of(w.dir.path(), ::getpid())) +
                   joined(temp_files_of("/dev/shm", ::getpid()));
        });
        EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, "file size limit reached, SIGXFSZ default, temporary files: ");
        EXPECT_EQ(w.left(), untouched);
    }
}

int caught = 0;
extern "C" void count_signal(int) {
    ++caught;
}

// A signal in the middle of any writer removes the temporary file, then
// does what it did before the writer began: ends the process, or calls the
// program's own handler (the write then fails, its file gone), or nothing.
TEST(Signals, DuringAWriteTheTemporaryFileGoesFirst) {
    enum class before { fatal, handled, ignored };
    struct {
        const char *name;
        before was;
    } dispositions[] = {
        {"default", before::fatal}, {"own handler", before::handled}, {"ignored", before::ignored}};
    writers w;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto &d : dispositions) {
            for (const writer_case &c : all_writers) {
                SCOPED_TRACE(std::string(strsignal(sig)) + ", " + d.name + ", " + c.name);
                w.reset_shm();
                child_result r = in_child([&] {
                    struct sigaction sa {};
                    sa.sa_handler = d.was == before::fatal     ? SIG_DFL
                                    : d.was == before::ignored ? SIG_IGN
                                                               : count_signal;
                    sigemptyset(&sa.sa_mask);
                    ::sigaction(sig, &sa, nullptr);
                    zol2test::host_faults installed;
                    installed.raise_instead(sig);
                    zol2test::faults().arm("pwrite", 2);  // the file has bytes by then
                    zol2_err err = (w.*c.write)();
                    if (d.was == before::ignored) {
                        // Nothing to undo: the write went through. Put the
                        // place back as it was for the next case.
                        ::unlink((w.dir / "copy").c_str());
                        ::unlink((w.dir / "built").c_str());
                        w.reset_shm();
                    }
                    return std::string(nimr2str(err)) + ", caught " + std::to_string(caught) +
                           ", after: " + disposition(sig) +
                           ", temporary files: " + joined(temp_files_of(w.dir.path(), ::getpid())) +
                           joined(temp_files_of("/dev/shm", ::getpid()));
                });
                if (d.was == before::fatal) {
                    EXPECT_EQ(r.signal, sig) << r.text;
                    EXPECT_EQ(r.text, "");
                } else {
                    EXPECT_EQ(r.signal, 0);
                    EXPECT_EQ(r.text,
                              d.was == before::ignored
                                  ? "success, caught 0, after: ignored, temporary files: "
                                  : "i/o error, caught 1, after: handler, temporary files: ");
                }
                EXPECT_EQ(w.left(), untouched);
            }
        }
    }
}

// Any target name the file system takes can be written: the temporary name
// beside it is 26 bytes, whatever the target is called.
TEST(TemporaryNames, ShortAndOfFixedLengthForAnyTargetName) {
    static std::vector<std::string> created;
    struct recording_io {
        static int open(const char *p, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0) {
                const char *slash = std::strrchr(p, '/');
                created.emplace_back(slash != nullptr ? slash + 1 : p);
            }
            return zol2host::system_io.open(p, flags, mode);
        }
    };
    scratch_dir dir;
    build("kind kv\nentry \"k\" \"v\"\ndeleted \"gone\"\n", dir / "src");
    std::string expected = printed(dir / "src");
    char own[32];
    std::snprintf(own, sizeof own, ".zol2tmp-%08lx-", static_cast<long>(::getpid()));
    io_restored restore;
    zol2host::io.open = recording_io::open;
    for (size_t len : {1u, 100u, 230u, 243u, 250u, 255u}) {
        std::string name(len, 'n');
        SCOPED_TRACE(len);
        created.clear();
        zol2_err err = 0;
        zol2_handle src = zol2_open(("readonly:" + (dir / "src")).c_str(), ZOL2_OPEN_READ, 1,
                                    nullptr, nullptr, &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(snapshot_copy(src, "nonvolatile:" + (dir / name)), 0);
        zol2_close(src);
        EXPECT_EQ(printed(dir / name), expected);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].size(), zol2host::temp_name_size);
        EXPECT_EQ(created[0].substr(0, 18), own);
        EXPECT_TRUE(zol2host::is_temp_name(created[0].c_str())) << created[0];
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{name, "src"}));
        ::unlink((dir / name).c_str());
    }
}

// A writer killed outright (SIGKILL) cannot remove its temporary file; the
// next writer into that directory does, once no process has that pid. A
// live writer's file, and anything not named exactly so, stays.
TEST(TemporaryNames, TheNextWriterRemovesThoseOfGoneWriters) {
    scratch_dir dir;
    build("kind kv\nentry \"k\" \"v\"\n", dir / "src");
    pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    auto temp = [](unsigned long pid, const char *word) {
        char name[64];
        std::snprintf(name, sizeof name, ".zol2tmp-%08lx-%s", pid, word);
        return std::string(name);
    };
    const std::vector<std::string> gone = {
        temp(static_cast<unsigned long>(dead), "00000001"),
        // This process, but no writer of it holds the file: a pid reused.
        temp(static_cast<unsigned long>(::getpid()), "00000003"),
    };
    std::vector<std::string> kept = {
        temp(1, "00000002"),             // pid 1 is alive
        temp(0xffffffffUL, "00000004"),  // no pid at all; never kill(-1, 0)
        temp(0, "00000005"),
        temp(static_cast<unsigned long>(dead), "0000001"),    // one digit short
        temp(static_cast<unsigned long>(dead), "0000001A"),   // upper case
        temp(static_cast<unsigned long>(dead), "000000011"),  // one too many
        ".src.tmp.123.0",
        "zol2tmp-00000001-00000001",
    };
    for (const std::string &name : gone) {
        write_file(dir / name, "x");
    }
    for (const std::string &name : kept) {
        write_file(dir / name, "x");
    }
    zol2_err err = 0;
    zol2_handle src =
        zol2_open(("readonly:" + (dir / "src")).c_str(), ZOL2_OPEN_READ, 1, nullptr, nullptr, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(snapshot_copy(src, "nonvolatile:" + (dir / "copy")), 0);
    zol2_close(src);
    kept.insert(kept.end(), {"copy", "src"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(list_dir(dir.path()), kept);
}

// Writers only ever make regular files of their own, and the directory may
// be shared with other users (/dev/shm): a link, FIFO, socket or directory
// with a gone writer's name is not one of its files, nor is another user's
// file, and a link is never followed to what it names.
TEST(TemporaryNames, TheCleanupRemovesOnlyRegularFilesOfItsOwnUser) {
    scratch_dir dir;
    pid_t dead = ::fork();
    if (dead == 0) {
        ::_exit(0);
    }
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    auto temp = [&dir, dead](const char *word) {
        char name[64];
        std::snprintf(name, sizeof name, ".zol2tmp-%08lx-%s", static_cast<unsigned long>(dead),
                      word);
        return dir / name;
    };
    write_file(dir / "precious", "x");
    write_file(temp("00000001"), "x");
    ASSERT_EQ(::symlink((dir / "precious").c_str(), temp("00000002").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "none").c_str(), temp("00000003").c_str()), 0);
    ASSERT_EQ(::mkfifo(temp("00000004").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = temp("00000005");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(sock);
    ASSERT_EQ(::mkdir(temp("00000006").c_str(), 0700), 0);
    // Only root can give a file to another user.
    bool root = ::geteuid() == 0;
    if (root) {
        write_file(temp("00000007"), "x");
        ASSERT_EQ(::chown(temp("00000007").c_str(), 65534, 65534), 0);
    }
    build("kind kv\nentry \"k\" \"v\"\n", dir / "copy");
    std::vector<std::string> left = list_dir(dir.path());
    std::vector<std::string> kept = {"copy", "precious"};
    for (const char *word : {"00000002", "00000003", "00000004", "00000005", "00000006"}) {
        kept.push_back(temp(word).substr(dir.path().size() + 1));
    }
    if (root) {
        kept.push_back(temp("00000007").substr(dir.path().size() + 1));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_file(dir / "precious"), "x");
}

}  // namespace
