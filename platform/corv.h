/* Callbacks a program exports, unmangled, for the system-manager framework. */
#ifndef CORV_H
#define CORV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Neither callback reads an argument or returns a meaningful result. */
typedef void (*corvcb_help_fn)(void);
typedef void (*corvcb_no_corv_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
