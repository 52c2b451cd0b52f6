// The table of the tool's globals: every exported datum has its row, every
// row starts as a process does, and one reset brings every row back.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "zol2dump.h"

namespace {

// The names of writable data the executable exports (nm kinds B, D, G, S,
// upper case), but for the C library's, the linker's and the table's own.
std::set<std::string> exported_data() {
    std::ifstream in(ZOL2_DATA_SYMBOLS);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string address, kind, name;
        if (!(words >> address >> kind >> name) || kind.size() != 1 ||
            std::string("BDGS").find(kind[0]) == std::string::npos) {
            continue;
        }
        // The table and its count are constant, but the table holds
        // addresses and PowerPC keeps small constants in small data, so
        // either may be listed with writable data.
        if (name[0] == '_' || name.find('@') != std::string::npos || name == "tool_globals" ||
            name == "tool_global_count") {
            continue;
        }
        names.insert(name);
    }
    return names;
}

std::set<std::string> table_names() {
    std::set<std::string> names;
    for (int32_t i = 0; i < tool_global_count; i++) {
        names.insert(tool_globals[i].name);
    }
    return names;
}

std::string joined(const std::set<std::string> &names) {
    std::string s;
    for (const std::string &n : names) {
        s += n + "\n";
    }
    return s;
}

std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b) {
    std::set<std::string> d;
    for (const std::string &n : a) {
        if (b.count(n) == 0) {
            d.insert(n);
        }
    }
    return d;
}

// What a row holds now, as text, for a comparison that names the row.
std::string value_of(const tool_global &g) {
    switch (g.kind) {
        case TOOL_TEXT: {
            const char *t = *static_cast<const char *const *>(g.addr);
            return t == nullptr ? "null" : std::string("\"") + t + "\"";
        }
        case TOOL_INT32:
            return std::to_string(*static_cast<const int32_t *>(g.addr));
        case TOOL_INT64:
            return std::to_string(*static_cast<const int64_t *>(g.addr));
        case TOOL_LIST:
            return *static_cast<void *const *>(g.addr) == nullptr ? "null" : "a node";
        default:
            return "kept";
    }
}

std::string start_of(const tool_global &g) {
    switch (g.kind) {
        case TOOL_TEXT:
        case TOOL_LIST:
            return "null";
        case TOOL_INT32:
        case TOOL_INT64:
            return std::to_string(g.start);
        default:
            return "kept";
    }
}

std::string rows_not_at_start() {
    std::string s;
    for (int32_t i = 0; i < tool_global_count; i++) {
        const tool_global &g = tool_globals[i];
        if (value_of(g) != start_of(g)) {
            s += std::string(g.name) + " = " + value_of(g) + ", starts " + start_of(g) + "\n";
        }
    }
    return s;
}

TEST(ToolGlobals, EveryExportedDatumHasItsRowAndEveryRowIsExported) {
    std::set<std::string> exported = exported_data();
    ASSERT_FALSE(exported.empty()) << "no data symbols read from " << ZOL2_DATA_SYMBOLS;
    std::set<std::string> table = table_names();
    EXPECT_EQ(joined(minus(exported, table)), "") << "exported without a row";
    EXPECT_EQ(joined(minus(table, exported)), "") << "rows the executable does not export";
}

// Each case runs in a process of its own, so the globals hold what a process
// starts with when the case begins.
TEST(ToolGlobals, RowsStartAsAProcessDoes) {
    EXPECT_EQ(rows_not_at_start(), "");
}

TEST(ToolGlobals, ResetBringsEveryRowBack) {
    static const char text[] = "changed";
    for (int32_t i = 0; i < tool_global_count; i++) {
        const tool_global &g = tool_globals[i];
        if (g.kind == TOOL_TEXT) {
            *static_cast<const char **>(g.addr) = text;
        } else if (g.kind == TOOL_INT32) {
            *static_cast<int32_t *>(g.addr) = 77;
        } else if (g.kind == TOOL_INT64) {
            *static_cast<int64_t *>(g.addr) = 77;
        }
    }
    static unsigned char key[] = {'k'};
    datum d = {key, 1};
    ASSERT_EQ(add_key2fetch_list(&d), 0);
    ASSERT_NE(rows_not_at_start(), "");

    reset_tool_globals();
    EXPECT_EQ(rows_not_at_start(), "");
}

}  // namespace
