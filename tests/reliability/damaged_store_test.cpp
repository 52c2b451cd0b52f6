// Damaged stores, end to end: every truncation point and a flipped byte at
// every offset of small stores of each kind. The tool must neither crash nor
// hang, must give each damaged record its failure line, dump the rest as the
// undamaged store would, and print nothing as data that was not in the store.
//
// Expectations come from the store format: a store's own header and its
// indexes are checked when it opens (indexes lie at the end, so any cut
// fails the open), a record is checked when it is read, and a record that
// fails is an entry of its own whose reads fail. So the expected dump of a
// store with record e damaged is the dump of the same store built without e,
// with e's failure line where e would stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "host_codes.h"
#include "nimr.h"
#include "store_file.h"

using namespace zol2test;

namespace {

// ---- the stores ----

struct version {
    uint32_t number;
    std::string value;
    bool deleted = false;
};

struct rux_key {
    std::string key;
    std::vector<version> versions;
};

struct store {
    std::string name;  // unique among the stores below
    std::string kind;  // kv, volatile, rux4, rux5
    std::vector<entry> base;
    bool has_view = false;
    std::vector<entry> view;
    std::vector<rux_key> keys;

    bool rux() const {
        return zol2host::kind_named(kind)->family == zol2host::store_family::shared_database;
    }
};

bool key_less(const std::string &a, const std::string &b) {
    return a < b;  // std::string orders bytes as unsigned, as the builder does
}

// Keys and versions in the order the builder writes them, so that record i of
// an index is element i here.
store sorted(store s) {
    auto by_key = [](const entry &a, const entry &b) { return key_less(a.key, b.key); };
    std::sort(s.base.begin(), s.base.end(), by_key);
    std::sort(s.view.begin(), s.view.end(), by_key);
    std::sort(s.keys.begin(), s.keys.end(),
              [](const rux_key &a, const rux_key &b) { return key_less(a.key, b.key); });
    for (rux_key &k : s.keys) {
        std::sort(k.versions.begin(), k.versions.end(),
                  [](const version &a, const version &b) { return a.number < b.number; });
    }
    return s;
}

std::string description(const store &s) {
    if (!s.rux()) {
        std::string d = kv_description(s.kind, s.base);
        if (s.has_view) {
            std::string view = kv_description(s.kind, s.view);
            d += "view\n" + view.substr(view.find('\n') + 1);
        }
        return d;
    }
    std::string d = "kind " + s.kind + "\ntoken 4294967295 7\n";
    for (const rux_key &k : s.keys) {
        d += "key " + hex_word(k.key) + "\n";
        for (const version &v : k.versions) {
            d += "version " + std::to_string(v.number) + " " +
                 (v.deleted ? std::string("deleted") : hex_word(v.value)) + "\n";
        }
    }
    return d;
}

std::vector<store> stores() {
    std::vector<store> all;
    store kv;
    kv.kind = "kv";
    kv.base = {{"abc", std::string("\0\1\2\3\4\5\6\7\10\11", 10)},
               {"", ""},
               {"gone", "", true},
               {std::string("\xff\x80", 2), std::string("text\0tail", 9)},
               {"k5", "eight by"}};
    all.push_back(kv);

    store vol;
    vol.kind = "volatile";
    vol.base = {{"k1", "v1"}, {"k2", "", true}, {"k3", "value three"}};
    all.push_back(vol);

    store view;
    view.kind = "kv";
    view.base = {{"a", "base a"}, {"b", "base b"}, {"c", "", true}};
    view.has_view = true;
    view.view = {{"b", "view b"}, {"a", "", true}, {"d", "zzzzzzzzzz"}};
    all.push_back(view);

    store r4;
    r4.kind = "rux4";
    r4.keys = {{"abc", {{7, "\1\2"}, {9, "", true}}},
               {"empty", {}},
               {"x", {{1, ""}}},
               {"multi", {{1, "one"}, {2, "two"}, {3, "three"}}}};
    all.push_back(r4);

    store r5;
    r5.kind = "rux5";
    r5.keys = {{std::string("\0\xff", 2), {{2147483648u, "top bit"}, {1, "first"}}},
               {"k", {{5, "live"}}}};
    all.push_back(r5);
    for (store &s : all) {
        s.name = s.kind + (s.has_view ? "_view" : "");
        s = sorted(s);
    }
    return all;
}

// ---- where every byte of a store file belongs ----

uint32_t get32(const std::string &b, uint64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) |
            static_cast<unsigned char>(b.at(static_cast<size_t>(at) + static_cast<size_t>(i)));
    }
    return v;
}

uint64_t get64(const std::string &b, uint64_t at) {
    return get32(b, at) | (static_cast<uint64_t>(get32(b, at + 4)) << 32);
}

enum class part { header, index, record, key, value };
enum class section { base, view, rux_key, rux_version };

struct owner {
    part what = part::header;
    section where = section::base;
    size_t entry = 0;    // entry of base or view, or key of a shared-database store
    size_t version = 0;  // version of that key
    // Index bytes: the stores here have one group of entries per index, and
    // a damaged group takes every entry of it.
    bool whole_index = false;
};

constexpr uint64_t header_size = 88;
constexpr uint64_t record_header_size = 36;
constexpr uint64_t index_group = 64;

uint64_t index_bytes(uint64_t count) {
    return 8 * count + 4 * ((count + index_group - 1) / index_group);
}

void claim(std::vector<std::optional<owner>> &map, uint64_t from, uint64_t n, owner o) {
    for (uint64_t i = from; i < from + n; ++i) {
        ASSERT_LT(i, map.size()) << "layout runs past the file";
        ASSERT_FALSE(map[static_cast<size_t>(i)].has_value()) << "byte " << i << " claimed twice";
        map[static_cast<size_t>(i)] = o;
    }
}

void claim_record(std::vector<std::optional<owner>> &map, const std::string &file, uint64_t at,
                  owner o) {
    uint32_t key_len = get32(file, at + 4);
    uint32_t value_len = get32(file, at + 8);
    o.what = part::record;
    claim(map, at, record_header_size, o);
    o.what = part::key;
    claim(map, at + record_header_size, key_len, o);
    o.what = part::value;
    claim(map, at + record_header_size + key_len, value_len, o);
}

// Reads the layout of an undamaged store and names the owner of each byte.
std::vector<owner> layout(const std::string &file, const store &s) {
    std::vector<std::optional<owner>> map(file.size());
    claim(map, 0, header_size, owner{});
    struct sec {
        uint64_t index, count;
        section where;
        size_t expected;
    } secs[] = {{get64(file, 48), get64(file, 56), s.rux() ? section::rux_key : section::base,
                 s.rux() ? s.keys.size() : s.base.size()},
                {get64(file, 64), get64(file, 72), section::view, s.view.size()}};
    for (const sec &x : secs) {
        EXPECT_EQ(x.count, x.expected) << "index size";
        EXPECT_LE(x.count, index_group) << "stores of one index group each";
        claim(map, x.index, index_bytes(x.count), owner{part::index, x.where, 0, 0, true});
        for (uint64_t i = 0; i < x.count; ++i) {
            owner o{part::index, x.where, static_cast<size_t>(i), 0};
            uint64_t at = get64(file, x.index + 8 * i);
            claim_record(map, file, at, o);
            if (x.where != section::rux_key) {
                continue;
            }
            uint32_t versions = get32(file, at + 20);
            uint64_t vindex = get64(file, at + 24);
            EXPECT_EQ(versions, s.keys[static_cast<size_t>(i)].versions.size())
                << "versions of key " << i;
            owner ov{part::index, section::rux_version, static_cast<size_t>(i), 0};
            claim(map, vindex, index_bytes(versions), ov);
            for (uint32_t v = 0; v < versions; ++v) {
                ov.version = v;
                claim_record(map, file, get64(file, vindex + uint64_t{8} * v), ov);
            }
        }
    }
    std::vector<owner> out;
    for (size_t i = 0; i < map.size(); ++i) {
        if (!map[i].has_value()) {
            ADD_FAILURE() << "byte " << i << " of the store belongs to nothing";
            return {};
        }
        out.push_back(*map[i]);
    }
    return out;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string hexcode(zol2_err code) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<uint32_t>(code));
    return b;
}

std::string uri_of(const store &s, const std::string &path) {
    return (s.kind == "volatile" ? "volatile:" : "nonvolatile:") + path;
}

// The store with one entry, one key or one version left out.
store without(const store &s, const owner &o) {
    store r = s;
    switch (o.where) {
        case section::base:
            r.base.erase(r.base.begin() + static_cast<long>(o.entry));
            break;
        case section::view:
            r.view.erase(r.view.begin() + static_cast<long>(o.entry));
            break;
        case section::rux_key:
        case section::rux_version:
            r.keys.erase(r.keys.begin() + static_cast<long>(o.entry));
            break;
    }
    return r;
}

// The store whose dump a damaged one must match, failure lines aside. A
// record that cannot be read drops out. A view entry whose value alone
// cannot be read still hides the base entry of its key.
store expected_store(const store &s, const owner &o) {
    if (o.whole_index) {
        store r = s;
        (o.where == section::base ? r.base : o.where == section::view ? r.view : r.base).clear();
        if (o.where == section::rux_key) {
            r.keys.clear();
        }
        return r;
    }
    store r = without(s, o);
    if (o.where == section::view && o.what == part::value) {
        const std::string &key = s.view[o.entry].key;
        r.base.erase(std::remove_if(r.base.begin(), r.base.end(),
                                    [&](const entry &e) { return e.key == key; }),
                     r.base.end());
    }
    return r;
}

struct summary {
    long keys, keys_size, value_size, deleted, maxkey, maxval;
};

// The walk's two closing lines, as the tool prints them from its counters.
std::string summary_text(const summary &s) {
    std::string t = "\b# keys: " + std::to_string(s.keys) +
                    " total_keys_size: " + std::to_string(s.keys_size) +
                    " total_value_size: " + std::to_string(s.value_size) + " deleted " +
                    std::to_string(s.deleted) + "\n";
    if (s.keys != 0) {
        t += "avg_key_size: " + std::to_string(s.keys_size / s.keys) +
             " avg_val_size: " + std::to_string(s.value_size / s.keys) + " maxkey " +
             std::to_string(s.maxkey) + " maxval " + std::to_string(s.maxval) + "\n";
    }
    return t;
}

summary parse_summary(const std::string &out) {
    summary s{};
    size_t at = out.rfind("\b# keys:");
    EXPECT_NE(at, std::string::npos) << shown(out);
    if (at == std::string::npos) {
        return s;
    }
    std::sscanf(out.c_str() + at,
                "\b# keys: %ld total_keys_size: %ld total_value_size: %ld deleted %ld", &s.keys,
                &s.keys_size, &s.value_size, &s.deleted);
    size_t avg = out.find("avg_key_size:", at);
    if (avg != std::string::npos) {
        long ak, av;
        std::sscanf(out.c_str() + avg, "avg_key_size: %ld avg_val_size: %ld maxkey %ld maxval %ld",
                    &ak, &av, &s.maxkey, &s.maxval);
    }
    return s;
}

// Position in a walk's output where the n-th entry (from 0) begins, or the
// summary when there are fewer.
size_t entry_start(const std::string &out, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i <= n; ++i) {
        size_t next = out.find("\nkey# ", i == 0 ? 0 : at + 1);
        if (next == std::string::npos) {
            return out.rfind("\b# keys:");
        }
        at = next;
    }
    return at;
}

// Checks `out` against `expected` where `expected` has one hole at `hole`
// that a line matching `line` fills. A position of npos: the line may stand
// anywhere (a view merged over its base takes a failing record as soon as it
// meets it).
::testing::AssertionResult matches_with_line(const std::string &out, const std::string &expected,
                                             size_t hole, const std::regex &line) {
    if (hole != std::string::npos) {
        std::string pre = expected.substr(0, hole);
        std::string post = expected.substr(hole);
        if (out.size() >= pre.size() + post.size() && out.compare(0, pre.size(), pre) == 0 &&
            out.compare(out.size() - post.size(), post.size(), post) == 0) {
            std::string mid = out.substr(pre.size(), out.size() - pre.size() - post.size());
            if (std::regex_match(mid, line)) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure()
               << "output:\n"
               << shown(out) << "\nexpected, failure line at " << hole << ":\n"
               << shown(expected);
    }
    // Anywhere: remove one matching line and compare the rest.
    size_t begin = 0;
    while (begin < out.size()) {
        size_t end = out.find('\n', begin);
        if (end == std::string::npos) {
            break;
        }
        std::string l = out.substr(begin, end + 1 - begin);
        if (std::regex_match(l, line) && out.substr(0, begin) + out.substr(end + 1) == expected) {
            return ::testing::AssertionSuccess();
        }
        begin = end + 1;
    }
    return ::testing::AssertionFailure() << "output:\n"
                                         << shown(out) << "\nexpected, with one failure line:\n"
                                         << shown(expected);
}

const std::regex getkey_failed(R"(dump_zol2\.327: zol2_getkey failed\. err -?[1-9][0-9]*\n)");
const std::regex token_getkey_failed(R"(dump_special_view: zol2_getkey failed\. [^\n]+\n)");
const std::regex move2loc_failed(R"(dump_special_view: view move2loc returned [^\n]+\n)");

class DamagedStore : public ::testing::Test {
   protected:
    scratch_dir dir;
};

// Token view output cut into the lines before the first key and one block
// per key; a block into its key lines, its version units and its last line.
struct key_block {
    std::string head;                   // key line and key bytes
    std::vector<std::string> versions;  // version line and value bytes
    std::string tail;                   // the returned line
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

void split_token_view(const std::string &out, std::string *opening,
                      std::vector<key_block> *blocks) {
    std::vector<std::string> lines = lines_of(out);
    size_t i = 0;
    for (; i < lines.size() && lines[i].rfind("    key #", 0) != 0; ++i) {
        *opening += lines[i];
    }
    while (i < lines.size()) {
        key_block b;
        b.head = lines[i++];
        while (i < lines.size() && lines[i].rfind("     ver:", 0) != 0 &&
               lines[i].rfind("dump_special_view: view move2loc", 0) != 0) {
            b.head += lines[i++];
        }
        while (i < lines.size() && lines[i].rfind("     ver:", 0) == 0) {
            std::string unit = lines[i++];
            while (i < lines.size() && lines[i].rfind("     ver:", 0) != 0 &&
                   lines[i].rfind("dump_special_view: view move2loc", 0) != 0) {
                unit += lines[i++];
            }
            b.versions.push_back(unit);
        }
        if (i < lines.size()) {
            b.tail = lines[i++];
        }
        blocks->push_back(b);
    }
}

::testing::AssertionResult token_view_ok(const std::string &out, const std::string &good,
                                         const owner &o) {
    std::string opening;
    std::vector<key_block> blocks;
    split_token_view(good, &opening, &blocks);
    std::string before = opening;
    for (size_t k = 0; k < o.entry; ++k) {
        const key_block &b = blocks.at(k);
        before += b.head;
        for (const std::string &v : b.versions) {
            before += v;
        }
        before += b.tail;
    }
    if (out.compare(0, before.size(), before) != 0) {
        return ::testing::AssertionFailure() << "keys before the damage differ:\n" << shown(out);
    }
    std::string rest = out.substr(before.size());
    if (o.where == section::rux_key) {
        // The key cannot be read: its failure line ends the view.
        if (std::regex_match(rest, token_getkey_failed)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "after the damaged key:\n" << shown(rest);
    }
    // A damaged version: the versions before it, then the key's returned line
    // with the failure, then every later key as before.
    const key_block &b = blocks.at(o.entry);
    std::string after;
    for (size_t k = o.entry + 1; k < blocks.size(); ++k) {
        after += blocks[k].head;
        for (const std::string &v : blocks[k].versions) {
            after += v;
        }
        after += blocks[k].tail;
    }
    for (size_t m = 0; m < b.versions.size(); ++m) {
        std::string pre = b.head;
        for (size_t v = 0; v < m; ++v) {
            pre += b.versions[v];
        }
        if (rest.size() < pre.size() + after.size() || rest.compare(0, pre.size(), pre) != 0 ||
            rest.compare(rest.size() - after.size(), after.size(), after) != 0) {
            continue;
        }
        std::string mid = rest.substr(pre.size(), rest.size() - pre.size() - after.size());
        if (std::regex_match(mid, move2loc_failed) && mid != b.tail) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "damaged key " << o.entry << ":\n" << shown(rest);
}

}  // namespace

// Every cut of every store fails at open with one line, whatever the kind.
TEST_F(DamagedStore, EveryTruncationFailsTheOpenWithOneLine) {
    size_t cases = 0;
    for (const store &s : stores()) {
        std::string good_path = dir / (s.name + "_good");
        build_store(description(s), good_path);
        ASSERT_FALSE(HasFatalFailure());
        std::string good = read_file(good_path);
        std::vector<std::vector<std::string>> cmds;
        std::vector<std::string> uris;
        for (size_t n = 0; n < good.size(); ++n) {
            std::string path = dir / (s.name + "_cut" + std::to_string(n));
            write_file(path, good.substr(0, n));
            uris.push_back(uri_of(s, path));
            cmds.push_back({"-u", uris.back()});
            if (s.rux()) {
                cmds.push_back({"-t", "-u", uris.back()});
                uris.push_back(uris.back());
            }
        }
        std::vector<run_result> results = run_all(cmds);
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(s.name + " " + uris[i]);
            ASSERT_EQ(results[i].status, 0) << "signal " << results[i].signal;
            EXPECT_EQ(results[i].out,
                      "uri " + uris[i] + " not found. err 0x" + hexcode(ZH_TRUNCATED) + "\n");
        }
        cases += results.size();
        for (size_t n = 0; n < good.size(); ++n) {
            std::remove((dir / (s.name + "_cut" + std::to_string(n))).c_str());
        }
    }
    RecordProperty("cases", static_cast<int>(cases));
    std::printf("truncation cases: %zu\n", cases);
}

// A byte flipped at every offset, with the options that read each part.
TEST_F(DamagedStore, EveryFlippedByteGetsItsFailureLineAndTheRestIsDumped) {
    size_t cases = 0;
    std::map<std::string, size_t> by_part;
    const char *part_names[] = {"header", "index", "record header", "key bytes", "value bytes"};
    for (const store &s : stores()) {
        std::vector<std::vector<std::string>> option_sets = {{}};
        if (s.has_view) {
            option_sets.push_back({"-V"});
        }
        if (s.rux()) {
            option_sets.push_back({"-t"});
        }
        std::string good_path = dir / (s.name + "_good");
        build_store(description(s), good_path);
        ASSERT_FALSE(HasFatalFailure());
        const std::string good = read_file(good_path);
        std::vector<owner> owners = layout(good, s);
        ASSERT_EQ(owners.size(), good.size()) << s.kind;

        // Every damaged copy, and every store with one record left out.
        std::vector<std::string> paths;
        for (size_t o = 0; o < good.size(); ++o) {
            std::string bad = good;
            bad[o] = static_cast<char>(bad[o] ^ 0xff);
            paths.push_back(dir / (s.name + "_flip" + std::to_string(o)));
            write_file(paths.back(), bad);
        }
        // One store per distinct expectation, by its description.
        std::map<std::string, std::string> reduced_paths;
        for (const owner &o : owners) {
            if (o.what == part::header) {
                continue;
            }
            std::string d = description(expected_store(s, o));
            if (reduced_paths.count(d) == 0) {
                std::string p = dir / (s.name + "_reduced" + std::to_string(reduced_paths.size()));
                build_store(d, p);
                ASSERT_FALSE(HasFatalFailure());
                reduced_paths[d] = p;
            }
        }

        for (const std::vector<std::string> &opts : option_sets) {
            std::string label = s.name;
            for (const std::string &w : opts) {
                label += " " + w;
            }
            SCOPED_TRACE(label);
            std::vector<std::vector<std::string>> cmds;
            auto with_uri = [&](const std::string &path) {
                std::vector<std::string> c = opts;
                c.push_back("-u");
                c.push_back(uri_of(s, path));
                return c;
            };
            cmds.push_back(with_uri(good_path));
            std::map<std::string, size_t> reduced_run;
            for (const auto &[id, p] : reduced_paths) {
                reduced_run[p] = cmds.size();
                cmds.push_back(with_uri(p));
            }
            size_t first_flip = cmds.size();
            for (const std::string &p : paths) {
                cmds.push_back(with_uri(p));
            }
            std::vector<run_result> r = run_all(cmds);
            const std::string &good_out = r[0].out;
            ASSERT_EQ(r[0].status, 0);

            for (size_t o = 0; o < good.size(); ++o) {
                const run_result &got = r[first_flip + o];
                const owner &ow = owners[o];
                SCOPED_TRACE("byte " + std::to_string(o) + " (" +
                             part_names[static_cast<int>(ow.what)] + " of entry " +
                             std::to_string(ow.entry) + ")");
                ASSERT_FALSE(got.timed_out);
                ASSERT_EQ(got.status, 0) << "signal " << got.signal << "\n" << got.err;
                ++cases;
                ++by_part[part_names[static_cast<int>(ow.what)]];
                std::string uri = uri_of(s, paths[o]);
                if (ow.what == part::header) {
                    zol2_err code = o < 8 ? ZH_BAD_MAGIC : ZH_HEADER_CRC;
                    EXPECT_EQ(got.out, "uri " + uri + " not found. err 0x" + hexcode(code) + "\n");
                    continue;
                }
                const std::string &rpath = reduced_paths.at(description(expected_store(s, ow)));
                std::string reduced =
                    replace_all(r[reduced_run.at(rpath)].out, uri_of(s, rpath), uri);
                std::string good_here = replace_all(good_out, uri_of(s, good_path), uri);
                if (s.rux() && opts.empty()) {
                    // The merged view shows current values only: a key whose
                    // records fail is left out, or shown as before when the
                    // damage lies in a version the view does not read.
                    EXPECT_TRUE(got.out == reduced || got.out == good_here)
                        << shown(got.out) << "\nexpected either\n"
                        << shown(reduced) << "\nor\n"
                        << shown(good_here);
                    continue;
                }
                if (s.rux()) {
                    EXPECT_TRUE(token_view_ok(got.out, good_here, ow));
                    continue;
                }
                bool in_view_scope = !opts.empty();
                if (in_view_scope && ow.where == section::base) {
                    // -V walks the view's own entries only.
                    EXPECT_EQ(got.out, good_here);
                    continue;
                }
                if (ow.whole_index) {
                    // No entry is left to walk, but the first positioning
                    // meets the damaged group: its failure line stands
                    // where the empty walk's end line would.
                    std::string end_line =
                        "dump_zol2: errcode " + std::to_string(ZH_END) + " (end of store)\n";
                    size_t at = reduced.find(end_line);
                    if (at != std::string::npos) {
                        reduced.erase(at, end_line.size());
                    }
                }
                // Position of the failing entry: exact in a plain store.
                size_t entry_no = ow.entry;
                size_t hole = s.has_view ? std::string::npos : entry_start(reduced, entry_no);
                const entry &e = (ow.where == section::view ? s.view : s.base)[ow.entry];
                bool shadowed = ow.where == section::base &&
                                std::any_of(s.view.begin(), s.view.end(),
                                            [&](const entry &v) { return v.key == e.key; });
                if (ow.what == part::value && shadowed) {
                    // The view's record wins; the base's value is never read.
                    EXPECT_EQ(got.out, good_here);
                    continue;
                }
                if (ow.what == part::value && !e.deleted) {
                    // The key reads, its value does not: the key still counts.
                    summary sm = parse_summary(reduced);
                    sm.keys += 1;
                    sm.keys_size += static_cast<long>(e.key.size());
                    std::string expected =
                        reduced.substr(0, reduced.rfind("\b# keys:")) + summary_text(sm);
                    std::regex line("dump_zol2\\.346: zol2_getvalue failed\\. " +
                                    std::string(nimr2str(ZH_VALUE_CRC)) + "\n");
                    EXPECT_TRUE(matches_with_line(got.out, expected, hole, line));
                    continue;
                }
                EXPECT_TRUE(matches_with_line(got.out, reduced, hole, getkey_failed));
            }
        }
        for (const std::string &p : paths) {
            std::remove(p.c_str());
        }
    }
    std::printf("flipped-byte cases: %zu\n", cases);
    for (const auto &[name, n] : by_part) {
        std::printf("  in %s: %zu\n", name.c_str(), n);
    }
}
