// zol2store diff A B: what changed from store A to store B, section by
// section (a key-value store's base and view, a shared-database store's
// keys and their versions), in one pass over both sorted indexes.
//
// Damage is never shown as a difference: a damaged record is reported on
// the error stream, and while a record whose key cannot be read lies in the
// stretch of keys at hand, nothing that it could explain is shown.
#include <cstring>
#include <memory>

#include "nimr.h"
#include "store_read.h"
#include "zol2.h"
#include "zol2store_cmd.h"

namespace zol2host {

namespace {

struct change_counts {
    uint64_t added = 0;
    uint64_t removed = 0;
    uint64_t changed = 0;
    uint64_t deleted = 0;
    uint64_t revived = 0;

    uint64_t total() const {
        return added + removed + changed + deleted + revived;
    }
};

struct differ {
    const cmd_io &io;
    bool json;
    const char *name_a;
    const char *name_b;
    change_counts counts;
    uint64_t damaged = 0;
    bool first_change = true;
    // Context lines ("view", "key K") wait until a change under them shows.
    std::string pending_context;
};

// One record as the diff holds it: its header, key and value, copied, and
// the first failure; key_ok says whether the key (or version number) is
// sound.
struct loaded_record {
    record rec;
    zol2_err err = 0;
    bool header_ok = false;
    bool key_ok = false;
    bytes key;
    bytes value;
};

// A walk over one sorted index of one store, or over one shared-database
// key's versions, through the library's readers.
struct side {
    const store_file *sf = nullptr;
    const char *store = "";
    const char *section = "";
    store_part part = store_part::base;
    // Versions of a shared-database key, instead of an index of entries.
    const record *key = nullptr;
    store_item key_item;
    std::string key_named;  // "key# N \"K\" ", the key as check names it
    std::shared_ptr<entry_reader> entries;
    std::shared_ptr<version_reader> versions;
    // Or the walk zol2dump reads, through the store library: a view merged
    // over its base.
    zol2_handle walk = 0;
    uint64_t pos = 0;
    bool have = false;
    bool gap_damage = false;  // a record of unknown key lies before the current one
    loaded_record r;
};

void report_damage(differ *d, const side &s, uint64_t pos, const loaded_record &r) {
    ++d->damaged;
    std::string where = std::string(s.store) + ": ";
    if (std::strcmp(s.section, "view") == 0) {
        where += "view ";
    }
    if (s.key != nullptr) {
        where += s.key_named;
        where += r.header_ok ? "version " + std::to_string(r.rec.number)
                             : "version at " + std::to_string(pos);
    } else {
        where += "key# " + std::to_string(pos);
        if (r.key_ok) {
            where += " " + desc_string(r.key);
        }
    }
    complain(d->io, where + ": " + nimr2str(r.err));
}

// The reader's item as the diff keeps it. A shared-database key whose
// versions lie outside its part is damaged as a whole: its versions are not
// compared, so shared ones never show as its.
void keep(side *s, const store_item &it) {
    s->pos = (it.version != no_entry ? it.version : it.entry) + 1;
    loaded_record &r = s->r;
    r.rec = it.header_ok ? it.rec : record{};
    r.err = it.err != 0 ? it.err : (it.part_ok ? 0 : ZH_VERSION_CRC);
    r.header_ok = it.header_ok;
    r.key_ok = it.key_ok;
    r.key.assign(it.key, it.key + (it.key_ok && it.key != nullptr ? it.key_len : 0));
    r.value.assign(it.value, it.value + (it.value != nullptr ? it.value_len : 0));
    if (s->key == nullptr) {
        s->key_item = it;
    }
}

// The next entry of the library's walk into s->r: false past the last.
bool walk_next(side *s) {
    loc_status status[1] = {0};
    if (zol2_move2location(&s->walk, 1, s->pos == 0 ? LOC_FIRST : LOC_NEXT, status) != 0) {
        return false;
    }
    ++s->pos;
    loaded_record &r = s->r;
    r = loaded_record{};
    zol2_err err = 0;
    const datum *key = zol2_getkey(s->walk, &err);
    r.err = err;
    if (err != 0) {
        return true;
    }
    r.key_ok = r.header_ok = true;
    auto len = [](const datum *x) { return static_cast<uint32_t>(x->len) & DATUM_LEN_MASK; };
    r.key.assign(key->data, key->data + len(key));
    r.rec.flags = key->len < 0 ? record_flag_deleted : 0;
    if (key->len >= 0) {
        const datum *value = zol2_getvalue(s->walk, &err);
        r.err = err;
        if (err == 0) {
            r.value.assign(value->data, value->data + len(value));
        }
    }
    return true;
}

// Moves to the next readable record. A record with a readable key (or
// version number) but damaged bytes stays in the walk, marked by r.err.
void advance(differ *d, side *s) {
    s->have = false;
    store_item it;
    while (s->walk != 0) {
        if (!walk_next(s)) {
            return;
        }
        if (s->r.err != 0) {
            report_damage(d, *s, s->pos, s->r);
        }
        if (s->r.key_ok) {
            s->have = true;
            return;
        }
        s->gap_damage = true;
    }
    while (s->key != nullptr ? versions_next(*s->sf, s->versions.get(), &it)
                             : entries_next(*s->sf, s->entries.get(), &it)) {
        keep(s, it);
        if (s->r.err != 0) {
            report_damage(d, *s, s->pos, s->r);
        }
        bool named = s->key != nullptr ? s->r.header_ok : s->r.key_ok;
        if (!named) {
            s->gap_damage = true;
            continue;
        }
        s->have = true;
        return;
    }
}

void take(differ *d, side *s) {
    s->gap_damage = false;
    advance(d, s);
}

void start(differ *d, side *s) {
    s->gap_damage = false;
    if (s->walk != 0) {
        s->pos = 0;
    } else if (s->key != nullptr) {
        s->key = &s->key_item.rec;  // the side may have been copied
        s->versions = std::make_shared<version_reader>();
        versions_begin(s->versions.get(), s->key_item);
    } else {
        s->entries = std::make_shared<entry_reader>();
        entries_start(*s->sf, s->entries.get(), s->part);
    }
    advance(d, s);
}

// A side over the versions of the key k stands on.
side versions_of(const side &k) {
    side v;
    v.sf = k.sf;
    v.store = k.store;
    v.section = k.section;
    v.part = k.part;
    v.key_item = k.key_item;
    v.key = &v.key_item.rec;
    v.key_named = "key# " + std::to_string(k.pos) + " " + desc_string(k.r.key) + " ";
    return v;
}

// Order of the current records: by key, or by version number.
int order(const side &a, const side &b) {
    if (a.key != nullptr) {
        uint32_t x = a.r.rec.number;
        uint32_t y = b.r.rec.number;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return compare_bytes(a.r.key, b.r.key);
}

void flush_context(differ *d) {
    if (!d->json && !d->pending_context.empty()) {
        std::fprintf(d->io.out, " %s\n", d->pending_context.c_str());
    }
    d->pending_context.clear();
}

// One line of a change: "+entry K V", "-deleted K", "+version N V", "+key K".
void put_line(differ *d, char sign, const side &s) {
    std::FILE *out = d->io.out;
    std::fputc(sign, out);
    const record &rec = s.r.rec;
    if (s.key != nullptr) {
        std::fprintf(out, "version %lu ", static_cast<unsigned long>(rec.number));
        if (rec.deleted()) {
            std::fputs("deleted", out);
        } else {
            put_desc_bytes(out, s.r.value);
        }
    } else if (is_rux_type(s.sf->hdr.type)) {
        std::fputs("key ", out);
        put_desc_bytes(out, s.r.key);
    } else if (rec.deleted()) {
        std::fputs("deleted ", out);
        put_desc_bytes(out, s.r.key);
    } else {
        std::fputs("entry ", out);
        put_desc_bytes(out, s.r.key);
        std::fputc(' ', out);
        put_desc_bytes(out, s.r.value);
    }
    std::fputc('\n', out);
}

void put_json_side(std::FILE *out, const side *s) {
    if (s == nullptr) {
        std::fputs("null", out);
        return;
    }
    std::fprintf(out, "{\"deleted\": %s, \"value\": ", s->r.rec.deleted() ? "true" : "false");
    if (s->r.rec.deleted() || (s->key == nullptr && is_rux_type(s->sf->hdr.type))) {
        std::fputs("null", out);
    } else {
        put_json_hex(out, s->r.value);
    }
    std::fputc('}', out);
}

// A change between the current records of a and b (either may be absent);
// key_of names the key for versions.
void show(differ *d, const char *kind, const side *a, const side *b, const bytes *key_of) {
    flush_context(d);
    if (!d->json) {
        if (a != nullptr) {
            put_line(d, '-', *a);
        }
        if (b != nullptr) {
            put_line(d, '+', *b);
        }
        return;
    }
    const side *s = a != nullptr ? a : b;
    std::FILE *out = d->io.out;
    std::fputs(d->first_change ? "\n    {\"change\": " : ",\n    {\"change\": ", out);
    d->first_change = false;
    put_json_string(out, kind);
    std::fputs(", \"section\": ", out);
    put_json_string(out, s->section);
    std::fputs(", \"key\": ", out);
    put_json_hex(out, key_of != nullptr ? *key_of : s->r.key);
    if (s->key != nullptr) {
        std::fprintf(out, ", \"version\": %lu", static_cast<unsigned long>(s->r.rec.number));
    } else {
        std::fputs(", \"version\": null", out);
    }
    std::fputs(", \"a\": ", out);
    put_json_side(out, a);
    std::fputs(", \"b\": ", out);
    put_json_side(out, b);
    std::fputc('}', out);
}

void diff_versions(differ *d, const side &ka, const side &kb);

// Both sides hold the same key (or version number).
void compare_same(differ *d, side *a, side *b, const bytes *key_of) {
    if (a->r.err != 0 || b->r.err != 0) {
        return;  // reported as damage; its bytes prove nothing
    }
    bool versions = a->key == nullptr && is_rux_type(a->sf->hdr.type);
    if (versions) {
        diff_versions(d, *a, *b);
        return;
    }
    bool da = a->r.rec.deleted();
    bool db = b->r.rec.deleted();
    if (da && db) {
        return;
    }
    if (da != db) {
        show(d, da ? "revived" : "deleted", a, b, key_of);
        ++(da ? d->counts.revived : d->counts.deleted);
        return;
    }
    if (a->r.value != b->r.value) {
        show(d, "changed", a, b, key_of);
        ++d->counts.changed;
    }
}

// A record on one side only. A whole shared-database key shows with its
// versions.
void show_one_sided(differ *d, side *s, bool added, const bytes *key_of) {
    if (s->r.err != 0) {
        return;
    }
    show(d, added ? "added" : "removed", added ? nullptr : s, added ? s : nullptr, key_of);
    ++(added ? d->counts.added : d->counts.removed);
    if (s->key != nullptr || !is_rux_type(s->sf->hdr.type) || d->json) {
        return;
    }
    // The versions, read through a side of their own.
    side v = versions_of(*s);
    for (start(d, &v); v.have; take(d, &v)) {
        if (v.r.err == 0) {
            put_line(d, added ? '+' : '-', v);
        }
    }
}

void merge(differ *d, side *a, side *b, const bytes *key_of) {
    start(d, a);
    start(d, b);
    while (a->have || b->have) {
        int c = !a->have ? 1 : (!b->have ? -1 : order(*a, *b));
        if (c == 0) {
            compare_same(d, a, b, key_of);
            take(d, a);
            take(d, b);
        } else if (c < 0) {
            // a's record could be the unreadable one among b's.
            if (!b->gap_damage) {
                show_one_sided(d, a, false, key_of);
            }
            take(d, a);
        } else {
            if (!a->gap_damage) {
                show_one_sided(d, b, true, key_of);
            }
            take(d, b);
        }
    }
}

void diff_versions(differ *d, const side &ka, const side &kb) {
    side a = versions_of(ka);
    side b = versions_of(kb);
    std::string context = "key " + desc_string(ka.r.key);
    d->pending_context = context;
    merge(d, &a, &b, &ka.r.key);
    if (d->pending_context == context) {
        d->pending_context.clear();
    }
}

side section_of(const store_file &sf, const char *store, const char *name, bool view) {
    side s;
    s.sf = &sf;
    s.store = store;
    s.section = name;
    s.part = view ? store_part::view : store_part::base;
    return s;
}

std::string params_text(const file_header &h) {
    std::string s;
    for (uint32_t w : h.params.word) {
        char buf[16];
        std::snprintf(buf, sizeof buf, w < 0x10000 ? "%s%lu" : "%s0x%lx", s.empty() ? "" : " ",
                      static_cast<unsigned long>(w));
        s += buf;
    }
    return s;
}

struct header_field {
    const char *name;
    std::string a;
    std::string b;
};

std::vector<header_field> header_fields(const file_header &a, const file_header &b) {
    auto token = [](const file_header &h) {
        return std::to_string(h.curr_token) + " " + std::to_string(h.last_commit);
    };
    auto view = [](const file_header &h) {
        return std::string((h.flags & store_flag_view) != 0 ? "yes" : "no");
    };
    std::vector<header_field> all = {{"kind", kind_name_of(a.type), kind_name_of(b.type)},
                                     {"params", params_text(a), params_text(b)},
                                     {"token", token(a), token(b)},
                                     {"view", view(a), view(b)}};
    std::vector<header_field> differing;
    for (header_field &f : all) {
        if (f.a != f.b) {
            differing.push_back(f);
        }
    }
    return differing;
}

void show_header(differ *d, const std::vector<header_field> &fields) {
    for (const header_field &f : fields) {
        if (d->json) {
            std::fputs(d->first_change ? "\n    {\"field\": " : ",\n    {\"field\": ", d->io.out);
            d->first_change = false;
            put_json_string(d->io.out, f.name);
            std::fputs(", \"a\": ", d->io.out);
            put_json_string(d->io.out, f.a);
            std::fputs(", \"b\": ", d->io.out);
            put_json_string(d->io.out, f.b);
            std::fputc('}', d->io.out);
        } else if (std::strcmp(f.name, "view") == 0) {
            std::fputs(f.a == "yes" ? "-view\n" : "+view\n", d->io.out);
        } else {
            std::fprintf(d->io.out, "-%s %s\n+%s %s\n", f.name, f.a.c_str(), f.name, f.b.c_str());
        }
    }
}

void diff_stores(differ *d, const store_file &a, const store_file &b) {
    bool rux = is_rux_type(a.hdr.type);
    if (rux != is_rux_type(b.hdr.type)) {
        return;  // a key-value store and a shared-database store share no entries
    }
    side sa = section_of(a, d->name_a, rux ? "keys" : "base", false);
    side sb = section_of(b, d->name_b, rux ? "keys" : "base", false);
    merge(d, &sa, &sb, nullptr);
    bool va = (a.hdr.flags & store_flag_view) != 0;
    bool vb = (b.hdr.flags & store_flag_view) != 0;
    if (rux || (!va && !vb)) {
        return;
    }
    // A view on one side only: its entries are all added or all removed.
    side wa = section_of(a, d->name_a, "view", true);
    side wb = section_of(b, d->name_b, "view", true);
    d->pending_context = "view";
    merge(d, &wa, &wb, nullptr);
    d->pending_context.clear();
}

// Both key-value stores as zol2dump walks them: a view merged over its
// base, so a store and a capture of its walk compare equal. Shared-database
// stores have no view: their walk is their structure.
zol2_err diff_walks(differ *d, const store_file &a, const store_file &b) {
    if (is_rux_type(a.hdr.type) || is_rux_type(b.hdr.type)) {
        diff_stores(d, a, b);
        return 0;
    }
    std::string pa;
    std::string pb;
    store_path(d->name_a, &pa);
    store_path(d->name_b, &pb);
    side sa = section_of(a, d->name_a, "walk", false);
    side sb = section_of(b, d->name_b, "walk", false);
    zol2_err err = open_kv(pa, false, &sa.walk);
    if (err == 0) {
        err = open_kv(pb, false, &sb.walk);
        if (err != 0) {
            zol2_close(sa.walk);
        }
    }
    if (err != 0) {
        return err;
    }
    merge(d, &sa, &sb, nullptr);
    zol2_close(sa.walk);
    zol2_close(sb.walk);
    return 0;
}

int zol2store_diff(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv, {"--json", "--walk"}, {"A", "B"}, &w)) {
        return usage_error(io, w);
    }
    store_file a;
    store_file b;
    if (open_store_arg(io, w.args[0], &a) != 0) {
        return exit_usage;
    }
    if (open_store_arg(io, w.args[1], &b) != 0) {
        close_store_file(&a);
        return exit_usage;
    }
    differ d{io, w.has("--json"), w.args[0], w.args[1], {}, 0, true, {}};
    if (d.json) {
        std::fputc('{', io.out);
        put_json_name(io.out, "a", w.args[0]);
        std::fputs(", ", io.out);
        put_json_name(io.out, "b", w.args[1]);
        std::fputs(", \"header\": [", io.out);
    }
    bool walk = w.has("--walk");
    std::vector<header_field> fields = header_fields(a.hdr, b.hdr);
    if (walk) {
        // A walk has no view of its own to tell apart.
        std::erase_if(fields,
                      [](const header_field &f) { return std::strcmp(f.name, "view") == 0; });
    }
    show_header(&d, fields);
    if (d.json) {
        std::fprintf(io.out, "%s], \"changes\": [", d.first_change ? "" : "\n  ");
        d.first_change = true;
    }
    zol2_err err = 0;
    if (walk) {
        err = diff_walks(&d, a, b);
    } else {
        diff_stores(&d, a, b);
    }
    if (err != 0) {
        complain(io, std::string(w.args[0]) + ", " + w.args[1] + ": " + nimr2str(err));
        ++d.damaged;
    }
    close_store_file(&a);
    close_store_file(&b);
    const change_counts &c = d.counts;
    bool same = fields.empty() && c.total() == 0;
    if (d.json) {
        std::fprintf(
            io.out,
            "%s], \"added\": %llu, \"removed\": %llu, \"changed\": %llu, \"deleted\": "
            "%llu, \"revived\": %llu, \"damaged\": %llu, \"same\": %s}\n",
            d.first_change ? "" : "\n  ", static_cast<unsigned long long>(c.added),
            static_cast<unsigned long long>(c.removed), static_cast<unsigned long long>(c.changed),
            static_cast<unsigned long long>(c.deleted), static_cast<unsigned long long>(c.revived),
            static_cast<unsigned long long>(d.damaged), same && d.damaged == 0 ? "true" : "false");
    } else {
        std::fprintf(
            io.out,
            "# added %llu removed %llu changed %llu deleted %llu revived %llu damaged %llu\n",
            static_cast<unsigned long long>(c.added), static_cast<unsigned long long>(c.removed),
            static_cast<unsigned long long>(c.changed), static_cast<unsigned long long>(c.deleted),
            static_cast<unsigned long long>(c.revived), static_cast<unsigned long long>(d.damaged));
    }
    if (std::fflush(io.out) != 0) {
        complain(io, "write error");
        return exit_usage;
    }
    if (d.damaged != 0) {
        return exit_usage;
    }
    return same ? exit_ok : exit_data;
}

}  // namespace

const command diff_command{"diff",
                           "diff [--json] [--walk] A B   what changed from store A to store B",
                           zol2store_diff, true};

}  // namespace zol2host
