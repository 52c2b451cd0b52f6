// zol2store salvage: the report, its lines and their --json form.

#include <cstdio>
#include <string>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

namespace {

// Counts what found holds when the report is made, so it is right only once entries have been
// dropped or taken. In a shared-database store a key counts together with its versions: one key
// with three versions is 4 records, and one for which versions_of gives null is 1. hold_order
// counts its losses the same way.
uint64_t records_of(const salvage &s) {
    uint64_t n = 0;
    for (const kept &k : s.found) {
        const kept_versions *kv = s.rux ? versions_of(s, k) : nullptr;
        n += s.rux ? (kv != nullptr ? kv->count : 0) + 1 : 1;
    }
    return n;
}

}  // namespace

// ---- the report ----

namespace {

void put_bound(std::FILE *f, const bound &b, const char *open) {
    if (b.known) {
        put_desc_bytes(f, b.key);
    } else {
        std::fputs(open, f);
    }
}

// The section a line names, and its key# (0 where the line has none).
const char *section_named(const salvage &s, const note &n) {
    // The ordinal is used only for a placed note; the others carry their section as text.
    return n.placed ? section_of(s, n.ordinal) : n.section;
}
uint64_t first_no(const salvage &s, const note &n) {
    // 0 stands for "no number" to the callers. An "older" line gets 0 even when placed, so it
    // shows no key#.
    return n.placed && std::string(n.what) != "older" ? entry_no(s, n.ordinal) : 0;
}
uint64_t last_no(const salvage &s, const note &n) {
    return n.placed && std::string(n.what) != "older" ? entry_no(s, n.last) : 0;
}

// The bounds name the keys around a range of entries; a single entry has
// none, even where the versions met with it make its count more than one.
bool shows_bounds(const salvage &s, const note &n) {
    uint64_t first = first_no(s, n);
    // Key# 5 alone with two versions met has count 3 but first equals last, so no bounds. Key# 5-7
    // shows them, until uncount_taken brings its count down to 1. Without numbers the count alone
    // decides.
    return n.range && n.count > 1 && (first == 0 || last_no(s, n) != first);
}

void print_note(std::FILE *f, const salvage &s, const note &n) {
    std::string what = n.what;
    if (what == "header") {
        std::fprintf(f, "header: %s\n", n.text.c_str());
        return;
    }
    std::fprintf(f, "%s:", n.what);
    // name_each gives these notes no section and no place, so they leave before section_named is
    // asked.
    if (what == "unproven") {
        std::fputc(' ', f);
        put_desc_bytes(f, n.key);
        std::fprintf(f, " at %llu: %s\n", static_cast<unsigned long long>(n.offset),
                     n.text.c_str());
        return;
    }
    const char *section = section_named(s, n);
    std::fprintf(f, " %s", section);
    uint64_t first = first_no(s, n);
    uint64_t last = last_no(s, n);
    if (first != 0 && last != first) {
        std::fprintf(f, " key# %llu-%llu", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(last));
    } else if (first != 0) {
        std::fprintf(f, " key# %llu", static_cast<unsigned long long>(first));
    } else if (!n.placed && n.offset != 0) {
        // An offset of 0 means the note has none. "from" marks a stretch of records whose extent
        // is unknown, "at" a single spot. Both formats must take the same one argument.
        std::fprintf(f, std::string(n.section) == "records" ? " from %llu" : " at %llu",
                     static_cast<unsigned long long>(n.offset));
    }
    if (n.key_known) {
        std::fputc(' ', f);
        put_desc_bytes(f, n.key);
    }
    // A known version number wins over the offset of a version; print_note_json keeps the same
    // order.
    if (n.in_version) {
        std::fprintf(f, " version %llu", static_cast<unsigned long long>(n.version));
    } else if (n.version_at != 0) {
        std::fprintf(f, " version at %llu", static_cast<unsigned long long>(n.version_at));
    }
    if (shows_bounds(s, n)) {
        std::fputs(" between ", f);
        put_bound(f, n.lo, "the start");
        std::fputs(" and ", f);
        put_bound(f, n.hi, "the end");
    }
    std::fprintf(f, ": %s\n", n.text.c_str());
}

// null tells an unknown key from a known one that is empty.
void put_json_bytes_or_null(std::FILE *f, bool known, const bytes &b) {
    if (known) {
        put_json_hex(f, b);
    } else {
        std::fputs("null", f);
    }
}

void print_note_json(std::FILE *f, const salvage &s, const note &n) {
    std::fputs("{\"what\": ", f);
    put_json_string(f, n.what);
    std::fputs(", \"section\": ", f);
    std::string what = n.what;
    // These two kinds have no section to name, so their kind fills the field.
    put_json_string(f, what == "header" || what == "unproven" ? what : section_named(s, n));
    // These fields are written for every note, with 0 for a missing number or offset; the version
    // and bound fields appear only where they apply.
    std::fprintf(f,
                 ", \"entry\": %llu, \"last\": %llu, \"offset\": %llu, \"count\": %llu, "
                 "\"key\": ",
                 static_cast<unsigned long long>(first_no(s, n)),
                 static_cast<unsigned long long>(last_no(s, n)),
                 static_cast<unsigned long long>(n.offset),
                 static_cast<unsigned long long>(n.count));
    put_json_bytes_or_null(f, n.key_known, n.key);
    if (n.in_version) {
        std::fprintf(f, ", \"version\": %llu", static_cast<unsigned long long>(n.version));
    } else if (n.version_at != 0) {
        std::fprintf(f, ", \"version_at\": %llu", static_cast<unsigned long long>(n.version_at));
    }
    if (shows_bounds(s, n)) {
        std::fputs(", \"after\": ", f);
        put_json_bytes_or_null(f, n.lo.known, n.lo.key);
        std::fputs(", \"before\": ", f);
        put_json_bytes_or_null(f, n.hi.known, n.hi.key);
    }
    std::fputs(", \"text\": ", f);
    put_json_string(f, n.text);
    std::fputc('}', f);
}

}  // namespace

// The report, on the stream it goes to; false when it could not be
// written.
bool report(const cmd_io &io, const salvage &s, const cmd_words &w) {
    const char *target = w.args[1];
    // The JSON form is the command's output; the plain lines go to the error stream.
    std::FILE *f = w.has("--json") ? io.out : io.err;
    if (w.has("--json")) {
        std::fputs("{", f);
        put_json_name(f, "store", w.args[0]);
        std::fputs(", ", f);
        put_json_name(f, "new", target);
        std::fputs(", \"notes\": [", f);
        // The separator goes before each note and gains its comma after the first, so none trails
        // the last.
        const char *sep = "\n    ";
        for (const note &n : s.notes) {
            std::fputs(sep, f);
            print_note_json(f, s, n);
            sep = ",\n    ";
        }
        // With no notes the list closes as [] on one line. "lines" counts notes, not losses: two
        // unproven candidates alone add 2 to it and nothing to "lost".
        std::fprintf(f, "%s], \"written\": %llu, \"lost\": %llu, \"lines\": %llu}\n",
                     s.notes.empty() ? "" : "\n  ", static_cast<unsigned long long>(records_of(s)),
                     static_cast<unsigned long long>(s.lost),
                     static_cast<unsigned long long>(s.notes.size()));
    } else {
        for (const note &n : s.notes) {
            print_note(f, s, n);
        }
        std::fprintf(f, "%s: %llu records written, %llu lost\n", target,
                     static_cast<unsigned long long>(records_of(s)),
                     static_cast<unsigned long long>(s.lost));
    }
    // The flush brings out errors in bytes still buffered; ferror catches an earlier failed write
    // that a later good flush would not show.
    return std::fflush(f) == 0 && std::ferror(f) == 0;
}

}  // namespace zol2host::salvaging
