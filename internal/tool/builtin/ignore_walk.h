// The depth-first, name-ordered directory walk shared by the search and listing tools. Each
// directory is opened below its parent's handle; symbolic links are reported as entries and
// never followed (the walk root itself is followed, so a
// workspace reached through a link is walked).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir` without "." and "..", sorted by name. Failure: "open <dir>: <reason>"
// ("readdirent" for a path that is not a directory).
Result<std::vector<DirEntry>> readDirSorted(const std::string& dir);

// `dir` and `name` joined with one "/" (just `name` when `dir` is ".").
std::string joinPath(std::string_view dir, std::string_view name);

enum class Visit { kContinue, kSkip, kStop };

// Called for every entry below the root (not the root itself); kSkip on a directory leaves it
// unentered, kStop ends the walk.
using VisitFunc = std::function<Visit(const std::string& path, std::string_view name, bool is_dir)>;
// Called when a directory cannot be read; true passes over it, false ends the walk with `err`.
using WalkErrorFunc = std::function<bool(const std::string& path, const Error& err)>;

// Walks below `root`, a directory. Returns the error that `on_error` chose to stop at.
Status walkBelow(const std::string& root, const VisitFunc& visit, const WalkErrorFunc& on_error);

}  // namespace vusk::builtin
