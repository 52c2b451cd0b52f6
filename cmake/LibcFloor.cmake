# Run after a program is linked (cmake -P): every symbol version the program
# needs of libc.so.6 must be one the device's C library defines. A program
# that needs a newer glibc than the device has does not start at all.
#
#   READELF  the target's readelf
#   PROGRAM  the linked program
#   LIBC     the device's libc.so.6 (from its sysroot or off the device)

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/ElfFile.cmake")

function(readelf_versions out_var file section)
  execute_process(COMMAND "${READELF}" -V "${file}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -V ${file} failed: ${err}")
  endif()
  # The section runs to the next blank line; needs are grouped by file.
  string(REGEX MATCH "${section}[^\n]*\n([^\n]+\n)*" part "${out}")
  if(section MATCHES "version_r")
    string(REGEX MATCH "File: libc\\.so\\.6[^\n]*\n(  0x[^\n]*\n)*" part "${part}")
  endif()
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" names "${part}")
  list(TRANSFORM names REPLACE "Name: " "")
  list(SORT names COMPARE NATURAL)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# readelf reads any machine's files: one of another machine would be
# compared as if it were the device's.
zol2_elf_mismatch(mismatch "${LIBC}" "${PROGRAM}" "The device's C library")
get_filename_component(program_name "${PROGRAM}" NAME)
if(mismatch)
  file(REMOVE "${PROGRAM}")
  message(FATAL_ERROR "${mismatch}")
endif()
readelf_versions(needed "${PROGRAM}" "'\\.gnu\\.version_r'")
readelf_versions(defined "${LIBC}" "'\\.gnu\\.version_d'")
if(NOT defined)
  message(FATAL_ERROR "${LIBC} defines no GLIBC_ versions: is it the device's libc.so.6?")
endif()
list(GET defined -1 newest)
set(lacking)
foreach(version IN LISTS needed)
  if(NOT version IN_LIST defined)
    list(APPEND lacking "${version}")
  endif()
endforeach()
if(lacking)
  # The highest one lacking: the glibc release the device needs at least.
  list(GET lacking -1 wanted)
  # Gone, so that the next build links and checks it again.
  file(REMOVE "${PROGRAM}")
  message(FATAL_ERROR "${program_name} needs ${wanted} of libc.so.6, which the device's C library "
                      "${LIBC} lacks (its newest is ${newest})")
endif()
