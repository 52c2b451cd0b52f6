# Run at link time (cmake -P): fails when a device library exports a name
# that the tool exports too. The tool exports all its functions and globals
# by name; the dynamic linker then binds the library's own calls of such a
# name to the tool's definition, and the library breaks without a word.
#
#   NM         the target's nm
#   OBJECTS    the tool's object files (;-separated)
#   LIBRARIES  the device libraries it links (;-separated)

cmake_minimum_required(VERSION 3.25)

function(defined_names out_var)
  execute_process(COMMAND "${NM}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${err}")
  endif()
  # "ADDRESS TYPE NAME" lines; archive and file headers have no address.
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" lines "${out}")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] ([^@ ]+).*" "\\1" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

defined_names(ours --defined-only --extern-only ${OBJECTS})
set(clashes)
foreach(library IN LISTS LIBRARIES)
  defined_names(theirs --dynamic --defined-only "${library}")
  get_filename_component(library_name "${library}" NAME)
  foreach(name IN LISTS theirs)
    if(name IN_LIST ours)
      list(APPEND clashes "${library_name} exports ${name}, which zol2dump exports too")
    endif()
  endforeach()
endforeach()
if(clashes)
  list(JOIN clashes "; " clashes)
  message(FATAL_ERROR "${clashes}: the library's own uses of the name would reach "
                      "zol2dump's definition instead of its own.")
endif()
