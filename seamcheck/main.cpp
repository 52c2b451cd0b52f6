// zol2seamcheck: one line per guarantee of the platform seam, ok, FAIL or
// skip with the reason; exit status 1 if any case failed, 2 on bad usage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "seamcheck.h"
#include "zol2.h"

const char *scratch_uri = nullptr;
ro_store ro_stores[SEAM_MAX_STORES];
int ro_count = 0;
int32_t code_lo[SEAM_MAX_STORES];
int32_t code_hi[SEAM_MAX_STORES];
int code_ranges = 0;

namespace {

const char usage_text[] =
    "usage: zol2seamcheck [--scratch URI] [--read-only URI [--deleted N] [--view N]]...\n"
    "                     [--codes FIRST-LAST]...\n"
    "  --scratch URI    volatile:NAME or nonvolatile:/PATH that does not exist yet; the\n"
    "                   check creates its store there (and removes it if nonvolatile)\n"
    "  --read-only URI  an existing store for the read-only cases (up to 8)\n"
    "  --deleted N      that store's walk holds N deleted entries\n"
    "  --view N         that store is a view with N entries of its own\n"
    "  --codes A-B      each code from A to B must have a text of its own\n";

struct seam_case {
    const char *name;
    void (*run)(verdict *v);
};

// In this order: the scratch store is created by params and filled last by
// snapshot-copies.
constexpr seam_case cases[] = {
    {"error-word", case_error_word},
    {"handle-nonzero", case_handle_nonzero},
    {"zoltype", case_zoltype},
    {"params", case_params},
    {"create-no-overwrite", case_create_no_overwrite},
    {"empty-first", case_empty_first},
    {"snapshot-copies", case_snapshot_copies},
    {"records-stable", case_records_stable},
    {"deleted-bit", case_deleted_bit},
    {"view-scope", case_view_scope},
    {"fetch-walked", case_fetch_walked},
    {"merged-newest", case_merged_newest},
    {"version-order", case_version_order},
    {"file2kernel-missing-dir", case_file2kernel_missing},
    {"nimr2str-text", case_nimr_text},  // last: it names every code the run met
};

[[noreturn]] void usage(const char *why) {
    if (why != nullptr) {
        fprintf(stderr, "zol2seamcheck: %s\n", why);
    }
    fputs(usage_text, why != nullptr ? stderr : stdout);
    exit(why != nullptr ? 2 : 0);
}

long number(const char *text, const char *option) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || n < 0) {
        fprintf(stderr, "zol2seamcheck: %s wants a number, not '%s'\n", option, text);
        exit(2);
    }
    return n;
}

void code_range(const char *text) {
    const char *dash = strchr(text + 1, '-');  // a range may start with a negative code
    if (dash == nullptr || code_ranges == SEAM_MAX_STORES) {
        usage("--codes wants FIRST-LAST");
    }
    char *end = nullptr;
    long lo = strtol(text, &end, 0);
    long hi = strtol(dash + 1, &end, 0);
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

void parse(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        if (strcmp(opt, "-h") == 0 || strcmp(opt, "--help") == 0) {
            usage(nullptr);
        }
        if (i + 1 >= argc) {
            usage("an option without its argument, or an unknown one");
        }
        const char *arg = argv[++i];
        if (strcmp(opt, "--scratch") == 0) {
            if (!has_prefix(arg, "volatile:") && !has_prefix(arg, "nonvolatile:/")) {
                usage("--scratch wants volatile:NAME or nonvolatile:/PATH");
            }
            scratch_uri = arg;
        } else if (strcmp(opt, "--read-only") == 0) {
            if (ro_count == SEAM_MAX_STORES || strchr(arg, ':') == nullptr) {
                usage("--read-only wants a store URI, at most 8 of them");
            }
            ro_stores[ro_count++] = ro_store{arg, 0, 0, -1, -1};
        } else if (strcmp(opt, "--deleted") == 0 && ro_count > 0) {
            ro_stores[ro_count - 1].deleted = number(arg, opt);
        } else if (strcmp(opt, "--view") == 0 && ro_count > 0) {
            ro_stores[ro_count - 1].view = number(arg, opt);
        } else if (strcmp(opt, "--codes") == 0) {
            code_range(arg);
        } else {
            usage("unknown option, or --deleted or --view before any --read-only");
        }
    }
    if (scratch_uri == nullptr && ro_count == 0) {
        usage("give --scratch, --read-only or both");
    }
}

// The scratch name must be free: the check creates its store there and must
// never replace or remove anything it did not make.
void scratch_must_be_free() {
    int32_t uuid = SEAM_UUID;
    zol2_err err = 0;
    zol2_get_zoltype(scratch_uri, &uuid, &err);
    struct stat st {};
    int is_file =
        strncmp(scratch_uri, "nonvolatile:", 12) == 0 && lstat(scratch_uri + 12, &st) == 0;
    if (err == 0 || is_file) {
        fprintf(stderr, "zol2seamcheck: %s exists; name a store that does not\n", scratch_uri);
        exit(2);
    }
}

// Types first: the cases choose their stores by family.
void read_types() {
    for (int i = 0; i < ro_count; i++) {
        int32_t uuid = SEAM_UUID;
        zol2_err err = 0;
        ro_stores[i].type = zol2_get_zoltype(ro_stores[i].uri, &uuid, &err);
        ro_stores[i].type_err = err;
        note_code(err);
    }
}

}  // namespace

int main(int argc, char **argv) {
    parse(argc, argv);
    if (scratch_uri != nullptr) {
        scratch_must_be_free();
    }
    read_types();
    int failed = 0;
    for (const seam_case &c : cases) {
        verdict v{SEAM_OK, ""};
        c.run(&v);
        static const char *const word[] = {"ok", "FAIL", "skip"};
        printf("%-4s %s%s%s\n", word[v.result], c.name, v.why[0] != '\0' ? ": " : "", v.why);
        fflush(stdout);
        failed |= v.result == SEAM_FAIL;
    }
    scratch_finish();
    return failed ? 1 : 0;
}
