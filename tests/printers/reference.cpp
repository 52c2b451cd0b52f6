/*
 * Prints a key as text or hex, recording the largest key length first so that suppressed or cut
 * keys still count.
 */
#include "reference.h"

#include <stdio.h>

#include "zol2dump.h"

void ref_print_bytes(const unsigned char *data, int32_t len) {
    if (summary_only != 0 || size_only != 0) {
        return;
    }
    int32_t n = len;
    // A negative dump_size means no limit.
    if (dump_size >= 0 && dump_size < len) {
        n = dump_size;
    }
    for (int32_t i = 0; i < n; i++) {
        printf("%02x ", data[i]);
        if ((i + 1) % 8 == 0) {
            printf("\n");
        }
    }
    // Also printed after a full row, so 8 bytes end with a blank line.
    printf("\n");
}

void ref_print_key(const unsigned char *data, int32_t len, int32_t *ref_max_key_size) {
    if (len > *ref_max_key_size) {
        *ref_max_key_size = len;
    }
    if (ascii_key != 0) {
        printf("%.*s\n", len, reinterpret_cast<const char *>(data));
        return;
    }
    ref_print_bytes(data, len);
}
