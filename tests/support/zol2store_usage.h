// What zol2store prints for a wrong command line (on standard error) and
// for --help (on standard output).
#ifndef ZOL2TEST_ZOL2STORE_USAGE_H
#define ZOL2TEST_ZOL2STORE_USAGE_H

namespace zol2test {

// The tests compare this text byte for byte, alone for a bare command line or --help and after a
// one-line message for other wrong usage. Adjacent literals join with nothing between them, so
// only \n ends a printed line: the check entry is two literals but prints as one line. The command
// help cases in commands_test.cpp spell out the check, get, build and salvage lines again, so a
// change to one belongs in both places.
inline const char *const zol2store_usage =
    "usage: zol2store build [--progress] DESC STORE   build a store from a description (DESC - for "
    "stdin)\n"
    "       zol2store print STORE          print a store as a description\n"
    "       zol2store check [--json] [--progress] STORE  verify every checksum and the index "
    "order\n"
    "       zol2store get [--json | --raw] [--view] STORE KEY   the value of one key\n"
    "       zol2store keys [--json] [--view] STORE   every key in walk order\n"
    "       zol2store stat [--json] STORE   kind, parameters, counts and sizes\n"
    "       zol2store diff [--json] [--walk] A B   what changed from store A to store B\n"
    "       zol2store load [--salvage [--keep-older] [--json]] [--kind=KIND] [--end-text=TEXT] "
    "[--check-with=CAPTURE] [--progress] DUMP STORE   rebuild a store from zol2dump's output\n"
    "       zol2store salvage [--json] [--keep-older] [--take-unproven] [--kind=KIND] [--progress] "
    "DAMAGED NEW   copy what is sound into NEW\n"
    "       zol2store --help | --version\n"
    "STORE is a path or a nonvolatile:, volatile: or readonly: URI; KEY is \"text\" or x:HEX.\n";

}  // namespace zol2test

#endif
