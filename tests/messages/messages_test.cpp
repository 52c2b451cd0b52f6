// Every message form of zol2dump, zol2store, zol2seamcheck and the build
// has its row in docs/troubleshooting.md; the forms are read from the
// sources (message_forms.h says how), so a new message without its row
// fails here, named by where it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "message_forms.h"

namespace {

namespace fs = std::filesystem;
using zol2test::message_form;
using zol2test::read_result;

// Walks the source tree, hands each C++ and CMake file to the reader, and compares the forms that
// come back with the rows parsed from the troubleshooting page. read_all_sources does the
// gathering for the first two tests, which differ in whether a row is taken out before
// forms_without_row runs. The remaining tests feed small strings straight to the reader and the
// matcher, so they need no file of the tree. The tests share only this constant root folder;
// results and rows are built afresh in each.
const std::string source_dir = ZOL2_SOURCE_DIR;

// Messages that other programs print for ours, or about our build: they
// are in no source of ours, and need their rows all the same.
const message_form others[] = {
    {"getopt", "zol2dump: invalid option -- '\x01'", zol2test::place::line, ""},
    {"getopt", "zol2dump: option requires an argument -- '\x01'", zol2test::place::line, ""},
    {"the shell of -Z", "sh: \x01: cannot create /debugfs/tracing/tracing_enabled: \x01",
     zol2test::place::line, ""},
    {"git", "detected dubious ownership in repository at '\x01'", zol2test::place::end, ""},
    {"cmake --install", "file INSTALL cannot copy file \x01 Permission denied.",
     zol2test::place::part, ""},
};

// Lists the wanted files below dir as paths relative to source_dir, which later become the FILE in
// FILE:LINE. The name filter applies to entries found inside dir, not to dir itself, so passing
// "." still walks the whole tree.
std::vector<std::string> files_under(const std::string &dir, bool (*wanted)(const fs::path &)) {
    std::vector<std::string> names;
    fs::path top = fs::path(source_dir) / dir;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        std::string base = it->path().filename().string();
        // Build trees and hidden folders hold no source.
        if (it->is_directory() && (base.rfind("build", 0) == 0 || base[0] == '.')) {
            // This affects only the directory the iterator stands on, so it has to come before the
            // loop's ++it, which would otherwise descend into it.
            it.disable_recursion_pending();
        } else if (it->is_regular_file() && wanted(it->path())) {
            names.push_back(fs::relative(it->path(), source_dir).string());
        }
    }
    // Directory iteration has no specified order. Sorting fixes the order of the forms, and with
    // it the order of the lines in a failure.
    std::sort(names.begin(), names.end());
    return names;
}

bool cpp_file(const fs::path &p) {
    return p.extension() == ".cpp" || p.extension() == ".h";
}
bool cmake_file(const fs::path &p) {
    return p.filename() == "CMakeLists.txt" || p.extension() == ".cmake";
}

// Runs in two passes because a source may print a constant from a header of another folder: all
// headers of the three folders must be collected before the first file is read.
read_result read_all_sources() {
    read_result r;
    const char *const dirs[] = {"zolutils/sup", "zol2store", "seamcheck"};
    zol2test::named_texts constants;
    // A header's constants are what other files may print.
    for (const char *dir : dirs) {
        for (const std::string &f : files_under(dir, cpp_file)) {
            if (fs::path(f).extension() == ".h") {
                zol2test::collect_constants(zol2test::read_file(source_dir + "/" + f), &constants);
            }
        }
    }
    for (const char *dir : dirs) {
        std::vector<std::string> files = files_under(dir, cpp_file);
        // A folder without sources would add no forms and let the row check pass with nothing
        // looked at. It is EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_FALSE(files.empty()) << "no sources under " << dir;
        for (const std::string &f : files) {
            zol2test::read_cpp_source(f, zol2test::read_file(source_dir + "/" + f),
                                      std::string(dir) == "zolutils/sup", &r, constants);
        }
    }
    for (const std::string &f : files_under(".", cmake_file)) {
        zol2test::read_cmake_source(f, zol2test::read_file(source_dir + "/" + f), &r);
    }
    r.forms.insert(r.forms.end(), std::begin(others), std::end(others));
    return r;
}

// Puts a list into one string, so that comparing it with "" shows every offending line in a single
// failure. An empty list gives "".
std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) {
        s += l + "\n";
    }
    return s;
}

std::string page() {
    return zol2test::read_file(source_dir + "/docs/troubleshooting.md");
}

TEST(Messages, EveryFormCanBeReadAndHasItsRow) {
    read_result r = read_all_sources();
    // EXPECT lets the row check below still run, so one run reports both unreadable calls and
    // forms without a row.
    EXPECT_EQ(joined(r.unreadable), "");
    std::vector<std::string> rows = zol2test::row_messages(page());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(joined(zol2test::forms_without_row(r.forms, rows)), "");
}

// The page without one row: the check names exactly the forms only that
// row explained.
TEST(Messages, TakingARowOutNamesItsForms) {
    // Each row must equal an entry of row_messages exactly. The expected text is the form's, not
    // the row's: "K" becomes a hole, and the "zol2store: STORE: " before it is absent.
    struct {
        const char *row;
        const char *missing;
    } cases[] = {
        {"zol2store: STORE: key \"K\" is deleted", "no row for: key … is deleted\n"},
        {"dump_zol2.346: zol2_getvalue failed. TEXT",
         "no row for: dump_zol2.…: zol2_getvalue failed. …\n"},
        {"zol2seamcheck: give --scratch, --read-only or both",
         "no row for: give --scratch, --read-only or both\n"},
    };
    read_result r = read_all_sources();
    for (const auto &c : cases) {
        // Parsed again for each case because the erase below changes the list; otherwise the
        // second case would also report the first one's forms.
        std::vector<std::string> rows = zol2test::row_messages(page());
        auto it = std::find(rows.begin(), rows.end(), c.row);
        // Has to stop the test here, since erasing end() is undefined.
        ASSERT_NE(it, rows.end()) << c.row;
        rows.erase(it);
        std::string got;
        for (const std::string &m : zol2test::forms_without_row(r.forms, rows)) {
            // Drops the FILE:LINE in front, so moving code in the sources does not change the
            // expected text. A form made at two places would appear twice here.
            got += m.substr(m.find("no row for: ")) + "\n";
        }
        EXPECT_EQ(got, c.missing) << c.row;
    }
}

// The reader itself, on small sources: what it takes as a form, and what it
// refuses to guess at.
TEST(Messages, ReaderFindsEveryFormAndRefusesWhatItCannotRead) {
    struct {
        const char *label;
        const char *source;
        bool dump;
        const char *forms;  // "TEXT|" for each, '~' for a hole
        const char *unreadable;
    } cases[] = {
        {"printf conversions are holes",
         "void f() { out_printf(\"uri %s not found. err 0x%x\\n\", u, e); }", true,
         "uri ~ not found. err 0x~|", ""},
        {"a named constant's text",
         "constexpr const char who[] = \"dump_zol2\";\nvoid f() { out_printf(\"%s: errcode "
         "%d\\n\", who, e); }",
         true, "dump_zol2: errcode ~|", ""},
        {"a non-literal format", "void f(const char *m) { out_printf(m); }", true, "",
         "t.cpp:1: a format that is not a literal\n"},
        {"a piece under its printf comment",
         "void f() {\n    // printf(\"key #%d: sz %d\\n\", n, l)\n    out_str(\"key #\");\n    "
         "out_str(\": sz \");\n}",
         true, "key #~: sz ~|", ""},
        {"a piece without one", "void f() { out_str(\"lost \"); }", true, "",
         "t.cpp:1: a piece of a line with no printf comment: lost \n"},
        {"a whole line of its own", "void f() { out_str(\"Please specify\\n\"); }", true,
         "Please specify|", ""},
        {"a format of holes alone", "void f() { out_printf(\"%s\\n\", s); }", true, "",
         "t.cpp:1: a format of holes alone\n"},
        {"a ternary gives a form for each side",
         "void f() { complain(io, arg + \": key \" + k + (d ? \" is deleted\" : \" not found\")); "
         "}",
         false, "~: key ~ is deleted|~: key ~ not found|", ""},
        {"a text made in a why", "void f() { *why = \"missing \" + n; usage_error(io, w.why); }",
         false, "missing ~|", ""},
        {"a text made of nothing readable", "void f() { complain(io, make_text(x)); }", false, "",
         "t.cpp:1: a text with no literal\n"},
        {"standard output of zol2store is a document",
         "void f() { std::fprintf(io.out, \"%s: %d\\n\", a, b); }", false, "", ""},
        {"its error stream is read",
         "void f() { std::fprintf(io.err, \"%s: %d records\\n\", a, b); }", false, "~: ~ records|",
         ""},
        {"marked as not a message",
         "void f() {\n    // not a message: the help\n    fputs(help, stderr);\n}", false, "", ""},
    };
    for (const auto &c : cases) {
        read_result r;
        // No shared constants are passed, so the case with a named constant shows that a source's
        // own declarations are found.
        zol2test::read_cpp_source("t.cpp", c.source, c.dump, &r);
        std::string forms;
        for (const message_form &f : r.forms) {
            std::string t = f.text;
            std::replace(t.begin(), t.end(), '\x01', '~');
            forms += t + "|";
        }
        EXPECT_EQ(forms, c.forms) << c.label;
        EXPECT_EQ(joined(r.unreadable), c.unreadable) << c.label;
    }
}

// A header's constants reach every source, so only a name that cannot
// change is one: a member's default pointer is not.
TEST(Messages, HeaderConstantsAreOnlyNamesThatCannotChange) {
    zol2test::named_texts names;
    zol2test::collect_constants(
        "struct note { const char *what = \"lost\"; };\n"
        "constexpr const char *who = \"dump_zol2\";\n"
        "const char *const tool = \"zol2store\";\n"
        "const char kind[] = \"kv\";\n",
        &names);
    std::string got;
    for (const auto &[name, texts] : names) {
        got += name + "=" + texts.at(0) + "|";
    }
    // The map sorts by name, hence kind, tool, who, the reverse of their order in the source. The
    // member `what` must not appear.
    EXPECT_EQ(got, "kind=kv|tool=zol2store|who=dump_zol2|");
}

// A row fits a form when some line fits both: the form's holes, and the
// row's "..." for words it leaves out, stand for any text.
TEST(Messages, RowsMatchTheirForms) {
    using zol2test::place;
    // In the last case the row's "..." may stand for any text, but the line must then end in "its
    // name" while the form ends in "its path", so no line fits both.
    struct {
        const char *form;  // '~' for a hole
        place at;
        const char *prefix;
        const char *row;
        bool matches;
    } cases[] = {
        {"uri ~ not found. err 0x~", place::line, "", "uri URI not found. err 0x3a02", true},
        {"uri ~ not found. err 0x~", place::line, "", "x uri URI not found. err 0x3a02", false},
        {"key ~ is deleted", place::end, "zol2store: ", "zol2store: STORE: key \"K\" is deleted",
         true},
        {"key ~ is deleted", place::end, "zol2store: ", "zol2store: STORE: key \"K\" not found",
         false},
        // A row that leaves the end out still has to begin as the program does.
        {"key ~ is deleted", place::end, "zol2store: ", "usage: zol2store build DESC STORE ...",
         false},
        {"cannot keep the values: ~", place::part,
         "zol2store: ", "zol2store: DESC:N: cannot keep the values: TEXT", true},
        {"~ has no SONAME: the programs would need it by its path", place::line, "",
         "FILE has no SONAME: ...", true},
        {"~ has no SONAME: the programs would need it by its path", place::line, "",
         "FILE has no SONAME: ... its name", false},
    };
    for (const auto &c : cases) {
        std::string text = c.form;
        // Writing '~' in the table avoids a trap of "\x01" in a literal: the escape also swallows
        // any hex digits that follow it.
        std::replace(text.begin(), text.end(), '~', '\x01');
        EXPECT_EQ(zol2test::form_matches({"t", text, c.at, c.prefix}, c.row), c.matches)
            << c.form << " against " << c.row;
    }
}

TEST(Messages, CMakeMessagesAreRead) {
    read_result r;
    zol2test::read_cmake_source("CMakeLists.txt",
                                "if(X)\n  message(FATAL_ERROR \"strace not found: \"\n"
                                "    \"install ${PKG}.\") # why\nendif()\nmessage(STATUS \"no\")\n",
                                &r);
    // Stops the test before forms[0] is read from an empty list. The count of one also shows that
    // the STATUS message gives no form.
    ASSERT_EQ(r.forms.size(), 1u);
    EXPECT_EQ(r.forms[0].where, "CMakeLists.txt:2");
    EXPECT_EQ(r.forms[0].text, "strace not found: install \x01.");
}

}  // namespace
