#include "internal/tool/builtin/ignore_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/fileutil/oserror.h"

namespace vusk::builtin {

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (!d) return fileutil::OsError(errno == ENOTDIR ? "readdirent" : "open", dir, errno);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string path = joinPath(dir, name);
      if (lstat(path.c_str(), &st) == 0) entry.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) return fileutil::OsError("readdirent", dir, errno);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Returns false when the walk is to stop; `stop` then holds the error, if any.
bool WalkDir(const std::string& dir, const VisitFunc& visit, const WalkErrorFunc& on_error,
             std::optional<Error>& stop) {
  auto entries = readDirSorted(dir);
  if (!entries.ok()) {
    if (on_error(dir, entries.error())) return true;
    stop = entries.error();
    return false;
  }
  for (const DirEntry& e : *entries) {
    std::string path = joinPath(dir, e.name);
    const Visit v = visit(path, e.name, e.is_dir);
    if (v == Visit::kStop) return false;
    if (v == Visit::kSkip || !e.is_dir) continue;
    if (!WalkDir(path, visit, on_error, stop)) return false;
  }
  return true;
}

}  // namespace

Status walkBelow(const std::string& root, const VisitFunc& visit, const WalkErrorFunc& on_error) {
  std::optional<Error> stop;
  WalkDir(root, visit, on_error, stop);
  if (stop) return *stop;
  return {};
}

}  // namespace vusk::builtin
