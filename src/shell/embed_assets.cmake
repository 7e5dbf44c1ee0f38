# cmake -DROOT=<folder> -DOUT=<file.cpp> -P embed_assets.cmake
# Writes a source file that holds every file under ROOT: the bytes come in through the
# assembler's .incbin, and each file's SHA-256 is part of the table, so the source changes
# (and is compiled again) whenever any embedded byte does.
if(NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "embed_assets: ${ROOT} is not a folder")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "embed_assets: ${ROOT} holds no files")
endif()

set(blobs "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${ROOT}/${rel}")
  if(abs MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "embed_assets: cannot embed ${abs}: quote or backslash in its path")
  endif()
  file(SHA256 "${abs}" hash)
  file(SIZE "${abs}" size)
  string(SUBSTRING "${hash}" 0 32 etag)
  set(symbol "tovra_asset_${index}")
  string(APPEND blobs
    "asm(\".pushsection .rodata\\n.balign 16\\n.globl ${symbol}\\n.hidden ${symbol}\\n"
    "${symbol}:\\n.incbin \\\"${abs}\\\"\\n.byte 0\\n.popsection\\n\");\n"
    "extern \"C\" const char ${symbol}[];\n")
  string(APPEND table "    {\"/${rel}\", \"\\\"${etag}\\\"\", {${symbol}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from ${ROOT} by embed_assets.cmake; do not edit.\n")
string(APPEND text "#include \"shell/assets.h\"\n\n#include <array>\n\n")
string(APPEND text "${blobs}\n")
string(APPEND text "namespace shell {\nnamespace {\n\n")
string(APPEND text "const std::array<Asset, ${index}> kAssets{{\n${table}}};\n\n")
string(APPEND text "}  // namespace\n\n")
string(APPEND text "std::span<const Asset> EmbeddedAssets() { return kAssets; }\n\n")
string(APPEND text "}  // namespace shell\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
