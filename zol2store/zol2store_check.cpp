// zol2store check: the host library's whole-store check (store_verify),
// every damage named by its place in its index and its version.
#include <functional>

#include "nimr.h"
#include "store_verify.h"
#include "zol2store_cmd.h"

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

// What the library's check says, with the key and the version number read
// back for the line; only damaged entries cost these reads.
damage describe(const store_file &sf, const store_damage &sd) {
    damage d;
    d.code = sd.code;
    if (sd.part == store_part::file) {
        d.section = "header";
        return d;
    }
    const file_header &h = sf.hdr;
    bool view = sd.part == store_part::view;
    bool rux = is_rux_type(h.type);
    d.section = view ? "view" : (rux ? "keys" : "base");
    d.entry = sd.entry + 1;
    loaded_record r;
    load_record(sf, view ? h.view_index : h.base_index, view ? h.view_count : h.base_count,
                sd.entry, false, &r);
    d.key_known = r.key_ok;
    if (r.key_ok) {
        d.key = r.key;
    }
    if (sd.version != no_entry) {
        d.in_version = true;
        loaded_record v;
        if (r.err == 0) {
            load_version(sf, r.rec, sd.version, &v);
        }
        d.version_known = v.header_ok;
        d.version = v.header_ok ? v.rec.number : sd.version + 1;
    }
    return d;
}

// Records the check reads: every entry of each index, and the versions of
// the shared-database keys that can be read.
uint64_t records_of(const store_file &sf) {
    const file_header &h = sf.hdr;
    uint64_t n = h.base_count + ((h.flags & store_flag_view) != 0 ? h.view_count : 0);
    if (!is_rux_type(h.type)) {
        return n;
    }
    for (uint64_t i = 0; i < h.base_count; ++i) {
        uint64_t offset = 0;
        record k;
        if (index_entry(sf, h.base_index, h.base_count, i, &offset) == 0 &&
            read_record(sf, offset, &k) == 0) {
            n += k.number;
        }
    }
    return n;
}

tally verify(const store_file &sf, const damage_sink &sink) {
    tally t;
    t.records = records_of(sf);
    store_verify(sf, [&](const store_damage &sd) { report(sink, &t, describe(sf, sd)); });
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

// A store whose header cannot be read is one damaged record; a name that
// leads to no file, or to one that cannot be read or is a directory, is not
// a verdict on any store.
bool header_damage(zol2_err err) {
    for (zol2_err not_damage :
         {ZH_NO_STORE, ZH_BAD_NAME, ZH_IO, ZH_NO_MEMORY, ZH_DENIED, ZH_IS_DIR}) {
        if (err == not_damage) {
            return false;
        }
    }
    return true;
}

int zol2store_check(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json"}, {"STORE"}, &w)) {
        return usage_error(io, w.why);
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
    damage_sink sink = [&](const damage &d) {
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
        t = verify(sf, sink);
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

const command check_command{"check",
                            "check [--json] STORE  verify every checksum and the index order",
                            zol2store_check, true};

}  // namespace zol2host
