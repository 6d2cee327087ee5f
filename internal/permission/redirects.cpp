// Where the redirections of a shell line write, for wildcard allow rules.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/permission/match.h"
#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {
namespace {

std::optional<std::string> RealOf(const std::string& path) {
  return fileutil::RealPath(path);
}

// The real place a redirection to `target` opens: an existing file (or link) resolved, or the
// real parent folder of a new one; nullopt when neither can be resolved (a dangling link writes
// where it points). The path is resolved as the shell's open resolves it, never cleaned first:
// "link/../x" is beside the link's target, not beside the link.
std::optional<std::string> RealTarget(std::string_view work_dir, std::string_view target) {
  std::string path(target);
  if (!target.starts_with('/')) {
    std::string base(work_dir);
    if (base.empty()) {
      char buf[PATH_MAX];
      if (getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
      base = buf;
    }
    path = base + "/" + path;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return RealOf(path);
  if (errno != ENOENT) return std::nullopt;
  const size_t slash = path.find_last_of('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::optional<std::string> dir = RealOf(slash == 0 ? "/" : path.substr(0, slash));
  if (!dir) return std::nullopt;
  return fileutil::CleanPath(*dir + "/" + name);
}

bool Inside(std::string_view root, std::string_view path) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          path[root.size()] == '/');
}

bool InsideWriteRoots(const std::string& real, std::span<const std::string> roots) {
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::optional<std::string> real_root = RealOf(root);
    if (Inside(real_root ? *real_root : fileutil::CleanPath(root), real)) return true;
  }
  return false;
}

}  // namespace

bool RedirectsConfined(std::string_view line, const ShellPlace& place) {
  const ShellLine read = ReadShellLine(line);
  if (read.incomplete) return false;
  for (const ShellCommand& command : read.commands) {
    for (const Redirect& r : command.redirects) {
      if (!r.OpensFile()) continue;
      if (r.missing_target || r.target.Dynamic() || r.target.tilde) return false;
      if (r.target.text == "/dev/null") continue;
      std::optional<std::string> real = RealTarget(place.work_dir, r.target.text);
      if (!real || !InsideWriteRoots(*real, place.write_roots)) return false;
    }
  }
  return true;
}

}  // namespace vusk::permission::internal
