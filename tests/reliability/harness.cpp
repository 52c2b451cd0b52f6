#include "harness.h"

#include "out.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace rel {

namespace {

std::string env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

std::vector<std::string> with_emulator(const std::string &program) {
    std::vector<std::string> cmd;
    std::istringstream words(env_or("ZOL2_EMULATOR", ZOL2_EMULATOR));
    for (std::string w; words >> w;) {
        cmd.push_back(w);
    }
    cmd.push_back(program);
    return cmd;
}

void set_nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

bool emulated() {
    return !env_or("ZOL2_EMULATOR", ZOL2_EMULATOR).empty();
}

std::vector<std::string> zol2dump_cmd() {
    return with_emulator(env_or("ZOL2DUMP_EXE", ZOL2DUMP_EXE));
}

std::vector<std::string> zol2store_cmd() {
    return with_emulator(env_or("ZOL2STORE_EXE", ZOL2STORE_EXE));
}

std::vector<std::string> zol2dump_double_cmd() {
    return with_emulator(env_or("ZOL2DUMP_DOUBLE_EXE", ZOL2DUMP_DOUBLE_EXE));
}

run_result run(const std::vector<std::string> &argv, const run_options &opt) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&fa, fd);
    }
    for (int fd : opt.closed) {
        posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kept(*e);
        bool replaced = false;
        for (const std::string &o : opt.env) {
            replaced = replaced || kept.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        }
        if (!replaced) {
            env.push_back(kept);
        }
    }
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> cargs;
    for (std::string &a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    set_nonblock(in_pipe[1]);
    set_nonblock(out_pipe[0]);
    set_nonblock(err_pipe[0]);

    run_result r;
    size_t in_done = 0;
    int in_fd = in_pipe[1];
    if (opt.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    time_t deadline = time(nullptr) + opt.timeout_seconds;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        fds[0].fd = out_open ? out_pipe[0] : -1;
        fds[1].fd = err_open ? err_pipe[0] : -1;
        poll(fds, 3, 1000);
        if (time(nullptr) > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            ssize_t n =
                write(in_fd, opt.stdin_text.data() + in_done, opt.stdin_text.size() - in_done);
            if (n > 0) {
                in_done += static_cast<size_t>(n);
            }
            if (n < 0 || in_done == opt.stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // The program may close its output and go on; the deadline still holds.
    int ws = 0;
    while (true) {
        pid_t w = waitpid(pid, &ws, r.timed_out ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            break;
        }
        if (w == 0) {
            if (time(nullptr) > deadline) {
                r.timed_out = true;
                kill(pid, SIGKILL);
            } else {
                usleep(2000);
            }
        }
    }
    if (WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        r.signal = WTERMSIG(ws);
    }
    return r;
}

run_result dump(const std::vector<std::string> &args, const run_options &opt) {
    std::vector<std::string> cmd = zol2dump_cmd();
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run(cmd, opt);
}

std::vector<run_result> run_all(const std::vector<std::vector<std::string>> &arg_lists) {
    std::vector<run_result> results(arg_lists.size());
    size_t workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < arg_lists.size(); i = next++) {
                results[i] = dump(arg_lists[i]);
            }
        });
    }
    for (std::thread &t : pool) {
        t.join();
    }
    return results;
}

temp_dir::temp_dir() {
    std::string base = env_or("TMPDIR", "/tmp");
    std::string tmpl = base + "/zol2rel.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = b.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct stat stat_of(const std::string &path) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
    }
    return st;
}

bool same_mtime(const struct stat &a, const struct stat &b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void build_store(const std::string &description, const std::string &path) {
    std::string desc_path = path + ".txt";
    write_file(desc_path, description);
    std::vector<std::string> cmd = zol2store_cmd();
    cmd.insert(cmd.end(), {"build", desc_path, path});
    run_result r = run(cmd, timeout_of(900));
    std::remove(desc_path.c_str());
    ASSERT_EQ(r.status, 0) << "zol2store refused:\n" << r.err << "\n" << description;
}

std::string hex_word(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string w = "x:";
    for (unsigned char c : bytes) {
        w += digits[c >> 4];
        w += digits[c & 15];
    }
    return w;
}

std::string kv_description(const std::string &kind, const std::vector<entry> &entries) {
    std::string d = "kind " + kind + "\n";
    for (const entry &e : entries) {
        if (e.deleted) {
            d += "deleted " + hex_word(e.key) + "\n";
        } else {
            d += "entry " + hex_word(e.key) + " " + hex_word(e.value) + "\n";
        }
    }
    return d;
}

std::string captured(void (*fn)(void *), void *arg) {
    temp_dir scratch;
    std::string path = scratch / "out";
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    fn(arg);
    out_flush();
    dup2(saved, 1);
    close(saved);
    return read_file(path);
}

std::string shown(const std::string &text) {
    std::string s;
    for (unsigned char c : text) {
        if (c == '\n') {
            s += "\\n\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

}  // namespace rel
