// zol2store check: the host library's whole-store check, every damage
// named by its place in its index and its version.
#include <functional>

#include "nimr.h"
#include "store_read.h"
#include "zol2store_cmd.h"
#include "zol2store_progress.h"

namespace zol2host {

namespace {

// One damaged record as the check names it. Entries are numbered from 1 by
// their place in their section's index, damaged ones counted; versions by
// their version number when their header is readable, else by their place
// among the key's versions.
struct damage {
    const char *section = "base";  // "header", "base", "view" or "keys"
    uint64_t entry = 0;
    bool key_known = false;
    bytes key;
    bool in_version = false;
    bool version_known = false;
    uint64_t version = 0;
    zol2_err code = 0;
    const char *text = "";
};

using damage_sink = std::function<void(const damage &)>;

struct tally {
    uint64_t records = 0;
    uint64_t damaged = 0;
};

void report(const damage_sink &sink, tally *t, damage d) {
    if (d.code != 0) {
        d.text = nimr2str(d.code);
    }
    ++t->damaged;
    sink(d);
}

// One item's damage as the check names it; versions are named under the
// key they belong to.
damage describe(const store_file &sf, const store_item &it, const bytes &key, bool key_known) {
    damage d;
    d.code = it.err;
    bool view = it.part == store_part::view;
    d.section = view ? "view" : (is_rux_type(sf.hdr.type) ? "keys" : "base");
    d.entry = it.entry + 1;
    d.key_known = key_known;
    if (key_known) {
        d.key = key;
    }
    if (it.version != no_entry) {
        d.in_version = true;
        d.version_known = it.header_ok;
        d.version = it.header_ok ? it.rec.number : it.version + 1;
    }
    return d;
}

// The library's visitor with every check, versions back to back included,
// as loads check a store. Its records are every entry of each index and the
// versions of each shared-database key whose header can be read.
tally verify(const store_file &sf, const damage_sink &sink, progress *shown) {
    tally t;
    const file_header &h = sf.hdr;
    t.records = h.base_count + ((h.flags & store_flag_view) != 0 ? h.view_count : 0);
    bytes key;
    bool key_known = false;
    store_visitor v;
    v.whole = true;
    v.values = true;
    uint64_t entries = 0;
    v.entry = [&](const store_item &it) {
        shown->at(++entries);
        key_known = it.key_ok;
        key.assign(it.key, it.key + (it.key_ok ? it.key_len : 0));
        if (it.header_ok && is_rux_type(sf.hdr.type)) {
            t.records += it.rec.number;
        }
        if (it.err != 0) {
            report(sink, &t, describe(sf, it, key, key_known));
        }
        return true;
    };
    v.version = [&](const store_item &it) {
        if (it.err != 0) {
            report(sink, &t, describe(sf, it, key, key_known));
        }
        return true;
    };
    zol2_err err = read_store(sf, v);
    if (err != 0) {
        damage d;
        d.section = "header";
        d.code = err;
        report(sink, &t, d);
    }
    return t;
}

void print_damage_line(std::FILE *out, const damage &d) {
    if (std::string(d.section) == "header") {
        std::fprintf(out, "header: %s\n", d.text);
        return;
    }
    if (std::string(d.section) == "view") {
        std::fputs("view ", out);
    }
    std::fprintf(out, "key# %llu", static_cast<unsigned long long>(d.entry));
    if (d.key_known) {
        std::fputc(' ', out);
        put_desc_bytes(out, d.key);
    }
    if (d.in_version) {
        std::fprintf(out, d.version_known ? " version %llu" : " version at %llu",
                     static_cast<unsigned long long>(d.version));
    }
    std::fprintf(out, ": %s\n", d.text);
}

void print_damage_json(std::FILE *out, const damage &d, bool first) {
    std::fputs(first ? "\n    " : ",\n    ", out);
    std::fputs("{\"section\": ", out);
    put_json_string(out, d.section);
    std::fprintf(out, ", \"entry\": %llu, \"key\": ", static_cast<unsigned long long>(d.entry));
    if (d.key_known) {
        put_json_hex(out, d.key);
    } else {
        std::fputs("null", out);
    }
    if (d.in_version && d.version_known) {
        std::fprintf(out, ", \"version\": %llu, \"version_at\": null",
                     static_cast<unsigned long long>(d.version));
    } else if (d.in_version) {
        std::fprintf(out, ", \"version\": null, \"version_at\": %llu",
                     static_cast<unsigned long long>(d.version));
    } else {
        std::fputs(", \"version\": null, \"version_at\": null", out);
    }
    std::fprintf(out, ", \"code\": %lu, \"error\": ", static_cast<unsigned long>(d.code));
    put_json_string(out, d.text);
    std::fputc('}', out);
}

int zol2store_check(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json", "--progress", "--no-progress"}, {"STORE"}, &w)) {
        return usage_error(io, w);
    }
    bool show = false;
    const char *why = nullptr;
    if (!progress_wanted(io, w, &show, &why)) {
        return usage_error(io, why);
    }
    bool json = w.has("--json");
    const char *arg = w.args[0];
    std::string path;
    store_file sf;
    zol2_err err = store_path(arg, &path) ? open_store_file(path, &sf) : ZH_BAD_NAME;
    if (err != 0 && !header_damage(err)) {
        fail(io, arg, err);
        return exit_data;
    }
    bool first = true;
    if (json) {
        std::fputc('{', io.out);
        put_json_name(io.out, "store", arg);
        std::fputs(", \"damage\": [", io.out);
    }
    progress shown;
    damage_sink sink = [&](const damage &d) {
        // A damage line on a terminal is not drawn over.
        shown.clear();
        if (json) {
            print_damage_json(io.out, d, first);
        } else {
            print_damage_line(io.out, d);
        }
        first = false;
    };
    tally t;
    if (err != 0) {
        damage d;
        d.section = "header";
        d.code = err;
        report(sink, &t, d);
    } else {
        bool view = (sf.hdr.flags & store_flag_view) != 0;
        shown.start(io, show, "check", "entries",
                    sf.hdr.base_count + (view ? sf.hdr.view_count : 0));
        t = verify(sf, sink, &shown);
        shown.end();
        close_store_file(&sf);
    }
    if (json) {
        std::fprintf(io.out, "%s], \"records\": %llu, \"damaged\": %llu, \"sound\": %s}\n",
                     first ? "" : "\n  ", static_cast<unsigned long long>(t.records),
                     static_cast<unsigned long long>(t.damaged), t.damaged == 0 ? "true" : "false");
    } else {
        std::fprintf(io.out, "%s: %llu records, %llu damaged\n", arg,
                     static_cast<unsigned long long>(t.records),
                     static_cast<unsigned long long>(t.damaged));
    }
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_data;
    }
    return t.damaged == 0 ? exit_ok : exit_data;
}

}  // namespace

const command check_command{
    "check", "check [--json] [--progress] STORE  verify every checksum and the index order",
    zol2store_check, true};

}  // namespace zol2host
