// Lexical path helpers with the usual slash-path semantics: Clean removes ".", "..", repeated
// and trailing slashes without touching the file system; Dir and Base split a path into its
// directory and its last element; RelPath names one path from another. Used wherever a path is
// compared or split before any call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::fileutil {

// The shortest equivalent path: "a//b/./c/.." -> "a/b"; "" -> "."; "/.." -> "/".
std::string CleanPath(std::string_view path);
// All but the last element, cleaned: "/a/b" -> "/a", "a" -> ".", "/a" -> "/".
std::string Dir(std::string_view path);
// The last element, trailing slashes removed: "/a/b/" -> "b", "" -> ".", "/" -> "/".
std::string Base(std::string_view path);
// The lexical path of `target` relative to `base`, both cleaned first: "/a/b", "/a/b/c" -> "c";
// "/a/b", "/a/x" -> "../x"; equal paths -> ".". Nullopt when one is absolute and the other not,
// or when `base` keeps a ".." past the common prefix (the way back cannot be named).
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// Whether a relative path from RelPath stays below its base ("." included, "../x" not).
bool IsBelow(std::string_view rel);

}  // namespace vusk::fileutil
