// Pieces every zol2store command uses.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nimr.h"
#include "zol2.h"
#include "zol2store_cmd.h"

namespace zol2host {

// Shared helpers for the commands: reporting failures, turning a STORE word into a path, walking a
// key-value store, printing bytes and strings as JSON, and parsing the command line. Parsing runs
// from read_words through read_option_at to read_option, which appends to the cmd_words it is
// given; the store words are looked at only after their count is right. Failures go through
// complain as text, and fail repeats them as a JSON object when io.json is set. The JSON string
// printers rest on utf8_length, which decides what counts as well-formed.
void complain(const cmd_io &io, const std::string &text) {
    std::fprintf(io.err, "zol2store: %s\n", text.c_str());
}

void fail(const cmd_io &io, const char *about, const std::string &text, zol2_err code) {
    // Only the text line carries the "ABOUT: " prefix; the JSON object keeps the name in a field
    // of its own, so its "error" is the bare text.
    complain(io, about != nullptr ? std::string(about) + ": " + text : text);
    if (!io.json) {
        return;
    }
    std::fputs("{\"error\": ", io.out);
    put_json_string(io.out, text);
    if (code != 0) {
        std::fprintf(io.out, ", \"code\": %lu, ", static_cast<unsigned long>(code));
    } else {
        std::fputs(", \"code\": null, ", io.out);
    }
    if (about != nullptr) {
        put_json_name(io.out, "about", about);
    } else {
        std::fputs("\"about\": null", io.out);
    }
    std::fputs("}\n", io.out);
    std::fflush(io.out);
}

void fail(const cmd_io &io, const char *about, zol2_err code) {
    fail(io, about, nimr2str(code), code);
}

// Only a word with one of these three prefixes goes through resolve_name; any other word, even one
// with a colon in it, is taken as a path unchanged. An empty word is refused.
bool store_path(const char *arg, std::string *path) {
    for (const char *prefix : {"nonvolatile:", "volatile:", "readonly:"}) {
        if (std::strncmp(arg, prefix, std::strlen(prefix)) == 0) {
            name_kind kind{};
            return resolve_name(arg, path, &kind) == 0;
        }
    }
    *path = arg;
    return !path->empty();
}

// The list names the exceptions, so a code added to the library counts as damage until it is
// listed here. Success is not handled: callers test for 0 first, as zol2store_check does.
bool header_damage(zol2_err err) {
    for (zol2_err not_damage :
         {ZH_NO_STORE, ZH_BAD_NAME, ZH_IO, ZH_NO_MEMORY, ZH_DENIED, ZH_IS_DIR}) {
        if (err == not_damage) {
            return false;
        }
    }
    return true;
}

// The failure has already been reported when this returns a code, so the caller only has to choose
// its exit status. After 0 the caller owns sf and closes it.
zol2_err open_store_arg(const cmd_io &io, const char *arg, store_file *sf) {
    std::string path;
    zol2_err err = store_path(arg, &path) ? open_store_file(path, sf) : ZH_BAD_NAME;
    if (err != 0) {
        fail(io, arg, err);
    }
    return err;
}

const char *kind_name_of(uint32_t type) {
    const store_kind *k = kind_of_type(type);
    return k != nullptr ? k->name : "unknown";
}

zol2_err open_kv(const std::string &path, bool view_only, zol2_handle *h) {
    // The prefix is put on unconditionally, so path must be a plain path, as store_path yields,
    // and not a URI.
    std::string name = "readonly:" + path;
    zol2_err err = 0;
    *h = zol2_open(name.c_str(), ZOL2_OPEN_READ, 1234, nullptr, nullptr, &err);
    if (err != 0) {
        return err;
    }
    if (view_only) {
        err = zol2_set_view_scope(*h, 0);
        if (err != 0) {
            // The caller closes the handle only after a return of 0; after any other code *h must
            // not be used.
            zol2_close(*h);
        }
    }
    return err;
}

zol2_err walk_kv(const std::string &path, bool view_only, const entry_fn &each) {
    zol2_handle h = 0;
    zol2_err err = open_kv(path, view_only, &h);
    if (err != 0) {
        return err;
    }
    loc_status status[1] = {0};
    // Any nonzero code from a move, the end of the store included, ends the loop, and the return
    // value is still 0. Trouble with a single entry reaches the caller only through `each`.
    for (zol2_err pos = zol2_move2location(&h, 1, LOC_FIRST, status); pos == 0;
         pos = zol2_move2location(&h, 1, LOC_NEXT, status)) {
        zol2_err read = 0;
        const datum *key = zol2_getkey(h, &read);
        if (read != 0) {
            each(nullptr, nullptr, read);
            continue;
        }
        // A negative length marks a deleted key, so no value is fetched. `each` can tell the two
        // null values apart by the code: 0 for a deleted key, nonzero for a value that could not
        // be read.
        if (key->len < 0) {
            each(key, nullptr, 0);
            continue;
        }
        const datum *value = zol2_getvalue(h, &read);
        each(key, read == 0 ? value : nullptr, read);
    }
    zol2_close(h);
    return 0;
}

int compare_bytes(const bytes &a, const bytes &b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
    // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7F. When the common part is equal
    // the shorter key comes first: "ab" against "abc" compares two bytes and gives -1.
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) {
        return c < 0 ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string desc_string(const bytes &b) {
    char *buf = nullptr;
    size_t size = 0;
    std::FILE *f = ::open_memstream(&buf, &size);
    if (f == nullptr) {
        return "?";
    }
    put_desc_bytes(f, b);
    // buf and size are dependable only once the stream is flushed or closed, so the string is
    // built after fclose. The buffer is malloc'ed by open_memstream and is freed here.
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (overlong forms,
// surrogates and code points past U+10FFFF are not), 0 if there is none.
size_t utf8_length(const std::string &s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        return 1;
    }
    // C0 and C1 could only begin overlong forms, F5 and up would pass U+10FFFF, and 80..BF never
    // begin a sequence; all of these give 0.
    size_t n = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    // This has to come before s[i + 1] is read. i must be below s.size(), or the subtraction would
    // wrap.
    if (n == 0 || s.size() - i < n) {
        return 0;
    }
    // The second byte's range depends on the first; the rest are 80..BF.
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // E0 A0 80 is U+0800, the first code point that needs three bytes, so a lower second byte
    // after E0 is overlong. ED A0 would begin the surrogates at U+D800, and F4 90 would pass
    // U+10FFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi) {
        return 0;
    }
    for (size_t k = 2; k < n; ++k) {
        auto ck = static_cast<unsigned char>(s[i + k]);
        if (ck < 0x80 || ck > 0xBF) {
            return 0;
        }
    }
    return n;
}

}  // namespace

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

void put_json_string(std::FILE *out, const std::string &s) {
    std::fputc('"', out);
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        // Only one byte is skipped, so whatever follows a broken sequence is examined afresh. E2
        // 82 followed by a quote gives two U+FFFD and then an escaped quote, and the string cannot
        // be ended early.
        if (n == 0) {
            std::fputs("\\ufffd", out);
            n = 1;
        } else if (c == '"' || c == '\\') {
            std::fputc('\\', out);
            std::fputc(c, out);
        } else if (c < 0x20) {
            std::fprintf(out, "\\u%04x", c);
        } else {
            std::fwrite(s.data() + i, 1, n, out);
        }
        i += n;
    }
    std::fputc('"', out);
}

void put_json_name(std::FILE *out, const char *field, const std::string &s) {
    std::fprintf(out, "\"%s\": ", field);
    put_json_string(out, s);
    if (!valid_utf8(s)) {
        std::fprintf(out, ", \"%s_hex\": ", field);
        put_json_hex(out, bytes(s.begin(), s.end()));
    }
}

void put_json_hex(std::FILE *out, const bytes &b) {
    static const char hexc[] = "0123456789abcdef";
    std::fputc('"', out);
    for (unsigned char c : b) {
        std::fputc(hexc[c >> 4], out);
        std::fputc(hexc[c & 0xF], out);
    }
    std::fputc('"', out);
}

// Compares whole words. An option with a value is stored joined, as "--kind=rux4", so asking for
// "--kind" does not find it.
bool cmd_words::has(const char *option) const {
    for (const std::string &o : options) {
        if (o == option) {
            return true;
        }
    }
    return false;
}

namespace {

// "--kind=tree" when "--kind=kv" is allowed: the option is known, its value
// is not.
std::string option_name_of(const std::string &word, std::initializer_list<const char *> allowed) {
    size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    for (const char *a : allowed) {
        // The npos test must stay first: npos + 1 wraps to 0, and a comparison of no characters
        // would match every option. Comparing through the '=' keeps a shortened name such as
        // "--kin=kv" from matching.
        if (eq != std::string::npos && std::strncmp(a, word.c_str(), eq + 1) == 0) {
            return name;
        }
    }
    return "";
}

// An allowed option or, for "--kind=KIND", --kind with a store kind's name.
bool allows(const char *allowed, const std::string &word) {
    constexpr std::string_view any_kind = "=KIND";
    std::string_view a = allowed;
    if (a.size() > any_kind.size() && a.substr(a.size() - any_kind.size()) == any_kind) {
        // The stem keeps the '=': "--kind=KIND" has 11 characters and "=KIND" 5, so stem is 7, the
        // length of "--kind=". A word shorter than that fails the compare, so substr is never
        // asked to start past its end.
        size_t stem = a.size() - any_kind.size() + 1;
        return word.compare(0, stem, allowed, stem) == 0 &&
               kind_named(std::string_view(word).substr(stem)) != nullptr;
    }
    return word == allowed;
}

bool read_option(const std::string &word, std::initializer_list<const char *> allowed,
                 cmd_words *w) {
    bool known = false;
    for (const char *a : allowed) {
        known = known || allows(a, word);
    }
    // The name is empty unless the word has a '=' and an allowed option shares the part before it.
    // So "--kind=tree" is reported as "bad --kind 'tree'", and "--tree" as an unknown option.
    std::string name = option_name_of(word, allowed);
    if (!known) {
        w->why = name.empty() ? "unknown option '" + word + "'"
                              : "bad " + name + " '" + word.substr(name.size() + 1) + "'";
        return false;
    }
    for (const std::string &o : w->options) {
        // Only options with a value are refused when repeated, even with the same value; a second
        // "--json" is simply stored again.
        if (!name.empty() && option_name_of(o, allowed) == name) {
            w->why = name + " given twice";
            return false;
        }
    }
    w->options.push_back(word);
    return true;
}

// "--kind" of an allowed "--kind=KIND": its value is the next word.
bool wants_value(const std::string &word, std::initializer_list<const char *> allowed) {
    for (const char *a : allowed) {
        // The '=' must follow right after the word, so "--kind" matches while "--kin" and the
        // already joined "--kind=rux4" do not.
        if (std::strncmp(a, word.c_str(), word.size()) == 0 && a[word.size()] == '=') {
            return true;
        }
    }
    return false;
}

// The option at argv[*i], with the next word as its value where it takes
// one; *i is left on the last word used.
bool read_option_at(int argc, char **argv, int *i, std::initializer_list<const char *> allowed,
                    cmd_words *w) {
    std::string word = argv[*i];
    if (wants_value(word, allowed)) {
        if (*i + 1 == argc) {
            w->why = word + " needs a value";
            return false;
        }
        // Both spellings become the one joined form here, so the later checks see no difference.
        // Moving *i on keeps read_words from taking the value as a word of its own. The next word
        // is used even if it begins with '-'.
        word += "=" + std::string(argv[++*i]);
    }
    return read_option(word, allowed, w);
}

}  // namespace

namespace {

// Whether a store word can name a store; `why` says why not. A name that
// leads nowhere is left to the command, which says so as it opens it.
bool can_be_store(const char *word, std::string *why) {
    if (std::strcmp(word, "-") == 0) {
        *why = "a store is a file, not standard input";
        return false;
    }
    std::string path;
    struct stat st {};
    // stat follows symbolic links, so it is the link's target that is judged.
    if (!store_path(word, &path) || ::stat(path.c_str(), &st) != 0) {
        return true;
    }
    if (S_ISBLK(st.st_mode)) {
        *why = "a block device: copy it into a file first (dd if=DEVICE of=FILE)";
        return false;
    }
    // A directory passes here and is left for the open to refuse with its own code, which
    // header_damage does not count as damage.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        *why = "not a file that can be read by offset";
        return false;
    }
    return true;
}

// These are the spellings commands pass in `names`; a positional word under any other name is not
// looked at as a file.
bool store_word(const char *name) {
    for (const char *s : {"STORE", "A", "B", "DAMAGED", "NEW"}) {
        if (std::strcmp(name, s) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool read_words(int argc, char **argv, std::initializer_list<const char *> allowed,
                std::initializer_list<const char *> names, cmd_words *w) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        // "-" is standard input, not an option.
        if (!options || word[0] != '-' || word[1] == '\0') {
            w->args.push_back(word);
        } else if (std::strcmp(word, "--") == 0) {
            options = false;
        } else if (!read_option_at(argc, argv, &i, allowed, w)) {
            return false;
        }
    }
    if (w->args.size() > names.size()) {
        w->why = "unexpected argument '" + std::string(w->args[names.size()]) + "'";
        return false;
    }
    if (w->args.size() < names.size()) {
        w->why = std::string("missing ") + names.begin()[w->args.size()];
        return false;
    }
    // Both counts were checked above, so args[i] exists for each name. `about` is set only here,
    // which lets usage_error tell an unusable store from a wrong command line.
    for (size_t i = 0; i < names.size(); ++i) {
        if (store_word(names.begin()[i]) && !can_be_store(w->args[i], &w->why)) {
            w->about = w->args[i];
            return false;
        }
    }
    return true;
}

}  // namespace zol2host
