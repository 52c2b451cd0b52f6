// zol2store get and keys: one key's value, and every key in walk order,
// both read through the store library as zol2dump reads them.
#include "lrux.h"
#include "nimr.h"
#include "store_read.h"
#include "zol2.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

// Copies the datum's bytes out, so the result stays valid after the handle behind d is closed.
bytes bytes_of(const datum *d) {
    const unsigned char *p = d->data;
    // A negative len marks a deletion, as the callers test; going through unsigned and the mask
    // leaves the plain byte count, so a deleted key keeps its bytes.
    size_t n = static_cast<uint32_t>(d->len) & DATUM_LEN_MASK;
    return n == 0 ? bytes{} : bytes(p, p + n);
}

// Four outcomes that are not errors. The getters return these through *state with err 0, and the
// caller looks at the state only when err is 0.
enum class found { live, deleted, absent, no_versions };

// The value under key in a key-value store, the view's alone if view_only.
zol2_err get_kv(const std::string &path, bool view_only, const bytes &key, bytes *value,
                found *state) {
    zol2_handle h = 0;
    zol2_err err = open_kv(path, view_only, &h);
    if (err != 0) {
        return err;
    }
    // k borrows key's buffer without copying it, so key has to outlive the fetch.
    datum k{const_cast<unsigned char *>(key.data()), static_cast<int32_t>(key.size())};
    const datum *v = zol2_fetch(h, &k, &err);
    if (err == ZH_NOT_FOUND) {
        *state = found::absent;
        // Absence is an answer, not a failure: it travels in *state. Any other error is returned
        // with *state and *value untouched.
        err = 0;
    } else if (err == 0) {
        *state = v->len < 0 ? found::deleted : found::live;
        *value = bytes_of(v);
    }
    // Close only after bytes_of has copied the value, since v may point into memory that belongs
    // to the handle.
    zol2_close(h);
    return err;
}

// The newest version of key in a shared-database store.
zol2_err get_rux(const std::string &path, const bytes &key, bytes *value, found *state) {
    std::string name = "readonly:" + path;
    zol2_err err = 0;
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_handle h = zol2_rux_open(name.c_str(), 0, 1, 0, &token, &commit, &err);
    if (err != 0) {
        return err;
    }
    datum k{const_cast<unsigned char *>(key.data()), static_cast<int32_t>(key.size())};
    uint32_t version = 0;
    datum v{};
    *state = found::absent;
    int32_t mode = LOC_FIRST;
    // Each step overwrites state and value, so the last version reached wins. With versions 3, 7
    // and a deleted 9, the result is deleted, whatever 7 held.
    while ((err = lrux_view_ver_move2loc(h, mode, &k, &version, &v)) == 0) {
        *state = v.len < 0 ? found::deleted : found::live;
        *value = bytes_of(&v);
        // Besides moving on, this records that a version was seen: mode still at LOC_FIRST after
        // the loop means the first call already failed.
        mode = LOC_NEXT;
    }
    // The end of the versions, or a key without any, is no failure.
    if (err == ZH_NO_VERSIONS && mode == LOC_FIRST) {
        *state = found::no_versions;
    }
    // Another error midway is passed on, although value then holds an older version; the caller
    // checks err before it prints.
    if (err == ZH_NO_VERSIONS || err == ZH_NOT_FOUND) {
        err = 0;
    }
    zol2_close(h);
    return err;
}

int zol2store_get(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json", "--raw", "--view"}, {"STORE", "KEY"}, &w)) {
        return usage_error(io, w);
    }
    if (w.has("--json") && w.has("--raw")) {
        return usage_error(io, "--raw and --json do not go together");
    }
    const char *arg = w.args[0];
    bytes key;
    std::string why;
    if (!parse_bytes_arg(w.args[1], &key, &why)) {
        return usage_error(io, why);
    }
    store_file sf;
    if (open_store_arg(io, arg, &sf) != 0) {
        return exit_data;
    }
    bool rux = is_rux_type(sf.hdr.type);
    close_store_file(&sf);
    std::string path;
    store_path(arg, &path);
    bytes value;
    found state = found::absent;
    zol2_err err = rux ? (w.has("--view") ? ZH_NOT_VIEW : get_rux(path, key, &value, &state))
                       : get_kv(path, w.has("--view"), key, &value, &state);
    if (err != 0) {
        fail(io, arg, err);
        return exit_data;
    }
    if (state != found::live) {
        std::string what = state == found::deleted       ? "is deleted"
                           : state == found::no_versions ? "has no versions"
                                                         : "not found";
        fail(io, arg, "key " + desc_string(key) + " " + what);
        return exit_data;
    }
    if (w.has("--json")) {
        std::fputs("{\"key\": ", io.out);
        put_json_hex(io.out, key);
        std::fputs(", \"value\": ", io.out);
        put_json_hex(io.out, value);
        std::fputs("}\n", io.out);
    } else if (w.has("--raw")) {
        std::fwrite(value.data(), 1, value.size(), io.out);
    } else {
        put_desc_bytes(io.out, value);
        std::fputc('\n', io.out);
    }
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_data;
    }
    return exit_ok;
}

// position numbers every entry met, printed only those listed. For a good key, a damaged one and a
// good one, position ends at 3, printed at 2 and damaged at 1.
struct key_printer {
    const cmd_io &io;
    const char *store;
    bool json;
    uint64_t printed = 0;
    uint64_t position = 0;
    uint64_t damaged = 0;
    bool begun = false;

    // The document starts with the first key or its end: a walk that fails
    // to open leaves only the failure on the output.
    void begin() {
        if (json && !begun) {
            std::fputc('{', io.out);
            put_json_name(io.out, "store", store);
            std::fputs(", \"keys\": [", io.out);
        }
        begun = true;
    }
    void key(const bytes &k, bool deleted) {
        ++position;
        begin();
        if (json) {
            // The comma depends on printed, not position: if entry 1 is damaged, entry 2 is still
            // the first array element and must have no comma before it.
            std::fputs(printed == 0 ? "\n    {\"key\": " : ",\n    {\"key\": ", io.out);
            put_json_hex(io.out, k);
            std::fprintf(io.out, ", \"deleted\": %s}", deleted ? "true" : "false");
        } else {
            put_desc_bytes(io.out, k);
            std::fputs(deleted ? " deleted\n" : "\n", io.out);
        }
        ++printed;
    }
    void damage(zol2_err err) {
        // An unlisted entry still uses up a number, so later messages keep naming keys by their
        // place in the walk.
        ++position;
        damage_here(err);
    }
    // Damage of the entry just listed.
    void damage_here(zol2_err err) {
        ++damaged;
        complain(io,
                 std::string(store) + ": key# " + std::to_string(position) + ": " + nimr2str(err));
    }
};

// Each key with the state of its newest version; a key whose versions are
// damaged is listed, and the first damage is reported under its number.
void keys_rux(const store_file &sf, key_printer *p) {
    entry_reader r;
    version_reader vr;
    store_item k;
    store_item v;
    entries_start(sf, &r, store_part::base, false);
    while (entries_next(sf, &r, &k)) {
        if (k.err != 0) {
            p->damage(k.err);
            continue;
        }
        bool deleted = false;
        zol2_err first = 0;
        versions_begin(&vr, k);
        while (versions_next(sf, &vr, &v)) {
            // Keeps the earliest error while the loop runs on, because the deleted state must come
            // from the last version.
            first = first == 0 ? v.err : first;
            // Overwritten for each version; if the last one is damaged, the key is listed as not
            // deleted.
            deleted = v.err == 0 && v.rec.deleted();
        }
        // Versions shared with another key would count one record's bytes
        // under every key that names it.
        if (!k.part_ok) {
            p->damage(ZH_VERSION_CRC);
            continue;
        }
        p->key(bytes(k.key, k.key + k.key_len), deleted);
        // Must follow key(), which advances position: the damage is then reported under the number
        // of the key just listed.
        if (first != 0) {
            p->damage_here(first);
        }
    }
}

int zol2store_keys(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json", "--view"}, {"STORE"}, &w)) {
        return usage_error(io, w);
    }
    const char *arg = w.args[0];
    store_file sf;
    if (open_store_arg(io, arg, &sf) != 0) {
        return exit_data;
    }
    key_printer p{io, arg, w.has("--json")};
    zol2_err err = 0;
    if (is_rux_type(sf.hdr.type)) {
        err = w.has("--view") ? ZH_NOT_VIEW : 0;
        if (err == 0) {
            keys_rux(sf, &p);
        }
    } else {
        std::string path;
        store_path(arg, &path);
        err = walk_kv(path, w.has("--view"), [&p](const datum *key, const datum *, zol2_err e) {
            if (key == nullptr || (key->len >= 0 && e != 0)) {
                p.damage(e);
            } else {
                p.key(bytes_of(key), key->len < 0);
            }
        });
    }
    close_store_file(&sf);
    if (err != 0) {
        std::fflush(io.out);
        fail(io, arg, err);
        return exit_data;
    }
    p.begin();
    if (p.json) {
        std::fprintf(io.out, "%s], \"damaged\": %llu}\n", p.printed == 0 ? "" : "\n  ",
                     static_cast<unsigned long long>(p.damaged));
    }
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_data;
    }
    return p.damaged == 0 ? exit_ok : exit_data;
}

}  // namespace

const command get_command{"get", "get [--json | --raw] [--view] STORE KEY   the value of one key",
                          zol2store_get, true};
const command keys_command{"keys", "keys [--json] [--view] STORE   every key in walk order",
                           zol2store_keys, true};

}  // namespace zol2host
