/* The printers written the plain way, one printf per byte, as the baseline
 * that the fast printers must match byte for byte. Writes to stdout (stdio). */
#ifndef ZOL2DUMP_TEST_PRINTERS_REFERENCE_H
#define ZOL2DUMP_TEST_PRINTERS_REFERENCE_H

#include <stdint.h>

void ref_print_bytes(const unsigned char *data, int32_t len);
/* ref_max_key_size plays the part of max_key_size. */
void ref_print_key(const unsigned char *data, int32_t len, int32_t *ref_max_key_size);

#endif
