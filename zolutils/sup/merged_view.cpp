// The merged view of a shared-database store: each key with its current value.
#include "nimr.h"
#include "out.h"
#include "rux.h"
#include "zol2dump.h"

// The name the view's messages start with.
static constexpr const char merged_who[] = "dump_merged_view";

// A read that says it succeeded but hands out a null record has failed.
static bool read_entry(zol2_err rc, const datum *key, const datum *value) {
    return rc == 0 && null_record(key, NULL_RECORD_ALL) == 0 &&
           null_record(value, NULL_RECORD_ALL) == 0;
}

extern "C" void dump_merged_view(const char *zol_uri) {
    out_printf("%s: uri '%s'\n", merged_who, zol_uri);
    zol2_err rc = rux_open(zol_uri, 1, 0, 0, 0);
    if (rc != 0) {
        out_printf("%s: %s error opening rux '%s'\n", merged_who, app, nimr2str(rc));
        return;
    }
    out_printf("%s: dumping zol '%s'\n", app, zol_uri);
    rc = rux_iterator_init(zol_uri, 1);
    if (rc != 0) {
        // Reading may still work; try it.
        out_printf("%s: err %s\n", merged_who, nimr2str(rc));
    }
    datum *key = nullptr;
    datum *value = nullptr;
    int32_t key_no = 0;
    // An empty store and a failing read look the same: no entry.
    for (rc = rux_getkey(zol_uri, &key, &value); read_entry(rc, key, value);
         rc = rux_getnext(zol_uri, &key, &value)) {
        // printf("key #%d: \n    key sz %d\n", key_no, key->len)
        out_str("key #");
        out_i32(++key_no);
        out_str(": \n    key sz ");
        out_i32(key->len);
        out_char('\n');
        print_bytes(key->data, key->len);
        if (keys_only == 0) {
            // printf("    value sz %d\n", value->len)
            out_str("    value sz ");
            out_i32(value->len);
            out_char('\n');
            print_bytes(value->data, value->len);
        }
    }
}
