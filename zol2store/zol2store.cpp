// zol2store: builds stores from descriptions and prints them back.
#include <cstdio>

#include "zol2store.h"

int main(int argc, char **argv) {
    return zol2host::zol2store_main(argc, argv, stdin, stdout, stderr);
}
