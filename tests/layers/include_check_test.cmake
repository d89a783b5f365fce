# cmake -DSCRIPT=.../include_check.cmake -DWORK=DIR -P include_check_test.cmake
# Runs the include check on small planted trees: each case is one include in
# a file of layer "low" (folder a) or "mid" (folder a/b), with the verdict
# the check must give.
cmake_policy(VERSION 3.25)
# The nested folder first: the longest match must win whatever the order.
set(folders "a/b=mid;a=low;c=high")

# name | layer | allowed layers | include line | expected: pass or fail
set(cases
  "own folder|low|low|#include \"a/x.h\"|pass"
  "linked layer below|mid|mid,low|#include \"a/x.h\"|pass"
  "nested folder is its own layer|low|low|#include \"a/b/y.h\"|fail"
  "nested folder when linked|low|low,mid|#include \"a/b/y.h\"|pass"
  "upward include|low|low|#include \"c/z.h\"|fail"
  "upward include in spaced form|low|low|  #  include \"c/z.h\" // why|fail"
  "system header|low|low|#include <c/z.h>|pass"
  "folder name as a prefix only|low|low|#include \"cc/z.h\"|pass"
  "header of no layer|low|low|#include \"gen/z.h\"|pass"
)

set(failures "")
set(n 0)
foreach(case IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" f "${case}")
  list(GET f 0 name)
  list(GET f 1 layer)
  list(GET f 2 allowed)
  list(GET f 3 include)
  list(GET f 4 expect)
  string(REPLACE "," ";" allowed "${allowed}")
  set(file "${WORK}/case${n}/file.h")
  file(WRITE "${file}" "#pragma once\n#include \"a/fine.h\"\n${include}\n")
  set(stamp "${WORK}/case${n}/stamp")
  file(REMOVE "${stamp}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${layer}" "-DFILES=${file}" "-DFOLDERS=${folders}"
            "-DALLOWED=${allowed}" "-DSTAMP=${stamp}" -P "${SCRIPT}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(got pass)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL expect)
    string(APPEND failures "\n  ${name}: expected ${expect}, got ${got}: ${out}")
  elseif(got STREQUAL "pass" AND NOT EXISTS "${stamp}")
    string(APPEND failures "\n  ${name}: passed without its stamp")
  elseif(got STREQUAL "fail" AND NOT out MATCHES "which ${layer} does not link")
    string(APPEND failures "\n  ${name}: the refusal does not say what was included: ${out}")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "include check:${failures}")
endif()
