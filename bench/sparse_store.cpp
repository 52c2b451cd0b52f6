// Writes a crafted sparse store: a valid header whose base index of COUNT
// entries starts right after it, and nothing else (the rest of SIZE bytes is
// a hole that reads as zeros). docs/reliability.md times dumps of it.
//
// usage: sparse_store SIZE COUNT FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "store_file.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sparse_store SIZE COUNT FILE\n");
        return 2;
    }
    uint64_t size = std::strtoull(argv[1], nullptr, 10);
    zol2host::file_header h;
    h.base_index = zol2host::header_size;
    h.base_count = std::strtoull(argv[2], nullptr, 10);
    h.view_index = zol2host::header_size;
    unsigned char raw[zol2host::header_size];
    zol2host::encode_header(h, raw);
    int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw) ||
        ::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::close(fd) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
