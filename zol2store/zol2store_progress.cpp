/*
 * Draws one status line on the error stream, redraws it in place and wipes it. Once start has set
 * on_, every every_-th call of at() reaches look, which asks the clock whether draw should run.
 * The parts share width_: draw records how many columns it has covered, clear blanks that many and
 * sets it back to 0, and look takes 0 as leave to draw without waiting for the redraw interval.
 */
#include "zol2store_progress.h"

#include <time.h>
#include <unistd.h>

#include <string>

#include "zol2store_cmd.h"

namespace zol2host {

namespace {

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A redraw at most this often: a terminal is slow, and so is a reader.
constexpr double redraw_every = 0.25;

// An amount as the line shows it: a count, or bytes in a binary unit.
void put_amount(char *out, size_t size, double n, bool bytes) {
    if (!bytes) {
        std::snprintf(out, size, "%.0f", n);
        return;
    }
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    // The last unit takes whatever is left, so u stays inside the table: 1023 stays "1023 B", 1536
    // becomes "1.5 KiB".
    while (n >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        n /= 1024;
        ++u;
    }
    std::snprintf(out, size, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
}

}  // namespace

double (*progress_clock)() = monotonic_seconds;
double progress_delay = 1.0;

bool progress_wanted(const cmd_io &io, const cmd_words &w, bool *on, const char **why) {
    if (w.has("--progress") && w.has("--no-progress")) {
        *why = "--progress and --no-progress do not go together";
        return false;
    }
    *on = w.has("--progress") || (!w.has("--no-progress") && ::isatty(fileno(io.err)) == 1);
    return true;
}

void progress::start(const cmd_io &io, bool on, const char *what, const char *unit, uint64_t total,
                     uint64_t every) {
    every_ = every;
    err_ = io.err;
    on_ = on;
    what_ = what;
    unit_ = unit;
    total_ = total;
    calls_ = 0;
    width_ = 0;
    started_ = on ? progress_clock() : 0;
    phase_started_ = started_;
    drawn_at_ = started_;
}

void progress::phase(const char *unit, uint64_t total) {
    unit_ = unit;
    total_ = total;
    calls_ = 0;
    phase_started_ = on_ ? progress_clock() : 0;
}

void progress::look(uint64_t done) {
    double now = progress_clock();
    if (now - started_ >= progress_delay && (width_ == 0 || now - drawn_at_ >= redraw_every)) {
        // The percentage and rate use the mapped amount, so total_ must be in the unit position
        // returns.
        draw(position != nullptr ? position(position_of, done) : done, now);
    }
}

void progress::draw(uint64_t done, double now) {
    bool in_bytes = std::string(unit_) == "bytes";
    const char *noun = in_bytes ? "" : unit_;
    const char *gap = in_bytes ? "" : " ";
    char amount[32];
    char whole[32];
    char rate[32];
    put_amount(amount, sizeof amount, static_cast<double>(done), in_bytes);
    put_amount(whole, sizeof whole, static_cast<double>(total_), in_bytes);
    double seconds = now - phase_started_;
    put_amount(rate, sizeof rate, seconds > 0 ? static_cast<double>(done) / seconds : 0, in_bytes);
    char line[160];
    int n = 0;
    if (total_ != 0) {
        // Rounds down, so 199 of 200 shows 99% and 100% appears only once done reaches the total.
        unsigned percent = done >= total_ ? 100u : static_cast<unsigned>(done * 100 / total_);
        n = std::snprintf(line, sizeof line, "zol2store %s: %s of %s%s%s (%u%%), %s%s%s/s", what_,
                          amount, whole, gap, noun, percent, rate, gap, noun);
    } else {
        n = std::snprintf(line, sizeof line, "zol2store %s: %s%s%s, %s%s%s/s", what_, amount, gap,
                          noun, rate, gap, noun);
    }
    // snprintf returns the length it wanted, not what fitted; a cut line counts as 159 columns.
    n = n < 0 ? 0 : (n >= static_cast<int>(sizeof line) ? static_cast<int>(sizeof line) - 1 : n);
    // A shorter line pads out what is left of the longer one before it.
    int pad = width_ > n ? width_ - n : 0;
    // not a message: the progress line, redrawn in place and erased at the end
    std::fprintf(err_, "\r%s%*s", line, pad, "");
    std::fflush(err_);
    // Padding counts too: 50 columns drawn over 60 leave width_ at 60, so it shrinks only through
    // clear.
    width_ = n + pad;
    drawn_at_ = now;
}

void progress::clear() {
    // The closing carriage return leaves the cursor at column 0 for whatever is printed next.
    if (on_ && width_ > 0) {
        // not a message: the progress line's erasure
        std::fprintf(err_, "\r%*s\r", width_, "");
        std::fflush(err_);
    }
    width_ = 0;
}

void progress::end() {
    // Must run before on_ is dropped, because clear erases nothing while on_ is false.
    clear();
    on_ = false;
}

}  // namespace zol2host
