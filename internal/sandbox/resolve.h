// Looks at the file system for one command's sandbox. One plan asks for the same places several
// times (the temporary folder, the caches, the write roots and their protected places); inside a
// ResolveScope each is looked up once: a resolved path, a path found missing (and everything
// beneath it, which the kernel's walk cannot reach either) and a stat's answer are remembered
// until the outermost scope ends. Whoever makes a place inside a scope calls Made, which forgets
// what was missing and every stat's answer, so that the new place is seen.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vusk::sandbox::internal {

// Links resolved and clean; "" when nothing is at `path`.
std::string Real(const std::string& path);

// 0 and `st` filled as stat(2) (lstat(2) when !follow) fill it, or the call's errno.
int Stat(const std::string& path, struct stat& st, bool follow = true);

// A place was made inside the scope: what was missing, and the answers of Stat, are asked anew.
void Made();

// Remembers what Real and Stat found on this thread until the outermost scope ends.
class ResolveScope {
 public:
  ResolveScope();
  ~ResolveScope();
  ResolveScope(const ResolveScope&) = delete;
  ResolveScope& operator=(const ResolveScope&) = delete;
};

}  // namespace vusk::sandbox::internal
