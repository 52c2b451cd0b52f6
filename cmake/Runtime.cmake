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
#  - --as-needed drops libraries the compiler driver adds by habit (libm)
#    when nothing in the program calls them.

function(zol2_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

function(zol2_libc_only_link target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
                      -Wl,--exclude-libs,ALL)
endfunction()
