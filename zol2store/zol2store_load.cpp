// zol2store load DUMP STORE: rebuilds a store from zol2dump's own output.
//
// Three outputs hold every byte: the default walk (live and deleted
// entries, a view merged over its base), the -V walk (a view's own
// entries) and the -t token view (every key and version). Whatever cannot
// hold every byte (-b, -s, -k, -z, -1, -2, the merged view) is refused with
// the line where it shows, and so is a capture cut short: the walk's
// summary must agree with what was read. A dump with -f also holds every
// byte: its re-fetch list after the summary is checked against the walk
// (every live key in walk order, with the walk's sizes) and adds nothing.
// A token view key that ends its versions with another text than the
// normal end had a failed read, and is refused.
//
// With --salvage a capture of a damaged store loads all the same: every
// entry printed whole goes into the store, and each line where the dump
// reports an entry it could not read is reported as a loss, with the
// entry loaded after it. The summary still checks the walk.
//
// Console captures come as terminals leave them (zol2store_capture.h reads
// their lines): text before and after the dump, kernel messages between
// its lines. Those are skipped only where the dump's sizes, numbers and
// summary show that no line of it was lost.
//
// Entries are written as they are read: memory stays flat however large
// the dump (a shared-database store keeps one 8-byte index slot per key).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture_input.h"
#include "zol2store_load.h"
#include "zol2store_progress.h"

namespace zol2host {

namespace loading {

namespace {

// Skips what a console shows before the dump and picks the form.
bool load_dump(loader *l, file_header *h) {
    bool prev_empty = false;
    // A piece of a -V walk's first line before the walk: the walk may be a
    // view's, which without the line whole would load as a plain walk.
    unsigned long sign_at = 0;
    auto plain = [&]() {
        sign_at = sign_at != 0 ? sign_at : l->view_sign;
        return sign_at == 0 ||
               l->refuse_at(sign_at, "a piece of the first line of a -V walk (\"" +
                                         std::string(dump_form::view_scope) +
                                         "\"): the walk may be a view's, and without the line "
                                         "whole it cannot load as one");
    };
    while (next_dump(l)) {
        std::string_view s = l->lines.text;
        if (prev_empty && starts(s, dump_form::head(dump_form::entry))) {
            // What stands between the walk's first empty line and its first
            // header is not part of the dump.
            keep_skipped(l);
            return plain() && load_walk(l, false, true, h);
        }
        if (s == dump_form::view_scope) {
            return load_walk(l, true, false, h);
        }
        if (starts(s, dump_form::opening)) {
            return load_tokens(l, h);
        }
        if (starts(s, dump_form::merged_view)) {
            return l->refuse(
                "a merged view shows only the newest version of each key: dump "
                "with -t to load every version");
        }
        if (summary_line(s)) {
            // A walk of no entries, or a dump with -s.
            if (!plain()) {
                return false;
            }
            h->type = type_file_kv;
            live_records none;
            return check_summary(l, s, store_figures{}) && read_tail(l, &none, 0);
        }
        if (starts(s, dump_form::snapshot)) {
            return l->refuse("a dump with -S copies the store and shows none of its entries");
        }
        if (starts(s, dump_form::head(dump_form::walk_errcode))) {
            // The first positioning found no entry: right for an empty
            // store, and the summary must then count none.
            if (!next_safe(l) || !empty_summary(l->lines.text)) {
                return l->refuse("the dump reports a failed read");
            }
            if (!plain()) {
                return false;
            }
            h->type = type_file_kv;
            live_records none;
            return check_summary(l, l->lines.text, store_figures{}) && read_tail(l, &none, 0);
        }
        bool value = false;
        if (walk_failure(s, &value)) {
            // The walk's first entry could not be read.
            return plain() && take_walk_failure(l, value) && load_walk(l, false, false, h);
        }
        if (dumper_failure(s)) {
            return l->refuse("the dump reports a failed open or read");
        }
        if (sign_at == 0 && view_scope_sign(s)) {
            sign_at = l->lines.number;
        }
        prev_empty = s.empty();
    }
    if (l->lines.read_failed) {
        return l->refuse("read error");
    }
    return l->refuse("no zol2dump output found");
}

// The text of --end-text=TEXT or --end-text TEXT at argv[*i] (*i left on
// its last word), or null for another word.
const char *end_text_at(int argc, char **argv, int *i, std::string *why) {
    constexpr std::string_view option = "--end-text=";
    if (starts(argv[*i], option)) {
        return argv[*i] + option.size();
    }
    if (std::strcmp(argv[*i], "--end-text") != 0) {
        return nullptr;
    }
    if (*i + 1 == argc) {
        *why = "--end-text needs a value";
        return nullptr;
    }
    return argv[++*i];
}

// The file of --check-with=FILE or --check-with FILE at argv[*i].
const char *check_with_at(int argc, char **argv, int *i, std::string *why) {
    constexpr std::string_view option = "--check-with=";
    if (starts(argv[*i], option)) {
        return argv[*i] + option.size();
    }
    if (std::strcmp(argv[*i], "--check-with") != 0) {
        return nullptr;
    }
    if (*i + 1 == argc) {
        *why = "--check-with needs a capture";
        return nullptr;
    }
    return argv[++*i];
}

// --end-text takes any text and --check-with any file name, so they are
// taken out before the other words are read; "--" and the words after it
// are left to them.
bool take_end_text(int argc, char **argv, std::vector<char *> *words, end_tally *ends,
                   const char **check, std::string *why) {
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        options = options && std::strcmp(argv[i], "--") != 0;
        const char *text = i > 0 && options ? end_text_at(argc, argv, &i, why) : nullptr;
        // A value taken by --end-text is not looked at again.
        bool free_word = i > 0 && i < argc && argv[i] != nullptr && options && text == nullptr;
        const char *with = free_word && why->empty() ? check_with_at(argc, argv, &i, why) : nullptr;
        if (!why->empty()) {
            return false;
        }
        if (with != nullptr) {
            if (*check != nullptr) {
                *why = "--check-with given twice";
                return false;
            }
            *check = with;
        } else if (text == nullptr) {
            words->push_back(argv[i]);
        } else if (ends->given) {
            *why = "--end-text given twice";
            return false;
        } else {
            ends->given = true;
            ends->text = end_text(text);
        }
    }
    words->push_back(nullptr);
    return true;
}

void report_lines(const cmd_io &io, const std::string &dump, const loader &l) {
    if (l.skipped_count != 0) {
        std::string numbers;
        for (unsigned long n : l.skipped) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
        }
        if (l.skipped_count > l.skipped.size()) {
            numbers += " and " + std::to_string(l.skipped_count - l.skipped.size()) + " more";
        }
        complain(io, dump + ": skipped " + std::to_string(l.skipped_count) +
                         (l.skipped_count == 1 ? " line that is" : " lines that are") +
                         " not part of the dump: " + numbers);
    }
    if (l.trailing_count != 0) {
        complain(io, dump + ":" + std::to_string(l.trailing_first) + ": ignored " +
                         std::to_string(l.trailing_count) +
                         (l.trailing_count == 1 ? " line" : " lines") +
                         " after the end of the dump");
    }
}

// ---- the command ----

struct load_args {
    const char *dump = nullptr;
    const char *target_arg = nullptr;
    std::string target;
    std::string kind;  // from --kind=KIND, or empty
    bool json = false;
    const char *check_with = nullptr;  // a merged view to check a token view against
};

// The command line into a and l's options; false with a usage message.
bool read_load_args(int argc, char **argv, loader *l, load_args *a, cmd_words *out) {
    cmd_words &w = *out;
    std::vector<char *> words;
    std::string *why = &w.why;
    if (!take_end_text(argc, argv, &words, &l->ends, &a->check_with, why) ||
        !read_words(
            static_cast<int>(words.size()) - 1, words.data(),
            {"--kind=KIND", "--salvage", "--keep-older", "--json", "--progress", "--no-progress"},
            {"DUMP", "STORE"}, &w)) {
        return false;
    }
    l->salvage.on = w.has("--salvage");
    l->salvage.keep_older = w.has("--keep-older");
    a->json = w.has("--json");
    if (!l->salvage.on && (l->salvage.keep_older || a->json)) {
        *why = std::string(a->json ? "--json" : "--keep-older") + " goes with --salvage";
        return false;
    }
    for (const std::string &o : w.options) {
        a->kind = starts(o, "--kind=") ? o.substr(7) : a->kind;
    }
    a->dump = w.args[0];
    a->target_arg = w.args[1];
    return true;
}

// What the loaded dump says against the options given.
bool fits_options(loader *l, const load_args &a, file_header *h) {
    if (l->ends.given && !is_rux_type(h->type)) {
        l->fail.line = 0;
        l->fail.why = "--end-text does not fit a dump of a key-value store";
        return false;
    }
    if (!a.kind.empty()) {
        // The dump does not show the kind; the operator may name it, within
        // the same family.
        uint32_t type = kind_named(a.kind)->type;
        if (is_rux_type(type) != is_rux_type(h->type)) {
            return l->refuse_at(0, "--kind=" + a.kind + " does not fit a dump of a " +
                                       (is_rux_type(h->type) ? "shared-database" : "key-value") +
                                       " store");
        }
        h->type = type;
    }
    return true;
}

// Reads the dump into l's writer; false when refused (l->fail says why).
bool read_dump(loader *l, const load_args &a, file_header *h) {
    bool ok = false;
    try {
        ok = load_dump(l, h);
    } catch (const std::exception &) {
        ok = l->refuse("out of memory");
    }
    begin_entry(l);
    // A refusal where the capture's reading stopped (a line too long) ends
    // the load whatever the part that read it made of the stop.
    ok = ok && !l->failed();
    if (ok && l->lines.read_failed) {
        ok = l->refuse("read error");
    }
    return ok && fits_options(l, a, h);
}

void report_refusal(const cmd_io &io, const std::string &dump, const refusal &fail) {
    std::string about = fail.line == 0 ? dump : dump + ":" + std::to_string(fail.line);
    zol2host::fail(io, about.c_str(), fail.why, 0);
}

// The capture's bytes read so far: of the file, for a compressed one.
uint64_t capture_position(const void *of, uint64_t text_bytes) {
    return static_cast<const capture_input *>(of)->position(text_bytes);
}

int zol2store_load(int argc, char **argv, const cmd_io &io) {
    auto l = std::make_unique<loader>();
    load_args a;
    cmd_words w;
    if (!read_load_args(argc, argv, l.get(), &a, &w)) {
        return usage_error(io, w);
    }
    bool show = false;
    const char *why = nullptr;
    if (!progress_wanted(io, w, &show, &why)) {
        return usage_error(io, why);
    }
    // With --salvage a store written with losses is 1, so trouble is 2.
    const int trouble = l->salvage.on ? exit_usage : exit_data;
    if (!store_path(a.target_arg, &a.target)) {
        fail(io, a.target_arg, ZH_BAD_NAME);
        return trouble;
    }
    capture_input capture;
    std::string error;
    if (!open_capture(a.dump, io.in, &capture, &error)) {
        fail(io, a.dump, error, 0);
        return trouble;
    }
    progress shown;
    // Told once a block of 64 KiB: the clock is read each time.
    shown.start(io, show, "load", "bytes", capture.size, 1);
    shown.position = capture_position;
    shown.position_of = &capture;
    l->lines.in = capture.in;
    l->lines.shown = &shown;
    zol2_err err = writer_begin(&l->w, a.target);
    file_header h;
    h.params = default_params;
    bool ok = err == 0 && read_dump(l.get(), a, &h);
    shown.end();
    // A compressed capture's text is only sound if gzip found all of it so:
    // asked of a load that holds, or that read to the end.
    bool whole = close_capture(&capture, ok || l->lines.read_all(), &error);
    if (err != 0) {
        fail(io, a.target_arg, err);
        return trouble;
    }
    if (!whole) {
        writer_abort(&l->w);
        fail(io, a.dump, error, 0);
        return trouble;
    }
    if (!ok) {
        writer_abort(&l->w);
        report_refusal(io, a.dump, l->fail);
        return trouble;
    }
    // The store takes its name only once the report is out: on trouble
    // nothing is written.
    err = writer_finish(&l->w, h);
    if (err != 0) {
        fail(io, a.target_arg, err);
        return trouble;
    }
    salvage_state &v = l->salvage;
    if (a.check_with != nullptr && !v.tokens) {
        l->refuse_at(0, "--check-with goes with a token view (-t) capture");
    }
    if (a.check_with != nullptr &&
        (l->failed() || !check_with(l.get(), l->w.tmp_path, a.check_with))) {
        writer_abort(&l->w);
        report_refusal(io, a.dump, l->fail);
        return trouble;
    }
    report_lines(io, a.dump, *l);
    if (v.tokens && a.check_with == nullptr) {
        // Said once: what the capture cannot show, and how to show it.
        v.unproven = true;
        complain(io, std::string(a.dump) +
                         ": a token view prints no value sizes, so a lost line cannot be seen "
                         "in it: give --check-with CAPTURE, a dump without -t of the same store, "
                         "to check it");
    }
    std::stable_sort(v.losses.begin(), v.losses.end(),
                     [](const loss &x, const loss &y) { return x.line < y.line; });
    if (v.tokens && !name_token_losses(l->w.tmp_path, &v)) {
        writer_abort(&l->w);
        fail(io, a.target_arg, std::string("cannot read the store back: ") + nimr2str(ZH_IO),
             ZH_IO);
        return trouble;
    }
    std::FILE *report = a.json ? io.out : io.err;
    if (a.json) {
        put_json_salvage(io.out, a.dump, a.target_arg, v);
    } else {
        report_salvage(io, a.dump, v);
    }
    if (v.on && (std::fflush(report) != 0 || std::ferror(report) != 0)) {
        writer_abort(&l->w);
        complain(io, "write error");
        return trouble;
    }
    err = writer_place(&l->w, false);
    if (err != 0) {
        fail(io, a.target_arg, err);
        return trouble;
    }
    return v.losses.empty() ? exit_ok : exit_data;
}

}  // namespace

}  // namespace loading

const command load_command{
    "load",
    "load [--salvage [--keep-older] [--json]] [--kind=KIND] [--end-text=TEXT] "
    "[--check-with=CAPTURE] [--progress] DUMP STORE   rebuild a store from zol2dump's output",
    loading::zol2store_load, true};

}  // namespace zol2host
