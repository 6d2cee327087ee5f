# Prints, one per line, every file the install rules of a configured build tree would copy,
# copying none: the tree's install script runs with file(INSTALL) only naming its files (an
# OPTIONAL one is not needed and left out); its other steps run as they would, into PREFIX.
#
#   cmake -DTREE=<configured tree> -DPREFIX=<scratch folder> -P install_files.cmake
cmake_minimum_required(VERSION 3.25)
function(file mode)
  if(NOT mode STREQUAL "INSTALL")
    _file(${mode} ${ARGN})
    return()
  endif()
  if("OPTIONAL" IN_LIST ARGN)
    return()
  endif()
  # Its files come first (file(INSTALL <files> DESTINATION …), as install(CODE) may write it) or
  # after FILES (as the generated rules write it); every other keyword takes values of its own.
  set(naming ON)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "FILES")
      set(naming ON)
    elseif(arg MATCHES "^(DESTINATION|TYPE|RENAME|PERMISSIONS|FILE_PERMISSIONS|DIR_PERMISSIONS|USE_SOURCE_PERMISSIONS|NO_SOURCE_PERMISSIONS|FOLLOW_SYMLINK_CHAIN|FILES_MATCHING|PATTERN|REGEX|EXCLUDE|MESSAGE_NEVER|MESSAGE_LAZY|MESSAGE_ALWAYS)$")
      set(naming OFF)
    elseif(naming)
      message(STATUS "install-file ${arg}")
    endif()
  endforeach()
endfunction()
set(CMAKE_INSTALL_PREFIX "${PREFIX}")
include("${TREE}/cmake_install.cmake")
