/*
 * Settles, checks and locks the paths of a domain file and replaces the file atomically.
 * canonicalDomainPath resolves links once, because the later steps refuse them;
 * captureDomainAncestorIdentities then records which directories the path runs through, and
 * preparation and locking compare against that record before they touch anything.
 * acquireMutationLock hands out a descriptor that goes back through releaseDomainFileLock.
 * writeAtomicPrivatePinned works relative to an open handle on the directory, so a path swapped in
 * the meantime cannot redirect the write, and tells through `published` whether the new file is in
 * place.
 */
#include "internal/domainstore/private_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/domainstore/domainstore.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::domainstore {
namespace {

using fileutil::Base;
using fileutil::CleanPath;
using fileutil::Dir;
using fileutil::OsError;

// Atomic because the limit may be read on one thread while a test sets it on another.
std::atomic<size_t> g_size_limit{kMaxDomainBytes};

Error BareErrno(int err) {
  return Error::New(fileutil::ErrnoText(err))
      .WithDetail(std::make_shared<fileutil::OsErrorDetail>(err));
}

// write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the last 6
// and the loop goes on. An interrupted call is repeated with the same view.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return BareErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

// Returns a descriptor the caller must close, or a negative value with errno set. Links are
// refused in every component, not only the last, so callers pass a path that is already resolved.
int OpenWithoutLinks(const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode with EINVAL unless a file may be created, whereas open simply
  // ignores it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Kernels before 5.6 or filters that forbid the call: at least the last component is not
    // followed, and callers compare identities with what they examined.
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  return static_cast<int>(fd);
}

// Changing the mode through a descriptor ties it to the entry that was opened. O_NONBLOCK keeps
// the open from hanging on a FIFO that has no writer.
Status ChmodNoFollow(const std::string& path, mode_t mode) {
  int fd = OpenWithoutLinks(path, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    int rc = fchmod(fd, mode);
    // Saved at once, since close may overwrite errno before the error is built.
    int err = errno;
    close(fd);
    if (rc != 0) return OsError("chmod", path, err);
    return Ok();
  }
  // An entry we may not read (mode 0200, say) is still ours to chmod.
  if (errno != EACCES) return OsError("chmod", path, errno);
  if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return OsError("chmod", path, errno);
  }
  return Ok();
}

size_t DomainSizeLimit() { return g_size_limit.load(); }
void SetDomainSizeLimitForTesting(size_t limit) { g_size_limit.store(limit); }

// Only the directory part is resolved; the file name is appended untouched, so a link standing at
// the target itself is not followed here. With /home/link pointing to /data and nothing below it,
// /home/link/a/b/case.json collects "b" and "a", resolves /home/link and returns
// /data/a/b/case.json.
Result<std::string> canonicalDomainPath(const std::string& path) {
  const std::string name = Base(path);
  std::string existing = Dir(path);
  std::vector<std::string> missing;  // nearest first
  for (;;) {
    struct stat st;
    if (lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      return Error::Wrap("inspect domain ancestor", OsError("lstat", existing, errno));
    }
    std::string parent = Dir(existing);
    // A path that is its own parent is the top, so there is nowhere further to climb.
    if (parent == existing) return Error::New("domain path has no existing ancestor");
    missing.push_back(Base(existing));
    existing = parent;
  }
  char resolved[PATH_MAX];
  if (realpath(existing.c_str(), resolved) == nullptr) {
    return Error::Wrap("resolve domain directory", OsError("lstat", existing, errno));
  }
  struct stat st;
  // The nearest existing entry may be a plain file, under which the missing directories could not
  // be created.
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New("domain ancestor is not a directory");
  }
  std::string out = resolved;
  // The names were collected from the innermost outwards, so they are put back in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out += "/" + *it;
  out += "/" + name;
  return CleanPath(out);
}

// Lists the directory first and the root last: /a/b gives /a/b, /a and /. A link anywhere on the
// way is an error, so `dir` must be a canonical path whose components all exist.
Result<std::vector<domainPathIdentity>> captureDomainAncestorIdentities(const std::string& dir) {
  std::vector<domainPathIdentity> out;
  std::string cur = CleanPath(dir);
  for (;;) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
      return Error::New("domain ancestor is unsafe: " + cur);
    }
    out.push_back({cur, IdentityOf(st)});
    std::string parent = Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return out;
}

// Compares the identity as well as the name, so a directory that was moved away and replaced by
// another of the same name is noticed. An empty list is an error, not a pass: it would otherwise
// prove nothing and still succeed.
Status verifyAncestorIdentities(const std::vector<domainPathIdentity>& ancestors) {
  if (ancestors.empty()) return Error::New("domain ancestor identity is unavailable");
  for (const auto& a : ancestors) {
    struct stat st;
    if (lstat(a.path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
        !a.info.has_value() || !(IdentityOf(st) == *a.info)) {
      return Error::New("domain ancestor changed: " + a.path);
    }
  }
  return Ok();
}

// Creates what is missing from the top down and leaves `dir` itself at mode 0700, even if it
// existed with wider rights. Ancestors that already existed keep their mode.
Status ensurePrivateDomainDirectory(const std::string& dir) {
  std::vector<std::string> missing;  // nearest first
  std::string cur = dir;
  for (;;) {
    struct stat st;
    if (lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error::New("domain directory component is not a regular directory: " + cur);
      }
      break;
    }
    if (errno != ENOENT) {
      return Error::Wrap("inspect domain directory", OsError("lstat", cur, errno));
    }
    std::string parent = Dir(cur);
    if (parent == cur) return Error::New("domain directory has no existing ancestor");
    missing.push_back(cur);
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the same directory between the lstat
    // and the mkdir. The lstat that follows makes sure that what stands there is a directory and
    // not a link.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::Wrap("create domain directory", OsError("mkdir", *it, errno));
    }
    struct stat st;
    if (lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::New("domain directory component is unsafe: " + *it);
    }
  }
  if (auto st = ChmodNoFollow(dir, 0700); !st) {
    return Error::Wrap("secure domain directory", std::move(st).error());
  }
  return Ok();
}

// Ancestors are verified before any directory is created, so nothing is made below a replaced
// parent. A missing target is fine, as it is before the first write; a link or other special file
// is refused.
Status preparePrivatePath(const std::vector<domainPathIdentity>& ancestors,
                          const std::string& path) {
  VUSK_TRY(verifyAncestorIdentities(ancestors));
  VUSK_TRY(ensurePrivateDomainDirectory(Dir(path)));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Error::Wrap("inspect domain target", OsError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::New("domain target is not a regular file");
  return Ok();
}

// On success the caller owns the locked descriptor and ends the lock with releaseDomainFileLock;
// each error path closes it here. The lock file itself stays on disk: removing it would let two
// writers lock different files under one name.
Result<int> acquireMutationLock(const std::vector<domainPathIdentity>& ancestors,
                                const std::string& path) {
  VUSK_TRY(verifyAncestorIdentities(ancestors));
  VUSK_TRY(ensurePrivateDomainDirectory(Dir(path)));
  const std::string lock_path = path + ".lock";
  struct stat before;
  if (lstat(lock_path.c_str(), &before) != 0) {
    if (errno != ENOENT) {
      return Error::Wrap("inspect domain mutation lock", OsError("lstat", lock_path, errno));
    }
  } else if (!S_ISREG(before.st_mode)) {
    return Error::New("domain mutation lock is not a regular file");
  }
  // Opening without links also refuses one planted after the examination above.
  int fd = OpenWithoutLinks(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (fd < 0) return Error::Wrap("open domain mutation lock", OsError("open", lock_path, errno));
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return Error::New("opened domain mutation lock is not a regular file");
  }
  struct stat now;
  // Compares the name with the open descriptor. If the entry was replaced between the two, the
  // lock would be taken on a file that other writers no longer open.
  if (lstat(lock_path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, opened)) {
    close(fd);
    return Error::New("domain mutation lock changed while opening");
  }
  // The mode given to the open counts only when the file is created, and then less the umask; an
  // older lock file is brought to 0600 here.
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    return Error::Wrap("secure domain mutation lock", OsError("chmod", lock_path, err));
  }
  if (auto st = lockDomainFile(fd); !st) {
    close(fd);
    return Error::Wrap("lock domain mutation", std::move(st).error());
  }
  // The wait may have been long, so the name is compared again. A lock on a file no longer
  // reachable by this path keeps out nobody who opens the new one. The ancestors are verified
  // again for the same reason.
  if (lstat(lock_path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !SameFile(now, opened)) {
    releaseDomainFileLock(fd);
    return Error::New("domain mutation lock changed while waiting");
  }
  if (auto st = verifyAncestorIdentities(ancestors); !st) {
    releaseDomainFileLock(fd);
    return std::move(st).error();
  }
  return fd;
}

// Best effort: a directory that cannot be opened is passed over silently, as stale temporary files
// do not affect the domain file.
void sweepDomainTemps(const std::string& dir) {
  int dfd = OpenWithoutLinks(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return;
  fileutil::SweepStaleTempsAt(dfd, kDomainTempPrefix);
  close(dfd);
}

// Takes a negative descriptor as nothing to release. The explicit unlock matters when a forked
// child still holds a copy of the descriptor, since close alone would then leave the lock in
// force. Its result is ignored because the close follows in either case.
void releaseDomainFileLock(int fd) {
  if (fd < 0) return;
  (void)unlockDomainFile(fd);
  close(fd);
}

// `expected` is the identity of the directory `dir`, not of the file. `published` must be read
// even on failure: an error with false means the old file still stands, an error with true means
// the new one has already replaced it.
Status writeAtomicPrivatePinned(const std::string& dir, const std::string& name,
                                const std::optional<FileIdentity>& expected,
                                std::string_view data, bool* published) {
  *published = false;
  // The name is used relative to the directory handle, where a slash or ".." would lead out of the
  // directory that was checked.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      !expected.has_value()) {
    return Error::New("invalid pinned domain target");
  }
  int root = OpenWithoutLinks(dir, O_PATH | O_DIRECTORY);
  if (root < 0) return Error::Wrap("open pinned domain directory", OsError("open", dir, errno));
  // An O_PATH descriptor cannot be given to fsync, so a readable handle is opened from it. Going
  // through "." reaches that same directory without resolving the path again.
  int dfd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    int err = errno;
    close(root);
    return Error::Wrap("open pinned domain directory handle", OsError("open", dir, err));
  }
  auto done = [&](Status st) {
    close(dfd);
    close(root);
    return st;
  };
  struct stat st;
  // From here on all work goes through `dfd`, so a match holds for the rest of the function even
  // if the path is replaced later.
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || !(IdentityOf(st) == *expected)) {
    return done(Error::New("domain parent changed before publish"));
  }
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return done(Error::Wrap("inspect pinned domain target",
                              OsError("fstatat", dir + "/" + name, errno)));
    }
  } else if (!S_ISREG(st.st_mode)) {
    return done(Error::New("domain target is not a regular file"));
  }

  std::string tmp;
  int fd = -1;
  // Each name carries 16 random bytes as 32 hex digits, a byte 0xaf giving "af". O_EXCL refuses an
  // existing entry; only that case draws a new name, up to 32 times, while other errors end at
  // once.
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      return done(Error::Wrap("create domain temp name", BareErrno(errno)));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    tmp = std::string(kDomainTempPrefix);
    for (unsigned char b : bytes) {
      tmp += kHex[b >> 4];
      tmp += kHex[b & 0xf];
    }
    tmp += ".tmp";
    fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return done(Error::Wrap("create domain temp file", OsError("open", dir + "/" + tmp, errno)));
    }
  }
  if (fd < 0) return done(Error::New("create domain temp file: exhausted unique names"));

  // Drops the temporary file and then both directory handles, in that order because unlinkat still
  // needs `dfd`. Callers build `cause` as an argument, so errno is read before the close and
  // unlink here can change it.
  auto discard = [&](const char* what, Error cause, bool still_open) {
    if (still_open) close(fd);
    unlinkat(dfd, tmp.c_str(), 0);
    return done(Error::Wrap(what, std::move(cause)));
  };
  if (fchmod(fd, 0600) != 0) return discard("secure domain temp file", BareErrno(errno), true);
  if (auto w = WriteAll(fd, data); !w) {
    return discard("write domain temp file", std::move(w).error(), true);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the domain's
  // name on a file with missing content.
  if (fsync(fd) != 0) return discard("sync domain temp file", BareErrno(errno), true);
  // `still_open` is false here because Linux frees the descriptor even when close reports an
  // error; a second close could hit a file another thread has just opened.
  if (close(fd) != 0) return discard("close domain temp file", BareErrno(errno), false);
  // Both names lie in the same directory, so the rename is atomic: a reader opening the name gets
  // the whole old file or the whole new one.
  if (renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    return discard("replace domain file", BareErrno(errno), false);
  }
  *published = true;
  // Makes the rename itself durable. A failure is reported without undoing anything, as the new
  // file is already visible under its name.
  if (fsync(dfd) != 0) return done(Error::Wrap("sync domain directory", BareErrno(errno)));
  // Comes last, when this call's own file has already left its temporary name.
  fileutil::SweepStaleTempsAt(dfd, kDomainTempPrefix);
  return done(Ok());
}

}  // namespace vusk::domainstore
