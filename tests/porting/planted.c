/* Stands for a library left under a device library's name in the folder the
 * tool is started from. Loaded, it says so and ends the program before main. */
#include <unistd.h>

__attribute__((constructor)) static void planted(void) {
    static const char text[] = "planted library loaded\n";
    (void)!write(1, text, sizeof text - 1);
    _exit(3);
}
