// Directory handles with identity checks, and guarded removal. A verified root is a directory
// opened only when its path is canonical (no symbolic link anywhere, absolute) and the handle is
// the directory the path names now; names are then resolved inside the handle, so renaming or
// replacing the directory's path afterwards does not redirect later operations.
// `GuardedRemove` moves a file aside under a random hidden name, verifies that it moved the
// version the session read, and only then deletes it; otherwise it links the file back.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/filecas/filecas.h"

namespace vusk::filecas {

// An open directory; closed when destroyed.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Status Close();

 private:
  int fd_ = -1;
};

// Opens `path` as a handle when it is canonical and still names the directory that was opened.
Result<DirHandle> OpenVerifiedRoot(const std::string& path);

// The identity of the handle's directory, comparable with State::ParentKey.
Result<std::string> RootIdentity(const DirHandle& dir);

// The state of the regular file `name` inside `dir` (Path is the name, ParentKey empty). A name
// at which nothing exists is an error.
Result<State> SnapshotInRoot(const DirHandle& dir, const std::string& name);

// Removes the file at `path` when it is the version the session read.
Status GuardedRemove(const GuardContext& ctx, const std::string& path);

// Hard-links `from` to `to`, both names inside the directory `dir_fd`, failing when `to` exists.
// Every commit that must not replace anything goes through it. Replaceable so that tests can
// stand in for a file system without hard links; returns the previous operation.
using RootLinkFunc = std::function<Status(int dir_fd, const std::string& from,
                                          const std::string& to)>;
RootLinkFunc SetRootLink(RootLinkFunc link);

}  // namespace vusk::filecas
