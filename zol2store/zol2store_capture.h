// Reading a console capture of zol2dump's output line by line: the line
// reader, the number forms of its lines, and telling a line of the dump from
// text that came between or into its lines (kernel and log messages, a
// shell's prompt).
#ifndef ZOL2_HOST_ZOL2STORE_CAPTURE_H
#define ZOL2_HOST_ZOL2STORE_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zol2host {

// The lines zol2dump prints, as its output shows them: each '%' stands for
// a decimal number. Where a form ends without one, the line may go on with
// text of its own after it. These are the only spellings of the dump's lines
// on the reading side: the reader and zol2store load both take them from
// here.
namespace dump_form {

// The walk and its summary. zol2dump prints summary_mark (a backspace)
// before the summary; a capture may show it or not.
inline constexpr std::string_view entry = "key# % siz % valsiz %";
inline constexpr std::string_view entry_deleted = "key# % siz % **DELETED**";
inline constexpr std::string_view summary =
    "# keys: % total_keys_size: % total_value_size: % deleted %";
inline constexpr std::string_view summary_mark = "\b";
inline constexpr std::string_view averages = "avg_key_size: % avg_val_size: % maxkey % maxval %";
inline constexpr std::string_view view_scope = "view scope set successfully. 0";
inline constexpr std::string_view walk_note = "dump_zol2: ";
inline constexpr std::string_view snapshot = "dump_zol2: creating ";
inline constexpr std::string_view walk_errcode = "dump_zol2: errcode %";
inline constexpr std::string_view walk_open_failed = "dump_zol2: failed to open";
inline constexpr std::string_view scope_failed = "failed to set scope";
// An entry the walk could not read, by the line of the dumper that failed.
inline constexpr std::string_view walk_read_failed = "dump_zol2.%: ";
inline constexpr std::string_view key_read_failed = "dump_zol2.327: zol2_getkey failed.";
inline constexpr std::string_view value_read_failed = "dump_zol2.346: zol2_getvalue failed.";

// The merged view of a shared-database store (no -t): its first line, the
// line that names the program (its own name first), the line of an
// iteration that could not be set up, and for each entry a header (its
// blank after the colon possibly lost), the sizes and the hex dumps.
inline constexpr std::string_view merged_view = "dump_merged_view: ";
inline constexpr std::string_view merged_dumping = ": dumping zol '";
inline constexpr std::string_view merged_err = "dump_merged_view: err ";
inline constexpr std::string_view merged_key = "key #%: ";
inline constexpr std::string_view merged_key_size = "    key sz %";
inline constexpr std::string_view merged_value_size = "    value sz %";

// The re-fetch list (-f) after the summary.
inline constexpr std::string_view refetch_heading = "fetch_zol2keys: printing key %";
inline constexpr std::string_view refetch_size = "key #%: keysiz % val siz %";
inline constexpr std::string_view refetch_open_failed = "fetch_zol2keys: failed to open ";

// The token view (-t). A key's line is token_key, blanks, then token_key_rest;
// a version's is version, blanks, its number, then one of the two endings.
inline constexpr std::string_view opening = "Opening uri ";
inline constexpr std::string_view tokens = "dump_special_view: currtoke % lastcommit %";
inline constexpr std::string_view token_key = "    key #";
inline constexpr std::string_view token_key_rest = "%: sz %";
inline constexpr std::string_view version = "     ver: ";
inline constexpr std::string_view version_value = "    value..";
inline constexpr std::string_view version_deleted = "    **deleted**";
inline constexpr std::string_view returned = "dump_special_view: view move2loc returned";
inline constexpr std::string_view token_getkey_failed = "dump_special_view: zol2_getkey failed";
inline constexpr std::string_view token_open_failed = "dump_special_view:failed to open";
inline constexpr std::string_view token_scope_failed = "set view scope failed";

// The words of a form before its first number.
constexpr std::string_view head(std::string_view form) {
    return form.substr(0, form.find('%'));
}
// The same without the blank before the number.
constexpr std::string_view words(std::string_view form) {
    std::string_view h = head(form);
    return h.substr(0, h.find_last_not_of(' ') + 1);
}

}  // namespace dump_form

// The longest line zol2dump prints is one that names the store's URI, which
// comes from its command line: Linux takes no argument longer than 128 KiB,
// and the words around it are a few dozen bytes. A longer line is no line
// of the dump, and is read no further than that.
inline constexpr size_t longest_line = size_t{128} * 1024 + 1024;

struct progress;

struct capture_lines {
    std::FILE *in = nullptr;
    std::string_view text;
    unsigned long number = 0;
    bool read_failed = false;
    // The line is longer than longest_line: text holds its first
    // longest_line bytes, and the rest is passed over by the next call.
    bool cut = false;
    // Told the bytes read after each block, if given.
    progress *shown = nullptr;
    uint64_t bytes_read = 0;
    // Every byte of the input was read, and no read failed.
    bool read_all() const {
        return eof && !read_failed;
    }

    capture_lines() = default;
    capture_lines(const capture_lines &) = delete;
    capture_lines &operator=(const capture_lines &) = delete;
    ~capture_lines();
    // The next line, its end (LF after any run of CR) taken off; false at
    // the end.
    bool next();

   private:
    // Read in blocks; a line stays in place unless it meets the buffer's
    // end, and then moves to its start.
    char *buf = nullptr;
    size_t at = 0;    // where the next line starts
    size_t used = 0;  // bytes read into buf
    bool eof = false;
    bool skipping = false;  // passing over the rest of a cut line
    bool fill();
};

bool starts(std::string_view s, std::string_view prefix);

// Reads an unsigned decimal at s[*i]; false if there is none or it
// overflows 32 bits.
bool read_u32(std::string_view s, size_t *i, uint32_t *v);

// s holds exactly the given words and numbers of a form (dump_form::entry,
// say).
// Each '%' in form reads one number into the next slot of v.
bool match(std::string_view s, std::string_view form, uint32_t *v, size_t nv);
// Same for signed numbers: the summary's counters are signed words.
bool match_signed(std::string_view s, std::string_view form, int64_t *v, size_t nv);

// One line of a hex dump: up to eight "xx " groups, the last one's blank
// possibly lost (a terminal's copy strips trailing blanks). Returns the
// number of bytes, or -1 if the line is not of that form.
int hex_line(std::string_view s, unsigned char *out);

// A line zol2dump can print other than a line of a hex dump.
bool dump_text_line(std::string_view s);

// A key's line of the token view.
bool token_key_line(std::string_view s, uint32_t *number, uint32_t *size);

// An entry's header of the merged view.
bool merged_key_line(std::string_view s, uint32_t *number);

// What the dumper prints when an open or a read fails.
bool dumper_failure(std::string_view s);

// A line that begins as the walk's summary does, with or without its mark.
bool summary_line(std::string_view s);
// The same for the summary of no keys.
bool empty_summary(std::string_view s);

// A line that is not a line of the dump yet holds the beginning of one, or
// a kernel time stamp after its start: text written into the middle of a
// line of the dump.
bool looks_spliced(std::string_view s);

// The line quoted for a message: cut to `most` characters, bytes that do
// not print as \xHH.
std::string quoted_line(std::string_view s, size_t most = 40);

}  // namespace zol2host

#endif
