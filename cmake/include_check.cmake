# cmake -P include_check.cmake: fails when a file of one layer includes a
# header of a layer it does not link. A header-only use never reaches the
# linker, so the link check alone would let such an include through.
#   LAYER    the layer's name, for the message
#   FILES    its sources and headers (;-list, passed with $<SEMICOLON>)
#   FOLDERS  FOLDER=LAYER pairs, folders relative to src/
#   ALLOWED  the layer itself and every layer it links, directly or not
#   STAMP    touched when every include is allowed
cmake_policy(VERSION 3.25)
foreach(var LAYER FILES FOLDERS ALLOWED STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "include_check.cmake: ${var} is not set")
  endif()
endforeach()

set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    # The longest folder that holds the header names its layer: lib/commands
    # before lib.
    set(owner "")
    set(owner_len 0)
    foreach(pair IN LISTS FOLDERS)
      string(REPLACE "=" ";" parts "${pair}")
      list(GET parts 0 folder)
      list(GET parts 1 layer)
      string(LENGTH "${folder}/" len)
      string(SUBSTRING "${header}" 0 ${len} head)
      if(head STREQUAL "${folder}/" AND len GREATER owner_len)
        set(owner "${layer}")
        set(owner_len ${len})
      endif()
    endforeach()
    if(NOT owner STREQUAL "" AND NOT owner IN_LIST ALLOWED)
      string(APPEND bad "\n  ${file}: includes \"${header}\" of ${owner}, which ${LAYER} does not link")
    endif()
  endforeach()
endforeach()

if(NOT bad STREQUAL "")
  message(FATAL_ERROR "upward include in ${LAYER}:${bad}")
endif()
file(TOUCH "${STAMP}")
