// Guarded removal: quarantine under a random name, verify, then delete or link back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/filecas/internal.h"
#include "internal/filecas/root.h"
#include "internal/fileutil/oserror.h"

namespace vusk::filecas {
namespace {

using internal::Refusal;

constexpr int kNameAttempts = 16;

// The name is free only at the moment of the check. Users of the result therefore create it with
// O_EXCL, a hard link or RENAME_NOREPLACE, all of which fail if someone takes the name in between.
Result<std::string> RandomSiblingName(const DirHandle& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + VUSK_TRY(internal::RandomHex());
    struct stat st {};
    // Not following links makes a dangling symbolic link count as a taken name.
    if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) return name;
    return fileutil::OsError("lstat", name, errno);
  }
  return Error::New("could not allocate quarantine name");
}

// Proves that the directory supports hard links before anything is moved: a removal that finds
// the wrong file must be able to put it back without replacing anything.
Status ProbeRootHardLinks(const DirHandle& dir) {
  const std::string first = VUSK_TRY(RandomSiblingName(dir, ".halvane-link-probe-"));
  int fd = openat(dir.fd(), first.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  if (fd < 0) return fileutil::OsError("open", first, errno);
  Status result = Ok();
  if (close(fd) != 0) result = fileutil::OsError("close", first, errno);
  if (result.ok()) {
    auto second = RandomSiblingName(dir, ".halvane-link-probe-target-");
    if (!second.ok()) {
      result = std::move(second).error();
    } else {
      result = internal::RootLink(dir.fd(), first, *second);
      // Only a link that succeeded is removed here; after a failure the second name is not ours.
      if (result.ok()) unlinkat(dir.fd(), second->c_str(), 0);
    }
  }
  unlinkat(dir.fd(), first.c_str(), 0);
  return result;
}

// Links first and unlinks second, so the file has at least one name throughout. If `name` has been
// taken again, the link fails and the file stays under its quarantine name.
Status RestoreRootedNoReplace(const DirHandle& dir, const std::string& quarantine,
                              const std::string& name) {
  VUSK_TRY(internal::RootLink(dir.fd(), quarantine, name));
  if (unlinkat(dir.fd(), quarantine.c_str(), 0) != 0) {
    return fileutil::OsError("remove", quarantine, errno);
  }
  return Ok();
}

std::string RestoreText(const Status& restore) {
  return restore.ok() ? "<nil>" : restore.error().Text();
}

// Renames without replacing what may have appeared under the new name meanwhile.
Status RenameNoReplace(const DirHandle& dir, const std::string& from, const std::string& to) {
  if (renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  return fileutil::OsError2("rename", from, to, errno);
}

}  // namespace

// Runs inside GuardedMutation, which supplies the state to compare with. The order is: verify the
// directory, probe hard links, rename aside, snapshot, compare, delete. Checking after the rename
// means the file checked is the one deleted, whatever happens to the old name.
Status GuardedRemove(const GuardContext& ctx, const std::string& path) {
  State removed;
  VUSK_TRY(internal::GuardedMutation(
      ctx, {Requirement{path, true, false}}, [&](const std::vector<State>& states) -> Status {
        const State* state = states.empty() ? nullptr : &states[0];
        const std::string target = state ? state->Path : path;
        std::string absent_key;
        // Built from the parent's identity and the folded name, without looking at the target
        // itself, so it can be computed while the file still exists: `Note.md` gives
        // `absent:file:<dev>:<ino>:note.md`.
        if (state) absent_key = VUSK_TRY(internal::AbsentIdentity(target));
        const std::string dir_path = internal::Dir(target);
        const std::string name = internal::Base(target);

        DirHandle dir = VUSK_TRY(OpenVerifiedRoot(dir_path));
        // The handle proves what the path names now; this ties it to the parent directory recorded
        // in the state.
        if (state && VUSK_TRY(internal::DirectoryIdentity(dir_path)) != state->ParentKey) {
          return Refusal(kVersionConflictCode, "parent directory changed before removing " + path);
        }
        VUSK_TRY_CTX(ProbeRootHardLinks(dir),
                     "cannot safely remove on a filesystem without hard-link recovery");

        const std::string quarantine = VUSK_TRY(RandomSiblingName(dir, ".halvane-remove-"));
        VUSK_TRY(RenameNoReplace(dir, name, quarantine));

        // The snapshot does not follow links, so a symbolic link swapped in under the name fails
        // here and is put back.
        auto captured = SnapshotInRoot(dir, quarantine);
        if (!captured.ok()) {
          Status restore = RestoreRootedNoReplace(dir, quarantine, name);
          const Error& cause = captured.error();
          return Error::WithCause(std::string(kVersionConflictCode) + ": verify captured removal: " +
                                      cause.Text() + " (restore: " + RestoreText(restore) + ")",
                                  cause, std::string(kVersionConflictCode));
        }
        // Equal ignores Path, which is now the quarantine name. The rename keeps inode, size, mode
        // and modification time, so an untouched file still matches.
        if (state && !(state->Exists && Equal(*captured, *state))) {
          Status restore = RestoreRootedNoReplace(dir, quarantine, name);
          return Refusal(kVersionConflictCode, path + " was replaced before removal (restore: " +
                                                   RestoreText(restore) + ")");
        }
        if (unlinkat(dir.fd(), quarantine.c_str(), 0) != 0) {
          return fileutil::OsError("remove", quarantine, errno);
        }
        if (state) {
          removed.Key = absent_key;
          removed.Path = target;
        }
        return Ok();
      }));
  // Key stays empty when there was no state, and then nothing is recorded. Otherwise the path is
  // remembered as absent.
  if (!removed.Key.empty()) Observe(ctx, removed);
  return Ok();
}

}  // namespace vusk::filecas
