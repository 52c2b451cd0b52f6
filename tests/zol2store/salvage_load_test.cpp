// zol2store load --salvage on what the built zol2dump prints of damaged
// stores: every entry printed whole is loaded, every failure line is
// reported with the next entry loaded after it, and a capture cut short is
// still refused where the dump shows it. Without --salvage the capture is
// refused and nothing is left behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "load_run.h"
#include "run.h"
#include "test_util.h"
#include "tool.h"
#include "zol2store.h"

namespace {

using zol2test::run_result;
using zol2test::scratch_dir;

// Loads get their capture through `input`, because load is given "-" as its dump argument. The
// print and check calls leave it empty.
run_result run(std::vector<std::string> args, const std::string &input = "") {
    return zol2test::run_zol2store(std::move(args), input);
}

// The base holds four entries and the view two. Beta is in both and omega only in the view, so a
// merged walk has five: alpha, beta with "view-b", gone, omega, zeta. Each value's text occurs
// once, which lets a case pick out the base's beta or the view's beta by its bytes.
constexpr const char *view_desc = R"(kind kv
entry "alpha" "value-a"
entry "beta" "value-b"
deleted "gone"
entry "zeta" "value-z"
view
entry "beta" "view-b"
entry "omega" "view-o"
)";

// Three keys of two versions each, 1 and 7.
constexpr const char *two_versions_each_rux_desc = R"(kind rux4
key "alpha"
version 1 "first-a"
version 7 "seven-a"
key "beta"
version 1 "first-b"
version 7 "seven-b"
key "gamma"
version 1 "first-c"
version 7 "seven-c"
)";

// The store at dir/s with one byte flipped: `back` bytes before the only
// occurrence of `unique` (a value's bytes, or its key's just before it).
void damage(const scratch_dir &dir, const std::string &desc, const std::string &unique,
            size_t back) {
    zol2test::build(desc, dir / "s");
    std::vector<unsigned char> bytes = zol2test::read_bytes(dir / "s");
    // A single flipped bit keeps the length and layout as they were, so only the content goes bad.
    // With "view-o" and `back` 5 the target is the first byte of the key "omega", and 'o' (0x6f)
    // becomes 'n' (0x6e). With `back` 0 it is the first byte of the value itself.
    bytes[zol2test::find_unique(bytes, unique) - back] ^= 0x01;
    zol2test::write_bytes(dir / "s", bytes);
}

std::string dump(const scratch_dir &dir, std::vector<std::string> options) {
    return zol2test::dump_store(dir, std::move(options));
}

// The capture without its last line.
std::string cut(const std::string &capture) {
    // The search starts at size - 2 to step over the newline that ends the last line. For "a\nb\n"
    // it starts at index 2, finds index 1, and "a\n" is kept. With a single line rfind gives npos,
    // npos + 1 wraps to 0, and the result is empty.
    size_t end = capture.rfind('\n', capture.size() - 2);
    return capture.substr(0, end + 1);
}

// A load of `capture` into a fresh dir/l: its status and standard error,
// and what print makes of the store when one was written (and check of it
// passes).
struct loaded {
    // No load is expected to end with -1, so a result that was never filled in cannot match an
    // expected one.
    int status = -1;
    std::string err;
    // Empty stands for no store, which is how expect_outcome tells a refusal from a load with
    // losses.
    std::string printed;
};

// Runs one load and works out from the directory listing, not from the status alone, whether a
// store was written. Several loads of different captures can share one `dir`, since each call
// starts by removing the previous store.
loaded load(const scratch_dir &dir, const std::string &capture, std::vector<std::string> options) {
    // Has to come before the listing is taken: a store left by the previous call would be counted
    // in `before`, and load refuses a name that exists.
    std::remove((dir / "l").c_str());
    const std::vector<std::string> before = zol2test::list_dir(dir.path());
    std::vector<std::string> args = {"load"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("-");
    args.push_back(dir / "l");
    run_result r = run(args, capture);
    // Without --json, load reports on standard error only.
    EXPECT_EQ(r.out, "");
    loaded got{r.status, r.err, ""};
    // Status 1 is ambiguous here: a plain load gives it for a refusal, and a salvage load gives it
    // for a store written with losses. The listing below settles which one it was.
    if (r.status == 0 || r.status == 1) {
        std::vector<std::string> after = before;
        after.push_back("l");
        std::sort(after.begin(), after.end());
        // The listing must be the old one plus "l" and nothing else. If a stray file was left
        // beside the store, `printed` stays empty and the check for a refused load fails, so
        // leftovers are caught on this path as well.
        if (zol2test::list_dir(dir.path()) == after) {
            got.printed = run({"print", dir / "l"}).out;
            EXPECT_EQ(run({"check", dir / "l"}).status, 0);
        }
    }
    // Also reached when a store was written but print gave nothing for it. The listing then
    // differs from `before` and the test fails, so an unprintable store does not pass as a
    // refusal.
    if (got.printed.empty()) {
        // A refused load leaves nothing behind.
        EXPECT_EQ(zol2test::list_dir(dir.path()), before);
    }
    return got;
}

// Follows directly after the number of the failure line, so "19" + refused_hint makes the part of
// the message that comes after "zol2store: -:".
const std::string refused_hint =
    ": the dump reports a failed read (load --salvage loads what "
    "was read whole)\n";

// What print shows of the merged walk when zeta is lost. Beta has the view's value, and the
// deleted entry counts in the total: alpha, beta, gone and omega make "end 4".
const std::string view_all_but_zeta =
    "kind kv\nparams 8 32 0x1e0000 0\nentry \"alpha\" \"value-a\"\nentry \"beta\" \"view-b\"\n"
    "deleted \"gone\"\nentry \"omega\" \"view-o\"\nend 4\n";
const std::string view_all_but_omega =
    "kind kv\nparams 8 32 0x1e0000 0\nentry \"alpha\" \"value-a\"\nentry \"beta\" \"view-b\"\n"
    "deleted \"gone\"\nentry \"zeta\" \"value-z\"\nend 4\n";
// From a -V capture, so the store is written as a view, which the "view" line shows, and none of
// the base's entries are in it.
const std::string view_only_omega =
    "kind kv\nparams 8 32 0x1e0000 0\nview\nentry \"omega\" \"view-o\"\nend 1\n";
// The rux pieces are joined in key order to spell out a printed store. Its "end" number counts
// keys and versions together: two whole keys give 2 + 4 = 6, while the tally line speaks of 2
// keys.
const std::string rux_head = "kind rux4\nparams 8 32 0x1e0000 0\ntoken 0 0\n";
const std::string rux_alpha = "key \"alpha\"\nversion 1 \"first-a\"\nversion 7 \"seven-a\"\n";
const std::string rux_beta = "key \"beta\"\nversion 1 \"first-b\"\nversion 7 \"seven-b\"\n";
const std::string rux_gamma = "key \"gamma\"\nversion 1 \"first-c\"\nversion 7 \"seven-c\"\n";

// `line` is the failure line's place in the capture. `next` is the entry loaded after it, or
// "none" when the failure came after the last one. The quoted text is zol2dump's own message,
// which the JSON test spells out again, so a change in its wording has to be made in both places.
std::string lost_value(int line, const std::string &next) {
    return "zol2store: -:" + std::to_string(line) +
           ": 'dump_zol2.346: zol2_getvalue failed. value checksum mismatch': an entry whose "
           "value could not be read is lost; next loaded: " +
           next + "\n";
}
std::string lost_key(int line, const std::string &next) {
    return "zol2store: -:" + std::to_string(line) +
           ": 'dump_zol2.327: zol2_getkey failed. err 14859': an entry whose key could not be "
           "read is lost; next loaded: " +
           next + "\n";
}
// `n` counts the re-fetches, not the walk's entries, and deleted entries are not re-fetched. Zeta
// is therefore #3 after alpha and beta, although gone stands before it in the walk. `key` is
// passed with its quotes.
std::string fetch_failed(int line, int n, const std::string &key) {
    return "zol2store: -:" + std::to_string(line) + ": re-fetched key #" + std::to_string(n) + " " +
           key + " has no size line: its fetch failed; the walk holds the entry\n";
}
// `loaded` brings its own noun, as in "1 entry" or "2 keys". Failed re-fetches do not add to
// `lost`, since the walk still holds those entries: a case with three of them still says "1 lost".
std::string tally(const std::string &loaded, int lost) {
    return "zol2store: -: " + loaded + " loaded, " + std::to_string(lost) + " lost\n";
}
// Only the start of the message, without a newline. The caller adds what became of the key, which
// depends on --keep-older.
std::string version_failed(int line) {
    return "zol2store: -:" + std::to_string(line) +
           ": 'dump_special_view: view move2loc returned version checksum mismatch': ";
}

struct outcome {
    int status;
    std::string err;
    std::string printed;  // "" when no store is written
};

// One way to damage a store and dump it, with the results of six loads: the capture whole and cut,
// each loaded plain, with --salvage, and with --salvage --keep-older.
struct damage_case {
    const char *name;
    const char *desc;
    // `unique` and `back` are handed to damage as they stand.
    const char *unique;
    size_t back;
    // No option gives the merged walk, -V the view's own entries, -f adds the pass that fetches
    // the keys again, and -t gives the token view with its versions.
    std::vector<std::string> dump_options;
    // Starts with the line number, because the test puts "zol2store: -:" in front. The status is 1
    // and no store is written.
    std::string plain_err;  // without --salvage, uncut and cut alike unless cut_plain is set
    outcome salvage;
    outcome keep_older;  // status -1: as salvage
    outcome cut;         // with --salvage, and --keep-older alike
    // Without --salvage, cut: "" as uncut, "-" as with --salvage (the cut
    // took the failure line), else the refusal.
    std::string cut_plain;
};

std::vector<damage_case> cases() {
    // The negative status marks `keep_older` as the same as `salvage`. It fits the cases where
    // --keep-older changes nothing: the entry walks, which have no older versions, and the token
    // view that ends at a failed key.
    const outcome same{-1, "", ""};
    return {
        {"walk, a base value",
         view_desc,
         "value-z",
         0,
         {},
         "19" + refused_hint,
         {1, lost_value(19, "none") + tally("4 entries", 1), view_all_but_zeta},
         same,
         {2, "zol2store: -:21: the averages line is missing after the summary\n", ""},
         ""},
        // The cut takes the last size line: a fetch that failed, for all
        // the capture shows.
        {"walk -f, a base value",
         view_desc,
         "value-z",
         0,
         {"-f"},
         "19" + refused_hint,
         {1, lost_value(19, "none") + tally("4 entries", 1), view_all_but_zeta},
         same,
         {1, lost_value(19, "none") + fetch_failed(28, 3, "\"omega\"") + tally("4 entries", 1),
          view_all_but_zeta},
         ""},
        // A view entry whose value fails still hides the base's entry.
        {"walk, a view value",
         view_desc,
         "view-b",
         0,
         {},
         "6" + refused_hint,
         {1, lost_value(6, "key# 2 \"gone\"") + tally("4 entries", 1),
          "kind kv\nparams 8 32 0x1e0000 0\nentry \"alpha\" \"value-a\"\ndeleted \"gone\"\n"
          "entry \"omega\" \"view-o\"\nentry \"zeta\" \"value-z\"\nend 4\n"},
         same,
         {2, "zol2store: -:21: the averages line is missing after the summary\n", ""},
         ""},
        {"-V walk, a view value",
         view_desc,
         "view-b",
         0,
         {"-V"},
         "2" + refused_hint,
         {1, lost_value(2, "key# 1 \"omega\"") + tally("1 entry", 1), view_only_omega},
         same,
         {2, "zol2store: -:9: the averages line is missing after the summary\n", ""},
         ""},
        {"walk, a view key",
         view_desc,
         "view-o",
         5,
         {},
         "11" + refused_hint,
         {1, lost_key(11, "key# 3 \"gone\"") + tally("4 entries", 1), view_all_but_omega},
         same,
         {2, "zol2store: -:21: the averages line is missing after the summary\n", ""},
         ""},
        {"-V walk, a view key",
         view_desc,
         "view-o",
         5,
         {"-V"},
         "7" + refused_hint,
         {1, lost_key(7, "none") + tally("1 entry", 1),
          "kind kv\nparams 8 32 0x1e0000 0\nview\nentry \"beta\" \"view-b\"\nend 1\n"},
         same,
         {2, "zol2store: -:9: the averages line is missing after the summary\n", ""},
         ""},
        // The pass looks keys up through the damaged view: every fetch fails.
        {"walk -f, a view key",
         view_desc,
         "view-o",
         5,
         {"-f"},
         "11" + refused_hint,
         {1,
          lost_key(11, "key# 3 \"gone\"") + fetch_failed(22, 1, "\"alpha\"") +
              fetch_failed(24, 2, "\"beta\"") + fetch_failed(26, 3, "\"zeta\"") +
              tally("4 entries", 1),
          view_all_but_omega},
         same,
         {2, "zol2store: -:27: the capture ends inside the re-fetched key #3 bytes\n", ""},
         ""},
        // The view's own entry for beta is lost, so the walk shows the
        // base's: what only a diff against a good capture tells.
        {"walk, a view key over a base entry",
         view_desc,
         "view-b",
         4,
         {},
         "1" + refused_hint,
         {1, lost_key(1, "key# 1 \"alpha\"") + tally("5 entries", 1),
          "kind kv\nparams 8 32 0x1e0000 0\nentry \"alpha\" \"value-a\"\nentry \"beta\" "
          "\"value-b\"\ndeleted \"gone\"\nentry \"omega\" \"view-o\"\nentry \"zeta\" "
          "\"value-z\"\nend 5\n"},
         same,
         {2, "zol2store: -:26: the averages line is missing after the summary\n", ""},
         ""},
        {"-V walk -f, a view key over a base entry",
         view_desc,
         "view-b",
         4,
         {"-V", "-f"},
         "2" + refused_hint,
         {1, lost_key(2, "key# 1 \"omega\"") + tally("1 entry", 1), view_only_omega},
         same,
         {1,
          lost_key(2, "key# 1 \"omega\"") + fetch_failed(10, 1, "\"omega\"") + tally("1 entry", 1),
          view_only_omega},
         ""},
        {"token view, a newest version",
         two_versions_each_rux_desc,
         "seven-b",
         0,
         {"-t"},
         "14: key #2 ends its versions with 'version checksum mismatch', the other keys with 'no "
         "more versions': a version that could not be read (load --salvage loads what was read "
         "whole)\n",
         {1,
          version_failed(14) +
              "key #2 \"beta\" would show an older value: left out; next loaded: key #3 "
              "\"gamma\"\n" +
              tally("2 keys", 1),
          rux_head + rux_alpha + rux_gamma + "end 6\n"},
         {1,
          version_failed(14) +
              "key #2 \"beta\" ends its versions on a failed read: loaded with the 1 version "
              "shown; next loaded: key #3 \"gamma\"\n" +
              tally("3 keys", 1),
          rux_head + rux_alpha + "key \"beta\"\nversion 1 \"first-b\"\n" + rux_gamma + "end 8\n"},
         {2, "zol2store: -:21: the capture ends inside key #3\n", ""},
         "21: the capture ends inside key #3\n"},
        {"token view, a first version",
         two_versions_each_rux_desc,
         "first-a",
         0,
         {"-t"},
         "5: key #1 ends its versions with 'version checksum mismatch', the other keys with 'no "
         "more versions': a version that could not be read (load --salvage loads what was read "
         "whole)\n",
         {1,
          version_failed(5) +
              "key #1 \"alpha\" would show an older value: left out; next loaded: key #2 "
              "\"beta\"\n" +
              tally("2 keys", 1),
          rux_head + rux_beta + rux_gamma + "end 6\n"},
         {1,
          version_failed(5) +
              "key #1 \"alpha\" ends its versions on a failed read: loaded without versions; "
              "next loaded: key #2 \"beta\"\n" +
              tally("3 keys", 1),
          rux_head + "key \"alpha\"\n" + rux_beta + rux_gamma + "end 7\n"},
         {2, "zol2store: -:19: the capture ends inside key #3\n", ""},
         "19: the capture ends inside key #3\n"},
        // Cut before the failed key read, the capture looks complete.
        {"token view, a key",
         two_versions_each_rux_desc,
         "gamma",
         0,
         {"-t"},
         "17" + refused_hint,
         {1,
          "zol2store: -:17: 'dump_special_view: zol2_getkey failed. key checksum mismatch': the "
          "rest of the store is unknown; next loaded: none\n" +
              tally("2 keys", 1),
          rux_head + rux_alpha + rux_beta + "end 6\n"},
         same,
         {0, "", rux_head + rux_alpha + rux_beta + "end 6\n"},
         "-"},
    };
}

// A token view that loads says first that it cannot show it is whole.
void expect_outcome(const loaded &got, const outcome &want, bool tokens) {
    EXPECT_EQ(got.status, want.status);
    // The note is expected only when a store is written. A refused token view gives its refusal
    // alone, so the note depends on `printed` and not on the status.
    EXPECT_EQ(got.err,
              (tokens && !want.printed.empty() ? zol2test::token_view_note("-") : "") + want.err);
    EXPECT_EQ(got.printed, want.printed);
}

// Takes each case through all six loads in one directory. The dump is made once, so differences
// between the results come from the cut and the load options, not from another run of zol2dump.
TEST(Zol2storeSalvageLoad, CapturesOfDamagedStores) {
    for (const damage_case &c : cases()) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since the damaged store always goes to the same name in
        // it.
        scratch_dir dir;
        damage(dir, c.desc, c.unique, c.back);
        const std::string capture = dump(dir, c.dump_options);
        // Resolves the -1 marker before comparing, as it is not a status to expect from load.
        const outcome &keep = c.keep_older.status < 0 ? c.salvage : c.keep_older;
        const outcome plain{1, "zol2store: -:" + c.plain_err, ""};
        const bool tokens = c.dump_options == std::vector<std::string>{"-t"};
        {
            SCOPED_TRACE("uncut");
            expect_outcome(load(dir, capture, {}), plain, tokens);
            expect_outcome(load(dir, capture, {"--salvage"}), c.salvage, tokens);
            expect_outcome(load(dir, capture, {"--salvage", "--keep-older"}), keep, tokens);
        }
        SCOPED_TRACE("cut");
        const std::string cut_capture = cut(capture);
        // Here the cut removed the failure line itself, so nothing in the capture shows the loss.
        // Even the load without --salvage succeeds, with status 0 and the first two keys.
        if (c.cut_plain == "-") {
            expect_outcome(load(dir, cut_capture, {}), c.cut, tokens);
        } else {
            // In the walks the failure line is still there after the cut and the plain load names
            // it, as for the uncut capture. In the token views with a failed version the plain
            // load names the cut instead, for example "21: the capture ends inside key #3".
            expect_outcome(
                load(dir, cut_capture, {}),
                c.cut_plain.empty() ? plain : outcome{1, "zol2store: -:" + c.cut_plain, ""},
                tokens);
        }
        expect_outcome(load(dir, cut_capture, {"--salvage"}), c.cut, tokens);
        // Both salvage loads share one expected result, because no cut capture has an outcome that
        // --keep-older would change.
        expect_outcome(load(dir, cut_capture, {"--salvage", "--keep-older"}), c.cut, tokens);
    }
}

// The losses as a list; a capture with none loads as without --salvage.
TEST(Zol2storeSalvageLoad, JsonAndSoundCaptures) {
    scratch_dir dir;
    damage(dir, view_desc, "view-b", 0);
    std::string walk = dump(dir, {"-f"});
    run_result r = run({"load", "--salvage", "--json", "-", dir / "l"}, walk);
    EXPECT_EQ(r.status, 1);
    // With --json the losses go to standard output, and the messages the other test expects on
    // standard error are not printed.
    EXPECT_EQ(r.err, "");
    // Keys are written as hex of their bytes, so "gone" is 676f6e65. The lost entry has a null key
    // here, while `next` names the entry loaded after it. The 4 loaded are alpha, gone, omega and
    // zeta.
    EXPECT_EQ(r.out, "{\"dump\": \"-\", \"store\": \"" + (dir / "l") +
                         "\", \"lost\": [\n"
                         "    {\"line\": 6, \"text\": \"dump_zol2.346: zol2_getvalue failed. "
                         "value checksum mismatch\", \"what\": \"value\", \"entry\": null, "
                         "\"key\": null, \"versions\": null, \"loaded\": false, \"next\": "
                         "{\"entry\": 2, \"key\": \"676f6e65\"}}\n"
                         "  ], \"fetch_failed\": [], \"loaded\": 4, \"complete\": false}\n");
    // The comparison above fixes the exact text. This confirms that the expected text is itself
    // valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(r.out));

    scratch_dir rux;
    damage(rux, two_versions_each_rux_desc, "seven-a", 0);
    std::string tokens = dump(rux, {"-t"});
    r = run({"load", "--salvage", "--keep-older", "--json", "-", rux / "l"}, tokens);
    EXPECT_EQ(r.status, 1);
    // The token view's note still goes to standard error with --json, so standard output holds
    // nothing but the report.
    EXPECT_EQ(r.err, zol2test::token_view_note("-"));
    // With --keep-older the damaged key is listed under "lost" and yet has "loaded" true:
    // "versions" 1 says that one version was read before the failure. The 3 at the end counts
    // keys, alpha among them.
    EXPECT_EQ(r.out, "{\"dump\": \"-\", \"store\": \"" + (rux / "l") +
                         "\", \"lost\": [\n"
                         "    {\"line\": 7, \"text\": \"dump_special_view: view move2loc returned "
                         "version checksum mismatch\", \"what\": \"versions\", \"entry\": 1, "
                         "\"key\": \"616c706861\", \"versions\": 1, \"loaded\": true, \"next\": "
                         "{\"entry\": 2, \"key\": \"62657461\"}}\n"
                         "  ], \"fetch_failed\": [], \"loaded\": 3, \"complete\": false}\n");
    EXPECT_TRUE(nlohmann::json::accept(r.out));

    // A lost key, then re-fetches that failed; and the rest of a token view
    // lost with its key.
    scratch_dir fetched;
    damage(fetched, view_desc, "view-o", 5);
    r = run({"load", "--salvage", "--json", "-", fetched / "l"}, dump(fetched, {"-f"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The lost entry's own key is null, since that is what could not be read. The re-fetches are
    // listed apart from it with their own numbers, and the 4 loaded entries include the three
    // whose fetch failed.
    EXPECT_EQ(r.out, "{\"dump\": \"-\", \"store\": \"" + (fetched / "l") +
                         "\", \"lost\": [\n"
                         "    {\"line\": 11, \"text\": \"dump_zol2.327: zol2_getkey failed. err "
                         "14859\", \"what\": \"key\", \"entry\": null, \"key\": null, "
                         "\"versions\": null, \"loaded\": false, \"next\": {\"entry\": 3, "
                         "\"key\": \"676f6e65\"}}\n"
                         "  ], \"fetch_failed\": [\n"
                         "    {\"line\": 22, \"entry\": 1, \"key\": \"616c706861\"},\n"
                         "    {\"line\": 24, \"entry\": 2, \"key\": \"62657461\"},\n"
                         "    {\"line\": 26, \"entry\": 3, \"key\": \"7a657461\"}\n"
                         "  ], \"loaded\": 4, \"complete\": false}\n");
    EXPECT_TRUE(nlohmann::json::accept(r.out));
    scratch_dir rest;
    damage(rest, two_versions_each_rux_desc, "gamma", 0);
    r = run({"load", "--salvage", "--json", "-", rest / "l"}, dump(rest, {"-t"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, zol2test::token_view_note("-"));
    // Nothing follows a failed key read in a token view, so "what" is "rest" and "next" is null.
    // Alpha and beta came before it, which makes "loaded" 2.
    EXPECT_EQ(r.out,
              "{\"dump\": \"-\", \"store\": \"" + (rest / "l") +
                  "\", \"lost\": [\n"
                  "    {\"line\": 17, \"text\": \"dump_special_view: zol2_getkey failed. key "
                  "checksum mismatch\", \"what\": \"rest\", \"entry\": null, \"key\": null, "
                  "\"versions\": null, \"loaded\": false, \"next\": null}\n"
                  "  ], \"fetch_failed\": [], \"loaded\": 2, \"complete\": false}\n");
    EXPECT_TRUE(nlohmann::json::accept(r.out));

    // A sound capture: nothing lost, nothing said, the store as load makes it.
    scratch_dir sound;
    zol2test::build(view_desc, sound / "s");
    walk = dump(sound, {});
    r = run({"load", "--salvage", "--json", "-", sound / "l"}, walk);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The description names six entries, but beta is in both the base and the view, so the merged
    // walk loads 5.
    EXPECT_EQ(r.out, "{\"dump\": \"-\", \"store\": \"" + (sound / "l") +
                         "\", \"lost\": [], \"fetch_failed\": [], \"loaded\": 5, \"complete\": "
                         "true}\n");
    r = run({"load", "--salvage", "-", sound / "m"}, walk);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compares the stores written with and without --json, to show that the way of reporting does
    // not change what is stored.
    EXPECT_EQ(run({"print", sound / "m"}).out, run({"print", sound / "l"}).out);
}

// --keep-older and --json only go with --salvage; with --salvage trouble
// is 2, since 1 says the store was written with losses.
TEST(Zol2storeSalvageLoad, CommandLineAndTrouble) {
    scratch_dir dir;
    // The summary line of a walk with no entries, so that the refusals below come from the options
    // or the target and not from a damaged capture.
    const std::string walk = "\n\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n";
    struct {
        std::vector<std::string> options;
        const char *why;
    } usage[] = {
        {{"--keep-older"}, "zol2store: --keep-older goes with --salvage\n"},
        {{"--json"}, "zol2store: --json goes with --salvage\n"},
    };
    for (const auto &c : usage) {
        std::vector<std::string> args = {"load"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("-");
        args.push_back(dir / "l");
        run_result r = run(args, walk);
        EXPECT_EQ(r.status, 2);
        // Only the first line is compared, so further lines on standard error are allowed. Without
        // a newline, npos + 1 wraps to 0 and the empty string fails to match.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.why);
    }
    // An existing file of any content must stop the load. Its text is read again at the end to
    // show that it was not overwritten.
    zol2test::write_file(dir / "l", "precious");
    run_result r = run({"load", "--salvage", "-", dir / "l"}, walk);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zol2store: " + (dir / "l") + ": store exists\n");
    r = run({"load", "--salvage", "-", dir / "m"}, "hello\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zol2store: -:2: no zol2dump output found\n");
    EXPECT_EQ(zol2test::read_file(dir / "l"), "precious");
}

}  // namespace

namespace {

// A report that cannot be written is trouble: the store takes its name
// only after it, so none is left, whether anything was lost or not.
// Without --json a sound capture has nothing to report.
TEST(Zol2storeSalvageLoad, AReportThatCannotBeWrittenLeavesNoStore) {
    scratch_dir dir;
    damage(dir, view_desc, "view-b", 0);
    // Kept in files, because these loads go through a shell and take a path in place of "-".
    zol2test::write_file(dir / "damaged.txt", dump(dir, {}));
    scratch_dir sound;
    zol2test::build(view_desc, sound / "s");
    zol2test::write_file(dir / "sound.txt", dump(sound, {}));
    for (const char *capture : {"damaged.txt", "sound.txt"}) {
        for (bool json : {true, false}) {
            SCOPED_TRACE(std::string(capture) + (json ? " --json" : ""));
            // Writes to /dev/full fail for lack of space. The report goes to standard output with
            // --json and to standard error without it, so that stream is the one redirected. The
            // last "sh" becomes $0, which leaves the words added after it as "$@", and exec makes
            // the status that of the load itself.
            std::vector<std::string> argv = {
                "sh", "-c", std::string("exec \"$@\" ") + (json ? ">/dev/full" : "2>/dev/full"),
                "sh"};
            // The command may be more than one word, so each is passed as its own argument and the
            // shell does not split them again.
            for (const std::string &w : zol2test::command_of(zol2test::zol2store_exe())) {
                argv.push_back(w);
            }
            argv.insert(argv.end(), {"load", "--salvage"});
            if (json) {
                argv.push_back("--json");
            }
            argv.push_back(dir / capture);
            argv.push_back(dir / "l");
            run_result r = zol2test::run(argv);
            // A sound capture loads without a word to say.
            bool silent = !json && std::string(capture) == "sound.txt";
            // A damaged capture would normally give 1, but that says a store was written. With the
            // report failed there is none, so 2 is expected.
            EXPECT_EQ(r.status, silent ? 0 : 2);
            // With --json only standard output is full, so the complaint still comes through.
            // Otherwise standard error is the full stream and the message is lost with the report,
            // leaving just the status.
            EXPECT_EQ(r.err, json ? "zol2store: write error\n" : "");
            EXPECT_EQ(zol2test::exists(dir / "l"), silent);
            // The round that succeeds leaves a store behind, and a later load to the same name
            // would be refused because it exists.
            std::remove((dir / "l").c_str());
        }
    }
}

}  // namespace
