/* Stands for a device whose C library is glibc 2.30: only its symbol
 * versions matter, which old_libc.map gives. */
int old_libc_2_0(void);
int old_libc_2_30(void);
int old_libc_2_0(void) {
    return 0;
}
int old_libc_2_30(void) {
    return 1;
}
