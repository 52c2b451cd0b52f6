// The layout of everything that crosses the store libraries' seam, as one
// line of text built by the compiler: sizes, offsets and signedness of the
// types, the positioning modes, and each operation's parameter and return
// sizes. Compiled once with platform/ and once with the device's own
// headers; configure reads the line out of the object file, so the check
// needs no program run on the target. Names are the seam's; how the headers
// spell a type does not matter, only what the compiler makes of it.
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "zol2.h"

#include <cstddef>
#include <type_traits>

struct seam_report {
    char text[8192];
    std::size_t len;
};

namespace {

using report = seam_report;

constexpr void put(report &r, const char *s) {
    while (*s != '\0' && r.len + 1 < sizeof r.text) {
        r.text[r.len++] = *s++;
    }
}

constexpr void put_num(report &r, long long v) {
    char digits[24] = {};
    int n = 0;
    bool negative = v < 0;
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) {
        put(r, "-");
    }
    while (n > 0) {
        char one[2] = {digits[--n], '\0'};
        put(r, one);
    }
}

constexpr void fact(report &r, const char *name, const char *what, long long v) {
    put(r, name);
    put(r, what);
    put(r, "=");
    put_num(r, v);
    put(r, ";");
}

// How a value of T travels through a call: pointer, integer, floating,
// aggregate or nothing, then its size. Signedness is left out here: a
// 32-bit word travels alike either way.
template <class T>
constexpr void put_passing(report &r) {
    if constexpr (std::is_void_v<T>) {
        put(r, "void");
        return;
    } else if constexpr (std::is_pointer_v<T>) {
        put(r, "pointer");
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        put(r, "integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        put(r, "floating");
    } else {
        put(r, "aggregate");
    }
    put(r, " of ");
    // For a pointer parameter its own size is what is wanted.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    put_num(r, static_cast<long long>(sizeof(T)));
    put(r, " bytes");
}

template <class T>
constexpr void word_type(report &r, const char *name) {
    fact(r, name, ".size", sizeof(T));
    fact(r, name, ".alignment", alignof(T));
    fact(r, name, ".signed", std::is_signed_v<T> ? 1 : 0);
}

template <class F>
struct signature;
template <class R, class... A>
struct signature<R(A...)> {
    static constexpr void put_all(report &r, const char *name) {
        fact(r, name, ".parameters", sizeof...(A));
        put(r, name);
        put(r, ".return=");
        put_passing<R>(r);
        put(r, ";");
        int i = 0;
        ((put(r, name), put(r, ".parameter"), put_num(r, ++i), put(r, "="), put_passing<A>(r),
          put(r, ";")),
         ...);
    }
};
// C headers compiled as C++ may declare their functions noexcept.
template <class R, class... A>
struct signature<R(A...) noexcept> : signature<R(A...)> {};

#define ZOL2_PROTOTYPE(r, f) signature<decltype(f)>::put_all(r, #f)

constexpr void put_types(report &r) {
    word_type<zol2_handle>(r, "zol2_handle");
    word_type<zol2_err>(r, "zol2_err");
    word_type<loc_status>(r, "loc_status");
    fact(r, "datum", ".size", sizeof(datum));
    fact(r, "datum", ".alignment", alignof(datum));
    fact(r, "datum.data", ".offset", offsetof(datum, data));
    fact(r, "datum.data", ".size", sizeof(datum::data));
    fact(r, "datum.data", ".pointer", std::is_pointer_v<decltype(datum::data)> ? 1 : 0);
    fact(r, "datum.len", ".offset", offsetof(datum, len));
    word_type<decltype(datum::len)>(r, "datum.len");
    fact(r, "store_params", ".size", sizeof(store_params));
    fact(r, "store_params", ".alignment", alignof(store_params));
    fact(r, "LOC_FIRST", "", LOC_FIRST);
    fact(r, "LOC_NEXT", "", LOC_NEXT);
}

constexpr void put_prototypes(report &r) {
    ZOL2_PROTOTYPE(r, zol2_get_zoltype);
    ZOL2_PROTOTYPE(r, zol2_open);
    ZOL2_PROTOTYPE(r, zol2_rux_open);
    ZOL2_PROTOTYPE(r, zol2_close);
    ZOL2_PROTOTYPE(r, zol2_set_view_scope);
    ZOL2_PROTOTYPE(r, zol2_get_params);
    ZOL2_PROTOTYPE(r, zol2_snapshot);
    ZOL2_PROTOTYPE(r, zol2_move2location);
    ZOL2_PROTOTYPE(r, zol2_getkey);
    ZOL2_PROTOTYPE(r, zol2_getvalue);
    ZOL2_PROTOTYPE(r, zol2_fetch);
    ZOL2_PROTOTYPE(r, zol2_snapshot_all_file2kernel);
    ZOL2_PROTOTYPE(r, nimr2str);
    ZOL2_PROTOTYPE(r, rux_open);
    ZOL2_PROTOTYPE(r, rux_iterator_init);
    ZOL2_PROTOTYPE(r, rux_getkey);
    ZOL2_PROTOTYPE(r, rux_getnext);
    ZOL2_PROTOTYPE(r, lrux_view_ver_move2loc);
}

constexpr report make_report() {
    report r{};
    put(r, "ZOL2SEAM:");
    put_types(r);
    put_prototypes(r);
    put(r, ":ZOL2SEAM");
    return r;
}

}  // namespace

// A line cut short would compare as a difference that is not there.
static_assert(make_report().len + 1 < sizeof(seam_report::text), "seam_report::text is too short");

// Kept in the object file by its external name; never read by a program.
extern const seam_report zol2_seam_report;
[[gnu::used]] constinit const seam_report zol2_seam_report = make_report();
