// The scriptable test double of the platform: every zol2_, rux_, lrux_ and
// nimr2str operation of platform/, answering from a script and logging each
// call with its arguments, one line a call.
//
// Script: one line per expected call, in order: the operation's name, then
// what it answers as name=value words. Blank lines and lines starting with #
// are skipped. Numbers are decimal or 0x hex, read as 32 bits (0x80000005
// is a length with the deleted bit). Bytes are data=x:HEX or data="text"
// with \\ \" \n \t \r \0 \xHH. A length not given is the byte count.
//
//   zol2_get_zoltype        type= err=
//   zol2_open               handle= err=
//   zol2_rux_open           handle= token= commit= err=
//   zol2_close              ret=
//   zol2_set_view_scope     ret=
//   zol2_get_params         ret= [params=W0,W1,W2,W3]
//   zol2_snapshot           ret=
//   zol2_move2location      ret= status=
//   zol2_getkey, zol2_getvalue, zol2_fetch   err= data= len=
//   zol2_snapshot_all_file2kernel            ret= [count=]
//   rux_open, rux_iterator_init              ret=
//   rux_getkey, rux_getnext                  ret= kdata= klen= vdata= vlen=
//   lrux_view_ver_move2loc                   ret= ver= data= len=
// A record's data pointer may instead be given as an address, at=ADDR
// (kat= and vat= for rux_): at=0 is a null data pointer. null=1 makes
// zol2_getkey, zol2_getvalue or zol2_fetch hand out a null record, and
// null=key or null=value does so for one record of rux_getkey/getnext.
// Any line may add gate=FIFO: the call then waits, before it answers, until
// a writer has opened and closed that FIFO; crash=N: the call then reads
// address 16*N (N > 0: a real fault, after the gate); trap=SIG: before the
// gate the library takes SIG with a handler of its own that ends the
// process with status 3.
// Anything not given is 0 (handle 1, type 1). nimr2str is logged but not
// scripted: it answers "nimr(CODE)" whenever it is called.
//
// A call the script does not expect (another operation, or none left) prints
// "unexpected call LOGLINE" to standard error and aborts; script lines left
// over at exit print "missing call LINE" to standard error.
//
// Unless set through the functions below, the script is read from the file
// named by ZOL2_DOUBLE_SCRIPT and the log goes to the file named by
// ZOL2_DOUBLE_LOG (standard error when unset).
#ifndef ZOL2_DOUBLE_H
#define ZOL2_DOUBLE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the script with the lines of text. */
void zol2double_load(const char *text);
/* Sends the log to f; null drops it. */
void zol2double_log_to(FILE *f);
/* Non-zero: an unexpected call fails with a code (handle 0, code -99)
 * instead of aborting, for fuzzing. */
void zol2double_lenient(int on);

#ifdef __cplusplus
}
#endif

#endif
