#include "internal/sandbox/resolve.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"

namespace vusk::sandbox::internal {
namespace {

struct Looked {
  int err = 0;
  struct stat st {};
};

// Looked up by a folder's part of a path without copying it out.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Memo {
  int depth = 0;
  std::unordered_map<std::string, std::string> found;
  // Absolute paths whose walk ended in ENOENT, links followed.
  std::unordered_set<std::string, Hash, std::equal_to<>> missing;
  std::unordered_map<std::string, Looked> looked[2];  // by lstat, by stat
};

thread_local Memo memo;

// Whether `path` (absolute) or a folder above it was found missing in this scope: the kernel's
// walk follows every link before the last name, so a missing folder above means ENOENT for
// stat and lstat alike, and the path itself missing means ENOENT where the last link is followed.
bool KnownMissing(const std::string& path, bool follow) {
  if (memo.depth == 0 || memo.missing.empty() || path.empty() || path[0] != '/') return false;
  if (follow && memo.missing.count(path) != 0) return true;
  const std::string_view whole = path;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (memo.missing.find(whole.substr(0, at)) != memo.missing.end()) return true;
  }
  return false;
}

void RememberMissing(const std::string& path) {
  if (memo.depth > 0 && !path.empty() && path[0] == '/') memo.missing.insert(path);
}

// The kernel's own resolution: one open and one look at the descriptor's name (the path it
// resolved, every link followed), and a single failed open for a missing path.
std::string Walk(const std::string& path) {
  std::optional<std::string> real;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char name[PATH_MAX + 1];
    const ssize_t n = ::readlink(self.c_str(), name, sizeof name);
    ::close(fd);
    if (n > 0 && static_cast<size_t>(n) < sizeof name && name[0] == '/') {
      std::string out(name, static_cast<size_t>(n));
      if (!out.ends_with(" (deleted)")) real = std::move(out);
    }
    // No /proc, or a name it cannot give: the walk of realpath itself.
    if (!real) real = fileutil::RealPath(path);
  } else if (errno == ENOENT) {
    RememberMissing(path);
    return "";
  } else if (errno != ENOTDIR) {
    real = fileutil::RealPath(path);
  }
  return real ? fileutil::CleanPath(*real) : "";
}

// Inside a scope, a clean absolute path is resolved as the kernel walks it, one name at a time
// below its folder's resolved path (remembered: the places of one plan share their folders), so
// that each name costs one lstat, which also answers Stat for it; a link is left to Walk.
std::string ByParts(const std::string& path) {
  const size_t cut = path.rfind('/');
  const std::string folder = Real(cut == 0 ? "/" : path.substr(0, cut));
  if (folder.empty()) return KnownMissing(path, true) ? "" : Walk(path);
  const std::string joined = (folder == "/" ? "" : folder) + path.substr(cut);
  struct stat st;
  if (::lstat(joined.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Walk(path);
    // Not a link: stat and lstat say the same of it, under either name.
    for (auto* looked : {&memo.looked[0], &memo.looked[1]}) looked->emplace(joined, Looked{0, st});
    memo.looked[1].emplace(path, Looked{0, st});
    return joined;
  }
  if (errno == ENOENT) {
    RememberMissing(path);
    return "";
  }
  return errno == ENOTDIR ? "" : Walk(path);
}

}  // namespace

std::string Real(const std::string& path) {
  if (path.empty()) return "";
  if (memo.depth == 0) return Walk(path);
  if (path == "/") return path;
  if (auto it = memo.found.find(path); it != memo.found.end()) return it->second;
  if (KnownMissing(path, true)) return "";
  const bool clean = path[0] == '/' && path.back() != '/' && fileutil::CleanPath(path) == path;
  std::string real = clean ? ByParts(path) : Walk(path);
  if (!real.empty()) memo.found.emplace(path, real);
  return real;
}

int Stat(const std::string& path, struct stat& st, bool follow) {
  if (KnownMissing(path, follow)) return ENOENT;
  auto& looked = memo.looked[follow ? 1 : 0];
  if (memo.depth > 0) {
    if (auto it = looked.find(path); it != looked.end()) {
      st = it->second.st;
      return it->second.err;
    }
  }
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  const int err = rc == 0 ? 0 : errno;
  if (memo.depth > 0) {
    // A path lstat finds nothing at (not even a link) cannot be opened either.
    if (err == ENOENT) RememberMissing(path);
    looked.emplace(path, Looked{err, st});
  }
  return err;
}

void Made() {
  memo.missing.clear();
  memo.looked[0].clear();
  memo.looked[1].clear();
}

ResolveScope::ResolveScope() { ++memo.depth; }

ResolveScope::~ResolveScope() {
  if (--memo.depth == 0) {
    memo.found.clear();
    Made();
  }
}

}  // namespace vusk::sandbox::internal
