#include "store_verify.h"

namespace zol2host {

// The visitor makes every check; a whole store is one it finds no damage in,
// with versions laid out back to back as the builder writes them.

zol2_err store_verify(const store_file &sf, const damage_report &report) {
    zol2_err first = 0;
    auto note = [&](const store_item &it) {
        if (it.err != 0) {
            first = first == 0 ? it.err : first;
            if (report) {
                report(it.damage());
            }
        }
        return true;
    };
    store_visitor v;
    v.whole = true;
    v.entry = note;
    v.version = note;
    zol2_err err = read_store(sf, v);
    if (err != 0) {
        first = first == 0 ? err : first;
        if (report) {
            report(store_damage{store_part::file, no_entry, no_entry, err});
        }
    }
    return first;
}

zol2_err store_verify(const std::string &path, const damage_report &report) {
    store_file sf;
    zol2_err err = open_store_file(path, &sf);
    if (err != 0) {
        if (report) {
            report(store_damage{store_part::file, no_entry, no_entry, err});
        }
        return err;
    }
    err = store_verify(sf, report);
    close_store_file(&sf);
    return err;
}

}  // namespace zol2host
