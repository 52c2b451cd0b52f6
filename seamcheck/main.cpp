// zol2seamcheck: one line per guarantee of the platform seam, ok, FAIL, WARN
// or skip with the reason; exit status 1 if any case failed, 3 if none
// failed and some warned, 2 on bad usage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "seamcheck.h"
#include "zol2.h"

// Turns the command line into globals and shared->ro entries, then runs the table of cases one by
// one and folds their results into an exit status. parse fills these globals before the first case
// runs, and the cases only consult them. Before the table starts, the scratch name must prove
// free, the stores that stay behind are announced and each read-only store's type is read, because
// the cases select their stores by it. After the last case the scratch store is removed if it is
// nonvolatile.
const char *scratch_uri = nullptr;
int ro_count = 0;
int newest = NEWEST_UNSAID;
const char *kernel_dir = nullptr;
// Indexed like shared->ro; a slot stays null when its store came without --file.
const char *ro_files[SEAM_MAX_STORES];
// Inclusive bounds: code_lo[i] to code_hi[i] is one --codes range, valid for i below code_ranges.
int32_t code_lo[SEAM_MAX_STORES];
int32_t code_hi[SEAM_MAX_STORES];
int code_ranges = 0;

namespace {

// The limits are written out here as text: 8 stores must agree with SEAM_MAX_STORES, and the
// default of 120 with time_limit and its fallback in option_with_arg.
const char usage_text[] =
    "usage: zol2seamcheck [--scratch URI]\n"
    "                     [--read-only URI [--deleted N] [--view N] [--file PATH]\n"
    "                                  [--keys N] [--versions N] [--expect LISTING]]...\n"
    "                     [--codes FIRST-LAST]... [--newest=first|last|highest]\n"
    "                     [--kernel-load DIR] [--time-limit S] [--]\n"
    "       zol2seamcheck --help | --version\n"
    "  --scratch URI    volatile:NAME or nonvolatile:/PATH that does not exist yet; the\n"
    "                   check creates its store there (and removes it if nonvolatile)\n"
    "  --read-only URI  an existing store for the read-only cases (up to 8)\n"
    "  --deleted N      that store's walk holds N deleted entries\n"
    "  --view N         that store is a view with N entries of its own\n"
    "  --file PATH      that store's file, if its URI does not name it\n"
    "  --keys N         that store's walk (a shared-database store's token view) holds\n"
    "                   N entries (keys)\n"
    "  --versions N     that shared-database store's token view holds N versions\n"
    "  --expect LISTING that store's zol2dump output (-t for a shared-database store),\n"
    "                   made where the library is trusted\n"
    "  --codes A-B      each code from A to B must have a text of its own\n"
    "  --newest=END     a key's newest version comes first or last in its version\n"
    "                   walk, or is the highest version number\n"
    "  --kernel-load DIR  load DIR's store files into the kernel-resident stores\n"
    "                   (this cannot be undone) to check the loaded count\n"
    "  --time-limit S   seconds each case may take (default 120)\n";

// Seconds handed to run_isolated for every run: the check of the scratch name, the reading of
// types and each case.
unsigned time_limit = 120;

// A case reports only through the verdict it is given; name is what its output line shows.
struct seam_case {
    const char *name;
    void (*run)(verdict *v);
};

// In this order: the scratch store is created by params and filled last by
// snapshot-copies.
constexpr seam_case cases[] = {
    {"error-word", case_error_word},
    {"handle-nonzero", case_handle_nonzero},
    {"close-zero", case_close_zero},
    {"zoltype", case_zoltype},
    {"open-read-only", case_read_only},
    {"params", case_params},
    {"create-no-overwrite", case_create_no_overwrite},
    {"empty-first", case_empty_first},
    {"scope-not-view", case_scope_not_view},
    {"snapshot-copies", case_snapshot_copies},
    {"copy-interrupted", case_copy_interrupted},
    {"loc-status", case_loc_status},
    {"positioned-key", case_positioned_key},
    {"records-stable", case_records_stable},
    {"deleted-bit", case_deleted_bit},
    {"view-scope", case_view_scope},
    {"fetch-walked", case_fetch_walked},
    {"fetch-no-scan", case_fetch_no_scan},
    {"rux-open-words", case_rux_open_words},
    {"merged-newest", case_merged_newest},
    {"rux-records-stable", case_rux_records},
    {"version-order", case_version_order},
    {"version-end", case_version_end},
    {"file2kernel-missing-dir", case_file2kernel_missing},
    {"file2kernel-no-store", case_file2kernel_no_store},
    {"file2kernel-count", case_file2kernel_count},
    {"walk-count", case_walk_count},
    {"expect-listing", case_expect_listing},
    {"nimr2str-text", case_nimr_text},  // last: it names every code the run met
};

// A null why means help was asked for: the text goes to stdout with status 0. With a reason, both
// go to stderr and the status is 2.
[[noreturn]] void usage(const char *why) {
    if (why != nullptr) {
        fprintf(stderr, "zol2seamcheck: %s\n", why);
    }
    fputs(usage_text, why != nullptr ? stderr : stdout);  // not a message: the usage
    exit(why != nullptr ? 2 : 0);
}

// Base 0 lets the prefix choose the base: 16, 0x10 and 020 all give 16. Negative values are
// refused, which keeps -1 free to mean "not given" in the ro_store fields.
long number(const char *text, const char *option) {
    char *end = nullptr;
    // strtol reports overflow through errno and never clears it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    long n = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || n < 0) {
        fprintf(stderr, "zol2seamcheck: %s wants a number, not '%s'\n", option, text);
        exit(2);
    }
    return n;
}

// For "-5--1" the search from the second character finds the dash at index 2, so lo is read as -5
// and hi, from just after that dash, as -1.
void code_range(const char *text) {
    const char *dash = strchr(text + 1, '-');  // a range may start with a negative code
    if (dash == nullptr || code_ranges == SEAM_MAX_STORES) {
        usage("--codes wants FIRST-LAST");
    }
    char *end = nullptr;
    long lo = strtol(text, &end, 0);
    long hi = strtol(dash + 1, &end, 0);
    // The difference is one less than the number of codes: 0-0xFFFFF differs by 0xFFFFF, holds
    // 0x100000 codes and is still accepted.
    if (*end != '\0' || lo > hi || hi - lo > 0xFFFFF) {
        usage("--codes wants FIRST-LAST, at most 0x100000 codes");
    }
    code_lo[code_ranges] = static_cast<int32_t>(lo);
    code_hi[code_ranges] = static_cast<int32_t>(hi);
    code_ranges++;
}

int has_prefix(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

[[noreturn]] void version() {
    printf("zol2seamcheck %s\n", ZOL2_PACKAGE_VERSION);  // not a message: --version
    // The flush makes a failed write of the version show in the exit status.
    exit(fflush(stdout) == 0 ? 0 : 2);
}

void newest_end(const char *arg) {
    static const char *const ends[] = {"first", "last", "highest"};
    for (int i = 0; i < 3; i++) {
        if (strcmp(arg, ends[i]) == 0) {
            // The index is added to NEWEST_FIRST, so the constants must follow each other in the
            // order of ends.
            newest = NEWEST_FIRST + i;
            return;
        }
    }
    usage("--newest wants first, last or highest");
}

void scratch_option(const char *arg) {
    // The slash is required so that what follows the 12 characters of "nonvolatile:" is an
    // absolute path; other code takes it as scratch_uri + 12, for instance "/tmp/s" from
    // "nonvolatile:/tmp/s".
    if (!has_prefix(arg, "volatile:") && !has_prefix(arg, "nonvolatile:/")) {
        usage("--scratch wants volatile:NAME or nonvolatile:/PATH");
    }
    scratch_uri = arg;
}

void read_only_option(const char *arg) {
    if (ro_count == SEAM_MAX_STORES || strchr(arg, ':') == nullptr) {
        usage("--read-only wants a store URI, at most 8 of them");
    }
    // The new entry keeps a pointer into argv, which lasts as long as the process. The -1 values
    // and the null stand for expectations not given.
    shared->ro[ro_count++] = ro_store{arg, 0, 0, -1, -1, -1, -1, nullptr};
}

// Options with an argument; 0 if opt is none of them.
int option_with_arg(const char *opt, const char *arg) {
    if (strcmp(opt, "--scratch") == 0) {
        scratch_option(arg);
    } else if (strcmp(opt, "--read-only") == 0) {
        read_only_option(arg);
    } else if (strcmp(opt, "--deleted") == 0 && ro_count > 0) {
        // Options about a store apply to the latest --read-only. With none before them, the
        // ro_count test fails, the chain ends in 0 and parse reports the usage error.
        shared->ro[ro_count - 1].deleted = number(arg, opt);
    } else if (strcmp(opt, "--view") == 0 && ro_count > 0) {
        shared->ro[ro_count - 1].view = number(arg, opt);
    } else if (strcmp(opt, "--keys") == 0 && ro_count > 0) {
        shared->ro[ro_count - 1].keys = number(arg, opt);
    } else if (strcmp(opt, "--versions") == 0 && ro_count > 0) {
        shared->ro[ro_count - 1].versions = number(arg, opt);
    } else if (strcmp(opt, "--expect") == 0 && ro_count > 0) {
        shared->ro[ro_count - 1].expect = arg;
    } else if (strcmp(opt, "--file") == 0 && ro_count > 0) {
        ro_files[ro_count - 1] = arg;
    } else if (strcmp(opt, "--codes") == 0) {
        code_range(arg);
    } else if (strcmp(opt, "--newest") == 0) {
        newest_end(arg);
    } else if (strcmp(opt, "--kernel-load") == 0) {
        kernel_dir = arg;
    } else if (strcmp(opt, "--time-limit") == 0) {
        long s = number(arg, opt);
        // Zero and anything from 100000 up fall back to 120 without a message; 99999 is the
        // largest limit taken.
        time_limit = s > 0 && s < 100000 ? static_cast<unsigned>(s) : 120;
    } else {
        return 0;
    }
    return 1;
}

void parse(int argc, char **argv) {
    int i = 1;
    // "--" ends the options only where an option is expected; straight after an option that takes
    // an argument, it is that argument.
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *opt = argv[i];
        if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) {
            usage(nullptr);
        }
        if (strcmp(opt, "--version") == 0) {
            version();
        }
        if (has_prefix(opt, "--newest=")) {
            // "--newest=" is 9 characters long. The form with a separate argument, "--newest
            // first", goes through option_with_arg.
            newest_end(opt + 9);
            continue;
        }
        if (i + 1 >= argc || !option_with_arg(opt, argv[i + 1])) {
            usage(
                "unknown option, an option without its argument, or --deleted, --view, "
                "--file, --keys, --versions or --expect before any --read-only");
        }
        // Steps over the argument just used; the loop's own increment then moves to the next
        // option.
        i++;
    }
    // After "--", i stands on it, so any further word is an error. If the loop ran out of
    // arguments, i equals argc and the test is false.
    if (i + 1 < argc) {
        fprintf(stderr, "zol2seamcheck: unexpected argument '%s'\n", argv[i + 1]);
        usage("the check takes options only");
    }
    if (scratch_uri == nullptr && ro_count == 0) {
        usage("give --scratch, --read-only or both");
    }
}

// The scratch name must be free: the check creates its store there and must
// never replace or remove anything it did not make. Run isolated, so the
// verdict says whether it is taken.
void scratch_taken(verdict *v) {
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    zol2_get_zoltype(scratch_uri, &uuid, &err);
    struct stat st {};
    // The type call finds a store of either kind, while lstat also finds a file that is no store,
    // or a dangling symbolic link.
    int is_file =
        strncmp(scratch_uri, "nonvolatile:", 12) == 0 && lstat(scratch_uri + 12, &st) == 0;
    if (err == 0 || is_file) {
        verdict_fail(v, "exists");
    }
}

// scratch_finish unlinks whatever stands under a nonvolatile name once creation was tried, so a
// taken name has to end the run here.
void scratch_must_be_free() {
    verdict v{SEAM_OK, ""};
    run_isolated(scratch_taken, &v, time_limit);
    // The text must match the one scratch_taken gives, since it alone tells a taken name (status
    // 2) from a check that could not finish (status 1).
    if (v.result == SEAM_FAIL && strcmp(v.why, "exists") == 0) {
        fprintf(stderr, "zol2seamcheck: %s exists; name a store that does not\n", scratch_uri);
        exit(2);
    }
    if (v.result == SEAM_FAIL) {
        fprintf(stderr, "zol2seamcheck: cannot tell whether %s is free: %s\n", scratch_uri, v.why);
        exit(1);
    }
}

// Types first: the cases choose their stores by family.
void read_types(verdict *v) {
    for (int i = 0; i < ro_count; i++) {
        // If the call never returns, this non-zero value remains and first_kv, for one, passes
        // over the store.
        shared->ro[i].type_err = SEAM_UNSET;  // until the call returns
        int32_t uuid = SEAM_UUID;
        zol2_err err = 0;
        int32_t type = zol2_get_zoltype(shared->ro[i].uri, &uuid, &err);
        shared->ro[i].type = type;
        shared->ro[i].type_err = err;
        note_code(err);
    }
    (void)v;
}

// What the run leaves on the device, said before it changes anything.
void say_what_stays() {
    // scratch_option admits two forms, so this means a volatile store, the kind scratch_finish
    // leaves in place.
    if (scratch_uri != nullptr && !has_prefix(scratch_uri, "nonvolatile:")) {
        fprintf(stderr,
                "zol2seamcheck: %s will stay after the check; nothing in the seam removes it\n",
                scratch_uri);
    }
    if (kernel_dir != nullptr) {
        fprintf(stderr,
                "zol2seamcheck: the store files of %s will stay loaded in the kernel-resident "
                "stores\n",
                kernel_dir);
    }
}

// One line for the case; quiet: none unless it failed.
int run_case(const seam_case &c, int quiet) {
    // Returns bits for main to combine: 2 for a failure, 1 for a warning, 0 for ok or skip. A
    // quiet run returns 0 for a warning too.
    verdict v{SEAM_OK, ""};
    case_running = c.name;
    run_isolated(c.run, &v, time_limit);
    if (quiet && v.result != SEAM_FAIL) {
        return 0;
    }
    // Indexed by v.result, so the order must follow the values of the SEAM_ result constants.
    static const char *const word[] = {"ok", "FAIL", "skip", "WARN"};
    // not a message: a case's line, "ok", "FAIL", "skip" or "WARN", its name and why
    printf("%-4s %s%s%s\n", word[v.result], c.name, v.why[0] != '\0' ? ": " : "", v.why);
    fflush(stdout);
    return v.result == SEAM_FAIL ? 2 : v.result == SEAM_WARN;
}

}  // namespace

int main(int argc, char **argv) {
    // Must precede parse, which stores the --read-only entries in shared.
    seam_shared_init();
    parse(argc, argv);
    seam_stop_signals();
    if (scratch_uri != nullptr) {
        scratch_must_be_free();
    }
    say_what_stays();
    int found = run_case(seam_case{"store-types", read_types}, 1);
    for (const seam_case &c : cases) {
        // The bits accumulate: one warning and one failure make 3, and the failure bit, tested
        // first, gives exit status 1.
        found |= run_case(c, 0);
    }
    seam_stop_point();
    scratch_finish();
    // 1: a case failed; 3: none failed and some warned.
    return (found & 2) != 0 ? 1 : (found & 1) != 0 ? 3 : 0;
}
