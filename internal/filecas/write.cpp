// Guarded writes: a temporary sibling, flushed, then linked (new file) or renamed (existing file)
// into place after a last comparison with the expected state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/sha256.h"
#include "internal/filecas/internal.h"
#include "internal/filecas/root.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/owner.h"
#include "internal/fileutil/write_all.h"

namespace vusk::filecas {
namespace internal {
namespace {

constexpr int kTempAttempts = 16;
// Temporary names are "<prefix><hex>.tmp": those of a writer that died are swept (once old
// enough to be nobody's write in progress) after each commit in their folder.
constexpr std::string_view kTempPrefix = ".halvane-cas-";

// The temporary file of one write: closed on every way out, and its name removed unless the
// commit consumed it.
struct TempFile {
  int dir_fd;
  int fd = -1;
  std::string name;
  bool remove = true;

  ~TempFile() {
    if (fd >= 0) close(fd);
    if (remove && !name.empty()) unlinkat(dir_fd, name.c_str(), 0);
  }
};

Result<uint32_t> ChoosePermissions(const std::string& path, uint32_t perm, const State* expected) {
  uint32_t mode = perm;
  if (expected != nullptr) {
    if (expected->Exists) mode = expected->Mode;
  } else {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
      return fileutil::OsError("stat", path, errno);
    }
  }
  return (mode & 0777) == 0 ? 0644u : (mode & 0777);
}

// A file someone else owns (a case folder shared through its group, a file root edits for a
// user) keeps its owner and group.
void KeepOwner(int temp_fd, int dir_fd, const std::string& base, const struct stat& temp_st) {
  struct stat old {};
  if (fstatat(dir_fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return;
  fileutil::KeepOwner(temp_fd, temp_st, old);
}

// Links the temporary name to the final name; refuses when the final name exists.
Status CommitByLink(TempFile& temp, const std::string& base, const std::string& path) {
  Status linked = RootLink(temp.dir_fd, temp.name, base);
  if (!linked.ok()) {
    if (fileutil::ErrnoOf(linked.error()) == EEXIST) {
      return Refusal(kExpectedAbsentCode, path + " was created concurrently");
    }
    return linked;
  }
  if (unlinkat(temp.dir_fd, temp.name.c_str(), 0) != 0) {
    // The new content is in place; the destructor tries the removal once more.
    return Error::Wrap("commit " + path + " but remove temporary link",
                       fileutil::OsError("remove", temp.name, errno));
  }
  temp.remove = false;
  return Ok();
}

}  // namespace

Status SyncRoot(int dir_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", ".", errno);
  if (fsync(fd) != 0) {
    int err = errno;
    // Some file systems cannot flush a directory; that is not a failure of the write.
    if (err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP) {
      close(fd);
      return fileutil::OsError("sync", ".", err);
    }
  }
  if (close(fd) != 0) return fileutil::OsError("close", ".", errno);
  return Ok();
}

// Replaces `path` (canonical) with `bytes`; with `expected`, only while the path still holds
// that state. Returns the committed state.
Result<State> AtomicWrite(const std::string& path, std::string_view bytes, uint32_t perm,
                          const State* expected) {
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return fileutil::OsError("open", dir, errno);
  DirHandle handle(dir_fd);

  TempFile temp{dir_fd};
  for (int attempt = 0; attempt < kTempAttempts && temp.fd < 0; ++attempt) {
    std::string name = std::string(kTempPrefix) + VUSK_TRY(RandomHex()) + ".tmp";
    int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      temp.fd = fd;
      temp.name = std::move(name);
    } else if (errno != EEXIST) {
      return fileutil::OsError("open", dir + "/" + name, errno);
    }
  }
  if (temp.fd < 0) return Error::New("create collision-safe temporary file in " + dir);
  struct stat temp_st {};
  if (fstat(temp.fd, &temp_st) != 0) {
    int err = errno;
    temp.remove = false;  // an unidentified temporary file is only closed
    return fileutil::OsError("stat", temp.name, err);
  }

  // The directory the commit happens in is the handle's; a path lookup could meet another one
  // if a component was swapped for a link and back.
  const std::string parent_key = VUSK_TRY(filecas::RootIdentity(handle));
  if (expected != nullptr && expected->ParentKey != parent_key) {
    return Refusal(kVersionConflictCode, "parent directory changed while preparing " + path);
  }

  const uint32_t mode = VUSK_TRY(ChoosePermissions(path, perm, expected));
  KeepOwner(temp.fd, dir_fd, base, temp_st);
  if (fchmod(temp.fd, mode) != 0) return fileutil::OsError("chmod", temp.name, errno);
  VUSK_TRY(fileutil::WriteAll(temp.fd, bytes, temp.name));
  if (fsync(temp.fd) != 0) return fileutil::OsError("sync", temp.name, errno);
  struct stat written {};
  if (fstat(temp.fd, &written) != 0) return fileutil::OsError("stat", temp.name, errno);
  int fd = std::exchange(temp.fd, -1);
  if (close(fd) != 0) return fileutil::OsError("close", temp.name, errno);

  State committed;
  committed.Key = FileIdentity(temp_st);
  committed.Path = path;
  committed.ParentKey = parent_key;
  committed.Exists = true;
  committed.Version = VersionString(Sha256Hex(bytes), written);
  committed.Mode = written.st_mode & 0777;

  if (expected != nullptr) {
    State now = VUSK_TRY(Snapshot(path));
    if (!Equal(now, *expected)) {
      auto code = (!expected->Exists && now.Exists) ? kExpectedAbsentCode : kVersionConflictCode;
      return Refusal(code, path + " changed while the replacement was being prepared");
    }
  }

  if (expected != nullptr && !expected->Exists) {
    VUSK_TRY(CommitByLink(temp, base, path));
  } else {
    struct stat existing {};
    if (fstatat(dir_fd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (renameat(dir_fd, temp.name.c_str(), dir_fd, base.c_str()) != 0) {
        return fileutil::OsError2("rename", temp.name, base, errno);
      }
      temp.remove = false;
    } else if (errno == ENOENT) {
      VUSK_TRY(CommitByLink(temp, base, path));
    } else {
      return fileutil::OsError("lstat", path, errno);
    }
  }
  VUSK_TRY(SyncRoot(dir_fd));
  fileutil::SweepStaleTempsAt(dir_fd, kTempPrefix);
  return committed;
}

}  // namespace internal

Status GuardedWrite(const GuardContext& ctx, const std::string& path, std::string_view bytes,
                    uint32_t perm) {
  std::optional<State> committed;
  VUSK_TRY(internal::GuardedMutation(
      ctx, {Requirement{path, false, false}}, [&](const std::vector<State>& states) -> Status {
        if (!states.empty()) {
          committed = VUSK_TRY(internal::AtomicWrite(states[0].Path, bytes, perm, &states[0]));
        } else {
          const std::string canonical = VUSK_TRY(internal::CanonicalPath(path));
          committed = VUSK_TRY(internal::AtomicWrite(canonical, bytes, perm, nullptr));
        }
        return Ok();
      }));
  if (committed) Observe(ctx, *committed);
  return Ok();
}

}  // namespace vusk::filecas
