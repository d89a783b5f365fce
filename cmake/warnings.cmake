function(merovane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wconversion -Wsign-conversion -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)
  # The lock annotations of base/thread_annotations.h are checked by Clang
  # only; the beta group adds the lock order (ACQUIRED_BEFORE).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
  if(MEROVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
