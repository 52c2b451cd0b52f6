// The help text, byte for byte: the empty lines after -V and -z and the
// trailing blanks are part of it.
#ifndef ZOL2TEST_HELP_TEXT_H
#define ZOL2TEST_HELP_TEXT_H

#include <string>

namespace zol2test {

// The help as printed when the tool's name is "zol2dump".
inline const std::string help_text =
    "zol2dump: dump zol2/rux in kernel, file based zol. See examples below\n"
    "Usage zol2dump [options]\n"
    "options:\n"
    "   -1      print key as ASCII chars\n"
    "   -2      print value as ASCII chars\n"
    "   -b <x>  dump only <x> bytes of key or value\n"
    "   -h      this help message\n"
    "   -k      dump keys only\n"
    "   -t      dump special view of lrux with tokens\n"
    "   -s      print summary only. overrides -b, -k, -z\n"
    "   -u      URI to dump. volatile:/dev/shm/myzol \n"
    "   -V      dump contents of view only\n\n"
    "   -z      print just key and value size\n\n"
    "Examples:\n"
    "to dump testzol: \n"
    "       zol2dump -u volatile:testzol\n"
    "to dump contents of view only: \n"
    "       zol2dump -u volatile:testview -V\n"
    "to dump contents of zol in file: \n"
    "       zol2dump -u nonvolatile:/dev/shm/wex_config -V\n";

}  // namespace zol2test

#endif
