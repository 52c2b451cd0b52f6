// The programs of the build under test: zol2dump, zol2store and the tool
// linked against the scripted double, each overridable by the environment
// variable of the same name, and the ways the cases start them.
#ifndef ZOL2TEST_TOOL_H
#define ZOL2TEST_TOOL_H

#include <string>
#include <vector>

#include "files.h"
#include "run.h"

namespace zol2test {

std::string zol2dump_exe();   // ZOL2DUMP_EXE
std::string zol2store_exe();  // ZOL2STORE_EXE
std::string double_exe();     // ZOL2DUMP_DOUBLE_EXE

// The program's command line: the emulator's words, then the program.
std::vector<std::string> command_of(const std::string &program);

// zol2dump with args, started from dir as "zol2dump".
run_result run_tool(const scratch_dir &dir, const std::vector<std::string> &args,
                    const run_options &opt = {});

// The tool on the double, started from dir as "zol2dump": the double
// answers from script, kept as dir/script, and logs every call to dir/log.
run_result run_double(const scratch_dir &dir, const std::vector<std::string> &args,
                      const std::string &script);

// Builds a store at path from a description with zol2store, which gets the
// "end" line it requires when the description has none; fails the case
// when the builder refuses. A relative path is taken from dir, where the
// builder then runs.
void build_store(const std::string &description, const std::string &path,
                 const std::string &dir = "");

// The completion line of -Z carries the seconds the load took, read from the
// real clock: under an emulator a load can cross a second boundary. Every
// other byte of the output stays compared; the figure must still be a number.
std::string zero_elapsed(std::string out);

}  // namespace zol2test

#endif
