/*
 * Turns a path given as text into a checked session file path, and picks the folder for a
 * workspace's sessions. Both validators go through ValidateIn, which tests the path twice: first
 * as cleaned text, then with links resolved on disk, because text alone cannot show where a link
 * leads. No state is kept between calls, so a result describes the disk only as it was during the
 * call.
 */
#include "desktop/sessions/sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

std::string Absolute(const std::string& path) {
  std::error_code ec;
  // A relative path is completed from the working folder, and on failure the text is kept as
  // given. Cleaning works on text alone: `/s/a/../b.jsonl` becomes `/s/b.jsonl` without asking
  // whether `a` is a link.
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal().string();
}

// Strictly below `dir`: neither `.` nor a way out.
bool StrictlyInside(const std::string& dir, const std::string& path) {
  // From `/s`, `/s/a.jsonl` gives `a.jsonl` and passes, while `/t/a.jsonl` gives `../t/a.jsonl`
  // and is refused. The slash in the `../` test matters: a file named `..a.jsonl` is still inside.
  const fs::path rel = fs::path(path).lexically_relative(dir);
  if (rel.empty() || rel.is_absolute()) return false;
  const std::string r = rel.string();
  return r != "." && r != ".." && !r.starts_with("../");
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fileutil::OsError("realpath", path, errno);
  return std::string(buf);
}

// The nearest existing folder above a path not written yet, links resolved, with the rest
// of the path appended.
Result<std::string> ResolveMissing(const std::string& path) {
  fs::path existing = fs::path(path).parent_path();
  fs::path rest = fs::path(path).filename();
  struct stat st;
  // With only `/s` on disk, `/s/new/a.jsonl` climbs one step and leaves `new/a.jsonl` in `rest`.
  // lstat counts a dangling link as existing, so RealPath fails on it below instead of the climb
  // stepping over it.
  while (::lstat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fileutil::OsError("lstat", existing.string(), errno);
    if (!existing.has_parent_path() || existing == existing.parent_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  std::string real = VUSK_TRY(RealPath(existing.string()));
  return (fs::path(real) / rest).lexically_normal().string();
}

struct Messages {
  const char* outside;
  const char* escapes;
};

Result<ValidSessionPath> ValidateIn(const std::string& dir_in, std::string_view given, const Messages& msg,
                                    bool trash_form) {
  const std::string shown(given);
  const std::string trimmed(TrimSpace(given));
  if (trimmed.empty()) return Error::New("empty session path");
  const std::string dir = Absolute(dir_in);
  // A relative path is joined to the session folder, not to the working folder.
  const std::string path = Absolute(fs::path(trimmed).is_absolute() ? trimmed : (fs::path(dir) / trimmed).string());
  const std::string base = fs::path(path).filename().string();
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.substr(dot) != ".jsonl") return Error::New("not a session file: " + shown);
  if (!StrictlyInside(dir, path)) return Error::New(std::string(msg.outside) + shown);
  // Exactly two equal parts are accepted below the trash: `a.jsonl/a.jsonl` passes, while
  // `a.jsonl`, `a.jsonl/b.jsonl` and anything deeper are refused.
  if (trash_form) {
    const fs::path rel = fs::path(path).lexically_relative(dir);
    auto it = rel.begin();
    const std::string first = it == rel.end() ? "" : (it++)->string();
    const std::string second = it == rel.end() ? "" : (it++)->string();
    if (first.empty() || first != second || it != rel.end()) {
      return Error::New("invalid trash session path: " + shown);
    }
  }
  // The folder may itself be reached through a link, so it is resolved as well before resolved
  // paths are compared with it. When that fails, for example because it does not exist yet, its
  // cleaned text is used.
  auto real_dir = RealPath(dir);
  const std::string resolved_dir = real_dir.ok() ? *real_dir : dir;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fileutil::OsError("lstat", path, errno);
    // Not written yet: its folder must not lead out through a link.
    std::string resolved = VUSK_TRY(ResolveMissing(path));
    if (!StrictlyInside(resolved_dir, resolved)) return Error::New(std::string(msg.escapes) + shown);
    return ValidSessionPath{path, base};
  }
  if (S_ISDIR(st.st_mode)) return Error::New("not a session file: " + shown);
  std::string resolved = VUSK_TRY(RealPath(path));
  if (!StrictlyInside(resolved_dir, resolved)) return Error::New(std::string(msg.escapes) + shown);
  // The resolved path serves only the check; the caller gets the unresolved one.
  return ValidSessionPath{path, base};
}

}  // namespace

Result<ValidSessionPath> validateSessionPath(std::string_view dir, std::string_view path) {
  return ValidateIn(std::string(dir), path,
                    {"session path outside session dir: ", "session path escapes session dir: "}, false);
}

Result<ValidTrashedSessionPath> validateTrashedSessionPath(std::string_view dir, std::string_view path) {
  const std::string trash = (fs::path(Absolute(std::string(dir))) / ".trash").string();
  auto valid = VUSK_TRY(ValidateIn(trash, path, {"session path outside trash dir: ", "session path escapes trash dir: "},
                                   true));
  return ValidTrashedSessionPath{valid.path, valid.name, (fs::path(trash) / valid.name).string()};
}

std::string desktopSessionDir(std::string_view workspace_root) {
  std::string root(TrimSpace(workspace_root));
  if (root.empty()) {
    std::error_code ec;
    root = fs::current_path(ec).string();
    if (ec) return config::SessionDir();
  }
  std::string dir = config::ProjectSessionDir(root);
  return dir.empty() ? config::SessionDir() : dir;
}

std::string canonicalTabSessionPath(std::string_view path) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return "";
  // A bare name comes back as a full path; a refusal is not reported to the caller.
  auto valid = validateSessionPath(config::SessionDir(), trimmed);
  return valid.ok() ? valid->path : trimmed;
}

}  // namespace vusk::desktop
