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
set(shlibs "")
if(CPACK_ZOL2_DEVICE_SHLIBS)
  file(READ "${CPACK_ZOL2_DEVICE_SHLIBS}" shlibs)
endif()

# A sysroot copied out of a vendor's SDK holds a C library that no package
# of the build machine owns, and dpkg-shlibdeps would stop at it. Its
# entries then come from the programs' own floor: the newest GLIBC_ version
# any of them needs, of the package libc6, as on any Debian system.
find_program(ZOL2_DPKG dpkg)
set(floor "")
foreach(program IN LISTS ZOL2_PACKAGED_PROGRAMS)
  execute_process(COMMAND "${CPACK_ZOL2_READELF}" -V "${program}" OUTPUT_VARIABLE versions
                  RESULT_VARIABLE rc)
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${versions}")
  foreach(version IN LISTS versions)
    string(REPLACE "Name: GLIBC_" "" version "${version}")
    if(floor STREQUAL "" OR version VERSION_GREATER floor)
      set(floor "${version}")
    endif()
  endforeach()
endforeach()
set(libc_needs)
foreach(program IN LISTS ZOL2_PACKAGED_PROGRAMS)
  execute_process(COMMAND "${CPACK_ZOL2_READELF}" -d "${program}" OUTPUT_VARIABLE dynamic)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[(libc|libm|ld[-.a-z0-9_]*)\\.so\\.[0-9]+\\]" needs
         "${dynamic}")
  list(APPEND libc_needs ${needs})
endforeach()
list(REMOVE_DUPLICATES libc_needs)
foreach(need IN LISTS libc_needs)
  string(REGEX REPLACE ".*\\[(.+)\\.so\\.([0-9]+)\\]$" "\\1;\\2" name_version "${need}")
  list(GET name_version 0 name)
  list(GET name_version 1 version)
  set(file "")
  foreach(dir IN LISTS CPACK_ZOL2_LIBRARY_DIRS)
    if(NOT file AND EXISTS "${dir}/${name}.so.${version}")
      set(found "${dir}/${name}.so.${version}")
      file(REAL_PATH "${found}" file)
    endif()
  endforeach()
  if(NOT file OR NOT floor)
    continue()  # dpkg-shlibdeps finds it on the build machine
  endif()
  # dpkg may know the file by the path it was found at or (merged /usr) by
  # the one it resolves to.
  set(owned 1)
  if(ZOL2_DPKG)
    execute_process(COMMAND "${ZOL2_DPKG}" -S "${found}" "${file}" RESULT_VARIABLE owned
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT owned EQUAL 0)
    string(APPEND shlibs "\n${name} ${version} libc6 (>= ${floor})\n")
  endif()
endforeach()
if(NOT shlibs STREQUAL "")
  file(WRITE "${work}/debian/shlibs.local" "${shlibs}")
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
  if(first_error MATCHES "cannot find library ([^ ]+) needed by ([^ ]+)")
    get_filename_component(program "${CMAKE_MATCH_2}" NAME)
    message(FATAL_ERROR "dpkg-shlibdeps cannot find ${CMAKE_MATCH_1}, which ${program} needs: name "
                        "its folder in ZOL2DUMP_DEVICE_RPATH_LINK (or, for the C library, give the "
                        "sysroot that holds it as CMAKE_SYSROOT)")
  endif()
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
