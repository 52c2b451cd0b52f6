/*
 * Runs the dump tool singly or from a pool of threads, and renders file metadata, entries and
 * output for tests. Batch runs go through the single-run call, so both build the same command.
 * Descriptions hex-encode keys and values, keeping each entry on one line whatever its bytes.
 */
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace zol2test {

run_result dump(const std::vector<std::string> &args, const run_options &opt) {
    std::vector<std::string> cmd = command_of(zol2dump_exe());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run(cmd, opt);
}

std::vector<run_result> run_all(const std::vector<std::vector<std::string>> &arg_lists) {
    std::vector<run_result> results(arg_lists.size());
    // hardware_concurrency may return 0 when the count is unknown; the floor of two keeps the pool
    // from being empty.
    size_t workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    std::atomic<size_t> next{0};
    for (size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            // Each increment claims a distinct index, so no two threads share a slot and results
            // keep the order of arg_lists.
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

struct stat stat_of(const std::string &path) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (stat(path.c_str(), &st) != 0) {
        // Non-fatal, so the caller carries on with the zeroed struct.
        ADD_FAILURE() << "cannot stat " << path;
    }
    return st;
}

bool same_mtime(const struct stat &a, const struct stat &b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string hex_word(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string w = "x:";
    // Unsigned keeps bytes from 0x80 up from indexing negatively; "a\n" gives x:610a, an empty
    // string just x:.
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

std::string shown(const std::string &text) {
    std::string s;
    for (unsigned char c : text) {
        if (c == '\n') {
            // The real line break follows the visible escape, so multi-line output still reads
            // line by line.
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

}  // namespace zol2test
