// Settings, the option reader, the help and the kernel-load action of -Z.
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "out.h"
#include "zol2.h"
#include "zol2dump.h"

extern "C" {

const char *app = nullptr;
const char *uri = nullptr;
const char *snapshot_uri = nullptr;
int32_t uuid = 1234;
int32_t dump_size = -1;
int32_t ascii_key = 0;
int32_t ascii_value = 0;
int32_t keys_only = 0;
int32_t summary_only = 0;
int32_t size_only = 0;
int32_t view_only = 0;
int32_t dump_tokens = 0;
int32_t fetch_keys = 0;

// The settings first, with the defaults above; then the globals that other
// files own, so that one reset starts a run over.
const tool_global tool_globals[] = {
    {"app", &app, TOOL_TEXT, 0},
    {"uri", &uri, TOOL_TEXT, 0},
    {"snapshot_uri", &snapshot_uri, TOOL_TEXT, 0},
    {"uuid", &uuid, TOOL_INT32, 1234},
    {"dump_size", &dump_size, TOOL_INT32, -1},
    {"ascii_key", &ascii_key, TOOL_INT32, 0},
    {"ascii_value", &ascii_value, TOOL_INT32, 0},
    {"keys_only", &keys_only, TOOL_INT32, 0},
    {"summary_only", &summary_only, TOOL_INT32, 0},
    {"size_only", &size_only, TOOL_INT32, 0},
    {"view_only", &view_only, TOOL_INT32, 0},
    {"dump_tokens", &dump_tokens, TOOL_INT32, 0},
    {"fetch_keys", &fetch_keys, TOOL_INT32, 0},
    // The walk's statistics.
    {"total_keys", &total_keys, TOOL_INT32, 0},
    {"total_keys_size", &total_keys_size, TOOL_INT32, 0},
    {"total_value_size", &total_value_size, TOOL_INT32, 0},
    {"deleted_keys", &deleted_keys, TOOL_INT32, 0},
    {"max_key_size", &max_key_size, TOOL_INT32, 0},
    {"max_value_size", &max_value_size, TOOL_INT32, 0},
    {"sum_keys", &sum_keys, TOOL_INT64, 0},
    {"sum_keys_size", &sum_keys_size, TOOL_INT64, 0},
    {"sum_value_size", &sum_value_size, TOOL_INT64, 0},
    // The re-fetch list.
    {"head", &head, TOOL_LIST, 0},
    {"tail", &tail, TOOL_LIST, 0},
    // Chosen once from the processor; tests set it themselves.
    {"hex_simd", &hex_simd, TOOL_KEPT, 0},
    // The output layer's own state, set up once for the process and reset by
    // no harness: its rows name it for the table's check.
    {"out_next", nullptr, TOOL_KEPT, 0},
    {"out_fast_end", nullptr, TOOL_KEPT, 0},
    {"out_deferred", nullptr, TOOL_KEPT, 0},
    {"out_draining", nullptr, TOOL_KEPT, 0},
    {"out_time_up", nullptr, TOOL_KEPT, 0},
};
const int32_t tool_global_count = sizeof tool_globals / sizeof tool_globals[0];

void reset_tool_globals(void) {
    for (const tool_global &g : tool_globals) {
        switch (g.kind) {
            case TOOL_TEXT:
                *static_cast<const char **>(g.addr) = nullptr;
                break;
            case TOOL_INT32:
                *static_cast<int32_t *>(g.addr) = g.start;
                break;
            case TOOL_INT64:
                *static_cast<int64_t *>(g.addr) = g.start;
                break;
            case TOOL_LIST:
                drop_fetch_list();
                break;
            default:
                break;
        }
    }
}

}  // extern "C"

namespace {

// strtol's reading of the number, clamped to 32 bits: a long may be wider.
int32_t to_int32(const char *text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

// Exit status 0, or 1 where the output could not be written (out_finish).
[[noreturn]] void finish() {
    exit(out_finish());
}

}  // namespace

extern "C" {

void usage(void) {
    out_printf("%s: dump zol2/rux in kernel, file based zol. See examples below\n", app);
    out_printf("Usage %s [options]\n", app);
    static const char *const lines[] = {
        "options:",
        "   -1      print key as ASCII chars",
        "   -2      print value as ASCII chars",
        "   -b <x>  dump only <x> bytes of key or value",
        "   -h      this help message",
        "   -k      dump keys only",
        "   -t      dump special view of lrux with tokens",
        "   -s      print summary only. overrides -b, -k, -z",
        "   -u      URI to dump. volatile:/dev/shm/myzol ",
        "   -V      dump contents of view only\n",
        "   -z      print just key and value size\n",
        "Examples:",
        "to dump testzol: ",
        "       zol2dump -u volatile:testzol",
        "to dump contents of view only: ",
        "       zol2dump -u volatile:testview -V",
        "to dump contents of zol in file: ",
        "       zol2dump -u nonvolatile:/dev/shm/wex_config -V",
    };
    for (const char *line : lines) {
        // printf("%s\n", line); not a message: the lines of the help
        out_str(line);
        out_char('\n');
    }
}

// The name the load's completion line begins with.
constexpr const char load_who[] = "do_file2kernel";

void do_file2kernel(void) {
    int32_t count = 0;
    // The shell writes to the terminal itself, so what we buffered goes first.
    out_flush();
    int rc = system("echo 0 > /debugfs/tracing/tracing_enabled");
    (void)rc;  // tracing may be absent; the load goes on regardless
    time_t start = time(nullptr);
    zol2_err ec = zol2_snapshot_all_file2kernel("/mnt/zol/upgrade/snapshot", &count);
    time_t end = time(nullptr);
    out_printf("%s done. ec %x cnt %d time %lds\n", load_who, static_cast<uint32_t>(ec), count,
               static_cast<long>(end - start));
    finish();
}

// The framework calls this inside its own process, which may print next or
// end with _exit: the help must be out before we return.
void corvcb_help(void) {
    app = "zol2dump";
    usage();
    out_flush();
}

void corvcb_no_corv(void) {}

int parse_cmdline(int argc, char **argv) {
    if (argc == 1) {
        usage();
        finish();
    }
    // GNU getopt: options anywhere among the words, its own diagnostics on
    // standard error.
    int c;
    while ((c = getopt(argc, argv, "12sS:ZVhftu:zkb:")) != -1) {
        switch (c) {
            case '1':
                ascii_key = 1;
                break;
            case '2':
                ascii_value = 1;
                break;
            case 's':
                summary_only = 1;
                break;
            case 'S':
                snapshot_uri = optarg;
                break;
            case 'Z':
                do_file2kernel();
                break;
            case 'V':
                view_only = 1;
                break;
            case 'f':
                fetch_keys = 1;
                break;
            case 't':
                dump_tokens = 1;
                break;
            case 'u':
                uri = optarg;
                break;
            case 'z':
                size_only = 1;
                break;
            case 'k':
                keys_only = 1;
                break;
            case 'b':
                dump_size = to_int32(optarg);
                if (dump_size < 0) {
                    out_printf("Invalid argument (%d) for -b\n", dump_size);
                    finish();
                }
                break;
            default:  // -h, an unknown letter or a missing argument
                usage();
                finish();
        }
    }
    return 0;
}

}  // extern "C"
