// Runs a command with its standard output sent to a file, or with -p through
// a pipe that this program drains into the file as cat would, and prints its
// wall time in seconds, its peak resident memory in KiB, the processor time
// it used (user and system) in seconds, the bytes it wrote (with -p; else
// -1) and its peak anonymous memory in KiB:
//   runcmd [-p] [-w CPU] [-r CPU] OUTFILE COMMAND [ARG...]
// The wall time runs until the command has ended and, with -p, the pipe is
// drained; memory and processor time are the command's alone. Peak resident
// memory counts the pages of mapped files as well; the anonymous peak, which
// leaves them out, is sampled from /proc every millisecond or so by a thread
// of its own, so it can miss a peak shorter than that.
//
// Every command given -p meets the same pipe and the same reader: the pipe
// grown to 1 MiB before the command starts (what zol2dump grows a smaller
// one to), and a loop of 128 KiB reads and writes, as cat's, that nothing
// else interrupts. So a row of cat copying a program's output is a floor
// that the program itself cannot beat.
//
// -w CPU pins the command to one processor and -r CPU the reader (this
// program's main thread; the sampler keeps the processors it was given).
// Where the two ends of a pipe run changes what the pipe costs: on the
// development machine a copy through it took from 0.081 to 0.107 s by the
// pair of processors alone, each pair within 2% of itself, so two commands
// compared on a set of processors differ by where the scheduler put them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

double seconds(const timespec &a, const timespec &b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) +
           static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// RssAnon of a running process in KiB, or -1.
long anon_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "RssAnon: %ld", &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib;
}

std::atomic<long> peak_anon{-1};
std::atomic<bool> sampling{true};

// RssAnon about once a millisecond until told to stop.
void sample(pid_t pid) {
    while (sampling.load()) {
        long kib = anon_kib(pid);
        if (kib > peak_anon.load()) {
            peak_anon.store(kib);
        }
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Copies the pipe to out as cat does; the bytes copied, or -1.
long long drain(int in, int out) {
    static char buf[128 * 1024];
    long long total = 0;
    while (true) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got == 0) {
            return total;
        }
        if (got < 0) {
            return -1;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buf + done, static_cast<size_t>(got - done));
            if (put <= 0) {
                return -1;
            }
            done += put;
        }
        total += got;
    }
}

// Pins the calling thread to cpu; -1 leaves it where it may run.
bool pin_to(int cpu) {
    if (cpu < 0) {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool piped = false;
    int writer_cpu = -1;
    int reader_cpu = -1;
    int first = 1;
    for (; first < argc; ++first) {
        if (strcmp(argv[first], "-p") == 0) {
            piped = true;
        } else if (strcmp(argv[first], "-w") == 0 && first + 1 < argc) {
            writer_cpu = atoi(argv[++first]);
        } else if (strcmp(argv[first], "-r") == 0 && first + 1 < argc) {
            reader_cpu = atoi(argv[++first]);
        } else {
            break;
        }
    }
    if (argc < first + 2) {
        fprintf(stderr, "usage: runcmd [-p] [-w CPU] [-r CPU] OUTFILE COMMAND [ARG...]\n");
        return 2;
    }
    int out = open(argv[first], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror(argv[first]);
        return 2;
    }
    int fds[2] = {-1, -1};
    if (piped && pipe(fds) != 0) {
        perror("pipe");
        return 2;
    }
#ifdef F_SETPIPE_SZ
    if (piped) {
        (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
#endif
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        if (!pin_to(writer_cpu)) {
            _exit(127);
        }
        dup2(piped ? fds[1] : out, STDOUT_FILENO);
        if (piped) {
            close(fds[0]);
            close(fds[1]);
        }
        close(out);
        execvp(argv[first + 1], argv + first + 1);
        perror(argv[first + 1]);
        _exit(127);
    }
    std::thread sampler(sample, pid);
    if (!pin_to(reader_cpu)) {
        return 2;
    }
    long long bytes = -1;
    if (piped) {
        close(fds[1]);
        bytes = drain(fds[0], out);
        close(fds[0]);
    }
    int status = 0;
    rusage usage{};
    pid_t waited = wait4(pid, &status, 0, &usage);
    sampling.store(false);
    sampler.join();
    if (waited != pid) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    printf("%.6f %ld %.6f %lld %ld\n", seconds(start, end), usage.ru_maxrss, cpu, bytes,
           peak_anon.load());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (piped && bytes < 0)) {
        fprintf(stderr, "runcmd: %s ended with status %d\n", argv[first + 1], status);
        return 1;
    }
    return 0;
}
