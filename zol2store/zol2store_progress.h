// Progress of a long command on the operator's terminal: one line on the
// error stream, redrawn in place, erased when the command ends. It shows
// only when the error stream is a terminal (or --progress asks for it; never
// with --no-progress), and only once the work has taken about a second, so a
// short command and every script see nothing of it. The command looks at
// the clock between its units of work (entries, lines, records): no timer,
// no signal, no thread.
#ifndef ZOL2_HOST_ZOL2STORE_PROGRESS_H
#define ZOL2_HOST_ZOL2STORE_PROGRESS_H

#include <cstdint>
#include <cstdio>

namespace zol2host {

struct cmd_io;
struct cmd_words;

struct progress {
    // Starts counting. `what` names the command ("check"), `unit` what is
    // counted ("records"; "bytes" are shown as B, KiB, MiB or GiB), `total`
    // the whole (0 when it is not known).
    // `every`: how many calls of at() between two looks at the clock.
    void start(const cmd_io &io, bool on, const char *what, const char *unit, uint64_t total,
               uint64_t every = clock_every);
    // The next part of the work, counted anew in its own unit; the line
    // goes on, and so does the wait for its first drawing.
    void phase(const char *unit, uint64_t total);
    // `done` of the whole so far. Cheap: the clock is read once every
    // `clock_every` calls.
    void at(uint64_t done) {
        if (on_ && ++calls_ % every_ == 0) {
            look(done);
        }
    }
    // Erases the line, if one was drawn, for other output; the next look
    // at the clock draws it again.
    void clear();
    // Erases the line and shows no more.
    void end();

    static constexpr uint64_t clock_every = 64;

    // What `done` stands for when the line is drawn, if not itself: a
    // compressed capture's text bytes become the file's bytes read.
    uint64_t (*position)(const void *of, uint64_t done) = nullptr;
    const void *position_of = nullptr;

   private:
    void look(uint64_t done);
    void draw(uint64_t done, double now);

    std::FILE *err_ = nullptr;
    bool on_ = false;
    const char *what_ = "";
    const char *unit_ = "";
    uint64_t total_ = 0;
    uint64_t calls_ = 0;
    uint64_t every_ = clock_every;
    double started_ = 0;        // of the command: the delay runs from here
    double phase_started_ = 0;  // the rate runs from here
    double drawn_at_ = 0;
    int width_ = 0;  // of the line on the terminal, 0 when none is
};

// Whether progress shows, from --progress, --no-progress and whether the
// error stream is a terminal. False with `why` set when both are given.
bool progress_wanted(const cmd_io &io, const cmd_words &w, bool *on, const char **why);

// The clock, in seconds (monotonic), and the delay before the first line:
// the tests replace both.
extern double (*progress_clock)();
extern double progress_delay;

}  // namespace zol2host

#endif
