/*
 * Opens a capture as one stdio stream and shuts it down again. open_capture hands out the caller's
 * standard input, a stream on the named file, or the read end of a pipe that start_gzip puts
 * behind a child process. In the last case the file's descriptor stays open beside the stream,
 * since parent and child share its offset. After a successful open, close_capture must follow: it
 * closes the stream first and then reaps the child.
 */
#include "capture_input.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zol2host {

namespace {

bool gzip_magic(const unsigned char *b) {
    return b[0] == 0x1f && b[1] == 0x8b;
}

// Starts `gzip -dc` with the file on its standard input and a pipe on its
// standard output, which becomes c->in. Its own complaints are not shown:
// its exit status is read instead.
bool start_gzip(capture_input *c, std::string *why) {
    int out[2];
    // Close-on-exec keeps the child from holding spare pipe ends; the copies that dup2 makes in it
    // do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("cannot run gzip -dc: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_adddup2(&acts, c->fd, 0);
    posix_spawn_file_actions_adddup2(&acts, out[1], 1);
    posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
    char gzip[] = "gzip";
    char dc[] = "-dc";
    char *argv[] = {gzip, dc, nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "gzip", &acts, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&acts);
    ::close(out[1]);
    // posix_spawnp gives its error as the return value, so the message is made from rc and not
    // from errno.
    if (rc != 0) {
        ::close(out[0]);
        *why = std::string("cannot run gzip -dc: ") + std::strerror(rc);
        return false;
    }
    c->gzip = pid;
    c->in = ::fdopen(out[0], "r");
    if (c->in == nullptr) {
        ::close(out[0]);
        *why = std::string("cannot run gzip -dc: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

uint64_t capture_input::position(uint64_t text_bytes) const {
    if (!compressed) {
        return text_bytes;
    }
    // The child's standard input is a duplicate of fd, so its reads move this offset too.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

bool open_capture(const char *name, std::FILE *stdin_file, capture_input *c, std::string *why) {
    if (std::strcmp(name, "-") == 0) {
        // One byte can be put back; 0x1f never begins a capture's text.
        int first = std::getc(stdin_file);
        if (first == 0x1f) {
            *why = "compressed data on standard input: name the file, or decompress it first";
            return false;
        }
        if (first != EOF) {
            std::ungetc(first, stdin_file);
        }
        c->in = stdin_file;
        return true;
    }
    c->fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (c->fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(c->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        c->size = static_cast<uint64_t>(st.st_size);
    }
    unsigned char magic[2] = {0, 0};
    // pread leaves the offset at 0, so the stream or gzip still gets these two bytes. A file
    // shorter than two bytes counts as plain.
    c->compressed = ::pread(c->fd, magic, 2, 0) == 2 && gzip_magic(magic);
    if (c->compressed && !start_gzip(c, why)) {
        ::close(c->fd);
        c->fd = -1;
        return false;
    }
    if (c->compressed) {
        return true;
    }
    c->in = ::fdopen(c->fd, "r");
    if (c->in == nullptr) {
        *why = std::strerror(errno);
        ::close(c->fd);
        c->fd = -1;
        return false;
    }
    return true;
}

bool close_capture(capture_input *c, bool check, std::string *why) {
    // Reading on lets gzip reach the end of its input, where it checks the CRC; closing the pipe
    // early would end it before that.
    if (check && c->compressed && c->in != nullptr) {
        char rest[4096];
        while (std::fread(rest, 1, sizeof rest, c->in) == sizeof rest) {
        }
    }
    // Standard input has fd -1 and is not marked compressed, so neither branch closes it: it stays
    // the caller's.
    if (c->in != nullptr && c->fd >= 0 && !c->compressed) {
        std::fclose(c->in);  // closes fd
        c->fd = -1;
    } else if (c->in != nullptr && c->compressed) {
        std::fclose(c->in);
    }
    c->in = nullptr;
    if (c->fd >= 0) {
        ::close(c->fd);
        c->fd = -1;
    }
    if (c->gzip < 0) {
        return true;
    }
    int status = 0;
    pid_t got = -1;
    // The pipe is closed by now, so a gzip with text left to write ends instead of blocking this
    // wait.
    do {
        got = ::waitpid(c->gzip, &status, 0);
    } while (got < 0 && errno == EINTR);
    c->gzip = -1;
    // 2 is gzip's warning, such as trailing bytes after the stream: what
    // it gave was whole and checked.
    bool sound =
        got >= 0 && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2);
    if (!check || sound) {
        return true;
    }
    *why = "the compressed capture is damaged or cut short (gzip -dc failed)";
    return false;
}

}  // namespace zol2host
