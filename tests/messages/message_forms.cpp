/*
 * Finds the messages that C++ and CMake source text can print, and reports those that no row of a
 * page's table matches. C++ text is lexed into tokens plus comments by line, and expressions are
 * resolved to the alternative texts they can be, with a hole character for each part that isn't
 * known. Named constants gathered from several sources can be passed to the C++ reader, so they
 * must be collected before it runs. The readers append to one read_result: forms for what was
 * understood, complaints for what was not. The page's rows are then read separately, and each form
 * is compared with them as a pattern, where holes on either side stand for any text.
 */
#include "message_forms.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace zol2test {

namespace {

// Stands for text that isn't known from the source. It is not alphanumeric, so a line made of
// holes and punctuation says nothing to add_forms, and unescape drops \x escapes, so a literal
// can't produce it that way.
constexpr char hole = '\x01';

// Numbers and character literals are `other`, which keeps them apart from names and from text that
// could be a message.
enum class tk { ident, str, punct, other };

struct token {
    tk kind;
    std::string text;  // a literal's value, unescaped
    // The line the token starts on; adjacent literals merged into one token keep the first one's
    // line.
    int line;
};

// C escapes as the compiler reads them; a control character other than a
// newline (the summary's backspace) is dropped, since no row can show it.
void unescape(const std::string &s, size_t *i, std::string *out) {
    // On entry *i is at the backslash, and on return at the last character of the escape, so the
    // caller's own ++ moves past it.
    char c = s[++*i];
    switch (c) {
        case 'n':
            *out += '\n';
            break;
        case 't':
            *out += '\t';
            break;
        case 'x':
            // A hex escape takes every hex digit that follows, as in C: "\x08ab" is swallowed
            // whole, a and b included.
            while (*i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[*i + 1]))) {
                ++*i;
            }
            break;
        case 'a':
        case 'b':
        case 'f':
        case 'r':
        case 'v':
        case '0':
            break;
        default:
            *out += c;
    }
}

struct lexed {
    std::vector<token> tokens;
    std::map<int, std::string> comments;  // line -> the comments on it
};

// Declared early because comment() and lex_into() call each other. The inner call passes
// keep_comments as false, so the recursion ends after one level.
void lex_into(const std::string &s, int line, lexed *lx, bool keep_comments);

// A "// printf(...)" comment is read as code: its call is a form.
void comment(lexed *lx, int line, const std::string &text) {
    // Appended, not assigned, since one line can hold several comments and marked() must find its
    // phrase in whichever has it.
    lx->comments[line] += text;
    size_t p = text.find_first_not_of(" /");
    if (p != std::string::npos && text.compare(p, 7, "printf(") == 0) {
        // The prefix fuses with the call's name into the identifier __comment_printf, which tells
        // a commented call from a real printf. Its tokens land in the same list, at the place
        // where the comment stood.
        lex_into("__comment_" + text.substr(p), line, lx, false);
    }
}

void lex_into(const std::string &s, int line, lexed *lx, bool keep_comments) {
    size_t i = 0;
    // Stays true across leading blanks, so an indented `#` still starts a preprocessor line, while
    // a `#` after a token does not.
    bool line_start = true;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
            line_start = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (line_start && c == '#') {  // a preprocessor line, continued by '\'
            // Stops at the first newline with no backslash before it and leaves that newline to
            // the main loop, which counts it. Newlines skipped inside the directive are counted
            // here, or later line numbers would be short.
            while (i < s.size() && !(s[i] == '\n' && s[i - 1] != '\\')) {
                line += s[i] == '\n' ? 1 : 0;
                ++i;
            }
            continue;
        }
        line_start = false;
        if (s.compare(i, 2, "//") == 0) {
            size_t end = s.find('\n', i);
            end = end == std::string::npos ? s.size() : end;
            if (keep_comments) {
                comment(lx, line, s.substr(i, end - i));
            }
            i = end;
            continue;
        }
        if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            if (keep_comments) {
                lx->comments[line] += s.substr(i, end - i);
            }
            // The comment was filed under its first line above; its newlines are counted
            // afterwards so that the tokens behind it get the right line.
            for (size_t k = i; k < end; ++k) {
                line += s[k] == '\n' ? 1 : 0;
            }
            i = end;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string value;
            size_t k = i + 1;
            for (; k < s.size() && s[k] != c; ++k) {
                if (s[k] == '\\') {
                    unescape(s, &k, &value);
                } else {
                    value += s[k];
                }
            }
            // Adjacent literals are one.
            if (c == '"' && !lx->tokens.empty() && lx->tokens.back().kind == tk::str) {
                lx->tokens.back().text += value;
            } else {
                // A character literal becomes tk::other, so '{' or ',' in quotes neither shifts
                // the bracket depth nor splits arguments.
                lx->tokens.push_back({c == '"' ? tk::str : tk::other, value, line});
            }
            i = k + 1;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            size_t k = i;
            while (k < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '_')) {
                ++k;
            }
            bool number = std::isdigit(static_cast<unsigned char>(c)) != 0;
            lx->tokens.push_back({number ? tk::other : tk::ident, s.substr(i, k - i), line});
            i = k;
            continue;
        }
        // Kept whole because single characters carry meaning later: `==` must not look like the
        // `=` of an assignment, nor `::` like the `:` of a ternary.
        if (s.compare(i, 2, "->") == 0 || s.compare(i, 2, "::") == 0 ||
            s.compare(i, 2, "==") == 0 || s.compare(i, 2, "!=") == 0 ||
            s.compare(i, 2, "&&") == 0 || s.compare(i, 2, "||") == 0) {
            lx->tokens.push_back({tk::punct, s.substr(i, 2), line});
            i += 2;
            continue;
        }
        lx->tokens.push_back({tk::punct, std::string(1, c), line});
        ++i;
    }
}

using span = std::vector<token>;
using pieces = std::vector<std::string>;  // alternatives of one text

// Checks the kind as well as the text, so a string literal "(" is not taken for a bracket.
bool is(const token &t, const char *p) {
    return t.kind == tk::punct && t.text == p;
}

// Splits at top-level occurrences of the punctuation `sep`.
std::vector<span> split(const span &e, const char *sep) {
    // Begins with one empty part, so the result is never empty: an empty span gives one empty
    // part, and a separator at the end adds an empty last one.
    std::vector<span> parts(1);
    int depth = 0;
    for (const token &t : e) {
        if (t.kind == tk::punct && (t.text == "(" || t.text == "[" || t.text == "{")) {
            ++depth;
        } else if (t.kind == tk::punct && (t.text == ")" || t.text == "]" || t.text == "}")) {
            --depth;
        }
        // Depth is already updated for this token, so commas in f(a, b) stay within their part:
        // `x, f(a, b)` splits into two parts, not three.
        if (depth == 0 && is(t, sep)) {
            parts.emplace_back();
        } else {
            parts.back().push_back(t);
        }
    }
    return parts;
}

// The top-level '?' and its ':' of a ternary, or false.
bool ternary(const span &e, span *yes, span *no) {
    int depth = 0;
    // In `a ? b ? "x" : "y" : "z"` the second `?` raises this to 1, the first `:` lowers it to 0,
    // and the second `:` is the split: yes is `b ? "x" : "y"`, no is "z".
    int open = 0;  // nested ?: pairs after the first '?'
    size_t q = 0;
    bool found = false;
    for (size_t i = 0; i < e.size(); ++i) {
        const token &t = e[i];
        if (t.kind == tk::punct && (t.text == "(" || t.text == "[" || t.text == "{")) {
            ++depth;
        } else if (t.kind == tk::punct && (t.text == ")" || t.text == "]" || t.text == "}")) {
            --depth;
        } else if (depth == 0 && is(t, "?")) {
            if (!found) {
                found = true;
                q = i;
            } else {
                ++open;
            }
        } else if (depth == 0 && found && is(t, ":") && !(i + 1 < e.size() && is(e[i + 1], ":"))) {
            if (open > 0) {
                --open;
                continue;
            }
            // The outputs are written on this path alone; on a false return they keep what they
            // held.
            yes->assign(e.begin() + static_cast<long>(q) + 1, e.begin() + static_cast<long>(i));
            no->assign(e.begin() + static_cast<long>(i) + 1, e.end());
            return true;
        }
    }
    return false;
}

// Names whose value stands for its texts where it is used: constants, and
// variables given a text where they are declared.
using constants = named_texts;

// Both fields travel together: alts can be a bare hole, and `literal` tells such a result from one
// with readable text.
struct text_of {
    pieces alts;
    bool literal = false;  // some alternative holds literal text
};

// The texts an expression can be: literals joined by '+', a ternary's two
// sides, std::string(LITERAL), a named constant; anything else is a hole.
text_of texts(const span &e, const constants &names) {
    span yes;
    span no;
    // Tried before splitting at '+', because ?: binds more loosely: in `a ? "x" : "y" + b` the sum
    // belongs to the second side.
    if (ternary(e, &yes, &no)) {
        text_of a = texts(yes, names);
        text_of b = texts(no, names);
        a.alts.insert(a.alts.end(), b.alts.begin(), b.alts.end());
        a.literal = a.literal || b.literal;
        return a;
    }
    std::vector<span> terms = split(e, "+");
    // One empty alternative is the neutral start for the joining below; with no alternatives at
    // all, every product would stay empty.
    text_of r{{""}, false};
    for (span t : terms) {
        // std::string(X), (X)
        if (t.size() >= 5 && t[0].text == "std" && is(t[1], "::") && t[2].text == "string" &&
            is(t[3], "(") && is(t.back(), ")")) {
            t = span(t.begin() + 4, t.end() - 1);
        }
        while (t.size() >= 2 && is(t.front(), "(") && is(t.back(), ")")) {
            t = span(t.begin() + 1, t.end() - 1);
        }
        text_of term;
        if (t.size() == 1 && t[0].kind == tk::str) {
            term = {{t[0].text}, true};
        } else if (t.size() == 1 && t[0].kind == tk::ident && names.count(t[0].text) != 0) {
            term = {names.at(t[0].text), true};
        } else if (split(t, "?").size() > 1) {
            term = texts(t, names);
        } else {
            // A call, a number or an unknown variable becomes one hole, so the literals around it
            // still make a usable form.
            term = {{std::string(1, hole)}, false};
        }
        // Each text so far is paired with each text of the term: `"a" + (c ? "b" : "d")` gives
        // "ab" and "ad". The number of alternatives therefore multiplies with each term that has
        // several.
        pieces joined;
        for (const std::string &a : r.alts) {
            for (const std::string &b : term.alts) {
                joined.push_back(a + b);
            }
        }
        r.alts = joined;
        r.literal = r.literal || term.literal;
    }
    return r;
}

// A printf format's text with a hole for each conversion, and the
// conversions' arguments' texts put in for each "%s" given a literal.
std::string printf_text(const std::string &fmt, const std::vector<span> &args, size_t first_arg,
                        const constants &names) {
    static const std::regex conversion(
        R"(%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|z|j|t|L)?([diouxXcsfgeEp%]))");
    std::string out;
    // Walks along args in step with the conversions. For "%-*s|%s" with w, "ab", x and first_arg
    // 1, the star moves it from 1 to 2, "ab" is put in, and the last %s reads x at 3: the result
    // is "ab|" and a hole.
    size_t arg = first_arg;
    auto begin = std::sregex_iterator(fmt.begin(), fmt.end(), conversion);
    size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += fmt.substr(at, static_cast<size_t>(it->position()) - at);
        at = static_cast<size_t>(it->position() + it->length());
        std::string whole = it->str();
        // Prints a percent sign and takes no argument, so it must leave `arg` alone.
        if (whole == "%%") {
            out += '%';
            continue;
        }
        // A `*` width or precision takes an argument of its own, ahead of the value being
        // converted.
        arg += ((*it)[1] == "*" ? 1 : 0) + ((*it)[3] == "*" ? 1 : 0);
        text_of t{{std::string(1, hole)}, false};
        // A conversion with too few arguments keeps its hole, which also lets a printf comment
        // leave its arguments out.
        if ((*it)[5] == "s" && arg < args.size()) {
            t = texts(args[arg], names);
        }
        ++arg;
        // One alternative is enough here: a %s of a ternary is rare, and
        // each side must then have its row through the other text.
        out += t.literal && t.alts.size() == 1 ? t.alts[0] : std::string(1, hole);
    }
    return out + fmt.substr(at);
}

// Strips blanks and tabs at both ends; a string of nothing else becomes empty.
void trim(std::string *s) {
    size_t b = s->find_first_not_of(" \t");
    size_t e = s->find_last_not_of(" \t");
    *s = b == std::string::npos ? "" : s->substr(b, e - b + 1);
}

// Each line of a text that says something is a form.
void add_forms(const std::string &where, const std::string &text, place at, read_result *r) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        trim(&line);
        // Lines without a letter or digit, such as blank lines, rules or holes with punctuation,
        // are dropped. A caller can therefore add no form at all, which read_printf checks for.
        bool says = false;
        for (char c : line) {
            says = says || std::isalnum(static_cast<unsigned char>(c)) != 0;
        }
        if (says) {
            // The prefix is left empty here and filled in at the end of read_cpp_source, where the
            // file's name decides it.
            r->forms.push_back({where, line, at, ""});
        }
    }
}

// A text that only passes one on: a `why` or an `error` (read where it was
// made), or a library code's text.
bool passes_on(const span &e) {
    if (e.size() == 1 && e[0].text == "nullptr") {
        return true;
    }
    // `w` is read_words' words, whose `why` is read where it is made.
    static const std::set<std::string> carriers = {"why", "error", "what", "err", "code", "w"};
    // A literal anywhere rules out passing on, so this test comes before those on names.
    for (const token &t : e) {
        if (t.kind == tk::str) {
            return false;
        }
    }
    for (const token &t : e) {
        if (t.text == "nimr2str" || t.text == "strerror") {
            return true;
        }
    }
    // The last name decides, with c_str ignored: `r.why.c_str()` ends in `why` and passes on,
    // while `why.size()` ends in `size` and does not.
    for (auto it = e.rbegin(); it != e.rend(); ++it) {
        if (it->kind == tk::ident && it->text != "c_str") {
            return carriers.count(it->text) != 0 || it->text.rfind("ZH_", 0) == 0;
        }
    }
    return false;
}

// The phrase counts on the same line or the one above. A block comment is filed under the line it
// starts on, so one of several lines has to start within that reach.
bool marked(const lexed &lx, int line) {
    for (int l : {line, line - 1}) {
        auto it = lx.comments.find(l);
        if (it != lx.comments.end() && it->second.find("not a message:") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string where_of(const std::string &name, int line) {
    return name + ":" + std::to_string(line);
}

// A text argument: its forms, or one unreadable.
void read_text(const std::string &name, const lexed &lx, const span &e, int line, place at,
               const constants &names, read_result *r) {
    text_of t = texts(e, names);
    // With no literal there is no form to add. The text is reported unless it was carried here
    // from the place that made it.
    if (!t.literal) {
        if (!passes_on(e)) {
            r->unreadable.push_back(where_of(name, line) + ": a text with no literal");
        }
        return;
    }
    for (const std::string &a : t.alts) {
        add_forms(where_of(name, line), a, at, r);
    }
    (void)lx;
}

// A printf-style call: its format, at args[fmt].
void read_printf(const std::string &name, const std::vector<span> &args, size_t fmt, int line,
                 const constants &names, read_result *r) {
    if (fmt >= args.size()) {
        return;
    }
    text_of t = texts(args[fmt], names);
    if (!t.literal) {
        r->unreadable.push_back(where_of(name, line) + ": a format that is not a literal");
        return;
    }
    // Compared afterwards to see whether this call added anything: "%s: %s\n" has a literal format
    // but leaves no letters or digits, so it is reported instead of vanishing.
    size_t before = r->forms.size();
    for (const std::string &a : t.alts) {
        add_forms(where_of(name, line), printf_text(a, args, fmt + 1, names), place::line, r);
    }
    if (r->forms.size() == before) {
        r->unreadable.push_back(where_of(name, line) + ": a format of holes alone");
    }
}

// The last token decides, so `err`, `io.err` and `io->err` are treated alike.
bool error_stream(const span &e) {
    return !e.empty() && (e.back().text == "err" || e.back().text == "stderr");
}

// `NAME[] = "text"` and `*NAME = "text"`: a name that stands for its text.
constants constants_of(const std::vector<token> &t) {
    constants c;
    for (size_t i = 0; i + 2 < t.size(); ++i) {
        if (t[i].kind != tk::ident) {
            continue;
        }
        // Moves to the token after the name, past an empty `[]` if there is one, so the array and
        // pointer forms share the test for `=` below.
        size_t k = i + 1;
        if (k + 1 < t.size() && is(t[k], "[") && is(t[k + 1], "]")) {
            k += 2;
        }
        // Declared const: a plain assignment is no constant, and neither is
        // a `const char *NAME` that may point elsewhere later (a member's
        // default): the pointer itself must be const, or constexpr.
        bool decl = false;
        bool pointer = i > 0 && is(t[i - 1], "*");
        // Walks back over the declaration as far as the previous `;` or brace. `const char *const
        // p` and `const char p[]` qualify; `const char *p` does not, unless constexpr stands in
        // front.
        for (size_t b = i; b-- > 0 && !is(t[b], ";") && !is(t[b], "{") && !is(t[b], "}");) {
            bool const_pointer = b + 1 == i && t[b].text == "const";
            decl = decl || t[b].text == "constexpr" ||
                   (t[b].text == "const" && (!pointer || const_pointer));
        }
        // The initialiser must be one string token followed by `;`. Adjacent literals were merged
        // by the lexer and still qualify; a sum does not.
        if (decl && k + 2 < t.size() && is(t[k], "=") && t[k + 1].kind == tk::str &&
            is(t[k + 2], ";")) {
            c[t[i].text] = {t[k + 1].text};
        }
    }
    return c;
}

// The arguments of the call whose '(' is at t[open]; *end is after its ')'.
std::vector<span> call_args(const std::vector<token> &t, size_t open, size_t *end) {
    // The opening bracket raises this to 1, so the matching `)` is where it returns to 0. Brackets
    // inside the arguments are balanced on the way.
    int depth = 0;
    span all;
    size_t i = open;
    for (; i < t.size(); ++i) {
        if (is(t[i], "(") || is(t[i], "[") || is(t[i], "{")) {
            ++depth;
        } else if (is(t[i], ")") || is(t[i], "]") || is(t[i], "}")) {
            if (--depth == 0) {
                break;
            }
        }
        if (i != open) {
            all.push_back(t[i]);
        }
    }
    *end = i;
    // No arguments must give an empty list; split alone would return one empty argument, and the
    // callers' size checks would take it for a real one.
    return all.empty() ? std::vector<span>{} : split(all, ",");
}

// Whether t[i] names a function being declared or defined, not called.
bool declared(const std::vector<token> &t, size_t i) {
    // A commented call is exempt from the test below, since the token before it belongs to
    // unrelated code and may well be a name.
    if (i == 0 || t[i].text == "__comment_printf") {
        return false;
    }
    const token &p = t[i - 1];
    // A name directly before another name is a return type, as in `void fail(`; `return fail(` and
    // `else fail(` are calls despite looking the same.
    if (p.kind == tk::ident) {
        return p.text != "return" && p.text != "else";
    }
    return is(p, "*") || is(p, "&") || is(p, "~");
}

}  // namespace

// Adds to `names` and overwrites an entry of the same name, so with several sources the last one
// read wins. Comments are not kept, so no commented call enters the tokens.
void collect_constants(const std::string &text, named_texts *names) {
    lexed lx;
    lex_into(text, 1, &lx, false);
    for (const auto &[name, texts] : constants_of(lx.tokens)) {
        (*names)[name] = texts;
    }
}

void read_cpp_source(const std::string &name, const std::string &text, bool dump, read_result *r,
                     const named_texts &shared) {
    lexed lx;
    lex_into(text, 1, &lx, true);
    const std::vector<token> &t = lx.tokens;
    // r may already hold forms of other sources; the prefix step at the end must touch those added
    // from here on.
    const size_t first_form = r->forms.size();
    // A copy, so local names can be added and dropped without changing the shared set. The file's
    // own constants replace shared ones of the same name.
    constants names = shared;
    for (const auto &[n, texts] : constants_of(t)) {
        names[n] = texts;
    }
    // Every literal a comment's form holds, for zol2dump's out_str pieces.
    std::vector<std::string> comment_forms;
    struct piece {
        std::string text;
        int line;
    };
    // Pieces are judged after the whole pass, because the comment that covers one may come later
    // in the source.
    std::vector<piece> line_pieces;
    // A variable's texts hold in its block alone.
    std::map<std::string, int> local_depth;
    int depth = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (is(t[i], "{")) {
            ++depth;
        } else if (is(t[i], "}")) {
            --depth;
            // Runs after the depth has dropped: a variable given its text at depth 2 is forgotten
            // when a `}` brings the depth to 1.
            for (auto it = local_depth.begin(); it != local_depth.end();) {
                if (it->second > depth) {
                    names.erase(it->first);
                    it = local_depth.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (t[i].kind != tk::ident) {
            continue;
        }
        const std::string &w = t[i].text;
        // `std::string what = A ? "x" : "y";` gives `what` its texts.
        if (i > 0 && i + 1 < t.size() && is(t[i + 1], "=") &&
            (t[i - 1].kind == tk::ident || is(t[i - 1], "*")) && t[i - 1].text != "return") {
            // The token before the name is a type or a `*`, which is what marks this as a
            // declaration; `x.what = ...` has a `.` there and is passed over.
            span e;
            for (size_t k = i + 2; k < t.size() && !is(t[k], ";"); ++k) {
                e.push_back(t[k]);
            }
            // Only a text that is all literal: one with a hole is better
            // read as the text it becomes part of.
            text_of v = texts(e, names);
            // The limit bounds the growth from sums of ternaries, where seven two-way terms
            // already make 128 alternatives.
            bool whole = v.literal && v.alts.size() <= 64;
            for (const std::string &a : v.alts) {
                whole = whole && a.find(hole) == std::string::npos;
            }
            if (whole) {
                names[w] = v.alts;
                local_depth[w] = depth;
            } else if (local_depth.count(w) != 0) {
                // The name now holds something unknown, so the text from an earlier declaration
                // must not be used for it.
                names.erase(w);
            }
        }
        // why = ..., *why = ..., x.why = ..., error = ... up to the ';'.
        if ((w == "why" || w == "error") && i + 1 < t.size() && is(t[i + 1], "=") &&
            !marked(lx, t[i].line)) {
            span e;
            size_t k = i + 2;
            for (; k < t.size() && !is(t[k], ";"); ++k) {
                e.push_back(t[k]);
            }
            // `std::string why = "..."` is made here too.
            read_text(name, lx, e, t[i].line, place::part, names, r);
            // Jumps to the `;`, so calls inside the assigned expression are not read a second time
            // as calls.
            i = k;
            continue;
        }
        // A text made and returned by a helper: literals joined by '+'.
        if (w == "return" && !dump && !marked(lx, t[i].line)) {
            span e;
            size_t k = i + 1;
            for (; k < t.size() && !is(t[k], ";"); ++k) {
                e.push_back(t[k]);
            }
            // A lone literal is not enough: `return "on";` is passed over, while `return "bad key
            // " + k;` gives a part with a hole.
            bool joins = split(e, "+").size() > 1 && texts(e, names).literal;
            span yes;
            span no;
            if (joins && !ternary(e, &yes, &no)) {
                read_text(name, lx, e, t[i].line, place::part, names, r);
            }
            // The index stays at `return`, so the loop goes on into the expression and a call such
            // as `return fail(...)` is still read.
            continue;
        }
        if (i + 1 >= t.size() || !is(t[i + 1], "(") || declared(t, i)) {
            continue;
        }
        int line = t[i].line;
        bool comment_call = w == "__comment_printf";
        if (marked(lx, line)) {
            ++r->not_messages;
            continue;
        }
        size_t end = 0;
        std::vector<span> args;
        if (dump) {
            if (w == "out_printf" || comment_call) {
                args = call_args(t, i + 1, &end);
                size_t before = r->forms.size();
                read_printf(name, args, 0, line, names, r);
                // The forms the comment just produced are also kept as text, for the out_str
                // pieces to be looked up in.
                for (size_t f = before; comment_call && f < r->forms.size(); ++f) {
                    comment_forms.push_back(r->forms[f].text);
                }
            } else if (w == "out_str") {
                args = call_args(t, i + 1, &end);
                text_of s = args.empty() ? text_of{} : texts(args[0], names);
                if (!s.literal) {
                    r->unreadable.push_back(where_of(name, line) + ": out_str of no literal");
                }
                for (const std::string &a : s.alts) {
                    line_pieces.push_back({a, line});
                }
            }
            continue;
        }
        if (w == "complain" || w == "usage_error" || w == "refuse" || w == "refuse_at" ||
            w == "fail" || w == "usage") {
            args = call_args(t, i + 1, &end);
            // complain(io, TEXT), usage_error(io, TEXT), refuse(TEXT),
            // refuse_at(LINE, TEXT), fail(io, ABOUT, TEXT [, CODE]).
            // A fail(TEXT) of one argument makes a text for its caller.
            size_t at = w == "refuse" || w == "usage" ? 0
                        : w != "fail"                 ? 1
                        : args.size() == 1            ? 0
                                                      : 2;
            // The position depends on the call's shape, so a call with fewer arguments, such as
            // `usage()`, is skipped here.
            if (at < args.size()) {
                read_text(name, lx, args[at], line, place::end, names, r);
            }
        } else if (w == "fprintf" || w == "fputs" || w == "printf" || w == "puts") {
            args = call_args(t, i + 1, &end);
            // The stream is the first argument of fprintf but the second of fputs; printf and puts
            // name none and count as standard output.
            bool to_err = w == "fprintf" ? !args.empty() && error_stream(args[0])
                          : w == "fputs" ? args.size() > 1 && error_stream(args[1])
                                         : false;
            // For these sources standard output is read too; elsewhere a call must name the error
            // stream.
            bool seamcheck = name.rfind("seamcheck/", 0) == 0;
            if (!to_err && !seamcheck) {
                continue;
            }
            if (w == "fputs" || w == "puts") {
                if (!args.empty()) {
                    read_text(name, lx, args[0], line, place::line, names, r);
                }
            } else {
                read_printf(name, args, w == "fprintf" ? 1 : 0, line, names, r);
            }
        }
    }
    // A piece is part of a comment's form, or a whole line of its own.
    for (const piece &p : line_pieces) {
        std::istringstream in(p.text);
        // Each line of the piece must occur inside some comment's form, and empty lines pass by
        // themselves. With the comment form "flag \x01", the piece "flag " is trimmed to "flag"
        // and found.
        bool found = true;
        for (std::string part; std::getline(in, part);) {
            trim(&part);
            bool here = part.empty();
            for (const std::string &f : comment_forms) {
                here = here || f.find(part) != std::string::npos;
            }
            found = found && here;
        }
        if (found) {
            continue;
        }
        // A piece that ends its line can be a message alone; one without the newline is a fragment
        // whose remainder is unknown, so it is reported.
        if (!p.text.empty() && p.text.back() == '\n') {
            add_forms(where_of(name, p.line), p.text, place::line, r);
        } else {
            r->unreadable.push_back(where_of(name, p.line) +
                                    ": a piece of a line with no printf comment: " + p.text);
        }
    }
    // Every message of zol2store begins "zol2store: ", and zol2seamcheck's
    // usage complaints "zol2seamcheck: ".
    const char *prefix = name.rfind("zol2store/", 0) == 0   ? "zol2store: "
                         : name.rfind("seamcheck/", 0) == 0 ? "zol2seamcheck: "
                                                            : "";
    for (size_t f = first_form; f < r->forms.size(); ++f) {
        // A place::line form is already the whole line and takes no prefix. Parts under the
        // seamcheck prefix are left without one too, so their rows need not begin with it.
        bool seam_part = r->forms[f].at == place::part && std::string(prefix) == "zol2seamcheck: ";
        if (r->forms[f].at != place::line && !seam_part) {
            r->forms[f].prefix = prefix;
        }
    }
}

// Finds message() calls by regex and walks each one's arguments by hand, since quotes, nested
// brackets and variables are beyond the pattern. Other message modes, such as STATUS, don't match.
void read_cmake_source(const std::string &name, const std::string &text, read_result *r) {
    static const std::regex call(R"(message\s*\(\s*(FATAL_ERROR|SEND_ERROR)\b)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
         it != std::sregex_iterator(); ++it) {
        size_t i = static_cast<size_t>(it->position() + it->length());
        int line = 1;
        // Counts the newlines before the match, so the form is placed at the line where `message`
        // stands.
        for (size_t k = 0; k < static_cast<size_t>(it->position()); ++k) {
            line += text[k] == '\n' ? 1 : 0;
        }
        // The arguments are joined as they are: quoted ones unquoted, each
        // ${...} a hole.
        std::string out;
        // Starts at 1 because the match has already consumed the opening bracket; the loop ends
        // once its partner is read.
        int depth = 1;
        bool quoted = false;
        for (; i < text.size() && depth > 0; ++i) {
            char c = text[i];
            // Handled before the variable test, so an escaped `\${x}` in quotes stays literal text
            // and does not become a hole.
            if (c == '\\' && quoted && i + 1 < text.size()) {
                char n = text[++i];
                out += n == 'n' ? '\n' : n;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
                // Counts braces so that a nested `${a${b}}` is consumed as one variable and leaves
                // one hole. The index stops on the last `}`, which the outer loop then steps over.
                int d = 0;
                for (; i < text.size(); ++i) {
                    d += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
                    if (d == 0 && text[i] == '}') {
                        break;
                    }
                }
                out += hole;
            } else if (quoted) {
                out += c;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            } else if (c == '#') {
                // An unquoted `#` starts a comment; skipping it keeps a bracket or quote inside
                // from changing the depth or the quoting.
                while (i < text.size() && text[i] != '\n') {
                    ++i;
                }
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                out += c;
            }
        }
        add_forms(where_of(name, line), out, place::line, r);
    }
}

// Collects each code span in the first cell of the table rows, so one row can document several
// messages. Header and divider rows add nothing as long as they hold no code spans.
std::vector<std::string> row_messages(const std::string &page) {
    std::vector<std::string> rows;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0) {
            continue;
        }
        // The first cell; a '|' inside a code span is written "\|".
        size_t end = 2;
        // In a row whose first cell is `a \| b`, the escaped bar is stepped over and the cell ends
        // at the next plain one.
        while (end < line.size() && !(line[end] == '|' && line[end - 1] != '\\')) {
            ++end;
        }
        std::string cell = line.substr(2, end - 2);
        for (size_t b = cell.find('`'); b != std::string::npos; b = cell.find('`', b)) {
            size_t e = cell.find('`', b + 1);
            // A backquote without a partner ends the cell; spans already found are kept.
            if (e == std::string::npos) {
                break;
            }
            std::string m = cell.substr(b + 1, e - b - 1);
            // Drops the backslash and leaves the bar, so the row reads as the program prints it:
            // `a \| b` becomes "a | b".
            for (size_t k = m.find("\\|"); k != std::string::npos; k = m.find("\\|", k)) {
                m.erase(k, 1);
            }
            trim(&m);
            rows.push_back(m);
            b = e + 1;
        }
    }
    return rows;
}

namespace {

// Whether some text fits both patterns, a hole in either standing for any
// text: each hole may take in what the other side has at its place.
bool patterns_meet(const std::string &p, const std::string &q) {
    // Results by position in both patterns: -1 unknown, 0 no, 1 yes. Without them, several holes
    // would have the same pairs tried over and over; with them each pair is worked out once. The
    // type is signed because plain char may not hold -1.
    std::vector<std::vector<signed char>> seen(p.size() + 1,
                                               std::vector<signed char>(q.size() + 1, -1));
    std::function<bool(size_t, size_t)> meet = [&](size_t i, size_t j) -> bool {
        // The reference stays valid through the recursion below because the table is never
        // resized.
        signed char &s = seen[i][j];
        if (s >= 0) {
            return s != 0;
        }
        bool ok = false;
        if (i == p.size() && j == q.size()) {
            ok = true;
        } else if (i < p.size() && p[i] == hole) {
            // The hole either ends here or takes in one more character of q. Every step advances i
            // or j, so the search ends. For "a\x01c" and "ab\x01", p's hole takes b and q's takes
            // c, so they meet in "abc".
            ok = meet(i + 1, j) || (j < q.size() && meet(i, j + 1));
        } else if (j < q.size() && q[j] == hole) {
            ok = meet(i, j + 1) || (i < p.size() && meet(i + 1, j));
        } else {
            ok = i < p.size() && j < q.size() && p[i] == q[j] && meet(i + 1, j + 1);
        }
        s = ok ? 1 : 0;
        return ok;
    };
    return meet(0, 0);
}

}  // namespace

bool form_matches(const message_form &f, const std::string &row) {
    // A place::line form must fit the row as it stands. Otherwise a hole after the prefix allows
    // for context: with prefix "zol2store: ", the text "no such key" fits the row "zol2store: open
    // db: no such key".
    std::string form = f.at == place::line ? f.text : f.prefix + std::string(1, hole) + f.text;
    if (f.at == place::part) {
        // A part can also be followed by more text; without this hole the row would have to end
        // where the part ends.
        form += hole;
    }
    std::string r = row;
    for (const char *dots : {"...", "\u2026"}) {
        for (size_t k = r.find(dots); k != std::string::npos; k = r.find(dots, k)) {
            // An ellipsis in a row means any text, so it becomes a hole. The whole byte length is
            // replaced, since the single-character ellipsis takes several bytes in UTF-8.
            r.replace(k, std::strlen(dots), std::string(1, hole));
        }
    }
    return patterns_meet(form, r);
}

// Compares every form with every row and returns one complaint for each form left over, in the
// order of the forms. The same text made in two places is reported twice, each with its own
// position.
std::vector<std::string> forms_without_row(const std::vector<message_form> &forms,
                                           const std::vector<std::string> &rows) {
    std::vector<std::string> missing;
    for (const message_form &f : forms) {
        bool found = false;
        for (const std::string &row : rows) {
            found = found || form_matches(f, row);
        }
        if (!found) {
            std::string shown;
            for (char c : f.text) {
                // The hole is a control character that would not show in a report, so an ellipsis
                // is printed in its place, as a row could write it.
                shown += c == hole ? std::string("…") : std::string(1, c);
            }
            missing.push_back(f.where + ": no row for: " + shown);
        }
    }
    return missing;
}

}  // namespace zol2test
