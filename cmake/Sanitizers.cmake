# Sanitizers and fuzzing instrumentation for every target of the build.
#
#   ZOL2DUMP_SANITIZE  comma-separated -fsanitize= list, e.g. "address,undefined"
#                      (host) or "undefined" (device). Empty: no sanitizer.
#   ZOL2DUMP_FUZZ      ON: clang only; every target gets libFuzzer's coverage
#                      hooks plus AddressSanitizer and UBSan, and fuzz/ builds
#                      the fuzz targets with their bounded runs as tests.
#
# Included from the top directory, so the options reach every target and
# enable_testing() here makes the fuzz runs visible to ctest.

# clang's -Wconversion also covers sign changes, which GCC's leaves out; keep
# one warning set whichever compiler builds.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZOL2_WARNINGS -Wno-sign-conversion)
endif()

set(_zol2_san "${ZOL2DUMP_SANITIZE}")
if(ZOL2DUMP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZOL2DUMP_FUZZ needs clang++ (libFuzzer); got ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(_zol2_san STREQUAL "")
    set(_zol2_san "address,undefined")
  endif()
  # Coverage hooks everywhere; the fuzzer runtime itself is linked only into
  # the fuzz targets (-fsanitize=fuzzer there).
  add_compile_options(-fsanitize=fuzzer-no-link)
  enable_testing()
endif()

if(NOT _zol2_san STREQUAL "")
  set(_zol2_san_flags -fsanitize=${_zol2_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)")
    # GCC 12's PowerPC UBSan runtime needs an 8-byte atomic that 32-bit
    # PowerPC lacks; trapping needs no runtime at all. A check that fires
    # ends the program with SIGILL at the faulting instruction.
    if(NOT _zol2_san STREQUAL "undefined")
      message(FATAL_ERROR "Only ZOL2DUMP_SANITIZE=undefined is supported on PowerPC")
    endif()
    list(APPEND _zol2_san_flags -fsanitize-undefined-trap-on-error)
  endif()
  add_compile_options(${_zol2_san_flags})
  add_link_options(${_zol2_san_flags})
  message(STATUS "zol2dump: sanitizers ${_zol2_san_flags}")
endif()

