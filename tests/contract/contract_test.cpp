// The tool against the scripted double: the arguments of every platform
// call, their order, and the whole output of each path, failures included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help_text.h"
#include "tool.h"

namespace {

using zol2test::run_double;
using zol2test::run_result;
using zol2test::scratch_dir;

// Drives the tool against a scripted double and compares all it prints and all it calls with text
// written out in tables. Each row gives the arguments, the double's answers and the two expected
// texts; check() runs a row in a directory of its own and compares the results. The tables are
// built from string pieces shared between rows, grouped by path: plain walk, snapshot copy,
// re-fetch pass, merged view and token view. The pieces and tables are namespace-scope objects
// initialized from top to bottom, so a piece must stand above the first table that uses it.
struct contract_case {
    const char *label;
    // The tool's options in the order given. Some rows put options after -u or add ones that must
    // have no effect, so the order and the extras are part of what a row tests.
    std::vector<std::string> args;
    // One line per call, the call's name first and then the words that differ from a plain
    // success: "zol2_move2location" alone succeeds, "zol2_move2location ret=2" fails. The nimr2str
    // calls are not scripted; the double answers code 3 with "nimr(3)" by itself.
    std::string script;  // what the double answers, call by call
    std::string out;     // the whole standard output
    // Unlike the script, this also holds the nimr2str calls, so a row fixes which code was turned
    // into text and when. A failure whose message has no nimr(...) text must show no such line
    // here.
    std::string log;     // every call the tool made, in order
};

// Runs one row and compares output, calls, standard error and status. These are EXPECT checks, so
// a row that fails still shows its other differences and the loop that called this goes on to the
// next row.
void check(const contract_case &c) {
    SCOPED_TRACE(c.label);
    // A fresh directory for each row, so the log read below can only come from this run.
    scratch_dir dir;
    run_result r = run_double(dir, c.args, c.script);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(zol2test::read_file(dir / "log"), c.log);
    // The double reports a call out of script, or a scripted call not made, on standard error.
    // Empty text here therefore also shows that the script was used up to its last line.
    EXPECT_EQ(r.err, "");
    // The status is 0 in failing rows too: a store that cannot be opened or read is reported in
    // the output, not by the exit status.
    EXPECT_EQ(r.status, 0);
}

// Pieces that many cases share.
const std::string type_kv = "zol2_get_zoltype type=1\n";
// The handle number set here must come back in each later call on that store, which is why the log
// pieces below say 7. Rows that open a second store give it 8 or 9, so a call on the wrong handle
// shows up in the log.
const std::string open_7 = "zol2_open handle=7\n";
// The err_in=0 word is the value the error word had on entry, so a tool that passes in a leftover
// error fails the comparison.
const std::string log_type_z = "zol2_get_zoltype uri=\"volatile:z\" uuid=1234 err_in=0\n";
// For a volatile URI the name and the second name are both the URI itself. Rows with other URIs
// spell this line out, because there the name is rewritten to start with "readonly:" and the
// second name is null.
const std::string log_open_z =
    "zol2_open name=\"volatile:z\" mode=0x1 uuid=1234 second=\"volatile:z\" params=null\n";
// Mode 1 is the first positioning of a walk and mode 3, in the next piece, each later one. A walk
// over one entry logs log_first, log_entry, log_next: the last positioning is the one that fails
// and ends it.
const std::string log_first = "zol2_move2location handles={7} count=1 mode=1\n";
const std::string log_next = "zol2_move2location handles={7} count=1 mode=3\n";
// A live entry costs both reads. Rows with a deleted key or a failed key read spell out the
// zol2_getkey line alone, since no value is asked for then.
const std::string log_entry = "zol2_getkey handle=7\nzol2_getvalue handle=7\n";
const std::string log_close = "zol2_close handle=7\n";
// Follows a failed first positioning whose status word was left at 0. The text comes from the
// status word and not from the returned code, so ret=1 prints as "errcode 1 (nimr(0))".
const std::string log_text0 = "nimr2str code=0\n";
// The summary when no key was counted. No average line follows it, whereas rows with at least one
// counted key continue with avg_key_size.
const std::string summary_zero = "\b# keys: 0 total_keys_size: 0 total_value_size: 0 deleted 0\n";

// Builds the expected summary line from the row's own numbers; the averages line is written out in
// each row. The parameters are signed because a value length with its top bit set gives a negative
// sum: summary(1, 1, -2147483645, 0) is a real expectation below.
std::string summary(int keys, int ksize, int vsize, int deleted) {
    return "\b# keys: " + std::to_string(keys) + " total_keys_size: " + std::to_string(ksize) +
           " total_value_size: " + std::to_string(vsize) + " deleted " + std::to_string(deleted) +
           "\n";
}

// How a URI becomes the name that is opened, and what a failure before the walk prints. "a:b:c"
// opens as "readonly:b:c", the text after the first colon. The names refused without a call, such
// as "plainpath", leave only the type query in the log. An error outranks the other words of an
// answer: handle=7 with err=4 is not closed, and type=4 with err=-2 starts no dump but prints -2
// as 0xfffffffe.
const std::vector<contract_case> open_cases = {
    {"volatile URI opens under itself, with itself as the second name",
     {"-u", "volatile:testzol"},
     type_kv + open_7 +
         "zol2_move2location ret=0\nzol2_getkey data=x:616263\n"
         "zol2_getvalue data=x:00010203040506070809\nzol2_move2location ret=5\n"
         "zol2_close\n",
     "\nkey# 1 siz 3 valsiz 10\n61 62 63 \n\n00 01 02 03 04 05 06 07 \n08 09 \n" +
         summary(1, 3, 10, 0) + "avg_key_size: 3 avg_val_size: 10 maxkey 3 maxval 10\n",
     "zol2_get_zoltype uri=\"volatile:testzol\" uuid=1234 err_in=0\n"
     "zol2_open name=\"volatile:testzol\" mode=0x1 uuid=1234 second=\"volatile:testzol\" "
     "params=null\n" +
         log_first + log_entry + log_next + log_close},
    {"other URIs open read-only under the text after the first colon, no second name",
     {"-u", "nonvolatile:/dev/shm/wex_config"},
     type_kv + open_7 + "zol2_move2location ret=1\nzol2_close\n",
     "dump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
     "zol2_get_zoltype uri=\"nonvolatile:/dev/shm/wex_config\" uuid=1234 err_in=0\n"
     "zol2_open name=\"readonly:/dev/shm/wex_config\" mode=0x1 uuid=1234 second=null "
     "params=null\n" +
         log_first + log_text0 + log_close},
    {"only the first colon counts",
     {"-u", "a:b:c"},
     type_kv + open_7 + "zol2_move2location ret=1\nzol2_close\n",
     "dump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
     "zol2_get_zoltype uri=\"a:b:c\" uuid=1234 err_in=0\n"
     "zol2_open name=\"readonly:b:c\" mode=0x1 uuid=1234 second=null params=null\n" +
         log_first + log_text0 + log_close},
    {"the volatile prefix is case-sensitive",
     {"-u", "Volatile:x"},
     type_kv + open_7 + "zol2_move2location ret=1\nzol2_close\n",
     "dump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
     "zol2_get_zoltype uri=\"Volatile:x\" uuid=1234 err_in=0\n"
     "zol2_open name=\"readonly:x\" mode=0x1 uuid=1234 second=null params=null\n" +
         log_first + log_text0 + log_close},
    {"a URI without a colon is refused by the walk and the re-fetch pass",
     {"-f", "-u", "plainpath"},
     type_kv,
     "dump_zol2: failed to open plainpath. [no ':' in store URI]\n"
     "fetch_zol2keys: failed to open plainpath. [no ':' in store URI]\n",
     "zol2_get_zoltype uri=\"plainpath\" uuid=1234 err_in=0\n"},
    {"a failed open shows the URI as given, closes nothing and prints no summary",
     {"-u", "nonvolatile:/x"},
     type_kv + "zol2_open handle=0 err=3\n",
     "dump_zol2: failed to open nonvolatile:/x. [nimr(3)]\n",
     "zol2_get_zoltype uri=\"nonvolatile:/x\" uuid=1234 err_in=0\n"
     "zol2_open name=\"readonly:/x\" mode=0x1 uuid=1234 second=null params=null\n"
     "nimr2str code=3\n"},
    {"the error word alone decides: a handle with an error is a failed open",
     {"-u", "volatile:z"},
     type_kv + "zol2_open handle=7 err=4\n",
     "dump_zol2: failed to open volatile:z. [nimr(4)]\n",
     log_type_z + log_open_z + "nimr2str code=4\n"},
    {"a failed type query prints its code in hex and dumps nothing",
     {"-u", "volatile:z"},
     "zol2_get_zoltype type=4 err=-2\n",
     "uri volatile:z not found. err 0xfffffffe\n",
     log_type_z},
};

TEST(Contract, OpeningRuleAndOpenFailures) {
    for (const contract_case &c : open_cases) {
        check(c);
    }
}

// The rewritten name may take 254 bytes; one more and it would be cut.
TEST(Contract, RewrittenNameThatDoesNotFitIsRefused) {
    // "readonly:" is 9 bytes, so 245 letters make a rewritten name of exactly 254. The URI itself,
    // with "nonvolatile:" in front, is 12 + 245 = 257 bytes, which shows that the limit is on the
    // rewritten name and not on what the user typed.
    const std::string fits(254 - 9, 'n');
    check({"254 bytes open",
           {"-u", "nonvolatile:" + fits},
           type_kv + open_7 + "zol2_move2location ret=1\nzol2_close\n",
           "dump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
           "zol2_get_zoltype uri=\"nonvolatile:" + fits + "\" uuid=1234 err_in=0\n" +
               "zol2_open name=\"readonly:" + fits + "\" mode=0x1 uuid=1234 second=null " +
               "params=null\n" + log_first + log_text0 + log_close});
    // One letter more gives 9 + 246 = 255 bytes, the shortest name that is refused.
    const std::string uri = "nonvolatile:" + fits + "n";
    // With -f both the walk and the pass build the name, so both must refuse it. The log ends at
    // the type query: neither may open a shortened name, which could be another store.
    check({"255 bytes are refused, by the walk and the pass",
           {"-u", uri, "-f"},
           type_kv,
           "dump_zol2: failed to open " + uri + ". [store name too long]\n" +
               "fetch_zol2keys: failed to open " + uri + ". [store name too long]\n",
           "zol2_get_zoltype uri=\"" + uri + "\" uuid=1234 err_in=0\n"});
}

// What is printed, numbered and counted when entries are deleted or reads fail. In the failed
// value read, "abcdefg" (7 bytes) and "ab" (2) are both counted, so the total is 9 and the average
// 9 / 2 = 4, yet maxkey is 2 and "ab" is key# 1: the number and the maximum wait for the value. A
// deleted key has no value to wait for: length 0x80000005 prints as 5 and sets maxkey to 5.
const std::vector<contract_case> walk_cases = {
    {"entries are numbered, deleted keys print their cleared length and no value",
     {"-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=x:6162636465 len=0x80000005\n"
         "zol2_move2location\nzol2_getkey data=\"k\"\nzol2_getvalue data=\"\"\n"
         "zol2_move2location ret=2\nzol2_close\n",
     "\nkey# 1 siz 5 **DELETED**\n61 62 63 64 65 \n"
     "\nkey# 2 siz 1 valsiz 0\n6b \n\n\n" +
         summary(2, 6, 0, 1) + "avg_key_size: 3 avg_val_size: 0 maxkey 5 maxval 0\n",
     log_type_z + log_open_z + log_first + "zol2_getkey handle=7\n" + log_next + log_entry +
         log_next + log_close},
    {"a failed key read is reported and counted nowhere; the walk goes on",
     {"-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey err=5\nzol2_move2location\nzol2_getkey data=\"ab\"\n"
         "zol2_getvalue data=\"v\"\nzol2_move2location ret=2\nzol2_close\n",
     "dump_zol2.327: zol2_getkey failed. err 5\n"
     "\nkey# 1 siz 2 valsiz 1\n61 62 \n\n76 \n" +
         summary(1, 2, 1, 0) + "avg_key_size: 2 avg_val_size: 1 maxkey 2 maxval 1\n",
     log_type_z + log_open_z + log_first + "zol2_getkey handle=7\n" + log_next + log_entry +
         log_next + log_close},
    {"a failed value read keeps the key counted but takes no number",
     {"-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=\"abcdefg\"\nzol2_getvalue err=6\n"
         "zol2_move2location\nzol2_getkey data=\"ab\"\nzol2_getvalue data=\"v\"\n"
         "zol2_move2location ret=2\nzol2_close\n",
     "dump_zol2.346: zol2_getvalue failed. nimr(6)\n"
     "\nkey# 1 siz 2 valsiz 1\n61 62 \n\n76 \n" +
         summary(2, 9, 1, 0) + "avg_key_size: 4 avg_val_size: 0 maxkey 2 maxval 1\n",
     log_type_z + log_open_z + log_first + log_entry + "nimr2str code=6\n" + log_next + log_entry +
         log_next + log_close},
    {"a handle whose status word is not 0 is skipped; a failed close is ignored",
     {"-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location status=9\nzol2_move2location\nzol2_getkey data=\"a\"\n"
         "zol2_getvalue data=\"b\"\nzol2_move2location ret=2\nzol2_close ret=5\n",
     "\nkey# 1 siz 1 valsiz 1\n61 \n\n62 \n" + summary(1, 1, 1, 0) +
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n",
     log_type_z + log_open_z + log_first + log_next + log_entry + log_next + log_close},
    {"a failed first positioning names the status word, not the returned code",
     {"-u", "volatile:z"},
     type_kv + open_7 + "zol2_move2location ret=4 status=8\nzol2_close\n",
     "dump_zol2: errcode 4 (nimr(8))\n" + summary_zero,
     log_type_z + log_open_z + log_first + "nimr2str code=8\n" + log_close},
    {"-V sets scope 0 on the handle before the walk",
     {"-V", "-u", "volatile:z"},
     type_kv + open_7 + "zol2_set_view_scope ret=0\nzol2_move2location ret=1\nzol2_close\n",
     "view scope set successfully. 0\ndump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
     log_type_z + log_open_z + "zol2_set_view_scope handle=7 scope=0\n" + log_first + log_text0 +
         log_close},
    {"-V whose scope fails closes the handle and prints no summary",
     {"-V", "-u", "volatile:z"},
     type_kv + open_7 + "zol2_set_view_scope ret=9\nzol2_close\n",
     "failed to set scope for view. nimr(9)\n",
     log_type_z + log_open_z + "zol2_set_view_scope handle=7 scope=0\n" + "nimr2str code=9\n" +
         log_close},
};

TEST(Contract, WalkPaths) {
    for (const contract_case &c : walk_cases) {
        check(c);
    }
}

// The four numbers are the tool's own preset, seen as the query receives them. If the query fails
// or leaves them alone, the same four must reach the create call.
const std::string log_params = "zol2_get_params handle=7 params={8,32,1966080,0}\n";

// With -S the source is copied and not walked, so each summary is the zero one. The target is
// opened with mode 0x12 and a null second name, though its URI is volatile too. When the create
// fails with 2, the copy is still called with target=0 and fails with 6; the message must name 2,
// the earlier cause, and only the source is closed. The -f row finds no listed keys, so its pass
// opens handle 8 and closes it without a fetch.
const std::vector<contract_case> snapshot_cases = {
    {"the preset goes to the parameter query, its answer to the create; source closed first",
     {"-u", "volatile:z", "-S", "volatile:snap"},
     type_kv + open_7 +
         "zol2_get_params params=1,2,3,4\nzol2_open handle=9\nzol2_snapshot\n"
         "zol2_close\nzol2_close\n",
     "dump_zol2: creating volatile:snap\n" + summary_zero,
     log_type_z + log_open_z + log_params +
         "zol2_open name=\"volatile:snap\" mode=0x12 uuid=1234 second=null params={1,2,3,4}\n"
         "zol2_snapshot source=7 target=9\nzol2_close handle=7\nzol2_close handle=9\n"},
    {"a failed create still goes to the copy; the line names the create's cause",
     {"-u", "volatile:z", "-S", "volatile:snap"},
     type_kv + open_7 +
         "zol2_get_params ret=3\nzol2_open handle=0 err=2\nzol2_snapshot ret=6\nzol2_close\n",
     "dump_zol2: creating volatile:snap\n"
     "dump_zol2: snapshot to volatile:snap failed. [nimr(2)]\n" +
         summary_zero,
     log_type_z + log_open_z + log_params +
         "zol2_open name=\"volatile:snap\" mode=0x12 uuid=1234 second=null "
         "params={8,32,1966080,0}\n"
         "zol2_snapshot source=7 target=0\nnimr2str code=2\nzol2_close handle=7\n"},
    {"after a good create a failed copy names its own cause, not the query's",
     {"-u", "volatile:z", "-S", "volatile:snap"},
     type_kv + open_7 +
         "zol2_get_params ret=3\nzol2_open handle=9\nzol2_snapshot ret=6\nzol2_close\n"
         "zol2_close\n",
     "dump_zol2: creating volatile:snap\n"
     "dump_zol2: snapshot to volatile:snap failed. [nimr(6)]\n" +
         summary_zero,
     log_type_z + log_open_z + log_params +
         "zol2_open name=\"volatile:snap\" mode=0x12 uuid=1234 second=null "
         "params={8,32,1966080,0}\n"
         "zol2_snapshot source=7 target=9\nnimr2str code=6\nzol2_close handle=7\n"
         "zol2_close handle=9\n"},
    {"-f with -S: the list stays empty, the pass opens and closes",
     {"-f", "-u", "volatile:z", "-S", "volatile:snap"},
     type_kv + open_7 +
         "zol2_get_params\nzol2_open handle=9\nzol2_snapshot\nzol2_close\n"
         "zol2_close\nzol2_open handle=8\nzol2_close\n",
     "dump_zol2: creating volatile:snap\n" + summary_zero,
     log_type_z + log_open_z + log_params +
         "zol2_open name=\"volatile:snap\" mode=0x12 uuid=1234 second=null "
         "params={8,32,1966080,0}\n"
         "zol2_snapshot source=7 target=9\nzol2_close handle=7\nzol2_close handle=9\n" +
         log_open_z + "zol2_close handle=8\n"},
};

TEST(Contract, SnapshotCopy) {
    for (const contract_case &c : snapshot_cases) {
        check(c);
    }
}

// The walk lists the keys whose value it could read, and the pass opens the store again and
// fetches them in that order. In the first row "del" is deleted and "k3" fails, so the pass
// fetches "k1", "k4" and the empty key as 1, 2 and 3. The failed fetch of "k4" leaves out its size
// line but keeps number 2. The five counted keys give 2 + 3 + 2 + 2 + 0 = 9 bytes and an average
// of 9 / 5 = 1.
const std::vector<contract_case> fetch_cases = {
    {"live keys are listed in walk order; a failed fetch keeps its number",
     {"-f", "-u", "nonvolatile:/s"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=\"k1\"\nzol2_getvalue data=\"abc\"\n"
         "zol2_move2location\nzol2_getkey data=\"del\" len=0x80000003\n"
         "zol2_move2location\nzol2_getkey data=\"k3\"\nzol2_getvalue err=1\n"
         "zol2_move2location\nzol2_getkey data=\"k4\"\nzol2_getvalue data=\"\"\n"
         "zol2_move2location\nzol2_getkey data=\"\"\nzol2_getvalue data=\"zz\"\n"
         "zol2_move2location ret=1\nzol2_close\n"
         "zol2_open handle=8\nzol2_fetch data=\"0123456789\"\nzol2_fetch err=4\n"
         "zol2_fetch data=\"x\" len=0x80000001\nzol2_close\n",
     "\nkey# 1 siz 2 valsiz 3\n6b 31 \n\n61 62 63 \n"
     "\nkey# 2 siz 3 **DELETED**\n64 65 6c \n"
     "dump_zol2.346: zol2_getvalue failed. nimr(1)\n"
     "\nkey# 3 siz 2 valsiz 0\n6b 34 \n\n\n"
     "\nkey# 4 siz 0 valsiz 2\n\n\n7a 7a \n" +
         summary(5, 9, 5, 1) + "avg_key_size: 1 avg_val_size: 1 maxkey 3 maxval 3\n" +
         "fetch_zol2keys: printing key 1\n6b 31 \nkey #1: keysiz 2 val siz 10\n"
         "fetch_zol2keys: printing key 2\n6b 34 \n"
         "fetch_zol2keys: printing key 3\n\nkey #3: keysiz 0 val siz -2147483647\n",
     "zol2_get_zoltype uri=\"nonvolatile:/s\" uuid=1234 err_in=0\n"
     "zol2_open name=\"readonly:/s\" mode=0x1 uuid=1234 second=null params=null\n" +
         log_first + log_entry + log_next + "zol2_getkey handle=7\n" + log_next + log_entry +
         "nimr2str code=1\n" + log_next + log_entry + log_next + log_entry + log_next + log_close +
         "zol2_open name=\"readonly:/s\" mode=0x1 uuid=1234 second=null params=null\n"
         "zol2_fetch handle=8 key=x:6b31 len=2\nzol2_fetch handle=8 key=x:6b34 len=2\n"
         "zol2_fetch handle=8 key=x: len=0\nzol2_close handle=8\n"},
    {"the pass reports its own failed open after the walk's",
     {"-f", "-u", "volatile:z"},
     type_kv + "zol2_open err=3\nzol2_open err=5\n",
     "dump_zol2: failed to open volatile:z. [nimr(3)]\n"
     "fetch_zol2keys: failed to open volatile:z. [nimr(5)]\n",
     log_type_z + log_open_z + "nimr2str code=3\n" + log_open_z + "nimr2str code=5\n"},
    {"-f -1: keys print as text in the walk and the pass",
     {"-f", "-1", "-s", "-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=\"ab\\0c\"\nzol2_getvalue data=\"v\"\n"
         "zol2_move2location ret=1\nzol2_close\nzol2_open handle=8\nzol2_fetch data=\"v\"\n"
         "zol2_close\n",
     "ab\n" + summary(1, 4, 1, 0) +
         "avg_key_size: 4 avg_val_size: 1 maxkey 4 maxval 1\n"
         "fetch_zol2keys: printing key 1\nab\nkey #1: keysiz 4 val siz 1\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_close + log_open_z +
         "zol2_fetch handle=8 key=x:61620063 len=4\nzol2_close handle=8\n"},
};

TEST(Contract, RefetchPass) {
    for (const contract_case &c : fetch_cases) {
        check(c);
    }
}

// Lengths near 2 GiB: the counters stop at the top of their range, the
// averages do not, and a live value with the top bit set prints nothing as
// text.
const std::vector<contract_case> extreme_cases = {
    {"sums saturate at 2147483647; the averages come from the true sums",
     {"-s", "-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey len=0x7fffffff\nzol2_getvalue len=0x7ffffff0\n"
         "zol2_move2location\nzol2_getkey len=0x7fffffff\nzol2_getvalue len=0x7ffffff0\n"
         "zol2_move2location ret=1\nzol2_close\n",
     summary(2, 2147483647, 2147483647, 0) +
         "avg_key_size: 2147483647 avg_val_size: 2147483632 maxkey 2147483647 maxval "
         "2147483632\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_entry + log_next + log_close},
    {"a live value with the top bit set prints no text and lowers the sum",
     {"-2", "-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=\"a\"\nzol2_getvalue data=\"xyz\" "
         "len=0x80000003\nzol2_move2location ret=1\nzol2_close\n",
     "\nkey# 1 siz 1 valsiz -2147483645\n61 \n\n\n" + summary(1, 1, -2147483645, 0) +
         "avg_key_size: 1 avg_val_size: -2147483645 maxkey 1 maxval 0\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_close},
};

TEST(Contract, ExtremeLengths) {
    for (const contract_case &c : extreme_cases) {
        check(c);
    }
}

// A library that says a read succeeded but hands out a null record, or a
// record whose data is null with bytes to read: that read has failed, and
// the dump goes on or stops as for any failure of it. A null data pointer
// with nothing to read is sound.
const std::string two_entries_tail =
    "zol2_move2location\nzol2_getkey data=\"ab\"\nzol2_getvalue data=\"v\"\n"
    "zol2_move2location ret=2\nzol2_close\n";
// The output for the entry in the tail above. It says key# 1 even after failed reads, because
// those take no number.
const std::string entry_ab = "\nkey# 1 siz 2 valsiz 1\n61 62 \n\n76 \n";

// Whether null data is a failure depends on whether bytes would be read from it. A deleted key of
// length 0x80000003 still prints 3 bytes, so null data fails there. The pass prints only a fetched
// value's length, so at=0 len=4 passes and shows "val siz 4". These failures have no library code
// to translate: the text is "null record" or err 0, and no nimr2str call is logged. A failed value
// read still counts its key: 3 + 1 + 2 = 6 bytes over 3 keys.
const std::vector<contract_case> null_record_cases = {
    {"walk: a null key record is a failed key read, err 0; the walk goes on",
     {"-u", "volatile:z"},
     type_kv + open_7 + "zol2_move2location\nzol2_getkey null=1\n" + two_entries_tail,
     "dump_zol2.327: zol2_getkey failed. err 0\n" + entry_ab + summary(1, 2, 1, 0) +
         "avg_key_size: 2 avg_val_size: 1 maxkey 2 maxval 1\n",
     log_type_z + log_open_z + log_first + "zol2_getkey handle=7\n" + log_next + log_entry +
         log_next + log_close},
    {"walk: null key data with a length, and a deleted one, fail the same",
     {"-u", "volatile:z"},
     type_kv + open_7 + "zol2_move2location\nzol2_getkey at=0 len=3\n" +
         "zol2_move2location\nzol2_getkey at=0 len=0x80000003\n" + two_entries_tail,
     "dump_zol2.327: zol2_getkey failed. err 0\ndump_zol2.327: zol2_getkey failed. err 0\n" +
         entry_ab + summary(1, 2, 1, 0) + "avg_key_size: 2 avg_val_size: 1 maxkey 2 maxval 1\n",
     log_type_z + log_open_z + log_first + "zol2_getkey handle=7\n" + log_next +
         "zol2_getkey handle=7\n" + log_next + log_entry + log_next + log_close},
    {"walk: null data with nothing to read is an empty key and value",
     {"-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey at=0 len=0\nzol2_getvalue at=0 len=0\n"
         "zol2_move2location ret=2\nzol2_close\n",
     "\nkey# 1 siz 0 valsiz 0\n\n\n\n" + summary(1, 0, 0, 0) +
         "avg_key_size: 0 avg_val_size: 0 maxkey 0 maxval 0\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_close},
    {"walk: a null value record, or null value data with a length, is a failed value read",
     {"-u", "volatile:z"},
     type_kv + open_7 + "zol2_move2location\nzol2_getkey data=\"abc\"\nzol2_getvalue null=1\n" +
         "zol2_move2location\nzol2_getkey data=\"d\"\nzol2_getvalue at=0 len=0x80000002\n" +
         two_entries_tail,
     "dump_zol2.346: zol2_getvalue failed. null record\n"
     "dump_zol2.346: zol2_getvalue failed. null record\n" +
         entry_ab + summary(3, 6, 1, 0) + "avg_key_size: 2 avg_val_size: 0 maxkey 2 maxval 1\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_entry + log_next + log_entry +
         log_next + log_close},
    {"-f: a null fetch record is a failed fetch; the pass goes on",
     {"-f", "-u", "volatile:z"},
     type_kv + open_7 +
         "zol2_move2location\nzol2_getkey data=\"a\"\nzol2_getvalue data=\"v\"\n"
         "zol2_move2location\nzol2_getkey data=\"b\"\nzol2_getvalue data=\"w\"\n"
         "zol2_move2location ret=1\nzol2_close\nzol2_open handle=8\nzol2_fetch null=1\n"
         "zol2_fetch at=0 len=4\nzol2_close\n",
     "\nkey# 1 siz 1 valsiz 1\n61 \n\n76 \n\nkey# 2 siz 1 valsiz 1\n62 \n\n77 \n" +
         summary(2, 2, 2, 0) +
         "avg_key_size: 1 avg_val_size: 1 maxkey 1 maxval 1\n"
         "fetch_zol2keys: printing key 1\n61 \n"
         "fetch_zol2keys: printing key 2\n62 \nkey #2: keysiz 1 val siz 4\n",
     log_type_z + log_open_z + log_first + log_entry + log_next + log_entry + log_next + log_close +
         log_open_z +
         "zol2_fetch handle=8 key=x:61 len=1\nzol2_fetch handle=8 key=x:62 len=1\n"
         "zol2_close handle=8\n"},
};

TEST(Contract, NullRecordsInTheWalkAndThePass) {
    for (const contract_case &c : null_record_cases) {
        check(c);
    }
}

const std::string log_type_r = "zol2_get_zoltype uri=\"volatile:r\" uuid=1234 err_in=0\n";
// The merged view uses the rux_ calls and none of the handle calls. No close appears in its logs,
// so a close added to the tool would fail these rows.
const std::string log_rux_open = "rux_open uri=\"volatile:r\" a=1 b=0 c=0 d=0\n";
const std::string log_rux_init = "rux_iterator_init uri=\"volatile:r\" a=1\n";
// The first entry comes from rux_getkey and each later one from rux_getnext; both hand out key and
// value together. Any nonzero return ends the dump with no message.
const std::string log_rux_first = "rux_getkey uri=\"volatile:r\"\n";
const std::string log_rux_next = "rux_getnext uri=\"volatile:r\"\n";
// The second of these lines is printed only after the open succeeded. The failed-open row
// therefore writes out the first line alone, followed by its error.
const std::string merged_head =
    "dump_merged_view: uri 'volatile:r'\nzol2dump: dumping zol 'volatile:r'\n";

// Store types 4 and 5 come here when -t is not given. Lengths print as signed numbers and one with
// the top bit set prints no bytes: klen=0x80000001 shows as -2147483647 and an empty line. So a
// value with null data and length 0x80000001 has nothing to read and its entry is printed, while a
// key with null data and length 2 ends the dump. That check holds under -k as well, though values
// are not printed then.
const std::vector<contract_case> merged_cases = {
    {"entries in hex with their sizes; -1 -2 -f -V have no effect",
     {"-1", "-2", "-f", "-V", "-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\n"
     "rux_getkey kdata=x:616263 vdata=x:0102\n"
     "rux_getnext kdata=\"k\" klen=0x80000001 vdata=\"\"\nrux_getnext ret=1\n",
     merged_head + "key #1: \n    key sz 3\n61 62 63 \n    value sz 2\n01 02 \n"
                   "key #2: \n    key sz -2147483647\n\n    value sz 0\n\n",
     log_type_r + log_rux_open + log_rux_init + log_rux_first + log_rux_next + log_rux_next},
    {"type 5 and -k: no value lines",
     {"-k", "-u", "volatile:r"},
     "zol2_get_zoltype type=5\nrux_open\nrux_iterator_init\n"
     "rux_getkey kdata=x:61 vdata=x:0102\nrux_getnext ret=1\n",
     merged_head + "key #1: \n    key sz 1\n61 \n",
     log_type_r + log_rux_open + log_rux_init + log_rux_first + log_rux_next},
    {"a failed open names the program and the error text, then ends",
     {"-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open ret=7\n",
     "dump_merged_view: uri 'volatile:r'\ndump_merged_view: zol2dump error opening rux "
     "'nimr(7)'\n",
     log_type_r + log_rux_open + "nimr2str code=7\n"},
    {"a failed iterator set-up is reported and reading goes on",
     {"-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init ret=8\n"
     "rux_getkey kdata=x:61 vdata=x:62\nrux_getnext ret=1\n",
     merged_head + "dump_merged_view: err nimr(8)\nkey #1: \n    key sz 1\n61 \n    value sz "
                   "1\n62 \n",
     log_type_r + log_rux_open + log_rux_init + "nimr2str code=8\n" + log_rux_first + log_rux_next},
    {"a null record from the first read: as a failed read, the two opening lines only",
     {"-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\nrux_getkey null=key\n",
     merged_head,
     log_type_r + log_rux_open + log_rux_init + log_rux_first},
    {"a null value record ends the dump after the last entry printed",
     {"-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\n"
     "rux_getkey kdata=x:61 vdata=x:62\nrux_getnext null=value\n",
     merged_head + "key #1: \n    key sz 1\n61 \n    value sz 1\n62 \n",
     log_type_r + log_rux_open + log_rux_init + log_rux_first + log_rux_next},
    {"-k: null key data with a length still ends the dump; null value data with none does not",
     {"-k", "-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\n"
     "rux_getkey kdata=x:61 vat=0 vlen=0x80000001\nrux_getnext kat=0 klen=2\n",
     merged_head + "key #1: \n    key sz 1\n61 \n",
     log_type_r + log_rux_open + log_rux_init + log_rux_first + log_rux_next},
    {"no first entry: the two opening lines only",
     {"-s", "-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\nrux_getkey ret=2\n",
     merged_head,
     log_type_r + log_rux_open + log_rux_init + log_rux_first},
};

TEST(Contract, MergedView) {
    for (const contract_case &c : merged_cases) {
        check(c);
    }
}

// The token view opens by another call than the merged view but then uses the handle calls, here
// on handle 5. Its logs thus share the shape of the plain walk's, with a view scope set before the
// first positioning.
const std::string log_rux_zopen = "zol2_rux_open uri=\"volatile:r\" a=0 b=1 c=0 err_in=0\n";
const std::string log_scope5 = "zol2_set_view_scope handle=5 scope=0\n";
const std::string log_first5 = "zol2_move2location handles={5} count=1 mode=1\n";
const std::string log_next5 = "zol2_move2location handles={5} count=1 mode=3\n";
// The first line goes out before the open and the second after it, so a failed open shows only the
// first. The token prints unsigned: 0xffffffff in the script below is 4294967295 here.
const std::string special_head =
    "Opening uri volatile:r...\n"
    "dump_special_view: currtoke 4294967295 lastcommit 12\n";
// Type 5 stands for the shared-database stores in most token rows; the failed-open row uses type
// 4, so both types are seen to reach this view when -t is given.
const std::string special_script_head =
    "zol2_get_zoltype type=5\nzol2_rux_open handle=5 token=0xffffffff commit=12\n";

// Two nested walks: keys by zol2_move2location, and for each key its versions by
// lrux_view_ver_move2loc, mode 1 first and then mode 3. The word key=getkey#2 says that the key
// passed is the one the second zol2_getkey handed out, so a key kept from an earlier round fails.
// Any nonzero return ends a key's versions and is printed, then the next key follows. A failed key
// read, in contrast to the plain walk, ends the whole dump, and the handle is still closed.
const std::vector<contract_case> special_cases = {
    {"every version of every key, first then next, with the key that getkey gave",
     {"-t", "-k", "-1", "-2", "-u", "volatile:r"},
     special_script_head +
         "zol2_set_view_scope\nzol2_move2location\nzol2_getkey data=x:616263\n"
         "lrux_view_ver_move2loc ver=7 data=x:0102\n"
         "lrux_view_ver_move2loc ver=0x80000000 data=x:ff len=0x80000001\n"
         "lrux_view_ver_move2loc ver=3 data=\"\"\n"
         "lrux_view_ver_move2loc ret=11\n"
         "zol2_move2location\nzol2_getkey data=x:7a\nlrux_view_ver_move2loc ret=12\n"
         "zol2_move2location ret=1\nzol2_close\n",
     special_head + "    key #  1: sz 3\n61 62 63 \n"
                    "     ver:          7    value..\n01 02 \n"
                    "     ver: 2147483648    **deleted**\n"
                    "     ver:          3    value..\n\n"
                    "dump_special_view: view move2loc returned nimr(11)\n"
                    "    key #  2: sz 1\n7a \n"
                    "dump_special_view: view move2loc returned nimr(12)\n",
     log_type_r + log_rux_zopen + log_scope5 + log_first5 + "zol2_getkey handle=5\n" +
         "lrux_view_ver_move2loc handle=5 mode=1 key=getkey#1\n"
         "lrux_view_ver_move2loc handle=5 mode=3 key=getkey#1\n"
         "lrux_view_ver_move2loc handle=5 mode=3 key=getkey#1\n"
         "lrux_view_ver_move2loc handle=5 mode=3 key=getkey#1\nnimr2str code=11\n" +
         log_next5 + "zol2_getkey handle=5\nlrux_view_ver_move2loc handle=5 mode=1 key=getkey#2\n" +
         "nimr2str code=12\n" + log_next5 + "zol2_close handle=5\n"},
    {"-s: key, version and returned lines only",
     {"-t", "-s", "-u", "volatile:r"},
     special_script_head + "zol2_set_view_scope\nzol2_move2location\nzol2_getkey data=x:61\n"
                           "lrux_view_ver_move2loc ver=1 data=x:01\nlrux_view_ver_move2loc ret=11\n"
                           "zol2_move2location ret=1\nzol2_close\n",
     special_head + "    key #  1: sz 1\n     ver:          1    value..\n"
                    "dump_special_view: view move2loc returned nimr(11)\n",
     log_type_r + log_rux_zopen + log_scope5 + log_first5 + "zol2_getkey handle=5\n" +
         "lrux_view_ver_move2loc handle=5 mode=1 key=getkey#1\n"
         "lrux_view_ver_move2loc handle=5 mode=3 key=getkey#1\nnimr2str code=11\n" +
         log_next5 + "zol2_close handle=5\n"},
    {"a failed open: opening and failure lines, nothing closed",
     {"-t", "-u", "volatile:r"},
     "zol2_get_zoltype type=4\nzol2_rux_open handle=0 err=3\n",
     "Opening uri volatile:r...\ndump_special_view:failed to open volatile:r. err nimr(3)\n",
     log_type_r + log_rux_zopen + "nimr2str code=3\n"},
    {"a failed view scope closes the handle",
     {"-t", "-u", "volatile:r"},
     special_script_head + "zol2_set_view_scope ret=4\nzol2_close\n",
     special_head + "set view scope failed. nimr(4)\n",
     log_type_r + log_rux_zopen + log_scope5 + "nimr2str code=4\nzol2_close handle=5\n"},
    {"a failed first positioning prints nothing more and closes; its failure is ignored",
     {"-t", "-u", "volatile:r"},
     special_script_head + "zol2_set_view_scope\nzol2_move2location ret=2\nzol2_close ret=3\n",
     special_head,
     log_type_r + log_rux_zopen + log_scope5 + log_first5 + "zol2_close handle=5\n"},
    {"a failed key read after a key ends the walk and closes",
     {"-t", "-u", "volatile:r"},
     special_script_head +
         "zol2_set_view_scope\nzol2_move2location\nzol2_getkey data=x:61\n"
         "lrux_view_ver_move2loc ret=11\nzol2_move2location\nzol2_getkey err=6\nzol2_close\n",
     special_head + "    key #  1: sz 1\n61 \ndump_special_view: view move2loc returned "
                    "nimr(11)\ndump_special_view: zol2_getkey failed. nimr(6)\n",
     log_type_r + log_rux_zopen + log_scope5 + log_first5 + "zol2_getkey handle=5\n" +
         "lrux_view_ver_move2loc handle=5 mode=1 key=getkey#1\nnimr2str code=11\n" + log_next5 +
         "zol2_getkey handle=5\nnimr2str code=6\nzol2_close handle=5\n"},
};

// The token view's first key read handing out the record of getkey_words.
contract_case special_null_key(const char *label, const std::string &getkey_words) {
    // The script holds only a close after the bad key read, so the tool must neither ask for
    // versions of that key nor move to the next one. The message says "null record" without a
    // nimr2str call in the log.
    return {label,
            {"-t", "-u", "volatile:r"},
            special_script_head + "zol2_set_view_scope\nzol2_move2location\nzol2_getkey " +
                getkey_words + "\nzol2_close\n",
            special_head + "dump_special_view: zol2_getkey failed. null record\n",
            log_type_r + log_rux_zopen + log_scope5 + log_first5 +
                "zol2_getkey handle=5\nzol2_close handle=5\n"};
}

// In the last row the deleted version has null data and length 0x80000004, and passes because a
// deleted version's bytes are not printed. The next version has null data and length 4: its "ver:"
// line is left out, the versions of that key end, and the walk moves on to key 2.
const std::vector<contract_case> special_null_cases = {
    special_null_key("a null key record is a failed key read: its own text, then close", "null=1"),
    special_null_key("null key data with a length fails the same", "at=0 len=1"),
    {"a version with null data and a length ends that key's versions; a deleted one is sound",
     {"-t", "-u", "volatile:r"},
     special_script_head +
         "zol2_set_view_scope\nzol2_move2location\nzol2_getkey data=x:61\n"
         "lrux_view_ver_move2loc ver=2 at=0 len=0x80000004\n"
         "lrux_view_ver_move2loc ver=3 at=0 len=4\n"
         "zol2_move2location\nzol2_getkey data=x:62\nlrux_view_ver_move2loc ret=11\n"
         "zol2_move2location ret=1\nzol2_close\n",
     special_head + "    key #  1: sz 1\n61 \n     ver:          2    **deleted**\n"
                    "dump_special_view: view move2loc returned null record\n"
                    "    key #  2: sz 1\n62 \n"
                    "dump_special_view: view move2loc returned nimr(11)\n",
     log_type_r + log_rux_zopen + log_scope5 + log_first5 + "zol2_getkey handle=5\n" +
         "lrux_view_ver_move2loc handle=5 mode=1 key=getkey#1\n"
         "lrux_view_ver_move2loc handle=5 mode=3 key=getkey#1\n" +
         log_next5 + "zol2_getkey handle=5\nlrux_view_ver_move2loc handle=5 mode=1 key=getkey#2\n" +
         "nimr2str code=11\n" + log_next5 + "zol2_close handle=5\n"},
};

TEST(Contract, TokenViewNullRecords) {
    for (const contract_case &c : special_null_cases) {
        check(c);
    }
}

TEST(Contract, TokenView) {
    for (const contract_case &c : special_cases) {
        check(c);
    }
}

// Which dump the store type and options lead to. Type -4 gets the plain walk, so the type is
// compared with its sign and not by size alone. In the -f row the log ends with the merged view's
// first read: no store is opened for a pass. Without -u the script is empty, so any platform call
// at all would fail the row.
const std::vector<contract_case> dispatch_cases = {
    {"-t on a key-value store is ignored",
     {"-t", "-u", "volatile:z"},
     "zol2_get_zoltype type=-4\n" + open_7 + "zol2_move2location ret=1\nzol2_close\n",
     "dump_zol2: errcode 1 (nimr(0))\n" + summary_zero,
     log_type_z + log_open_z + log_first + log_text0 + log_close},
    {"-f on a shared-database store runs no pass",
     {"-f", "-u", "volatile:r"},
     "zol2_get_zoltype type=4\nrux_open\nrux_iterator_init\nrux_getkey ret=1\n",
     merged_head,
     log_type_r + log_rux_open + log_rux_init + log_rux_first},
    {"no -u: message and help, no call",
     {"-k"},
     "",
     "Please specify arguments correctly\n" + zol2test::help_text,
     ""},
};

TEST(Contract, Dispatch) {
    for (const contract_case &c : dispatch_cases) {
        check(c);
    }
}

// The kernel-load action: its shell command writes to standard error on a
// machine without the tracer, so only the output and the calls are compared.
TEST(Contract, KernelLoadAction) {
    // A row type of its own, because check() would also demand empty standard error and an exact
    // time in the output. The expected log is the same for each row, so it is not a field.
    struct {
        const char *label;
        std::vector<std::string> args;
        std::string script;
        std::string out;
    } cases[] = {
        {"code in hex, the count the library left",
         {"-u", "volatile:z", "-Z", "-x", "-h"},
         "zol2_snapshot_all_file2kernel ret=0x1f count=3\n",
         "do_file2kernel done. ec 1f cnt 3 time 0s\n"},
        {"count untouched stays 0; a negative code prints as 32-bit hex",
         {"-Z"},
         "zol2_snapshot_all_file2kernel ret=-1\n",
         "do_file2kernel done. ec ffffffff cnt 0 time 0s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        run_result r = run_double(dir, c.args, c.script);
        // The elapsed time depends on the machine, so it is set to 0 before the comparison and the
        // expected lines can say "time 0s".
        EXPECT_EQ(zol2test::zero_elapsed(r.out), c.out);
        // The count_in=0 word shows that the counter was 0 before the call. That is why a library
        // that leaves it alone gives "cnt 0" in the second row.
        EXPECT_EQ(zol2test::read_file(dir / "log"),
                  "zol2_snapshot_all_file2kernel dir=\"/mnt/zol/upgrade/snapshot\" count_in=0\n");
        // The code the library returned goes into the output only; the exit status stays 0 even
        // for -1.
        EXPECT_EQ(r.status, 0);
    }
}

// The double itself must catch a tool that strays from the script.
TEST(Contract, DoubleRejectsUnexpectedAndMissingCalls) {
    scratch_dir dir;
    // The failed type query ends the tool at once, so the scripted close is never asked for. The
    // double must notice the unused line at the end of the run.
    run_result r = run_double(dir, {"-u", "volatile:z"}, "zol2_get_zoltype err=1\nzol2_close\n");
    EXPECT_EQ(r.err, "missing call zol2_close\n");
    // Here the query succeeds, so the tool goes on to open the store while the script has a close
    // next. The double must refuse the open by position, not merely look for its name somewhere in
    // the script.
    r = run_double(dir, {"-u", "volatile:z"}, "zol2_get_zoltype\nzol2_close\n");
    // The logged form of the call is reused without its last character, the newline, since the
    // message has its own line break before the line the script expected.
    EXPECT_EQ(r.err, "unexpected call " + log_open_z.substr(0, log_open_z.size() - 1) +
                         "\n  the script expects: zol2_close\n");
    // A stray call must also give a failing status, so that a test which looked only at the status
    // would still notice it.
    EXPECT_NE(r.status, 0);
}

}  // namespace
