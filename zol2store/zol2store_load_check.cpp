// zol2store load --check-with CAPTURE: a token view prints no value sizes,
// so a line lost from one (a deleted version, a line of a value's hex
// dump) cannot be seen in it. The merged view of the same store prints
// each key's newest live value with its size: the load is refused where
// the two disagree on a key's newest live value or its size, or on which
// keys have one.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store_read.h"
#include "zol2store_load.h"

namespace zol2host::loading {

namespace {

constexpr std::string_view merged_key = "key #%: ";
constexpr std::string_view merged_key_size = "    key sz %";
constexpr std::string_view merged_value_size = "    value sz %";
constexpr std::string_view merged_dumping = ": dumping zol '";

struct merged_reader {
    capture_lines lines;
    std::string why;
    unsigned long line = 0;

    bool refuse(const std::string &w) {
        why = w;
        line = lines.number;
        return false;
    }
};

// n bytes of hex dump: n / 8 full lines, then one of the rest.
bool merged_hex(merged_reader *m, uint32_t n, bytes *out) {
    out->clear();
    while (out->size() < n) {
        unsigned char row[8];
        if (!m->lines.next()) {
            return m->refuse("the capture ends inside a hex dump");
        }
        int got = hex_line(m->lines.text, row);
        size_t want = std::min<size_t>(8, n - out->size());
        if (got < 0 || static_cast<size_t>(got) != want) {
            return m->refuse("expected a line of " + std::to_string(want) + " hex bytes");
        }
        out->insert(out->end(), row, row + got);
    }
    return true;
}

// The merged view's entries, in the order printed.
bool read_merged(merged_reader *m, std::vector<std::pair<bytes, bytes>> *entries) {
    bool found = false;
    while (!found && m->lines.next()) {
        found = starts(m->lines.text, dump_form::merged_view);
    }
    if (!found || !m->lines.next() ||
        m->lines.text.find(merged_dumping) == std::string_view::npos) {
        return m->refuse("no merged view (a dump without -t of a shared-database store) found");
    }
    for (uint32_t expect = 1; m->lines.next(); ++expect) {
        uint32_t n = 0;
        uint32_t size = 0;
        // A terminal's copy may lose the blank that ends the key's line.
        std::string text(m->lines.text);
        if (text.empty() || text.back() != ' ') {
            text += ' ';
        }
        if (!match(text, merged_key, &n, 1)) {
            if (m->lines.text.empty()) {
                break;  // the end of the view
            }
            return m->refuse("expected the line of key #" + std::to_string(expect));
        }
        if (n != expect) {
            return m->refuse("key #" + std::to_string(n) + " where key #" + std::to_string(expect) +
                             " belongs: a line was lost");
        }
        std::pair<bytes, bytes> e;
        if (!m->lines.next() || !match(m->lines.text, merged_key_size, &size, 1) ||
            !merged_hex(m, size, &e.first)) {
            return m->why.empty() ? m->refuse("expected the key's size line") : false;
        }
        if (!m->lines.next() || !match(m->lines.text, merged_value_size, &size, 1) ||
            !merged_hex(m, size, &e.second)) {
            return m->why.empty() ? m->refuse(
                                        "expected the value's size line (a dump with -k "
                                        "shows no values)")
                                  : false;
        }
        entries->push_back(std::move(e));
    }
    if (m->lines.read_failed) {
        return m->refuse("read error");
    }
    return true;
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

bool check_with(loader *l, const std::string &store_path, const char *capture) {
    merged_reader m;
    m.lines.in = std::fopen(capture, "r");
    if (m.lines.in == nullptr) {
        return l->refuse_at(0,
                            std::string("--check-with ") + capture + ": " + std::strerror(errno));
    }
    std::vector<std::pair<bytes, bytes>> merged;
    bool ok = read_merged(&m, &merged);
    std::fclose(m.lines.in);
    m.lines.in = nullptr;
    if (!ok) {
        return l->refuse_at(0, std::string("--check-with ") + capture + ":" +
                                   std::to_string(m.line) + ": " + m.why);
    }
    std::vector<std::pair<bytes, bytes>> tokens;
    zol2_err err = newest_values(store_path, &tokens);
    if (err != 0) {
        return l->refuse_at(0, std::string("cannot read the store back: ") + nimr2str(err));
    }
    size_t i = 0;
    size_t j = 0;
    auto differ = [&](const bytes &key, const std::string &what) {
        return l->refuse_at(0, "key " + desc_string(key) + " " + what + " (--check-with " +
                                   capture + "): a line of the token view was lost");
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
