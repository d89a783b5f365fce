if(MEROVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MEROVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MEROVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MEROVANE_SANITIZE must be '', 'address' or 'thread'")
endif()

if(MEROVANE_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link. Every
  # report stops the fuzzer: a report that lets it run on is never a failure
  # and leaves no input behind.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
