# Installed files and the Debian packages of the host and device builds.

# Debian installs manual pages compressed; -n keeps the package reproducible.
find_program(ZOL2_GZIP gzip)
set(zol2_man_installed)
foreach(page zol2dump.1 zol2store.1)
  set(source "${PROJECT_SOURCE_DIR}/docs/${page}")
  if(ZOL2_GZIP)
    set(compressed "${PROJECT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(
      OUTPUT "${compressed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND ${ZOL2_GZIP} -9 -n -c "${source}" > "${compressed}"
      DEPENDS "${source}"
      COMMENT "Compressing ${page}"
      VERBATIM)
    list(APPEND zol2_man_installed "${compressed}")
  else()
    list(APPEND zol2_man_installed "${source}")
  endif()
endforeach()
if(ZOL2_GZIP)
  add_custom_target(man_pages ALL DEPENDS ${zol2_man_installed})
endif()

install(TARGETS zol2dump zol2store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${zol2_man_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# Only the tools go into the package, never test programs or their libraries.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};tools;/")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zol2dump")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "zol2dump developers")
set(CPACK_PACKAGE_CONTACT "zol2dump developers <zol2dump@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dump key-value and shared-database stores")
set(CPACK_PACKAGE_DESCRIPTION
    "zol2dump prints every entry of a platform key-value store or shared-database\n"
    "store: keys and values as hex dumps or text, with a summary of counts and\n"
    "sizes. zol2store builds stores from a text description and prints them back.")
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

# dpkg-shlibdeps cannot see a cross sysroot, so the dependencies are written
# out: the tools need only the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")

include(CPack)
