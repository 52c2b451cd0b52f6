# The settings of a build against the device's own store libraries, checked
# before anything uses them. zolutils/sup/ finds the libraries by name.

set(ZOL2_DEVICE_SETTINGS ZOL2DUMP_DEVICE_LIB_DIR ZOL2DUMP_DEVICE_LIBS ZOL2DUMP_DEVICE_HEADERS)

if(ZOL2DUMP_PLATFORM STREQUAL "device")
  set(ZOL2DUMP_DEVICE_LIBS "zol2;nimr;rux;lrux" CACHE STRING "Device store libraries, by name")
  set(ZOL2DUMP_DEVICE_LIB_DIR "" CACHE PATH "Where the device store libraries are")
  # find_library keeps what it found in the cache and looks no further, so
  # a reconfigure for another SDK would link the old libraries without a
  # word. When a setting that decides them changes, every one is found anew.
  set(changed)
  foreach(setting IN LISTS ZOL2_DEVICE_SETTINGS)
    if(DEFINED ZOL2_FOUND_WITH_${setting} AND NOT "${ZOL2_FOUND_WITH_${setting}}" STREQUAL "${${setting}}")
      list(APPEND changed ${setting})
    endif()
    set(ZOL2_FOUND_WITH_${setting} "${${setting}}" CACHE INTERNAL "")
  endforeach()
  if(changed)
    foreach(lib IN LISTS ZOL2_FOUND_LIBS ZOL2DUMP_DEVICE_LIBS)
      unset(ZOL2DUMP_LIB_${lib} CACHE)
    endforeach()
    list(JOIN changed ", " changed)
    message(STATUS "zol2dump: ${changed} changed: the device libraries are looked up again")
  endif()
  set(ZOL2_FOUND_LIBS "${ZOL2DUMP_DEVICE_LIBS}" CACHE INTERNAL "")
endif()

# Without ZOL2DUMP_PLATFORM=device the host library is linked and these
# settings would go unused, with nothing but CMake's note on unused
# variables to say so.
if(NOT ZOL2DUMP_PLATFORM STREQUAL "device")
  foreach(setting IN LISTS ZOL2_DEVICE_SETTINGS)
    if(NOT "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "${setting} is set, but ZOL2DUMP_PLATFORM is ${ZOL2DUMP_PLATFORM}: the "
                          "host store library would be linked; add -DZOL2DUMP_PLATFORM=device, or "
                          "clear ${setting} (-D${setting}=) for a host build.")
    endif()
  endforeach()
endif()
