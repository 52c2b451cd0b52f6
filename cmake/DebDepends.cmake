# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Depends field of the Debian
# package, computed by dpkg-shlibdeps from the packaged programs.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
include("${CPACK_ZOL2_PROGRAMS_FILE}")
find_program(ZOL2_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT ZOL2_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (dpkg-dev) is needed to compute the package's Depends")
endif()

# dpkg-shlibdeps wants a source package's debian/control around it. It goes
# in the build tree: cpack reads this file before it sets
# CPACK_TOPLEVEL_DIRECTORY, so that would name /shlibdeps.
get_filename_component(work "${CPACK_ZOL2_PROGRAMS_FILE}" DIRECTORY)
set(work "${work}/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control"
     "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
# Device libraries that come without a package of the build machine have no
# shlibs information there; an SDK's shlibs file supplies it.
file(REMOVE "${work}/debian/shlibs.local")
if(CPACK_ZOL2_DEVICE_SHLIBS)
  configure_file("${CPACK_ZOL2_DEVICE_SHLIBS}" "${work}/debian/shlibs.local" COPYONLY)
endif()
set(args -O)
# Where the packager names the device libraries' packages, libraries
# without shlibs information are left to that.
if(CPACK_ZOL2_DEVICE_DEPENDS)
  list(APPEND args --ignore-missing-info)
endif()
foreach(dir IN LISTS CPACK_ZOL2_LIBRARY_DIRS)
  list(APPEND args "-l${dir}")
endforeach()
foreach(program IN LISTS ZOL2_PACKAGED_PROGRAMS)
  list(APPEND args "-e${program}")
endforeach()
execute_process(COMMAND "${ZOL2_DPKG_SHLIBDEPS}" ${args}
                WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
  string(REGEX MATCH "dpkg-shlibdeps: error: [^\n]*" first_error "${err}")
  if(first_error MATCHES "no dependency information found for ([^ ]+)")
    get_filename_component(library "${CMAKE_MATCH_1}" NAME)
    message(FATAL_ERROR "No package is known to provide ${library}: give its shlibs line in "
                        "ZOL2DUMP_DEVICE_SHLIBS or name the device libraries' packages in "
                        "ZOL2DUMP_DEVICE_DEPENDS")
  endif()
  message(FATAL_ERROR "dpkg-shlibdeps failed (${rc}): ${err}")
endif()
set(depends "${CMAKE_MATCH_1}")

# Debian's cross runtime packages (libc6-powerpc-cross and the like) answer
# for the target's libraries under their own names; on the target the
# libraries come from the plain packages of its architecture.
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
string(REGEX REPLACE "-${arch}-cross([ ,]|$)" "\\1" depends "${depends}")
string(REGEX REPLACE ":${arch}([ ,]|$)" "\\1" depends "${depends}")
if(CPACK_ZOL2_DEVICE_DEPENDS)
  string(APPEND depends ", ${CPACK_ZOL2_DEVICE_DEPENDS}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
