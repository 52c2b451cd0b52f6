/*
 * Turns store descriptions into store files, finds and edits bytes in them, and renders what a
 * reader reports as text for comparison with an expected string. A damage test can build a store,
 * read its bytes, change them at an offset found here, recompute the matching checksum, write them
 * back and then print or walk the store. The walks put error codes into their text and end with
 * the final code, so one string comparison covers entries, failures and the end.
 */
#include "test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_codes.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "store_desc.h"
#include "store_file.h"
#include "zol2.h"

namespace zol2test {

// The ASSERT macros return from this function only, which is why it is void; a caller carries on
// after a failure unless it checks for one.
void build(const std::string &desc, const std::string &path) {
    // The stream reads desc's own bytes, and mode "r" does not write to them, so the const_cast
    // changes nothing.
    std::FILE *in = ::fmemopen(const_cast<char *>(desc.data()), desc.size(), "r");
    ASSERT_NE(in, nullptr);
    zol2host::store_desc d;
    std::string error;
    bool ok = zol2host::parse_desc(in, "test", &d, &error);
    // Closed before the check, since a failed ASSERT_TRUE returns at once and would leave the
    // stream open.
    std::fclose(in);
    ASSERT_TRUE(ok) << error;
    zol2_err err = zol2host::build_store(d, path);
    ASSERT_EQ(err, 0) << nimr2str(err);
}

std::vector<std::string> temp_files_of(const std::string &dir, long pid) {
    char prefix[32];
    // The pid is padded to eight hex digits: pid 4660 gives ".zol2tmp-00001234-", 18 characters.
    std::snprintf(prefix, sizeof prefix, ".zol2tmp-%08lx-", pid);
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, just like one with no matching names.
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Runs print into memory: its text, and whether it succeeded (else why not).
bool print_into(const std::string &path, std::string *text, std::string *error) {
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *out = ::open_memstream(&buf, &len);
    bool ok = zol2host::print_store(path, out, error);
    // Closing flushes the stream and settles buf and len, so the text is taken only afterwards,
    // also when print failed part way.
    std::fclose(out);
    text->assign(buf, len);
    std::free(buf);
    return ok;
}

}  // namespace

std::string printed(const std::string &path) {
    std::string text;
    std::string error;
    return print_into(path, &text, &error) ? text : "error: " + error;
}

std::string print_lines(const std::string &path) {
    std::string text;
    std::string error;
    bool ok = print_into(path, &text, &error);
    return text + (ok ? "ok\n" : "error: " + error + "\n");
}

zol2_err snapshot_copy(zol2_handle src, const std::string &target_uri) {
    store_params params{{8, 32, 0x1E0000, 0}};
    zol2_get_params(src, &params);
    zol2_err err = 0;
    zol2_handle dst = zol2_open(target_uri.c_str(), ZOL2_OPEN_CREATE, 1234, nullptr, &params, &err);
    if (err != 0) {
        return err;
    }
    // The snapshot's code is held across the close, so dst is closed on failure too. src stays
    // open for the caller.
    err = zol2_snapshot(src, dst);
    zol2_close(dst);
    return err;
}

std::vector<unsigned char> read_bytes(const std::string &path) {
    std::string all = read_file(path);
    return {all.begin(), all.end()};
}

void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

size_t find_unique(const std::vector<unsigned char> &bytes, const std::string &text) {
    auto first = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    // ASSERT cannot be used in a function that returns a value, so missing text fails the test but
    // still returns bytes.size(), an offset past the last byte.
    EXPECT_NE(first, bytes.end()) << text;
    if (first != bytes.end()) {
        // Starting one byte on also catches overlapping matches, such as "aa" at offsets 0 and 1
        // of "aaa".
        EXPECT_EQ(std::search(first + 1, bytes.end(), text.begin(), text.end()), bytes.end())
            << text << " occurs twice";
    }
    return static_cast<size_t>(first - bytes.begin());
}

size_t record_of(const std::vector<unsigned char> &bytes, const std::string &key) {
    // The key follows its record header directly. Its text must occur nowhere else in the file,
    // not even inside a value.
    return find_unique(bytes, key) - zol2host::record_header_size;
}

size_t base_entry(const std::vector<unsigned char> &bytes, size_t i) {
    // Index entries are 8 bytes each: with the index at 4096, entry 2 is at 4112. i is not checked
    // against the entry count.
    return static_cast<size_t>(zol2host::get64(bytes.data() + 48)) + 8 * i;
}

size_t deadbeef_at(const std::vector<unsigned char> &bytes) {
    const unsigned char value[] = {0xde, 0xad, 0xbe, 0xef};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(value), std::end(value));
    EXPECT_NE(at, bytes.end());
    return static_cast<size_t>(at - bytes.begin());
}

void fix_header_crc(std::vector<unsigned char> &bytes) {
    // The checksum covers the 84 bytes before it and not itself, so call this after the last
    // header change.
    zol2host::put32(bytes.data() + 84, zol2host::checksum(bytes.data(), 84));
}

void fix_record_crc(std::vector<unsigned char> &bytes, size_t record) {
    // Only the checksum of the first 32 header bytes is renewed; the record's key and value
    // checksums stay as they are.
    zol2host::put32(bytes.data() + record + 32, zol2host::checksum(bytes.data() + record, 32));
}

std::vector<unsigned char> overlapping_store(size_t n) {
    using namespace zol2host;
    const size_t step = 64;
    size_t index = header_size + step * n;
    std::vector<unsigned char> b(index + static_cast<size_t>(index_bytes(n)), 0);
    // Each value holds the headers after it: they are sealed last first.
    for (size_t i = n; i-- > 0;) {
        size_t at = header_size + step * i;
        record r;
        r.key_len = 4;
        // The value runs from the end of the key to the index. With n = 3, record 0 spans 192
        // bytes and record 2 spans 64, each less the header and the 4 key bytes.
        r.value_len = static_cast<uint32_t>(index - at - record_header_size - 4);
        char key[16];
        // The modulo keeps the key at four characters; keys are distinct and ascending up to n =
        // 1000, after which "k000" comes again.
        std::snprintf(key, sizeof key, "k%03u", static_cast<unsigned>(i % 1000));
        std::memcpy(b.data() + at + record_header_size, key, 4);
        r.key_crc = checksum(b.data() + at + record_header_size, 4);
        // The later records already lie inside this value, so their bytes must be final before
        // this sum is taken.
        r.value_crc = checksum(b.data() + at + record_header_size + 4, r.value_len);
        encode_record(r, b.data() + at);
        put64(b.data() + index + 8 * i, at);
    }
    seal_index(b.data() + index, n);
    file_header h;
    h.base_index = index;
    h.base_count = n;
    h.view_index = index;
    encode_header(h, b.data());
    return b;
}

std::string render(const unsigned char *data, int32_t len) {
    // The top bit of len marks a deletion and is masked off to get the byte count.
    auto n = static_cast<uint32_t>(len) & DATUM_LEN_MASK;
    bool text = true;
    for (uint32_t i = 0; i < n; ++i) {
        // A quote forces the hex form, as it would end the quoted text early. Empty data stays
        // text and gives "".
        text = text && data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"';
    }
    std::string out;
    if (text) {
        // Appended a piece at a time: GCC 12 at -O3 sees an overlapping copy
        // in "text" + std::string&& and in assigning "text" (-Wrestrict).
        out += '"';
        out.append(reinterpret_cast<const char *>(data), n);
        out += '"';
    } else {
        out = "x:";
        for (uint32_t i = 0; i < n; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", data[i]);
            out += hex;
        }
    }
    if (len < 0) {
        out += " (deleted)";
    }
    return out;
}

std::string render(const datum *d) {
    return render(d->data, d->len);
}

std::string walk(zol2_handle h) {
    std::string out;
    loc_status status = 0;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    for (; rc == 0; rc = zol2_move2location(&h, 1, LOC_NEXT, &status)) {
        EXPECT_EQ(status, 0);
        zol2_err err = 0;
        datum *key = zol2_getkey(h, &err);
        if (err != 0) {
            out += std::string("! ") + nimr2str(err) + "\n";
            // The loop still moves to the next entry, so one unreadable key does not end the walk.
            continue;
        }
        out += render(key);
        // A negative length marks a deleted entry: render has already added the mark, and no value
        // is asked for.
        if (key->len >= 0) {
            datum *value = zol2_getvalue(h, &err);
            out += err != 0 ? std::string(" ! ") + nimr2str(err) : std::string(" ") + render(value);
        }
        out += "\n";
    }
    // The move that ends the walk must report the same code in the location's status as in its
    // return value.
    EXPECT_EQ(status, rc);
    return out + "end: " + nimr2str(rc) + "\n";
}

std::string walk_versions(zol2_handle h) {
    std::string out;
    loc_status status = 0;
    zol2_err rc = zol2_move2location(&h, 1, LOC_FIRST, &status);
    for (; rc == 0; rc = zol2_move2location(&h, 1, LOC_NEXT, &status)) {
        zol2_err err = 0;
        datum *key = zol2_getkey(h, &err);
        if (err != 0) {
            out += std::string("! ") + nimr2str(err) + "\n";
            continue;
        }
        out += "key " + render(key) + "\n";
        uint32_t version = 0;
        datum value{};
        // Damage codes do not end the version loop, so its guard stops it after 1000 rounds should
        // a reader never get past the damage.
        zol2_err v = lrux_view_ver_move2loc(h, LOC_FIRST, key, &version, &value);
        // A damaged version is reported and passed over; any other failure
        // ends the key.
        for (int guard = 0; v != ZH_NO_VERSIONS && guard < 1000; ++guard) {
            if (v == 0) {
                out += "  " + std::to_string(version) + " " + render(&value) + "\n";
            } else {
                out += std::string("  ! ") + nimr2str(v) + "\n";
                if (v != ZH_VERSION_CRC && v != ZH_BAD_RECORD && v != ZH_INDEX_ORDER &&
                    v != ZH_INDEX_CRC) {
                    break;
                }
            }
            v = lrux_view_ver_move2loc(h, LOC_NEXT, key, &version, &value);
        }
        // After a break this repeats the code just printed with "!"; a complete walk shows
        // ZH_NO_VERSIONS here.
        out += std::string("  end: ") + nimr2str(v) + "\n";
    }
    return out + "end: " + nimr2str(rc) + "\n";
}

std::string walk_merged(const char *uri) {
    std::string out;
    datum *key = nullptr;
    datum *value = nullptr;
    zol2_err rc = rux_getkey(uri, &key, &value);
    // Any nonzero code ends this walk, so unlike walk it does not pass over a failing entry.
    for (; rc == 0; rc = rux_getnext(uri, &key, &value)) {
        out += render(key) + " " + render(value) + "\n";
    }
    return out + "end: " + nimr2str(rc) + "\n";
}

}  // namespace zol2test
