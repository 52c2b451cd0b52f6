/*
 * Points descriptor 1 at an unnamed temporary file while a callback runs, then puts it back and
 * returns the file's bytes.
 */
#include "capture.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zol2test {

namespace {

void flush_all(void (*flush)()) {
    if (flush != nullptr) {
        flush();
    }
    std::fflush(stdout);
}

}  // namespace

std::string stdout_of(const std::function<void()> &body, void (*flush)()) {
    // Text buffered earlier must leave before the switch, or it would be captured too.
    flush_all(flush);
    std::FILE *tmp = std::tmpfile();
    if (tmp == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    body();
    // Must come before descriptor 1 is restored, or buffered output of body would miss the file.
    flush_all(flush);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[1 << 16];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, tmp)) > 0;) {
        text.append(buf, got);
    }
    std::fclose(tmp);
    return text;
}

}  // namespace zol2test
