// zol2store salvage: the look through each gap for unproven candidates,
// and what is said and taken of them.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zol2store_salvage.h"

namespace zol2host::salvaging {

// ---- unproven candidates ----

namespace {

// Bytes of the file read ahead for the look through a gap, which tries
// every offset.
constexpr size_t chunk_size = 1 << 16;
struct scan_window {
    uint64_t start = 0;
    std::vector<unsigned char> bytes;
};

const unsigned char *window_bytes(const store_file &sf, scan_window *w, uint64_t off, size_t n,
                                  uint64_t to) {
    if (off >= w->start && off - w->start + n <= w->bytes.size()) {
        return w->bytes.data() + (off - w->start);
    }
    w->start = off;
    w->bytes.resize(static_cast<size_t>(std::min<uint64_t>(to - off, n + chunk_size)));
    if (read_at(sf.fd, off, w->bytes.data(), w->bytes.size()) == 0) {
        return w->bytes.data();
    }
    w->bytes.resize(n);
    if (read_at(sf.fd, off, w->bytes.data(), n) == 0) {
        return w->bytes.data();
    }
    w->bytes.clear();
    return nullptr;
}

// The next offset from off, before to, whose header checksum holds, judged
// chunk by chunk; to when there is none. A header's flags word has a zero
// second byte, so only the offsets before zero bytes are tried, and a run
// of zeros only at its end (a header of zeros is none).
uint64_t next_candidate(const store_file &sf, uint64_t off, uint64_t to, scan_window *w,
                        record *r) {
    while (off < to && to - off >= record_header_size) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(to - off, chunk_size + record_header_size));
        const unsigned char *base = window_bytes(sf, w, off, n, to);
        if (base == nullptr) {
            return to;
        }
        size_t last = std::min(n - record_header_size, chunk_size - 1);
        for (size_t i = 0; i <= last;) {
            const void *zero = std::memchr(base + i + 1, 0, last + 1 - i);
            if (zero == nullptr) {
                break;
            }
            size_t at = static_cast<size_t>(static_cast<const unsigned char *>(zero) - base) - 1;
            size_t run = at;
            while (run < n && base[run] == 0) {
                ++run;
            }
            if (run - at > record_header_size) {
                i = run - record_header_size;
                continue;
            }
            if (could_be_header(base + at) && claim_header(base + at, off + at, r)) {
                return off + at;
            }
            i = at + 1;
        }
        off += last + 1;
    }
    return to;
}

// The next offset at or past off that holds data, skipping holes.
uint64_t next_data(const store_file &sf, uint64_t off, uint64_t end) {
    off_t at = ::lseek(sf.fd, static_cast<off_t>(off), SEEK_DATA);
    if (at < 0) {
        return errno == ENXIO ? end : off;
    }
    return std::max(off, static_cast<uint64_t>(at));
}

}  // namespace

// Looks through each gap for records whose header holds; each claims its
// bytes, so no byte is hashed as a value twice.
void look_through_gaps(salvage *s) {
    bytes key;
    bytes value;
    // The gaps are shown as one whole of their own, in the order scanned.
    uint64_t whole = 0;
    for (const gap &gp : s->gaps) {
        whole += gp.to - gp.from;
    }
    s->shown.phase("bytes", whole);
    uint64_t before = 0;
    for (size_t g = 0; g < s->gaps.size(); ++g) {
        const gap &gp = s->gaps[g];
        scan_window w;
        uint64_t off = next_data(s->sf, gp.from + 1, gp.to);
        while (off < gp.to) {
            s->shown.at(before + (off - gp.from));
            record r;
            uint64_t at = next_candidate(s->sf, off, gp.to, &w, &r);
            if (at >= gp.to) {
                break;
            }
            if (r.end() > gp.to) {
                off = at + 1;  // a claim past the gap would take a proven record's bytes
                continue;
            }
            placed_record p;
            read_placed(s->sf, at, &p, &key, &value, true);
            candidate c;
            c.rec = p.rec;
            c.key = key;
            c.whole = p.err == 0 && (s->rux ? p.rec.key_len != 0 : true);
            c.gap = g;
            if (p.err == 0) {
                s->candidates.push_back(std::move(c));
            }
            off = r.end();
        }
        before += gp.to - gp.from;
    }
}

namespace {

// Names each candidate and whether its back-to-back chain ends exactly on
// the proven place that closes its gap; takes the whole ones with
// --take-unproven, where its gap lies in one known section between the
// keys around it.
template <typename T>
bool by_first_then_key(const std::pair<T, bytes> &a, const std::pair<T, bytes> &b) {
    return a.first != b.first ? a.first < b.first : compare_bytes(a.second, b.second) < 0;
}

// A record written from a gap was counted among the entries not found
// there: the range line that counted it counts one less, and goes when it
// counts none.
void uncount_taken(salvage *s, uint64_t first, uint64_t last) {
    for (size_t i = 0; i < s->notes.size(); ++i) {
        note &n = s->notes[i];
        if (n.range && n.count != 0 && n.ordinal <= last && first <= n.last) {
            --n.count;
            --s->lost;
            if (n.count == 0) {
                s->notes.erase(s->notes.begin() + static_cast<long>(i));
            }
            return;
        }
    }
}

void name_each(salvage *s) {
    // The candidates' keys, by gap, and the keys found that are also a
    // candidate's, by section: one search each, and no more held than the
    // candidates.
    std::vector<std::pair<size_t, bytes>> in_gap;
    std::vector<bytes> wanted;
    for (const candidate &c : s->candidates) {
        in_gap.emplace_back(c.gap, c.key);
        wanted.push_back(c.key);
    }
    std::sort(in_gap.begin(), in_gap.end(), by_first_then_key<size_t>);
    auto less = [](const bytes &a, const bytes &b) { return compare_bytes(a, b) < 0; };
    std::sort(wanted.begin(), wanted.end(), less);
    std::vector<std::pair<bool, bytes>> found_keys;
    for (const kept &k : s->found) {
        bytes key = key_of(*s, k);
        if (std::binary_search(wanted.begin(), wanted.end(), key, less)) {
            found_keys.emplace_back(k.ordinal >= base_count(*s), std::move(key));
        }
    }
    std::sort(found_keys.begin(), found_keys.end(), by_first_then_key<bool>);
    std::vector<kept> taken_list;
    std::vector<bool> ends(s->candidates.size(), false);
    for (size_t i = s->candidates.size(); i-- > 0;) {
        const candidate &c = s->candidates[i];
        bool next = i + 1 < s->candidates.size() && s->candidates[i + 1].gap == c.gap &&
                    s->candidates[i + 1].rec.offset == c.rec.end();
        ends[i] = next ? ends[i + 1] : c.rec.end() == s->gaps[c.gap].to;
    }
    for (size_t i = 0; i < s->candidates.size(); ++i) {
        const candidate &c = s->candidates[i];
        const gap &g = s->gaps[c.gap];
        note n;
        n.what = "unproven";
        n.offset = c.rec.offset;
        n.key_known = true;
        n.key = c.key;
        n.text = ends[i] ? "its chain ends on a proven place" : "its chain ends on no proven place";
        bool section_known = s->sound_header && g.first_known && !s->rux;
        uint64_t last = g.next_known ? g.next - 1 : s->total - 1;
        bool one_section = section_known && g.first < s->total &&
                           std::string(section_of(*s, g.first)) == section_of(*s, last);
        bool taken = false;
        if (s->take_unproven && one_section && c.whole) {
            bound lo;
            bound hi;
            bounds_of(*s, g.first, last, &lo, &hi);
            bool inside = (!lo.known || compare_bytes(lo.key, c.key) < 0) &&
                          (!hi.known || compare_bytes(c.key, hi.key) < 0);
            // A key found twice (an older copy inside a value, say) is
            // neither one's.
            bool view = g.first >= base_count(*s);
            auto same = std::equal_range(in_gap.begin(), in_gap.end(), std::make_pair(c.gap, c.key),
                                         by_first_then_key<size_t>);
            bool twin = std::binary_search(found_keys.begin(), found_keys.end(),
                                           std::make_pair(view, c.key), by_first_then_key<bool>) ||
                        same.second - same.first > 1;
            if (inside && !twin) {
                // Its ordinal names its section; its place among the
                // entries is its key's.
                taken_list.push_back(kept{g.first, c.rec.offset});
                taken = true;
                uncount_taken(s, g.first, last);
            }
        }
        n.text += taken ? "; written (--take-unproven)" : "";
        s->damage = true;
        s->notes.push_back(std::move(n));
    }
    s->found.insert(s->found.end(), taken_list.begin(), taken_list.end());
}

}  // namespace

void name_candidates(salvage *s) {
    if (!s->candidates.empty()) {
        name_each(s);
    }
    // Sorted already, unless a candidate was taken: a stable sort of a
    // sorted deque would only take memory.
    if (!std::is_sorted(s->found.begin(), s->found.end(), by_ordinal)) {
        std::stable_sort(s->found.begin(), s->found.end(), by_ordinal);
    }
}

}  // namespace zol2host::salvaging
