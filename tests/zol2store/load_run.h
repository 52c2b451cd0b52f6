// What the load tests share: zol2store in process, and the built zol2dump
// on a test's store.
#ifndef ZOL2TEST_LOAD_RUN_H
#define ZOL2TEST_LOAD_RUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "run.h"
#include "tool.h"
#include "zol2store.h"

namespace zol2test {

inline run_result run_zol2store(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), "zol2store");
    return run_main(zol2host::zol2store_main, args, input);
}

// What a load of a token view says once: it cannot show that no line was
// lost, unless checked against a merged view.
inline std::string token_view_note(const std::string &dump) {
    return "zol2store: " + dump +
           ": a token view prints no value sizes, so a lost line cannot be seen in it: give "
           "--check-with CAPTURE, a dump without -t of the same store, to check it\n";
}

// Runs zol2dump on the store at dir/s with the given options.
inline std::string dump_store(const scratch_dir &dir, std::vector<std::string> options) {
    options.push_back("-u");
    options.push_back("nonvolatile:" + (dir / "s"));
    run_result r = run_tool(dir, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace zol2test

#endif
