/*
 * Runs a program in a child process, feeds its standard input, gathers both outputs and waits for
 * its end under one deadline. spawn prepares the argument and environment arrays before the fork,
 * so that the child needs little more than system calls before exec. A close-on-exec report pipe
 * tells the parent whether exec worked; then collect moves the data and wait_for reaps the child.
 * run and run_as differ in how they choose the path and the words they hand to spawn. run_main
 * calls a main function inside this process instead, with memory streams for its outputs.
 */
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace zol2test {

namespace {

// Words joined into the argv and environment arrays exec wants.
std::vector<char *> pointers(std::vector<std::string> &words) {
    // The pointers refer to the strings' own storage, so words must outlive the array and stay
    // unchanged while it is in use.
    std::vector<char *> p;
    for (std::string &w : words) {
        p.push_back(w.data());
    }
    p.push_back(nullptr);
    return p;
}

std::string name_of(const std::string &entry) {
    // An entry without "=" is its own name: find gives npos and substr then takes it all.
    return entry.substr(0, entry.find('='));
}

// This process's environment with opt.env added, replacing names it sets.
std::vector<std::string> environment(const std::vector<std::string> &added) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kept(*e);
        bool replaced = false;
        for (const std::string &a : added) {
            // Names are compared whole: an added "A=1" drops an inherited "A=0" but keeps "AB=0".
            replaced = replaced || name_of(a) == name_of(kept);
        }
        if (!replaced) {
            env.push_back(kept);
        }
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        // An empty PATH element stands for the current directory.
        std::string candidate = (d.empty() ? "." : d) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // A name found nowhere goes back as it is, and the failure shows up when execve tries it.
    return name;
}

// nobody's ids on Debian and most systems.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// Safe after fork: only system calls.
bool drop_privileges() {
    // Groups and group id go first, because after setuid the process no longer has the right to
    // change them. A process that is not root already counts as unprivileged and keeps its ids.
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(nobody_gid) == 0 && setuid(nobody_uid) == 0);
}

void set_nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The child's side: only calls that are safe after fork in a process with
// threads, then exec. A failure to start sends errno up the report pipe.
[[noreturn]] void exec_child(const char *path, char *const *argv, char *const *envp,
                             const int (&pipes)[3][2], int report, const run_options &opt) {
    // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(pipes[0][0], 0);
    dup2(pipes[1][1], 1);
    dup2(pipes[2][1], 2);
    // Comes after the dup2 calls, so a case can have 0, 1 or 2 itself closed in the program.
    for (int fd : opt.closed) {
        close(fd);
    }
    // The signals a case may count on start with their default action,
    // whatever the test runner was started with.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        signal(sig, SIG_DFL);
    }
    if ((!opt.unprivileged || drop_privileges()) &&
        (opt.dir.empty() || chdir(opt.dir.c_str()) == 0)) {
        execve(path, argv, envp);
    }
    // Reached when dropping privileges, chdir or execve failed; errno is saved before write can
    // change it.
    int e = errno;
    if (write(report, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) {
        // the parent then sees a program that exits 127
    }
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise be written twice.
    _exit(127);
}

// Feeds standard input and drains the outputs until both close or the
// deadline passes.
void collect(pid_t pid, int in_fd, int out_fd, int err_fd, const run_options &opt, time_t deadline,
             run_result *r) {
    size_t in_done = 0;
    // With no input the pipe closes at once, so a program that reads gets end of file instead of
    // waiting.
    if (opt.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true;
    bool err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        // poll skips entries with a negative descriptor, so a finished stream keeps its slot and
        // the indexes stay fixed.
        pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                         {err_open ? err_fd : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        // Waking at least once a second lets the deadline be checked while the program is silent.
        poll(fds, 3, 1000);
        if (time(nullptr) > deadline) {
            r->timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included: read then returns what is left, and
            // finally 0, which ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r->out : r->err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            ssize_t n =
                write(in_fd, opt.stdin_text.data() + in_done, opt.stdin_text.size() - in_done);
            // The pipe is nonblocking, so a write may take only part of the text; in_done marks
            // where the next one starts. Closing after the last byte gives the program its end of
            // file.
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
}

// The program may close its output and go on; the deadline still holds.
void wait_for(pid_t pid, time_t deadline, run_result *r) {
    int ws = 0;
    while (true) {
        // After a timeout SIGKILL has been sent, so a blocking wait is enough. Before that the
        // child is polled about every 2 ms, to keep the deadline in view.
        pid_t w = waitpid(pid, &ws, r->timed_out ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            break;
        }
        if (w == 0 && time(nullptr) > deadline) {
            r->timed_out = true;
            kill(pid, SIGKILL);
        } else if (w == 0) {
            usleep(2000);
        }
    }
    if (WIFEXITED(ws)) {
        r->status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        r->signal = WTERMSIG(ws);
    }
}

// qemu-user reports a target program's fatal signal on the same stderr;
// that line is the emulator's, not the program's.
void drop_emulator_note(std::string *err) {
    const std::string note = "qemu: uncaught target signal ";
    size_t at = err->rfind(note);
    // The note counts only at the start of a line, and goes together with its newline: "a\nqemu:
    // uncaught target signal 6\n" becomes "a\n".
    if (at != std::string::npos && (at == 0 || (*err)[at - 1] == '\n')) {
        size_t end = err->find('\n', at);
        err->erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
}

run_result spawn(const std::string &path, std::vector<std::string> argv, const run_options &opt) {
    std::vector<std::string> env = environment(opt.env);
    std::vector<char *> cargs = pointers(argv);
    std::vector<char *> cenv = pointers(env);
    int pipes[3][2];
    int report[2];
    for (auto &p : pipes) {
        if (pipe2(p, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        exec_child(path.c_str(), cargs.data(), cenv.data(), pipes, report[1], opt);
    }
    // The parent must give up its copies of the child's ends, or the output pipes would never
    // reach end of file.
    close(pipes[0][0]);
    close(pipes[1][1]);
    close(pipes[2][1]);
    close(report[1]);
    int child_errno = 0;
    // Blocks until the child execs or gives up. A successful execve closes the write end and read
    // returns 0; a failed start delivers a whole errno. The deadline is set after this, so
    // starting up does not count against it.
    ssize_t got = read(report[0], &child_errno, sizeof child_errno);
    close(report[0]);
    set_nonblock(pipes[0][1]);
    set_nonblock(pipes[1][0]);
    set_nonblock(pipes[2][0]);
    run_result r;
    time_t deadline = time(nullptr) + opt.timeout_seconds;
    collect(pid, pipes[0][1], pipes[1][0], pipes[2][0], opt, deadline, &r);
    close(pipes[1][0]);
    close(pipes[2][0]);
    wait_for(pid, deadline, &r);
    // Thrown only here, once the child is reaped and the pipes are closed, so a failed start
    // leaves neither behind.
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(child_errno));
    }
    drop_emulator_note(&r.err);
    return r;
}

}  // namespace

run_options timeout_of(int seconds) {
    run_options o;
    o.timeout_seconds = seconds;
    return o;
}

run_options unprivileged() {
    run_options o;
    o.unprivileged = true;
    return o;
}

int32_t in_unprivileged_child(const std::function<int32_t()> &body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(p[0]);
        int32_t v = 0;
        bool ok = drop_privileges();
        if (ok) {
            v = body();
        }
        // Exit status 0 means both that privileges were dropped and that the whole result was
        // written. Only this integer comes back; other changes body makes to memory stay in the
        // child.
        _exit(ok && write(p[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? 0 : 1);
    }
    // Without this a child that dies early would leave the read below waiting forever.
    close(p[1]);
    int32_t v = 0;
    ssize_t got = read(p[0], &v, sizeof v);
    close(p[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (got != static_cast<ssize_t>(sizeof v) || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        throw std::runtime_error("the unprivileged child gave no result");
    }
    return v;
}

run_options closing(std::vector<int> fds) {
    run_options o;
    o.closed = std::move(fds);
    return o;
}

run_options traced_options() {
    run_options o;
    // LeakSanitizer does not work in a process traced with ptrace. This entry replaces an
    // inherited ASAN_OPTIONS as a whole, other options included.
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return o;
}

std::string setting(const char *name, const char *built_in) {
    const char *v = getenv(name);
    // A variable that is set but empty still overrides the built-in value; for ZOL2_EMULATOR that
    // means no emulator.
    return v != nullptr ? v : built_in;
}

std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::istringstream in(setting("ZOL2_EMULATOR", ZOL2_EMULATOR));
    // Splits on blanks with no quoting, so a path containing a space becomes two words.
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

bool emulated() {
    return !emulator().empty();
}

run_result run(const std::vector<std::string> &argv, const run_options &opt) {
    if (argv.empty()) {
        throw std::invalid_argument("run: no program");
    }
    return spawn(find_program(argv[0]), argv, opt);
}

run_result run_as(const std::string &dir, const std::string &program, const std::string &name,
                  const std::vector<std::string> &args, run_options opt) {
    std::string link = dir + "/" + name;
    // symlink fails when the name exists, so a link from an earlier call is removed first.
    unlink(link.c_str());
    if (symlink(program.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("cannot link " + link);
    }
    opt.dir = dir;
    std::vector<std::string> words = emulator();
    // The emulator finds the slash-free name in the working directory.
    std::string path = words.empty() ? link : find_program(words[0]);
    // The program gets the bare link name as its argv[0], or as the word after the emulator's own.
    words.push_back(name);
    words.insert(words.end(), args.begin(), args.end());
    return spawn(path, words, opt);
}

run_result run_main(main_with_streams main_fn, std::vector<std::string> argv,
                    const std::string &input) {
    std::vector<char *> cargs = pointers(argv);
    std::FILE *in = std::tmpfile();
    if (in == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    char *out_buf = nullptr;
    char *err_buf = nullptr;
    size_t out_len = 0;
    size_t err_len = 0;
    std::FILE *out = open_memstream(&out_buf, &out_len);
    std::FILE *err = open_memstream(&err_buf, &err_len);
    run_result r;
    r.status = main_fn(static_cast<int>(argv.size()), cargs.data(), in, out, err);
    std::fclose(in);
    // A memory stream's buffer and length are settled only by a flush or close, so both are closed
    // before the results are copied. Copying by length keeps zero bytes in the output.
    std::fclose(out);
    std::fclose(err);
    r.out.assign(out_buf, out_len);
    r.err.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return r;
}

}  // namespace zol2test
