// The store file's writing side: a new store is written under a temporary
// name in its directory, guarded against fatal signals, and put in place
// by rename only when whole; the reading side is store_file.cpp.
#include "store_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host_io.h"

namespace zol2host {

namespace {

// The temporary file goes in this directory because neither rename nor link can cross file
// systems. "store" gives ".", "/store" gives "/" and "/a/store" gives "/a".
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes at explicit offsets and never uses the file position, so the header at 0 and streamed
// record headers can be filled in after later bytes. A short write resumes where it stopped.
zol2_err write_all(int fd, uint64_t offset, const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        size_t want = std::min(n, io_chunk);
        ssize_t put = io.pwrite(fd, p, want, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // This error can be seen only because guard_enter ignores SIGXFSZ; by default the signal
        // would end the process first.
        if (put < 0 && errno == EFBIG) {
            return ZH_TOO_BIG;
        }
        // A write that puts nothing counts as a failure, since repeating it could loop for ever.
        if (put <= 0) {
            return ZH_IO;
        }
        p += put;
        n -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return 0;
}

// Syncing the file does not make its name durable; the directory entry made by rename or link
// needs its own fsync. The descriptor is closed even when that fails.
zol2_err sync_dir(const std::string &dir) {
    int fd = io.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return ZH_IO;
    }
    int rc = io.fsync(fd);
    int closed = io.close(fd);
    return rc == 0 && closed == 0 ? 0 : ZH_IO;
}

// ---- the signal guard of open writers ----
//
// The handler may only use what is async-signal-safe: it reads the
// temporary paths from fixed buffers filled before they are marked in use,
// unlinks them, puts back the disposition the signal had before and raises
// it again, which takes effect once the handler returns.

constexpr int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t n_cleaned = sizeof cleaned_signals / sizeof cleaned_signals[0];

// One temporary path the signal handler must remove. The path is a fixed array because a handler
// may not touch a std::string, and it counts only while used is nonzero.
struct guard_slot {
    volatile sig_atomic_t used;
    char path[4096];
};

constexpr size_t guard_slots = 8;
guard_slot guard_paths[guard_slots];
struct sigaction saved_cleaned[n_cleaned];
bool cleaned_set[n_cleaned];
struct sigaction saved_xfsz;
// Counts writers between guard_enter and guard_leave. Both change it with the cleaned signals held
// back.
int writers_open = 0;

extern "C" void remove_temps_and_raise(int sig) {
    // The interrupted code may be about to read errno, and the calls below can change it.
    int saved_errno = errno;
    for (guard_slot &g : guard_paths) {
        if (g.used != 0) {
            ::unlink(g.path);
        }
    }
    for (size_t i = 0; i < n_cleaned; ++i) {
        if (cleaned_signals[i] == sig) {
            ::sigaction(sig, &saved_cleaned[i], nullptr);
        }
    }
    ::raise(sig);
    errno = saved_errno;
}

// Holds back the cleaned signals while the guard's state changes, so the
// handler never sees a half-made entry and no file is made unguarded.
class signals_held {
   public:
    // Keeps the thread's earlier mask, so a signal the caller had already blocked stays blocked
    // after the destructor runs.
    signals_held() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleaned_signals) {
            sigaddset(&set, sig);
        }
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() {
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

   private:
    sigset_t old_;
};

// The first open writer sets the dispositions, the last puts them back. A
// signal that was ignored stays ignored: there is nothing to clean up then.
void guard_enter() {
    // The test sees the count before the increment: the first writer finds 0 and goes on, later
    // ones return with the handlers already set.
    if (writers_open++ > 0) {
        return;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &saved_xfsz);
    for (size_t i = 0; i < n_cleaned; ++i) {
        // Cleared on each first entry, so guard_leave puts back only the dispositions replaced in
        // this round and leaves a signal skipped below alone.
        cleaned_set[i] = false;
        if (::sigaction(cleaned_signals[i], nullptr, &saved_cleaned[i]) != 0 ||
            saved_cleaned[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction clean {};
        clean.sa_handler = remove_temps_and_raise;
        sigemptyset(&clean.sa_mask);
        // All the cleaned signals are blocked while the handler runs, so a SIGTERM during the
        // SIGINT clean-up waits instead of nesting a second run.
        for (int sig : cleaned_signals) {
            sigaddset(&clean.sa_mask, sig);
        }
        cleaned_set[i] = ::sigaction(cleaned_signals[i], &clean, nullptr) == 0;
    }
}

void guard_leave() {
    if (writers_open == 0 || --writers_open > 0) {
        return;
    }
    ::sigaction(SIGXFSZ, &saved_xfsz, nullptr);
    for (size_t i = 0; i < n_cleaned; ++i) {
        if (cleaned_set[i]) {
            ::sigaction(cleaned_signals[i], &saved_cleaned[i], nullptr);
        }
    }
}

// Returns the slot number, or -1 when the path with its terminator does not fit or all slots are
// taken. The path is copied before used is set, so a marked slot holds a whole string.
int guard_add(const std::string &path) {
    if (path.size() >= sizeof guard_paths[0].path) {
        return -1;
    }
    for (size_t i = 0; i < guard_slots; ++i) {
        if (guard_paths[i].used == 0) {
            std::memcpy(guard_paths[i].path, path.c_str(), path.size() + 1);
            guard_paths[i].used = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Compares paths as text, so the caller must join directory and name with "/" just as writer_begin
// does.
bool guarded(const std::string &path) {
    for (const guard_slot &g : guard_paths) {
        if (g.used != 0 && path == g.path) {
            return true;
        }
    }
    return false;
}

// ---- temporary names ----

constexpr char temp_prefix[] = ".zol2tmp-";
constexpr size_t temp_prefix_size = sizeof temp_prefix - 1;

// Takes lower-case digits only, the form put_hex8 writes; the decoding in remove_stale relies on
// that.
bool is_hex8(const char *p) {
    for (int i = 0; i < 8; ++i) {
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Fills from the last digit back, taking the low four bits each time, so 0x1a2b becomes
// "00001a2b".
void put_hex8(char *p, uint32_t v) {
    for (int i = 7; i >= 0; --i, v >>= 4) {
        p[i] = "0123456789abcdef"[v & 0xFu];
    }
}

// Unpredictable enough that two writers seldom try the same name; O_EXCL
// settles the rest.
uint32_t random_word() {
    // 32 bits: a 64-bit atomic would need libatomic on the device.
    static std::atomic<uint32_t> counter{0};
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The counter separates calls that read the same clock value, and the pid separates processes
    // that start together.
    uint64_t z = uint64_t{counter.fetch_add(1)} * 0x9E3779B97F4A7C15ULL ^
                 static_cast<uint64_t>(ts.tv_nsec) << 24 ^ static_cast<uint64_t>(ts.tv_sec) ^
                 static_cast<uint64_t>(::getpid()) << 44;
    // These steps spread the input bits over the whole word, since only its low 32 bits are
    // returned.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<uint32_t>(z ^ (z >> 31));
}

// The pid is part of the name so that remove_stale can later ask whether the writer still lives.
// Pid 4660 gives ".zol2tmp-00001234-" and eight more digits, 26 characters in all, which
// temp_name_size must match.
std::string temp_name() {
    char name[temp_name_size + 1];
    std::memcpy(name, temp_prefix, temp_prefix_size);
    put_hex8(name + temp_prefix_size, static_cast<uint32_t>(::getpid()));
    name[temp_prefix_size + 8] = '-';
    put_hex8(name + temp_prefix_size + 9, random_word());
    name[temp_name_size] = '\0';
    return name;
}

// Writers only ever make regular files of their own. The directory may be
// shared (/dev/shm), so a link, FIFO, socket or another user's file that
// merely has the name is not ours to remove; the link is not followed.
bool ours_to_remove(int dir_fd, const char *name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// Removes the temporary files in dir whose writers are gone. A file whose
// pid is alive, or cannot be asked about (EPERM), is left alone; so is one
// of this process that a writer still holds.
void remove_stale(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *e = ::readdir(d)) {
        if (!is_temp_name(e->d_name)) {
            continue;
        }
        uint32_t pid = 0;
        for (size_t i = 0; i < 8; ++i) {
            char c = e->d_name[temp_prefix_size + i];
            // is_temp_name has already shown these to be hex digits. "00001234" builds up to
            // 0x1234, pid 4660.
            pid = pid << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        // To kill, 0 means the caller's own process group, and a value above 0x7FFFFFFF would turn
        // negative and name a group too, so neither can tell whether one writer lives.
        if (pid == 0 || pid > 0x7FFFFFFFu) {
            continue;
        }
        auto p = static_cast<pid_t>(pid);
        // Asking about our own pid would always find it alive, so the guard table decides instead.
        // This clears leftovers of an earlier process that had the same pid.
        bool gone =
            p == ::getpid() ? !guarded(dir + "/" + e->d_name) : ::kill(p, 0) != 0 && errno == ESRCH;
        if (gone && ours_to_remove(::dirfd(d), e->d_name)) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

}  // namespace

// The length is checked first, so the reads at fixed positions below stay inside the name.
bool is_temp_name(const char *name) {
    return std::strlen(name) == temp_name_size &&
           std::strncmp(name, temp_prefix, temp_prefix_size) == 0 &&
           is_hex8(name + temp_prefix_size) && name[temp_prefix_size + 8] == '-' &&
           is_hex8(name + temp_prefix_size + 9);
}

// Does nothing after a successful writer_place, which leaves no descriptor, temporary name or
// guard slot. A writer that was finished but never placed loses its temporary file here.
store_writer::~store_writer() {
    writer_abort(this);
}

// On success the writer owns an open temporary file and a guard slot, until writer_place or
// writer_abort gives them up. On failure no new file is left behind and the guard count is as it
// was.
zol2_err writer_begin(store_writer *w, const std::string &target, bool replace) {
    struct stat st {};
    // lstat does not follow a link, so even a dangling link at the target counts as existing.
    // Without replace this is only an early answer; the link call in writer_place settles it.
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return ZH_IS_DIR;
        }
        if (!replace) {
            return ZH_EXISTS;
        }
    } else if (errno != ENOENT) {
        return errno == ENOTDIR ? ZH_NO_DIR : access_code(errno);
    }
    std::string dir = dir_of(target);
    if (::stat(dir.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ZH_NO_DIR : access_code(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return ZH_NO_DIR;
    }
    remove_stale(dir);
    // The signals wait until the new file is in the guard: none can come
    // between its creation and the handler knowing its name.
    signals_held held;
    guard_enter();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tmp = dir + "/" + temp_name();
        // O_EXCL makes a taken name fail with EEXIST, which leads to another attempt with a new
        // name. Read access is needed because writer_index_scan reads the records back.
        int fd = io.open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            w->guard = guard_add(tmp);
            if (w->guard < 0) {
                io.close(fd);
                io.unlink(tmp.c_str());
                guard_leave();
                return ZH_TOO_MANY;
            }
            w->fd = fd;
            w->tmp_path = tmp;
            w->target_path = target;
            // Records start after the space for the header, which writer_finish fills last, once
            // the counts and index positions are known.
            w->pos = header_size;
            return 0;
        }
        if (errno != EEXIST) {
            // guard_leave makes system calls that may change errno, so it is saved first.
            int saved = errno;
            guard_leave();
            return saved == EROFS ? ZH_READ_ONLY : access_code(saved);
        }
    }
    guard_leave();
    return ZH_IO;
}

namespace {

// Small records are gathered into one write of up to this many bytes.
constexpr size_t write_buffer = size_t{64} * 1024;

// Pending bytes are the last ones before pos: with pos 1000 and 200 pending they go to offset 800.
// They are dropped on failure too, so a writer that fails here is fit only for writer_abort.
zol2_err flush(store_writer *w) {
    if (w->pending.empty()) {
        return 0;
    }
    zol2_err err =
        write_all(w->fd, w->pos - w->pending.size(), w->pending.data(), w->pending.size());
    w->pending.clear();
    return err;
}

// The writer is done with its temporary name, which is gone by now.
void writer_end(store_writer *w) {
    // A negative guard means the slot was given back before, so a second call does not lower the
    // writer count twice.
    if (w->guard < 0) {
        return;
    }
    signals_held held;
    guard_paths[w->guard].used = 0;
    w->guard = -1;
    guard_leave();
}

}  // namespace

// Appends n bytes at pos, which counts pending bytes as well as written ones. The offset stored in
// at is therefore final whether the data is buffered or not.
zol2_err writer_append(store_writer *w, const void *data, size_t n, uint64_t *at) {
    if (at != nullptr) {
        *at = w->pos;
    }
    zol2_err err = 0;
    if (w->pending.size() + n > write_buffer) {
        err = flush(w);
    }
    if (err != 0) {
        return err;
    }
    // Pending is empty here: any earlier bytes together with n would have passed the limit and
    // been flushed above. Writing directly thus keeps the file's order.
    if (n >= write_buffer) {
        err = write_all(w->fd, w->pos, data, n);
    } else {
        try {
            const auto *p = static_cast<const unsigned char *>(data);
            w->pending.insert(w->pending.end(), p, p + n);
        } catch (const std::exception &) {
            err = ZH_NO_MEMORY;
        }
    }
    if (err == 0) {
        w->pos += n;
    }
    return err;
}

// Lays out header, key and value back to back and stores the header's position in r->offset. Both
// checksums are set first, since encode_record puts the fields into bytes before anything is
// appended.
zol2_err writer_record(store_writer *w, record *r, const unsigned char *key,
                       const unsigned char *value) {
    r->key_crc = checksum(key, r->key_len);
    r->value_crc = checksum(value, r->value_len);
    unsigned char raw[record_header_size];
    encode_record(*r, raw);
    zol2_err err = writer_append(w, raw, sizeof raw, &r->offset);
    if (err == 0) {
        err = writer_append(w, key, r->key_len, nullptr);
    }
    if (err == 0) {
        err = writer_append(w, value, r->value_len, nullptr);
    }
    return err;
}

// Starts a record whose value length is not yet known: a zeroed header holds the place until
// stream_end fills it in. Nothing but stream_value may append to the writer in between, or the
// record's value would be broken up.
zol2_err stream_begin(store_writer *w, value_stream *s, const record &r, const unsigned char *key) {
    s->r = r;
    s->r.key_crc = checksum(key, r.key_len);
    s->r.value_len = 0;
    checksum_begin(&s->sum);
    unsigned char raw[record_header_size] = {};
    zol2_err err = writer_append(w, raw, sizeof raw, &s->r.offset);
    return err != 0 ? err : writer_append(w, key, r.key_len, nullptr);
}

zol2_err stream_value(store_writer *w, value_stream *s, const unsigned char *p, size_t n) {
    // Written as a subtraction so that the sum cannot overflow. A refused piece changes neither
    // the length nor the checksum.
    if (n > DATUM_LEN_MASK - s->r.value_len) {
        return ZH_BAD_ARG;
    }
    checksum_add(&s->sum, p, n);
    s->r.value_len += static_cast<uint32_t>(n);
    return writer_append(w, p, n, nullptr);
}

zol2_err stream_end(store_writer *w, value_stream *s) {
    s->r.value_crc = checksum_end(s->sum);
    unsigned char raw[record_header_size];
    encode_record(s->r, raw);
    // The header is one piece of pending bytes, or was written whole with
    // them.
    uint64_t pending_at = w->pos - w->pending.size();
    // With pos 70000 and 500 bytes pending, the buffer starts at 69500: a header at 69600 is
    // patched 100 bytes into it, while one at 1000 is rewritten in the file. Neither way moves
    // pos.
    if (s->r.offset >= pending_at) {
        std::memcpy(w->pending.data() + (s->r.offset - pending_at), raw, sizeof raw);
        return 0;
    }
    return write_all(w->fd, s->r.offset, raw, sizeof raw);
}

namespace {

// Builds an index in pieces: offsets go out as they come, the group
// checksums (a few bytes per group) are kept and written after them.
struct index_builder {
    // Room for 512 offsets of 8 bytes, written out when full. index_group must divide 512, so that
    // a group's offsets are all still here when its checksum is taken.
    unsigned char raw[8 * 512];
    size_t used = 0;
    uint32_t group_sum = 0;
    std::vector<unsigned char> sums;
    uint64_t count = 0;
};

zol2_err index_add(store_writer *w, index_builder &b, uint64_t off) {
    put64(b.raw + b.used, off);
    b.used += 8;
    ++b.count;
    // raw holds a whole number of groups, so a group never straddles a flush.
    if (b.count % index_group == 0) {
        // The group just completed is the last index_group offsets in raw. Its number, counted
        // from 0, goes into the checksum call.
        size_t start = b.used - 8 * static_cast<size_t>(index_group);
        unsigned char sum[4];
        put32(sum, checksum(b.raw + start, b.used - start,
                            static_cast<uint32_t>(b.count / index_group - 1)));
        b.sums.insert(b.sums.end(), sum, sum + 4);
    }
    if (b.used == sizeof b.raw) {
        zol2_err err = writer_append(w, b.raw, b.used, nullptr);
        b.used = 0;
        return err;
    }
    return 0;
}

// Closes a short last group, then writes the remaining offsets and after them the checksums. With
// groups of 4 and 10 offsets, the tail is 2 offsets and forms group 2. An empty index writes
// nothing.
zol2_err index_finish(store_writer *w, index_builder &b) {
    uint64_t tail = b.count % index_group;
    if (tail != 0) {
        size_t start = b.used - 8 * static_cast<size_t>(tail);
        unsigned char sum[4];
        put32(sum, checksum(b.raw + start, b.used - start,
                            static_cast<uint32_t>(b.count / index_group)));
        b.sums.insert(b.sums.end(), sum, sum + 4);
    }
    zol2_err err = b.used == 0 ? 0 : writer_append(w, b.raw, b.used, nullptr);
    if (err == 0 && !b.sums.empty()) {
        err = writer_append(w, b.sums.data(), b.sums.size(), nullptr);
    }
    return err;
}

}  // namespace

zol2_err writer_index(store_writer *w, const std::vector<uint64_t> &offsets, uint64_t *at) {
    // The lambda captures nothing so that it can be a plain function pointer; the vector reaches
    // it through the list argument.
    return writer_index(
        w, offsets.size(),
        [](const void *list, uint64_t i) {
            return (*static_cast<const std::vector<uint64_t> *>(list))[static_cast<size_t>(i)];
        },
        &offsets, at);
}

zol2_err writer_index(store_writer *w, uint64_t count,
                      uint64_t (*offset_of)(const void *list, uint64_t i), const void *list,
                      uint64_t *at) {
    *at = w->pos;
    auto b = std::make_unique<index_builder>();
    for (uint64_t i = 0; i < count; ++i) {
        zol2_err err = index_add(w, *b, offset_of(list, i));
        if (err != 0) {
            return err;
        }
    }
    return index_finish(w, *b);
}

// Indexes the records from first up to end by stepping from header to header, so no offset list is
// held in memory. The range must hold nothing but records laid back to back, already in key order.
// An empty range gives a count of 0.
zol2_err writer_index_scan(store_writer *w, uint64_t first, uint64_t end, uint64_t *at,
                           uint64_t *count) {
    // The records are read back from the file.
    zol2_err flushed = flush(w);
    if (flushed != 0) {
        return flushed;
    }
    *at = w->pos;
    *count = 0;
    auto b = std::make_unique<index_builder>();
    // Index bytes are appended at or after end while the reads stay before it, so bytes still
    // pending are never needed here.
    for (uint64_t off = first; off < end;) {
        unsigned char head[record_header_size];
        zol2_err err = read_at(w->fd, off, head, sizeof head);
        record r;
        if (err == 0) {
            err = decode_record(head, off, end, &r);
        }
        if (err == 0) {
            err = index_add(w, *b, off);
        }
        if (err != 0) {
            return err;
        }
        off = r.end();
    }
    *count = b->count;
    return index_finish(w, *b);
}

// Writes the header after everything else and syncs before the file can get its final name, so a
// crash cannot leave the target name on a half-written store. A failure aborts the writer, so the
// caller need not.
zol2_err writer_finish(store_writer *w, const file_header &h) {
    unsigned char raw[header_size];
    encode_header(h, raw);
    zol2_err err = flush(w);
    if (err == 0) {
        err = write_all(w->fd, 0, raw, sizeof raw);
    }
    if (err == 0 && io.fsync(w->fd) != 0) {
        err = ZH_IO;
    }
    if (err == 0 && io.close(w->fd) != 0) {
        err = ZH_IO;
    }
    w->fd = -1;
    if (err != 0) {
        writer_abort(w);
    }
    return err;
}

zol2_err writer_commit(store_writer *w, const file_header &h, bool replace) {
    zol2_err err = writer_finish(w, h);
    return err == 0 ? writer_place(w, replace) : err;
}

// Needs a successful writer_finish first. With replace, rename swaps the new store in as one step;
// without it, link is used because it fails if the target has appeared since writer_begin looked.
zol2_err writer_place(store_writer *w, bool replace) {
    zol2_err err = 0;
    bool placed = false;
    if (replace) {
        if (io.rename(w->tmp_path.c_str(), w->target_path.c_str()) != 0) {
            err = ZH_IO;
        } else {
            placed = true;
            // The temporary name went away with the rename, so the unlink below must be skipped.
            w->tmp_path.clear();
        }
    } else if (io.link(w->tmp_path.c_str(), w->target_path.c_str()) != 0) {
        err = errno == EEXIST ? ZH_EXISTS : ZH_IO;
    } else {
        placed = true;
    }
    // After link the file has two names, and this takes the temporary one away.
    if (err == 0 && !w->tmp_path.empty() && io.unlink(w->tmp_path.c_str()) != 0) {
        err = ZH_IO;
    }
    if (err == 0) {
        w->tmp_path.clear();
        // The guard slot can go before the directory sync, as no temporary name is left for the
        // handler to remove.
        writer_end(w);
        err = sync_dir(dir_of(w->target_path));
    }
    if (err != 0) {
        // A new store that is in place but not known to be durable is taken
        // back: the caller is told the copy failed. A replacement stays, as
        // the store it replaced is gone already.
        if (placed && !replace) {
            io.unlink(w->target_path.c_str());
        }
        writer_abort(w);
    }
    return err;
}

// Each step checks its own state and resets it, so repeated calls are harmless. The file is
// unlinked before writer_end frees the slot, so a signal in between still finds it guarded.
void writer_abort(store_writer *w) {
    if (w->fd >= 0) {
        io.close(w->fd);
        w->fd = -1;
    }
    if (!w->tmp_path.empty()) {
        io.unlink(w->tmp_path.c_str());
        w->tmp_path.clear();
    }
    writer_end(w);
}

// ---- whole stores ----

zol2_err build_begin(store_build *b, const std::string &target, const file_header &h,
                     bool replace) {
    b->h = h;
    // The flag is set again only by build_view, whatever the caller's header said.
    b->h.flags &= ~store_flag_view;
    zol2_err err = writer_begin(&b->w, target, replace);
    b->base_first = b->w.pos;
    return err;
}

namespace {

// Keys must strictly rise: one equal to the last is refused like one that sorts before it. A copy
// is kept, so the caller may reuse its buffer.
zol2_err next_key(store_build *b, const unsigned char *key, uint32_t len) {
    if (b->any_key && compare_keys(b->last_key.data(), static_cast<uint32_t>(b->last_key.size()),
                                   key, len) >= 0) {
        return ZH_INDEX_ORDER;
    }
    try {
        b->last_key.assign(key, key + len);
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    b->any_key = true;
    return 0;
}

}  // namespace

zol2_err build_entry(store_build *b, bool deleted, const unsigned char *key, uint32_t key_len,
                     const unsigned char *value, uint32_t value_len) {
    // The order is checked before anything is appended, so a refused entry leaves no bytes in the
    // file.
    zol2_err err = next_key(b, key, key_len);
    if (err != 0) {
        return err;
    }
    record r;
    r.flags = deleted ? record_flag_deleted : 0;
    r.key_len = key_len;
    r.value_len = value_len;
    return writer_record(&b->w, &r, key, value);
}

zol2_err build_view(store_build *b) {
    // view_first can use 0 for "no view yet" because records start after the header. A second view
    // is refused, and so is a view in a rux type.
    if (b->view_first != 0 || is_rux_type(b->h.type)) {
        return ZH_BAD_ARG;
    }
    b->view_first = b->w.pos;
    b->h.flags |= store_flag_view;
    // The view's keys have an order of their own and may start below the base's last key or repeat
    // base keys.
    b->any_key = false;
    return 0;
}

// Adds one version of the key that the next build_key call will name, so versions come before
// their key. Numbers must strictly rise within a key: 1, 3, 7 is accepted, a second 3 is not.
zol2_err build_version(store_build *b, uint32_t number, bool deleted, const unsigned char *value,
                       uint32_t value_len) {
    if (b->any_version && number <= b->last_version) {
        return ZH_INDEX_ORDER;
    }
    record r;
    r.flags = deleted ? record_flag_deleted : 0;
    r.value_len = value_len;
    r.number = number;
    zol2_err err = writer_record(&b->w, &r, nullptr, value);
    if (err != 0) {
        return err;
    }
    try {
        b->versions.push_back(r.offset);
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    b->any_version = true;
    b->last_version = number;
    return 0;
}

// Checks and remembers the key at once, then leaves the value to stream_value and stream_end. The
// offset is not kept, since build_finish finds entries by scanning.
zol2_err build_entry_begin(store_build *b, bool deleted, const unsigned char *key, uint32_t key_len,
                           value_stream *s) {
    zol2_err err = next_key(b, key, key_len);
    if (err != 0) {
        return err;
    }
    record r;
    r.flags = deleted ? record_flag_deleted : 0;
    r.key_len = key_len;
    return stream_begin(&b->w, s, r, key);
}

zol2_err build_version_begin(store_build *b, uint32_t number, bool deleted, value_stream *s) {
    if (b->any_version && number <= b->last_version) {
        return ZH_INDEX_ORDER;
    }
    record r;
    r.flags = deleted ? record_flag_deleted : 0;
    r.number = number;
    zol2_err err = stream_begin(&b->w, s, r, nullptr);
    if (err != 0) {
        return err;
    }
    try {
        // The placeholder header has already fixed the record's offset, so it can be listed before
        // the value arrives.
        b->versions.push_back(s->r.offset);
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    b->any_version = true;
    b->last_version = number;
    return 0;
}

// Closes a key: after its version records come the index of their offsets and then the key's own
// record, with the version count in number and the index position in aux. Three versions give
// number 3.
zol2_err build_key(store_build *b, const unsigned char *key, uint32_t key_len) {
    zol2_err err = next_key(b, key, key_len);
    record r;
    r.key_len = key_len;
    r.number = static_cast<uint32_t>(b->versions.size());
    // A key without versions gets no index, and aux keeps the value a new record starts with.
    if (err == 0 && !b->versions.empty()) {
        err = writer_index(&b->w, b->versions, &r.aux);
    }
    if (err == 0) {
        err = writer_record(&b->w, &r, key, nullptr);
    }
    if (err != 0) {
        return err;
    }
    try {
        b->keys.push_back(r.offset);
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    // The next key collects its own versions, and its numbers may start low again.
    b->versions.clear();
    b->any_version = false;
    return 0;
}

zol2_err build_commit(store_build *b, bool replace) {
    zol2_err err = build_finish(b);
    return err == 0 ? writer_place(&b->w, replace) : err;
}

zol2_err build_place(store_build *b) {
    return writer_place(&b->w, false);
}

// Writes the indexes and then the header. A failure on either path aborts the writer, so no
// temporary file stays behind.
zol2_err build_finish(store_build *b) {
    file_header &h = b->h;
    zol2_err err = 0;
    if (is_rux_type(h.type)) {
        // In a rux store, version records and their indexes lie between the key records, so a scan
        // would not yield just the keys; the offsets gathered by build_key are used instead.
        err = writer_index(&b->w, b->keys, &h.base_index);
        h.base_count = b->keys.size();
        h.view_index = h.base_index;
    } else {
        // Taken before the first index is appended, because that moves pos past the records. With
        // records from 100 to 900 and a view from 600, the scans cover 100 to 600 and 600 to 900.
        uint64_t end = b->w.pos;
        uint64_t base_end = b->view_first != 0 ? b->view_first : end;
        err = writer_index_scan(&b->w, b->base_first, base_end, &h.base_index, &h.base_count);
        // Without a view, the view index position stays equal to the base's.
        h.view_index = h.base_index;
        if (err == 0 && b->view_first != 0) {
            err = writer_index_scan(&b->w, b->view_first, end, &h.view_index, &h.view_count);
        }
    }
    if (err != 0) {
        writer_abort(&b->w);
        return err;
    }
    return writer_finish(&b->w, h);
}

void build_abort(store_build *b) {
    writer_abort(&b->w);
}

}  // namespace zol2host
