// Every code of the host library is explained in zol2dump(1): the codes are
// read from host_codes.h, so a new code without its entry in DIAGNOSTICS
// fails here. An entry's tag line is the code in hex, in decimal, and the
// library's own text for it.
#include <stdio.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "nimr.h"

namespace {

using zol2test::read_file;

// The lines from ".SH DIAGNOSTICS" up to the next section.
std::vector<std::string> diagnostics_lines(const std::string &page) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH DIAGNOSTICS";
            continue;
        }
        if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(CodesDoc, EveryHostCodeHasItsEntryInDiagnostics) {
    const std::string header = read_file(ZOL2_HOST_CODES_H);
    const std::vector<std::string> diag = diagnostics_lines(read_file(ZOL2_MAN_PAGE));
    ASSERT_FALSE(diag.empty()) << "no DIAGNOSTICS section in " << ZOL2_MAN_PAGE;
    const std::regex code_line(R"((ZH_\w+)\s*=\s*(0x[0-9a-fA-F]+))");
    int codes = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), code_line), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const auto code = static_cast<zol2_err>(std::stol((*it)[2], nullptr, 16));
        char tag[160];
        snprintf(tag, sizeof tag, ".B \"0x%x (%d) %s\"", static_cast<unsigned>(code), code,
                 nimr2str(code));
        // The entry is a tagged paragraph: the tag line right after ".TP".
        bool found = false;
        for (size_t i = 1; i < diag.size() && !found; i++) {
            found = diag[i] == tag && diag[i - 1] == ".TP";
        }
        EXPECT_TRUE(found) << name << ": no entry " << tag;
        codes++;
    }
    EXPECT_GE(codes, 31) << "fewer codes than host_codes.h held when this test was written";
}

}  // namespace
