# What the device programs (zol2dump, zol2seamcheck) need at run time.
#
# A diagnostic tool has to start on a damaged system, and many device images
# carry no C++ runtime. The programs' own code is therefore built without
# exceptions and run-time type information, so it never refers to the C++
# runtime, and each program is linked so that the only shared libraries it
# names are libc and the store libraries it calls:
#  - whatever C++ runtime the platform implementation itself needs (the host
#    store library is written in C++ and catches allocation failures at its
#    seam) is linked in statically;
#  - --as-needed drops libraries the compiler driver adds by habit (libm,
#    libstdc++) when nothing in the program calls them;
#  - --exclude-libs keeps the static runtime's names out of the exported
#    symbol table, which carries the tool's own names.

function(zol2_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# For programs with the host store library linked in. Not in sanitizer
# builds: their runtimes are libraries of their own, and clang's static one
# must keep its allocator exported for the C library to find it.
function(zol2_libc_only_link target)
  if(NOT ZOL2DUMP_SANITIZE STREQUAL "" OR ZOL2DUMP_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
                      -Wl,--exclude-libs,ALL)
endfunction()

# For the programs that link the chosen platform (zol2dump, zol2seamcheck).
# With the device's libraries only the compiler's helpers (64-bit division on
# 32-bit PowerPC) are linked statically, never the C++ runtime: the program's
# own objects need none, and NEEDED shows it if that ever changes.
function(zol2_platform_program_link target)
  if(ZOL2DUMP_PLATFORM STREQUAL "host")
    zol2_libc_only_link(${target})
  elseif(ZOL2DUMP_SANITIZE STREQUAL "" AND NOT ZOL2DUMP_FUZZ)
    target_link_options(${target} PRIVATE -static-libgcc -Wl,--as-needed)
  endif()
endfunction()
