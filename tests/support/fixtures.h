// Store descriptions that several test files build, each named after what
// it holds. A fixture used by one file stays in that file, under a name of
// its own.
#ifndef ZOL2TEST_FIXTURES_H
#define ZOL2TEST_FIXTURES_H

namespace zol2test {

// Three live entries whose keys and values are each unique in the file, so
// that a test can find and damage one by its bytes.
constexpr const char *three_entries_kv_desc = R"(kind kv
entry "k1" "value-one"
entry "k2-key" "value-two"
entry "k3" "value-three"
)";

}  // namespace zol2test

#endif
