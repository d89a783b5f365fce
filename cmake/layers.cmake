# merovane_layer(NAME src...): one layer of the core as a static library of
# its own. Linked into the program and, as a copy of its own, into the
# window module: position-independent, and without semantic interposition,
# so that -fPIC costs the program no inlining.
#
# A layer names the layers below it that it uses (target_link_libraries);
# merovane_layer_check then links the whole layer with exactly those, so a
# call into a layer it does not name (an upward include) fails to link.
function(merovane_layer name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  merovane_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY MEROVANE_LAYERS ${name})
endfunction()

# One shared object per layer: every object of the layer, every symbol
# defined by the layer or what it links. Sanitizer and fuzz builds leave
# their runtime's symbols open, so only the plain build checks.
function(merovane_layer_checks)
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
