// zol2store load: the token view (-t), every key with all its versions, and
// the returned line that ends each key's versions.

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zol2store_load.h"

namespace zol2host::loading {

// An end text as a returned line shows it or --end-text gives it: blanks
// around it taken off.
std::string end_text(std::string_view s) {
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ' ') {
        s.remove_suffix(1);
    }
    return std::string(s);
}

namespace {

// The text of a returned line.
std::string returned_text(std::string_view s) {
    return end_text(s.substr(dump_form::returned.size()));
}

std::string failed_read(uint32_t key, const std::string &text, const std::string &end) {
    return "key #" + std::to_string(key) + " ends its versions with " + quoted_line(text) + ", " +
           end + ": a version that could not be read";
}

bool tally_end(loader *l, uint32_t key) {
    end_tally *e = &l->ends;
    std::string text = returned_text(l->lines.text);
    if (e->given && text != e->text && !l->salvage.on) {
        return l->refuse(failed_read(key, text, "not with --end-text " + quoted_line(e->text)) +
                         salvage_hint);
    }
    auto [at, added] = e->texts.try_emplace(text);
    end_tally::seen &s = at->second;
    if (added) {
        s.id = static_cast<uint32_t>(e->texts.size() - 1);
        s.line = l->lines.number;
        s.key = key;
    }
    ++s.keys;
    if (l->salvage.on) {
        l->salvage.end_ids.push_back(s.id);
        l->salvage.end_lines.push_back(l->lines.number);
    }
    return true;
}

constexpr uint32_t no_end = UINT32_MAX;

// With the keys read: the text most keys end with is the normal end, and
// there must be one; *normal gets its id (no_end when no key ends so).
// Without --salvage every key must end with it.
bool check_ends(loader *l, const end_tally &e, uint32_t *normal) {
    *normal = no_end;
    if (e.given) {
        auto at = e.texts.find(e.text);
        *normal = at == e.texts.end() ? no_end : at->second.id;
        return true;
    }
    if (e.texts.empty()) {
        return true;
    }
    using entry = std::pair<const std::string, end_tally::seen>;
    // Of texts as common as each other, the first key's.
    const entry *end = &*e.texts.begin();
    for (const entry &t : e.texts) {
        bool before = t.second.keys == end->second.keys && t.second.line < end->second.line;
        end = t.second.keys > end->second.keys || before ? &t : end;
    }
    bool tie = false;
    const entry *other = nullptr;  // the first key that ends otherwise
    for (const entry &t : e.texts) {
        if (&t != end) {
            tie = tie || t.second.keys == end->second.keys;
            other = other == nullptr || t.second.line < other->second.line ? &t : other;
        }
    }
    if (other == nullptr && end->second.keys == 1) {
        return l->refuse_at(end->second.line,
                            "key #" + std::to_string(end->second.key) +
                                " is the only key, so the normal end of its versions cannot be "
                                "told from a failed read: name it with --end-text=TEXT");
    }
    *normal = end->second.id;
    if (other == nullptr) {
        return true;
    }
    if (tie) {
        return l->refuse_at(other->second.line,
                            "the keys end their versions with different texts, none the most "
                            "often: name the normal end with --end-text=TEXT");
    }
    return l->salvage.on ||
           l->refuse_at(other->second.line,
                        failed_read(other->second.key, other->first,
                                    "the other keys with " + quoted_line(end->first)) +
                            salvage_hint);
}

bool load_version(loader *l, std::string_view s, uint32_t key_number, std::vector<uint64_t> *ver,
                  bool *have_prev, uint32_t *prev) {
    uint32_t number = 0;
    // The version's number after the blanks that align it, then its ending.
    size_t i = dump_form::version.size();
    while (i < s.size() && s[i] == ' ') {
        ++i;
    }
    read_u32(s, &i, &number);
    bool deleted = s.substr(i) == dump_form::version_deleted;
    if (*have_prev && number <= *prev) {
        return l->refuse("version " + std::to_string(number) + " of key #" +
                         std::to_string(key_number) + " is not above the one before it");
    }
    *have_prev = true;
    *prev = number;
    record r;
    r.number = number;
    if (deleted) {
        r.flags = record_flag_deleted;
        zol2_err err = writer_record(&l->w, &r, nullptr, nullptr);
        if (err != 0) {
            return l->write_error(err);
        }
    } else {
        l->what = "key #" + std::to_string(key_number) + " version " + std::to_string(number);
        if (!value_begin(l, r, nullptr) ||
            !read_hex_open(l, "inside the " + l->what + " bytes, whose size the dump does not show",
                           nullptr) ||
            !value_end(l, &r)) {
            return false;
        }
    }
    ver->push_back(r.offset);
    return true;
}

// The versions of key k[0], up to its returned line.
bool load_versions(loader *l, const uint32_t *k, std::vector<uint64_t> *versions) {
    const std::string where = "among the versions of key #" + std::to_string(k[0]) +
                              ", whose number the dump does not show";
    bool have_prev = false;
    uint32_t prev = 0;
    while (true) {
        if (!next_strict(l, where)) {
            return l->refuse("the capture ends inside key #" + std::to_string(k[0]));
        }
        std::string_view s = l->lines.text;
        if (starts(s, dump_form::returned)) {
            return tally_end(l, k[0]);
        }
        if (!starts(s, dump_form::version)) {
            return l->refuse("expected a version line of key #" + std::to_string(k[0]));
        }
        if (!load_version(l, s, k[0], versions, &have_prev, &prev)) {
            return false;
        }
    }
}

bool load_token_key(loader *l, const uint32_t *k, std::vector<uint64_t> *keys) {
    l->what = "key #" + std::to_string(k[0]) + " key";
    if (!read_hex(l, k[1], false, &l->key) || !keep_order(l, k[0])) {
        return false;
    }
    bytes key = l->key;
    std::vector<uint64_t> versions;
    if (!load_versions(l, k, &versions)) {
        return false;
    }
    record r;
    r.key_len = k[1];
    r.number = static_cast<uint32_t>(versions.size());
    zol2_err err = 0;
    if (!versions.empty()) {
        err = writer_index(&l->w, versions, &r.aux);
    }
    if (err == 0) {
        err = writer_record(&l->w, &r, key.data(), nullptr);
    }
    if (err != 0) {
        return l->write_error(err);
    }
    keys->push_back(r.offset);
    return true;
}

// A key the token view could not read ends it: with
// --salvage the rest of the store is unknown, and the dump is complete.
bool take_token_failure(loader *l) {
    bool getkey = starts(l->lines.text, dump_form::token_getkey_failed);
    if (!getkey || !l->salvage.on) {
        return l->refuse(std::string("the dump reports a failed read") +
                         (getkey ? salvage_hint : ""));
    }
    add_loss(l, loss::rest_unknown);
    next_or_end(
        l, [](std::string_view) { return false; }, "");
    return !l->failed();
}

bool token_more(std::string_view s) {
    uint32_t k[2];
    return token_key_line(s, k, k + 1) || dumper_failure(s);
}

}  // namespace

// From the token line on; a key's line starts each key, and the
// dump may end after any whole key.
bool load_tokens(loader *l, file_header *h) {
    uint32_t tok[2] = {0, 0};
    begin_entry(l);
    if (!next_safe(l) || !match(l->lines.text, dump_form::tokens, tok, 2)) {
        return l->refuse(dumper_failure(l->lines.text) ? "the dump reports a failed open"
                                                       : "expected the token line");
    }
    h->type = type_rux4;
    h->curr_token = tok[0];
    h->last_commit = tok[1];
    l->salvage.tokens = true;
    std::vector<uint64_t> &keys = l->salvage.keys;
    for (uint32_t expect = 1;; ++expect) {
        begin_entry(l);
        if (!next_or_end(l, token_more, "the line of key #" + std::to_string(expect))) {
            break;
        }
        uint32_t k[2] = {0, 0};
        if (!token_key_line(l->lines.text, &k[0], &k[1])) {
            if (!take_token_failure(l)) {
                return false;
            }
            break;
        }
        if (k[0] != expect) {
            return l->refuse("key #" + std::to_string(k[0]) + " where key #" +
                             std::to_string(expect) + " belongs: lines are missing");
        }
        if (!load_token_key(l, k, &keys)) {
            return false;
        }
    }
    begin_entry(l);
    uint32_t normal = no_end;
    if (l->failed() || !check_ends(l, l->ends, &normal)) {
        return false;
    }
    sort_out_ends(l, normal);
    zol2_err err = writer_index(&l->w, keys, &h->base_index);
    if (err != 0) {
        return l->write_error(err);
    }
    h->base_count = keys.size();
    h->view_index = h->base_index;
    return true;
}

}  // namespace zol2host::loading
