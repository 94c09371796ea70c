# Writes the page's files into a C++ source as byte arrays, at build time:
#   cmake -DPAGE_DIR=... -DOUTPUT=... -P embed_assets.cmake
# Each file's content type comes from its extension; a file of a type that
# the table below does not know stops the build, so that nothing is served
# with a type a browser would guess at.
file(GLOB_RECURSE files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_mjs "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_json "application/json")
set(types_svg "image/svg+xml")
set(types_png "image/png")
set(types_ico "image/x-icon")
set(types_txt "text/plain; charset=utf-8")
set(types_woff2 "font/woff2")
set(arrays "")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  if(name MATCHES "^\\." OR name MATCHES "~$" OR name STREQUAL "README.md")
    continue()
  endif()
  string(REGEX MATCH "[^.]+$" extension "${name}")
  string(TOLOWER "${extension}" extension)
  if(NOT DEFINED types_${extension})
    message(FATAL_ERROR "ui page: ${file}: no content type for .${extension} (add it to embed_assets.cmake)")
  endif()
  file(READ ${PAGE_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "// ${file}\nconst char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"/${file}\", \"${types_${extension}}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "ui page: no files in ${PAGE_DIR}")
endif()
set(content "// Made by embed_assets.cmake from tools/cli/ui/page; not to be edited.
#include \"assets.h\"

#include <algorithm>

namespace kalmo::cli::ui {
namespace {
${arrays}
const Asset kAssets[] = {
${table}};
}  // namespace

const Asset* AssetsBegin() noexcept { return kAssets; }
const Asset* AssetsEnd() noexcept { return kAssets + sizeof kAssets / sizeof kAssets[0]; }

const Asset* FindAsset(std::string_view path) noexcept {
    auto it = std::lower_bound(AssetsBegin(), AssetsEnd(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    return it != AssetsEnd() && it->path == path ? it : nullptr;
}

}  // namespace kalmo::cli::ui
")
# Written only when it changed, so that an unchanged page rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
