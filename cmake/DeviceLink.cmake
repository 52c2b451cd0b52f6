# Checks of the link against the device's own libraries (and its C library),
# made when the programs are linked.

# Their stamps; make does not create the folders of a rule's outputs.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/device_link")

if(ZOL2DUMP_PLATFORM STREQUAL "device")
  # Before the tool is linked: no device library may export one of its names.
  # The tool's exported names are those of its objects (main.cpp adds main).
  set(device_libs)
  foreach(lib IN LISTS ZOL2DUMP_DEVICE_LIBS)
    list(APPEND device_libs "${ZOL2DUMP_LIB_${lib}}")
  endforeach()
  set(stamp "${PROJECT_BINARY_DIR}/device_link/names_checked")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJECTS=$<TARGET_OBJECTS:zol2dump_core>"
            "-DLIBRARIES=${device_libs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/NameClash.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS $<TARGET_OBJECTS:zol2dump_core> ${device_libs}
            ${PROJECT_SOURCE_DIR}/cmake/NameClash.cmake
    COMMENT "Checking the device libraries for names zol2dump exports"
    VERBATIM)
  add_custom_target(zol2dump_name_check DEPENDS "${stamp}")
  add_dependencies(zol2dump_name_check zol2dump_core)
  add_dependencies(zol2dump zol2dump_name_check)
endif()

if(ZOL2DUMP_PLATFORM STREQUAL "device")
  # The build tree's programs are the ones copied to the device, so they
  # carry no run path: a folder of the build machine means nothing there,
  # and the empty element CMake's build run path ends in makes the loader
  # look in the current directory, where anyone may have left a library of
  # the same name. The linker still finds what the device libraries need of
  # each other through their own folders.
  set_target_properties(zol2dump zol2seamcheck PROPERTIES SKIP_BUILD_RPATH ON)
  set(zol2_device_lib_dirs)
  foreach(lib IN LISTS ZOL2DUMP_DEVICE_LIBS)
    get_filename_component(dir "${ZOL2DUMP_LIB_${lib}}" DIRECTORY)
    list(APPEND zol2_device_lib_dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES zol2_device_lib_dirs)
  foreach(dir IN LISTS zol2_device_lib_dirs)
    target_link_options(zol2dump_platform_impl INTERFACE "-Wl,-rpath-link,${dir}")
  endforeach()
endif()

# Libraries that the device libraries need in turn are found by the linker
# only in the sysroot's standard folders and those named here.
set(ZOL2DUMP_DEVICE_RPATH_LINK "" CACHE STRING
    "Folders of the libraries the device libraries need in turn (-rpath-link)")
foreach(dir IN LISTS ZOL2DUMP_DEVICE_RPATH_LINK)
  target_link_options(zol2dump_platform_impl INTERFACE "-Wl,-rpath-link,${dir}")
endforeach()

# The C library the programs are checked against: the sysroot's unless set,
# e.g. to a copy of the device's own /lib/libc.so.6 when the SDK is newer.
set(zol2_default_libc "")
if(CMAKE_SYSROOT)
  # Debian-style sysroots keep it in a folder named after the architecture.
  find_file(zol2_sysroot_libc libc.so.6
            PATHS "${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "${CMAKE_SYSROOT}/lib"
                  "${CMAKE_SYSROOT}/usr/lib"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(zol2_sysroot_libc)
    set(zol2_default_libc "${zol2_sysroot_libc}")
  endif()
endif()
set(ZOL2DUMP_TARGET_LIBC "${zol2_default_libc}" CACHE FILEPATH
    "The device's libc.so.6, checked against the glibc versions the programs need (empty: no check)")
# After the programs are linked; part of every full build. A program the
# device could not start is removed again, so the next build relinks it.
if(ZOL2DUMP_TARGET_LIBC)
  set(stamps)
  foreach(program zol2dump zol2seamcheck)
    set(stamp "${PROJECT_BINARY_DIR}/device_link/${program}_libc_checked")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DPROGRAM=$<TARGET_FILE:${program}>
              -DLIBC=${ZOL2DUMP_TARGET_LIBC} -P ${PROJECT_SOURCE_DIR}/cmake/LibcFloor.cmake
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS ${program} ${ZOL2DUMP_TARGET_LIBC} ${PROJECT_SOURCE_DIR}/cmake/LibcFloor.cmake
      COMMENT "Checking the glibc versions ${program} needs against ${ZOL2DUMP_TARGET_LIBC}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(zol2dump_libc_check ALL DEPENDS ${stamps})
endif()
