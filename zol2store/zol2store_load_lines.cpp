// zol2store load: reading the capture. The dump's lines with what came
// between them judged by where they stand, and its hex dumps.

#include <cstring>
#include <string>
#include <string_view>

#include "zol2store_load.h"

namespace zol2host::loading {

namespace {

// A line longer than any zol2dump prints is refused where it is met, before
// the rest of it is read (where the dump may have ended, it is text after
// it). One that begins as a line of the dump does had
// other text written into it, as a shorter one would be told.
void refuse_long(loader *l) {
    std::string_view s = l->lines.text;
    if (looks_spliced(s)) {
        l->refuse_at(l->lines.number, spliced_why + quoted_line(s));
    } else {
        l->refuse_at(l->lines.number,
                     "a line of more than " + std::to_string(longest_line) +
                         " bytes, longer than any zol2dump prints: " + quoted_line(s));
    }
}

}  // namespace

// The next line of the dump; lines that cannot be part of it gather in
// l->pending, for the caller to judge by where they stand.
bool next_dump(loader *l) {
    l->pending = foreign_run{};
    l->hex = -1;
    while (l->lines.next()) {
        std::string_view s = l->lines.text;
        if (l->lines.cut && !l->may_end) {
            refuse_long(l);
            return false;
        }
        l->hex = l->lines.cut ? -1 : hex_line(s, l->row);
        if (l->hex >= 0 || (!l->lines.cut && dump_text_line(s))) {
            return true;
        }
        if (l->view_sign == 0 && view_scope_sign(s)) {
            l->view_sign = l->lines.number;
        }
        foreign_run &p = l->pending;
        if (p.count++ == 0) {
            p.first = l->lines.number;
            p.quote = quoted_line(s);
        }
        if (p.spliced == 0 && looks_spliced(s)) {
            p.spliced = l->lines.number;
            p.quote = quoted_line(s);
        }
    }
    return false;
}

void keep_skipped(loader *l) {
    const foreign_run &p = l->pending;
    for (unsigned long i = 0; i < p.count; ++i) {
        if (l->skipped.size() < 10) {
            l->skipped.push_back(p.first + i);
        }
    }
    l->skipped_count += p.count;
    if (p.spliced != 0 && l->unit_splice.spliced == 0) {
        l->unit_splice = p;
    }
}

// Where every line of the dump is accounted for (sizes, numbers, the
// summary), lines between two of its lines are skipped: were one of its
// lines lost, what follows would not fit.
bool next_safe(loader *l) {
    bool got = next_dump(l);
    l->last_skip = l->pending;
    if (got) {
        keep_skipped(l);
    }
    return got;
}

// Where a lost line would go unseen, a line that is not part of the dump
// is refused.
bool next_strict(loader *l, const std::string &where) {
    bool got = next_dump(l);
    const foreign_run &p = l->pending;
    if (p.count == 0) {
        return got;
    }
    if (p.spliced != 0) {
        l->refuse_at(p.spliced, spliced_why + p.quote);
    } else {
        l->refuse_at(p.first, "a line that is not part of the dump (" + p.quote + ") " + where +
                                  ": a lost line cannot be ruled out");
    }
    return false;
}

bool view_scope_sign(std::string_view s) {
    constexpr std::string_view line = dump_form::view_scope;
    constexpr size_t least = 8;
    size_t end = s.find_last_not_of(" \t\r");
    s = end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
    return s.find(line.substr(0, 14)) != std::string_view::npos ||
           s.find(line.substr(11)) != std::string_view::npos ||
           (s.size() >= least && line.find(s) != std::string_view::npos);
}

namespace {

// What may begin the text after a dump: an empty line, or the start of
// another run of the tool.
bool after_dump(std::string_view s) {
    return s.empty() || starts(s, dump_form::opening) || starts(s, dump_form::merged_view) ||
           starts(s, dump_form::walk_note) || s == dump_form::view_scope;
}

}  // namespace

// Where the dump may be complete: a line that `more` takes goes on with it
// (`expected`, "the line of key #3", names such a line); anything else, up
// to the end of the capture, is ignored. Yet if a line of the dump's own
// parts follows, lines of the dump were lost, and that is refused. False
// at the end and when refused (l->fail says which).
bool next_or_end(loader *l, bool (*more)(std::string_view), const std::string &expected) {
    // Where the dump may have ended, a line too long to be one of its lines
    // is text after it, judged as any other.
    l->may_end = true;
    bool got = next_dump(l);
    l->may_end = false;
    std::string_view s = l->lines.text;
    if (got && more(s)) {
        keep_skipped(l);
        return true;
    }
    const foreign_run &p = l->pending;
    if (p.spliced != 0) {
        return l->refuse_at(p.spliced, spliced_why + p.quote);
    }
    if (got && !after_dump(s)) {
        std::string end = "the end of the dump" + (expected.empty() ? "" : " or " + expected);
        if (p.count == 0) {
            return l->refuse("expected " + end);
        }
        return l->refuse_at(p.first, "a line that is not part of the dump (" + p.quote +
                                         ") where " + end +
                                         " belongs: lines of the dump are missing");
    }
    if (p.count != 0) {
        l->trailing_first = p.first;
        l->trailing_count = p.count;
    }
    for (; got; got = l->lines.next()) {
        if (!l->lines.text.empty()) {
            l->trailing_first = l->trailing_first == 0 ? l->lines.number : l->trailing_first;
            ++l->trailing_count;
        }
    }
    return false;
}

void begin_entry(loader *l) {
    l->unit_splice = foreign_run{};
}
namespace {

// An empty line where a value's hex dump belongs, its key's bytes shown:
// -k leaves the value out (the entry ends, the next one's header follows),
// while -2 prints the value as text, up to its first NUL byte.
bool refuse_empty_value(loader *l) {
    unsigned long line = l->lines.number;
    std::string why = "no " + l->what + " bytes where a hex dump belongs (a dump with ";
    if (!next_safe(l)) {
        return l->refuse_at(line, why + "-s, -z or -k holds none)");
    }
    if (starts(l->lines.text, dump_form::head(dump_form::entry))) {
        return l->refuse_at(line, why + "-k holds none)");
    }
    return l->refuse_at(line, why +
                                  "-2 shows the value as text, empty when it starts with a "
                                  "NUL byte)");
}

// A line of the dump, not hex, where a hex dump belongs: the listing's
// next line says that the dump holds no bytes.
bool refuse_not_hex(loader *l, bool sized) {
    std::string_view t = l->lines.text;
    if (dumper_failure(t)) {
        return l->refuse("the dump reports a failed read");
    }
    bool listing = starts(t, dump_form::version) || starts(t, dump_form::returned);
    if (sized) {
        listing = listing || starts(t, dump_form::head(dump_form::entry)) || summary_line(t);
    }
    if (listing) {
        return l->refuse("no " + l->what + " bytes where a hex dump belongs (a dump with " +
                         (sized ? "-s, -z or -k" : "-s or -z") + " holds none)");
    }
    return l->refuse("a line of another part of the dump where the " + l->what +
                     " hex dump belongs: " + quoted_line(t));
}

// Text standing where a hex dump begins, with no hex after it that fits:
// -1 and -2 print keys and values as text.
bool text_run(const foreign_run &r) {
    return r.count != 0 && r.spliced == 0;
}
bool refuse_text(loader *l, const foreign_run &text) {
    return l->refuse_at(text.first, "text where the " + l->what +
                                        " hex dump belongs (a dump with -1 or -2 shows text, "
                                        "which cannot hold every byte)");
}

bool flush_piece(loader *l) {
    zol2_err err = stream_value(&l->w, &l->stream, l->piece, l->piece_used);
    l->piece_used = 0;
    return err == 0 || l->write_error(err);
}

// The bytes of the hex line just read: into *out, or with out null into the
// value being written.
bool take_row(loader *l, uint32_t k, bytes *out) {
    if (out != nullptr) {
        out->insert(out->end(), l->row, l->row + k);
        return true;
    }
    if (l->piece_used + k > piece_size && !flush_piece(l)) {
        return false;
    }
    std::memcpy(l->piece + l->piece_used, l->row, k);
    l->piece_used += k;
    return true;
}

}  // namespace

bool value_begin(loader *l, const record &r, const unsigned char *key) {
    l->piece_used = 0;
    zol2_err err = stream_begin(&l->w, &l->stream, r, key);
    return err == 0 || l->write_error(err);
}

bool value_end(loader *l, record *r) {
    if (!flush_piece(l)) {
        return false;
    }
    zol2_err err = stream_end(&l->w, &l->stream);
    *r = l->stream.r;
    return err == 0 || l->write_error(err);
}

// A hex dump of exactly n bytes: n / 8 full lines, then a line of the rest
// (an empty line when n is a multiple of 8). A value follows its key's hex
// dump, which tells an empty line's causes apart.
// The buffer grows with the lines read, never to a size only claimed.
bool read_hex(loader *l, uint32_t n, bool value, bytes *out) {
    if (n > DATUM_LEN_MASK) {
        return l->refuse("the " + l->what + " size " + std::to_string(n) +
                         " is more than a store can hold");
    }
    if (out != nullptr) {
        out->clear();
    }
    uint32_t got = 0;
    foreign_run text;
    while (true) {
        bool more = next_safe(l);
        text = got == 0 ? l->last_skip : foreign_run{};
        int k = more ? l->hex : -1;
        uint32_t want = n - got < 8 ? n - got : 8;
        if (text_run(text) && (k < 0 || static_cast<uint32_t>(k) != want)) {
            return refuse_text(l, text);
        }
        if (!more) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        if (k < 0) {
            return refuse_not_hex(l, true);
        }
        if (k == 0 && got == 0 && n != 0) {
            if (value) {
                return refuse_empty_value(l);
            }
            return l->refuse("no " + l->what +
                             " bytes where a hex dump belongs (a dump with -s, -z or -k holds "
                             "none)");
        }
        if (static_cast<uint32_t>(k) != want) {
            return l->refuse("the " + l->what + " hex dump shows " +
                             std::to_string(got + static_cast<uint32_t>(k)) + " of its " +
                             std::to_string(n) + " bytes (a dump with -b, or a cut capture)");
        }
        if (!take_row(l, want, out)) {
            return false;
        }
        got += want;
        if (want < 8) {
            return true;
        }
    }
}

// A hex dump whose size the dump does not print (token view values,
// re-fetched keys): full lines up to the first shorter one. With `where`
// set nothing else shows whether a line was lost, so no line that is not
// part of the dump is skipped.
bool read_hex_open(loader *l, const std::string &where, bytes *out) {
    if (out != nullptr) {
        out->clear();
    }
    while (true) {
        bool got = where.empty() ? next_safe(l) : next_strict(l, where);
        if (!got) {
            return l->refuse("the capture ends inside the " + l->what + " bytes");
        }
        int k = l->hex;
        if (k < 0) {
            return refuse_not_hex(l, false);
        }
        if (!take_row(l, static_cast<uint32_t>(k), out)) {
            return false;
        }
        if (k < 8) {
            return true;
        }
    }
}

bool keep_order(loader *l, uint32_t number) {
    if (l->have_prev && compare_bytes(l->prev_key, l->key) >= 0) {
        return l->refuse("key #" + std::to_string(number) +
                         " is not above the one before it: not the walk of one store");
    }
    l->prev_key = l->key;
    l->have_prev = true;
    return true;
}

}  // namespace zol2host::loading
