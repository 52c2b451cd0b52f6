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

extern "C" {

key_node *head = nullptr;
key_node *tail = nullptr;

int32_t add_key2fetch_list(const datum *key) {
    if (key->len < 0) {
        return -1;  // deleted keys have nothing to fetch
    }
    auto *node = static_cast<key_node *>(malloc(sizeof(key_node)));
    if (node == nullptr) {
        return -1;
    }
    size_t n = static_cast<size_t>(key->len);
    auto *copy = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
    if (copy == nullptr) {
        free(node);
        return -1;
    }
    if (n > 0) {
        memcpy(copy, key->data, n);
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

int32_t fetch_zol2keys(void) {
    zol2_err err = 0;
    zol2_handle handle = open_by_uri(fetch_who, uri, &err);
    if (err != 0) {
        return err;
    }
    int32_t n = 1;
    for (key_node *node = head; node != nullptr; node = node->next) {
        // printf("%s: printing key %d\n", fetch_who, n)
        out_str(fetch_who);
        out_str(": printing key ");
        out_i32(n);
        out_char('\n');
        print_key(node->data, node->len);
        datum *value = zol2_fetch(handle, reinterpret_cast<const datum *>(node), &err);
        if (err == 0) {
            // printf("key #%d: keysiz %d val siz %d\n", n, node->len, value->len)
            out_str("key #");
            out_i32(n);
            out_str(": keysiz ");
            out_i32(node->len);
            out_str(" val siz ");
            out_i32(value->len);
            out_char('\n');
        }
        n++;
    }
    zol2_close(handle);
    return 0;
}

}  // extern "C"
