// Error texts and the kernel load of a missing directory.
#include <stdio.h>
#include <string.h>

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

}  // namespace

void case_nimr_text(verdict *v) {
    long checked = 0;
    // Every code this run met, the caller's ranges, then numbers no library
    // is likely to know.
    const zol2_err *met = nullptr;
    size_t n_met = codes_seen(&met);
    for (size_t i = 0; i < n_met && text_ok(v, met[i]); i++) {
        checked++;
    }
    for (int r = 0; r < code_ranges; r++) {
        for (int64_t c = code_lo[r]; c <= code_hi[r] && text_ok(v, static_cast<zol2_err>(c)); c++) {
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
