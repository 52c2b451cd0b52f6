// The message forms the programs can print, read from their sources, and
// the rows of docs/troubleshooting.md that explain them.
//
// A form is a line of text with holes where it varies. The sources are read,
// not run, so no message escapes for want of a case that prints it:
//  - zol2dump (zolutils/sup): the format of every out_printf, every
//    "// printf(...)" comment above a line built from pieces, and each
//    out_str of a literal, which must be a piece of such a comment's form;
//  - zol2store and zol2seamcheck: the text given to complain, fail,
//    usage_error, refuse and refuse_at, every value put in a `why` or
//    `error` (where a message is made before it is printed), and every
//    printf, fprintf and fputs to the error stream (and, for zol2seamcheck,
//    to standard output);
//  - the build: the text of every message(FATAL_ERROR ...) and
//    message(SEND_ERROR ...) of every CMake file.
// A text is read as literals joined by '+' (a ternary of texts gives one
// form for each), with a hole for anything else and for each printf
// conversion. A call whose text has no literal at all cannot be read and is
// a failure, unless it passes on a `why` or an `error` (or read_words' `w`
// with its `why`), each read where it was made, a library code's text, or
// carries the comment "// not a message: REASON" on its line or the line
// above (the help, a report whose lines are explained elsewhere).
#ifndef ZOL2TEST_MESSAGE_FORMS_H
#define ZOL2TEST_MESSAGE_FORMS_H

#include <map>
#include <string>
#include <vector>

namespace zol2test {

// Where a form stands in the line it is printed in: the whole line (a
// printf), its end (a text that a prefix such as "zol2store: STORE: " goes
// before), or any part (a `why`, which others may add to).
enum class place { line, end, part };

// One form: where it is made and its text ('\x01' for each hole).
struct message_form {
    std::string where;  // FILE:LINE
    std::string text;
    place at = place::line;
    // What begins every line of the program the text is the end or a part
    // of: "zol2store: ", "zol2seamcheck: "; empty when it is not known.
    std::string prefix;
};

struct read_result {
    std::vector<message_form> forms;
    std::vector<std::string> unreadable;  // FILE:LINE: what could not be read
    int not_messages = 0;                 // calls marked "not a message"
};

// Names declared const with a literal text (`constexpr const char *NAME =
// "..."`, `const char NAME[] = "..."`): those of a header stand for their
// text in every file that includes it, a source's in itself.
using named_texts = std::map<std::string, std::vector<std::string>>;
void collect_constants(const std::string &text, named_texts *names);

// Reads one C++ source; `name` is how it is named in `where`, `dump` says
// it is zol2dump's (out_printf, out_str and printf comments), else
// zol2store's or zol2seamcheck's. `shared` are the constants of all files.
void read_cpp_source(const std::string &name, const std::string &text, bool dump, read_result *r,
                     const named_texts &shared = {});
// Reads one CMake file.
void read_cmake_source(const std::string &name, const std::string &text, read_result *r);

// The message texts of docs/troubleshooting.md: every code span in the
// first cell of a table row.
std::vector<std::string> row_messages(const std::string &page);

// Whether the row's message can be an instance of the form: some line fits
// both, the form's holes and the row's "..." (words the row leaves out)
// standing for any text.
bool form_matches(const message_form &f, const std::string &row);

// "FILE:LINE: no row for: TEXT" for each form without a row ("…" for a
// hole), in the order of the forms.
std::vector<std::string> forms_without_row(const std::vector<message_form> &forms,
                                           const std::vector<std::string> &rows);

}  // namespace zol2test

#endif
