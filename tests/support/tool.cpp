/*
 * Finds the programs under test and starts them on files it writes for the cases. Paths come from
 * setting; zol2dump and its double go through run_as under one name, while the store builder takes
 * its command line from command_of and goes through run. zero_elapsed works afterwards, on
 * captured output, so that runs of different length compare equal.
 */
#include "tool.h"

#include "desc_end.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zol2test {

std::string zol2dump_exe() {
    return setting("ZOL2DUMP_EXE", ZOL2DUMP_EXE);
}

std::string zol2store_exe() {
    return setting("ZOL2STORE_EXE", ZOL2STORE_EXE);
}

std::string double_exe() {
    return setting("ZOL2DUMP_DOUBLE_EXE", ZOL2DUMP_DOUBLE_EXE);
}

std::vector<std::string> command_of(const std::string &program) {
    std::vector<std::string> cmd = emulator();
    cmd.push_back(program);
    return cmd;
}

run_result run_tool(const scratch_dir &dir, const std::vector<std::string> &args,
                    const run_options &opt) {
    return run_as(dir.path(), zol2dump_exe(), "zol2dump", args, opt);
}

run_result run_double(const scratch_dir &dir, const std::vector<std::string> &args,
                      const std::string &script) {
    write_file(dir / "script", script);
    run_options opt;
    opt.env = {"ZOL2_DOUBLE_SCRIPT=" + (dir / "script"), "ZOL2_DOUBLE_LOG=" + (dir / "log")};
    return run_as(dir.path(), double_exe(), "zol2dump", args, opt);
}

void build_store(const std::string &description, const std::string &path, const std::string &dir) {
    std::string desc_path = path + ".desc";
    // The builder runs in dir and is given desc_path, but this process writes the file from its
    // own working directory. So a relative name needs dir in front here: dir "/x" and path "s"
    // give "/x/s.desc".
    std::string desc_file = dir.empty() || desc_path[0] == '/' ? desc_path : dir + "/" + desc_path;
    write_file(desc_file, with_end(description));
    std::vector<std::string> cmd = command_of(zol2store_exe());
    cmd.insert(cmd.end(), {"build", desc_path, path});
    run_options opt = timeout_of(900);
    opt.dir = dir;
    run_result r = run(cmd, opt);
    std::remove(desc_file.c_str());
    ASSERT_EQ(r.status, 0) << "zol2store build " << path << " refused:\n"
                           << r.err << "\n"
                           << description;
}

std::string zero_elapsed(std::string out) {
    const std::string lead = "do_file2kernel done. ";
    for (size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
        size_t eol = out.find('\n', at);
        size_t t = out.rfind(" time ", eol);
        if (eol == std::string::npos || t == std::string::npos || t < at) {
            continue;
        }
        size_t digits = t + 6;
        size_t end = digits;
        while (end < eol && out[end] >= '0' && out[end] <= '9') {
            end++;
        }
        // " time 12s" at the line's end becomes " time 0s". Without digits, or with anything but
        // "s" after them, the line stays as it was and the comparison shows it.
        if (end > digits && out.compare(end, eol - end, "s") == 0) {
            out.replace(digits, end - digits, "0");
        }
    }
    return out;
}

}  // namespace zol2test
