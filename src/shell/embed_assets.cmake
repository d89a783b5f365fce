# Turns every file under ASSET_DIR into a C++ table {path, mime type, bytes}
# served by the shell. Run at build time: cmake -DASSET_DIR=... -DOUTPUT=...
# -DFUNCTION=... -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)

function(asset_mime path out)
  string(TOLOWER "${path}" lower)
  set(mime "application/octet-stream")
  if(lower MATCHES "\\.html?$")
    set(mime "text/html; charset=utf-8")
  elseif(lower MATCHES "\\.m?js$")
    set(mime "text/javascript; charset=utf-8")
  elseif(lower MATCHES "\\.css$")
    set(mime "text/css; charset=utf-8")
  elseif(lower MATCHES "\\.json$")
    set(mime "application/json")
  elseif(lower MATCHES "\\.svg$")
    set(mime "image/svg+xml")
  elseif(lower MATCHES "\\.png$")
    set(mime "image/png")
  elseif(lower MATCHES "\\.jpe?g$")
    set(mime "image/jpeg")
  elseif(lower MATCHES "\\.ico$")
    set(mime "image/x-icon")
  elseif(lower MATCHES "\\.woff2$")
    set(mime "font/woff2")
  elseif(lower MATCHES "\\.woff$")
    set(mime "font/woff")
  elseif(lower MATCHES "\\.txt$")
    set(mime "text/plain; charset=utf-8")
  endif()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

set(files "")
if(IS_DIRECTORY "${ASSET_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
  list(SORT files)
endif()

set(data "")
set(rows "")
set(count 0)
foreach(rel IN LISTS files)
  file(SIZE "${ASSET_DIR}/${rel}" size)
  file(READ "${ASSET_DIR}/${rel}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  asset_mime("${rel}" mime)
  string(APPEND data "constexpr std::array<unsigned char, ${size}> d${count}{${bytes}};\n")
  string(APPEND rows "    Asset{\"/${rel}\", \"${mime}\", d${count}},\n")
  math(EXPR count "${count} + 1")
endforeach()

set(text "// Generated from ${ASSET_DIR}; do not edit.
#include <array>

#include \"shell/assets.h\"

namespace merovane::shell {
namespace {
${data}}  // namespace

std::span<const Asset> ${FUNCTION}() {
  static const std::array<Asset, ${count}> table{{
${rows}  }};
  return table;
}

}  // namespace merovane::shell
")

# Rewrite only on change, so that an unchanged asset folder rebuilds nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
