// zol2store stat: what a store is and holds, one "name: value" a line.
// For key-value stores the counts are those of zol2dump -s over the same
// walk, kept in 64 bits so that nothing saturates.
#include "nimr.h"
#include "store_read.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

void count_kv(const std::string &path, store_figures *c) {
    walk_kv(path, false, [c](const datum *key, const datum *value, zol2_err err) {
        if (key == nullptr) {
            ++c->damaged;
            return;
        }
        uint64_t klen = static_cast<uint32_t>(key->len) & DATUM_LEN_MASK;
        if (err != 0) {
            // Counted, but never printed, so no part of the maximum.
            ++c->keys;
            c->key_bytes += klen;
            ++c->damaged;
            return;
        }
        c->add_key(klen);
        if (key->len < 0) {
            ++c->deleted;
        } else {
            c->add_value(static_cast<uint32_t>(value->len));
        }
    });
    // The dumper divides both sums by every key read.
    c->values = c->keys;
}

// Shared-database stores: keys and every version; the value figures are
// over the live versions. A key whose versions lie outside its part of the
// file is one damaged record, its versions unread.
void count_rux(const store_file &sf, store_figures *c) {
    store_visitor v;
    v.entry = [c](const store_item &it) {
        if (it.err != 0) {
            ++c->damaged;
        } else {
            c->add_key(it.rec.key_len);
        }
        return true;
    };
    v.version = [c](const store_item &it) {
        if (it.err != 0) {
            ++c->damaged;
            return true;
        }
        ++c->versions;
        if (it.rec.deleted()) {
            ++c->deleted;
        } else {
            ++c->values;
            c->add_value(it.rec.value_len);
        }
        return true;
    };
    if (read_store(sf, v) != 0) {
        ++c->damaged;
    }
}

struct stat_line {
    const char *name;
    uint64_t value;
};

void print_text(std::FILE *out, const file_header &h, const std::vector<stat_line> &lines) {
    std::fprintf(out, "kind: %s\nformat_version: %lu\nparams:", kind_name_of(h.type),
                 static_cast<unsigned long>(format_version));
    for (uint32_t w : h.params.word) {
        std::fprintf(out, w < 0x10000 ? " %lu" : " 0x%lx", static_cast<unsigned long>(w));
    }
    std::fputc('\n', out);
    for (const stat_line &l : lines) {
        std::fprintf(out, "%s: %llu\n", l.name, static_cast<unsigned long long>(l.value));
    }
}

void print_json(std::FILE *out, const char *arg, const file_header &h,
                const std::vector<stat_line> &lines) {
    std::fputc('{', out);
    put_json_name(out, "store", arg);
    std::fputs(", \"kind\": ", out);
    put_json_string(out, kind_name_of(h.type));
    std::fprintf(out, ", \"format_version\": %lu, \"params\": [",
                 static_cast<unsigned long>(format_version));
    for (int i = 0; i < 4; ++i) {
        std::fprintf(out, i == 0 ? "%lu" : ", %lu", static_cast<unsigned long>(h.params.word[i]));
    }
    std::fputc(']', out);
    for (const stat_line &l : lines) {
        std::fprintf(out, ", \"%s\": %llu", l.name, static_cast<unsigned long long>(l.value));
    }
    std::fputs("}\n", out);
}

int zol2store_stat(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json"}, {"STORE"}, &w)) {
        return usage_error(io, w);
    }
    const char *arg = w.args[0];
    store_file sf;
    if (open_store_arg(io, arg, &sf) != 0) {
        return exit_data;
    }
    store_figures c;
    const file_header h = sf.hdr;
    bool view = (h.flags & store_flag_view) != 0;
    if (is_rux_type(h.type)) {
        count_rux(sf, &c);
    } else {
        std::string path;
        store_path(arg, &path);
        count_kv(path, &c);
        c.view_entries = view ? h.view_count : 0;
    }
    close_store_file(&sf);
    std::vector<stat_line> lines = {
        {"keys", c.keys},
        {"total_keys_size", c.key_bytes},
        {"total_value_size", c.value_bytes},
        {"deleted", c.deleted},
        {"avg_key_size", c.keys == 0 ? 0 : c.key_bytes / c.keys},
        {"avg_val_size", c.values == 0 ? 0 : c.value_bytes / c.values},
        {"maxkey", c.max_key},
        {"maxval", c.max_value},
        {"views", view ? 1u : 0u},
        {"view_entries", c.view_entries},
        {"versions", c.versions},
        {"damaged", c.damaged},
    };
    if (w.has("--json")) {
        print_json(io.out, arg, h, lines);
    } else {
        print_text(io.out, h, lines);
    }
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_data;
    }
    return c.damaged == 0 ? exit_ok : exit_data;
}

}  // namespace

const command stat_command{"stat", "stat [--json] STORE   kind, parameters, counts and sizes",
                           zol2store_stat, true};

}  // namespace zol2host
