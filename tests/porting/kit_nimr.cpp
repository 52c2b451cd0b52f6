// A device libnimr that keeps its texts in a library of its own, as SDK
// libraries often pull in others: the tool links libnimr, and the linker
// must find libnimrtext (-rpath-link) to check that every name resolves.
#include "nimr.h"

extern "C" const char *kit_nimr2str(zol2_err code);

extern "C" const char *nimr2str(zol2_err code) {
    return kit_nimr2str(code);
}
