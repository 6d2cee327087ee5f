// The steps of a guarded move inside verified directory handles.
#include "internal/tool/builtin/move_file_rooted.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/random.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/owner.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/move_file.h"

namespace vusk::builtin {
namespace {

// Bounds both name searches in this file, so that persistent collisions end in an error and not an
// endless loop.
constexpr int kNameAttempts = 16;

Status DefaultRootedLink(int dir_fd, const std::string& from, const std::string& to) {
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) {
    return fileutil::OsError2("link", from, to, errno);
  }
  return Ok();
}

std::mutex link_mu;  // guards link_func
RootedLinkFunc& LinkFunc() {
  // Allocated once and never destroyed, so a link made during program exit still finds a live
  // function object.
  static RootedLinkFunc* func = new RootedLinkFunc(&DefaultRootedLink);
  return *func;
}

Result<std::string> RandomHex() { return vusk::RandomHex(12); }

Status Unlink(int dir_fd, const std::string& name) {
  if (unlinkat(dir_fd, name.c_str(), 0) != 0) return fileutil::OsError("remove", name, errno);
  return Ok();
}

// Creates a new file `name` in `dir_fd` exclusively with mode 0600.
Result<int> CreateExclusive(int dir_fd, const std::string& name) {
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileutil::OsError("open", name, errno);
  return fd;
}

}  // namespace

Status rootedLink(int dir_fd, const std::string& from, const std::string& to) {
  // The function is copied under the lock and called after its release. Calling it with the mutex
  // held would deadlock a replacement that itself calls SetRootedLink.
  RootedLinkFunc func;
  {
    std::lock_guard lock(link_mu);
    func = LinkFunc();
  }
  return func(dir_fd, from, to);
}

RootedLinkFunc SetRootedLink(RootedLinkFunc link) {
  std::lock_guard lock(link_mu);
  RootedLinkFunc previous = std::move(LinkFunc());
  // An empty function reinstates the default link, so rootedLink always has something callable.
  LinkFunc() = link ? std::move(link) : RootedLinkFunc(&DefaultRootedLink);
  return previous;
}

Status RenameInRoot(const filecas::DirHandle& dir, const std::string& from, const std::string& to) {
  // A plain rename would silently replace an existing target; RENAME_NOREPLACE makes it fail with
  // EEXIST.
  if (renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0) {
    return fileutil::OsError2("rename", from, to, errno);
  }
  return Ok();
}

Error MoveConflict(std::string_view sentence) {
  return Error::New(std::string(filecas::kVersionConflictCode) + ": " + std::string(sentence),
                    std::string(filecas::kVersionConflictCode));
}

// The name is only seen to be free, not reserved. Callers must therefore use it with an operation
// that refuses an existing name, as the exclusive create, the no-replace rename and the link do.
Result<std::string> randomRootedName(const filecas::DirHandle& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + VUSK_TRY(RandomHex());
    struct stat st {};
    // Without following links, a dangling symbolic link also counts as a taken name.
    if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) return name;
    return fileutil::OsError("lstat", name, errno);
  }
  return Error::New("could not allocate rooted temporary name");
}

// Tries a real link between two throwaway names. It goes through rootedLink, so a replacement set
// by SetRootedLink also sees these probe links before the one that publishes.
Status probeMoveRootLinks(const filecas::DirHandle& dir) {
  const std::string probe = VUSK_TRY(randomRootedName(dir, ".halvane-link-probe-"));
  int fd = VUSK_TRY(CreateExclusive(dir.fd(), probe));
  close(fd);
  Status result = Ok();
  auto target = randomRootedName(dir, ".halvane-link-probe-target-");
  if (!target.ok()) {
    result = std::move(target).error();
  } else if (auto linked = rootedLink(dir.fd(), probe, *target); !linked.ok()) {
    result = std::move(linked);
  } else if (auto removed = Unlink(dir.fd(), *target); !removed.ok()) {
    result = std::move(removed);
  }
  // The probe file is removed whether or not the link worked; an earlier error takes precedence
  // over a failure to remove it.
  Status removed = Unlink(dir.fd(), probe);
  if (!result.ok()) return result;
  return removed;
}

Status restoreMoveSource(const filecas::DirHandle& dir, const std::string& quarantine,
                         const std::string& former) {
  // Linking comes first so that the file has a name at each moment. If the former name is taken,
  // the function returns here and the content stays reachable under the quarantine name.
  VUSK_TRY(rootedLink(dir.fd(), quarantine, former));
  return Unlink(dir.fd(), quarantine);
}

Status syncBuiltinRoot(const filecas::DirHandle& dir) {
  int fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", ".", errno);
  if (fsync(fd) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    close(fd);
    // File systems that cannot flush a directory have nothing to flush.
    if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) return Ok();
    return fileutil::OsError("sync", ".", err);
  }
  if (close(fd) != 0) return fileutil::OsError("close", ".", errno);
  return Ok();
}

Status copyCapturedToRoot(const filecas::DirHandle& src, const std::string& quarantine,
                          const filecas::DirHandle& dst, const std::string& base) {
  int in = openat(src.fd(), quarantine.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fileutil::OsError("open", quarantine, errno);
  struct stat st {};
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    return fileutil::OsError("stat", quarantine, err);
  }
  // Checked on the open descriptor, so the answer concerns the very file that is read below.
  if (!S_ISREG(st.st_mode)) {
    close(in);
    return Error::New("captured move source is not a regular file");
  }
  std::string tmp;
  int out = -1;
  for (int attempt = 0; attempt < kNameAttempts && out < 0; ++attempt) {
    auto hex = RandomHex();
    if (!hex.ok()) {
      close(in);
      return std::move(hex).error();
    }
    tmp = ".halvane-move-" + *hex;
    // O_EXCL makes creation itself the reservation of the name. EEXIST leads to another random
    // name; other errors would not be cured by one and end the copy.
    out = openat(dst.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) {
      int err = errno;
      close(in);
      return fileutil::OsError("open", tmp, err);
    }
  }
  if (out < 0) {
    close(in);
    return Error::New("could not allocate destination temporary file");
  }
  // For failures up to the closing of the temporary file. The error is built by the caller before
  // this body runs, so the cleanup calls cannot disturb its errno.
  auto fail = [&](Error err) -> Status {
    if (out >= 0) close(out);
    close(in);
    unlinkat(dst.fd(), tmp.c_str(), 0);
    return err;
  };
  if (struct stat made {}; fstat(out, &made) == 0) fileutil::KeepOwner(out, made, st);
  // Only the nine permission bits are carried over, so 04755 becomes 0755. A read-only mode such
  // as 0444 does not stop the writes below, because the descriptor is already open for writing.
  if (fchmod(out, st.st_mode & 0777) != 0) return fail(fileutil::OsError("chmod", tmp, errno));
  char buf[65536];
  while (true) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileutil::OsError("read", quarantine, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      // write may accept less than asked: if 40000 of 65536 bytes are taken, the next round sends
      // the remaining 25536 from offset 40000.
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fileutil::OsError("write", tmp, errno));
      }
      off += w;
    }
  }
  // The data is flushed before the final name exists, so a crash should not leave that name on a
  // file whose content was never written out.
  if (fsync(out) != 0) return fail(fileutil::OsError("sync", tmp, errno));
  int closed = close(out);
  // Keeps fail from closing the descriptor a second time, even when close reported an error.
  out = -1;
  if (closed != 0) return fail(fileutil::OsError("close", tmp, errno));
  close(in);
  in = -1;
  // Publication happens in one step: the final name appears on a complete file or not at all, and
  // a name already in use makes it fail.
  if (auto linked = rootedLink(dst.fd(), tmp, base); !linked.ok()) {
    unlinkat(dst.fd(), tmp.c_str(), 0);
    return linked;
  }
  // The file is already visible as base, so the error says the destination is committed.
  if (auto removed = Unlink(dst.fd(), tmp); !removed.ok()) {
    return Error::WithCause(
        "destination committed but temporary link could not be removed: " +
            removed.error().Text(),
        removed.error());
  }
  return Ok();
}

}  // namespace vusk::builtin
