# Writes a C++ source holding the bytes of every file under ROOT (the built page), for the shell to
# serve from memory under its path relative to ROOT.
# cmake -DOUT=<file.cpp> -DROOT=<dir> -P embed.cmake
file(GLOB_RECURSE FILES LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT FILES)
if(NOT FILES)
  message(FATAL_ERROR "nothing to embed in ${ROOT}")
endif()
set(body "")
set(table "")
set(i 0)
foreach(rel ${FILES})
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const std::uint8_t file_${i}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${rel}\", std::span<const std::uint8_t>(file_${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from frontend/ at build time; do not edit.
#include \"frontend/embedded.hpp\"

namespace quorvan::frontend {
namespace {
${body}}  // namespace

platform::shell::EmbeddedFiles embedded_files() {
  return platform::shell::EmbeddedFiles{{
${table}  }};
}
}  // namespace quorvan::frontend
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
