// Error texts and the kernel load of a missing directory and of one with no
// store file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "nimr.h"
#include "seamcheck.h"
#include "zol2.h"

namespace {

// Longer than this is no short text, or no NUL at its end.
constexpr size_t max_text = 256;

// Returns 0 if the text of code is fine, else fills the verdict.
int text_ok(verdict *v, zol2_err code) {
    const char *text = nimr2str(code);
    if (text == nullptr) {
        verdict_fail(v, "nimr2str(0x%x) is null", static_cast<unsigned>(code));
    } else if (text[0] == '\0') {
        verdict_fail(v, "nimr2str(0x%x) is empty", static_cast<unsigned>(code));
    } else if (strnlen(text, max_text + 1) > max_text) {
        verdict_fail(v, "nimr2str(0x%x) is longer than %zu bytes", static_cast<unsigned>(code),
                     max_text);
    }
    return v->result != SEAM_FAIL;
}

// The text with the code's number in it, in hex or decimal, put as '#': the
// texts a library makes up for numbers it does not know then all look alike.
void shape_of(zol2_err code, char *out, size_t cap) {
    const char *text = nimr2str(code);
    if (text == nullptr) {
        snprintf(out, cap, "(null)");
        return;
    }
    char nums[3][16];
    snprintf(nums[0], sizeof nums[0], "%x", static_cast<unsigned>(code));
    snprintf(nums[1], sizeof nums[1], "%X", static_cast<unsigned>(code));
    snprintf(nums[2], sizeof nums[2], "%d", code);
    for (const char *num : nums) {
        const char *at = strstr(text, num);
        if (at != nullptr) {
            snprintf(out, cap, "%.*s#%s", static_cast<int>(at - text), text, at + strlen(num));
            return;
        }
    }
    snprintf(out, cap, "%s", text);
}

// A code the library gives, or names with --codes, has a text of its own,
// not the one it makes up for numbers it does not know.
int own_text(verdict *v, zol2_err code) {
    if (!text_ok(v, code) || !text_ok(v, 0x7fffedcb)) {
        return 0;
    }
    char unknown[max_text + 2];
    char shape[max_text + 2];
    shape_of(0x7fffedcb, unknown, sizeof unknown);  // a number no library gives
    shape_of(code, shape, sizeof shape);
    if (strcmp(shape, unknown) == 0) {
        verdict_fail(v, "nimr2str(0x%x) has no text of its own: %s", static_cast<unsigned>(code),
                     nimr2str(code));
    }
    return v->result != SEAM_FAIL;
}

struct code_text {
    zol2_err code;
    size_t at;  // the text's offset in the texts
};

struct texts {
    code_text *all;
    size_t n;
    char *bytes;
    size_t used;
    size_t cap;
};

void add_text(texts *t, zol2_err code) {
    const char *text = nimr2str(code);
    if (text == nullptr) {
        return;  // text_ok names it
    }
    size_t len = strnlen(text, max_text);
    if (t->used + len + 1 > t->cap) {
        t->cap = 2 * (t->cap + len + 1);
        void *p = realloc(t->bytes, t->cap);
        if (p == nullptr) {
            seam_out_of_memory();
        }
        t->bytes = static_cast<char *>(p);
    }
    memcpy(t->bytes + t->used, text, len);
    t->bytes[t->used + len] = '\0';
    t->all[t->n++] = code_text{code, t->used};
    t->used += len + 1;
}

// Two of the library's codes with one text: the contract lets the library
// choose its texts, but a dump that prints the text cannot say which code
// it was.
void texts_apart(verdict *v) {
    const zol2_err *met = nullptr;
    size_t n_met = codes_seen(&met);
    size_t cap = n_met;
    for (int r = 0; r < code_ranges; r++) {
        cap += static_cast<size_t>(static_cast<int64_t>(code_hi[r]) - code_lo[r] + 1);
    }
    texts t{static_cast<code_text *>(malloc((cap + 1) * sizeof(code_text))), 0, nullptr, 0, 0};
    if (t.all == nullptr) {
        seam_out_of_memory();
    }
    for (size_t i = 0; i < n_met; i++) {
        add_text(&t, met[i]);
    }
    for (int r = 0; r < code_ranges; r++) {
        for (int64_t c = code_lo[r]; c <= code_hi[r]; c++) {
            add_text(&t, static_cast<zol2_err>(c));
        }
    }
    const char *bytes = t.bytes;
    std::sort(t.all, t.all + t.n, [bytes](const code_text &a, const code_text &b) {
        int c = strcmp(bytes + a.at, bytes + b.at);
        return c < 0 || (c == 0 && a.code < b.code);
    });
    for (size_t i = 1; i < t.n; i++) {
        const code_text &a = t.all[i - 1];
        const code_text &b = t.all[i];
        if (a.code != b.code && strcmp(bytes + a.at, bytes + b.at) == 0) {
            verdict_warn(v, "codes 0x%x and 0x%x have one text: %s", static_cast<unsigned>(a.code),
                         static_cast<unsigned>(b.code), bytes + b.at);
            break;
        }
    }
    free(t.all);
    free(t.bytes);
}

}  // namespace

void case_nimr_text(verdict *v) {
    long checked = 0;
    // Every code this run met and the caller's ranges, each with its own
    // text; then numbers no library is likely to know, with any text.
    const zol2_err *met = nullptr;
    size_t n_met = codes_seen(&met);
    for (size_t i = 0; i < n_met && own_text(v, met[i]); i++) {
        checked++;
    }
    for (int r = 0; r < code_ranges; r++) {
        for (int64_t c = code_lo[r]; c <= code_hi[r] && own_text(v, static_cast<zol2_err>(c));
             c++) {
            checked++;
        }
    }
    for (int64_t c = -256; c <= 0xFFFF && text_ok(v, static_cast<zol2_err>(c)); c++) {
        checked++;
    }
    for (int bit = 16; bit < 32 && text_ok(v, static_cast<zol2_err>(1u << bit)); bit++) {
        checked++;
    }
    if (text_ok(v, INT32_MAX) && text_ok(v, INT32_MIN)) {
        checked += 2;
    }
    if (v->result != SEAM_FAIL) {
        texts_apart(v);
    }
    verdict_ok(v, "%ld codes, %zu of them met in this run", checked, n_met);
}

void case_file2kernel_missing(verdict *v) {
    const char *dir = "/dev/null/zol2seamcheck";  // a directory that cannot exist
    int32_t count = 0x5eed;
    zol2_err rc = zol2_snapshot_all_file2kernel(dir, &count);
    note_code(rc);
    if (rc == 0) {
        verdict_fail(v, "a missing directory gave 0");
    } else if (count != 0x5eed) {
        verdict_fail(v, "a missing directory changed the count to %d", count);
    }
    verdict_ok(v, "%s, the count left alone", nimr2str(rc));
}

// A directory the check makes beside its scratch store, holding a file that
// is no store and a dot file: the load has no store file to load, so the
// count it sets is 0. A count of the directory's names, or a count left as
// it was, shows here without loading anything.
namespace {

char dir[4096];
char plain[4200];
char dot[4200];

void nostore_names() {
    snprintf(dir, sizeof dir, "%s.nostore", scratch_uri + 12);
    snprintf(plain, sizeof plain, "%s/zol2seamcheck-not-a-store", dir);
    snprintf(dot, sizeof dot, "%s/.zol2seamcheck-dot", dir);
}

}  // namespace

void nostore_remove(void) {
    if (scratch_uri == nullptr || strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        return;
    }
    nostore_names();
    unlink(plain);
    unlink(dot);
    rmdir(dir);
}

void case_file2kernel_no_store(verdict *v) {
    if (scratch_uri == nullptr || strncmp(scratch_uri, "nonvolatile:", 12) != 0) {
        verdict_skip(v, "no nonvolatile --scratch store to make a directory beside");
        return;
    }
    nostore_names();
    if (mkdir(dir, 0700) != 0) {
        verdict_skip(v, "cannot make %s: %s", dir, strerror(errno));
        return;
    }
    int made = 0;
    for (const char *path : {plain, dot}) {
        FILE *f = fopen(path, "w");
        // not a message: the bytes of a file that is no store
        made += f != nullptr && fputs("zol2seamcheck: this file is no store\n", f) >= 0;
        made -= f != nullptr && fclose(f) != 0;
    }
    if (made == 2) {
        int32_t count = -1;  // no count of stores is negative
        zol2_err rc = zol2_snapshot_all_file2kernel(dir, &count);
        note_code(rc);
        if (rc == 0 && count != 0) {
            verdict_fail(v, "a directory with no store file gave 0 and %s %d",
                         count < 0 ? "left the count at" : "the count", count);
        }
        verdict_ok(v, "a directory with no store file: %s, count %d",
                   rc == 0 ? "loaded" : nimr2str(rc), count);
    } else {
        verdict_skip(v, "cannot write the files of %s", dir);
    }
    nostore_remove();
}
