# SPDX-License-Identifier: MIT
# zav_headers(TARGET PUBLIC|PRIVATE|INTERFACE HEADER...): gives TARGET an
# include directory of its own, <build>/include/<scope>/TARGET, holding a link
# to each HEADER (a path from the project root, "common/errors.h") at that
# same path. A target sees only its own directories and the PUBLIC/INTERFACE
# ones of the libraries it links, so a source that includes a header of a
# library its target does not link fails to compile. The project root itself
# is on no target's include path. One call per target and scope.
function(zav_headers target scope)
  string(TOLOWER ${scope} _scope)
  set(_dir ${PROJECT_BINARY_DIR}/include/${_scope}/${target})
  # Rebuilt at every configure, so a header dropped from the list is gone.
  file(REMOVE_RECURSE ${_dir})
  foreach(_header IN LISTS ARGN)
    set(_source ${PROJECT_SOURCE_DIR}/${_header})
    if(NOT EXISTS ${_source})
      message(FATAL_ERROR "zav_headers(${target}): no header ${_header}")
    endif()
    get_filename_component(_parent ${_dir}/${_header} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${_source} ${_dir}/${_header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${_dir})
endfunction()
