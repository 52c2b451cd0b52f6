// zol2store salvage DAMAGED NEW: writes every record of a damaged store
// whose own checksums hold and whose place is proven into a new store, and
// says what was lost.
//
// A section's records lie back to back (docs/store-format.md), so salvage
// walks them from each proven place: the end of the header, an offset a
// sound index group names, the end of a record whose header checksum
// holds. A record whose header holds claims all of its bytes, readable or
// not: nothing inside a value (another store, an older copy of this one)
// is ever taken for a record. Where no proven place leads on, the gap is
// looked through for candidates, which are named, and written only with
// --take-unproven. A sound header's counts say how many records each
// section holds, so every record not found is counted. No older value is
// written where a lost record would have hidden it, unless --keep-older.
// NEW is built under a temporary name and put in place only once the
// report is out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

namespace {

// Trouble (a store that cannot be opened or written): not a verdict on it.
constexpr int exit_trouble = 2;

// A record that read whole in the walk and no longer does: the file
// changed under salvage.
struct read_back_failed : std::exception {
    zol2_err err;
    explicit read_back_failed(zol2_err e) : err(e) {}
};

}  // namespace

void add_note(salvage *s, note n) {
    s->lost += n.count;
    s->damage = true;
    s->notes.push_back(std::move(n));
}

namespace {

// The header of a record kept, read back.
record record_of(const salvage &s, uint64_t offset) {
    record r;
    zol2_err err = read_record(s.sf, offset, &r);
    if (err != 0) {
        throw read_back_failed(err);
    }
    return r;
}

}  // namespace

// The key of a record kept, read back.
bytes key_of(const salvage &s, const kept &k) {
    record r = record_of(s, k.offset);
    bytes key;
    zol2_err err = read_checked(s.sf, r.key_offset(), r.key_len, r.key_crc, ZH_KEY_CRC, &key);
    if (err != 0) {
        throw read_back_failed(err);
    }
    key.resize(r.key_len);  // the buffer holds a spare byte
    return key;
}

// The versions kept for a shared-database key.
const kept_versions *versions_of(const salvage &s, const kept &k) {
    auto at = std::lower_bound(s.versions.begin(), s.versions.end(), k.offset,
                               [](const kept_versions &v, uint64_t o) { return v.key < o; });
    return at != s.versions.end() && at->key == k.offset ? &*at : nullptr;
}

// Entries of the walk that are the base's: all of them in a headerless
// store whose records show no view.
uint64_t base_count(const salvage &s) {
    if (s.sound_header) {
        return s.sf.hdr.base_count;
    }
    return s.split_known ? s.base_found : UINT64_MAX;
}

const char *section_of(const salvage &s, uint64_t ordinal) {
    if (s.rux) {
        return "keys";
    }
    return ordinal < base_count(s) ? "base" : "view";
}

// key# of an entry: its place in its section's index, from 1.
uint64_t entry_no(const salvage &s, uint64_t ordinal) {
    return (s.rux || ordinal < base_count(s) ? ordinal : ordinal - base_count(s)) + 1;
}

// ---- what is written ----

namespace {

// Values are copied from DAMAGED to NEW in the pieces the walk checks
// them in: a value of any length costs no more memory than one piece.
constexpr size_t piece_size = value_piece;

// Copies a kept record's value into the record begun in vs and ends it;
// the value must still match its checksum (`bad` where it does not).
zol2_err copy_value(const salvage &s, store_build *b, value_stream *vs, const record &r,
                    zol2_err bad, std::vector<unsigned char> *piece) {
    zol2_err err = 0;
    for (uint64_t done = 0; err == 0 && done < r.value_len;) {
        auto n = static_cast<size_t>(std::min<uint64_t>(piece_size, r.value_len - done));
        const unsigned char *p = nullptr;
        err = read_span(s.sf, r.value_offset() + done, n, piece->data(), &p);
        if (err == 0) {
            err = stream_value(&b->w, vs, p, n);
        }
        done += n;
    }
    if (err == 0) {
        err = stream_end(&b->w, vs);
    }
    return err == 0 && vs->r.value_crc != r.value_crc ? bad : err;
}

// Writes one kept entry: a key-value record, or a shared-database key with
// its versions.
zol2_err write_kept(const salvage &s, store_build *b, const kept &k, const bytes &key,
                    std::vector<unsigned char> *piece) {
    record r = record_of(s, k.offset);
    value_stream vs;
    if (!s.rux) {
        zol2_err err = build_entry_begin(b, r.deleted(), key.data(), r.key_len, &vs);
        return err != 0 ? err : copy_value(s, b, &vs, r, ZH_VALUE_CRC, piece);
    }
    const kept_versions *kv = versions_of(s, k);
    for (uint64_t i = 0; kv != nullptr && i < kv->count; ++i) {
        record v = record_of(s, s.version_at[static_cast<size_t>(kv->first + i)]);
        zol2_err err = build_version_begin(b, v.number, v.deleted(), &vs);
        if (err == 0) {
            err = copy_value(s, b, &vs, v, ZH_VERSION_CRC, piece);
        }
        if (err != 0) {
            return err;
        }
    }
    return build_key(b, key.data(), r.key_len);
}

// The entries of one section (the view's or not), in key order: as they
// stand where they already are, as the walk finds them; else sorted, which
// holds their keys.
zol2_err write_section(const salvage &s, store_build *b, bool view) {
    auto in_section = [&](const kept &k) {
        return !s.rux && k.ordinal >= base_count(s) ? view : !view;
    };
    bool in_order = true;
    bytes last;
    bool any = false;
    for (const kept &k : s.found) {
        if (in_section(k)) {
            bytes key = key_of(s, k);
            in_order = !any || compare_bytes(last, key) <= 0;
            if (!in_order) {
                break;
            }
            last = std::move(key);
            any = true;
        }
    }
    std::vector<unsigned char> piece(piece_size);
    zol2_err err = 0;
    if (in_order) {
        for (size_t i = 0; err == 0 && i < s.found.size(); ++i) {
            if (in_section(s.found[i])) {
                err = write_kept(s, b, s.found[i], key_of(s, s.found[i]), &piece);
            }
        }
        return err;
    }
    std::vector<std::pair<bytes, const kept *>> sorted;
    for (const kept &k : s.found) {
        if (in_section(k)) {
            sorted.emplace_back(key_of(s, k), &k);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &c) {
        return compare_bytes(a.first, c.first) < 0;
    });
    for (size_t i = 0; err == 0 && i < sorted.size(); ++i) {
        err = write_kept(s, b, *sorted[i].second, sorted[i].first, &piece);
    }
    return err;
}

// NEW, written in full under a temporary name; build_place puts it where
// it belongs.
zol2_err write_store(const salvage &s, store_build *b, const std::string &target) {
    file_header h = s.sf.hdr;
    h.flags = 0;
    bool any_view = !s.rux && std::any_of(s.found.begin(), s.found.end(), [&](const kept &k) {
        return k.ordinal >= base_count(s);
    });
    bool view = s.view_store || (!s.sound_header && any_view);
    zol2_err err = build_begin(b, target, h);
    if (err == 0) {
        err = write_section(s, b, false);
    }
    if (err == 0 && view) {
        err = build_view(b);
        if (err == 0) {
            err = write_section(s, b, true);
        }
    }
    if (err == 0) {
        err = build_finish(b);
    } else {
        build_abort(b);
    }
    return err;
}

}  // namespace

// ---- opening ----

namespace {

// Opens DAMAGED. A header whose own checksum holds is trusted for kind,
// params, view bit, tokens and counts even when its indexes cannot be read
// (a cut file); else the kind comes from --kind and the params are the
// defaults.
zol2_err open_damaged(const std::string &path, const store_kind *kind, salvage *s, note *head) {
    zol2_err err = open_store_file(path, &s->sf);
    if (err == 0 || !header_damage(err)) {
        return err;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return fd < 0 ? ZH_IO : err;
    }
    s->sf.fd = fd;
    s->sf.size = static_cast<uint64_t>(st.st_size);
    s->indexes = false;
    head->what = "header";
    head->text = nimr2str(err);
    unsigned char raw[header_size] = {};
    file_header h;
    if (s->sf.size >= header_size && read_at(fd, 0, raw, header_size) == 0 &&
        decode_header(raw, UINT64_MAX / 4, &h) == 0) {
        s->sf.hdr = h;
        head->text += "; its indexes unread, kind, parameters and counts from the header";
        return 0;
    }
    if (kind == nullptr) {
        return ZH_HEADER_CRC;
    }
    s->sound_header = false;
    s->sf.hdr = file_header{};
    s->sf.hdr.type = kind->type;
    s->sf.hdr.params = default_params;
    // Only a key-value store has a view.
    head->text += std::string("; kind ") + kind->name + " from --kind, default parameters" +
                  (is_rux_type(kind->type) ? "" : ", a view where the records show one");
    return 0;
}

const store_kind *kind_option(const cmd_words &w) {
    for (const std::string &o : w.options) {
        if (o.rfind("--kind=", 0) == 0) {
            return kind_named(o.substr(7));
        }
    }
    return nullptr;
}

void read_damaged(salvage *s) {
    const file_header &h = s->sf.hdr;
    s->rux = is_rux_type(h.type);
    s->view_store = s->sound_header && (h.flags & store_flag_view) != 0;
    s->total = s->sound_header ? h.base_count + h.view_count : 0;
    s->records_end = s->sound_header ? std::min(h.base_index, s->sf.size) : s->sf.size;
    read_places(s);
    walk(s);
    if (!s->sound_header) {
        split_headerless(s);
    }
    hold_order(s);
    count_unseen(s);
    count_met_versions(s);
    look_through_gaps(s);
    name_candidates(s);
    hide_older(s);
}

int run_salvage(const cmd_io &io, salvage *s, const cmd_words &w, const std::string &from,
                const std::string &target) {
    note head;
    zol2_err err = open_damaged(from, kind_option(w), s, &head);
    if (err != 0) {
        fail(io, w.args[0],
             std::string(nimr2str(err)) +
                 (err == ZH_HEADER_CRC ? " (its kind is unknown: give --kind)" : ""),
             err);
        return exit_trouble;
    }
    store_build b;
    try {
        s->shown.phase("bytes", s->sf.size);
        read_damaged(s);
        s->shown.end();
        if (std::string(head.what) == "header") {
            s->notes.insert(s->notes.begin(), head);
            s->damage = true;
        }
        err = write_store(*s, &b, target);
    } catch (const read_back_failed &e) {
        // Read whole by the walk, and no longer: the store changed.
        build_abort(&b);
        close_store_file(&s->sf);
        fail(io, w.args[0], e.err);
        return exit_trouble;
    } catch (const std::exception &) {
        build_abort(&b);
        err = ZH_NO_MEMORY;
    }
    close_store_file(&s->sf);
    if (err != 0) {
        fail(io, w.args[1], err);
        return exit_trouble;
    }
    // NEW takes its name only once the report is out: on trouble nothing
    // is written.
    if (!report(io, *s, w)) {
        build_abort(&b);
        complain(io, "write error");
        return exit_trouble;
    }
    err = build_place(&b);
    if (err != 0) {
        fail(io, w.args[1], err);
        return exit_trouble;
    }
    return s->damage ? exit_data : exit_ok;
}

int zol2store_salvage(int argc, char **argv, const cmd_io &io) {
    cmd_words w;
    if (!read_words(argc, argv,
                    {"--json", "--keep-older", "--take-unproven", "--kind=KIND", "--progress",
                     "--no-progress"},
                    {"DAMAGED", "NEW"}, &w)) {
        return usage_error(io, w);
    }
    bool show = false;
    const char *why = nullptr;
    if (!progress_wanted(io, w, &show, &why)) {
        return usage_error(io, why);
    }
    std::string from;
    std::string target;
    for (int i = 0; i < 2; ++i) {
        if (!store_path(w.args[i], i == 0 ? &from : &target)) {
            fail(io, w.args[i], ZH_BAD_NAME);
            return exit_trouble;
        }
    }
    salvage s;
    s.keep_older = w.has("--keep-older");
    s.shown.start(io, show, "salvage", "bytes", 0);
    s.take_unproven = w.has("--take-unproven");
    return run_salvage(io, &s, w, from, target);
}

}  // namespace

}  // namespace zol2host::salvaging

namespace zol2host {

const command salvage_command{
    "salvage",
    "salvage [--json] [--keep-older] [--take-unproven] [--kind=KIND] [--progress] DAMAGED NEW   "
    "copy what is sound into NEW",
    salvaging::zol2store_salvage, true};

}  // namespace zol2host
