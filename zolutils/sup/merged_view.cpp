// The merged view of a shared-database store: each key with its current value.
#include "nimr.h"
#include "out.h"
#include "rux.h"
#include "zol2dump.h"

extern "C" void dump_merged_view(const char *zol_uri) {
    out_printf("%s: uri '%s'\n", "dump_merged_view", zol_uri);
    zol2_err rc = rux_open(zol_uri, 1, 0, 0, 0);
    if (rc != 0) {
        out_printf("%s: %s error opening rux '%s'\n", "dump_merged_view", app, nimr2str(rc));
        return;
    }
    out_printf("%s: dumping zol '%s'\n", app, zol_uri);
    rc = rux_iterator_init(zol_uri, 1);
    if (rc != 0) {
        // Reading may still work; try it.
        out_printf("%s: err %s\n", "dump_merged_view", nimr2str(rc));
    }
    datum *key = nullptr;
    datum *value = nullptr;
    int32_t key_no = 0;
    // An empty store and a failing read look the same: no entry.
    for (rc = rux_getkey(zol_uri, &key, &value); rc == 0; rc = rux_getnext(zol_uri, &key, &value)) {
        out_str("key #");
        out_i32(++key_no);
        out_str(": \n    key sz ");
        out_i32(key->len);
        out_char('\n');
        print_bytes(key->data, key->len);
        if (keys_only == 0) {
            out_str("    value sz ");
            out_i32(value->len);
            out_char('\n');
            print_bytes(value->data, value->len);
        }
    }
}
