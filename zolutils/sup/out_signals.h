/* What the buffered output (out.cpp) and its fatal-signal handler
 * (out_signals.cpp) share. */
#ifndef ZOL2DUMP_OUT_SIGNALS_H
#define ZOL2DUMP_OUT_SIGNALS_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while a drain writes the buffer or moves its start. A signal
 * that lands then is put off until the drain ends: a handler cannot tell
 * how much of an interrupted write() went out, so writing from there could
 * send bytes twice. */
extern volatile sig_atomic_t out_draining;
/* The signal a drain put off, 0 for none. */
extern volatile sig_atomic_t out_deferred;
/* Non-zero once the time for the writes of a dying process has run out. */
extern volatile sig_atomic_t out_time_up;

/* Writes what is committed and not yet written, with async-signal-safe
 * calls only; for the handler and for the end of a put-off signal. */
void out_write_pending(void);
/* Ends the process by the signal that a drain put off; runs at the drain's
 * end. */
[[noreturn]] void out_end_deferred(void);

#ifdef __cplusplus
}
#endif

#endif
