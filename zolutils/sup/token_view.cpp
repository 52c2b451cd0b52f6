// The token view of a shared-database store: every version of every key.
#include "lrux.h"
#include "nimr.h"
#include "out.h"
#include "zol2.h"
#include "zol2dump.h"

namespace {

// The name the view's messages start with.
constexpr const char view_who[] = "dump_special_view";

void print_versions(zol2_handle handle, const datum *key) {
    uint32_t version = 0;
    datum value = {nullptr, 0};
    zol2_err rc = lrux_view_ver_move2loc(handle, LOC_FIRST, key, &version, &value);
    const char *failed = nullptr;  // the text of a failure that is not a code
    while (rc == 0) {
        if (null_record(&value, NULL_RECORD_ALL) != 0) {
            failed = null_record_text;
            break;
        }
        // printf("     ver: %10u    **deleted**\n", version), or
        // printf("     ver: %10u    value..\n", version) and the value's bytes
        out_str("     ver: ");
        out_u32_width(version, 10);
        out_char(' ');
        if (value.len < 0) {
            out_str("   **deleted**\n");
        } else {
            out_str("   value..\n");
            print_bytes(value.data, value.len);
        }
        rc = lrux_view_ver_move2loc(handle, LOC_NEXT, key, &version, &value);
    }
    // The normal end of the versions is reported too.
    out_printf("%s: view move2loc returned %s\n", view_who,
               failed != nullptr ? failed : nimr2str(rc));
}

void walk_keys(zol2_handle handle) {
    loc_status status = 0;
    if (zol2_move2location(&handle, 1, LOC_FIRST, &status) != 0) {
        return;
    }
    int32_t key_no = 0;
    do {
        zol2_err err = 0;
        datum *key = zol2_getkey(handle, &err);
        if (err != 0 || null_record(key, NULL_RECORD_ALL) != 0) {
            out_printf("%s: zol2_getkey failed. %s\n", view_who,
                       err != 0 ? nimr2str(err) : null_record_text);
            return;
        }
        // printf("    key #%3d: sz %d\n", key_no, key->len)
        out_str("    key #");
        out_i32_width(++key_no, 3);
        out_str(": sz ");
        out_i32(key->len);
        out_char('\n');
        print_bytes(key->data, key->len);
        print_versions(handle, key);
    } while (zol2_move2location(&handle, 1, LOC_NEXT, &status) == 0);
}

}  // namespace

extern "C" void dump_special_view(const char *zol_uri) {
    zol2_err err = 0;
    out_printf("Opening uri %s...\n", zol_uri);
    uint32_t curr_token = 0;
    uint32_t last_commit = 0;
    zol2_handle handle = zol2_rux_open(zol_uri, 0, 1, 0, &curr_token, &last_commit, &err);
    if (err != 0) {
        out_printf("%s:failed to open %s. err %s\n", view_who, zol_uri, nimr2str(err));
        return;
    }
    out_printf("%s: currtoke %u lastcommit %u\n", view_who, curr_token, last_commit);
    zol2_err rc = zol2_set_view_scope(handle, 0);
    if (rc != 0) {
        out_printf("set view scope failed. %s\n", nimr2str(rc));
        zol2_close(handle);
        return;
    }
    walk_keys(handle);
    zol2_close(handle);
}
