# Writes OUTPUT: a C++ source holding every <set>/<name>/SKILL.md under TREE_ROOT (sets "legal"
# and "marketing") as byte arrays, with one table of {path, bytes} per set, sorted by path.
cmake_minimum_required(VERSION 3.20)

set(body "")
set(tables "")
foreach(set_name legal marketing)
  file(GLOB files RELATIVE ${TREE_ROOT} ${TREE_ROOT}/${set_name}/*/SKILL.md)
  list(SORT files)
  set(entries "")
  set(index 0)
  foreach(rel IN LISTS files)
    file(READ ${TREE_ROOT}/${rel} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # One source line per 32 bytes keeps the generated file readable by compilers and diff tools.
    string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
    set(var "${set_name}_file_${index}")
    string(APPEND body "alignas(1) const char ${var}[] = {\n${bytes}'\\0'};\n")
    string(APPEND entries "    {\"${rel}\", std::string_view(${var}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND tables
    "const std::array<EmbeddedFile, ${index}> ${set_name}_files = {{\n${entries}}};\n"
    "}  // namespace\n\n"
    "std::span<const EmbeddedFile> ${set_name}_tree() { return ${set_name}_files; }\n\n"
    "namespace {\n")
endforeach()

set(text "// Generated at build time from the skill trees; do not edit.\n")
string(APPEND text "#include \"internal/builtinskills/embedded_trees.h\"\n\n#include <array>\n\n")
string(APPEND text "namespace vusk::builtinskills::detail {\nnamespace {\n")
string(APPEND text "${body}\n${tables}}  // namespace\n}  // namespace vusk::builtinskills::detail\n")

# Rewrite only on change so an unchanged tree does not rebuild the library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
