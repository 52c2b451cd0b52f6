# The tool is compiled against platform/*.h, the device's libraries against
# the device's own headers. Where the two disagree on a layout the program
# still links and then misreads every record, so configure compares them
# first: cmake/seam_probe.cpp is compiled once with each set of headers alone
# and the facts it leaves in its object file must be the same, in order. The
# probe is only compiled, never run, so this works on a cross build.
set(ZOL2DUMP_DEVICE_HEADERS "" CACHE PATH
    "Folder of the device's store library headers, checked against platform/ (empty: no check)")

# The probe's facts for the headers in include_dir, as a list of name=value.
function(zol2_seam_facts out_var include_dir what)
  set(dir "${CMAKE_BINARY_DIR}/seam_headers/${what}")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(compiled "${dir}" SOURCES "${PROJECT_SOURCE_DIR}/cmake/seam_probe.cpp"
              CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dir}"
              CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
              OUTPUT_VARIABLE log COPY_FILE "${dir}/probe.a")
  if(NOT compiled)
    string(REGEX MATCH "[^\n]*: error: [^\n]*" first_error "${log}")
    if(NOT first_error)
      set(first_error "${log}")
    endif()
    message(FATAL_ERROR "The ${what} headers in ${include_dir} do not declare what the tool "
                        "calls: ${first_error}")
  endif()
  file(STRINGS "${dir}/probe.a" line REGEX "ZOL2SEAM:.*:ZOL2SEAM")
  # file(STRINGS) escapes the semicolons of what it read.
  string(REPLACE "\\;" ";" line "${line}")
  string(REGEX REPLACE ".*ZOL2SEAM:(.*);:ZOL2SEAM.*" "\\1" facts "${line}")
  set(${out_var} "${facts}" PARENT_SCOPE)
endfunction()

function(zol2_check_seam_headers device_dir)
  zol2_seam_facts(ours "${PROJECT_SOURCE_DIR}/platform" platform)
  zol2_seam_facts(theirs "${device_dir}" device)
  list(LENGTH ours count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET ours ${i} our_fact)
    list(GET theirs ${i} their_fact)
    if(NOT our_fact STREQUAL their_fact)
      string(REGEX REPLACE "=.*" "" name "${our_fact}")
      string(REGEX REPLACE "^[^=]*=" "" our_value "${our_fact}")
      string(REGEX REPLACE "^[^=]*=" "" their_value "${their_fact}")
      message(FATAL_ERROR "The device headers differ from platform/ in ${name}: "
                          "${their_value} there, ${our_value} in platform/")
    endif()
  endforeach()
  message(STATUS "zol2dump: the device headers agree with platform/ (${count} facts)")
endfunction()

if(ZOL2DUMP_DEVICE_HEADERS)
  zol2_check_seam_headers("${ZOL2DUMP_DEVICE_HEADERS}")
endif()
