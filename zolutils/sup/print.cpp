#include "out.h"
#include "zol2dump.h"

extern "C" {

void print_bytes(const unsigned char *data, int32_t len) {
    if (summary_only != 0 || size_only != 0) {
        return;
    }
    int32_t n = len;
    if (dump_size >= 0 && dump_size < len) {
        n = dump_size;
    }
    static const char hexc[] = "0123456789abcdef";
    for (int32_t i = 0; i < n; i++) {
        char group[3] = {hexc[data[i] >> 4], hexc[data[i] & 0xF], ' '};
        out_write(group, sizeof group);
        if ((i + 1) % 8 == 0) {
            out_char('\n');
        }
    }
    out_char('\n');
}

void print_key(const unsigned char *data, int32_t len) {
    if (len > max_key_size) {
        max_key_size = len;
    }
    if (ascii_key != 0) {
        out_text(data, len);
        out_char('\n');
        return;
    }
    print_bytes(data, len);
}

}  // extern "C"
