// Creating stores: snapshot copies, their atomicity under failing file system
// calls, and loads into the volatile stores.
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host_codes.h"
#include "host_faults.h"
#include "nimr.h"
#include "store_desc.h"
#include "store_file.h"
#include "test_util.h"
#include "zol2.h"

using namespace zol2test;

namespace {

constexpr const char *view_desc = R"(kind kv
params 1 2 3 0x80000001
entry "a/base-only" x:01
entry "b/replaced" "base"
view
entry "b/replaced" "view"
deleted "c/removed"
)";

zol2_handle open_read(const std::string &uri) {
    zol2_err err = 0;
    zol2_handle h = zol2_open(uri.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    EXPECT_EQ(err, 0) << nimr2str(err);
    return h;
}

zol2_handle create(const std::string &uri, store_params params, zol2_err *err) {
    return zol2_open(uri.c_str(), ZOL2_OPEN_CREATE, 1234, nullptr, &params, err);
}

zol2_handle open_any(const std::string &uri) {
    zol2_err err = 0;
    uint32_t token = 0;
    uint32_t commit = 0;
    zol2_handle h = zol2_rux_open(uri.c_str(), 0, 1, 0, &token, &commit, &err);
    return err == 0 ? h : open_read(uri);
}

// A snapshot is the store itself, not a walk of it: a view keeps its base,
// deleted entries stay, a shared-database store keeps every version and its
// tokens, whatever scope the source handle has.
TEST(Snapshot, CopiesTheWholeStoreOfEveryKind) {
    const std::string view_printed =
        "kind kv\nparams 1 2 3 0x80000001\nentry \"a/base-only\" x:01\n"
        "entry \"b/replaced\" \"base\"\nview\nentry \"b/replaced\" \"view\"\n"
        "deleted \"c/removed\"\nend 4\n";
    struct {
        const char *name;
        std::string desc;
        const char *prefix;  // of the target
        bool scope_view;
        std::string printed;
    } cases[] = {
        {"kv", "kind kv\nparams 9 8 7 6\nentry \"\" x:\nentry x:00ff fill:100:00\ndeleted \"d\"\n",
         "nonvolatile:", false,
         "kind kv\nparams 9 8 7 6\nentry \"\" \"\"\nentry x:00ff fill:100:00\ndeleted \"d\"\nend "
         "3\n"},
        {"volatile", "kind volatile\nentry \"k\" \"v\"\ndeleted \"x\"\n", "volatile:", false,
         "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"v\"\ndeleted \"x\"\nend 2\n"},
        {"view", view_desc, "nonvolatile:", false, view_printed},
        {"view, source under scope 0", view_desc, "nonvolatile:", true, view_printed},
        {"view without entries of its own", "kind kv\nentry \"a\" \"b\"\nview\n", "nonvolatile:",
         false, "kind kv\nparams 8 32 0x1e0000 0\nentry \"a\" \"b\"\nview\nend 1\n"},
        {"rux4",
         "kind rux4\ntoken 7 0xfffffffe\nkey \"none\"\nkey \"one\"\nversion 5 \"v5\"\n"
         "key \"three\"\nversion 1 x:01\nversion 2 deleted\nversion 3000000000 \"\"\n",
         "nonvolatile:", false,
         "kind rux4\nparams 8 32 0x1e0000 0\ntoken 7 4294967294\nkey \"none\"\nkey \"one\"\n"
         "version 5 \"v5\"\nkey \"three\"\nversion 1 x:01\nversion 2 deleted\n"
         "version 3000000000 \"\"\nend 7\n"},
        {"rux5 into a volatile name", "kind rux5\ntoken 1 2\nkey \"k\"\nversion 9 deleted\n",
         "volatile:", false,
         "kind rux5\nparams 8 32 0x1e0000 0\ntoken 1 2\nkey \"k\"\nversion 9 deleted\nend 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.desc, dir / "src");
        ASSERT_EQ(printed(dir / "src"), c.printed);
        zol2_handle src = open_any("readonly:" + (dir / "src"));
        if (c.scope_view) {
            ASSERT_EQ(zol2_set_view_scope(src, 0), 0);
        }
        ASSERT_EQ(snapshot_copy(src, c.prefix + (dir / "copy")), 0);
        zol2_close(src);
        EXPECT_EQ(printed(dir / "copy"), c.printed);
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"copy", "src"}));
    }
}

TEST(Snapshot, TargetsThatAreRefused) {
    scratch_dir dir;
    build(view_desc, dir / "src");
    zol2_handle src = open_read("readonly:" + (dir / "src"));
    store_params params{{8, 32, 0x1E0000, 0}};
    zol2_err err = 0;

    EXPECT_EQ(create("nonvolatile:" + (dir / "src"), params, &err), 0u);
    EXPECT_EQ(err, ZH_EXISTS);
    EXPECT_EQ(create("readonly:" + (dir / "new"), params, &err), 0u);
    EXPECT_EQ(err, ZH_READ_ONLY);
    EXPECT_EQ(create("elsewhere:" + (dir / "new"), params, &err), 0u);
    EXPECT_EQ(err, ZH_BAD_NAME);
    EXPECT_EQ(zol2_open(("nonvolatile:" + (dir / "new")).c_str(), ZOL2_OPEN_CREATE, 1234, nullptr,
                        nullptr, &err),
              0u);
    EXPECT_EQ(err, ZH_BAD_ARG);
    EXPECT_EQ(zol2_snapshot(src, 0), ZH_NO_TARGET);
    EXPECT_EQ(zol2_snapshot(src, src), ZH_NOT_NEW);

    // A created store is no source; the refused copy abandons the target.
    zol2_handle abandoned = create("nonvolatile:" + (dir / "abandoned"), params, &err);
    ASSERT_EQ(err, 0);
    zol2_err read_err = 0;
    EXPECT_EQ(zol2_getkey(abandoned, &read_err), nullptr);
    EXPECT_EQ(read_err, ZH_BAD_HANDLE);
    EXPECT_EQ(zol2_snapshot(abandoned, abandoned), ZH_BAD_HANDLE);
    EXPECT_EQ(zol2_snapshot(src, abandoned), ZH_NOT_NEW);
    EXPECT_EQ(zol2_close(abandoned), 0);

    zol2_handle dst = create("nonvolatile:" + (dir / "new"), params, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(zol2_snapshot(src, dst), 0);
    EXPECT_EQ(zol2_snapshot(src, dst), ZH_NOT_NEW);
    EXPECT_EQ(zol2_close(dst), 0);

    zol2_handle in_missing_dir = create("nonvolatile:" + (dir / "no/such"), params, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(zol2_snapshot(src, in_missing_dir), ZH_NO_DIR);
    EXPECT_EQ(zol2_close(in_missing_dir), 0);

    zol2_close(src);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"new", "src"}));
}

// A target made by someone else between the open and the copy is kept.
TEST(Snapshot, NeverReplacesATargetThatAppearedMeanwhile) {
    scratch_dir dir;
    build(view_desc, dir / "src");
    zol2_handle src = open_read("readonly:" + (dir / "src"));
    store_params params{{8, 32, 0x1E0000, 0}};
    zol2_err err = 0;
    zol2_handle dst = create("nonvolatile:" + (dir / "t"), params, &err);
    ASSERT_EQ(err, 0);
    write_file(dir / "t", "mine");
    EXPECT_EQ(zol2_snapshot(src, dst), ZH_EXISTS);
    EXPECT_EQ(zol2_close(dst), 0);
    zol2_close(src);
    EXPECT_EQ(read_file(dir / "t"), "mine");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"src", "t"}));
}

TEST(Snapshot, ClosingAnUnfilledTargetCommitsItEmpty) {
    scratch_dir dir;
    store_params params{{5, 6, 7, 8}};
    zol2_err err = 0;
    zol2_handle kv = create("nonvolatile:" + (dir / "kv"), params, &err);
    ASSERT_EQ(err, 0);
    zol2_handle vol = create("volatile:" + (dir / "vol"), params, &err);
    ASSERT_EQ(err, 0);
    store_params got{};
    ASSERT_EQ(zol2_get_params(kv, &got), 0);
    EXPECT_EQ(got.word[2], 7u);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{})
        << "nothing exists before the close";
    EXPECT_EQ(zol2_close(kv), 0);
    EXPECT_EQ(zol2_close(vol), 0);
    EXPECT_EQ(printed(dir / "kv"), "kind kv\nparams 5 6 7 8\nend 0\n");
    EXPECT_EQ(printed(dir / "vol"), "kind volatile\nparams 5 6 7 8\nend 0\n");
}

// A copy is all or nothing: damage anywhere it reads, a key repeated or out
// of order in an index, or versions out of order, fail it with nothing left.
TEST(Snapshot, ADamagedSourceLeavesNothing) {
    using zol2host::put64;
    // The u64 at pos, as a position in the file's bytes.
    auto at = [](const std::vector<unsigned char> &b, size_t pos) {
        return static_cast<size_t>(zol2host::get64(&b[pos]));
    };
    // Swaps index entries i and j of the index of n entries at `index`, and
    // makes its checksums match again.
    auto swap_entries = [&](std::vector<unsigned char> &b, size_t index, size_t n, size_t i,
                            size_t j) {
        size_t x = at(b, index + 8 * i);
        put64(&b[index + 8 * i], at(b, index + 8 * j));
        put64(&b[index + 8 * j], x);
        zol2host::seal_index(&b[index], n);
    };
    const std::string rux =
        "kind rux4\nkey \"a\"\nversion 1 x:01\nversion 2 x:02\nkey \"b\"\nend 4\n";
    struct {
        const char *name;
        std::string desc;
        std::function<void(std::vector<unsigned char> &)> damage;
        zol2_err code;
    } cases[] = {
        {"value", view_desc, [](std::vector<unsigned char> &b) { b[find_unique(b, "view")] ^= 1; },
         ZH_VALUE_CRC},
        {"index group", view_desc, [&](std::vector<unsigned char> &b) { b[at(b, 48) + 3] ^= 1; },
         ZH_INDEX_CRC},
        {"index order", view_desc,
         [&](std::vector<unsigned char> &b) { swap_entries(b, at(b, 48), 2, 0, 1); },
         ZH_INDEX_ORDER},
        {"view index entry repeated", view_desc,
         [&](std::vector<unsigned char> &b) {
             size_t view = at(b, 64);
             put64(&b[view + 8], at(b, view));
             zol2host::seal_index(&b[view], 2);
         },
         ZH_INDEX_ORDER},
        {"keys out of order", rux,
         [&](std::vector<unsigned char> &b) { swap_entries(b, at(b, 48), 2, 0, 1); },
         ZH_INDEX_ORDER},
        {"versions out of order", rux,
         [&](std::vector<unsigned char> &b) {
             size_t key = at(b, at(b, 48));
             swap_entries(b, at(b, key + 24), 2, 0, 1);
         },
         ZH_INDEX_ORDER},
        // Key "b" naming the versions of "a", checksums matching: copied,
        // it would hold them twice.
        {"second key sharing the first key's versions", rux,
         [&](std::vector<unsigned char> &b) {
             size_t a = at(b, at(b, 48));
             size_t k = at(b, at(b, 48) + 8);
             std::copy(&b[a + 20], &b[a + 32], &b[k + 20]);  // version count and index
             zol2host::put32(&b[k + 32], zol2host::checksum(&b[k], 32));
         },
         ZH_VERSION_CRC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(c.desc, dir / "src");
        std::vector<unsigned char> b = read_bytes(dir / "src");
        c.damage(b);
        write_bytes(dir / "src", b);
        zol2_handle src = open_any("readonly:" + (dir / "src"));
        EXPECT_EQ(snapshot_copy(src, "nonvolatile:" + (dir / "copy")), c.code);
        zol2_close(src);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"});
    }
}

// The library's file calls fail one at a time, through the fault switch.
class IoFailure : public ::testing::Test {
   protected:
    zol2test::host_faults installed;
};

// Each step of a copy fails in turn, every call of it once; whatever fails,
// the copy reports it and leaves neither a target nor a temporary file.
TEST_F(IoFailure, EveryStepOfACopy) {
    std::string desc = "kind kv\n";
    // Enough to need several buffered writes and two index blocks.
    for (int i = 0; i < 700; ++i) {
        desc += "entry \"key" + std::to_string(i) + "\" fill:200:" + (i % 2 ? "aa" : "bb") + "\n";
    }
    scratch_dir dir;
    build(desc, dir / "src");
    std::string expected = printed(dir / "src");
    zol2_handle src = open_read("readonly:" + (dir / "src"));
    int failures = 0;
    for (const char *call : zol2test::host_io_calls) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(call) + " call " + std::to_string(at));
            ASSERT_LT(at, 10000);
            faults().arm(call, at);
            zol2_err err = snapshot_copy(src, "nonvolatile:" + (dir / "copy"));
            bool failed = faults().fired();
            faults().off();
            if (!failed) {
                // Past the last call of this step: the copy went through.
                ASSERT_EQ(err, 0) << nimr2str(err);
                EXPECT_EQ(printed(dir / "copy"), expected);
                ASSERT_EQ(::unlink((dir / "copy").c_str()), 0);
                break;
            }
            ++failures;
            EXPECT_NE(err, 0);
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"src"});
        }
    }
    zol2_close(src);
    // Creating, writing (more than one call), flushing file and directory,
    // linking, unlinking, opening the directory, closing: all were reached.
    EXPECT_GE(failures, 9);
}

// A load that fails part way leaves the older volatile store as it was and
// no temporary file in the volatile directory.
TEST_F(IoFailure, EveryStepOfALoad) {
    scratch_dir dir;
    std::string name = "zol2host-loadfail-" + std::to_string(::getpid());
    std::string shm = "/dev/shm/" + name;
    build("kind kv\nentry \"k\" \"new\"\n", dir / name);
    int failures = 0;
    for (const char *call : zol2test::host_io_calls) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(call) + " call " + std::to_string(at));
            ASSERT_LT(at, 1000);
            ::unlink(shm.c_str());
            build("kind volatile\nentry \"k\" \"old\"\n", shm);
            faults().arm(call, at);
            int32_t count = -1;
            zol2_err err = zol2_snapshot_all_file2kernel(dir.path().c_str(), &count);
            bool failed = faults().fired();
            // A rename before the failing call put the new store in place.
            bool after_rename =
                failed && faults().calls("rename") > (call == std::string("rename") ? 1 : 0);
            faults().off();
            std::string now = printed(shm);
            ::unlink(shm.c_str());
            // No temporary file of ours may be left in /dev/shm.
            EXPECT_EQ(temp_files_of("/dev/shm", ::getpid()), std::vector<std::string>{});
            if (!failed) {
                ASSERT_EQ(err, 0) << nimr2str(err);
                EXPECT_EQ(count, 1);
                EXPECT_EQ(now,
                          "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"new\"\nend 1\n");
                break;
            }
            ++failures;
            EXPECT_NE(err, 0);
            EXPECT_EQ(count, 0);
            // Before the rename the old store stands; after it (only the
            // directory flush is left to fail) the new one.
            const std::string older =
                "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"old\"\nend 1\n";
            const std::string newer =
                "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"new\"\nend 1\n";
            EXPECT_TRUE(now == older || (now == newer && after_rename)) << now;
        }
    }
    EXPECT_GE(failures, 6);
}

TEST(Load, StoreFilesIntoTheVolatileStores) {
    scratch_dir dir;
    std::string prefix = "zol2host-load-" + std::to_string(::getpid()) + "-";
    build("kind kv\nentry \"k\" \"file\"\n", dir / (prefix + "a"));
    build("kind rux5\ntoken 1 2\nkey \"r\"\nversion 3 x:01\n", dir / (prefix + "b"));
    build("kind kv\nentry \"hidden\" x:\n", dir / ("." + prefix + "c"));
    write_file(dir / (prefix + "junk"), "not a store");
    std::string shm_a = "/dev/shm/" + prefix + "a";
    std::string shm_b = "/dev/shm/" + prefix + "b";
    // An older volatile store of the same name is replaced.
    ::unlink(shm_a.c_str());
    build("kind volatile\nentry \"k\" \"old\"\n", shm_a);

    int32_t count = -5;
    EXPECT_EQ(zol2_snapshot_all_file2kernel(dir.path().c_str(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(printed(shm_a),
              "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"file\"\nend 1\n");
    EXPECT_EQ(printed(shm_b),
              "kind rux5\nparams 8 32 0x1e0000 0\ntoken 1 2\nkey \"r\"\nversion 3 x:01\nend 2\n");
    for (const char *name : {"c", "junk"}) {
        EXPECT_NE(::access(("/dev/shm/" + prefix + name).c_str(), F_OK), 0) << name;
        EXPECT_NE(::access(("/dev/shm/." + prefix + name).c_str(), F_OK), 0) << name;
    }
    ::unlink(shm_a.c_str());
    ::unlink(shm_b.c_str());

    count = 77;
    EXPECT_EQ(zol2_snapshot_all_file2kernel((dir / "missing").c_str(), &count), ZH_NO_DIR);
    EXPECT_EQ(count, 77);
    scratch_dir empty;
    EXPECT_EQ(zol2_snapshot_all_file2kernel(empty.path().c_str(), &count), 0);
    EXPECT_EQ(count, 0);
}

// A snapshot file that is cut off or damaged anywhere is refused before it
// replaces anything: the older volatile store stands, the other files still
// load, and the code and count tell the completion line what happened.
TEST(Load, ADamagedSnapshotNeverReplacesAGoodStore) {
    using bytes = std::vector<unsigned char>;
    std::string prefix = "zol2host-loaddmg-" + std::to_string(::getpid()) + "-";
    const char *desc =
        "kind kv\nentry \"k1\" \"new-one\"\nentry \"k2\" \"new-two\"\nentry \"k3\" \"new-3\"\n";
    auto index_at = [](const bytes &b) {
        return static_cast<size_t>(zol2host::get64(b.data() + 48));
    };
    struct {
        const char *name;
        std::function<void(bytes &)> damage;
        zol2_err code;
    } cases[] = {
        {"cut off", [](bytes &b) { b.resize(b.size() - 1); }, ZH_TRUNCATED},
        {"header byte", [](bytes &b) { b[20] ^= 1; }, ZH_HEADER_CRC},
        {"value byte", [](bytes &b) { b[find_unique(b, "new-two")] ^= 1; }, ZH_VALUE_CRC},
        {"key byte", [](bytes &b) { b[find_unique(b, "k3")] ^= 1; }, ZH_KEY_CRC},
        {"index entry", [&](bytes &b) { b[index_at(b) + 8] ^= 1; }, ZH_INDEX_CRC},
        {"index out of order",
         [&](bytes &b) {
             size_t at = index_at(b);
             for (size_t k = 0; k < 8; ++k) {
                 std::swap(b[at + k], b[at + 8 + k]);
             }
             zol2host::seal_index(b.data() + at, 3);
         },
         ZH_INDEX_ORDER},
    };
    const std::string older = "kind volatile\nparams 8 32 0x1e0000 0\nentry \"k\" \"old\"\nend 1\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        build(desc, dir / (prefix + "a"));
        build("kind kv\nentry \"z\" \"fine\"\nend 1\n", dir / (prefix + "b"));
        bytes b = read_bytes(dir / (prefix + "a"));
        c.damage(b);
        write_bytes(dir / (prefix + "a"), b);
        std::string shm_a = "/dev/shm/" + prefix + "a";
        std::string shm_b = "/dev/shm/" + prefix + "b";
        ::unlink(shm_a.c_str());
        build("kind volatile\nentry \"k\" \"old\"\n", shm_a);

        int32_t count = -1;
        EXPECT_EQ(zol2_snapshot_all_file2kernel(dir.path().c_str(), &count), c.code);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(printed(shm_a), older);
        EXPECT_EQ(printed(shm_b),
                  "kind volatile\nparams 8 32 0x1e0000 0\nentry \"z\" \"fine\"\nend 1\n");
        ::unlink(shm_a.c_str());
        ::unlink(shm_b.c_str());
    }
}

}  // namespace
