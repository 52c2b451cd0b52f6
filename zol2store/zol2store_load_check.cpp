// zol2store load --check-with CAPTURE: a token view prints no value sizes,
// so a line lost from one (a deleted version, a line of a value's hex
// dump) cannot be seen in it. The merged view of the same store prints
// each key's newest live value with its size: the load is refused where
// the two disagree on a key's newest live value or its size, or on which
// keys have one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_read.h"
#include "zol2store_load.h"

namespace zol2host::loading {

namespace {

// One entry of the merged view, its header read: the key's size and bytes,
// the value's size and bytes. Each hex dump is read as the walk's are.
bool merged_entry(loader *m, uint32_t number, std::pair<bytes, bytes> *e) {
    uint32_t size = 0;
    m->what = "key #" + std::to_string(number) + " key";
    if (!next_safe(m) || !match(m->lines.text, dump_form::merged_key_size, &size, 1)) {
        return m->refuse("expected the key's size line");
    }
    if (!read_hex(m, size, false, &e->first)) {
        return false;
    }
    m->what = "key #" + std::to_string(number) + " value";
    if (!next_safe(m) || !match(m->lines.text, dump_form::merged_value_size, &size, 1)) {
        return m->refuse("expected the value's size line (a dump with -k shows no values)");
    }
    return read_hex(m, size, false, &e->second);
}

bool merged_more(std::string_view s) {
    uint32_t n = 0;
    return merged_key_line(s, &n) || starts(s, dump_form::merged_err);
}

// The merged view's entries, in the order printed. The capture is read as
// the one loaded is: what comes before the view is passed over, lines that
// are not part of it are skipped where its sizes and numbers show that
// nothing was lost, and it may end after any whole entry, text after it
// ignored.
bool read_merged(loader *m, std::vector<std::pair<bytes, bytes>> *entries) {
    bool found = false;
    while (!found && next_dump(m)) {
        found = starts(m->lines.text, dump_form::merged_view);
    }
    if (!found || !next_safe(m) ||
        m->lines.text.find(dump_form::merged_dumping) == std::string_view::npos) {
        return m->refuse("no merged view (a dump without -t of a shared-database store) found");
    }
    for (uint32_t expect = 1;; ++expect) {
        begin_entry(m);
        if (!next_or_end(m, merged_more, "the line of key #" + std::to_string(expect))) {
            break;
        }
        uint32_t n = 0;
        if (!merged_key_line(m->lines.text, &n)) {
            // The view reads on without its iteration set up: what it
            // shows after that is not known to be the store's.
            return m->refuse("the dump reports a failed read");
        }
        if (n != expect) {
            return m->refuse("key #" + std::to_string(n) + " where key #" + std::to_string(expect) +
                             " belongs: a line was lost");
        }
        std::pair<bytes, bytes> e;
        if (!merged_entry(m, n, &e)) {
            return false;
        }
        entries->push_back(std::move(e));
    }
    begin_entry(m);
    if (!m->failed() && m->lines.read_failed) {
        return m->refuse("read error");
    }
    return !m->failed();
}

// The newest live version of each key of the store just written.
zol2_err newest_values(const std::string &path, std::vector<std::pair<bytes, bytes>> *out) {
    store_file sf;
    zol2_err err = open_store_file(path, &sf);
    if (err != 0) {
        return err;
    }
    entry_reader r;
    store_item it;
    entries_start(sf, &r, store_part::base, false);
    while (err == 0 && entries_next(sf, &r, &it)) {
        version_reader vr;
        store_item v;
        versions_begin(&vr, it, true);
        bool live = false;
        bytes value;
        while (err == 0 && versions_next(sf, &vr, &v)) {
            err = v.err;
            live = v.err == 0 && !v.rec.deleted();
            value.assign(v.value, v.value + (live ? v.value_len : 0));
        }
        err = err == 0 ? it.err : err;
        if (err == 0 && live) {
            out->emplace_back(bytes(it.key, it.key + it.key_len), value);
        }
    }
    entries_end(sf, &r);
    close_store_file(&sf);
    return err;
}

}  // namespace

bool check_with(loader *l, loader *m, const std::string &store_path, const char *capture) {
    m->lines.in = std::fopen(capture, "r");
    if (m->lines.in == nullptr) {
        return l->refuse_at(0,
                            std::string("--check-with ") + capture + ": " + std::strerror(errno));
    }
    std::vector<std::pair<bytes, bytes>> merged;
    bool ok = false;
    try {
        ok = read_merged(m, &merged);
    } catch (const std::exception &) {
        ok = m->refuse("out of memory");
    }
    std::fclose(m->lines.in);
    m->lines.in = nullptr;
    if (!ok) {
        return l->refuse_at(0, std::string("--check-with ") + capture + ":" +
                                   std::to_string(m->fail.line) + ": " + m->fail.why);
    }
    std::vector<std::pair<bytes, bytes>> tokens;
    zol2_err err = newest_values(store_path, &tokens);
    if (err != 0) {
        return l->refuse_at(0, std::string("cannot read the store back: ") + nimr2str(err));
    }
    size_t i = 0;
    size_t j = 0;
    auto differ = [&](const bytes &key, const std::string &how) {
        return l->refuse_at(0, "key " + desc_string(key) + " " + how + " (--check-with " + capture +
                                   "): a line of the token view was lost");
    };
    while (i < tokens.size() || j < merged.size()) {
        int c = i == tokens.size()   ? 1
                : j == merged.size() ? -1
                                     : compare_bytes(tokens[i].first, merged[j].first);
        if (c < 0) {
            return differ(tokens[i].first, "has a live value here and none in the merged view");
        }
        if (c > 0) {
            return differ(merged[j].first, "has a live value in the merged view and none here");
        }
        if (tokens[i].second.size() != merged[j].second.size()) {
            return differ(tokens[i].first, "has a newest value of another size in the merged view");
        }
        if (tokens[i].second != merged[j].second) {
            return differ(tokens[i].first, "has another newest value in the merged view");
        }
        ++i;
        ++j;
    }
    return true;
}

}  // namespace zol2host::loading
