// Runs a built program of the project in a case's own directory and collects
// what it wrote. Header only, shared by the contract and end-to-end tests.
//
// The program is started as "zol2dump" from a link of that name in the case's
// directory, so the help shows the same name in every build; under a cross
// build it runs through the emulator that ZOL2_EMULATOR names (words split on
// blanks; compiled in by the build, or from the environment).
#ifndef ZOL2_RUN_TOOL_H
#define ZOL2_RUN_TOOL_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zol2test {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::vector<std::string> split_blanks(const char *text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

// A setting of the build (a compiled-in default), which the environment
// variable of the same name overrides.
inline std::string setting(const char *name, const char *built_in) {
    const char *v = getenv(name);
    return v != nullptr ? v : built_in;
}

inline std::string emulator_words() {
#ifdef ZOL2_EMULATOR
    return setting("ZOL2_EMULATOR", ZOL2_EMULATOR);
#else
    return setting("ZOL2_EMULATOR", "");
#endif
}

// A fresh directory for one case, removed by the destructor.
class case_dir {
   public:
    case_dir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zol2case.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = buf.data();
    }
    ~case_dir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
            // leaving a temp dir behind is harmless
        }
    }
    case_dir(const case_dir &) = delete;
    case_dir &operator=(const case_dir &) = delete;
    const std::string &path() const {
        return path_;
    }
    std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

   private:
    std::string path_;
};

// Runs program (an absolute path) as NAME with args, in dir, with extra
// environment, and waits for it. NAME is linked to program inside dir.
inline run_result run_in(const case_dir &dir, const std::string &program, const std::string &name,
                         const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env = {}) {
    std::string link = dir / name;
    unlink(link.c_str());
    if (symlink(program.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("cannot link " + link);
    }
    std::string out_path = dir / (".out." + name);
    std::string err_path = dir / (".err." + name);
    std::vector<std::string> words = split_blanks(emulator_words().c_str());
    words.push_back(name);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) {
            _exit(126);
        }
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &[k, v] : env) {
            setenv(k.c_str(), v.c_str(), 1);
        }
        // A relative name with a slash-free word: execv finds it in the
        // directory, and so does an emulator given it as its program.
        if (argv.size() - 1 > args.size() + 1) {
            execvp(argv[0], argv.data());
        } else {
            execv(argv[0], argv.data());
        }
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    // qemu-user reports a target program's fatal signal on the same stderr;
    // that line is the emulator's, not the program's.
    const std::string emulator_note = "qemu: uncaught target signal ";
    size_t at = r.err.rfind(emulator_note);
    if (at != std::string::npos && (at == 0 || r.err[at - 1] == '\n')) {
        size_t end = r.err.find('\n', at);
        r.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    return r;
}

// The completion line of -Z carries the seconds the load took, read from the
// real clock: under an emulator a load can cross a second boundary. Every
// other byte of the output stays compared; the figure must still be a number.
inline std::string zero_elapsed(std::string out) {
    const std::string lead = "do_file2kernel done. ";
    for (size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
        size_t eol = out.find('\n', at);
        size_t t = out.rfind(" time ", eol);
        if (eol == std::string::npos || t == std::string::npos || t < at) {
            continue;
        }
        size_t digits = t + 6;
        size_t end = digits;
        while (end < eol && out[end] >= '0' && out[end] <= '9') {
            end++;
        }
        if (end > digits && out.compare(end, eol - end, "s") == 0) {
            out.replace(digits, end - digits, "0");
        }
    }
    return out;
}

}  // namespace zol2test

#endif
