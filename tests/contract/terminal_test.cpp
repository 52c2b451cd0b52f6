// Standard output on a terminal and on a pipe, watched while the tool waits
// inside a store call: a terminal has every line that has ended by then, a
// pipe has nothing until the buffer is written at exit.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

[[noreturn]] void exec_double(const scratch_dir &dir) {
    setenv("ZOL2_DOUBLE_SCRIPT", (dir / "script").c_str(), 1);
    setenv("ZOL2_DOUBLE_LOG", (dir / "log").c_str(), 1);
    std::vector<std::string> words = zol2test::command_of(zol2test::double_exe());
    words.push_back("-u");
    words.push_back("volatile:z");
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The double with its standard output on a new terminal (raw, so newlines
// stay newlines) or on a pipe.
running start(const scratch_dir &dir, bool terminal) {
    running r;
    if (terminal) {
        termios raw{};
        cfmakeraw(&raw);
        r.pid = forkpty(&r.out, nullptr, &raw, nullptr);
        if (r.pid == 0) {
            exec_double(dir);
        }
        return r;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return r;
    }
    r.pid = fork();
    if (r.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        exec_double(dir);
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
        running r = start(dir, c.terminal);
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
    running r = start(dir, false);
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

}  // namespace
