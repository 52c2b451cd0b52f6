/* Buffered standard output. Everything the tool prints goes through one
 * buffer written with few system calls; out_flush must run before the
 * process ends and before anything else writes to the terminal (the shell
 * command of -Z). */
#ifndef ZOL2DUMP_OUT_H
#define ZOL2DUMP_OUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void out_write(const char *text, size_t n);
void out_str(const char *text);
void out_char(char c);
/* printf-style, for messages off the per-entry path. */
void out_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same as "%d", "%u", "%x", "%ld", "%*d" and "%*u". */
void out_i32(int32_t v);
void out_u32(uint32_t v);
void out_hex32(uint32_t v);
void out_long(long v);
void out_i32_width(int32_t v, int width);
void out_u32_width(uint32_t v, int width);
/* The same as "%.*s" with len and data, except that a negative len prints
 * nothing: a precision below zero would read up to a NUL, past the record. */
void out_text(const unsigned char *data, int32_t len);
void out_flush(void);

#ifdef __cplusplus
}
#endif

#endif
