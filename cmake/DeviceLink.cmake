# Checks of the link against the device's own libraries (and its C library),
# made when the programs are linked.

# Their stamps; make does not create the folders of a rule's outputs.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/device_link")

# Libraries that the device libraries need in turn are found by the linker
# only in the sysroot's standard folders and those named here.
set(ZOL2DUMP_DEVICE_RPATH_LINK "" CACHE STRING
    "Folders of the libraries the device libraries need in turn (-rpath-link)")
foreach(dir IN LISTS ZOL2DUMP_DEVICE_RPATH_LINK)
  target_link_options(zol2dump_platform_impl INTERFACE "-Wl,-rpath-link,${dir}")
endforeach()

if(ZOL2DUMP_PLATFORM STREQUAL "device")
  # The build tree's programs are the ones copied to the device, so they
  # carry no run path: a folder of the build machine means nothing there,
  # and the empty element CMake's build run path ends in makes the loader
  # look in the current directory, where anyone may have left a library of
  # the same name. The linker still finds what the device libraries need of
  # each other through their own folders.
  set_target_properties(zol2dump zol2seamcheck PROPERTIES SKIP_BUILD_RPATH ON)
  set(device_libs)
  set(device_lib_files)
  set(device_lib_dirs)
  foreach(lib IN LISTS ZOL2DUMP_DEVICE_LIBS)
    list(APPEND device_libs "${lib}=${ZOL2DUMP_LIB_${lib}}")
    list(APPEND device_lib_files "${ZOL2DUMP_LIB_${lib}}")
    get_filename_component(dir "${ZOL2DUMP_LIB_${lib}}" DIRECTORY)
    list(APPEND device_lib_dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES device_lib_dirs)
  foreach(dir IN LISTS device_lib_dirs)
    target_link_options(zol2dump_platform_impl INTERFACE "-Wl,-rpath-link,${dir}")
  endforeach()

  # The folders the linker looks in for what a library needs, in its order:
  # -rpath-link, then the sysroot's (or the target root's) and the
  # compiler's own.
  set(search_dirs ${device_lib_dirs} ${ZOL2DUMP_DEVICE_RPATH_LINK})
  set(root "${CMAKE_SYSROOT}")
  if(NOT root AND ZOL2_TARGET_ROOT)
    set(root "${ZOL2_TARGET_ROOT}")
  endif()
  if(root)
    foreach(dir lib usr/lib lib64 usr/lib64)
      list(APPEND search_dirs "${root}/${dir}/${CMAKE_LIBRARY_ARCHITECTURE}" "${root}/${dir}")
    endforeach()
  endif()
  list(APPEND search_dirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
  list(REMOVE_DUPLICATES search_dirs)

  # Before the tool is linked (cmake/DeviceLibCheck.cmake). The tool's
  # exported names and calls are those of its objects (main.cpp adds main).
  set(stamp "${PROJECT_BINARY_DIR}/device_link/libraries_checked")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
            "-DOBJECTS=$<TARGET_OBJECTS:zol2dump_core>" "-DLIBRARIES=${device_libs}"
            "-DDIRS=${search_dirs}" "-DSYSROOT=${CMAKE_SYSROOT}"
            -P ${PROJECT_SOURCE_DIR}/cmake/DeviceLibCheck.cmake
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS $<TARGET_OBJECTS:zol2dump_core> ${device_lib_files}
            ${PROJECT_SOURCE_DIR}/cmake/DeviceLibCheck.cmake
    COMMENT "Checking the device libraries and what they need"
    VERBATIM)
  add_custom_target(zol2dump_library_check DEPENDS "${stamp}")
  add_dependencies(zol2dump_library_check zol2dump_core)
  add_dependencies(zol2dump zol2dump_library_check)
  add_dependencies(zol2seamcheck zol2dump_library_check)
endif()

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
