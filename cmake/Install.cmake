# Installed files and the Debian packages of the host and device builds.

# The programs that are installed and packaged. zol2seamcheck goes wherever
# the tool goes: it checks the libraries the tool is linked with. zol2store
# writes and reads the host library's store format only, so a build against
# the device's own libraries leaves it (and its page) out.
set(zol2_packaged_programs zol2dump zol2seamcheck)
if(ZOL2DUMP_PLATFORM STREQUAL "host")
  list(APPEND zol2_packaged_programs zol2store)
endif()

# Debian installs manual pages and changelogs compressed; -n keeps the
# package reproducible. The install test checks the compressed files, so
# a build with tests needs gzip; one without says what it leaves out.
find_program(ZOL2_GZIP gzip)
if(NOT ZOL2_GZIP AND ZOL2DUMP_BUILD_TESTS)
  message(FATAL_ERROR "gzip not found: the test suite checks the compressed manual pages. "
                      "Install the gzip package, or configure with -DZOL2DUMP_BUILD_TESTS=OFF.")
elseif(NOT ZOL2_GZIP)
  message(WARNING "gzip not found (package gzip): the manual pages and the changelog "
                  "are installed uncompressed.")
endif()
function(zol2_compressed source out_var)
  get_filename_component(name "${source}" NAME)
  if(NOT ZOL2_GZIP)
    set(${out_var} "${source}" PARENT_SCOPE)
    return()
  endif()
  set(compressed "${PROJECT_BINARY_DIR}/packaged/${name}.gz")
  add_custom_command(
    OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/packaged"
    COMMAND ${ZOL2_GZIP} -9 -n -c "${source}" > "${compressed}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${out_var} "${compressed}" PARENT_SCOPE)
endfunction()

set(zol2_man_installed)
foreach(program IN LISTS zol2_packaged_programs)
  zol2_compressed("${PROJECT_SOURCE_DIR}/docs/${program}.1" page)
  list(APPEND zol2_man_installed "${page}")
endforeach()
# A native package (no Debian revision) names its changelog changelog.gz.
zol2_compressed("${PROJECT_SOURCE_DIR}/packaging/changelog" zol2_changelog)
if(ZOL2_GZIP)
  add_custom_target(packaged_docs ALL DEPENDS ${zol2_man_installed} ${zol2_changelog})
endif()

foreach(program IN LISTS zol2_packaged_programs)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()
install(FILES ${zol2_man_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
# Every document a manual page cites goes with it.
set(zol2_docs_installed "${PROJECT_SOURCE_DIR}/docs/output.md"
                        "${PROJECT_SOURCE_DIR}/docs/troubleshooting.md")
if("zol2store" IN_LIST zol2_packaged_programs)
  list(APPEND zol2_docs_installed "${PROJECT_SOURCE_DIR}/docs/zol2store.md")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" ${zol2_changelog} ${zol2_docs_installed}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME} COMPONENT tools)

# Only the tools go into the package, never test programs or their libraries.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};tools;/")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zol2dump")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(ZOL2DUMP_MAINTAINER "Seed 23aa1b28 maintainers <maintainers@users.noreply.c-seed-23aa1b28.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(ZOL2DUMP_HOMEPAGE "https://c-seed-23aa1b28.example/zol2dump"
    CACHE STRING "Homepage field of the Debian package")
set(CPACK_PACKAGE_VENDOR "zol2dump maintainers")
set(CPACK_PACKAGE_CONTACT "${ZOL2DUMP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOL2DUMP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZOL2DUMP_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dump key-value and shared-database stores")
set(CPACK_PACKAGE_DESCRIPTION
    "zol2dump prints every entry of a platform key-value store or shared-database\n"
    "store: keys and values as hex dumps or text, with a summary of counts and\n"
    "sizes. zol2seamcheck checks the store libraries zol2dump is linked with\n"
    "against the guarantees it relies on.")
if("zol2store" IN_LIST zol2_packaged_programs)
  list(APPEND CPACK_PACKAGE_DESCRIPTION
       "\nzol2store builds host-format stores from a text description, prints,\n"
       "checks, queries and compares them, and rebuilds a store from zol2dump's\n"
       "output.")
endif()
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

# A cross toolchain names the target's Debian architecture; a native build asks
# dpkg, and falls back on the processor name when there is no dpkg.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_CROSSCOMPILING)
    set(zol2_deb_arch_of_powerpc powerpc)
    set(zol2_deb_arch_of_ppc powerpc)
    set(zol2_deb_arch_of_ppc64 ppc64)
    set(zol2_deb_arch_of_aarch64 arm64)
    set(zol2_deb_arch_of_arm armhf)
    set(zol2_deb_arch_of_x86_64 amd64)
    set(zol2_deb_arch_of_i686 i386)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${zol2_deb_arch_of_${CMAKE_SYSTEM_PROCESSOR}}")
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}; "
                      "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}")
    endif()
  else()
    find_program(ZOL2_DPKG dpkg)
    if(ZOL2_DPKG)
      execute_process(COMMAND ${ZOL2_DPKG} --print-architecture
                      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    else()
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}")
    endif()
  endif()
endif()

# Depends come from the packaged programs themselves: dpkg-shlibdeps reads
# them when cpack runs (cmake/DebDepends.cmake). A cross build points it at
# the target's libraries; Debian's cross packages name the runtime packages
# with a -ARCH-cross suffix or an :ARCH qualifier, which that file strips so
# the Depends name the device's own packages.
set(zol2_program_files)
foreach(program IN LISTS zol2_packaged_programs)
  list(APPEND zol2_program_files "$<TARGET_FILE:${program}>")
endforeach()
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/packaged/programs.cmake"
     CONTENT "set(ZOL2_PACKAGED_PROGRAMS \"${zol2_program_files}\")\n")
set(CPACK_ZOL2_PROGRAMS_FILE "${PROJECT_BINARY_DIR}/packaged/programs.cmake")
set(CPACK_ZOL2_LIBRARY_DIRS "")
# The programs were linked against the sysroot's C library, which may sit in
# its architecture's subfolder; without a sysroot, a cross build's target
# root.
if(CMAKE_SYSROOT)
  foreach(dir lib usr/lib)
    list(APPEND CPACK_ZOL2_LIBRARY_DIRS "${CMAKE_SYSROOT}/${dir}/${CMAKE_LIBRARY_ARCHITECTURE}"
         "${CMAKE_SYSROOT}/${dir}")
  endforeach()
  list(REMOVE_DUPLICATES CPACK_ZOL2_LIBRARY_DIRS)
elseif(CMAKE_CROSSCOMPILING)
  set(CPACK_ZOL2_LIBRARY_DIRS "${ZOL2_TARGET_ROOT}/lib")
endif()
set(CPACK_ZOL2_READELF "${CMAKE_READELF}")
# The device's store libraries: where dpkg-shlibdeps finds them, and what
# stands for them in Depends when no package of the build machine has them.
if(ZOL2DUMP_PLATFORM STREQUAL "device")
  list(APPEND CPACK_ZOL2_LIBRARY_DIRS ${ZOL2DUMP_DEVICE_LIB_DIR} ${ZOL2DUMP_DEVICE_RPATH_LINK})
endif()
set(ZOL2DUMP_DEVICE_SHLIBS "" CACHE FILEPATH
    "shlibs file (Debian format) naming the packages of the device libraries")
set(ZOL2DUMP_DEVICE_DEPENDS "" CACHE STRING
    "Depends entries for the device libraries, added as given; libraries without shlibs information are then left out")
set(CPACK_ZOL2_DEVICE_SHLIBS "${ZOL2DUMP_DEVICE_SHLIBS}")
set(CPACK_ZOL2_DEVICE_DEPENDS "${ZOL2DUMP_DEVICE_DEPENDS}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/DebDepends.cmake")

include(CPack)

# The undoing of the last plain cmake --install of this build.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -DDOC_DIR_NAME=${PROJECT_NAME} -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  VERBATIM)
