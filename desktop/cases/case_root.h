// The pinned case root: a registered case folder held open as a directory handle whose device
// and inode were captured when it was opened. Every case store reaches files inside a case only
// relative to such a handle and checks that the path still names the folder it holds, so a case
// folder moved, swapped for another folder or turned into a symbolic link meanwhile stops the
// operation instead of reading or writing somewhere else. Private material folders are created
// one level at a time (mode 0700, never through a link) and every change of a folder is flushed.
//
//   auto pinned = VUSK_TRY(desktop::openValidatedCaseMaterialRoot(root));   // registered case
//   VUSK_TRY(pinned.validateCurrentPath());                                  // before each write
//   auto dir = VUSK_TRY(desktop::ensurePinnedCaseMaterialDirectory(pinned.root(), pinned.path(), "",
//                                                                   "案件材料", "案件材料", {}));
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

// Optional callbacks of the material writers; an unset one does nothing. The text extraction
// callback belongs to the importer and is declared there.
struct caseMaterialImportHooks {
  std::function<void()> afterSourceValidated;
  // Asked before every change on disk (the owned-project re-check of the bound methods).
  std::function<Status()> authorizeMutation;
  std::function<Status(std::string_view kind)> beforeArtifactWrite;
  std::function<Status(std::string_view label)> beforeDirectorySync;
  std::function<Status(std::string_view transaction_id)> beforeTransactionFinish;
  std::function<Status(std::string_view kind)> beforeRollbackRemove;

  Status authorize() const { return authorizeMutation ? authorizeMutation() : Ok(); }
};

class pinnedCaseMaterialRoot {
 public:
  pinnedCaseMaterialRoot() = default;
  pinnedCaseMaterialRoot(std::string path, fileutil::UniqueFd root, const struct stat& identity)
      : path_(std::move(path)), root_(std::move(root)), identity_(identity), has_identity_(true) {}

  // The folder's real path (links resolved, cleaned).
  const std::string& path() const { return path_; }
  int root() const { return root_.get(); }
  const struct stat& identity() const { return identity_; }
  bool valid() const { return root_.valid() && has_identity_; }
  // The handle and the path still name the same real folder, which is not a link.
  Status validateCurrentPath() const;
  // Idempotent.
  void close() {
    root_ = fileutil::UniqueFd();
    has_identity_ = false;
  }
  fileutil::UniqueFd releaseRoot() {
    has_identity_ = false;
    return std::move(root_);
  }

 private:
  std::string path_;
  fileutil::UniqueFd root_;
  struct stat identity_ {};
  bool has_identity_ = false;
};

// Same device and inode; times, sizes and modes are not compared.
inline bool sameCaseDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<pinnedCaseMaterialRoot> pinCaseMaterialRoot(std::string_view path);
// Pins the folder and requires a registry entry naming the same folder (by identity, so a
// registered folder reached through a link is the same case).
Result<pinnedCaseMaterialRoot> openValidatedCaseMaterialRoot(std::string_view path);
// The pinned real path of a registered case folder.
Result<std::string> validateCaseMaterialRoot(std::string_view path);
// Only the handle; no registry check.
Result<fileutil::UniqueFd> openPinnedCaseMaterialRoot(std::string_view path);

// Equal after lexical cleaning; no file-system access.
bool sameMaterialPath(std::string_view a, std::string_view b);
// Equal after resolving every link of each; false when either cannot be resolved.
bool sameResolvedMaterialPath(std::string_view a, std::string_view b);
// The cleaned path of `target` relative to `root`, strictly inside it.
Result<std::string> caseMaterialRelativePath(std::string_view root, std::string_view target);

struct pinnedCaseMaterialDirectory {
  std::string relativePath;  // below the case root, joined with '/'
  std::string absolutePath;
  fileutil::UniqueFd handle;  // owned by the caller
};
// Makes sure `name` exists below the parent handle as a private real folder (mode 0700).
Result<pinnedCaseMaterialDirectory> ensurePinnedCaseMaterialDirectory(
    int parent, std::string_view parent_path, std::string_view parent_relative, std::string_view name,
    std::string_view label, const caseMaterialImportHooks& hooks);
// Flushes the folder so that entries created, moved or removed in it are durable.
Status syncCaseMaterialDirectory(int dir, std::string_view label, const caseMaterialImportHooks& hooks);
// Creates or checks the chain of folders below the case folder; returns the folder as given
// (cleaned, links not resolved) joined with the chain.
Result<std::string> ensureCaseMaterialDirectories(std::string_view folder,
                                                  const std::vector<std::string>& names);

}  // namespace vusk::desktop
