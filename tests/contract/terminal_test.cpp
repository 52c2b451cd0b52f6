// Standard output on a terminal and on a pipe, watched while the tool waits
// inside a store call: a terminal has every line that has ended by then, a
// pipe has nothing until the buffer is written at exit, or until a fatal
// signal ends the tool, whose handler writes it then. A non-blocking pipe
// is waited for, a long message included. Dumps of several buffers into a
// pipe arrive as they would into a file, signals and a reader that goes
// included. A write that fails ends the writing, and the tool says so.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "tool.h"

namespace {

using zol2test::scratch_dir;

// Hang guards only: a passing run never waits this long, but an emulated
// build can take seconds to start.
constexpr long long start_guard_ms = 120000;
constexpr long long arrive_guard_ms = 10000;

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct running {
    pid_t pid = -1;
    int out = -1;  // our end of the tool's standard output
};

// Where the tool's standard output goes, and what it starts with.
struct start_options {
    enum class to { terminal, pipe, file } out = to::pipe;
    std::string file;          // for to::file
    bool nonblocking = false;  // the pipe made non-blocking, as another program may leave it
    bool ignore_sigint = false;
    bool ignore_sigpipe = false;
    int pipe_size = 0;             // the pipe grown to this first; 0: as it comes
    bool filled = false;           // the (non-blocking) pipe filled up before the tool starts
    std::string exe;               // the program; empty: the tool on the double
    std::string err_file;          // standard error goes here; empty: this process's
    std::vector<std::string> env;  // NAME=VALUE for the program
    std::vector<std::string> args = {"-u", "volatile:z"};
};

// What a pipe made with filled = true holds before the tool writes.
constexpr char filler = '.';

start_options going_to(start_options::to out, bool nonblocking = false,
                       bool ignore_sigint = false) {
    start_options o;
    o.out = out;
    o.nonblocking = nonblocking;
    o.ignore_sigint = ignore_sigint;
    return o;
}

[[noreturn]] void exec_double(const scratch_dir &dir, const start_options &opt) {
    setenv("ZOL2_DOUBLE_SCRIPT", (dir / "script").c_str(), 1);
    setenv("ZOL2_DOUBLE_LOG", (dir / "log").c_str(), 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
    }
    if (opt.ignore_sigint) {
        signal(SIGINT, SIG_IGN);  // as `&` or nohup leave it
    }
    signal(SIGPIPE, opt.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (const std::string &setting : opt.env) {
        putenv(strdup(setting.c_str()));
    }
    if (!opt.err_file.empty()) {
        int fd = open(opt.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    std::vector<std::string> words =
        zol2test::command_of(opt.exe.empty() ? zol2test::double_exe() : opt.exe);
    words.insert(words.end(), opt.args.begin(), opt.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The double with its standard output on a new terminal (raw, so newlines
// stay newlines), on a pipe or on a file.
running start(const scratch_dir &dir, const start_options &opt = {}) {
    running r;
    if (opt.out == start_options::to::terminal) {
        termios raw{};
        cfmakeraw(&raw);
        r.pid = forkpty(&r.out, nullptr, &raw, nullptr);
        if (r.pid == 0) {
            exec_double(dir, opt);
        }
        return r;
    }
    int fds[2] = {-1, -1};
    if (opt.out == start_options::to::file) {
        fds[1] = open(opt.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (pipe(fds) != 0) {
        return r;
    }
    if (opt.nonblocking) {
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }
    if (opt.pipe_size > 0 && fcntl(fds[1], F_SETPIPE_SZ, opt.pipe_size) != opt.pipe_size) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (opt.filled) {
        const std::string block(4096, filler);
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
    }
    r.pid = fork();
    if (r.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        if (fds[0] >= 0) {
            close(fds[0]);
        }
        exec_double(dir, opt);
    }
    close(fds[1]);
    r.out = fds[0];
    return r;
}

// The FIFO opened for writing once the tool waits at it; -1 if it never does.
int reach_gate(const std::string &fifo) {
    for (long long end = now_ms() + start_guard_ms; now_ms() < end; usleep(2000)) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO) {
            return fd;
        }
    }
    return -1;
}

// What arrives on fd until want bytes are there, the writer is gone, or
// guard_ms pass. A terminal whose other side is closed reads as EIO.
std::string read_until(int fd, size_t want, long long guard_ms) {
    std::string got;
    long long end = now_ms() + guard_ms;
    while (got.size() < want) {
        long long left = end - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

const std::string entry_1 = "\nkey# 1 siz 3 valsiz 1\n61 62 63 \n\n76 \n";
const std::string rest =
    "\nkey# 2 siz 2 valsiz 1\n6b 32 \n\n77 \n"
    "\b# keys: 2 total_keys_size: 5 total_value_size: 2 deleted 0\n"
    "avg_key_size: 2 avg_val_size: 1 maxkey 3 maxval 1\n";

TEST(Terminal, LinesReachATerminalAsTheyEndAndAPipeAtExit) {
    struct {
        const char *label;
        bool terminal;
        std::string at_gate;  // the output while the tool waits for entry 2
    } cases[] = {
        {"terminal: the first entry is out before the second is asked for", true, entry_1},
        {"pipe: nothing is written before the end", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        const std::string fifo = dir / "gate";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        zol2test::write_file(dir / "script",
                             "zol2_get_zoltype type=1\nzol2_open handle=7\n"
                             "zol2_move2location\nzol2_getkey data=\"abc\"\n"
                             "zol2_getvalue data=\"v\"\n"
                             "zol2_move2location gate=" +
                                 fifo +
                                 "\nzol2_getkey data=\"k2\"\n"
                                 "zol2_getvalue data=\"w\"\n"
                                 "zol2_move2location ret=1\nzol2_close\n");
        running r = start(
            dir, going_to(c.terminal ? start_options::to::terminal : start_options::to::pipe));
        ASSERT_GT(r.pid, 0);
        ASSERT_GE(r.out, 0);
        int gate = reach_gate(fifo);
        EXPECT_GE(gate, 0) << "the tool never reached the second positioning";
        // The tool is blocked in the double: what it wrote is on its way. A
        // terminal may take a moment to pass it on; a pipe has it at once.
        std::string seen = read_until(r.out, c.at_gate.size(), c.terminal ? arrive_guard_ms : 0);
        if (gate >= 0) {
            close(gate);
        }
        EXPECT_EQ(seen, c.at_gate);
        std::string all = seen + read_until(r.out, std::string::npos, start_guard_ms);
        close(r.out);
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(all, entry_1 + rest);
    }
}

// The pipe the tool writes into is grown to 1 MiB where the system lets any
// user do so (pipe-max-size), so the tool does not wait on the reader after
// every buffer; where the system will not, it stays as it was.
TEST(Terminal, APipeIsGrownToOneMebibyte) {
    constexpr int grown = 1 << 20;
    long max_size = 0;
    {
        FILE *f = fopen("/proc/sys/fs/pipe-max-size", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fscanf(f, "%ld", &max_size), 1);
        fclose(f);
    }
    scratch_dir dir;
    zol2test::write_file(dir / "script",
                         "zol2_get_zoltype type=1\nzol2_open handle=7\n"
                         "zol2_move2location\nzol2_getkey data=\"abc\"\n"
                         "zol2_getvalue data=\"v\"\n"
                         "zol2_move2location ret=1\nzol2_close\n");
    running r = start(dir);
    ASSERT_GT(r.pid, 0);
    ASSERT_GE(r.out, 0);
    int before = fcntl(r.out, F_GETPIPE_SZ);
    std::string all = read_until(r.out, std::string::npos, start_guard_ms);
    int status = 0;
    ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
    // Our end keeps the pipe, so its size is still there to read.
    int after = fcntl(r.out, F_GETPIPE_SZ);
    close(r.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(all, entry_1 +
                       "\b# keys: 1 total_keys_size: 3 total_value_size: 1 deleted 0\n"
                       "avg_key_size: 3 avg_val_size: 1 maxkey 3 maxval 1\n");
    bool may_grow = max_size >= grown || geteuid() == 0;
    EXPECT_EQ(after, may_grow ? grown : before) << "pipe-max-size " << max_size;
}

// An AddressSanitizer build hands a fault on to the sanitizer after the
// tool's handler has written the buffer: the process then ends with the
// sanitizer's report and status instead of by the signal itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool asan_build = true;
#elif defined(__has_feature)
constexpr bool asan_build = __has_feature(address_sanitizer);
#else
constexpr bool asan_build = false;
#endif

void expect_ended_by(int status, int sig) {
    if (asan_build && sig == SIGSEGV && WIFEXITED(status)) {
        EXPECT_NE(WEXITSTATUS(status), 0);
        return;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
}

// The walk's lines for entry n, key "k<n>", of a value of len zero bytes
// (len a multiple of 8).
std::string zero_entry(int n, size_t len) {
    std::string out = "\nkey# " + std::to_string(n) + " siz 2 valsiz " + std::to_string(len) +
                      "\n6b 3" + std::to_string(n) + " \n\n";
    for (size_t i = 0; i < len / 8; i++) {
        out += "00 00 00 00 00 00 00 00 \n";
    }
    return out + "\n";
}

std::string zero_entries_script(int count, size_t len) {
    std::string script;
    for (int n = 1; n <= count; n++) {
        script += "zol2_move2location\nzol2_getkey data=\"k" + std::to_string(n) +
                  "\"\nzol2_getvalue len=" + std::to_string(len) + "\n";
    }
    return script;
}

std::string zero_entries(int count, size_t len) {
    std::string out;
    for (int n = 1; n <= count; n++) {
        out += zero_entry(n, len);
    }
    return out;
}

const std::string kv_open = "zol2_get_zoltype type=1\nzol2_open handle=7\n";

// A fault inside the library or inside the tool: what was committed before
// it reaches the pipe whole, and the process still dies by SIGSEGV.
TEST(FatalSignal, AFaultStillDeliversWhatWasPrinted) {
    struct {
        const char *label;
        std::string script;
        std::string out;
    } cases[] = {
        {"a crash inside the library at the third value read",
         kv_open + zero_entries_script(2, 16) +
             "zol2_move2location\nzol2_getkey data=\"k3\"\nzol2_getvalue crash=1\n",
         zero_entries(2, 16)},
        {"a crash while printing a value through a bad data pointer",
         kv_open + "zol2_move2location\nzol2_getkey data=\"abc\"\nzol2_getvalue at=0x10 len=8\n",
         "\nkey# 1 siz 3 valsiz 8\n61 62 63 \n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        zol2test::write_file(dir / "script", c.script);
        running r = start(dir);
        ASSERT_GT(r.pid, 0);
        std::string all = read_until(r.out, std::string::npos, start_guard_ms);
        close(r.out);
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        EXPECT_EQ(all, c.out);
        expect_ended_by(status, SIGSEGV);
    }
}

// A fatal signal after the reader has gone: the handler's writes meet a
// broken pipe, and the tool still ends by that signal, not by SIGPIPE,
// whether the kernel raised it (a fault, which comes back as the handler
// returns), the library aborted, or it came from outside (raised again, of
// a higher number than SIGPIPE).
TEST(FatalSignal, ASignalWithTheReaderGoneEndsTheToolByIt) {
    struct {
        const char *how;  // what the call does past the gate
        int send;         // sent while the tool waits at the gate, or 0
        int sig;
    } cases[] = {
        {" crash=1", 0, SIGSEGV},
        {"", 0, SIGABRT},  // the next call is not scripted: the double aborts
        {"", SIGTERM, SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        scratch_dir dir;
        const std::string fifo = dir / "gate";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        zol2test::write_file(dir / "script", kv_open + zero_entries_script(2, 16) +
                                                 "zol2_move2location\nzol2_getkey data=\"k3\"\n"
                                                 "zol2_getvalue gate=" +
                                                 fifo + c.how + "\n");
        running r = start(dir);
        ASSERT_GT(r.pid, 0);
        int gate = reach_gate(fifo);
        ASSERT_GE(gate, 0) << "the tool never reached the gate";
        close(r.out);  // the two entries are still in the tool's buffer
        if (c.send != 0) {
            kill(r.pid, c.send);  // the gate stays shut until the tool is gone
        } else {
            close(gate);
        }
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        if (c.send != 0) {
            close(gate);
        }
        expect_ended_by(status, c.sig);
    }
}

// A signal from outside while the tool waits inside the library, after
// more than one buffer has been written: every committed byte is there
// once, on a file or a pipe, and the signal ends the tool. A SIGINT that
// was ignored at start-up stays ignored; a handler that the library
// installs later is the one that runs. A reader that reads nothing until
// the signal finds the tool in a write into the full pipe instead: that
// write is finished, and nothing is written after it.
TEST(FatalSignal, ASignalFromOutsideEndsTheToolWithNothingLost) {
    constexpr size_t len = 100000;  // a value makes about 300 KB of hex
    constexpr int pipe_size = 1 << 20;
    const std::string summary =
        "\b# keys: 4 total_keys_size: 8 total_value_size: 300001 deleted 0\n"
        "avg_key_size: 2 avg_val_size: 75000 maxkey 2 maxval 100000\n";
    start_options slow = going_to(start_options::to::pipe);
    slow.pipe_size = pipe_size;
    struct {
        const char *label;
        int sig;
        start_options opt;
        int entries;       // before the gate
        const char *trap;  // what the library's open adds to its line
        std::string out;   // all the tool writes; for the library's handler, what it
                           // may write at most: that handler ends the process
        int exit_status;   // -1: ended by sig
    } cases[] = {
        {"SIGTERM into a file", SIGTERM, going_to(start_options::to::file), 3, "",
         zero_entries(3, len), -1},
        {"SIGHUP into a pipe", SIGHUP, going_to(start_options::to::pipe), 3, "",
         zero_entries(3, len), -1},
        {"SIGINT into a pipe", SIGINT, going_to(start_options::to::pipe), 3, "",
         zero_entries(3, len), -1},
        {"SIGINT ignored at start-up", SIGINT, going_to(start_options::to::pipe, false, true), 3,
         "", zero_entries(3, len) + "\nkey# 4 siz 2 valsiz 1\n6b 34 \n\n76 \n" + summary, 0},
        {"SIGTERM taken by the library", SIGTERM, going_to(start_options::to::pipe), 3, " trap=15",
         zero_entries(3, len), 3},
        // 2.2 MB: the pipe's 1 MiB, the tool's next write of a buffer,
        // which waits, and more after it; what it writes is the start.
        {"SIGTERM into a full pipe, the tool in a write", SIGTERM, slow, 7, "",
         zero_entries(7, len), -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        bool slow_reader = c.opt.pipe_size > 0;
        scratch_dir dir;
        const std::string fifo = dir / "gate";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        c.opt.file = dir / "out";
        zol2test::write_file(dir / "script",
                             "zol2_get_zoltype type=1\nzol2_open handle=7" + std::string(c.trap) +
                                 "\n" + zero_entries_script(c.entries, len) +
                                 "zol2_move2location gate=" + fifo + "\nzol2_getkey data=\"k" +
                                 std::to_string(c.entries + 1) +
                                 "\"\nzol2_getvalue data=\"v\"\n"
                                 "zol2_move2location ret=1\nzol2_close\n");
        running r = start(dir, c.opt);
        ASSERT_GT(r.pid, 0) << "no pipe of " << pipe_size << " bytes";
        // A reader that keeps up, so that the tool reaches the gate, or one
        // that waits until the pipe is full, but for the part of a page
        // that writes leave, and the tool waits in its write.
        std::string seen;
        int gate = -1;
        int queued = 0;
        for (long long end = now_ms() + start_guard_ms;
             gate < 0 && queued <= pipe_size - sysconf(_SC_PAGESIZE) && now_ms() < end;) {
            if (slow_reader) {
                ASSERT_EQ(ioctl(r.out, FIONREAD, &queued), 0);
                usleep(2000);
                continue;
            }
            if (r.out >= 0) {
                seen += read_until(r.out, std::string::npos, 2);
            }
            gate = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        }
        ASSERT_TRUE(slow_reader || gate >= 0) << "the tool never reached the gate";
        ASSERT_GT(queued, slow_reader ? pipe_size - sysconf(_SC_PAGESIZE) : -1)
            << "the pipe never filled";
        // The tool now waits inside the double, in a read of the gate, or
        // in its write.
        ASSERT_EQ(kill(r.pid, c.sig), 0);
        if (c.exit_status == 0) {
            close(gate);
        }
        int status = 0;
        if (r.out >= 0) {
            seen += read_until(r.out, std::string::npos, start_guard_ms);
            close(r.out);
        }
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        if (c.exit_status != 0 && gate >= 0) {
            close(gate);
        }
        if (c.opt.out == start_options::to::file) {
            seen = zol2test::read_file(c.opt.file);
        }
        if (c.exit_status == 3 || slow_reader) {
            EXPECT_LT(seen.size(), c.out.size());
            EXPECT_GT(seen.size(), static_cast<size_t>(slow_reader ? pipe_size : 0));
            EXPECT_EQ(seen, c.out.substr(0, seen.size()));
        } else {
            EXPECT_EQ(seen, c.out);
        }
        if (c.exit_status < 0) {
            expect_ended_by(status, c.sig);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << status;
        }
    }
}

// A pipe that another program made non-blocking, whose reader comes late:
// the tool waits for it and the whole dump arrives.
TEST(FatalSignal, ANonBlockingPipeGetsTheWholeDump) {
    constexpr size_t len = 1000000;  // over 6 MB of hex, past any pipe
    scratch_dir dir;
    zol2test::write_file(dir / "script", kv_open + zero_entries_script(2, len) +
                                             "zol2_move2location ret=1\nzol2_close\n");
    running r = start(dir, going_to(start_options::to::pipe, true));
    ASSERT_GT(r.pid, 0);
    ASSERT_GE(r.out, 0);
    // Late: not a byte is read until the pipe has stopped filling, so the
    // tool has met a full pipe (and, before, dropped the rest and ended).
    int queued = 0;
    int still = 0;
    for (long long end = now_ms() + start_guard_ms; still < 20 && now_ms() < end; usleep(5000)) {
        int now_queued = 0;
        ASSERT_EQ(ioctl(r.out, FIONREAD, &now_queued), 0);
        still = now_queued > 0 && now_queued == queued ? still + 1 : 0;
        queued = now_queued;
    }
    EXPECT_EQ(still, 20) << "the pipe never stopped filling";
    std::string all = read_until(r.out, std::string::npos, start_guard_ms);
    close(r.out);
    int status = 0;
    ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(all, zero_entries(2, len) +
                       "\b# keys: 2 total_keys_size: 4 total_value_size: 2000000 deleted 0\n"
                       "avg_key_size: 2 avg_val_size: 1000000 maxkey 2 maxval 1000000\n");
}

// Messages longer than the tool formats at once, into a non-blocking pipe
// that is full when they are printed: each waits its turn like the rest.
TEST(FatalSignal, ALongMessageWaitsForAFullNonBlockingPipe) {
    const std::string long_uri = "volatile:" + std::string(600, 'z');
    scratch_dir dir;
    const std::string fifo = dir / "gate";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zol2test::write_file(dir / "script", "zol2_get_zoltype type=4\nzol2_rux_open gate=" + fifo +
                                             " handle=0 err=4\n");
    start_options o = going_to(start_options::to::pipe, true);
    o.pipe_size = 1 << 20;
    o.filled = true;
    o.args = {"-t", "-u", long_uri};
    running r = start(dir, o);
    ASSERT_GT(r.pid, 0) << "no pipe of " << o.pipe_size << " bytes";
    // The first message is printed before the open, where the tool waits.
    int gate = reach_gate(fifo);
    ASSERT_GE(gate, 0) << "the tool never reached the open";
    close(gate);
    std::string all = read_until(r.out, std::string::npos, start_guard_ms);
    close(r.out);
    int status = 0;
    ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(all, std::string(static_cast<size_t>(o.pipe_size), filler) + "Opening uri " +
                       long_uri + "...\ndump_special_view:failed to open " + long_uri +
                       ". err nimr(4)\n");
}

// A dump of several buffers: a pipe gets the same bytes as a file. A
// message longer than the tool formats at once comes after everything
// before it, here the re-fetch pass's failing open of a long URI after the
// walk.
TEST(ManyBuffers, APipeGetsWhatAFileGets) {
    constexpr size_t len = 100000;
    const std::string long_uri = "volatile:" + std::string(600, 'z');
    const std::string walk = zero_entries(5, len) +
                             "\b# keys: 5 total_keys_size: 10 total_value_size: 500000 deleted 0\n"
                             "avg_key_size: 2 avg_val_size: 100000 maxkey 2 maxval 100000\n";
    const std::string script =
        kv_open + zero_entries_script(5, len) + "zol2_move2location ret=1\nzol2_close\n";
    start_options refetch = going_to(start_options::to::pipe);
    refetch.args = {"-f", "-u", long_uri};
    struct {
        const char *label;
        start_options opt;
        std::string script;
        std::string out;
    } cases[] = {
        {"a file", going_to(start_options::to::file), script, walk},
        {"a pipe", going_to(start_options::to::pipe), script, walk},
        {"a pipe, then a long message", refetch, script + "zol2_open handle=0 err=4\n",
         walk + "fetch_zol2keys: failed to open " + long_uri + ". [nimr(4)]\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        c.opt.file = dir / "out";
        zol2test::write_file(dir / "script", c.script);
        running r = start(dir, c.opt);
        ASSERT_GT(r.pid, 0);
        std::string all;
        if (r.out >= 0) {
            all = read_until(r.out, std::string::npos, start_guard_ms);
            close(r.out);
        }
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        if (c.opt.out == start_options::to::file) {
            all = zol2test::read_file(c.opt.file);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(all, c.out);
    }
}

// A reader that goes away ends the tool by SIGPIPE, whether a full buffer
// or the last one meets it; with SIGPIPE ignored, the broken pipe is a
// failed write: the rest is dropped, and the tool says so and exits 1.
TEST(ManyBuffers, AReaderThatGoesEndsTheToolBySigpipe) {
    constexpr size_t len = 100000;
    constexpr size_t read_first = 100000;  // of the 3 MB that ten values make
    const std::string many = kv_open + zero_entries_script(10, len);
    const std::string one = kv_open + zero_entries_script(1, 8);
    start_options ignoring = going_to(start_options::to::pipe);
    ignoring.ignore_sigpipe = true;
    struct {
        const char *label;
        std::string script;
        size_t read;  // bytes read before the reader closes its end
        start_options opt;
        int exit_status;  // -1: ended by SIGPIPE
        std::string err;
    } cases[] = {
        {"ten values, the reader gone after 100 KB", many, read_first,
         going_to(start_options::to::pipe), -1, ""},
        {"ten values, the reader gone before the start", many, 0, going_to(start_options::to::pipe),
         -1, ""},
        {"one short entry, the reader gone before the start", one, 0,
         going_to(start_options::to::pipe), -1, ""},
        {"ten values, SIGPIPE ignored", many, read_first, ignoring, 1,
         "zol2dump: write error: Broken pipe\n"},
    };
    const std::string all = zero_entries(10, len);
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        zol2test::write_file(dir / "script", c.script + "zol2_move2location ret=1\nzol2_close\n");
        c.opt.err_file = dir / "err";
        running r = start(dir, c.opt);
        ASSERT_GT(r.pid, 0);
        ASSERT_GE(r.out, 0);
        std::string got = c.read > 0 ? read_until(r.out, c.read, start_guard_ms) : "";
        close(r.out);
        int status = 0;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        EXPECT_EQ(got, all.substr(0, got.size()));
        EXPECT_GE(got.size(), c.read);
        if (c.exit_status < 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << status;
        }
        EXPECT_EQ(zol2test::read_file(dir / "err"), c.err);
    }
}

// The tool linked against the double, with its writes to standard output
// failed on request (tests/double/write_faults.cpp).
std::string write_faults_exe() {
    return zol2test::setting("ZOL2DUMP_WRITE_FAULTS_EXE", ZOL2DUMP_WRITE_FAULTS_EXE);
}

std::string write_error_line(int err) {
    return "zol2dump: write error: " + std::string(strerror(err)) + "\n";
}

struct ended {
    int status = -1;  // the exit status, -1 when ended by a signal
    std::string out;  // what reached the file
    std::string err;
    std::string calls;  // the double's log
};

// Runs the tool as opt says, with standard output on file and standard
// error kept, until it ends.
ended run_into(const scratch_dir &dir, start_options opt, const std::string &file) {
    opt.out = start_options::to::file;
    opt.file = file;
    opt.err_file = dir / "err";
    ended e;
    running r = start(dir, opt);
    if (r.pid <= 0) {
        ADD_FAILURE() << "cannot start the tool";
        return e;
    }
    int status = 0;
    if (waitpid(r.pid, &status, 0) != r.pid) {
        ADD_FAILURE() << "lost the tool";
        return e;
    }
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = file == "/dev/full" ? "" : zol2test::read_file(file);
    e.err = zol2test::read_file(dir / "err");
    e.calls = access((dir / "log").c_str(), F_OK) == 0 ? zol2test::read_file(dir / "log") : "";
    return e;
}

// What each write to standard output returned, from the write log.
std::vector<long> write_results(const std::string &log) {
    std::vector<long> got;
    std::istringstream in(log);
    for (long n = 0; in >> n;) {
        got.push_back(n);
    }
    return got;
}

// One write fails, and the next would succeed, as when space comes back on
// a full file system: the file holds what the writes before it wrote and
// nothing after, so it is the start of the dump; the tool says so on
// standard error and exits 1, and the work goes on: the re-fetch pass still
// makes every call it makes when nothing fails.
TEST(WriteError, AFailedWriteEndsTheOutputAndIsSaid) {
    constexpr size_t len = 100000;  // seven values make about 2.2 MB of hex
    std::string script = kv_open + zero_entries_script(7, len) +
                         "zol2_move2location ret=1\nzol2_close\nzol2_open handle=8\n";
    for (int n = 0; n < 7; n++) {
        script += "zol2_fetch len=3\n";
    }
    script += "zol2_close\n";
    start_options opt;
    opt.exe = write_faults_exe();
    opt.args = {"-f", "-u", "volatile:z"};
    scratch_dir sound_dir;
    zol2test::write_file(sound_dir / "script", script);
    start_options logged = opt;
    logged.env = {"ZOL2_WRITE_LOG=" + (sound_dir / "writes")};
    ended sound = run_into(sound_dir, logged, sound_dir / "out");
    ASSERT_EQ(sound.status, 0);
    ASSERT_EQ(sound.err, "");
    const auto writes =
        static_cast<int>(write_results(zol2test::read_file(sound_dir / "writes")).size());
    ASSERT_GT(writes, 3);
    struct {
        const char *label;
        int nth;  // the write that fails
        int err;
    } cases[] = {
        {"ENOSPC at the first write", 1, ENOSPC},
        {"ENOSPC at the third write", 3, ENOSPC},
        {"EIO at the second write", 2, EIO},
        {"ENOSPC at the last write, at the end", writes, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        zol2test::write_file(dir / "script", script);
        start_options failing = opt;
        failing.env = {"ZOL2_WRITE_LOG=" + (dir / "writes"),
                       "ZOL2_FAIL_WRITE=" + std::to_string(c.nth) + ":" + std::to_string(c.err)};
        ended e = run_into(dir, failing, dir / "out");
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, write_error_line(c.err));
        EXPECT_EQ(e.calls, sound.calls);
        // Every write up to the failed one, and none after it.
        std::vector<long> results = write_results(zol2test::read_file(dir / "writes"));
        ASSERT_EQ(results.size(), static_cast<size_t>(c.nth));
        EXPECT_EQ(results.back(), -1);
        long written = 0;
        for (size_t i = 0; i + 1 < results.size(); i++) {
            EXPECT_GT(results[i], 0);
            written += results[i];
        }
        EXPECT_EQ(e.out, sound.out.substr(0, static_cast<size_t>(written)));
    }
}

// Every way out of the tool says that its output could not be written, and
// exits 1: a dump, the help, a rejected -b and -Z, whose load still runs.
// Standard output is a full device; the same run into a file is the sound
// one, whose standard error (the shell's own complaint under -Z) comes
// first.
TEST(WriteError, EveryWayOutSaysSo) {
    struct {
        const char *label;
        std::vector<std::string> args;
        std::string script;
    } cases[] = {
        {"a dump",
         {"-u", "volatile:z"},
         kv_open + zero_entries_script(1, 8) + "zol2_move2location ret=1\nzol2_close\n"},
        {"no arguments: the help", {}, ""},
        {"-h", {"-h", "-u", "volatile:z"}, ""},
        {"a rejected -b", {"-b", "-5"}, ""},
        {"-Z", {"-Z"}, "zol2_snapshot_all_file2kernel ret=0 count=2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        start_options opt;
        opt.args = c.args;
        scratch_dir sound_dir;
        zol2test::write_file(sound_dir / "script", c.script);
        ended sound = run_into(sound_dir, opt, sound_dir / "out");
        EXPECT_EQ(sound.status, 0);
        EXPECT_NE(sound.out, "");
        scratch_dir dir;
        zol2test::write_file(dir / "script", c.script);
        ended e = run_into(dir, opt, "/dev/full");
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, sound.err + write_error_line(ENOSPC));
        EXPECT_EQ(e.calls, sound.calls);
    }
}

}  // namespace
