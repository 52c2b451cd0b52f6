// Where load reads a capture from: a file, standard input, or a gzip'd
// file, known by its magic bytes (1f 8b) rather than its name and read
// through `gzip -dc` in a process of its own. That keeps zlib out of
// zol2store, which the device links against its C library alone, and keeps
// a malformed compressed stream out of this process: gzip checks the
// stream's length and CRC itself, and its exit status says whether all of
// it was sound. Line numbers are of the text gzip gives, so they count the
// lines of the uncompressed capture.
#ifndef ZOL2_HOST_CAPTURE_INPUT_H
#define ZOL2_HOST_CAPTURE_INPUT_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace zol2host {

struct capture_input {
    std::FILE *in = nullptr;  // the capture's text
    bool compressed = false;
    int fd = -1;        // the file's own descriptor, -1 for standard input
    uint64_t size = 0;  // the file's size, 0 when not known
    pid_t gzip = -1;    // the decompressor, while it runs

    // How far into the file the reading is: the compressed bytes gzip has
    // read (it shares the file's offset), else `text_bytes`.
    uint64_t position(uint64_t text_bytes) const;
};

// Opens the capture `name` ("-": `stdin_file`). False with `why` set, and
// nothing left open: the file cannot be opened, gzip cannot be started, or
// standard input holds compressed data (gzip would need the bytes already
// read from it).
bool open_capture(const char *name, std::FILE *stdin_file, capture_input *c, std::string *why);

// Closes the capture and waits for gzip. With `check`, the rest of a
// compressed capture is read first, and false with `why` set when gzip did
// not end well: the compressed capture is damaged or cut short, and no text
// read from it can be trusted (gzip checks the CRC at the end). Without,
// a capture left before its end stops gzip, and that is no fault.
bool close_capture(capture_input *c, bool check, std::string *why);

}  // namespace zol2host

#endif
