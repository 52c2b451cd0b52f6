// One dumper per run, chosen by the type the store library reports.
#include "out.h"
#include "zol2.h"
#include "zol2dump.h"

// Every path returns 0, even a null URI or a failed type lookup, so only the printed text tells a
// caller what happened.
extern "C" int32_t dump_zol(const char *zol_uri) {
    zol2_err err = 0;
    if (zol_uri == nullptr) {
        out_str("Please specify arguments correctly\n");
        usage();
        return 0;
    }
    int32_t type = zol2_get_zoltype(zol_uri, &uuid, &err);
    if (err != 0) {
        out_printf("uri %s not found. err 0x%x\n", zol_uri, static_cast<uint32_t>(err));
        return 0;
    }
    if (type != 4 && type != 5) {
        dump_zol2(zol_uri);
        // Runs after the dump because it reads back keys listed during the walk; it opens the
        // global uri, not zol_uri. Types 4 and 5 never get here.
        if (fetch_keys != 0) {
            fetch_zol2keys();
        }
        return 0;
    }
    if (dump_tokens == 1) {
        dump_special_view(zol_uri);
    } else {
        dump_merged_view(zol_uri);
    }
    return 0;
}
