# Removes what one cmake --install of this build put in place, as its
# manifest lists it, under DESTDIR as the install was (the manifest leaves
# DESTDIR out); and then the package's own
# documentation directory if that is left empty, and the manifest itself.
# Shared directories such as bin/ and man1/ stay. Each file removed is
# named; a file it cannot remove, or a manifest another user's install left
# (an install as root, uninstalled as a user), fails loudly, since removing
# nothing and saying nothing would look like success.
#
# usage: [DESTDIR=ROOT] cmake -DMANIFEST=BUILD/install_manifest.txt -DDOC_DIR_NAME=NAME -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from this build")
endif()
execute_process(COMMAND stat -c %u "${MANIFEST}" OUTPUT_VARIABLE owner
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE owner_rc)
execute_process(COMMAND id -u OUTPUT_VARIABLE me OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE me_rc)
if(NOT owner_rc EQUAL 0 OR NOT me_rc EQUAL 0)
  message(FATAL_ERROR "cannot tell whose install ${MANIFEST} lists (stat -c %u, id -u)")
endif()
if(NOT owner STREQUAL me)
  message(FATAL_ERROR "${MANIFEST} belongs to user ${owner}, not to you (${me}): "
                      "that user installed, so uninstall as that user (sudo for an install as root)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(doc_dirs)
set(removed 0)
set(kept)
foreach(file IN LISTS installed)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      list(APPEND kept "${file}")
    else()
      message(STATUS "Removed ${file}")
      math(EXPR removed "${removed} + 1")
    endif()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(dir_name "${dir}" NAME)
  if(dir_name STREQUAL DOC_DIR_NAME)
    list(APPEND doc_dirs "${dir}")
  endif()
endforeach()
if(kept)
  list(JOIN kept "\ncannot remove " kept_text)
  message(FATAL_ERROR "cannot remove ${kept_text}")
endif()
list(REMOVE_DUPLICATES doc_dirs)
foreach(dir IN LISTS doc_dirs)
  file(GLOB left "${dir}/*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    message(STATUS "Removed ${dir}")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
list(LENGTH installed listed)
message(STATUS "Removed ${removed} of the ${listed} files ${MANIFEST} lists")
file(REMOVE "${MANIFEST}")
