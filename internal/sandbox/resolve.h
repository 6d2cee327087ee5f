// Link resolution of the sandbox's folders. One command's sandbox asks for the same folders
// several times (the temporary folder, the caches, the write roots); inside a ResolveScope a
// folder found once is not looked up again. Only found paths are remembered: a place made while
// the sandbox is planned (a cache folder, a placeholder) is looked up when it is asked for.
#pragma once

#include <string>

namespace vusk::sandbox::internal {

// Links resolved and clean; "" when nothing is at `path`.
std::string Real(const std::string& path);

// Remembers what Real found on this thread until the outermost scope ends.
class ResolveScope {
 public:
  ResolveScope();
  ~ResolveScope();
  ResolveScope(const ResolveScope&) = delete;
  ResolveScope& operator=(const ResolveScope&) = delete;
};

}  // namespace vusk::sandbox::internal
