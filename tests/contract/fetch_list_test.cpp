// The re-fetch list when memory runs out: a key whose node or copy cannot be
// had is simply missing, the list stays whole, and a failed key holds on to
// nothing. Linked with --wrap=malloc and --wrap=free so a case can fail one
// chosen allocation of the tool and see that adding keys frees nothing.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zol2dump.h"

extern "C" {
void *__real_malloc(size_t size);
void __real_free(void *p);

namespace {
bool armed = false;  // count and fail only the tool's calls, not the test's
int malloc_calls = 0;
int granted = 0;
int fail_at = 0;  // 0: never
int free_calls = 0;
}  // namespace

void *__wrap_malloc(size_t size) {
    if (!armed) {
        return __real_malloc(size);
    }
    if (++malloc_calls == fail_at) {
        return nullptr;
    }
    ++granted;
    return __real_malloc(size);
}

void __wrap_free(void *p) {
    if (armed && p != nullptr) {
        ++free_calls;
    }
    __real_free(p);
}
}  // extern "C"

namespace {

// A key longer than a chunk, and how the list shows it.
const std::string long_key(70000, 'x');
const char long_label[] = "70000 x";

std::vector<std::string> listed() {
    std::vector<std::string> keys;
    for (const key_node *n = head; n != nullptr; n = n->next) {
        EXPECT_NE(n->data, nullptr);
        keys.emplace_back(reinterpret_cast<const char *>(n->data), static_cast<size_t>(n->len));
        if (keys.back() == long_key) {
            keys.back() = long_label;
        }
        if (n->next == nullptr) {
            EXPECT_EQ(n, tail);
        }
    }
    return keys;
}

// Lists the keys into a new list, failing allocation number fail (0: none).
void list_keys(const std::vector<std::string> &keys, int fail) {
    drop_fetch_list();
    malloc_calls = granted = free_calls = 0;
    fail_at = fail;
    armed = true;
    for (const std::string &k : keys) {
        datum d = {reinterpret_cast<unsigned char *>(const_cast<char *>(k.data())),
                   static_cast<int32_t>(k.size())};
        add_key2fetch_list(&d);
    }
    armed = false;
}

// Allocations into a new list: the first key takes a chunk for nodes and one
// for key bytes; a key longer than a chunk takes a chunk of its own; short
// keys after them fit in the chunks there are.
TEST(FetchList, AllocationFailuresLeaveTheKeyOut) {
    const std::vector<std::string> keys = {"a", long_key, "bb", ""};
    const std::string big = long_label;
    struct {
        const char *label;
        int fail_at;
        std::vector<std::string> keys;
    } cases[] = {
        {"nothing fails", 0, {"a", big, "bb", ""}},
        {"the first node", 1, {big, "bb", ""}},
        {"the copy of the first key", 2, {big, "bb", ""}},
        {"the copy of the long key", 3, {"a", "bb", ""}},
        {"no allocation left to fail", 4, {"a", big, "bb", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        list_keys(keys, c.fail_at);
        EXPECT_EQ(listed(), c.keys);
        EXPECT_EQ(free_calls, 0);
    }
    drop_fetch_list();
}

// A key whose copy fails leaves no node behind: exactly as many keys as fit
// in one chunk of nodes still fit there after the failure.
TEST(FetchList, FailedCopyTakesNoNode) {
    // Empty keys need no copy, so only node chunks are allocated.
    std::vector<std::string> empties(1, "");
    list_keys(empties, 0);
    ASSERT_EQ(granted, 1);
    while (granted == 1) {
        empties.push_back("");
        list_keys(empties, 0);
    }
    size_t per_chunk = empties.size() - 1;
    ASSERT_GT(per_chunk, 1u);

    std::vector<std::string> keys(1, "a");  // its copy is allocation 2
    keys.insert(keys.end(), per_chunk, "");
    list_keys(keys, 2);
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(free_calls, 0);
    EXPECT_EQ(listed(), std::vector<std::string>(per_chunk, ""));
    drop_fetch_list();
}

}  // namespace
