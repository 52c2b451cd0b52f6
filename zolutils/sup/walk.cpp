// The key-value walk: the opening rule, view scope, snapshot copy, the
// per-entry output and the statistics.
#include <stdio.h>
#include <string.h>

#include "nimr.h"
#include "out.h"
#include "zol2.h"
#include "zol2dump.h"

extern "C" {

int32_t total_keys = 0;
int32_t total_keys_size = 0;
int32_t total_value_size = 0;
int32_t deleted_keys = 0;
int32_t max_key_size = 0;
int32_t max_value_size = 0;
int64_t sum_keys = 0;
int64_t sum_keys_size = 0;
int64_t sum_value_size = 0;

}  // extern "C"

namespace {

// Our own code for a URI we refuse to open; the store library never sees it.
constexpr zol2_err refused_uri = -1;

constexpr size_t name_size = 256;
constexpr const char readonly_prefix[] = "readonly:";

// The name the walk's messages start with.
constexpr const char dump_who[] = "dump_zol2";
// The numbers the two read-failure lines have always carried after the
// name: fixed text of the output, not line numbers of this file.
constexpr int getkey_failed_no = 327;
constexpr int getvalue_failed_no = 346;

// Counters stop at the ends of their range: a store past 2 GiB would
// otherwise wrap them into nonsense.
void stat_add(int32_t *counter, int32_t n) {
    int32_t sum = 0;
    if (__builtin_add_overflow(*counter, n, &sum)) {
        sum = n > 0 ? INT32_MAX : INT32_MIN;
    }
    *counter = sum;
}

bool shows_header() {
    return summary_only == 0 || size_only != 0;
}

// No option limits or replaces what an entry shows: the walk then hands
// each live entry to print_entry whole.
bool shows_whole_entries() {
    return summary_only == 0 && size_only == 0 && keys_only == 0 && ascii_key == 0 &&
           ascii_value == 0 && dump_size < 0;
}

void dump_entry(zol2_handle handle, int32_t *key_no, bool whole) {
    zol2_err err = 0;
    datum *key = zol2_getkey(handle, &err);
    if (err != 0 || null_record(key, DATUM_LEN_MASK) != 0) {
        out_printf("%s.%d: zol2_getkey failed. err %d\n", dump_who, getkey_failed_no, err);
        return;
    }
    int32_t key_len = key->len & DATUM_LEN_MASK;
    stat_add(&total_keys, 1);
    stat_add(&total_keys_size, key_len);
    sum_keys++;
    sum_keys_size += key_len;
    if (key->len < 0) {
        stat_add(&deleted_keys, 1);
        if (shows_header()) {
            print_deleted_header(++*key_no, key_len);
        }
        print_key(key->data, key_len);
        return;
    }
    datum *value = zol2_getvalue(handle, &err);
    if (err != 0 || null_record(value, DATUM_LEN_MASK) != 0) {
        out_printf("%s.%d: zol2_getvalue failed. %s\n", dump_who, getvalue_failed_no,
                   err != 0 ? nimr2str(err) : null_record_text);
        return;
    }
    stat_add(&total_value_size, value->len);
    sum_value_size += value->len;
    if (whole) {
        max_key_size = key_len > max_key_size ? key_len : max_key_size;
        max_value_size = value->len > max_value_size ? value->len : max_value_size;
        print_entry(++*key_no, key->data, key_len, value->data, value->len);
        if (fetch_keys != 0) {
            add_key2fetch_list(key);
        }
        return;
    }
    if (shows_header()) {
        print_entry_header(++*key_no, key->len, value->len);
    }
    print_key(key->data, key->len);
    if (fetch_keys != 0) {
        add_key2fetch_list(key);
    }
    if (summary_only == 0) {
        out_char('\n');
    }
    if (keys_only != 0) {
        return;
    }
    if (value->len > max_value_size) {
        max_value_size = value->len;
    }
    if (ascii_value != 0) {
        // printf("%.*s\n", value->len, value->data); not a message: the value
        out_text(value->data, value->len);
        out_char('\n');
    } else {
        print_bytes(value->data, value->len);
    }
}

// The end of the store and a failing move look the same: either ends the walk.
zol2_err walk(zol2_handle handle) {
    loc_status status = 0;
    zol2_err err = zol2_move2location(&handle, 1, LOC_FIRST, &status);
    if (err != 0) {
        out_printf("%s: errcode %d (%s)\n", dump_who, err, nimr2str(status));
        return err;
    }
    int32_t key_no = 0;
    const bool whole = shows_whole_entries();
    while (err == 0) {
        if (status == 0) {
            dump_entry(handle, &key_no, whole);
        }
        err = zol2_move2location(&handle, 1, LOC_NEXT, &status);
    }
    return err;
}

// The parameter query may fail: the preset then stands. A failed target open
// still goes to the copy, but the failure line names the open's cause, since
// the copy's own code would only say there was no target.
zol2_err copy_snapshot(zol2_handle handle, zol2_handle *target) {
    store_params params = {{8, 32, 0x1E0000, 0}};
    zol2_err err = zol2_get_params(handle, &params);
    out_printf("%s: creating %s\n", dump_who, snapshot_uri);
    err = 0;
    *target = zol2_open(snapshot_uri, ZOL2_OPEN_CREATE, uuid, nullptr, &params, &err);
    zol2_err open_err = err;
    err = zol2_snapshot(handle, *target);
    if (open_err != 0) {
        err = open_err;
    }
    if (err != 0) {
        out_printf("%s: snapshot to %s failed. [%s]\n", dump_who, snapshot_uri, nimr2str(err));
    }
    return err;
}

void print_summary() {
    out_printf("\b# keys: %d total_keys_size: %d total_value_size: %d deleted %d\n", total_keys,
               total_keys_size, total_value_size, deleted_keys);
    if (total_keys != 0) {
        // An average of 32-bit lengths fits 32 bits whatever the sum reached.
        out_printf("avg_key_size: %d avg_val_size: %d maxkey %d maxval %d\n",
                   static_cast<int32_t>(sum_keys_size / sum_keys),
                   static_cast<int32_t>(sum_value_size / sum_keys), max_key_size, max_value_size);
    }
}

}  // namespace

extern "C" {

const char null_record_text[] = "null record";

int32_t null_record(const datum *d, int32_t len_mask) {
    return d == nullptr || (d->data == nullptr && (d->len & len_mask) > 0) ? 1 : 0;
}

zol2_handle open_by_uri(const char *who, const char *zol_uri, zol2_err *err) {
    const char *name = zol_uri;
    const char *second_name = nullptr;
    const char *refusal = nullptr;
    char rewritten[name_size];
    if (strncmp(zol_uri, "volatile:", 9) == 0) {
        second_name = zol_uri;
    } else if (const char *colon = strchr(zol_uri, ':'); colon == nullptr) {
        refusal = "no ':' in store URI";
    } else if (strlen(colon + 1) > name_size - 2 - (sizeof readonly_prefix - 1)) {
        // "readonly:" and the name must fit the name_size - 2 characters the
        // snprintf below keeps; rather than cut the name, which could then
        // be another store's, the URI is refused.
        refusal = "store name too long";
    } else {
        snprintf(rewritten, name_size - 1, "%s%s", readonly_prefix, colon + 1);
        name = rewritten;
    }
    if (refusal != nullptr) {
        *err = refused_uri;
        out_printf("%s: failed to open %s. [%s]\n", who, zol_uri, refusal);
        return 0;
    }
    zol2_handle handle = zol2_open(name, ZOL2_OPEN_READ, uuid, second_name, nullptr, err);
    if (*err != 0) {
        out_printf("%s: failed to open %s. [%s]\n", who, zol_uri, nimr2str(*err));
    }
    return handle;
}

int32_t dump_zol2(const char *zol_uri) {
    zol2_err err = 0;
    zol2_handle handle = open_by_uri(dump_who, zol_uri, &err);
    if (err != 0) {
        return err;
    }
    if (view_only != 0) {
        err = zol2_set_view_scope(handle, 0);
        if (err != 0) {
            out_printf("failed to set scope for view. %s\n", nimr2str(err));
            zol2_close(handle);
            return -1;
        }
        out_printf("view scope set successfully. %x\n", 0u);
    }
    zol2_handle target = 0;
    if (snapshot_uri != nullptr) {
        err = copy_snapshot(handle, &target);
    } else {
        err = walk(handle);
    }
    zol2_close(handle);
    if (target != 0) {
        zol2_close(target);
    }
    print_summary();
    return err;
}

}  // extern "C"
