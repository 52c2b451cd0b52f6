// The re-fetch list when memory runs out: a key whose node or copy cannot be
// allocated is simply missing, the list stays whole, and nothing leaks.
// Linked with --wrap=malloc and --wrap=free so a case can fail one chosen
// allocation of the tool.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zol2dump.h"

extern "C" {
void *__real_malloc(size_t size);
void __real_free(void *p);

namespace {
// Counted only while the tool adds keys, failure armed or not.
bool counting = false;
int malloc_calls = 0;
int fail_at = 0;  // 0: never
int free_calls = 0;
}  // namespace

void *__wrap_malloc(size_t size) {
    if (counting && ++malloc_calls == fail_at) {
        return nullptr;
    }
    return __real_malloc(size);
}

void __wrap_free(void *p) {
    if (counting && p != nullptr) {
        ++free_calls;
    }
    __real_free(p);
}
}  // extern "C"

namespace {

std::vector<std::string> listed() {
    std::vector<std::string> keys;
    for (const key_node *n = head; n != nullptr; n = n->next) {
        keys.emplace_back(reinterpret_cast<const char *>(n->data), static_cast<size_t>(n->len));
        if (n->next == nullptr) {
            EXPECT_EQ(n, tail);
        }
    }
    return keys;
}

// The tool keeps its list until it exits; each case here starts a new one.
void drop_list() {
    while (head != nullptr) {
        key_node *next = head->next;
        free(head->data);
        free(head);
        head = next;
    }
    tail = nullptr;
}

TEST(FetchList, AllocationFailuresLeaveTheKeyOut) {
    struct {
        const char *label;
        int fail_at;  // allocations: node then copy, per key
        std::vector<std::string> keys;
        int frees;
    } cases[] = {
        {"nothing fails", 0, {"a", "bb", ""}, 0},
        {"first node", 1, {"bb", ""}, 0},
        {"copy of the second key: its node is released", 4, {"a", ""}, 1},
        {"node of the last key", 5, {"a", "bb"}, 0},
        {"copy of an empty key", 6, {"a", "bb"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        drop_list();
        malloc_calls = free_calls = 0;
        fail_at = c.fail_at;
        unsigned char a[] = {'a'};
        unsigned char bb[] = {'b', 'b'};
        datum keys[] = {{a, 1}, {bb, 2}, {a, 0}};
        counting = true;
        for (const datum &k : keys) {
            add_key2fetch_list(&k);
        }
        counting = false;
        EXPECT_EQ(listed(), c.keys);
        EXPECT_EQ(free_calls, c.frees);
    }
    drop_list();
}

}  // namespace
