/*
 * Makes and removes a temporary directory, and reads, writes and lists files through the standard
 * streams and std::filesystem.
 */
#include "files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace zol2test {

scratch_dir::scratch_dir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zol2test.XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + tmpl + " failed");
    }
    path_ = buf.data();
}

scratch_dir::~scratch_dir() {
    // A case may leave a directory without write permission behind.
    std::error_code ec;
    // The walk enters a directory on the increment after visiting it, so permissions added during
    // the visit are in force in time. Errors go to ec, since a destructor must not throw.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links; without the symlink test the permissions of a link's target
        // outside the scratch directory would change.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing writes out what is still buffered, so a late failure such as a full disk shows only
    // in the check after it.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string &path) {
    // lstat does not follow links, so a dangling link still counts.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    // With ec given, a directory that cannot be opened yields an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zol2test
