// The home folder written as "~" in paths shown to the user, and only at a path-component
// boundary: "/home/ann" -> "~", "/home/ann/x" -> "~/x", "/home/anna" unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vusk::fileutil {

inline std::string ShortenHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (path.empty() || home.empty() || home == "/") return std::string(path);
  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

}  // namespace vusk::fileutil
