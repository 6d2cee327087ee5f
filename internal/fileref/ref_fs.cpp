/*
 * Confines file references to a workspace root and classifies paths by extension. WorkspaceRel
 * first turns a token into a clean path relative to the root, and that path is then looked up
 * through the directory handle OpenRoot put into Confined. The order matters, because StatBeneath
 * takes a path relative to that handle.
 */
#include "internal/fileref/ref_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"

namespace vusk::fileref::internal {
namespace {

// Taking the last element first keeps a dot in a folder name out of the result: "v1.2/README" has
// no extension, "a/B.TAR.GZ" gives ".gz".
std::string Extension(std::string_view path) {
  std::string base = fileutil::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return ToLowerASCII(std::string_view(base).substr(dot));
}

}  // namespace

std::string AbsRoot(const std::string& root) {
  if (!root.empty() && root.front() == '/') return fileutil::CleanPath(root);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return fileutil::CleanPath(root);
  return fileutil::CleanPath(std::string(cwd) + "/" + root);
}

std::optional<std::string> WorkspaceRel(const std::string& abs_root, std::string_view token) {
  if (token.empty() || token.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path = fileutil::CleanPath(token);
  if (path.front() != '/') path = fileutil::CleanPath(abs_root + "/" + path);
  auto rel = fileutil::RelPath(abs_root, path);
  // Checked after cleaning, so ".." cannot hide in the middle: with root "/w", "a/../../x" becomes
  // "/x", which is outside.
  if (!rel || *rel == "." || !fileutil::IsBelow(*rel)) return std::nullopt;
  return rel;
}

Result<Confined> OpenRoot(const std::string& root) {
  Confined c{.abs_root = AbsRoot(root), .root_fd = {}};
  int fd = ::open(c.abs_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", c.abs_root, errno);
  c.root_fd = fileutil::UniqueFd(fd);
  return c;
}

Result<struct stat> StatBeneath(const Confined& c, const std::string& rel) {
  // O_PATH gives a handle without opening the content, so a FIFO or device can be looked at
  // without blocking.
  auto fd = VUSK_TRY(fileutil::OpenBeneath(c.root_fd.get(), rel, O_PATH, rel));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", rel, errno);
  return st;
}

bool HasImageExtension(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kExts = {
      ".gif", ".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".svg", ".webp"};
  std::string ext = Extension(path);
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

bool HasAudioExtension(std::string_view path) {
  static constexpr std::array<std::string_view, 15> kExts = {
      ".mp3", ".mp4", ".mov", ".wma", ".aif", ".aiff", ".amr", ".m4a",
      ".ogg", ".wav", ".aac", ".caf", ".3gp", ".flac", ".opus"};
  std::string ext = Extension(path);
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace vusk::fileref::internal
