// The pinned digest of one runtime file and the probe identity of the whole runtime. A file is
// reached below its folder's handle without following any link (openat2), and its identity is
// compared at the first query, after opening, after reading and at a last query by name.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "desktop/materials/material_ocr_identity.h"
#include "desktop/materials/material_ocr_runtime.h"
#include "internal/base/sha256.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

constexpr char kUnconfirmed[] = "OCR 文件身份无法安全确认";

// openat2 is used because O_NOFOLLOW alone guards just the last part of a path; the resolve flags
// also refuse a link in the folders on the way and a path that climbs above dirFd. Returns -1 with
// errno set on failure, which UniqueFd then reports as not valid.
int openBeneath(int dirFd, const std::string& name, uint64_t flags) {
  struct open_how how {};
  how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The entry itself by name, as a path handle: its status and stable identity.
bool queryByName(int dirFd, const std::string& name, struct stat& st, std::string& identity) {
  // O_PATH needs no read permission and does not wake a FIFO or device. Together with O_NOFOLLOW
  // it yields a handle to a final link itself, not an error, so callers must still test the type
  // with S_ISREG.
  UniqueFd path(openBeneath(dirFd, name, O_PATH));
  if (!path.valid() || ::fstat(path.get(), &st) != 0) return false;
  identity = materialOCRStableSystemIdentity(path.get());
  return !identity.empty();
}

// The mode in the style of ls: 0400 >> i walks from the owner's read bit to the others' execute
// bit, so a regular file with 0644 gives "-rw-r--r--".
std::string modeText(mode_t mode) {
  std::string out = S_ISREG(mode) ? "-" : S_ISDIR(mode) ? "d" : "?";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) != 0 ? letters[i] : '-';
  return out;
}

// A name that cleaning would change, such as "sub/./f", is refused rather than repaired. "../f" is
// already clean, so it needs its own test.
bool localCleanPath(const std::string& name) {
  if (name.empty() || name.front() == '/' || fileutil::CleanPath(name) != name) return false;
  return name != "." && name != ".." && !name.starts_with("../");
}

// `limit` is the largest size accepted, and perm 0 skips the permission test. Each failure returns
// the same message, so the caller can't tell which check refused.
Result<std::string> pinnedDigest(int dirFd, const std::string& name, unsigned perm, int64_t limit) {
  if (!localCleanPath(name) || limit < 1 || limit > kMaterialOCRPinnedDigestLimit) return Error::New(kUnconfirmed);
  struct stat seen {};
  std::string seenIdentity;
  if (!queryByName(dirFd, name, seen, seenIdentity) || !S_ISREG(seen.st_mode) || seen.st_size < 0 ||
      seen.st_size > limit) {
    return Error::New(kUnconfirmed);
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the query; the device and
  // inode comparison below then ties the handle to the entry first seen.
  UniqueFd fd(openBeneath(dirFd, name, O_RDONLY | O_NONBLOCK));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino || opened.st_size > limit) {
    return Error::New(kUnconfirmed);
  }
  if (perm != 0 && (opened.st_mode & 0777) != perm) return Error::New(kUnconfirmed);
  const std::string identity = materialOCRStableSystemIdentity(fd.get());
  if (identity.empty()) return Error::New(kUnconfirmed);

  Sha256Stream sha;
  const long long mtimeNs = static_cast<long long>(opened.st_mtim.tv_sec) * 1000000000LL + opened.st_mtim.tv_nsec;
  // Metadata is hashed ahead of the bytes, so this is not the file's plain SHA-256. Seven bytes
  // with mode 0644 start "7|<mtime in ns>|-rw-r--r--|<identity>||", and the same content written
  // again gives another digest.
  sha.Update(std::to_string(opened.st_size) + "|" + std::to_string(mtimeNs) + "|" + modeText(opened.st_mode) + "|" +
             identity + "||");
  int64_t read = 0;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    // One byte beyond the limit may be read, so growth during the loop shows. With limit 100 the
    // first request is for 101 bytes, and a total of 101 fails below.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), limit + 1 - read));
    if (want == 0) break;
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(kUnconfirmed);
    if (n == 0) break;
    read += n;
    sha.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  if (read > limit || read != opened.st_size) return Error::New(kUnconfirmed);

  // The identity holds size, mtime and ctime, so a write during the reading shows here even when
  // the byte count still matches.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || after.st_ino != opened.st_ino || after.st_dev != opened.st_dev ||
      materialOCRStableSystemIdentity(fd.get()) != identity) {
    return Error::New(kUnconfirmed);
  }
  // The open handle stays on its own file even if the name now leads to another, so the name is
  // looked up once more.
  struct stat last {};
  std::string lastIdentity;
  if (!queryByName(dirFd, name, last, lastIdentity) || !S_ISREG(last.st_mode) || last.st_ino != opened.st_ino ||
      last.st_dev != opened.st_dev || lastIdentity != identity) {
    return Error::New(kUnconfirmed);
  }
  return sha.Hex();
}

}  // namespace

Result<std::string> materialOCRPinnedFileDigest(int dirFd, const std::string& name, unsigned perm, int64_t limit) {
  return pinnedDigest(dirFd, name, perm, limit);
}

Result<std::string> materialOCRRuntimeProbeIdentity(const materialOCRDirectory& runtime, const std::string& python) {
  Sha256Stream sha;
  sha.Update(runtime.path);
  // Each embedded text may be one byte longer on disk than in the program; a larger file is
  // refused before it is read.
  const struct {
    const char* name;
    int64_t limit;
  } files[] = {
      {"ocr_agent.py", static_cast<int64_t>(embeddedMaterialOCRScript().size()) + 1},
      {"requirements.txt", static_cast<int64_t>(embeddedMaterialOCRRequirements().size()) + 1},
      {".runtime-ready", 4096},
  };
  for (const auto& f : files) {
    const std::string digest = VUSK_TRY(materialOCRPinnedFileDigest(runtime.root.get(), f.name, 0644, f.limit));
    sha.Update(std::string(f.name) + "|" + digest + "|");
  }
  if (fileutil::CleanPath(python) != fileutil::CleanPath(runtime.path + "/.venv/bin/python")) {
    return Error::New("OCR Python 不在专用运行时内");
  }
  // The digest is taken through the fixed name, not the `python` argument. Its mode is left open
  // with 0, but a link is refused, so the environment must hold a copied interpreter.
  const std::string digest =
      VUSK_TRY(materialOCRPinnedFileDigest(runtime.root.get(), ".venv/bin/python", 0, kMaterialOCRPinnedDigestLimit));
  sha.Update("python|" + digest);
  return sha.Hex();
}

}  // namespace vusk::desktop
