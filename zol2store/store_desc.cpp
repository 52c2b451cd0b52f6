/*
 * Turns the text description of a store into a store file, and a store file back into such text.
 * parse_desc splits each line into words in place and hands them to the directive that the first
 * word names, which fills the store_desc. For key-value kinds the keys stay in memory as
 * fixed-size slots while the values go to a spill, a buffer that overflows into a temporary file;
 * shared-database kinds keep keys and versions in vectors. After the last line parse_desc sorts
 * and refuses repeats, and build_store relies on that order, so it must run after a successful
 * parse. print_store writes the same syntax that parse_desc reads.
 */
#include "store_desc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "byte_words.h"
#include "key_part.h"
#include "nimr.h"
#include "store_file.h"
#include "store_read.h"
#include "zol2store_progress.h"

namespace zol2host {

// The block comes from realloc, so free gives it back; an array that never grew has a null
// pointer, which free accepts.
template <class T>
plain_array<T>::~plain_array() {
    std::free(data);
}

// Makes room for n more elements and leaves size alone. On false the array is unchanged, because a
// failed realloc keeps the old block. Elements are moved as plain bytes, so T must be a type that
// allows it.
template <class T>
bool plain_array<T>::reserve_more(size_t n) {
    if (capacity - size >= n) {
        return true;
    }
    // Written as a subtraction so that neither size + n nor its size in bytes can overflow further
    // down.
    if (n > SIZE_MAX / sizeof(T) - size) {
        return false;
    }
    // Grows by half, and to at least 1024 elements, so adding one at a time stays cheap: a full
    // array of 1024 asked for one more goes to 1536.
    size_t want = std::max(size + n, capacity < 1024 ? size_t{1024} : capacity + capacity / 2);
    // Near the limit the extra half is dropped and just the needed room is asked for.
    if (want > SIZE_MAX / sizeof(T)) {
        want = size + n;
    }
    void *p = std::realloc(data, want * sizeof(T));
    if (p == nullptr) {
        return false;
    }
    data = static_cast<T *>(p);
    capacity = want;
    return true;
}

// The member bodies above are in this file, so other files that use these two types link against
// the instantiations made here.
template struct plain_array<desc_slot>;
template struct plain_array<unsigned char>;

// The spill file has lost its name already, so closing the descriptor is what gives its disk space
// back.
store_desc::~store_desc() {
    if (spill_fd >= 0) {
        ::close(spill_fd);
    }
}

namespace {

// ---- reading descriptions ----

// A word of a line, in place in the line: quoted text has its escapes
// resolved where it stands.
struct token {
    char *p = nullptr;
    size_t n = 0;
    bool quoted = false;

    std::string text() const {
        return std::string(p, n);
    }
    // Compares the bytes alone. Quoted text can match too, so a caller that looks for a keyword
    // must check `quoted` as well.
    bool is(const char *s) const {
        return n == std::strlen(s) && std::memcmp(p, s, n) == 0;
    }
    bool starts(const char *s) const {
        size_t k = std::strlen(s);
        return n >= k && std::memcmp(p, s, k) == 0;
    }
};

// Carriage return counts as a blank, so lines that end in CR LF read like any others.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// End of the unquoted word at line[i]: the first blank after it, or len.
// Found with memchr, as long words of hex are the bulk of a large description.
size_t word_end(const char *line, size_t i, size_t len) {
    const char *end = line + len;
    const char *p = line + i;
    // Each search stops at the nearest blank found so far. In "ab\tcd ef" the space is found at 5,
    // and the search for a tab then covers the first five bytes and moves the end to 2.
    for (char c : {' ', '\t', '\r'}) {
        const void *hit = std::memchr(p, c, static_cast<size_t>(end - p));
        if (hit != nullptr) {
            end = static_cast<const char *>(hit);
        }
    }
    return static_cast<size_t>(end - line);
}

// Splits a line into words; "..." is one word with its escapes resolved and
// `#` outside quotes starts a comment.
bool split(char *line, size_t len, std::vector<token> *out, std::string *why) {
    size_t i = 0;
    // A blank or comment line adds no words and is a success. Since word_end looks for blanks
    // alone, a#b is one word, whereas # right after closing quotes starts a comment.
    while (true) {
        while (i < len && is_blank(line[i])) {
            ++i;
        }
        if (i >= len || line[i] == '#') {
            return true;
        }
        // Tokens point into the line, so they are good only until the buffer is reused for the
        // next one.
        token t;
        if (line[i] != '"') {
            size_t start = i;
            i = word_end(line, i, len);
            t.p = line + start;
            t.n = i - start;
            out->push_back(t);
            continue;
        }
        t.quoted = true;
        t.p = line + i + 1;
        // Gives the place after the closing quote, where the scan goes on, and puts the length of
        // the resolved text in t.n.
        i = unquote_in_place(line, len, i, &t.n, why);
        if (i == std::string::npos) {
            return false;
        }
        if (i < len && !is_blank(line[i]) && line[i] != '#') {
            *why = "text must be followed by a blank";
            return false;
        }
        out->push_back(t);
    }
}

// Reads a decimal or 0x number that fills the whole word, without sign or blanks. On false *v is
// not written.
bool parse_u32(const char *s, size_t n, uint32_t *v) {
    if (n == 0) {
        return false;
    }
    uint64_t x = 0;
    size_t i = 0;
    unsigned base = 10;
    // Needs a digit after the prefix: a bare "0x" is taken as decimal and fails at the x.
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < n; ++i) {
        int d = hex_digit(s[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base) {
            return false;
        }
        x = x * base + static_cast<unsigned>(d);
        // Checked after each digit, so x is below 2^32 before the next multiplication and the
        // 64-bit value cannot wrap. 4294967295 passes, 4294967296 is refused at its last digit.
        if (x > 0xFFFFFFFFu) {
            return false;
        }
    }
    *v = static_cast<uint32_t>(x);
    return true;
}

// Quoted digits are text, not a number.
bool parse_u32(const token &t, uint32_t *v) {
    return !t.quoted && parse_u32(t.p, t.n, v);
}

// The bytes a word stands for: text and hex in place in the line, a fill
// as its count and byte.
struct byte_form {
    // Nothing is owned here: p borrows from the line or from a scratch buffer. For a fill, p stays
    // null and only the count and the byte are set.
    const unsigned char *p = nullptr;
    size_t n = 0;
    bool fill = false;
    unsigned char fill_byte = 0;
};

// "text", x:HEX or fill:COUNT:HH. Hex decodes into scratch, which the bytes
// then stand in until the next call with it.
bool parse_form(token &t, byte_form *out, bytes *scratch, std::string *why) {
    *out = byte_form{};
    if (t.quoted) {
        out->p = reinterpret_cast<const unsigned char *>(t.p);
        out->n = t.n;
        return true;
    }
    if (t.starts("x:")) {
        // Two digits make a byte: x:0aff has n = 4 and gives 2 bytes. The buffer has one byte to
        // spare, so it is not empty even for x: without digits, and it only grows, so later words
        // reuse it.
        size_t n = t.n - 2;
        if (scratch->size() < n / 2 + 1) {
            scratch->resize(n / 2 + 1);
        }
        if (!decode_hex_word(t.p, t.n, scratch->data(), why)) {
            return false;
        }
        out->p = scratch->data();
        out->n = n / 2;
        return true;
    }
    if (t.starts("fill:")) {
        const char *colon = static_cast<const char *>(std::memchr(t.p + 5, ':', t.n - 5));
        uint32_t count = 0;
        uint32_t byte = 0;
        char hh[4] = {'0', 'x', 0, 0};
        // The second colon must stand three places before the end of the word, which leaves
        // exactly two digits. In fill:64:ff, ten characters long, it is at index 7, and the count
        // is the two characters from index 5.
        bool ok = colon != nullptr &&
                  parse_u32(t.p + 5, static_cast<size_t>(colon - t.p - 5), &count) &&
                  count <= DATUM_LEN_MASK && t.p + t.n - colon == 3;
        if (ok) {
            // The two digits go behind a ready 0x, so parse_u32 reads them as hex and refuses
            // anything else.
            hh[2] = colon[1];
            hh[3] = colon[2];
            ok = parse_u32(hh, 4, &byte);
        }
        if (!ok) {
            *why = "expected fill:COUNT:HH, not '" + t.text() + "'";
            return false;
        }
        out->fill = true;
        out->n = count;
        out->fill_byte = static_cast<unsigned char>(byte);
        return true;
    }
    *why = "expected \"text\", x:HEX or fill:COUNT:HH, not '" + t.text() + "'";
    return false;
}

// Turns a borrowed form into bytes of its own. A short fill word can ask for a very large block,
// so a failed allocation is reported against that word instead of being thrown.
bool form_bytes(const byte_form &f, bytes *out, std::string *why, const token &t) {
    try {
        if (f.fill) {
            out->assign(f.n, f.fill_byte);
        } else {
            out->assign(f.p, f.p + f.n);
        }
    } catch (const std::exception &) {
        *why = "out of memory for '" + t.text() + "'";
        return false;
    }
    return true;
}

// The scratch buffer ends with this call, so the bytes must be copied out before it returns.
bool parse_bytes(token &t, bytes *out, std::string *why) {
    byte_form f;
    bytes scratch;
    return parse_form(t, &f, &scratch, why) && form_bytes(f, out, why, t);
}

// Bytewise, with a key before any longer key that begins with it: the same order that prefixes and
// compare_rest give the slots.
bool key_less(const bytes &a, const bytes &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// "kind kv|volatile|...": the form of a kind line, every kind named.
std::string kind_form() {
    std::string form = "kind ";
    for (const store_kind &k : store_kinds) {
        form += (&k == store_kinds ? "" : "|") + std::string(k.name);
    }
    return form;
}

// ---- key-value sections: keys in memory, values spilled ----

constexpr size_t spill_header = 12;  // line, flags, value length
// A spill that fits in this buffer, record headers included, never needs a file.
constexpr size_t spill_buffer_size = size_t{1} << 20;
// A slot stores an offset as 16 high and 32 low bits, so nothing may start beyond 48 bits.
constexpr uint64_t max_offset = (uint64_t{1} << 48) - 1;

uint64_t join48(uint16_t hi, uint32_t lo) {
    return uint64_t{hi} << 32 | lo;
}

uint64_t rest_of(const desc_slot &s) {
    return join48(s.rest_hi, s.rest_lo);
}

uint64_t spill_of(const desc_slot &s) {
    return join48(s.spill_hi, s.spill_lo);
}

// Bits above the 48th are cut off here; add_entry refuses such offsets beforehand.
void set_spill(desc_slot *s, uint64_t v) {
    s->spill_hi = static_cast<uint16_t>(v >> 32);
    s->spill_lo = static_cast<uint32_t>(v);
}

// Bytes of the key that are not in the prefix: 3 for a key of 11 bytes, none for one of 5.
uint32_t rest_len(const desc_slot &s) {
    return s.key_len > 8 ? s.key_len - 8 : 0;
}

// Bytewise order of two keys whose first eight bytes are equal.
int compare_rest(const desc_section &sec, const desc_slot &a, const desc_slot &b) {
    uint32_t n = std::min(rest_len(a), rest_len(b));
    int c =
        n == 0 ? 0 : std::memcmp(sec.key_rest.data + rest_of(a), sec.key_rest.data + rest_of(b), n);
    if (c != 0) {
        return c;
    }
    return a.key_len < b.key_len ? -1 : (a.key_len > b.key_len ? 1 : 0);
}

// The prefixes must be compared first, since compare_rest takes them as equal.
bool same_key(const desc_section &sec, const desc_slot &a, const desc_slot &b) {
    return a.prefix == b.prefix && compare_rest(sec, a, b) == 0;
}

// Rebuilds a key from its slot, with the first byte in the top bits of the prefix. The result is
// one byte longer than the key, so it has storage even for an empty key; callers must take the
// length from key_len.
void key_of(const desc_section &sec, const desc_slot &s, bytes *out) {
    out->resize(size_t{s.key_len} + 1);
    for (uint32_t i = 0; i < 8 && i < s.key_len; ++i) {
        (*out)[i] = static_cast<unsigned char>(s.prefix >> (56 - 8 * i));
    }
    if (s.key_len > 8) {
        std::memcpy(out->data() + 8, sec.key_rest.data + rest_of(s), s.key_len - 8);
    }
}

// An unnamed file in $TMPDIR (or /tmp), gone when it is closed; made only
// when the values outgrow the buffer.
zol2_err spill_open(store_desc *d) {
    const char *dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp writes the chosen name over the X's, so the string
    // must be writable.
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zol2store.XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return ZH_IO;
    }
    ::unlink(path.c_str());
    d->spill_fd = fd;
    return 0;
}

// Writes the buffer out. A file size limit is a failure (ZH_TOO_BIG), not
// a death by SIGXFSZ.
zol2_err spill_flush(store_desc *d) {
    // The first flush creates the file. Even if that fails, the code below still runs to its end,
    // so the signal action is put back on every path.
    zol2_err err = d->spill_fd < 0 ? spill_open(d) : 0;
    struct sigaction ignore {};
    struct sigaction saved {};
    // With the signal ignored, a write over the limit returns EFBIG, which the loop can report.
    // The caller's action is restored right after the loop.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &saved);
    size_t done = 0;
    // A write may take only part of the buffer, so the loop goes on from what was taken. A result
    // of 0 counts as a failure, or the loop might never end.
    while (err == 0 && done < d->spill_buffer.size()) {
        ssize_t put =
            ::write(d->spill_fd, d->spill_buffer.data() + done, d->spill_buffer.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            err = put < 0 && errno == EFBIG ? ZH_TOO_BIG : ZH_IO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    ::sigaction(SIGXFSZ, &saved, nullptr);
    // The count and the buffer change only when everything was written, so an offset below
    // spill_flushed is always in the file. After a failure part of the buffer may be there
    // already; parsing ends then, and the flush must not be repeated.
    if (err == 0) {
        d->spill_flushed += d->spill_buffer.size();
        d->spill_buffer.clear();
    }
    return err;
}

// Appends n bytes to the spill. A full buffer is flushed only when more bytes come, so the tail
// stays in memory, and spill_size is always the flushed bytes plus the buffer's.
zol2_err spill_put(store_desc *d, const unsigned char *p, size_t n) {
    if (d->spill_buffer.capacity() < spill_buffer_size) {
        d->spill_buffer.reserve(spill_buffer_size);
    }
    while (n > 0) {
        if (d->spill_buffer.size() == spill_buffer_size) {
            zol2_err err = spill_flush(d);
            if (err != 0) {
                return err;
            }
        }
        // A record may be split here. With 4 bytes of room left, a 12-byte header puts 4 in this
        // buffer and 8 in the next; spill_bytes joins them again.
        size_t take = std::min(n, spill_buffer_size - d->spill_buffer.size());
        d->spill_buffer.insert(d->spill_buffer.end(), p, p + take);
        p += take;
        n -= take;
        d->spill_size += take;
    }
    return 0;
}

// n bytes of the spill at offset: from the file below what was flushed, from
// the buffer above it.
zol2_err spill_bytes(const store_desc &d, uint64_t offset, unsigned char *out, size_t n) {
    if (offset < d.spill_flushed) {
        auto from_file = static_cast<size_t>(std::min<uint64_t>(n, d.spill_flushed - offset));
        zol2_err err = read_at(d.spill_fd, offset, out, from_file);
        if (err != 0) {
            return err;
        }
        out += from_file;
        offset += from_file;
        n -= from_file;
    }
    if (n > 0) {
        std::memcpy(out, d.spill_buffer.data() + (offset - d.spill_flushed), n);
    }
    return 0;
}

// One entry of a key-value section: its key into the section, its value into
// the spill file.
bool add_entry(store_desc *d, token &key_word, token *value_word, unsigned long line,
               std::string *why) {
    // Both words are parsed before anything is stored. They use separate scratch buffers because a
    // hex key and a hex value must both stay readable until the end of this function.
    byte_form key;
    byte_form value;
    if (!parse_form(key_word, &key, &d->key_scratch, why) ||
        (value_word != nullptr && !parse_form(*value_word, &value, &d->value_scratch, why))) {
        return false;
    }
    bytes filled;
    // The prefix and the rest need real bytes, so a filled key is written out in full, in a buffer
    // that lives as long as key.p is used. A filled value stays a count and a byte.
    if (key.fill) {
        if (!form_bytes(key, &filled, why, key_word)) {
            return false;
        }
        key.p = filled.data();
    }
    // Once a 'view' line has been read, entries go to the view's own section.
    desc_section &sec = d->view ? d->view_entries : d->base;
    size_t rest = key.n > 8 ? key.n - 8 : 0;
    // Room for the slot and the key's tail is secured before either is written, so the appends
    // below cannot fail. spill_size is tested because it is the offset the new record will get.
    if (d->spill_size > max_offset || sec.key_rest.size + rest > max_offset ||
        !sec.slots.reserve_more(1) || !sec.key_rest.reserve_more(rest)) {
        *why = "out of memory for the keys";
        return false;
    }
    desc_slot s;
    // Packs the first eight bytes with the first on top, so comparing two prefixes as integers
    // compares the bytes in order. "abc" becomes 0x6162630000000000.
    for (size_t i = 0; i < 8; ++i) {
        s.prefix = s.prefix << 8 | (i < key.n ? key.p[i] : 0);
    }
    s.key_len = static_cast<uint32_t>(key.n);
    uint64_t rest_at = sec.key_rest.size;
    s.rest_hi = static_cast<uint16_t>(rest_at >> 32);
    s.rest_lo = static_cast<uint32_t>(rest_at);
    // Must come before the first spill_put, which moves spill_size past the start of this record.
    set_spill(&s, d->spill_size);
    if (rest > 0) {
        std::memcpy(sec.key_rest.data + sec.key_rest.size, key.p + 8, rest);
        sec.key_rest.size += rest;
    }
    // A deleted entry is written with its flag and a length of 0, as value was never filled in.
    unsigned char head[spill_header];
    put32(head, static_cast<uint32_t>(line));
    put32(head + 4, value_word == nullptr ? record_flag_deleted : 0);
    put32(head + 8, static_cast<uint32_t>(value.n));
    zol2_err err = spill_put(d, head, sizeof head);
    if (err == 0 && value.fill) {
        unsigned char run[4096];
        std::memset(run, value.fill_byte, sizeof run);
        // Written in runs, so a long fill is never whole in memory: a count of 10000 goes out as
        // 4096, 4096 and 1808 bytes.
        for (size_t left = value.n; err == 0 && left > 0;) {
            size_t take = std::min(left, sizeof run);
            err = spill_put(d, run, take);
            left -= take;
        }
    } else if (err == 0) {
        err = spill_put(d, value.p, value.n);
    }
    if (err != 0) {
        *why = std::string("cannot keep the values: ") + nimr2str(err);
        return false;
    }
    // The slot is counted last, so an entry whose value could not be kept does not show up in the
    // section.
    sec.slots.data[sec.slots.size++] = s;
    return true;
}

// Reads what the spill file holds at offset: the line, the flags and, into
// value, the value.
zol2_err spill_read(const store_desc &d, uint64_t offset, uint32_t *line, uint32_t *flags,
                    uint32_t *value_len, bytes *value) {
    // Most values are short: one read takes the header and the value.
    constexpr size_t guess = 256;
    // The buffer is only scratch space and is usually larger than the value: callers must go by
    // *value_len, not by its size.
    if (value->size() < guess) {
        value->resize(guess);
    }
    // The last record may end less than 256 bytes on, so the first read is cut to what the spill
    // holds.
    uint64_t left = d.spill_size - offset;
    size_t first = static_cast<size_t>(std::min<uint64_t>(left, guess));
    zol2_err err = spill_bytes(d, offset, value->data(), first);
    if (err != 0 || first < spill_header) {
        return err != 0 ? err : ZH_IO;
    }
    *line = get32(value->data());
    *flags = get32(value->data() + 4);
    uint32_t len = get32(value->data() + 8);
    // A length that runs past the end of the spill cannot be one that add_entry wrote.
    if (len > left - spill_header) {
        return ZH_IO;
    }
    *value_len = len;
    // Value bytes in the first read, perhaps with the start of the next record behind them. Both
    // ranges are in the same buffer and can overlap, hence memmove. A value of 1000 bytes has 244
    // here, and the last line fetches the other 756 from offset + 256.
    size_t have = first - spill_header;
    std::memmove(value->data(), value->data() + spill_header, std::min<size_t>(have, len));
    if (have >= len) {
        return 0;
    }
    try {
        value->resize(size_t{len} + 1);
    } catch (const std::exception &) {
        return ZH_NO_MEMORY;
    }
    return spill_bytes(d, offset + first, value->data() + have, len - have);
}

// Sorts a section by key, equal keys in description order, and gives the
// line of the first repeated key in description order, or 0.
unsigned long sort_section(const store_desc &d, desc_section &sec, bytes *key) {
    // std::sort does not keep equal keys in place, so the spill offset, which grows with each
    // entry, breaks the tie.
    std::sort(sec.slots.data, sec.slots.data + sec.slots.size,
              [&sec](const desc_slot &a, const desc_slot &b) {
                  if (a.prefix != b.prefix) {
                      return a.prefix < b.prefix;
                  }
                  int c = compare_rest(sec, a, b);
                  return c != 0 ? c < 0 : spill_of(a) < spill_of(b);
              });
    // The spill file is in description order: the smallest offset is the
    // first repeat.
    uint64_t first = UINT64_MAX;
    for (size_t i = 1; i < sec.slots.size; ++i) {
        if (same_key(sec, sec.slots.data[i], sec.slots.data[i - 1]) &&
            spill_of(sec.slots.data[i]) < first) {
            first = spill_of(sec.slots.data[i]);
            key_of(sec, sec.slots.data[i], key);
            // Drops the spare byte that key_of adds, so the message shows the key alone.
            key->resize(sec.slots.data[i].key_len);
        }
    }
    if (first == UINT64_MAX) {
        return 0;
    }
    uint32_t line = 0;
    uint32_t flags = 0;
    uint32_t len = 0;
    bytes value;
    // A spill that cannot be read back still names a repeat, if not its line.
    return spill_read(d, first, &line, &flags, &len, &value) == 0 && line != 0 ? line : 1;
}

// One line of a description, for the directive that reads it.
struct desc_line {
    // w[0] is the directive itself, so its arguments start at w[1], and want() counts the
    // directive too.
    std::vector<token> &w;
    store_desc *d;
    unsigned long line;
    std::string *why;

    // Returns false so that a directive can report and give up in one expression.
    bool fail(std::string text) const {
        *why = std::move(text);  // not a message: each fail(TEXT) is one
        return false;
    }
    // The line has n words, or says which form it should have.
    bool want(size_t n, const std::string &form) const {
        return w.size() == n || fail("expected '" + form + "'");
    }
    bool number(size_t i, uint32_t *v, const char *what = "number") const {
        return parse_u32(w[i], v) || fail(std::string("bad ") + what + " '" + w[i].text() + "'");
    }
};

bool kind_line(const desc_line &c) {
    // Type 0 stands for no kind read yet; apply_line and parse_desc test it the same way.
    if (c.d->type != 0) {
        return c.fail("second 'kind' line");
    }
    if (!c.want(2, kind_form())) {
        return false;
    }
    const store_kind *k = c.w[1].quoted ? nullptr : kind_named({c.w[1].p, c.w[1].n});
    if (k == nullptr) {
        return c.fail("unknown kind '" + c.w[1].text() + "'");
    }
    c.d->type = k->type;
    // The kind's own parameters are the defaults. As 'kind' comes first, a 'params' line can only
    // replace them afterwards.
    c.d->params = k->params;
    return true;
}

bool end_line(const desc_line &c) {
    uint32_t n = 0;
    if (!c.want(2, "end ENTRIES") || !c.number(1, &n)) {
        return false;
    }
    // Finds lines lost or added in the middle. Entries and deleted entries count in one family of
    // kinds, keys and versions in the other: two keys with three versions in all need 'end 5'. A
    // 'view' line is not counted.
    if (n != c.d->entries) {
        return c.fail("'end' counts " + std::to_string(n) + " entries, the description has " +
                      std::to_string(c.d->entries));
    }
    c.d->ended = true;
    return true;
}

bool params_line(const desc_line &c) {
    if (!c.want(5, "params W0 W1 W2 W3")) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!c.number(1 + i, &c.d->params.word[i])) {
            return false;
        }
    }
    return true;
}

bool entry_line(const desc_line &c) {
    bool added = c.want(3, "entry KEY VALUE") && add_entry(c.d, c.w[1], &c.w[2], c.line, c.why);
    c.d->entries += added ? 1 : 0;
    return added;
}

// The null value word is what makes add_entry set the deleted flag.
bool deleted_line(const desc_line &c) {
    bool added = c.want(2, "deleted KEY") && add_entry(c.d, c.w[1], nullptr, c.line, c.why);
    c.d->entries += added ? 1 : 0;
    return added;
}

bool view_line(const desc_line &c) {
    if (!c.want(1, "view")) {
        return false;
    }
    if (c.d->view) {
        return c.fail("second 'view' line");
    }
    // Set even if no entry follows, so an empty view differs from none. Each section is checked
    // for repeats on its own, so a key may stand once before this line and once after it.
    c.d->view = true;
    return true;
}

bool token_line(const desc_line &c) {
    if (!c.want(3, "token CURRENT LASTCOMMIT")) {
        return false;
    }
    if (!parse_u32(c.w[1], &c.d->curr_token) || !parse_u32(c.w[2], &c.d->last_commit)) {
        return c.fail("bad number in 'token'");
    }
    return true;
}

// Starts a key with no versions; the 'version' lines that follow belong to it until the next
// 'key'. The line number is kept for reporting a repeat after sorting.
bool key_line(const desc_line &c) {
    desc_key k;
    if (!c.want(2, "key KEY") || !parse_bytes(c.w[1], &k.key, c.why)) {
        return false;
    }
    k.line = c.line;
    c.d->keys.push_back(std::move(k));
    ++c.d->entries;
    return true;
}

bool version_line(const desc_line &c) {
    if (c.d->keys.empty()) {
        return c.fail("'version' before any 'key'");
    }
    desc_version v;
    if (!c.want(3, "version N VALUE|deleted") || !c.number(1, &v.number, "version number")) {
        return false;
    }
    // Only the bare word marks a deletion; "deleted" in quotes is a value of seven bytes.
    if (!c.w[2].quoted && c.w[2].is("deleted")) {
        v.deleted = true;
    } else if (!parse_bytes(c.w[2], &v.value, c.why)) {
        return false;
    }
    v.line = c.line;
    c.d->keys.back().versions.push_back(std::move(v));
    ++c.d->entries;
    return true;
}

// Which kinds of store a directive belongs to.
enum class kinds_of { every, key_value, shared_database };

struct directive {
    const char *word;
    kinds_of kinds;
    bool (*apply)(const desc_line &);
};

// The one list of directives: a new one needs a row here and a function. apply_line has checked
// the kind before it calls that function.
constexpr directive directives[] = {
    {"kind", kinds_of::every, kind_line},
    {"end", kinds_of::every, end_line},
    {"params", kinds_of::every, params_line},
    {"entry", kinds_of::key_value, entry_line},
    {"deleted", kinds_of::key_value, deleted_line},
    {"view", kinds_of::key_value, view_line},
    {"token", kinds_of::shared_database, token_line},
    {"key", kinds_of::shared_database, key_line},
    {"version", kinds_of::shared_database, version_line},
};

const directive *directive_of(const token &word) {
    for (const directive &dir : directives) {
        if (word.is(dir.word)) {
            return &dir;
        }
    }
    return nullptr;
}

// One line of a description against what was read before it: the kind
// comes first, and each directive belongs to its kinds.
bool apply_line(std::vector<token> &w, store_desc *d, unsigned long line, std::string *why) {
    // The caller skips lines without words, so w[0] is there.
    const desc_line c{w, d, line, why};
    const token &word = w[0];
    if (word.quoted) {
        return c.fail("a line must begin with a directive");
    }
    if (d->ended) {
        return c.fail("line after 'end'");
    }
    const directive *dir = directive_of(word);
    // Comes before the test for an unknown word, so a file that is no description at all is told
    // about the missing 'kind' line.
    if (d->type == 0 && (dir == nullptr || dir->apply != kind_line)) {
        return c.fail("the first line must be 'kind ...'");
    }
    if (dir == nullptr) {
        return c.fail("unknown directive '" + word.text() + "'");
    }
    // By now the type is known, unless this is the 'kind' line itself, which belongs to every kind
    // and passes both tests.
    bool rux = is_rux_type(d->type);
    if (dir->kinds == kinds_of::key_value && rux) {
        return c.fail("'" + word.text() + "' belongs to key-value kinds");
    }
    if (dir->kinds == kinds_of::shared_database && !rux) {
        return c.fail("'" + word.text() + "' belongs to shared-database kinds");
    }
    return dir->apply(c);
}

// Line of the first repeated key in file order, or 0. Sorts the list by
// key, stably, so repeats stay in file order.
template <class T>
unsigned long first_repeat(std::vector<T> &list, bytes *key) {
    std::stable_sort(list.begin(), list.end(),
                     [](const T &a, const T &b) { return key_less(a.key, b.key); });
    unsigned long line = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        if (list[i].key == list[i - 1].key && (line == 0 || list[i].line < line)) {
            line = list[i].line;
            *key = list[i].key;
        }
    }
    return line;
}

std::string desc_text(const bytes &b) {
    std::string s;
    char *buf = nullptr;
    size_t size = 0;
    // The buffer and its size are valid only after fclose, and the buffer must then be freed. If
    // the stream cannot be made, the result is empty and the message merely lacks the key.
    std::FILE *f = ::open_memstream(&buf, &size);
    if (f != nullptr) {
        print_bytes_as_desc(f, b.data(), static_cast<uint32_t>(b.size()));
        std::fclose(f);
        s.assign(buf, size);
        std::free(buf);
    }
    return s;
}

}  // namespace

// Expects a fresh store_desc, since a type that is already set makes the 'kind' line fail. Stops
// at the first error, with *error as name:line: reason.
bool parse_desc(std::FILE *in, const std::string &name, store_desc *d, std::string *error,
                bool require_end, progress *shown) {
    unsigned long number = 0;
    // Holds number by reference, so the code after the loop can point a message at another line by
    // setting number first.
    auto fail = [&](const std::string &why) {
        *error = name + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    char *raw = nullptr;
    size_t raw_size = 0;
    std::unique_ptr<char, void (*)(void *)> raw_owner(nullptr, std::free);
    std::vector<token> words;
    uint64_t bytes_read = 0;
    while (true) {
        // getline returns -1 both at the end and on an error. ferror tells them apart, and a
        // cleared errno keeps an older error out of the message.
        errno = 0;
        ssize_t got = ::getline(&raw, &raw_size, in);
        (void)raw_owner.release();  // getline may have moved the buffer
        // Without the release, this would free the old pointer, which getline may already have
        // given back.
        raw_owner.reset(raw);
        if (got < 0) {
            int saved = errno;
            if (std::ferror(in)) {
                return fail(std::string("read error: ") + std::strerror(saved));
            }
            break;
        }
        auto len = static_cast<size_t>(got);
        bytes_read += len;
        if (shown != nullptr) {
            shown->at(bytes_read);
        }
        // The last line may lack its newline. The length comes from getline, so a zero byte in a
        // line does not end it.
        if (len > 0 && raw[len - 1] == '\n') {
            --len;
        }
        ++number;
        words.clear();
        std::string why;
        if (!split(raw, len, &words, &why)) {
            return fail(why);
        }
        if (!words.empty() && !apply_line(words, d, number, &why)) {
            return fail(why);
        }
    }
    if (d->type == 0) {
        ++number;
        return fail("no 'kind' line");
    }
    if (require_end && !d->ended) {
        ++number;
        return fail("no 'end' line: the description is cut short");
    }
    // Keys are unique per section; sections come out sorted as stores keep them.
    bytes base_key;
    bytes view_key;
    bytes rux_key;
    // All three are sorted whatever the kind: the ones that the kind does not use are empty and
    // give 0.
    unsigned long base = sort_section(*d, d->base, &base_key);
    unsigned long view = sort_section(*d, d->view_entries, &view_key);
    unsigned long keys = first_repeat(d->keys, &rux_key);
    // At most one of the two is set, as 'entry' and 'key' lines never occur in the same
    // description.
    if (base != 0 || keys != 0) {
        number = base != 0 ? base : keys;
        return fail("duplicate key " + desc_text(base != 0 ? base_key : rux_key));
    }
    if (view != 0) {
        number = view;
        return fail("duplicate key " + desc_text(view_key) + " in the view");
    }
    for (desc_key &k : d->keys) {
        std::stable_sort(
            k.versions.begin(), k.versions.end(),
            [](const desc_version &a, const desc_version &b) { return a.number < b.number; });
        // Reused as the line of the earliest repeated version of this key, with 0 for none.
        number = 0;
        for (size_t i = 1; i < k.versions.size(); ++i) {
            if (k.versions[i].number == k.versions[i - 1].number &&
                (number == 0 || k.versions[i].line < number)) {
                number = k.versions[i].line;
            }
        }
        if (number != 0) {
            return fail("duplicate version");
        }
    }
    return true;
}

namespace {

// ---- writing stores ----

// A sorted section's entries through the store builder, each value read back
// from the spill file.
zol2_err write_entries(store_build *b, const store_desc &d, const desc_section &sec,
                       progress *shown, uint64_t *written) {
    bytes key;
    bytes value;
    for (size_t i = 0; i < sec.slots.size; ++i) {
        if (shown != nullptr) {
            shown->at(++*written);
        }
        const desc_slot &s = sec.slots.data[i];
        key_of(sec, s, &key);
        uint32_t line = 0;
        uint32_t flags = 0;
        uint32_t value_len = 0;
        zol2_err err = spill_read(d, spill_of(s), &line, &flags, &value_len, &value);
        if (err == 0) {
            // The lengths are passed separately because both buffers may be longer than the key
            // and the value in them.
            err = build_entry(b, (flags & record_flag_deleted) != 0, key.data(), s.key_len,
                              value.data(), value_len);
        }
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

// Keys and versions in the order parse_desc left them.
zol2_err write_keys(store_build *b, store_desc &d, progress *shown) {
    uint64_t written = 0;
    for (desc_key &k : d.keys) {
        if (shown != nullptr) {
            shown->at(++written);
        }
        // build_version is given no key, so the order of the calls is what ties these versions to
        // the build_key that follows.
        for (const desc_version &v : k.versions) {
            zol2_err err = build_version(b, v.number, v.deleted, v.value.data(),
                                         static_cast<uint32_t>(v.value.size()));
            if (err != 0) {
                return err;
            }
        }
        zol2_err err = build_key(b, k.key.data(), static_cast<uint32_t>(k.key.size()));
        if (err != 0) {
            return err;
        }
    }
    return 0;
}

}  // namespace

zol2_err build_store(store_desc &d, const std::string &path, progress *shown) {
    file_header h;
    h.type = d.type;
    h.params = d.params;
    h.curr_token = d.curr_token;
    h.last_commit = d.last_commit;
    zol2_err err = 0;
    // The builder and the buffers allocate; what they throw becomes an error code here, so callers
    // need only look at the result.
    try {
        store_build b;
        err = build_begin(&b, path, h);
        bool rux = is_rux_type(d.type);
        if (shown != nullptr) {
            shown->phase(rux ? "keys" : "entries",
                         rux ? d.keys.size() : d.base.slots.size + d.view_entries.slots.size);
        }
        uint64_t written = 0;
        if (err == 0 && rux) {
            err = write_keys(&b, d, shown);
        } else if (err == 0) {
            err = write_entries(&b, d, d.base, shown, &written);
            // Called between the two sections, and for an empty view too. Without a 'view' line
            // the second write_entries has nothing to do.
            if (err == 0 && d.view) {
                err = build_view(&b);
            }
            if (err == 0) {
                err = write_entries(&b, d, d.view_entries, shown, &written);
            }
        }
        // Reached with no error only after every entry went in, so a partly filled store is never
        // committed.
        if (err == 0) {
            err = build_commit(&b);
        }
    } catch (const std::exception &) {
        err = ZH_NO_MEMORY;
    }
    return err;
}

namespace {

// ---- printing stores ----

}  // namespace

// Writes bytes as one word that parse_form reads back. A run of 64 or more equal bytes becomes a
// fill, even if it is printable: 64 times 'a' gives fill:64:61. Other bytes become quoted text if
// all are printable ASCII, newline, tab or carriage return, and hex if not. No bytes at all give
// "".
void print_bytes_as_desc(std::FILE *out, const unsigned char *p, uint32_t n) {
    bool same = n >= 64;
    bool text = true;
    for (uint32_t i = 0; i < n; ++i) {
        same = same && p[i] == p[0];
        unsigned char c = p[i];
        text = text && ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' || c == '\r');
    }
    if (same) {
        std::fprintf(out, "fill:%lu:%02x", static_cast<unsigned long>(n), p[0]);
    } else if (text) {
        std::fputc('"', out);
        for (uint32_t i = 0; i < n; ++i) {
            // A raw newline would end the description's line and a bare quote would end the word,
            // so these are escaped.
            switch (p[i]) {
                case '"':
                    std::fputs("\\\"", out);
                    break;
                case '\\':
                    std::fputs("\\\\", out);
                    break;
                case '\n':
                    std::fputs("\\n", out);
                    break;
                case '\t':
                    std::fputs("\\t", out);
                    break;
                case '\r':
                    std::fputs("\\r", out);
                    break;
                default:
                    std::fputc(p[i], out);
            }
        }
        std::fputc('"', out);
    } else {
        std::fputs("x:", out);
        for (uint32_t i = 0; i < n; ++i) {
            std::fprintf(out, "%02x", p[i]);
        }
    }
}

namespace {

// Small numbers print in decimal and larger ones in hex: 65535 as 65535, 65536 as 0x10000.
// parse_u32 reads both, and the leading space parts the words.
void print_word(std::FILE *out, uint32_t v) {
    std::fprintf(out, v < 0x10000 ? " %lu" : " 0x%lx", static_cast<unsigned long>(v));
}

// A description of a damaged store stops where the damage is found, before
// its "end" line; `where` names the place.
struct printer {
    std::FILE *out = nullptr;
    std::string *where = nullptr;
    bool rux = false;
    zol2_err err = 0;
    bool view_begun = false;
    uint64_t printed = 0;
    // Set by entry() and kept, so that version() can say which key a damaged version belongs to.
    std::string key_place;

    // Keeps the error for print_store, which looks at it when read_store reports none itself, and
    // returns false for the callback to pass on.
    bool stop(zol2_err e, const std::string &at) {
        err = e;
        *where = at;
        return false;
    }
    bool entry(const store_item &it) {
        // Set before the checks below, as their messages use it. Places count from 1, so entry 0
        // is "key# 1".
        key_place = std::string(it.part == store_part::view ? "view " : "") + "key# " +
                    std::to_string(it.entry + 1);
        if (it.part == store_part::view && !view_begun) {
            view_begun = true;
            std::fputs("view\n", out);
        }
        if (it.err != 0 || !it.part_ok) {
            return stop(it.err != 0 ? it.err : ZH_VERSION_CRC, key_place);
        }
        // Counts as parse_desc does, one for each entry, deleted entry, key or version, so the
        // final 'end' line matches when the text is read back.
        ++printed;
        const record &r = it.rec;
        std::fputs(rux ? "key " : (r.deleted() ? "deleted " : "entry "), out);
        print_bytes_as_desc(out, it.key, it.key_len);
        if (!rux && !r.deleted()) {
            std::fputc(' ', out);
            print_bytes_as_desc(out, it.value, it.value_len);
        }
        std::fputc('\n', out);
        return true;
    }
    bool version(const store_item &it) {
        if (it.err != 0) {
            // The version's number is used only if its header was sound; otherwise the message
            // gives its position, counted from 1.
            return stop(
                it.err,
                key_place + (it.header_ok ? " version " + std::to_string(it.rec.number)
                                          : " version at " + std::to_string(it.version + 1)));
        }
        ++printed;
        std::fprintf(out, "version %lu ", static_cast<unsigned long>(it.rec.number));
        if (it.rec.deleted()) {
            std::fputs("deleted", out);
        } else {
            print_bytes_as_desc(out, it.value, it.value_len);
        }
        std::fputc('\n', out);
        return true;
    }
};

}  // namespace

bool print_store(const std::string &path, std::FILE *out, std::string *error) {
    store_file sf;
    zol2_err err = open_store_file(path, &sf);
    if (err != 0) {
        *error = path + ": " + nimr2str(err);
        return false;
    }
    const file_header &h = sf.hdr;
    std::string where;
    std::fprintf(out, "kind %s\nparams", kind_of_type(h.type)->name);
    for (uint32_t w : h.params.word) {
        print_word(out, w);
    }
    std::fputc('\n', out);
    printer p;
    p.out = out;
    p.where = &where;
    p.rux = is_rux_type(h.type);
    // Printed for these kinds alone, because apply_line refuses 'token' for key-value kinds.
    if (p.rux) {
        std::fprintf(out, "token %lu %lu\n", static_cast<unsigned long>(h.curr_token),
                     static_cast<unsigned long>(h.last_commit));
    }
    store_visitor v;
    // The callbacks refer to p, which must outlive the read_store call.
    v.entry = [&p](const store_item &it) { return p.entry(it); };
    v.version = [&p](const store_item &it) { return p.version(it); };
    err = read_store(sf, v);
    err = err != 0 ? err : p.err;
    // An empty view never reaches entry(), so its line is printed here, going by the header's
    // flag.
    if (err == 0 && (h.flags & store_flag_view) != 0 && !p.view_begun) {
        std::fputs("view\n", out);
    }
    uint64_t printed = p.printed;
    // Closed before the error is looked at, so both ways out release the file. h refers into sf
    // and is not used after this.
    close_store_file(&sf);
    if (err != 0) {
        *error = path + ": " + where + ": " + nimr2str(err);
        return false;
    }
    // Written only on success. A description without it is refused by parse_desc when require_end
    // is set, so a cut-off print is not taken for a whole store.
    std::fprintf(out, "end %lu\n", static_cast<unsigned long>(printed));
    return true;
}

bool parse_bytes_arg(const std::string &arg, bytes *out, std::string *why) {
    // split resolves escapes in place, so it needs a writable copy; the words point into it until
    // parse_bytes has copied the result.
    std::vector<char> line(arg.begin(), arg.end());
    std::vector<token> words;
    if (!split(line.data(), line.size(), &words, why)) {
        return false;
    }
    // An argument that is empty or begins with # gives no words and is refused like one with two.
    if (words.size() != 1) {
        *why = "expected one key, \"text\" or x:HEX, not '" + arg + "'";
        return false;
    }
    return parse_bytes(words[0], out, why);
}

}  // namespace zol2host
