// Files of a test: a scratch directory per case and whole-file reads and
// writes. Bytes are held in std::string throughout, so store files, outputs
// and descriptions compare with one another directly.
#ifndef ZOL2TEST_FILES_H
#define ZOL2TEST_FILES_H

#include <string>
#include <vector>

namespace zol2test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class scratch_dir {
   public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const {
        return path_;
    }
    std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

   private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file's content; throws when it cannot be written.
void write_file(const std::string &path, const std::string &bytes);
// True when something (a link included) has the name.
bool exists(const std::string &path);
// Names in the directory, sorted, dot files included.
std::vector<std::string> list_dir(const std::string &path);

}  // namespace zol2test

#endif
