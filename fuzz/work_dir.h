// A private scratch directory for a fuzz target's store files: in /dev/shm
// when it is writable, so the files cost no disk writes.
#ifndef ZOL2FUZZ_WORK_DIR_H
#define ZOL2FUZZ_WORK_DIR_H

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

inline std::string make_work_dir() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/zol2fuzz.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        abort();
    }
    return buf.data();
}

#endif
