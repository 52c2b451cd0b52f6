// The stand-in liblrux: the host library keeps its version walk beside its
// store code, so the stand-in libzol2 builds it under another name and this
// library provides the seam's name for it.
#include "lrux.h"

extern "C" zol2_err standin_lrux_view_ver_move2loc(zol2_handle handle, int32_t mode,
                                                   const datum *key, uint32_t *version,
                                                   datum *value);

extern "C" zol2_err lrux_view_ver_move2loc(zol2_handle handle, int32_t mode, const datum *key,
                                           uint32_t *version, datum *value) {
    return standin_lrux_view_ver_move2loc(handle, mode, key, version, value);
}
