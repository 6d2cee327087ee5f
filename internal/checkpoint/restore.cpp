#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/base/format.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/owner.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::checkpoint {

namespace fs = std::filesystem;

namespace {

Error LinkRefused(const std::string& shown) {
  return Error::New("checkpoint path " + Quote(shown) + " runs through a symbolic link");
}

// Specific enough that a sweep of the workspace folder never takes a file of the user's.
constexpr std::string_view kRestoreTempPrefix = ".vusk-rewind-";

struct Parent {
  fileutil::UniqueFd dir;
  std::string name;      // of the file inside `dir`
  bool missing = false;  // a folder on the way does not exist (and was not to be created)
};

// The directory that holds `abs`, reached from the root one component at a time without
// following any link; missing folders are created (0755) when `create` is set.
Result<Parent> OpenParentBeneath(const std::string& root, const std::string& abs, const std::string& shown,
                                 bool create) {
  std::string base = root.empty() ? (abs[0] == '/' ? "/" : ".") : root;
  fs::path rel = fs::path(abs).lexically_relative(fs::path(base).lexically_normal());
  fileutil::UniqueFd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fileutil::OsError("open", base, errno);
  std::vector<std::string> parts;
  for (const auto& p : rel) {
    if (!p.empty() && p != ".") parts.push_back(p.string());
  }
  if (parts.empty()) return Error::New("checkpoint path " + Quote(shown) + " names the workspace itself");
  Parent out;
  out.name = parts.back();
  parts.pop_back();
  for (const auto& part : parts) {
    struct stat st {};
    int made_in = -1;
    if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fileutil::OsError("stat", abs, errno);
      if (!create) {
        out.missing = true;
        out.dir = std::move(cur);
        return out;
      }
      if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", abs, errno);
      made_in = cur.get();
    } else if (S_ISLNK(st.st_mode)) {
      return LinkRefused(shown);
    }
    fileutil::UniqueFd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ELOOP ? LinkRefused(shown) : fileutil::OsError("open", abs, errno);
    // A folder made again belongs to whoever owns the folder it was made in, not to a restoring root.
    if (made_in >= 0) {
      struct stat outer {}, made {};
      if (::fstat(made_in, &outer) == 0 && ::fstat(next.get(), &made) == 0) fileutil::KeepOwner(next.get(), made, outer);
      made_in = -1;
    }
    cur = std::move(next);
  }
  out.dir = std::move(cur);
  return out;
}

// The current bytes of a regular file (a FIFO or device is refused, never read).
Result<std::string> ReadAt(int dir, const std::string& name) {
  fileutil::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fileutil::OsError("open", name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("read " + name + ": not a regular file");
  return fileutil::ReadAllCapped(fd.get(), fileutil::kMaxWholeFileBytes, name);
}

// Replaces `name` in `dir` by a flushed temporary file and a rename, keeping its permissions and
// owner; a file that is gone is created with `new_mode`, owned as the folder it lands in (a
// restore run by root leaves no file of root's in the lawyer's folder). The temporary name has
// a fixed short length, so any name the file system accepts can be restored.
Status WriteBeneath(int dir, const std::string& name, const std::string& shown, std::string_view data,
                    mode_t new_mode) {
  struct stat st {};
  mode_t mode = new_mode;
  std::optional<struct stat> owner;
  if (struct stat folder {}; ::fstat(dir, &folder) == 0) owner = folder;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return LinkRefused(shown);
    if (!S_ISREG(st.st_mode)) return Error::New("checkpoint path " + Quote(shown) + " is not a regular file");
    mode = st.st_mode & 07777;
    owner = st;
  }
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return fileutil::OsError("getrandom", shown, errno);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
  std::string tmp = std::string(kRestoreTempPrefix) + hex + ".tmp";
  fileutil::UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileutil::OsError("open", tmp, errno);
  auto fail = [&](Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileutil::OsError("write", shown, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (struct stat made {}; owner && ::fstat(fd.get(), &made) == 0) fileutil::KeepOwner(fd.get(), made, *owner);
  if (::fchmod(fd.get(), mode) != 0) return fail(fileutil::OsError("chmod", shown, errno));
  if (::fsync(fd.get()) != 0) return fail(fileutil::OsError("sync", shown, errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(fileutil::OsError("rename", shown, errno));
  ::fsync(dir);
  return Ok();
}

}  // namespace

RestoreResult Store::RestoreCode(int64_t from_turn) const {
  std::vector<std::string> order;
  std::map<std::string, FileSnap> plan;
  {
    std::lock_guard lock(mu_);
    for (const auto* c : AllLocked()) {
      if (c->Turn < from_turn) continue;
      for (const auto& f : c->Files) {
        if (plan.emplace(f.Path, f).second) order.push_back(f.Path);
      }
    }
  }
  RestoreResult res;
  for (const auto& path : order) {
    const FileSnap& snap = plan.at(path);
    auto abs = SafePath(root_, path);
    if (!abs.ok()) {
      res.error = abs.error();
      continue;
    }
    auto parent = OpenParentBeneath(root_, *abs, path, snap.Content.has_value());
    if (!parent.ok()) {
      res.error = parent.error();
      continue;
    }
    const fileutil::UniqueFd& dir = parent->dir;
    const std::string& name = parent->name;
    fileutil::SweepStaleTempsAt(dir.get(), kRestoreTempPrefix);
    if (snap.Content) {
      encoding::Kind kind = encoding::Kind::UTF8;
      if (snap.Encoding) {
        kind = *snap.Encoding;
      } else if (auto now = ReadAt(dir.get(), name); now.ok()) {
        kind = encoding::Detect(*now);
      }
      auto s = WriteBeneath(dir.get(), name, path, encoding::Encode(*snap.Content, kind), snap.Mode.value_or(0644));
      if (s.ok()) {
        res.written.push_back(path);
      } else {
        res.error = s.error();
      }
      continue;
    }
    if (parent->missing) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) res.error = fileutil::OsError("remove", path, errno);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      res.error = LinkRefused(path);
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno != ENOENT) res.error = fileutil::OsError("remove", path, errno);
      continue;
    }
    res.deleted.push_back(path);
  }
  return res;
}

}  // namespace vusk::checkpoint
