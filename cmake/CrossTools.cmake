# A cross build reads and strips the target's files with the target's own
# binutils. Where the tool prefix has none, CMake falls back on the build
# machine's nm, readelf and strip without a word: the device checks would
# misread the libraries, and cpack would ship unstripped programs.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()
set(zol2_missing_tools)
foreach(tool NM READELF STRIP)
  string(TOLOWER "${tool}" name)
  get_filename_component(found "${CMAKE_${tool}}" NAME)
  if(found STREQUAL "" OR found STREQUAL name)
    list(APPEND zol2_missing_tools "${ZOL2_CROSS_PREFIX}${name}")
  endif()
endforeach()
if(zol2_missing_tools)
  list(JOIN zol2_missing_tools ", " zol2_missing_tools)
  message(FATAL_ERROR "The target's binutils are missing: no ${zol2_missing_tools} (tool prefix "
                      "ZOL2_CROSS_PREFIX=${ZOL2_CROSS_PREFIX}); the build machine's own would misread "
                      "the target's files; install the SDK's binutils beside its compiler, or name "
                      "them in CMAKE_NM, CMAKE_READELF and CMAKE_STRIP.")
endif()
