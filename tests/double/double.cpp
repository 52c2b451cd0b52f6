/*
 * Answers platform calls from a script and logs each one. An entry point builds a log line and
 * passes it to expect, which loads the script if needed, logs, and takes the front step if its
 * operation matches. The entry point then reads the step's words for its return value and out
 * parameters, with records built by make_datum. The script, the log and the handed-out records
 * live in one state object reached through st(), so calls must arrive in script order.
 */
#include "double.h"

#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "byte_words.h"
#include "lrux.h"
#include "nimr.h"
#include "rux.h"
#include "zol2.h"

namespace {

// One parsed script line. Values stay as raw text here; word and bytes_of convert them only when
// the call is answered, so a bad data= value stops the process at that call and not at load.
struct step {
    std::string op;
    std::map<std::string, std::string> words;
    std::string text;  // the script line, for messages
};

struct state {
    bool loaded = false;
    // When set, a call that doesn't match makes expect return null, and the helpers turn that into
    // failure values.
    bool lenient = false;
    // Kept apart from log, because a null log is a valid choice that ensure_loaded must not
    // replace with the default.
    bool log_set = false;
    FILE *log = nullptr;
    std::deque<step> script;
    // Records handed out stay valid until the process ends.
    std::deque<std::string> bytes;
    // A deque because push_back leaves the addresses of existing elements alone. Callers hold
    // pointers to these records, and the records point into bytes, where a short string may keep
    // its characters inside the string object itself.
    std::deque<datum> records;
    // Keyed by address. This works because records are never removed, so an address isn't reused
    // for a later record.
    std::map<const datum *, int> key_ids;  // key records of zol2_getkey
    int getkeys = 0;
    std::map<int32_t, std::string> texts;
};

// The state is built on first use. ensure_loaded calls this before it registers check_leftover, so
// at exit the handler runs before the state is destroyed.
state &st() {
    static state s;
    return s;
}

constexpr int32_t lenient_code = -99;
// Largest length, 1048576 bytes, that make_datum backs with real zeros. It keeps a huge claimed
// length from allocating that much memory.
constexpr size_t pad_limit = 1 << 20;

// Runs as an atexit handler, so an abort or _exit prints none of these lines.
void check_leftover() {
    for (const step &s : st().script) {
        fprintf(stderr, "missing call %s\n", s.text.c_str());
    }
}

// A malformed script ends the process even in lenient mode, which covers only unexpected calls.
[[noreturn]] void bad_script(const std::string &what, const std::string &line) {
    fprintf(stderr, "double: %s in script line: %s\n", what.c_str(), line.c_str());
    abort();
}

// Words split at blanks outside "text", which stays as written, quotes and
// escapes included, for bytes_of to read.
std::vector<std::string> split_words(const std::string &line) {
    // For example, zol2_getvalue data="a b" len=3 gives three words: zol2_getvalue, data="a b" and
    // len=3. The blank inside the quotes doesn't split.
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < line.size();) {
        char c = line[i];
        if (c == '"') {
            std::string text;
            std::string why;
            // Decoded here only to find where the quoted part ends; the decoded text is dropped
            // and the raw characters are copied into the word.
            size_t end = zol2host::read_quoted(line, i, &text, &why);
            if (end == std::string::npos) {
                bad_script(why, line);
            }
            cur += line.substr(i, end - i);
            i = end;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) {
                out.push_back(cur);
                cur.clear();
            }
        } else {
            cur += c;
        }
        i++;
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

// Replaces whatever steps were left. Records already handed out and the getkey numbering are not
// reset, so old pointers stay good and numbers keep rising across loads.
void load_text(const std::string &text) {
    state &s = st();
    s.script.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = split_words(line);
        // split_words never returns an empty word, so w[0][0] exists. Leading blanks are already
        // gone, so an indented # line is skipped too.
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        step one;
        one.op = w[0];
        one.text = line;
        for (size_t i = 1; i < w.size(); i++) {
            // Splits at the first =, so a value may itself contain one. If a name is repeated on a
            // line, the last value wins.
            size_t eq = w[i].find('=');
            if (eq == std::string::npos) {
                bad_script("bad word '" + w[i] + "'", line);
            }
            one.words[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        }
        s.script.push_back(one);
    }
    s.loaded = true;
}

// Log and script are set up separately, since a test may set one through its function and leave
// the other to the environment. Each is done once.
void ensure_loaded() {
    state &s = st();
    if (!s.log_set) {
        s.log_set = true;
        const char *path = getenv("ZOL2_DOUBLE_LOG");
        s.log = path != nullptr ? fopen(path, "w") : stderr;
        if (s.log == nullptr) {
            fprintf(stderr, "double: cannot write log %s\n", path);
            abort();
        }
    }
    if (s.loaded) {
        return;
    }
    const char *path = getenv("ZOL2_DOUBLE_SCRIPT");
    std::string text;
    // With no script named, the text stays empty and an empty script is loaded, so the first
    // scripted call is unexpected.
    if (path != nullptr) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "double: cannot read script %s\n", path);
            abort();
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    load_text(text);
    // Reached at most once, as load_text has set loaded and later calls return early.
    atexit(check_leftover);
}

// Escapes control and non-ASCII bytes so that a logged call stays on one line: an a followed by a
// newline comes out as "a\x0a". A null pointer gives null without quotes, which keeps it apart
// from the string "null".
std::string quoted(const char *text) {
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A length of zero or below gives just x: and reads nothing from data.
std::string hex_of(const unsigned char *data, int32_t len) {
    std::string out = "x:";
    for (int32_t i = 0; i < len; i++) {
        char buf[4];
        snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

// Takes 64 bits so that both signed and unsigned 32-bit arguments print with their own value.
std::string num(int64_t v) {
    return std::to_string(v);
}

// gate=FIFO on a line holds the call until a writer has opened the FIFO and
// closed it again, so a test can look at what the tool has written by then.
void pass_gate(const step &s) {
    auto it = s.words.find("gate");
    if (it == s.words.end()) {
        return;
    }
    int fd = open(it->second.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "double: cannot open gate %s\n", it->second.c_str());
        abort();
    }
    char c;
    // The bytes themselves are thrown away. read returns 0 once the last writer has closed, and
    // that ends the wait.
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
}

// crash=1: a real fault in the library, a read of an address nothing is
// mapped at, after the call is logged.
void crash_if_asked(const step &s) {
    if (s.words.count("crash") == 0) {
        return;
    }
    // Read through volatile, so the compiler must keep the access although its result is unused.
    // crash=1 gives address 16.
    uintptr_t at = strtoul(s.words.at("crash").c_str(), nullptr, 0) * 16;
    (void)*reinterpret_cast<const volatile unsigned char *>(at);
}

// trap=SIG: the library takes SIG for itself, as a library may, with a
// handler that ends the process with status 3.
void on_trap(int /*sig*/) {
    // _exit may be called from a signal handler, where exit may not, and it skips the atexit
    // handlers.
    _exit(3);
}

void trap_if_asked(const step &s) {
    if (s.words.count("trap") == 0) {
        return;
    }
    struct sigaction a {};
    a.sa_handler = on_trap;
    sigemptyset(&a.sa_mask);
    // The signal is given as a number, not a name, and the handler stays in place for later calls.
    // On Linux, trap=11 crash=1 on one line ends with status 3, because the handler is installed
    // before the faulting read.
    sigaction(static_cast<int>(strtol(s.words.at("trap").c_str(), nullptr, 0)), &a, nullptr);
}

// Takes the next script step for this call, or fails: abort, or in lenient
// mode null.
const step *expect(const std::string &op, const std::string &logline) {
    ensure_loaded();
    state &s = st();
    // Logged and flushed before anything can stop the process, so the log also holds a call that
    // is unexpected, waits at a gate or crashes.
    if (s.log != nullptr) {
        fprintf(s.log, "%s\n", logline.c_str());
        fflush(s.log);
    }
    if (s.script.empty() || s.script.front().op != op) {
        if (s.lenient) {
            return nullptr;
        }
        fprintf(stderr, "unexpected call %s\n", logline.c_str());
        if (!s.script.empty()) {
            fprintf(stderr, "  the script expects: %s\n", s.script.front().text.c_str());
        }
        fflush(stderr);
        abort();
    }
    static step current;
    // Copied before the pop, which destroys the element at the front.
    current = s.script.front();
    s.script.pop_front();
    // The order matters: the handler must be in place before the gate lets a test act, and the
    // crash must come after the gate.
    trap_if_asked(current);
    pass_gate(current);
    crash_if_asked(current);
    return &current;
}

// A null step gives -99 whatever name and dflt are, so entry points that must fail with another
// value, such as handle 0, test for null themselves.
int32_t word(const step *s, const char *name, int32_t dflt) {
    if (s == nullptr) {
        return lenient_code;
    }
    auto it = s->words.find(name);
    if (it == s->words.end()) {
        return dflt;
    }
    // Parsed as 64 bits and then cut to 32, so values with the top bit set aren't clamped:
    // 0x80000005 becomes -2147483643, with the same bits, and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(strtoull(it->second.c_str(), nullptr, 0)));
}

bool has(const step *s, const char *name) {
    return s != nullptr && s->words.count(name) != 0;
}

// The bytes of a data word: x:HEX or "text"; none when empty.
std::string bytes_of(const std::string &v, const std::string &line) {
    std::string out;
    std::string why = "expected x:HEX or \"text\", not '" + v + "'";
    bool ok = v.empty();
    if (v.rfind("x:", 0) == 0) {
        ok = zol2host::read_hex(v, &out, &why);
    } else if (!v.empty() && v[0] == '"') {
        // The closing quote must be the last character. "ab"cd is refused, as reading ends at 4
        // and the word has 6 characters.
        ok = zol2host::read_quoted(v, 0, &out, &why) == v.size();
    }
    if (!ok) {
        bad_script(why, line);
    }
    return out;
}

// A record of the step's bytes: data=, with len= overriding the length.
datum make_datum(const step *s, const char *data_name, const char *len_name, const char *at_name) {
    state &g = st();
    std::string b;
    if (s != nullptr) {
        auto it = s->words.find(data_name);
        if (it != s->words.end()) {
            b = bytes_of(it->second, s->text);
        }
    }
    // A null step gives an empty record with length 0 here, instead of letting word put -99 in the
    // length.
    int32_t len = s == nullptr ? 0 : word(s, len_name, static_cast<int32_t>(b.size()));
    // A length beyond the bytes given reads zeros, up to a limit, so a script
    // can claim a long record without spelling it out.
    size_t want = static_cast<size_t>(static_cast<uint32_t>(len) & DATUM_LEN_MASK);
    // With data="ab" len=5 the two bytes are followed by three zeros. A len= below the byte count
    // cuts nothing, and one above the limit adds nothing; d.len carries the claimed value in each
    // case.
    if (want > b.size() && want <= pad_limit) {
        b.resize(want, '\0');
    }
    g.bytes.push_back(b);
    // The pointer must come from the stored copy, as b is gone when this function returns.
    std::string &kept = g.bytes.back();
    datum d;
    d.data = reinterpret_cast<unsigned char *>(kept.data());
    if (has(s, at_name)) {
        // A data pointer of the script's own: null, or one to nothing.
        uintptr_t at = strtoul(s->words.at(at_name).c_str(), nullptr, 0);
        d.data = reinterpret_cast<unsigned char *>(at);
    }
    // The unmasked length, so flag bits given in the script reach the caller.
    d.len = len;
    return d;
}

datum *keep(datum d) {
    st().records.push_back(d);
    return &st().records.back();
}

// null=1: the call succeeds and hands out no record at all.
datum *record_of(const step *s) {
    // Only the presence of null= counts, not its value. A null step still gives a non-null, empty
    // record.
    return has(s, "null") ? nullptr : keep(make_datum(s, "data", "len", "at"));
}

std::string params_text(const store_params *p) {
    if (p == nullptr) {
        return "null";
    }
    // Appended piece by piece: GCC 12 at -O3 takes "text" + std::string&&
    // for an overlapping copy (-Wrestrict).
    std::string out = "{";
    for (size_t i = 0; i < 4; i++) {
        if (i > 0) {
            out += ',';
        }
        out += num(p->word[i]);
    }
    return out + "}";
}

// Names a key by where it came from and never reads through the pointer. The lookup comes before
// the null test, so once zol2_getkey has handed out a null record, a null key is shown with that
// call's number.
std::string key_ref(const datum *key) {
    auto it = st().key_ids.find(key);
    if (it != st().key_ids.end()) {
        return "getkey#" + num(it->second);
    }
    return key == nullptr ? "null" : "other";
}

}  // namespace

extern "C" {

void zol2double_load(const char *text) {
    st().loaded = true;
    load_text(text);
}

// Null stays in force, because log_set stops ensure_loaded from opening the default log.
void zol2double_log_to(FILE *f) {
    st().log_set = true;
    st().log = f;
}

void zol2double_lenient(int on) {
    st().lenient = on != 0;
}

const char *nimr2str(zol2_err code) {
    ensure_loaded();
    if (st().log != nullptr) {
        fprintf(st().log, "nimr2str code=%" PRId32 "\n", code);
        fflush(st().log);
    }
    // Each code keeps one string in the map, whose elements don't move, so the returned pointer
    // stays good and is the same on later calls. Code 5 gives nimr(5).
    std::string &t = st().texts[code];
    if (t.empty()) {
        t = "nimr(" + num(code) + ")";
    }
    return t.c_str();
}

// The log line is built before the outputs are written, so uuid and err_in show what the caller
// passed in; both pointers must be valid.
int32_t zol2_get_zoltype(const char *uri, int32_t *uuid, zol2_err *err) {
    const step *s = expect("zol2_get_zoltype", "zol2_get_zoltype uri=" + quoted(uri) +
                                                   " uuid=" + num(*uuid) + " err_in=" + num(*err));
    *err = word(s, "err", 0);
    return word(s, "type", 1);
}

zol2_handle zol2_open(const char *name, int32_t mode, int32_t client, const char *second_name,
                      store_params *params, zol2_err *err) {
    char mode_text[16];
    // Written in hex, unlike the mode of zol2_move2location, which is logged in decimal.
    snprintf(mode_text, sizeof mode_text, "0x%" PRIx32, static_cast<uint32_t>(mode));
    const step *s =
        expect("zol2_open", "zol2_open name=" + quoted(name) + " mode=" + mode_text +
                                " uuid=" + num(client) + " second=" + quoted(second_name) +
                                " params=" + params_text(params));
    *err = word(s, "err", 0);
    return s == nullptr ? 0 : static_cast<zol2_handle>(word(s, "handle", 1));
}

zol2_handle zol2_rux_open(const char *uri, int32_t a, int32_t b, int32_t c, uint32_t *curr_token,
                          uint32_t *last_commit, zol2_err *err) {
    const step *s =
        expect("zol2_rux_open", "zol2_rux_open uri=" + quoted(uri) + " a=" + num(a) +
                                    " b=" + num(b) + " c=" + num(c) + " err_in=" + num(*err));
    *err = word(s, "err", 0);
    // Token and commit are written only when the script gives them; otherwise the caller's values
    // stay.
    if (has(s, "token")) {
        *curr_token = static_cast<uint32_t>(word(s, "token", 0));
    }
    if (has(s, "commit")) {
        *last_commit = static_cast<uint32_t>(word(s, "commit", 0));
    }
    return s == nullptr ? 0 : static_cast<zol2_handle>(word(s, "handle", 1));
}

zol2_err zol2_close(zol2_handle handle) {
    return word(expect("zol2_close", "zol2_close handle=" + num(handle)), "ret", 0);
}

zol2_err zol2_set_view_scope(zol2_handle handle, int32_t scope) {
    return word(expect("zol2_set_view_scope",
                       "zol2_set_view_scope handle=" + num(handle) + " scope=" + num(scope)),
                "ret", 0);
}

zol2_err zol2_get_params(zol2_handle handle, store_params *params) {
    const step *s = expect("zol2_get_params", "zol2_get_params handle=" + num(handle) +
                                                  " params=" + params_text(params));
    if (has(s, "params")) {
        std::istringstream in(s->words.at("params"));
        std::string w;
        // Replaces words from the left: params=1,2 sets the first two and leaves the others as the
        // caller had them. Values past the fourth are ignored, and the words are written even when
        // ret is an error.
        for (int i = 0; i < 4 && std::getline(in, w, ','); i++) {
            params->word[i] = static_cast<uint32_t>(strtoull(w.c_str(), nullptr, 0));
        }
    }
    return word(s, "ret", 0);
}

zol2_err zol2_snapshot(zol2_handle source, zol2_handle target) {
    return word(
        expect("zol2_snapshot", "zol2_snapshot source=" + num(source) + " target=" + num(target)),
        "ret", 0);
}

zol2_err zol2_move2location(zol2_handle *handles, int32_t count, int32_t mode, loc_status *status) {
    std::string list = "{";
    // Lists at most 16 handles to bound the line and the reads; count is logged in full beside
    // them.
    for (int32_t i = 0; i < count && i < 16; i++) {
        if (i > 0) {
            list += ',';
        }
        list += num(handles[i]);
    }
    list += "}";
    const step *s = expect("zol2_move2location", "zol2_move2location handles=" + list +
                                                     " count=" + num(count) + " mode=" + num(mode));
    // Only the first status is written, and none when count is zero or less.
    if (count > 0) {
        status[0] = word(s, "status", 0);
    }
    return word(s, "ret", 0);
}

datum *zol2_getkey(zol2_handle handle, zol2_err *err) {
    const step *s = expect("zol2_getkey", "zol2_getkey handle=" + num(handle));
    *err = word(s, "err", 0);
    datum *d = record_of(s);
    // Numbers start at 1 and rise with each call, null or failed ones included, so getkey#2 in a
    // later log line means the record of the second zol2_getkey.
    st().key_ids[d] = ++st().getkeys;
    return d;
}

datum *zol2_getvalue(zol2_handle handle, zol2_err *err) {
    const step *s = expect("zol2_getvalue", "zol2_getvalue handle=" + num(handle));
    *err = word(s, "err", 0);
    return record_of(s);
}

datum *zol2_fetch(zol2_handle handle, const datum *key, zol2_err *err) {
    const step *s = expect("zol2_fetch", "zol2_fetch handle=" + num(handle) + " key=" +
                                             hex_of(key->data, key->len) + " len=" + num(key->len));
    *err = word(s, "err", 0);
    return record_of(s);
}

zol2_err zol2_snapshot_all_file2kernel(const char *dir, int32_t *count) {
    const step *s =
        expect("zol2_snapshot_all_file2kernel",
               "zol2_snapshot_all_file2kernel dir=" + quoted(dir) + " count_in=" + num(*count));
    // Without count= the caller's value is left alone.
    if (has(s, "count")) {
        *count = word(s, "count", 0);
    }
    return word(s, "ret", 0);
}

zol2_err rux_open(const char *uri, int32_t a, int32_t b, int32_t c, int32_t d) {
    return word(expect("rux_open", "rux_open uri=" + quoted(uri) + " a=" + num(a) + " b=" + num(b) +
                                       " c=" + num(c) + " d=" + num(d)),
                "ret", 0);
}

zol2_err rux_iterator_init(const char *uri, int32_t a) {
    return word(
        expect("rux_iterator_init", "rux_iterator_init uri=" + quoted(uri) + " a=" + num(a)), "ret",
        0);
}

static zol2_err rux_entry(const char *op, const char *uri, datum **key, datum **value) {
    const step *s = expect(op, std::string(op) + " uri=" + quoted(uri));
    zol2_err ret = word(s, "ret", 0);
    // A zero ret also means there is a step, since a null one gives -99. On failure key and value
    // are left untouched.
    if (ret == 0) {
        std::string null = has(s, "null") ? s->words.at("null") : "";
        *key = null == "key" ? nullptr : keep(make_datum(s, "kdata", "klen", "kat"));
        *value = null == "value" ? nullptr : keep(make_datum(s, "vdata", "vlen", "vat"));
    }
    return ret;
}

zol2_err rux_getkey(const char *uri, datum **key, datum **value) {
    return rux_entry("rux_getkey", uri, key, value);
}

zol2_err rux_getnext(const char *uri, datum **key, datum **value) {
    return rux_entry("rux_getnext", uri, key, value);
}

zol2_err lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                uint32_t *version, datum *value) {
    const step *s =
        expect("lrux_view_ver_move2loc", "lrux_view_ver_move2loc handle=" + num(handle) +
                                             " mode=" + num(mode) + " key=" + key_ref(key));
    zol2_err ret = word(s, "ret", 0);
    // On success the record is copied into the caller's own datum and not kept in records, though
    // its bytes still belong to the state. On failure version and value are not written.
    if (ret == 0) {
        *version = static_cast<uint32_t>(word(s, "ver", 0));
        *value = make_datum(s, "data", "len", "at");
    }
    return ret;
}

}  // extern "C"
