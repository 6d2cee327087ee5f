// The strict reader and the exclusive writer of the files that guard a profile root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/deploymentprofile/profile.h"
#include "internal/deploymentprofile/private_path.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::deploymentprofile {
namespace {

// Depth of the deepest value below `v` (a scalar or empty container adds nothing).
int NestingDepth(const json::Value& v) {
  // The depth is counted in levels: 5 gives 0, [] gives 0, [5] gives 1 and [[5]] gives 2.
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) {
    int d = 1 + NestingDepth(child);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

}  // namespace

Error Denied() { return Error::New(std::string(kDeniedText)); }

// Each failed check gives the same Denied(), so a caller cannot tell which rule refused the file.
Result<json::Value> ReadJSON(const std::string& path) {
  if (!ResolvesToItself(path)) return Denied();
  struct stat before {};
  // lstat does not follow a final link, so a symlink fails the S_ISREG test. A link count other
  // than 1 means the same inode has another name, through which it could be changed.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size > static_cast<off_t>(kMaxStrictBytes) || before.st_uid != ::geteuid() ||
      before.st_nlink != 1)
    return Denied();
  // O_NONBLOCK keeps open from hanging if a FIFO has taken the name since lstat.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Denied();
  struct stat opened {};
  // The same device and inode show that the descriptor is the file checked above, not one swapped
  // in between.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return Denied();
  // The cap is applied again because the file may have grown since its size was read.
  auto text = fileutil::ReadAllCapped(fd.get(), kMaxStrictBytes, path);
  if (!text.ok()) return Denied();
  // The parser refuses duplicate keys and anything after the value; the depth rule is ours.
  auto value = json::ParseStrict(*text, kMaxStrictBytes);
  if (!value.ok() || NestingDepth(*value) > kMaxStrictDepth) return Denied();
  return std::move(value).value();
}

Status WriteNew(const std::string& path, std::string_view bytes) {
  const std::string dir = fileutil::Dir(path);
  if (!ResolvesToItself(dir)) return Denied();
  // O_EXCL makes an existing name fail, so nothing is ever overwritten.
  fileutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Denied();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Denied();
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return Denied();
  // release() hands the descriptor over, so the wrapper does not close it a second time, and an
  // error from close still reaches the caller.
  if (::close(fd.release()) != 0) return Denied();
  // The new name lives in the directory, which needs its own sync after the file's.
  if (!fileutil::SyncDirectory(dir).ok()) return Denied();
  return Ok();
}

Status WriteJSONNew(const std::string& path, const json::Value& value) {
  auto bytes = json::Write(value);
  if (!bytes.ok()) return Denied();
  return WriteNew(path, *bytes);
}

bool SafeRelative(std::string_view rel) {
  // The path must already be in the form CleanPath returns. The ".." tests look at a whole first
  // component, so they do not reject a name such as "..a".
  return !rel.empty() && rel != "." && !rel.starts_with('/') && rel.find('\\') == std::string_view::npos &&
         fileutil::CleanPath(rel) == rel && rel != ".." && !rel.starts_with("../") &&
         rel.find('\0') == std::string_view::npos;
}

}  // namespace vusk::deploymentprofile
