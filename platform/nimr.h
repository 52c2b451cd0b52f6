/* Error-text library. */
#ifndef NIMR_H
#define NIMR_H

#include "zol2_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Short text of any code, known or not; never null, owned by the library. */
const char *nimr2str(zol2_err code);

#ifdef __cplusplus
}
#endif

#endif
