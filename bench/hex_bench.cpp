// Hex throughput of print_bytes against the one-printf-per-byte form, on
// the bytes of a file, written to standard output. "fast" is print_bytes as
// the tool runs it here (byte shuffles where the processor has them),
// "portable" its portable code, which is what the device runs.
//   hex_bench fast|portable|printf FILE
// Prints nothing but the dump; the caller times the process.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "out.h"
#include "zol2dump.h"

namespace {

void printf_bytes(const unsigned char *data, int32_t len) {
    for (int32_t i = 0; i < len; i++) {
        printf("%02x ", data[i]);
        if ((i + 1) % 8 == 0) {
            printf("\n");
        }
    }
    printf("\n");
}

// The file mapped, not copied: the input side costs what it costs xxd and od,
// which read it through the page cache too.
const unsigned char *map_file(const char *path, size_t *size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > INT32_MAX) {
        close(fd);
        return nullptr;
    }
    *size = static_cast<size_t>(st.st_size);
    void *p = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(p);
}

}  // namespace

int main(int argc, char **argv) {
    size_t size = 0;
    const unsigned char *bytes = argc == 3 ? map_file(argv[2], &size) : nullptr;
    if (bytes == nullptr) {
        fprintf(stderr, "usage: hex_bench fast|portable|printf FILE\n");
        return 2;
    }
    auto len = static_cast<int32_t>(size);
    if (strcmp(argv[1], "fast") == 0 || strcmp(argv[1], "portable") == 0) {
        if (argv[1][0] == 'p') {
            hex_simd = 0;
        }
        print_bytes(bytes, len);
        out_flush();
    } else if (strcmp(argv[1], "printf") == 0) {
        printf_bytes(bytes, len);
        fflush(stdout);
    } else {
        fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    return 0;
}
