#include "internal/config/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {

Result<std::optional<std::string>> readFileIfExists(const std::string& path, size_t max_bytes,
                                                    const fileutil::ReadOptions& how) {
  fileutil::ReadOptions opts = how;
  opts.max_bytes = max_bytes > 0 ? max_bytes : fileutil::kMaxWholeFileBytes;
  // Beneath a root, a relative path counts from that root; ours count from the working folder.
  const std::string target = opts.beneath.empty() ? path : AbsPath(path);
  Result<std::string> text = fileutil::ReadRegularFile(target, opts);
  if (!text.ok()) {
    if (fileutil::ErrnoOf(text.error()) == ENOENT) return std::optional<std::string>();
    return std::move(text).error();
  }
  return std::optional<std::string>(std::move(*text));
}

fileutil::ReadOptions projectFileReadOptions(const std::string& path) {
  return {.follow_links = false, .beneath = fileutil::Dir(path)};
}

Result<SaveTarget> readSaveTarget(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SaveTarget{};
    return fileutil::OsError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error::New(path + " is a link; a save does not replace it");
  if (!S_ISREG(st.st_mode)) {
    return Error::New(path + " is " + std::string(fileutil::FileKindName(st.st_mode)) +
                      ", not a regular file");
  }
  SaveTarget target;
  target.mode = st.st_mode & 0777;
  target.text = VUSK_TRY(readFileIfExists(path, max_bytes));
  // Gone between the look and the read: another writer replaced it; nothing to keep.
  if (!target.text) target.mode = 0;
  return target;
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : fileutil::OsError("mkdir", dir, ENOTDIR);
  }
  VUSK_TRY(makeDirs(fileutil::Dir(dir), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", dir, errno);
  }
  return Ok();
}

}  // namespace vusk::config
