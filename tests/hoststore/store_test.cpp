// The zol2_, lrux_ and rux_ operations over stores built at test time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "run.h"
#include "rux.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;

namespace {

// Versions given out of order, words at their edges, a binary key, a key
// with no versions and one whose newest version is deleted.
constexpr const char *unordered_versions_rux_desc = R"(kind rux4
token 4294967290 2147483649
key "alpha"
version 7 x:0102
version 1 "one"
key x:ff00
version 2 x:80
version 2147483649 deleted
key "no-versions"
key "gone"
version 3 "old"
version 4 deleted
key "zeta"
version 5 "z"
)";

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. When an open fails the test therefore carries on with whatever handle came back,
// and the message gives the URI and the error text.
zol2_handle open_read(const std::string &uri) {
    zol2_err err = 0;
    zol2_handle h = zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    EXPECT_EQ(err, 0) << uri << ": " << nimr2str(err);
    EXPECT_NE(h, 0u);
    return h;
}

// Drops the token and commit numbers that the open call hands back; the test of tokens calls
// zol2_rux_open itself to check them.
zol2_handle open_rux(const std::string &uri) {
    zol2_err err = 0;
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
    EXPECT_EQ(err, 0) << uri << ": " << nimr2str(err);
    return h;
}

// Walks of key-value stores: order, flags, views with and without scope.
TEST(Walk, DeliversEveryEntryInKeyOrder) {
    struct {
        const char *name;
        const char *desc;
        // True narrows the handle to the view's own entries before the walk; false leaves it as
        // opened, with the view merged over the base.
        bool scope_view;
        // The exact text of the walk, one line per entry and then the text of the code that ended
        // it. In the first case x:6100 falls between "a" (61) and "ab" (61 62): a prefix sorts
        // before the longer key, and byte 00 sorts before 62.
        const char *expected;
    } cases[] = {
        {"bytewise order, shorter first",
         "kind kv\n"
         "entry \"b\" \"2\"\nentry x:80 x:ff\nentry \"ab\" \"4\"\nentry \"a\" \"1\"\n"
         "entry \"\" \"empty key\"\nentry x:6100 x:00\n",
         false,
         "\"\" \"empty key\"\n\"a\" \"1\"\nx:6100 x:00\n\"ab\" \"4\"\n\"b\" \"2\"\nx:80 x:ff\n"
         "end: end of store\n"},
        {"deleted entry and empty value",
         "kind volatile\nentry \"k\" \"\"\ndeleted \"old\"\nentry \"z\" x:00ff80\n", false,
         "\"k\" \"\"\n\"old\" (deleted)\n\"z\" x:00ff80\nend: end of store\n"},
        {"empty store", "kind kv\n", false, "end: end of store\n"},
        {"view merged over its base", view_store_desc, false,
         "\"a/base-only\" x:01\n\"b/replaced\" \"view\"\n\"c/removed\" (deleted)\n"
         "\"d/view-only\" x:deadbeef\nend: end of store\n"},
        {"view alone", view_store_desc, true,
         "\"b/replaced\" \"view\"\n\"c/removed\" (deleted)\n\"d/view-only\" x:deadbeef\n"
         "end: end of store\n"},
        {"empty view over a base", "kind kv\nentry \"a\" \"1\"\nview\n", true,
         "end: end of store\n"},
        {"view whose keys all sort before the base",
         "kind kv\nentry \"m\" \"1\"\nentry \"n\" \"2\"\nview\nentry \"a\" \"v\"\n", false,
         "\"a\" \"v\"\n\"m\" \"1\"\n\"n\" \"2\"\nend: end of store\n"},
    };
    // Each case gets its own directory, so all of them can use the file name "s" without meeting a
    // store from the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.desc, dir / "s");
        zol2_handle h = open_read("readonly:" + (dir / "s"));
        if (c.scope_view) {
            // Scope 0 is the view alone. It has to be set before the first walk, as both walks are
            // compared with the same expected text.
            ASSERT_EQ(zol2_set_view_scope(h, 0), 0);
        }
        EXPECT_EQ(walk(h), c.expected);
        // A second walk of the same handle starts over and gives the same.
        EXPECT_EQ(walk(h), c.expected);
        EXPECT_EQ(zol2_close(h), 0);
    }
}

// A deleted entry is marked in the top bit of the key's length, not by a separate flag, so code
// that uses len as a byte count has to mask that bit first. The test reads the raw fields, which
// the rendered walks do not show.
TEST(Walk, DeletedBitAndLengthsAreExact) {
    scratch_dir dir;
    build("kind kv\ndeleted x:0001020304\nentry \"live\" fill:300:ab\n", dir / "s");
    zol2_handle h = open_read("nonvolatile:" + (dir / "s"));
    // Starts at 1, as err does below, so that the checks for 0 prove that a successful call writes
    // the result and does not just leave it alone.
    loc_status status = 1;
    ASSERT_EQ(zol2_move2location(&h, 1, LOC_FIRST, &status), 0);
    EXPECT_EQ(status, 0);
    zol2_err err = 1;
    datum *key = zol2_getkey(h, &err);
    ASSERT_EQ(err, 0);
    // Five key bytes plus the deleted bit: 0x80000000 + 5 = 0x80000005. Read as a signed number
    // the length would be negative, hence the cast.
    EXPECT_EQ(static_cast<uint32_t>(key->len), 0x80000005u);
    ASSERT_EQ(zol2_move2location(&h, 1, LOC_NEXT, &status), 0);
    key = zol2_getkey(h, &err);
    ASSERT_EQ(err, 0);
    // A live key carries its plain length, here the four bytes of "live".
    EXPECT_EQ(key->len, 4);
    datum *value = zol2_getvalue(h, &err);
    ASSERT_EQ(err, 0);
    // Has to be fatal: the next line reads 300 bytes from the value, which would run past the end
    // of a shorter one.
    ASSERT_EQ(value->len, 300);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(value->data), 300), std::string(300, '\xab'));
    // The key stays valid across the value read.
    EXPECT_EQ(render(key), "\"live\"");
    zol2_close(h);
}

// A plain kv store refuses the scope call with ZH_NOT_VIEW, while a rux store accepts scope 0
// although its description has no view section.
TEST(Walk, ScopeOnStoresThatAreNotViews) {
    scratch_dir dir;
    build("kind kv\nentry \"a\" \"1\"\n", dir / "kv");
    build(unordered_versions_rux_desc, dir / "rux");
    zol2_handle kv = open_read("readonly:" + (dir / "kv"));
    EXPECT_EQ(zol2_set_view_scope(kv, 0), ZH_NOT_VIEW);
    zol2_handle rux = open_rux("readonly:" + (dir / "rux"));
    EXPECT_EQ(zol2_set_view_scope(rux, 0), 0);
    zol2_close(kv);
    zol2_close(rux);
}

// The scope can be changed on an open handle in both directions. The middle check matters: without
// it the test would also pass if scope 0 did nothing at all.
TEST(Walk, ScopeOtherThanZeroMergesAgain) {
    scratch_dir dir;
    build(view_store_desc, dir / "v");
    zol2_handle h = open_read("readonly:" + (dir / "v"));
    std::string merged = walk(h);
    ASSERT_EQ(zol2_set_view_scope(h, 0), 0);
    EXPECT_NE(walk(h), merged);
    ASSERT_EQ(zol2_set_view_scope(h, 1), 0);
    EXPECT_EQ(walk(h), merged);
    zol2_close(h);
}

// The prefix in the URI has no say in the type. A store built as "volatile" answers 2 under
// nonvolatile: and readonly: too, and one built as "kv" answers 1 under volatile:. The stores hold
// no entries, so the type cannot depend on content either.
TEST(Types, ReadFromTheStoreItself) {
    struct {
        const char *kind;
        int32_t type;
    } cases[] = {{"kv", 1}, {"volatile", 2}, {"rux4", 4}, {"rux5", 5}};
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        std::string path = dir / (c.kind);
        build(std::string("kind ") + c.kind + "\n", path);
        int32_t uuid = 1234;
        zol2_err err = 0;
        EXPECT_EQ(zol2_get_zoltype(("nonvolatile:" + path).c_str(), &uuid, &err), c.type);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(zol2_get_zoltype(("readonly:" + path).c_str(), &uuid, &err), c.type);
        EXPECT_EQ(zol2_get_zoltype(("volatile:" + path).c_str(), &uuid, &err), c.type);
    }
}

// Three ways in, zol2_open, zol2_get_zoltype and zol2_rux_open, must give the same code for the
// same bad name. What counts as an escape is a whole path component "..", so "x/.." is refused,
// while "..zol2host-test-no-such-store" is an ordinary name that merely has no file. With a
// scratch directory /tmp/abc, the long case becomes volatile:/tmp/abc/../abc/s, which leads to an
// existing store and is still refused.
TEST(Names, ErrorsAndTheVolatileDirectory) {
    scratch_dir dir;
    std::string path = dir / "s";
    build("kind kv\nentry \"a\" \"1\"\n", path);
    struct {
        std::string name;
        zol2_err code;
    } cases[] = {
        {path, ZH_BAD_NAME},
        {"volatile:", ZH_BAD_NAME},
        {"nonvolatile:", ZH_BAD_NAME},
        {"readonly:", ZH_BAD_NAME},
        {"kernel:" + path, ZH_BAD_NAME},
        {"NONVOLATILE:" + path, ZH_BAD_NAME},
        {"readonly:" + (dir / "missing"), ZH_NO_STORE},
        {"readonly:" + (dir / "missing/deeper"), ZH_NO_STORE},
        {"readonly:" + dir.path(), ZH_IS_DIR},
        {"volatile:zol2host-test-no-such-store", ZH_NO_STORE},
        // A volatile name never climbs out of its directory, not even to
        // come back: "/dev/shm/" + the name is the file.
        {"volatile:../../" + path, ZH_NAME_ESCAPES},
        {"volatile:..", ZH_NAME_ESCAPES},
        {"volatile:x/..", ZH_NAME_ESCAPES},
        {"volatile:a/../../tmp/x", ZH_NAME_ESCAPES},
        {"volatile:" + dir.path() + "/../" + path.substr(path.rfind('/', path.rfind('/') - 1) + 1),
         ZH_NAME_ESCAPES},
        {"volatile:..zol2host-test-no-such-store", ZH_NO_STORE},
        {"volatile:zol2host-test-no..such-store..", ZH_NO_STORE},
    };
    store_params params{{8, 32, 0x1E0000, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set back to 0 before each of the three read calls, so that a code left by one call
        // cannot satisfy the check on the next.
        zol2_err err = 0;
        EXPECT_EQ(zol2_open(c.name.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err), 0u);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        int32_t uuid = 1234;
        err = 0;
        zol2_get_zoltype(c.name.c_str(), &uuid, &err);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        uint32_t token = 0;
        err = 0;
        // Both output numbers go to the same variable, since a failed open is judged by its handle
        // and code alone.
        EXPECT_EQ(zol2_rux_open(c.name.c_str(), 0, 1, 0, &token, &token, &err), 0u);
        EXPECT_EQ(err, c.code) << nimr2str(err);
        // Creating is tried just for the escaping names. With the others it could leave a new
        // store behind, for example in /dev/shm.
        if (c.code == ZH_NAME_ESCAPES) {
            EXPECT_EQ(zol2_open(c.name.c_str(), ZOL2_OPEN_CREATE, 1234, nullptr, &params, &err),
                      0u);
            EXPECT_EQ(err, ZH_NAME_ESCAPES) << nimr2str(err);
        }
    }
    // File paths may hold "..": they name a file, wherever it is.
    for (const char *prefix : {"nonvolatile:", "readonly:"}) {
        // Steps out of the scratch directory and back in: for /tmp/abc this gives
        // /tmp/abc/../abc/s, the same shape that is refused above under volatile:.
        std::string name =
            prefix + dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/s";
        SCOPED_TRACE(name);
        zol2_handle h = open_read(name);
        EXPECT_EQ(walk(h), "\"a\" \"1\"\nend: end of store\n");
        zol2_close(h);
    }
    // A relative volatile name lives in /dev/shm.
    std::string name = "zol2host-test-" + std::to_string(::getpid());
    std::string shm = "/dev/shm/" + name;
    ::unlink(shm.c_str());
    build("kind volatile\nentry \"in-shm\" x:01\n", shm);
    zol2_handle h = open_read("volatile:" + name);
    EXPECT_EQ(walk(h), "\"in-shm\" x:01\nend: end of store\n");
    zol2_close(h);
    ::unlink(shm.c_str());
}

// A file the system will not let the user read, or a directory it may not
// write, is refused as such, never taken for a failing disk or a read-only
// store; a directory where a store file belongs says so, read or created.
// Run as nobody when the suite runs as root, whom mode bits do not refuse.
TEST(Names, RefusedAccessAndDirectoriesSaySo) {
    scratch_dir dir;
    // The child may run as another user, who needs search permission here to reach anything below.
    // Without it the cases would be refused at this directory and not at the one they are about.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string desc = "kind kv\nentry \"a\" \"1\"\n";
    build(desc, dir / "s");
    build(desc, dir / "unreadable");
    // Mode bits are taken away after the store has been built, because the build itself has to
    // write the file. The same holds for "shut" below, which is closed once its store is inside.
    ASSERT_EQ(::chmod((dir / "unreadable").c_str(), 0), 0);
    ASSERT_EQ(::mkdir((dir / "shut").c_str(), 0755), 0);
    build(desc, dir / "shut/s");
    ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
    ASSERT_EQ(::mkdir((dir / "unwritable").c_str(), 0555), 0);
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0755), 0);
    // The umask cuts down the mode given to mkdir, while chmod sets it exactly. The child needs
    // write permission here for the one copy that is meant to succeed.
    ASSERT_EQ(::chmod((dir / "w").c_str(), 0777), 0);
    // These helpers do not make the call; they return a closure that makes it later, inside the
    // child. The URI is captured by value because the strings built in the table are temporaries
    // that are gone by the time the closure runs.
    auto type_of = [](const std::string &uri) {
        return [uri] {
            int32_t uuid = 1234;
            zol2_err err = 0;
            zol2_get_zoltype(uri.c_str(), &uuid, &err);
            return err;
        };
    };
    auto open_of = [](const std::string &uri) {
        return [uri] {
            zol2_err err = 0;
            zol2_handle h = zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
            // After a refused open the handle is 0, and closing that just returns ZH_BAD_HANDLE,
            // which is ignored here.
            zol2_close(h);
            return err;
        };
    };
    auto rux_of = [](const std::string &uri) {
        return [uri] {
            uint32_t token = 0;
            zol2_err err = 0;
            zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &token, &err);
            return err;
        };
    };
    // The directory is used by reference only while the closure is being made. The closure itself
    // keeps its own copies of the source and target names.
    auto copy_to = [&dir](const std::string &uri) {
        return [source = "readonly:" + (dir / "s"), uri] {
            zol2_err err = 0;
            zol2_handle src =
                zol2_open(source.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
            // If the source cannot be opened, that error is returned and no copy is tried, so a
            // source problem is not hidden by a later code.
            err = err == 0 ? snapshot_copy(src, uri) : err;
            zol2_close(src);
            return err;
        };
    };
    struct {
        const char *label;
        // The closures have different types, and std::function lets them share one table.
        std::function<int32_t()> call;
        zol2_err code;
    } cases[] = {
        {"type of an unreadable file", type_of("nonvolatile:" + (dir / "unreadable")), ZH_DENIED},
        {"open of an unreadable file", open_of("readonly:" + (dir / "unreadable")), ZH_DENIED},
        {"rux_open of an unreadable file", rux_of("readonly:" + (dir / "unreadable")), ZH_DENIED},
        {"type of a store in a shut directory", type_of("nonvolatile:" + (dir / "shut/s")),
         ZH_DENIED},
        {"copy into an unwritable directory", copy_to("nonvolatile:" + (dir / "unwritable/c")),
         ZH_DENIED},
        {"copy into a shut directory", copy_to("nonvolatile:" + (dir / "shut/c")), ZH_DENIED},
        {"type of a directory", type_of("nonvolatile:" + (dir / "d")), ZH_IS_DIR},
        {"open of a directory", open_of("readonly:" + (dir / "d")), ZH_IS_DIR},
        {"copy onto a directory", copy_to("nonvolatile:" + (dir / "d")), ZH_IS_DIR},
        {"a copy that may be made", copy_to("nonvolatile:" + (dir / "w/c")), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zol2_err err = in_unprivileged_child(c.call);
        EXPECT_EQ(err, c.code) << nimr2str(err);
    }
    // A refused copy must leave nothing behind, neither a partial target nor a temporary file next
    // to it. The lists are compared whole, so any extra name fails the test.
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"d", "s", "shut", "unreadable", "unwritable", "w"}));
    // The last case is the counterpart to the refusals: the same copy goes through where writing
    // is allowed, which shows that the source and the child are not what made the others fail.
    EXPECT_EQ(list_dir(dir / "w"), std::vector<std::string>{"c"});
    EXPECT_EQ(list_dir(dir / "unwritable"), std::vector<std::string>{});
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{});
    ::chmod((dir / "shut").c_str(), 0755);
    // Can be listed only after the chmod just above, since with mode 0 an ordinary user could not
    // read the directory.
    EXPECT_EQ(list_dir(dir / "shut"), std::vector<std::string>{"s"});
}

// The store holds the even numbers and the odd ones are asked for as well, so misses fall between
// stored keys. Entries are described in number order, which is not key order: "k10" comes after
// "k8" in the description but sorts before "k2".
TEST(Fetch, FindsEveryKeyByIndex) {
    scratch_dir dir;
    std::string desc = "kind kv\n";
    for (int i = 0; i < 1000; i += 2) {
        desc += "entry \"k" + std::to_string(i) + "\" \"v" + std::to_string(i) + "\"\n";
    }
    build(desc, dir / "s");
    zol2_handle h = open_read("readonly:" + (dir / "s"));
    for (int i = 0; i < 1000; ++i) {
        std::string k = "k";  // not "k" + ...: GCC 12's -Wrestrict false positive at -O3
        k += std::to_string(i);
        // The datum points at the bytes of k and does not own them, so k has to stay alive and
        // unchanged until the fetch is done.
        datum key{reinterpret_cast<unsigned char *>(k.data()), static_cast<int32_t>(k.size())};
        zol2_err err = 0;
        datum *value = zol2_fetch(h, &key, &err);
        if (i % 2 == 0) {
            ASSERT_EQ(err, 0) << k;
            EXPECT_EQ(render(value), "\"v" + std::to_string(i) + "\"");
        } else {
            // A miss is reported both ways, by the code and by a null value; the value must not be
            // rendered in this branch.
            EXPECT_EQ(err, ZH_NOT_FOUND) << k;
            EXPECT_EQ(value, nullptr);
        }
    }
    zol2_close(h);
}

// A key deleted in the view is found, with err 0 and a value marked deleted. It neither falls
// through to the base's value nor reads as "no such key". Narrowing the scope changes just the key
// that exists in the base alone.
TEST(Fetch, ViewFirstThenBase) {
    scratch_dir dir;
    build(view_store_desc, dir / "v");
    struct {
        const char *key;
        const char *merged;
        const char *view_only;
    } cases[] = {
        {"a/base-only", "x:01", "no such key"},
        {"b/replaced", "\"view\"", "\"view\""},
        {"c/removed", "\"\" (deleted)", "\"\" (deleted)"},
        {"d/view-only", "x:deadbeef", "x:deadbeef"},
        {"e/nowhere", "no such key", "no such key"},
    };
    zol2_handle h = open_read("readonly:" + (dir / "v"));
    // The merged pass comes first because a new handle starts out merged, and the scope set for
    // the second pass stays in force on the same handle.
    for (bool scoped : {false, true}) {
        if (scoped) {
            ASSERT_EQ(zol2_set_view_scope(h, 0), 0);
        }
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.key) + (scoped ? " scoped" : " merged"));
            std::string k = c.key;
            datum key{reinterpret_cast<unsigned char *>(k.data()), static_cast<int32_t>(k.size())};
            zol2_err err = 0;
            datum *value = zol2_fetch(h, &key, &err);
            // An error is turned into its text, so that found values and misses can be compared as
            // strings from the same table column.
            EXPECT_EQ(err == 0 ? render(value) : std::string(nimr2str(err)),
                      scoped ? c.view_only : c.merged);
        }
    }
    zol2_close(h);
}

// Fetches go on from where the search before ended, so each order of keys
// meets another path: store order (a view's keys between base keys, runs of
// replaced base keys shorter and longer than the few entries tried ahead),
// the reverse, and strides across the store. Keys between the stored ones
// are fetched too; every answer must be the merged walk's.
TEST(Fetch, EveryOrderOfKeysOverAView) {
    scratch_dir dir;
    constexpr int keys = 600;
    auto key = [](int i) {
        char k[16];
        // Four digits with leading zeros make byte order equal to number order, so that walking
        // the numbers upwards really is store order.
        std::snprintf(k, sizeof k, "k%04d", i);
        return std::string(k);
    };
    // Base: the even keys. View: runs of 1 to 12 replaced base keys, with
    // view-only (odd) keys among them.
    std::vector<std::string> want(keys, "no such key");
    std::string desc = "kind kv\n";
    for (int i = 0; i < keys; i += 2) {
        desc += "entry \"" + key(i) + "\" \"b" + std::to_string(i) + "\"\n";
        want[static_cast<size_t>(i)] = "\"b" + std::to_string(i) + "\"";
    }
    desc += "view\n";
    // Stays even, because each step added to it is even, so the runs land on base keys. A run of 1
    // at 10 replaces key 10 and moves to 12; key 13 is then added by the view, and the gap 2 * (1
    // + 3) leads to 20 for the next run. The last run ends by 256, well below the 600 keys; longer
    // runs must keep at + 1 inside want.
    int at = 10;
    for (int run : {1, 2, 3, 7, 8, 9, 12, 1, 5}) {
        for (int j = 0; j < run; ++j, at += 2) {
            desc += "entry \"" + key(at) + "\" \"v" + std::to_string(at) + "\"\n";
            want[static_cast<size_t>(at)] = "\"v" + std::to_string(at) + "\"";
        }
        // After an odd run the view gets a key of its own. It lies just past the next base key, so
        // the two sides take turns: replaced 10, base 12, view-only 13.
        if (run % 2 != 0) {
            desc += "entry \"" + key(at + 1) + "\" \"o" + std::to_string(at + 1) + "\"\n";
            want[static_cast<size_t>(at + 1)] = "\"o" + std::to_string(at + 1) + "\"";
        }
        at += 2 * (run + 3);
    }
    build(desc, dir / "v");
    struct {
        const char *name;
        int first;
        int step;
    } orders[] = {
        {"store order", 0, 1},       {"reverse", keys - 1, -1},     {"stride 37", 5, 37},
        {"store order again", 0, 1}, {"stride -11", keys - 3, -11},
    };
    // One handle serves all the orders, so each begins from where the one before left its search,
    // not from a fresh state.
    zol2_handle h = open_read("readonly:" + (dir / "v"));
    for (const auto &o : orders) {
        SCOPED_TRACE(o.name);
        std::string seen;
        std::string expected;
        // The steps 37 and -11 share no factor with 600, so keys steps visit each key exactly
        // once. The second % is for negative steps: from 0 with step -1, -1 % 600 is -1 in C++,
        // and adding 600 brings it to 599.
        for (int n = 0, i = o.first; n < keys; ++n, i = ((i + o.step) % keys + keys) % keys) {
            std::string k = key(i);
            datum d{reinterpret_cast<unsigned char *>(k.data()), static_cast<int32_t>(k.size())};
            zol2_err err = 0;
            datum *value = zol2_fetch(h, &d, &err);
            seen += k + " " + (err == 0 ? render(value) : std::string(nimr2str(err))) + "\n";
            expected += k + " " + want[static_cast<size_t>(i)] + "\n";
        }
        EXPECT_EQ(seen, expected);
    }
    zol2_close(h);
}

// Key and value are read before the fetch and rendered after it, so their memory must survive a
// fetch of another entry.
TEST(Fetch, LeavesTheCurrentEntryAlone) {
    scratch_dir dir;
    build("kind kv\nentry \"a\" \"1\"\nentry \"b\" \"2\"\n", dir / "s");
    zol2_handle h = open_read("readonly:" + (dir / "s"));
    loc_status status = 0;
    ASSERT_EQ(zol2_move2location(&h, 1, LOC_FIRST, &status), 0);
    zol2_err err = 0;
    datum *key = zol2_getkey(h, &err);
    datum *value = zol2_getvalue(h, &err);
    std::string b = "b";
    datum other{reinterpret_cast<unsigned char *>(b.data()), 1};
    datum *fetched = zol2_fetch(h, &other, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(render(fetched), "\"2\"");
    EXPECT_EQ(render(key) + render(value), "\"a\"\"1\"");
    // Moves from "a" to "b". Had the fetch shifted the position to "b", this step would have run
    // into the end of the store.
    ASSERT_EQ(zol2_move2location(&h, 1, LOC_NEXT, &status), 0);
    EXPECT_EQ(render(zol2_getkey(h, &err)), "\"b\"");
    zol2_close(h);
}

// Every operation's answer to a handle it does not know.
TEST(Handles, UnknownClosedAndExhausted) {
    scratch_dir dir;
    build("kind kv\nentry \"a\" \"1\"\n", dir / "s");
    // A number that was valid once and is not any more. Nothing may be opened between this close
    // and the end of the loop, since slots are reused and the number could then name a live store.
    zol2_handle closed = open_read("readonly:" + (dir / "s"));
    ASSERT_EQ(zol2_close(closed), 0);
    for (zol2_handle h : {zol2_handle{0}, closed, zol2_handle{0xFFFFFFFFu}}) {
        SCOPED_TRACE(h);
        zol2_err err = 0;
        loc_status status = 0;
        store_params params{};
        uint32_t version = 0;
        datum value{};
        datum key{nullptr, 0};
        EXPECT_EQ(zol2_close(h), ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_set_view_scope(h, 0), ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_get_params(h, &params), ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_move2location(&h, 1, LOC_FIRST, &status), ZH_BAD_HANDLE);
        // The failure shows up twice, as the return value and in the status of the handle that was
        // passed in.
        EXPECT_EQ(status, ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_getkey(h, &err), nullptr);
        EXPECT_EQ(err, ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_getvalue(h, &err), nullptr);
        EXPECT_EQ(err, ZH_BAD_HANDLE);
        EXPECT_EQ(zol2_fetch(h, &key, &err), nullptr);
        EXPECT_EQ(err, ZH_BAD_HANDLE);
        EXPECT_EQ(lrux_view_ver_move2loc(h, LOC_FIRST, &key, &version, &value), ZH_BAD_HANDLE);
    }

    zol2_handle h = open_read("readonly:" + (dir / "s"));
    zol2_err err = 0;
    loc_status status = 0;
    // A freshly opened handle stands on no entry, so reading a key or going to the next one fails
    // until LOC_FIRST has been used.
    EXPECT_EQ(zol2_getkey(h, &err), nullptr);
    EXPECT_EQ(err, ZH_NOT_POSITIONED);
    EXPECT_EQ(zol2_move2location(&h, 1, LOC_NEXT, &status), ZH_NOT_POSITIONED);
    EXPECT_EQ(zol2_move2location(&h, 1, 2, &status), ZH_BAD_MODE);
    EXPECT_EQ(zol2_move2location(&h, 0, LOC_FIRST, &status), ZH_BAD_ARG);
    ASSERT_EQ(zol2_move2location(&h, 1, LOC_FIRST, &status), 0);
    // The store has one entry, so the first LOC_NEXT already reaches the end. The handle then
    // stays there: another LOC_NEXT and a key read both answer ZH_END, not ZH_NOT_POSITIONED.
    EXPECT_EQ(zol2_move2location(&h, 1, LOC_NEXT, &status), ZH_END);
    EXPECT_EQ(status, ZH_END);
    EXPECT_EQ(zol2_move2location(&h, 1, LOC_NEXT, &status), ZH_END);
    EXPECT_EQ(zol2_getkey(h, &err), nullptr);
    EXPECT_EQ(err, ZH_END);
    EXPECT_EQ(zol2_open(("readonly:" + (dir / "s")).c_str(), 7, 1234, nullptr, nullptr, &err), 0u);
    EXPECT_EQ(err, ZH_BAD_MODE);
    zol2_close(h);
}

// Opens the same store until the library refuses, which shows that the limit is reported as
// ZH_TOO_MANY and that handle 0 is not given out for an open store.
TEST(Handles, TableIsFiniteAndSlotsAreReused) {
    scratch_dir dir;
    build("kind kv\n", dir / "s");
    std::string uri = "readonly:" + (dir / "s");
    std::set<zol2_handle> open;
    zol2_err err = 0;
    while (true) {
        zol2_handle h = zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
        if (h == 0) {
            break;
        }
        ASSERT_TRUE(open.insert(h).second) << "handle " << h << " given twice";
        // Stops the loop if the table turned out to have no limit, which would otherwise keep the
        // test running on and on.
        ASSERT_LT(open.size(), 100000u);
    }
    EXPECT_EQ(err, ZH_TOO_MANY);
    EXPECT_EQ(open.count(0), 0u);
    zol2_handle first = *open.begin();
    ASSERT_EQ(zol2_close(first), 0);
    // With the table full but for one slot, the next open has to take that slot and gives back the
    // same number. The set still holds it, so the closing loop below covers this handle too.
    EXPECT_EQ(zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err), first);
    for (zol2_handle h : open) {
        EXPECT_EQ(zol2_close(h), 0);
    }
}

// Versions come out in ascending order whatever order they were described in: 7 and 1 become 1 and
// 7. They compare as unsigned numbers; as signed ones, 2147483649 would be negative and come
// before 2. A key without versions still appears, with an empty list.
TEST(Versions, EveryVersionOfEveryKey) {
    scratch_dir dir;
    build(unordered_versions_rux_desc, dir / "r");
    zol2_handle h = open_rux("readonly:" + (dir / "r"));
    EXPECT_EQ(walk_versions(h),
              "key \"alpha\"\n  1 \"one\"\n  7 x:0102\n  end: no more versions\n"
              "key \"gone\"\n  3 \"old\"\n  4 \"\" (deleted)\n  end: no more versions\n"
              "key \"no-versions\"\n  end: no more versions\n"
              "key \"zeta\"\n  5 \"z\"\n  end: no more versions\n"
              "key x:ff00\n  2 x:80\n  2147483649 \"\" (deleted)\n  end: no more versions\n"
              "end: end of store\n");
    zol2_close(h);
}

TEST(Versions, TokensKeysLookedUpAndMisuse) {
    scratch_dir dir;
    build(unordered_versions_rux_desc, dir / "r");
    std::string uri = "readonly:" + (dir / "r");
    zol2_err err = 0;
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
    ASSERT_EQ(err, 0);
    // Both numbers lie above the largest signed 32-bit value, so they would come back wrong if
    // they were treated as signed on the way.
    EXPECT_EQ(token, 4294967290u);
    EXPECT_EQ(commit, 2147483649u);

    uint32_t version = 0;
    datum value{};
    std::string alpha = "alpha";
    datum key{reinterpret_cast<unsigned char *>(alpha.data()), 5};
    // Not positioned on any key: the key is looked up.
    ASSERT_EQ(lrux_view_ver_move2loc(h, LOC_FIRST, &key, &version, &value), 0);
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(lrux_view_ver_move2loc(h, LOC_NEXT, &key, &version, &value), 0);
    EXPECT_EQ(version, 7u);
    // Running out of versions is a lasting state: asking again gives the same code and does not
    // wrap around to the first version.
    EXPECT_EQ(lrux_view_ver_move2loc(h, LOC_NEXT, &key, &version, &value), ZH_NO_VERSIONS);
    EXPECT_EQ(lrux_view_ver_move2loc(h, LOC_NEXT, &key, &version, &value), ZH_NO_VERSIONS);
    EXPECT_EQ(lrux_view_ver_move2loc(h, 2, &key, &version, &value), ZH_BAD_MODE);
    std::string other = "nope";
    datum missing{reinterpret_cast<unsigned char *>(other.data()), 4};
    // A failed lookup also drops the position held before. That is why the LOC_NEXT on "alpha"
    // right after it answers ZH_NOT_POSITIONED, although that key was being read a moment ago.
    EXPECT_EQ(lrux_view_ver_move2loc(h, LOC_FIRST, &missing, &version, &value), ZH_NOT_FOUND);
    EXPECT_EQ(lrux_view_ver_move2loc(h, LOC_NEXT, &key, &version, &value), ZH_NOT_POSITIONED);
    // Versioned stores do not answer the plain value calls; their values are reached through
    // lrux_view_ver_move2loc.
    EXPECT_EQ(zol2_getvalue(h, &err), nullptr);
    EXPECT_EQ(err, ZH_NOT_KV);
    EXPECT_EQ(zol2_fetch(h, &key, &err), nullptr);
    EXPECT_EQ(err, ZH_NOT_KV);
    zol2_close(h);

    // Each family opens only its own stores.
    build("kind kv\n", dir / "kv");
    std::string kv = "readonly:" + (dir / "kv");
    EXPECT_EQ(zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err), 0u);
    EXPECT_EQ(err, ZH_NOT_KV);
    // Cleared because it still holds ZH_NOT_KV from the open above.
    err = 0;
    EXPECT_EQ(zol2_rux_open(kv.c_str(), 0, 1, 0, &token, &commit, &err), 0u);
    EXPECT_EQ(err, ZH_NOT_RUX);
    EXPECT_EQ(rux_open(kv.c_str(), 1, 0, 0, 0), ZH_NOT_RUX);
    zol2_handle kvh = open_read(kv);
    EXPECT_EQ(lrux_view_ver_move2loc(kvh, LOC_FIRST, &key, &version, &value), ZH_NOT_RUX);
    zol2_close(kvh);
}

// The newest version decides alone. If it is deleted the key is left out, with no falling back to
// an older live one: x:ff00 has a live version 2 but is hidden by its deletion at 2147483649. With
// "gone" deleted and "no-versions" empty, only "alpha" (version 7) and "zeta" remain.
TEST(Merged, NewestLiveVersionPerKey) {
    scratch_dir dir;
    build(unordered_versions_rux_desc, dir / "r");
    build("kind rux5\ntoken 3 2\nkey \"k\"\nversion 1 deleted\nversion 2 x:fe\n", dir / "r5");
    build("kind rux4\nkey \"k\"\nversion 1 \"x\"\nversion 2 deleted\n", dir / "none");
    std::string uri = "nonvolatile:" + (dir / "r");
    std::string uri5 = "readonly:" + (dir / "r5");
    std::string none = "readonly:" + (dir / "none");
    // These calls know a store by its URI and not by a handle, so each URI has to be opened before
    // its iterator is set up.
    ASSERT_EQ(rux_open(uri.c_str(), 1, 0, 0, 0), 0);
    ASSERT_EQ(rux_open(uri5.c_str(), 1, 0, 0, 0), 0);
    ASSERT_EQ(rux_open(none.c_str(), 1, 0, 0, 0), 0);
    for (const std::string &u : {uri, uri5, none}) {
        EXPECT_EQ(rux_iterator_init(u.c_str(), 1), 0);
    }
    // Interleaved: each URI keeps its own position.
    datum *key = nullptr;
    datum *value = nullptr;
    ASSERT_EQ(rux_getkey(uri.c_str(), &key, &value), 0);
    EXPECT_EQ(render(key) + " " + render(value), "\"alpha\" x:0102");
    // Walks another store to its end while the first is still on "alpha". The next call on the
    // first URI must go on to "zeta" all the same.
    EXPECT_EQ(walk_merged(uri5.c_str()), "\"k\" x:fe\nend: end of store\n");
    ASSERT_EQ(rux_getnext(uri.c_str(), &key, &value), 0);
    EXPECT_EQ(render(key) + " " + render(value), "\"zeta\" \"z\"");
    EXPECT_EQ(rux_getnext(uri.c_str(), &key, &value), ZH_END);
    EXPECT_EQ(walk_merged(none.c_str()), "end: end of store\n");
    // Opening again starts over.
    ASSERT_EQ(rux_open(uri.c_str(), 1, 0, 0, 0), 0);
    EXPECT_EQ(walk_merged(uri.c_str()), "\"alpha\" x:0102\n\"zeta\" \"z\"\nend: end of store\n");

    std::string never = "readonly:" + (dir / "never-opened");
    // The file is missing as well, yet the answer is ZH_NOT_OPEN: these calls go by what has been
    // opened. It takes rux_open, tried last, to report ZH_NO_STORE.
    EXPECT_EQ(rux_iterator_init(never.c_str(), 1), ZH_NOT_OPEN);
    EXPECT_EQ(rux_getkey(never.c_str(), &key, &value), ZH_NOT_OPEN);
    EXPECT_EQ(rux_getnext(never.c_str(), &key, &value), ZH_NOT_OPEN);
    EXPECT_EQ(rux_open(never.c_str(), 1, 0, 0, 0), ZH_NO_STORE);
}

// Which flags the library's descriptor for path was opened with; -1 if none.
int open_flags_of(const std::string &path) {
    char real[4096];
    // The links in /proc hold resolved paths, so the path has to be resolved too before the two
    // can be compared as text.
    if (::realpath(path.c_str(), real) == nullptr) {
        return -1;
    }
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not end the text with a zero byte; one byte is kept free for it and filled
        // in below. Descriptor numbers that are not in use make it fail and are passed over.
        ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n <= 0) {
            continue;
        }
        link[n] = '\0';
        if (std::string(link) != real) {
            continue;
        }
        std::FILE *f = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "r");
        if (f == nullptr) {
            return -1;
        }
        char line[256];
        int flags = -1;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned octal = 0;
            // The kernel prints the flags in octal, hence %o. Lines that do not begin with
            // "flags:" leave the value as it was.
            if (std::sscanf(line, "flags: %o", &octal) == 1) {
                flags = static_cast<int>(octal);
            }
        }
        std::fclose(f);
        return flags;
    }
    return -1;
}

// Mode 0444 alone would prove little when the suite runs as root, whom mode bits do not stop from
// opening a file for writing. So the flags of the open descriptor are looked at as well, and
// bytes, times and mode are compared at the end.
TEST(ReadOnly, ModeFourFourFourAndDescriptorsOpenedReadOnly) {
    scratch_dir dir;
    std::string path = dir / "s";
    build(view_store_desc, path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    std::vector<unsigned char> before = read_bytes(path);
    struct stat st_before {};
    ASSERT_EQ(::stat(path.c_str(), &st_before), 0);

    for (const char *prefix : {"readonly:", "nonvolatile:", "volatile:"}) {
        SCOPED_TRACE(prefix);
        zol2_handle h = open_read(prefix + path);
        int flags = open_flags_of(path);
        // Tells a missing descriptor from one with the wrong mode. It also means the library keeps
        // the file open for as long as the handle lives.
        ASSERT_NE(flags, -1);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        walk(h);
        std::string k = "b/replaced";
        datum key{reinterpret_cast<unsigned char *>(k.data()), static_cast<int32_t>(k.size())};
        zol2_err err = 0;
        EXPECT_NE(zol2_fetch(h, &key, &err), nullptr);
        zol2_close(h);
        EXPECT_EQ(open_flags_of(path), -1) << "descriptor left open";
    }
    scratch_dir rdir;
    std::string rpath = rdir / "r";
    build(unordered_versions_rux_desc, rpath);
    ASSERT_EQ(::chmod(rpath.c_str(), 0444), 0);
    std::string ruri = "readonly:" + rpath;
    ASSERT_EQ(rux_open(ruri.c_str(), 1, 0, 0, 0), 0);
    // Needs no separate check for -1: all bits of -1 are set, so masking it gives 3 on Linux,
    // which is not O_RDONLY (0), and the test fails as it should.
    EXPECT_EQ(open_flags_of(rpath) & O_ACCMODE, O_RDONLY);

    struct stat st_after {};
    ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
    EXPECT_EQ(read_bytes(path), before);
    // Equal bytes would not show a rewrite with the same content; the modification time, compared
    // down to the nanosecond, does.
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    // The mask drops the file type bits that st_mode also holds and keeps the permission bits.
    EXPECT_EQ(st_after.st_mode & 07777, 0444u);
}

TEST(Texts, DistinctShortAndNeverNull) {
    std::set<std::string> seen;
    // Relies on the codes being consecutive from ZH_BAD_NAME to ZH_LAST. A new code in that range
    // that has no text of its own fails here, through either the "unknown" check or the one for
    // shared texts.
    for (zol2_err code = ZH_BAD_NAME; code <= ZH_LAST; ++code) {
        std::string text = nimr2str(code);
        EXPECT_FALSE(text.empty()) << code;
        // Short enough to end a console line after a store name.
        EXPECT_LE(text.size(), 40u) << text;
        EXPECT_EQ(text.find("unknown"), std::string::npos) << code;
        for (char c : text) {
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
        }
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
    }
    // These texts are fixed word for word because the expected walks in the tests above contain
    // them, as in "end: end of store" and "end: no more versions".
    EXPECT_STREQ(nimr2str(ZH_NOT_VIEW), "not a view");
    EXPECT_STREQ(nimr2str(ZH_END), "end of store");
    EXPECT_STREQ(nimr2str(ZH_NO_VERSIONS), "no more versions");
    EXPECT_STREQ(nimr2str(0x1234), "unknown error 0x1234");
    // A negative code is printed as its unsigned 32-bit pattern, so -1 gives eight f digits.
    EXPECT_STREQ(nimr2str(-1), "unknown error 0xffffffff");
}

}  // namespace
