# Cross build for the device: 32-bit big-endian PowerPC, Linux, glibc.
#
# Defaults to Debian's cross toolchain (g++-powerpc-linux-gnu) and runs target
# programs through qemu-ppc, so the test suite and build-time tools such as the
# store builder work from an x86-64 machine. Everything is overridable, so the
# same file serves a vendor SDK unchanged:
#
#   ZOL2_CROSS_PREFIX      tool name prefix (default "powerpc-linux-gnu-")
#   CMAKE_C_COMPILER       used as given when set on the command line
#   CMAKE_CXX_COMPILER     likewise
#   CMAKE_SYSROOT          the SDK's sysroot; also where qemu finds the loader
#   ZOL2_TARGET_ROOT       where target libraries live when there is no sysroot
#                          (default /usr/powerpc-linux-gnu, Debian's layout)
#   CMAKE_CROSSCOMPILING_EMULATOR  how to run a target program ("" on real hardware)
#   ZOL2_TARGET_PAGE_SIZE  largest page size of the device's kernel, if known

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(ZOL2_CROSS_PREFIX "powerpc-linux-gnu-" CACHE STRING "Prefix of the cross tools' names")

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER "${ZOL2_CROSS_PREFIX}gcc")
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER "${ZOL2_CROSS_PREFIX}g++")
endif()

if(CMAKE_SYSROOT)
  set(_zol2_target_root "${CMAKE_SYSROOT}")
else()
  set(_zol2_target_root "/usr/powerpc-linux-gnu")
endif()
set(ZOL2_TARGET_ROOT "${_zol2_target_root}" CACHE PATH "Root of the target's libraries")

# qemu-ppc needs the target's dynamic loader and libraries; -L points it at them.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-ppc;-L;${ZOL2_TARGET_ROOT}"
    CACHE STRING "Command list that runs a target program on the build machine")

# Libraries, headers and packages come from the target only; programs (code
# generators, packaging tools) from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH "${ZOL2_TARGET_ROOT}")
# The device's own store libraries may sit outside the target root; searching
# only the root would never find them there.
if(ZOL2DUMP_DEVICE_LIB_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ZOL2DUMP_DEVICE_LIB_DIR}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The linker aligns segments for 64 KiB pages by default, which pads a program
# just over 64 KiB of code with up to 64 KiB of zeros. A device known to run
# 4 KiB pages can say so (ZOL2_TARGET_PAGE_SIZE=4096); programs built that way
# do not load under a kernel with larger pages.
set(ZOL2_TARGET_PAGE_SIZE "" CACHE STRING "Largest page size of the target kernel in bytes (empty: the linker's default)")
if(ZOL2_TARGET_PAGE_SIZE)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=${ZOL2_TARGET_PAGE_SIZE}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=${ZOL2_TARGET_PAGE_SIZE}")
endif()

# Debian architecture name of the packages this build makes.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "powerpc")
