// zol2store load --salvage: the losses a salvaging load records as it reads
// the dump, and the report it gives of them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zol2store_load.h"

namespace zol2host::loading {

namespace {

// The failure line quoted in a report: long enough for the library's text.
std::string failure_quote(std::string_view s) {
    return quoted_line(s, 160);
}

}  // namespace

// What the walk prints for an entry it could not read: its key, or its
// value (the key then counts in the summary).
bool walk_failure(std::string_view s, bool *value) {
    *value = starts(s, dump_form::value_read_failed);
    return *value || starts(s, dump_form::key_read_failed);
}
void add_loss(loader *l, loss::kind_t kind) {
    loss x;
    x.kind = kind;
    x.line = l->lines.number;
    x.text = std::string(l->lines.text.substr(0, kept_text));
    l->salvage.losses.push_back(std::move(x));
}

// A failure line of the walk: refused, or with --salvage one entry lost.
bool take_walk_failure(loader *l, bool value) {
    if (!l->salvage.on) {
        return l->refuse(std::string("the dump reports a failed read") + salvage_hint);
    }
    add_loss(l, value ? loss::value_lost : loss::key_lost);
    l->salvage.value_failures += value ? 1 : 0;
    return true;
}

// An entry written: the next one loaded after the losses before it.
void entry_loaded(loader *l, uint32_t number, const bytes &key) {
    salvage_state &v = l->salvage;
    ++v.loaded;
    for (; v.awaiting < v.losses.size(); ++v.awaiting) {
        loss &x = v.losses[v.awaiting];
        x.has_next = true;
        x.next_number = number;
        x.next_key = key;
    }
}

namespace {

// The texts of the end lines, by their ids.
std::vector<std::string> end_texts(const end_tally &e) {
    std::vector<std::string> texts(e.texts.size());
    for (const auto &t : e.texts) {
        texts[t.second.id] = t.first;
    }
    return texts;
}

}  // namespace

// With --salvage and the normal end known: a key whose versions ended on a
// failure would show an older version as its newest, and is lost; it is
// left out of the index unless --keep-older loads the versions shown.
void sort_out_ends(loader *l, uint32_t normal) {
    salvage_state &v = l->salvage;
    if (!v.on) {
        return;
    }
    const std::vector<std::string> texts = end_texts(l->ends);
    std::vector<loss> found;
    size_t kept = 0;
    for (size_t i = 0; i < v.keys.size(); ++i) {
        bool failed = v.end_ids[i] != normal;
        if (!failed || v.keep_older) {
            for (loss &x : found) {
                if (!x.has_next) {
                    x.has_next = true;
                    x.next_number = static_cast<uint32_t>(i + 1);
                    x.next_record = v.keys[i];
                }
            }
            v.keys[kept++] = v.keys[i];
        }
        if (failed) {
            loss x;
            x.kind = loss::versions_lost;
            x.line = v.end_lines[i];
            x.text =
                std::string(dump_form::returned) + " " + texts[v.end_ids[i]].substr(0, kept_text);
            x.number = static_cast<uint32_t>(i + 1);
            x.record = v.keys[i];
            x.loaded = v.keep_older;
            found.push_back(std::move(x));
        }
    }
    v.keys.resize(kept);
    v.loaded = kept;
    // A failed key read ends the view: its line comes after every key's.
    found.insert(found.end(), v.losses.begin(), v.losses.end());
    v.losses = std::move(found);
}

// ---- the salvage report ----
namespace {

// A key record of the store just written: its bytes and its versions.
bool read_key_back(int fd, uint64_t end, uint64_t at, bytes *key, uint32_t *versions) {
    unsigned char head[record_header_size];
    record r;
    zol2_err err = read_at(fd, at, head, sizeof head);
    if (err == 0) {
        err = decode_record(head, at, end, &r);
    }
    if (err != 0) {
        return false;
    }
    key->resize(r.key_len);
    *versions = r.number;
    return r.key_len == 0 || read_at(fd, r.key_offset(), key->data(), r.key_len) == 0;
}

}  // namespace

// The token view's lost keys and the keys loaded after them, by their
// bytes: the capture's keys are not kept in memory, the store holds them.
bool name_token_losses(const std::string &path, salvage_state *v) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
    auto end = static_cast<uint64_t>(st.st_size);
    uint32_t versions = 0;
    for (loss &x : v->losses) {
        if (ok && x.kind == loss::versions_lost) {
            ok = read_key_back(fd, end, x.record, &x.key, &x.versions) &&
                 (!x.has_next || read_key_back(fd, end, x.next_record, &x.next_key, &versions));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}
namespace {

std::string entry_name(bool tokens, uint32_t number, const bytes &key) {
    return (tokens ? "key #" : "key# ") + std::to_string(number) + " " + desc_string(key);
}

std::string versions_kept(uint32_t n) {
    if (n == 0) {
        return "loaded without versions";
    }
    return "loaded with the " + std::to_string(n) + (n == 1 ? " version" : " versions") + " shown";
}

std::string loss_line(const loss &x, bool tokens) {
    std::string what;
    switch (x.kind) {
        case loss::key_lost:
            what = "an entry whose key could not be read is lost";
            break;
        case loss::value_lost:
            what = "an entry whose value could not be read is lost";
            break;
        case loss::versions_lost:
            what = entry_name(true, x.number, x.key) +
                   (x.loaded ? " ends its versions on a failed read: " + versions_kept(x.versions)
                             : " would show an older value: left out");
            break;
        case loss::rest_unknown:
            what = "the rest of the store is unknown";
            break;
    }
    return failure_quote(x.text) + ": " + what + "; next loaded: " +
           (x.has_next ? entry_name(tokens, x.next_number, x.next_key) : "none");
}

}  // namespace

void report_salvage(const cmd_io &io, const std::string &dump, const salvage_state &v) {
    if (v.losses.empty() && v.fetches.empty()) {
        return;
    }
    for (const loss &x : v.losses) {
        complain(io, dump + ":" + std::to_string(x.line) + ": " + loss_line(x, v.tokens));
    }
    for (const fetch_failure &f : v.fetches) {
        complain(io, dump + ":" + std::to_string(f.line) + ": re-fetched " +
                         entry_name(true, f.number, f.key) +
                         " has no size line: its fetch failed; the walk holds the entry");
    }
    const char *noun =
        v.tokens ? (v.loaded == 1 ? " key" : " keys") : (v.loaded == 1 ? " entry" : " entries");
    complain(io, dump + ": " + std::to_string(v.loaded) + noun + " loaded, " +
                     std::to_string(v.losses.size()) + " lost");
}
namespace {

const char *loss_kind(loss::kind_t k) {
    switch (k) {
        case loss::key_lost:
            return "key";
        case loss::value_lost:
            return "value";
        case loss::versions_lost:
            return "versions";
        case loss::rest_unknown:
            break;
    }
    return "rest";
}

void put_json_loss(std::FILE *out, const loss &x) {
    std::fprintf(out, "{\"line\": %lu, \"text\": ", x.line);
    put_json_string(out, x.text);
    std::fprintf(out, ", \"what\": \"%s\", ", loss_kind(x.kind));
    if (x.kind == loss::versions_lost) {
        std::fprintf(out, "\"entry\": %lu, \"key\": ", static_cast<unsigned long>(x.number));
        put_json_hex(out, x.key);
        std::fprintf(out, ", \"versions\": %lu, ", static_cast<unsigned long>(x.versions));
    } else {
        std::fputs("\"entry\": null, \"key\": null, \"versions\": null, ", out);
    }
    std::fprintf(out, "\"loaded\": %s, \"next\": ", x.loaded ? "true" : "false");
    if (x.has_next) {
        std::fprintf(out, "{\"entry\": %lu, \"key\": ", static_cast<unsigned long>(x.next_number));
        put_json_hex(out, x.next_key);
        std::fputc('}', out);
    } else {
        std::fputs("null", out);
    }
    std::fputc('}', out);
}

}  // namespace

void put_json_salvage(std::FILE *out, const char *dump, const char *target,
                      const salvage_state &v) {
    std::fputc('{', out);
    put_json_name(out, "dump", dump);
    std::fputs(", ", out);
    put_json_name(out, "store", target);
    std::fputs(", \"lost\": [", out);
    for (size_t i = 0; i < v.losses.size(); ++i) {
        std::fputs(i == 0 ? "\n    " : ",\n    ", out);
        put_json_loss(out, v.losses[i]);
    }
    std::fputs(v.losses.empty() ? "], \"fetch_failed\": [" : "\n  ], \"fetch_failed\": [", out);
    for (size_t i = 0; i < v.fetches.size(); ++i) {
        const fetch_failure &f = v.fetches[i];
        std::fprintf(out,
                     "%s{\"line\": %lu, \"entry\": %lu, \"key\": ", i == 0 ? "\n    " : ",\n    ",
                     f.line, static_cast<unsigned long>(f.number));
        put_json_hex(out, f.key);
        std::fputc('}', out);
    }
    std::fprintf(out, "%s], \"loaded\": %llu, \"complete\": %s}\n", v.fetches.empty() ? "" : "\n  ",
                 static_cast<unsigned long long>(v.loaded),
                 v.losses.empty() && !v.unproven ? "true" : "false");
}

}  // namespace zol2host::loading
