// What code run in this process writes to standard output.
#ifndef ZOL2TEST_CAPTURE_H
#define ZOL2TEST_CAPTURE_H

#include <functional>
#include <string>

namespace zol2test {

// Runs body with descriptor 1 on a temporary file and returns what reached
// it. flush, when given, empties a buffer of the code under test (the tool's
// out_flush) before and after body; stdio is flushed too.
std::string stdout_of(const std::function<void()> &body, void (*flush)() = nullptr);

}  // namespace zol2test

#endif
