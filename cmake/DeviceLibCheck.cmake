# Run before the tool is linked against the device's own libraries (cmake -P).
# Walks the libraries named in ZOL2DUMP_DEVICE_LIBS and every library they
# need in turn (NEEDED), through the folders the linker searches, and stops
# the build, naming what is wrong, when
#  - a library file is a linker script that names no library it can read;
#  - a library's SONAME, which the programs will name, is no file of the
#    library folders;
#  - a library needs one found in none of the folders;
#  - the tool calls a function that none of them (nor the C library)
#    defines: bound at start, the program would not start at all;
#  - one of them exports a name the tool exports too. The tool exports all
#    its functions and globals by name; the dynamic linker then binds the
#    library's own calls of such a name to the tool's definition, and the
#    library breaks without a word.
#
#   NM, READELF  the target's binutils
#   OBJECTS      the tool's object files (;-separated)
#   LIBRARIES    the device libraries as NAME=FILE (;-separated), NAME as in
#                ZOL2DUMP_DEVICE_LIBS
#   DIRS         the folders the linker searches, in its order (;-separated)
#   SYSROOT      the sysroot, if any: absolute names in linker scripts lie in it

cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/ElfFile.cmake")

function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed: ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The names nm lists as "ADDRESS TYPE NAME" (defined) or "  U NAME".
function(nm_names out_var pattern)
  run(out "${NM}" ${ARGN})
  string(REGEX MATCHALL "${pattern}[^\n]+" lines "${out}")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^${pattern}([^@ ]+).*" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# The first file named name in DIRS, or "".
function(find_in_dirs out_var name)
  foreach(dir IN LISTS DIRS)
    if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
      set(${out_var} "${dir}/${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} "" PARENT_SCOPE)
endfunction()

# The files a GNU ld script names with INPUT or GROUP, as the linker finds
# them; "" if the file is no such script.
function(script_inputs out_var script)
  file(READ "${script}" text LIMIT 65536)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
  string(REGEX REPLACE "AS_NEEDED[ \t\n]*\\(([^)]*)\\)" "\\1" text "${text}")
  string(REGEX MATCHALL "(INPUT|GROUP)[ \t\n]*\\([^)]*\\)" commands "${text}")
  get_filename_component(script_dir "${script}" DIRECTORY)
  set(files)
  foreach(command IN LISTS commands)
    string(REGEX REPLACE "^(INPUT|GROUP)[ \t\n]*\\(([^)]*)\\)$" "\\2" names "${command}")
    string(STRIP "${names}" names)
    string(REGEX REPLACE "[ \t\n,]+" ";" names "${names}")
    foreach(name IN LISTS names)
      set(file "")
      if(name MATCHES "^-l(.+)")
        find_in_dirs(file "lib${CMAKE_MATCH_1}.so")
        if(NOT file)
          find_in_dirs(file "lib${CMAKE_MATCH_1}.a")
        endif()
      elseif(name MATCHES "^=(.*)")
        set(file "${SYSROOT}${CMAKE_MATCH_1}")
      elseif(IS_ABSOLUTE "${name}")
        set(file "${name}")
        if(SYSROOT AND EXISTS "${SYSROOT}${name}")
          set(file "${SYSROOT}${name}")
        endif()
      elseif(EXISTS "${script_dir}/${name}")
        set(file "${script_dir}/${name}")
      else()
        find_in_dirs(file "${name}")
      endif()
      if(NOT file OR NOT EXISTS "${file}")
        set(${out_var} "" PARENT_SCOPE)
        return()
      endif()
      list(APPEND files "${file}")
    endforeach()
  endforeach()
  set(${out_var} "${files}" PARENT_SCOPE)
endfunction()

function(is_elf_or_archive out_var file)
  file(READ "${file}" head LIMIT 8 HEX)
  if(head MATCHES "^7f454c46" OR head MATCHES "^213c617263683e0a")
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Before anything else: a library of another machine or byte order would
# meet the linker's "file in wrong format" at best.
list(GET OBJECTS 0 reference)
function(target_mismatch out_var file)
  zol2_elf_kind(kind "${file}")
  set(mismatch "")
  if(NOT kind STREQUAL "archive")
    zol2_elf_mismatch(mismatch "${file}" "${reference}" "The device library")
  endif()
  set(${out_var} "${mismatch}" PARENT_SCOPE)
endfunction()

# The libraries themselves: a linker script stands for the files it names.
set(queue)
foreach(entry IN LISTS LIBRARIES)
  string(REGEX REPLACE "=.*" "" lib "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  is_elf_or_archive(binary "${file}")
  if(binary)
    target_mismatch(mismatch "${file}")
    if(mismatch)
      message(FATAL_ERROR "${mismatch}")
    endif()
    list(APPEND queue "${file}")
    continue()
  endif()
  script_inputs(inputs "${file}")
  if(NOT inputs)
    message(FATAL_ERROR "${file} (ZOL2DUMP_LIB_${lib}) is neither a library nor a linker script "
                        "whose INPUT or GROUP names libraries found here: set ZOL2DUMP_LIB_${lib} to "
                        "the library file itself")
  endif()
  foreach(input IN LISTS inputs)
    target_mismatch(mismatch "${input}")
    if(mismatch)
      message(FATAL_ERROR "${mismatch}")
    endif()
  endforeach()
  list(APPEND queue ${inputs})
endforeach()

# The programs name each library by its SONAME (NEEDED), and the device's
# loader looks for a file of that name: one the library folders do not hold
# is one the device may not have either. A library without a SONAME would
# be named by its path on this machine.
foreach(file IN LISTS queue)
  file(READ "${file}" head LIMIT 4 HEX)
  if(NOT head STREQUAL "7f454c46")
    continue()  # an archive is linked in
  endif()
  run(dynamic "${READELF}" -d "${file}")
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "${file} has no SONAME: the programs would need it by its path on this "
                        "machine; give the library as the device has it")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  find_in_dirs(found "${soname}")
  if(NOT found)
    message(FATAL_ERROR "${file} has the SONAME ${soname}, which no library folder holds: the "
                        "programs would need a file of that name, which the device may lack; give "
                        "the library as the device has it, its file of the SONAME beside it")
  endif()
endforeach()

# Then everything they need, breadth first; each file once.
set(walked)
set(unresolved)
while(queue)
  list(POP_FRONT queue file)
  if(file IN_LIST walked)
    continue()
  endif()
  list(APPEND walked "${file}")
  target_mismatch(mismatch "${file}")
  if(mismatch)
    message(FATAL_ERROR "${mismatch}")
  endif()
  file(READ "${file}" head LIMIT 4 HEX)
  if(NOT head STREQUAL "7f454c46")
    continue()  # an archive needs nothing
  endif()
  get_filename_component(file_name "${file}" NAME)
  run(dynamic "${READELF}" -d "${file}")
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needs "${dynamic}")
  foreach(need IN LISTS needs)
    string(REGEX REPLACE ".*\\[(.+)\\]$" "\\1" need "${need}")
    find_in_dirs(found "${need}")
    if(found)
      list(APPEND queue "${found}")
    else()
      list(APPEND unresolved "${file_name} needs ${need}")
    endif()
  endforeach()
endwhile()
if(unresolved)
  list(JOIN unresolved "; " unresolved)
  message(FATAL_ERROR "${unresolved}, in none of the library folders (ZOL2DUMP_DEVICE_LIB_DIR, "
                      "ZOL2DUMP_DEVICE_RPATH_LINK, the sysroot's and the compiler's): name its "
                      "folder in ZOL2DUMP_DEVICE_RPATH_LINK")
endif()

# Every name each library defines, and which library defines it first.
set(walked_names)
foreach(file IN LISTS walked)
  get_filename_component(file_name "${file}" NAME)
  list(APPEND walked_names "${file_name}")
  file(READ "${file}" head LIMIT 4 HEX)
  if(head STREQUAL "7f454c46")
    nm_names(defined "[0-9a-fA-F]+ [A-Za-z] " --dynamic --defined-only "${file}")
  else()
    nm_names(defined "[0-9a-fA-F]+ [A-Za-z] " --defined-only --extern-only "${file}")
  endif()
  foreach(name IN LISTS defined)
    if(NOT DEFINED defines_${name})
      set(defines_${name} "${file_name}")
    endif()
  endforeach()
endforeach()

# The C library is the programs' own NEEDED entry, not the device
# libraries': it answers for the tool's other calls.
find_in_dirs(libc libc.so.6)
set(libc_names)
if(libc)
  nm_names(libc_names "[0-9a-fA-F]+ [A-Za-z] " --dynamic --defined-only "${libc}")
endif()
foreach(name IN LISTS libc_names)
  set(libc_defines_${name} 1)
endforeach()

# The tool's own names, and its calls of others. Names of the compiler's
# and the C library's own (a leading underscore) and libgcc's helpers,
# linked statically, are left out.
nm_names(ours "[0-9a-fA-F]+ [A-Za-z] " --defined-only --extern-only ${OBJECTS})
foreach(name IN LISTS ours)
  set(ours_${name} 1)
endforeach()
nm_names(calls " +U " --undefined-only ${OBJECTS})
set(missing)
foreach(name IN LISTS calls)
  if(name MATCHES "^_" OR DEFINED ours_${name} OR DEFINED defines_${name}
     OR DEFINED libc_defines_${name})
    continue()
  endif()
  list(APPEND missing "${name}")
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  set(named)
  foreach(entry IN LISTS LIBRARIES)
    string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
    get_filename_component(file_name "${file}" NAME)
    list(APPEND named "${file_name}")
  endforeach()
  list(JOIN named ", " named)
  message(FATAL_ERROR "No device library defines ${missing}, which zol2dump calls (looked in "
                      "${named}, what they need, and libc.so.6): bound at start, the program "
                      "would stop before its first line")
endif()

# The tool's own names, against every library walked.
set(clashes)
foreach(name IN LISTS ours)
  if(DEFINED defines_${name})
    list(APPEND clashes "${defines_${name}} exports ${name}, which zol2dump exports too")
  endif()
endforeach()
if(clashes)
  list(JOIN clashes "; " clashes)
  message(FATAL_ERROR "${clashes}: the library's own uses of the name would reach "
                      "zol2dump's definition instead of its own.")
endif()
