// The zol2store program, callable in process: the tests and the fuzz
// targets run it as main does.
#ifndef ZOL2_STORE_ZOL2STORE_H
#define ZOL2_STORE_ZOL2STORE_H

#include <cstdio>

namespace zol2host {

// Runs the command line argv; returns the exit status. Messages go to err.
int zol2store_main(int argc, char **argv, std::FILE *in, std::FILE *out, std::FILE *err);

}  // namespace zol2host

#endif
