// Lexical path helpers with the usual slash-path semantics: Clean removes ".", "..", repeated
// and trailing slashes without touching the file system; Dir and Base split a path into its
// directory and its last element. Used wherever a path is compared or split before any call.
#pragma once

#include <string>
#include <string_view>

namespace vusk::fileutil {

// The shortest equivalent path: "a//b/./c/.." -> "a/b"; "" -> "."; "/.." -> "/".
std::string CleanPath(std::string_view path);
// All but the last element, cleaned: "/a/b" -> "/a", "a" -> ".", "/a" -> "/".
std::string Dir(std::string_view path);
// The last element, trailing slashes removed: "/a/b/" -> "b", "" -> ".", "/" -> "/".
std::string Base(std::string_view path);

}  // namespace vusk::fileutil
