# Removes what one cmake --install of this build put in place, as its
# manifest lists it, under DESTDIR as the install was (the manifest leaves
# DESTDIR out); and then the package's own
# documentation directory if that is left empty. Shared directories such as
# bin/ and man1/ stay.
#
# usage: [DESTDIR=ROOT] cmake -DMANIFEST=BUILD/install_manifest.txt -DDOC_DIR_NAME=NAME -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" installed)
set(doc_dirs)
foreach(file IN LISTS installed)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(dir_name "${dir}" NAME)
  if(dir_name STREQUAL DOC_DIR_NAME)
    list(APPEND doc_dirs "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES doc_dirs)
foreach(dir IN LISTS doc_dirs)
  file(GLOB left "${dir}/*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    message(STATUS "Removing ${dir}")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
