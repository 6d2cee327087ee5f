/*
 * Reads and replaces the projects registry beneath a folder handle that is opened once and then
 * held. Opening records the folder's identity, and validateCurrentPath compares that identity with
 * both the path and the handle. Loading reads the file through the handle, repeating when it was
 * replaced, and decodes it strictly between two such checks. Saving encodes first, writes a
 * temporary file in the same folder, syncs it, checks the path again and renames it over the
 * registry. Most failures before writing are reduced to the single "case unavailable" error, while
 * failed system calls during the save name the step.
 */
#include "desktop/account/projects_pinned.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "desktop/account/tabs.h"
#include "internal/base/random.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads errno, so it has to follow the failed call directly.
Error SystemError(const std::string& what) {
  return Error::New(what + ": " + std::string(std::strerror(errno)));
}

// The temporary file sits in the registry's own folder, because a rename is atomic only within one
// filesystem.
constexpr std::string_view kTempPrefix = ".desktop-projects.json.tmp-";

}  // namespace

// The recorded identity must match both what the path names now and what the handle holds. A
// default-constructed or closed object fails at the first test.
Status pinnedDesktopProjectRegistry::validateCurrentPath() const {
  if (path_.empty() || !root_.valid()) return errLocalCaseUnavailable();
  struct stat path_st {}, dot {};
  if (::lstat(path_.c_str(), &path_st) != 0 || ::fstat(root_.get(), &dot) != 0) return errLocalCaseUnavailable();
  if (S_ISLNK(path_st.st_mode) || !S_ISDIR(path_st.st_mode) || !S_ISDIR(dot.st_mode)) {
    return errLocalCaseUnavailable();
  }
  if (!SameFile(identity_, path_st) || !SameFile(identity_, dot)) return errLocalCaseUnavailable();
  return Ok();
}

// The path is looked at before and after the open, and both looks must agree with the handle. The
// handle's own stat becomes the identity that later checks compare against.
Result<pinnedDesktopProjectRegistry> openPinnedDesktopProjectRegistry() {
  const std::string path = desktopConfigDir();
  struct stat first {};
  if (::lstat(path.c_str(), &first) != 0 || S_ISLNK(first.st_mode) || !S_ISDIR(first.st_mode)) {
    return errLocalCaseUnavailable();
  }
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return errLocalCaseUnavailable();
  struct stat dot {}, again {};
  if (::fstat(root.get(), &dot) != 0 || ::lstat(path.c_str(), &again) != 0 || S_ISLNK(again.st_mode) ||
      !S_ISDIR(again.st_mode) || !S_ISDIR(dot.st_mode) || !SameFile(dot, first) || !SameFile(dot, again)) {
    return errLocalCaseUnavailable();
  }
  return pinnedDesktopProjectRegistry(path, std::move(root), dot);
}

namespace {

// One read of the file beneath the pinned folder; `replaced` as for the unpinned registry read:
// another regular file took its place meanwhile (our writers replace it whole), so read again.
Result<std::optional<std::string>> ReadPinnedRegistryOnce(const pinnedDesktopProjectRegistry& pinned, bool* replaced) {
  const std::string name(kDesktopProjectsFileName);
  struct stat st {};
  // Only an absent file gives the empty optional, which the loader turns into an empty registry;
  // other failures are errors.
  if (::fstatat(pinned.root(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errLocalCaseUnavailable();
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxDesktopProjectsFileBytes) {
    return errLocalCaseUnavailable();
  }
  // O_NOFOLLOW refuses a link put there since the check, and O_NONBLOCK avoids waiting on a FIFO.
  UniqueFd file(::openat(pinned.root(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return errLocalCaseUnavailable();
  struct stat open_st {};
  if (::fstat(file.get(), &open_st) != 0 || !S_ISREG(open_st.st_mode) || !SameFile(open_st, st)) {
    *replaced = S_ISREG(open_st.st_mode);
    return errLocalCaseUnavailable();
  }
  std::string bytes;
  char buf[65536];
  // Stops one byte past the limit, which is enough to recognise a file that grew after its size
  // was checked.
  while (bytes.size() <= kMaxDesktopProjectsFileBytes) {
    const ssize_t n = ::read(file.get(), buf, std::min(sizeof buf, kMaxDesktopProjectsFileBytes + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errLocalCaseUnavailable();
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (::close(file.release()) != 0 || bytes.size() > kMaxDesktopProjectsFileBytes) return errLocalCaseUnavailable();
  struct stat after {};
  // Size and modification time reveal a rewrite in place, which leaves the inode the same.
  if (::fstatat(pinned.root(), name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(after.st_mode) ||
      !SameFile(after, open_st) || after.st_size != open_st.st_size ||
      after.st_mtim.tv_sec != open_st.st_mtim.tv_sec || after.st_mtim.tv_nsec != open_st.st_mtim.tv_nsec) {
    *replaced = S_ISREG(after.st_mode);
    return errLocalCaseUnavailable();
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

Result<desktopProjectFile> loadPinnedDesktopProjectsFile(const pinnedDesktopProjectRegistry& pinned) {
  VUSK_TRY(pinned.validateCurrentPath());
  constexpr int kAttempts = 8;
  Result<std::optional<std::string>> read = std::optional<std::string>();
  for (int attempt = 1;; ++attempt) {
    bool replaced = false;
    read = ReadPinnedRegistryOnce(pinned, &replaced);
    // Only a replacement is tried again, eight times at most; other errors leave the loop at once.
    if (read.ok() || !replaced || attempt == kAttempts) break;
  }
  if (!read.ok()) return std::move(read).error();
  if (!*read) return desktopProjectFile{};
  const std::string& bytes = **read;
  // The specific load codes are dropped here: a decoding fault and an ambiguous identity both
  // reach the caller as the same error.
  auto decoded = decodeProjectsFileStrict(bytes);
  if (!decoded.ok() || !validateDesktopProjectIdentityAmbiguity(*decoded).ok()) return errLocalCaseUnavailable();
  VUSK_TRY(pinned.validateCurrentPath());
  return normalizeProjectsFile(*decoded);
}

Status savePinnedDesktopProjectsFile(const pinnedDesktopProjectRegistry& pinned, const desktopProjectFile& file) {
  // Checks the registry as given, because the encoder normalizes first, and merging entries of one
  // root would hide differing owners or hidden flags.
  if (!validateDesktopProjectOwnership(file).ok() || !validateDesktopProjectIdentityAmbiguity(file).ok()) {
    return errLocalCaseUnavailable();
  }
  // Also the rules the save itself does not apply (global topics, size): the next strict load
  // would refuse them and every case would become unavailable.
  auto encoded = encodeProjectsFileForSave(file);
  if (!encoded.ok()) return errLocalCaseUnavailable();
  const std::string& bytes = *encoded;
  VUSK_TRY(pinned.validateCurrentPath());
  const std::string tmp = std::string(kTempPrefix) + VUSK_TRY(RandomHex(12));
  // O_EXCL makes the open fail if the name exists, so another writer's temporary file is never
  // overwritten.
  UniqueFd out(::openat(pinned.root(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return SystemError("create " + tmp);
  bool renamed = false;
  // Its destructor removes the temporary file on each early return below. It holds `renamed` by
  // reference, so setting that flag later switches the removal off.
  struct RemoveTemp {
    const pinnedDesktopProjectRegistry& pinned;
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlinkat(pinned.root(), tmp.c_str(), 0);
    }
  } remove_temp{pinned, tmp, renamed};
  // write may take fewer bytes than asked, so the loop continues from what was done.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write " + tmp);
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the rename; otherwise a crash could leave the registry's
  // name on an incomplete file.
  if (::fsync(out.get()) != 0) return SystemError("fsync " + tmp);
  if (::close(out.release()) != 0) return SystemError("close " + tmp);
  // The last check before the registry is replaced; failing here leaves the old one in place.
  VUSK_TRY(pinned.validateCurrentPath());
  const std::string name(kDesktopProjectsFileName);
  if (::renameat(pinned.root(), tmp.c_str(), pinned.root(), name.c_str()) != 0) return SystemError("rename " + tmp);
  // From here on an error no longer means the old registry is still there: the new contents
  // already carry its name.
  renamed = true;
  if (::fchmodat(pinned.root(), name.c_str(), 0600, 0) != 0) return SystemError("chmod " + name);
  // The rename is an entry in the folder, so the folder itself is synced to make it last through a
  // crash.
  UniqueFd dot(::openat(pinned.root(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dot.valid()) return SystemError("open folder");
  if (::fsync(dot.get()) != 0) return SystemError("fsync folder");
  if (::close(dot.release()) != 0) return SystemError("close folder");
  return pinned.validateCurrentPath();
}

}  // namespace vusk::desktop
