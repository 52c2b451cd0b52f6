// The re-fetch list: copies of the walk's live keys, each read back by key
// after the walk.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "out.h"
#include "zol2.h"
#include "zol2dump.h"

// A node goes to zol2_fetch as the key datum itself.
static_assert(offsetof(key_node, data) == offsetof(datum, data));
static_assert(offsetof(key_node, len) == offsetof(datum, len));

// The name the pass's messages start with.
static constexpr const char fetch_who[] = "fetch_zol2keys";

namespace {

// Nodes and key copies are carved from chunks instead of one malloc each:
// a list of 10^7 short keys would otherwise spend more on the allocator's
// headers and rounding than on the keys. Nodes and key bytes live in two
// separate chunk chains so the bytes need no padding. Each chunk starts with
// a link to the chunk before it, which keeps every chunk reachable and lets
// drop_fetch_list give them all back.
struct chunk_pool {
    unsigned char *chunk;  // newest chunk, or null
    size_t used;           // bytes of it taken, link included
    size_t size;           // its size
};

constexpr size_t chunk_bytes = size_t{64} * 1024;
// The link, rounded up so that the nodes after it stay aligned.
constexpr size_t link_bytes =
    (sizeof(unsigned char *) + alignof(key_node) - 1) / alignof(key_node) * alignof(key_node);
// A key longer than this gets a chunk of its own, so that it does not strand
// the rest of a shared one.
constexpr size_t own_chunk_above = chunk_bytes / 4;

chunk_pool nodes = {nullptr, 0, 0};
chunk_pool key_bytes = {nullptr, 0, 0};

unsigned char *chunk_link(const unsigned char *c) {
    unsigned char *prev = nullptr;
    memcpy(&prev, c, sizeof prev);
    return prev;
}

void set_chunk_link(unsigned char *c, unsigned char *prev) {
    memcpy(c, &prev, sizeof prev);
}

// Where the next n bytes of the pool go; grows the pool by a chunk if they do
// not fit. Nothing is taken until pool_take, so a key that fails half way
// leaves both pools as they were. Null if no chunk can be had.
unsigned char *pool_room(chunk_pool *p, size_t n) {
    if (n > own_chunk_above) {
        // Linked in behind the newest chunk, which stays the one to fill.
        auto *c = static_cast<unsigned char *>(malloc(link_bytes + n));
        if (c == nullptr) {
            return nullptr;
        }
        if (p->chunk == nullptr) {
            set_chunk_link(c, nullptr);
            p->chunk = c;
            p->used = p->size = link_bytes;
        } else {
            set_chunk_link(c, chunk_link(p->chunk));
            set_chunk_link(p->chunk, c);
        }
        return c + link_bytes;
    }
    if (p->chunk == nullptr || p->size - p->used < n) {
        auto *c = static_cast<unsigned char *>(malloc(chunk_bytes));
        if (c == nullptr) {
            return nullptr;
        }
        set_chunk_link(c, p->chunk);
        p->chunk = c;
        p->used = link_bytes;
        p->size = chunk_bytes;
    }
    return p->chunk + p->used;
}

void pool_take(chunk_pool *p, size_t n) {
    if (n <= own_chunk_above) {
        p->used += n;
    }
}

void pool_free(chunk_pool *p) {
    while (p->chunk != nullptr) {
        unsigned char *prev = chunk_link(p->chunk);
        free(p->chunk);
        p->chunk = prev;
    }
    p->used = p->size = 0;
}

// What an empty key's data points to: a fetch is handed a real address.
unsigned char empty_key[1];

// The pass numbers its keys one after the other, on two lines each.
out_counter key_no_digits = OUT_COUNTER_INIT;

// printf("%s: printing key %d\n", fetch_who, n)
void print_fetch_head(int32_t n) {
    size_t room = 0;
    char *o = out_reserve(sizeof fetch_who + sizeof ": printing key \n" + OUT_COUNT_CHARS, &room);
    o = out_put_fixed(o, fetch_who);
    o = out_put_fixed(o, ": printing key ");
    o = out_put_count(&key_no_digits, o, n);
    *o++ = '\n';
    out_commit(o);
}

// printf("key #%d: keysiz %d val siz %d\n", n, key_len, value_len)
void print_fetch_sizes(int32_t n, int32_t key_len, int32_t value_len) {
    size_t room = 0;
    char *o = out_reserve(
        sizeof "key #: keysiz  val siz \n" + OUT_COUNT_CHARS + 2 * size_t{OUT_I32_CHARS}, &room);
    o = out_put_fixed(o, "key #");
    o = out_put_count(&key_no_digits, o, n);
    o = out_put_fixed(o, ": keysiz ");
    o = out_put_i32(o, key_len);
    o = out_put_fixed(o, " val siz ");
    o = out_put_i32(o, value_len);
    *o++ = '\n';
    out_commit(o);
}

}  // namespace

extern "C" {

key_node *head = nullptr;
key_node *tail = nullptr;

int32_t add_key2fetch_list(const datum *key) {
    if (key->len < 0) {
        return -1;  // deleted keys have nothing to fetch
    }
    auto *node = reinterpret_cast<key_node *>(pool_room(&nodes, sizeof(key_node)));
    if (node == nullptr) {
        return -1;
    }
    size_t n = static_cast<size_t>(key->len);
    unsigned char *copy = n > 0 ? pool_room(&key_bytes, n) : empty_key;
    if (copy == nullptr) {
        return -1;  // the node was never taken: the list is unchanged
    }
    pool_take(&nodes, sizeof(key_node));
    if (n > 0) {
        memcpy(copy, key->data, n);
        pool_take(&key_bytes, n);
    }
    node->data = copy;
    node->len = key->len;
    node->next = nullptr;
    if (head == nullptr) {
        head = node;
    } else {
        tail->next = node;
    }
    tail = node;
    return 0;
}

void drop_fetch_list(void) {
    pool_free(&nodes);
    pool_free(&key_bytes);
    head = nullptr;
    tail = nullptr;
}

int32_t fetch_zol2keys(void) {
    zol2_err err = 0;
    zol2_handle handle = open_by_uri(fetch_who, uri, &err);
    if (err != 0) {
        return err;
    }
    int32_t n = 1;
    for (key_node *node = head; node != nullptr; node = node->next) {
        print_fetch_head(n);
        print_key(node->data, node->len);
        datum *value = zol2_fetch(handle, reinterpret_cast<const datum *>(node), &err);
        // The size line reads only the length: no byte of the value.
        if (err == 0 && null_record(value, 0) == 0) {
            print_fetch_sizes(n, node->len, value->len);
        }
        n++;
    }
    zol2_close(handle);
    return 0;
}

}  // extern "C"
