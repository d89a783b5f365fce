# merovane_layer(NAME src...): one layer of the core as a static library of
# its own. Linked into the program and, as a copy of its own, into the
# window module: position-independent, and without semantic interposition,
# so that -fPIC costs the program no inlining.
#
# A layer names the layers below it that it uses (target_link_libraries).
# merovane_layer_checks then checks every include of the layer's folder
# against those, so an upward include fails the build, and links the whole
# layer with exactly those, so a call into a layer it does not name fails to
# link.
function(merovane_layer name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  merovane_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY MEROVANE_LAYERS ${name})
endfunction()

# The layers NAME links, directly or through the layers it links.
function(merovane_layer_closure name out)
  get_property(all GLOBAL PROPERTY MEROVANE_LAYERS)
  set(seen "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo layer)
    if(layer IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${layer})
    get_target_property(links ${layer} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(link IN_LIST all)
        list(APPEND todo ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every #include "folder/..." in a layer's folder must name the layer itself
# or one it links; checked at each build, headers included, since a
# header-only use never reaches the linker.
function(merovane_include_checks)
  get_property(layers GLOBAL PROPERTY MEROVANE_LAYERS)
  set(folders "")
  foreach(layer IN LISTS layers)
    get_target_property(dir ${layer} SOURCE_DIR)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${dir}")
    list(APPEND folders "${folder}=${layer}")
  endforeach()
  # The window layer sits above every layer: nothing of the core includes it.
  if(TARGET merovane_shell)
    list(APPEND folders "shell=merovane_shell")
  endif()
  set(script "${PROJECT_SOURCE_DIR}/cmake/include_check.cmake")
  set(stamps "")
  foreach(layer IN LISTS layers)
    get_target_property(dir ${layer} SOURCE_DIR)
    file(GLOB files CONFIGURE_DEPENDS "${dir}/*.h" "${dir}/*.cpp")
    merovane_layer_closure(${layer} allowed)
    set(stamp "${PROJECT_BINARY_DIR}/layer_check/${layer}.includes")
    string(REPLACE ";" "$<SEMICOLON>" files_arg "${files}")
    string(REPLACE ";" "$<SEMICOLON>" folders_arg "${folders}")
    string(REPLACE ";" "$<SEMICOLON>" allowed_arg "${allowed}")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} "-DLAYER=${layer}" "-DFILES=${files_arg}" "-DFOLDERS=${folders_arg}"
              "-DALLOWED=${allowed_arg}" "-DSTAMP=${stamp}" -P "${script}"
      DEPENDS ${files} "${script}"
      COMMENT "Checking the includes of ${layer}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(merovane_include_check ALL DEPENDS ${stamps})
endfunction()

# One shared object per layer: every object of the layer, every symbol
# defined by the layer or what it links. Sanitizer and fuzz builds leave
# their runtime's symbols open, so only the plain build checks.
function(merovane_layer_checks)
  merovane_include_checks()
  if(NOT MEROVANE_SANITIZE STREQUAL "" OR MEROVANE_FUZZ)
    return()
  endif()
  set(empty "${PROJECT_BINARY_DIR}/layer_check.cpp")
  file(WRITE "${empty}" "// Links one layer whole; see cmake/layers.cmake.\n")
  get_property(layers GLOBAL PROPERTY MEROVANE_LAYERS)
  foreach(layer IN LISTS layers)
    add_library(${layer}_check SHARED "${empty}")
    target_link_libraries(${layer}_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>")
    target_link_options(${layer}_check PRIVATE "-Wl,-z,defs")
    set_target_properties(${layer}_check PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/layer_check")
  endforeach()
endfunction()
