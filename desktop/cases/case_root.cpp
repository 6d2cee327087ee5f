#include "desktop/cases/case_root.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/account/projects_registry.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

std::string Label(std::string_view label, std::string_view text) {
  return std::string(label) + std::string(text);
}

// The absolute, cleaned path with every link resolved; nullopt when it cannot be resolved.
std::optional<std::string> ResolveReal(std::string_view path) {
  std::string abs(path);
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    abs = std::string(cwd) + "/" + abs;
  }
  abs = fileutil::CleanPath(abs);
  char real[PATH_MAX];
  if (::realpath(abs.c_str(), real) == nullptr) return std::nullopt;
  return fileutil::CleanPath(real);
}

bool RealDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode); }

}  // namespace

Status pinnedCaseMaterialRoot::validateCurrentPath() const {
  if (!valid()) return Error::New("案件根句柄不可用");
  struct stat dot {}, at_path {};
  if (::fstat(root_.get(), &dot) != 0 || ::lstat(path_.c_str(), &at_path) != 0 || !RealDirectory(at_path) ||
      !S_ISDIR(dot.st_mode) || !sameCaseDirectory(identity_, dot) || !sameCaseDirectory(identity_, at_path)) {
    return Error::New("案件根路径在操作期间发生变化");
  }
  return Ok();
}

Result<pinnedCaseMaterialRoot> pinCaseMaterialRoot(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Error::New("案件目录不能为空");
  const auto real = ResolveReal(trimmed);
  if (!real) return Error::New("案件根路径无法解析");
  struct stat first {};
  if (::lstat(real->c_str(), &first) != 0 || !RealDirectory(first)) return Error::New("案件根不是安全的普通目录");
  UniqueFd root(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Error::New("案件根无法安全打开");
  struct stat dot {}, again {};
  if (::fstat(root.get(), &dot) != 0 || ::lstat(real->c_str(), &again) != 0 || !RealDirectory(again) ||
      !S_ISDIR(dot.st_mode) || !sameCaseDirectory(first, dot) || !sameCaseDirectory(again, dot)) {
    return Error::New("案件根在打开期间发生变化");
  }
  return pinnedCaseMaterialRoot(*real, std::move(root), dot);
}

Result<pinnedCaseMaterialRoot> openValidatedCaseMaterialRoot(std::string_view path) {
  pinnedCaseMaterialRoot ours = VUSK_TRY(pinCaseMaterialRoot(path));
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return Error::New("本机案件注册表不可安全读取");
  bool matched = false;
  // Every entry, owner and hidden flag regardless: the question is only whether the folder is a
  // registered case at all.
  for (const desktopProject& project : registry->projects) {
    auto theirs = pinCaseMaterialRoot(normalizeProjectRoot(project.root));
    if (!theirs.ok()) continue;
    matched = sameCaseDirectory(theirs->identity(), ours.identity()) && theirs->validateCurrentPath().ok();
    if (matched) break;
  }
  if (!matched) return Error::New("案件目录未在项目列表中登记");
  VUSK_TRY(ours.validateCurrentPath());
  return ours;
}

Result<std::string> validateCaseMaterialRoot(std::string_view path) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(path));
  return pinned.path();
}

Result<UniqueFd> openPinnedCaseMaterialRoot(std::string_view path) {
  pinnedCaseMaterialRoot pinned = VUSK_TRY(pinCaseMaterialRoot(path));
  return pinned.releaseRoot();
}

bool sameMaterialPath(std::string_view a, std::string_view b) {
  return fileutil::CleanPath(a) == fileutil::CleanPath(b);
}

bool sameResolvedMaterialPath(std::string_view a, std::string_view b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  const std::string ca = fileutil::CleanPath(a), cb = fileutil::CleanPath(b);
  if (::realpath(ca.c_str(), ra) == nullptr || ::realpath(cb.c_str(), rb) == nullptr) return false;
  return sameMaterialPath(ra, rb);
}

Result<std::string> caseMaterialRelativePath(std::string_view root, std::string_view target) {
  const std::string r = fileutil::CleanPath(root), t = fileutil::CleanPath(target);
  if (r.front() != '/' || t.front() != '/') return Error::New("案件材料路径必须在案卷内");
  const auto rel = fileutil::RelPath(r, t);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->front() == '/') {
    return Error::New("案件材料路径超出案卷范围");
  }
  const std::string cleaned = fileutil::CleanPath(*rel);
  if (cleaned.front() == '/' || cleaned.find('\\') != std::string::npos ||
      cleaned.find('\0') != std::string::npos) {
    return Error::New("案件材料相对路径无效");
  }
  return cleaned;
}

Result<pinnedCaseMaterialDirectory> ensurePinnedCaseMaterialDirectory(
    int parent, std::string_view parent_path, std::string_view parent_relative, std::string_view name,
    std::string_view label, const caseMaterialImportHooks& hooks) {
  const std::string n(name);
  if (n.empty() || fileutil::Base(n) != n || n == "." || n == ".." || n.find('/') != std::string::npos) {
    return Error::New("非法案件材料目录名");
  }
  bool created = false;
  struct stat st {};
  if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fileutil::OsError("stat", n, errno);
    VUSK_TRY(hooks.authorize());
    if (::mkdirat(parent, n.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return fileutil::OsError("mkdir", n, errno);
    }
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !RealDirectory(st)) {
      if (created) return fileutil::OsError("stat", n, errno);
      return Error::New(Label(label, "并发创建后不是安全目录"));
    }
    if (created) {
      if (Status synced = syncCaseMaterialDirectory(parent, Label(label, "的父级"), hooks); !synced.ok()) {
        ::unlinkat(parent, n.c_str(), AT_REMOVEDIR);
        return std::move(synced).error();
      }
    }
  } else if (!RealDirectory(st)) {
    return Error::New(Label(label, "不是安全的普通目录"));
  }
  UniqueFd dir(::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fileutil::OsError("open", n, errno);
  struct stat dot {}, again {};
  if (::fstat(dir.get(), &dot) != 0 || ::fstatat(parent, n.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !RealDirectory(again) || !sameCaseDirectory(dot, again)) {
    return Error::New(Label(label, "在打开时发生变化"));
  }
  bool chmodded = false;
  if ((dot.st_mode & 0777) != 0700) {
    VUSK_TRY(hooks.authorize());
    if (::fchmod(dir.get(), 0700) != 0) return fileutil::OsError("chmod", n, errno);
    chmodded = true;
  }
  if (created || chmodded) VUSK_TRY(syncCaseMaterialDirectory(dir.get(), label, hooks));
  pinnedCaseMaterialDirectory out;
  out.relativePath = parent_relative.empty() ? n : std::string(parent_relative) + "/" + n;
  out.absolutePath = std::string(parent_path) + "/" + n;
  out.handle = std::move(dir);
  return out;
}

Status syncCaseMaterialDirectory(int dir, std::string_view label, const caseMaterialImportHooks& hooks) {
  if (dir < 0) return Error::New("案件材料目录句柄不可用");
  VUSK_TRY(hooks.authorize());
  if (hooks.beforeDirectorySync) {
    if (Status s = hooks.beforeDirectorySync(label); !s.ok()) {
      return Error::Wrap("同步" + std::string(label) + "目录", s.error());
    }
  }
  UniqueFd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) {
    return Error::Wrap("打开" + std::string(label) + "目录用于持久化", fileutil::OsError("open", ".", errno));
  }
  if (::fsync(self.get()) != 0) {
    return Error::Wrap("当前平台无法可靠同步" + std::string(label) + "目录", fileutil::OsError("fsync", ".", errno));
  }
  return Ok();
}

Result<std::string> ensureCaseMaterialDirectories(std::string_view folder, const std::vector<std::string>& names) {
  const std::string cleaned = fileutil::CleanPath(TrimSpace(folder));
  const auto real = ResolveReal(cleaned);
  if (!real) return fileutil::OsError("resolve", cleaned, errno == 0 ? ENOENT : errno);
  UniqueFd current = VUSK_TRY(openPinnedCaseMaterialRoot(*real));
  std::string abs = *real, rel;
  for (const std::string& name : names) {
    auto next = ensurePinnedCaseMaterialDirectory(current.get(), abs, rel, name, name, {});
    if (!next.ok()) return std::move(next).error();
    abs = next->absolutePath;
    rel = next->relativePath;
    current = std::move(next->handle);
  }
  std::string out = cleaned;
  for (const std::string& name : names) out += "/" + name;
  return out;
}

}  // namespace vusk::desktop
