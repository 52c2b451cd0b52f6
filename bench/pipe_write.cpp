// Writes N bytes to standard output the way zol2dump does into a pipe:
// the pipe grown to 1 MiB first, then blocks of 512 KiB. Timed through
// bench/runcmd -p it gives what the pipe alone costs for that much output,
// with nothing made: the bound of any pipe-fed ratio. It starts as a small
// C program does (no C++ runtime, a static block), so that a short output's
// floor is not raised by start-up.
//   pipe_write N
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: pipe_write N\n");
        return 2;
    }
    unsigned long long total = strtoull(argv[1], nullptr, 10);
#ifdef F_SETPIPE_SZ
    (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
    static char block[size_t{1} << 19];
    memset(block, 'x', sizeof block);
    for (unsigned long long done = 0; done < total;) {
        size_t n = sizeof block;
        if (total - done < n) {
            n = static_cast<size_t>(total - done);
        }
        ssize_t w = write(STDOUT_FILENO, block, n);
        if (w <= 0) {
            return 1;
        }
        done += static_cast<unsigned long long>(w);
        block[0] = static_cast<char>(block[0] + 1);  // a fresh block each time, as a producer's
    }
    return 0;
}
