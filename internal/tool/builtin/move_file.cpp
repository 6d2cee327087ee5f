/*
 * Execute checks the paths, creates the destination's parent and then runs the move inside a guard
 * callback, which receives the recorded file states. moveFileRooted compares those states with the
 * disk, takes the source out of its name and publishes it under the new one, or hands over to
 * MoveOntoSameFile when both paths already name one file. The order matters: directory identity
 * and link support are tested while the source is untouched, and the source's last name is dropped
 * only after the destination exists. The states arrive in the order of the requirements, source
 * first.
 */
#include "internal/tool/builtin/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/filecas/filecas.h"
#include "internal/filecas/root.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/confine.h"
#include "internal/tool/builtin/move_file_rooted.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDescription =
    "Move or rename a file from source_path to destination_path. Creates the destination parent "
    "directory as needed. Use instead of shell mv, Move-Item, or ren for file moves so workspace "
    "confinement and file-edit permissions apply.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"source_path":{"type":"string","description":"Existing file path to move"},"destination_path":{"type":"string","description":"Destination file path; must not already exist"}},"required":["source_path","destination_path"]})json";

struct MoveArgs {
  std::string source;
  std::string destination;
};

// Decodes only; both callers test for empty paths themselves, so an empty string is not an error
// here.
Result<MoveArgs> DecodeMoveArgs(std::string_view args) {
  json::Value obj = VUSK_TRY(ParseArgs(args));
  MoveArgs out;
  VUSK_TRY(ReadString(obj, "source_path", out.source));
  VUSK_TRY(ReadString(obj, "destination_path", out.destination));
  return out;
}

// Returns a view into the argument, so it must not outlive it. For " a.txt\n" the first kept index
// is 1 and the last is 5, giving length 5 - 1 + 1 = 5; input made of blanks alone gives an empty
// view.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Both fields are needed, since inode numbers are unique only within one device.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The destination is another name of the source file: the source's name is dropped once the
// quarantined file has been verified and the destination still names it.
Status MoveOntoSameFile(const filecas::DirHandle& src_dir, const std::string& src_name,
                        const std::string& quarantine, const std::string& destination) {
  struct stat captured {};
  if (fstatat(src_dir.fd(), quarantine.c_str(), &captured, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return fileutil::OsError("lstat", quarantine, err);
  }
  // This stat follows symbolic links. If the destination is merely a link to the source's path, it
  // dangles now that the source has been renamed away, so the check fails and the source is put
  // back instead of losing its only real name.
  struct stat dst {};
  if (stat(destination.c_str(), &dst) != 0 || !SameFile(captured, dst)) {
    Status restore = restoreMoveSource(src_dir, quarantine, src_name);
    return MoveConflict("source or destination changed while preparing the rename (restore: " +
                        (restore.ok() ? std::string("<nil>") : restore.error().Text()) + ")");
  }
  // The file's content survives this removal because the destination was just seen to be another
  // name of the same inode.
  if (unlinkat(src_dir.fd(), quarantine.c_str(), 0) != 0) {
    Error cause = fileutil::OsError("remove", quarantine, errno);
    return Error::WithCause(
        "destination committed but captured source could not be removed (both files may "
        "remain): " + cause.Text(),
        cause);
  }
  return syncBuiltinRoot(src_dir);
}

// Text for the "restore:" part of an error message. The nil marker means the source is back under
// its former name; other text tells why it may still sit under the quarantine name.
std::string RestoreText(const Status& restore) {
  return restore.ok() ? "<nil>" : restore.error().Text();
}

Status moveFileRooted(const std::string& destination, const std::vector<filecas::State>& states,
                      bool same_file) {
  // A same-file move is guarded by the source state alone; any other move also needs states[1] for
  // the destination, which is read below.
  if (states.empty()) return MoveConflict("missing guarded source state");
  if (!same_file && states.size() < 2) return MoveConflict("missing guarded destination state");
  const filecas::State& s = states[0];
  filecas::DirHandle src_dir = VUSK_TRY(filecas::OpenVerifiedRoot(fileutil::Dir(s.Path)));
  // A path can come to name another directory after the state was taken. Comparing identities ties
  // the opened handle to the directory that was recorded, and the later steps on the source go
  // through this handle.
  if (VUSK_TRY(filecas::RootIdentity(src_dir)) != s.ParentKey) {
    return MoveConflict("source parent changed before move");
  }
  const std::string src_name = fileutil::Base(s.Path);

  filecas::DirHandle dst_dir;
  const filecas::State* d = same_file ? nullptr : &states[1];
  if (d != nullptr) {
    dst_dir = VUSK_TRY(filecas::OpenVerifiedRoot(fileutil::Dir(d->Path)));
    if (VUSK_TRY(filecas::RootIdentity(dst_dir)) != d->ParentKey) {
      return MoveConflict("destination parent changed before move");
    }
  }
  // Recovery and publication both depend on hard links; find out before touching the source.
  if (auto probed = probeMoveRootLinks(src_dir); !probed.ok()) {
    return Error::WithCause(
        "cannot safely move on source filesystem without hard-link recovery: " +
            probed.error().Text(),
        probed.error());
  }
  // An empty ParentKey proves nothing about identity, so two empty keys do not count as the same
  // directory and the move takes the copy route.
  const bool same_dir = d != nullptr && !s.ParentKey.empty() && s.ParentKey == d->ParentKey;
  // In the same-directory case the first probe already covers the destination.
  if (d != nullptr && !same_dir) {
    if (auto probed = probeMoveRootLinks(dst_dir); !probed.ok()) {
      return Error::WithCause(
          "cannot safely move on destination filesystem without hard-link publish: " +
              probed.error().Text(),
          probed.error());
    }
  }

  const std::string quarantine = VUSK_TRY(randomRootedName(src_dir, ".halvane-move-source-"));
  // From here until publication the source's own name is free, so another process may find it
  // absent or create something there. Staying within one directory keeps the rename on one file
  // system.
  VUSK_TRY(RenameInRoot(src_dir, src_name, quarantine));
  // For use only before publication. It fails when the former name has been taken meanwhile, and
  // its outcome is added to the error message without hiding the original cause.
  auto restore = [&] { return restoreMoveSource(src_dir, quarantine, src_name); };

  auto captured = filecas::SnapshotInRoot(src_dir, quarantine);
  if (!captured.ok()) {
    Status restored = restore();
    const Error& cause = captured.error();
    return Error::WithCause(std::string(filecas::kVersionConflictCode) +
                                ": verify captured source: " + cause.Text() +
                                " (restore: " + RestoreText(restored) + ")",
                            cause, std::string(filecas::kVersionConflictCode));
  }
  // Verification happens after the rename, on the file actually captured. A file swapped in just
  // before the rename therefore shows up as a different key or version and is put back rather than
  // moved.
  if (captured->Key != s.Key || captured->Version != s.Version) {
    Status restored = restore();
    return MoveConflict("source was replaced before move (restore: " + RestoreText(restored) +
                        ")");
  }
  if (same_file) return MoveOntoSameFile(src_dir, src_name, quarantine, destination);

  const std::string dst_name = fileutil::Base(d->Path);
  if (same_dir) {
    // Linking keeps the inode, so content, owner and mode need no copying. An existing destination
    // name makes the link fail, and the source is restored.
    if (auto linked = rootedLink(src_dir.fd(), quarantine, dst_name); !linked.ok()) {
      Status restored = restore();
      return Error::WithCause("publish destination: " + linked.error().Text() + " (restore: " +
                                  RestoreText(restored) + ")",
                              linked.error());
    }
  } else if (auto copied = copyCapturedToRoot(src_dir, quarantine, dst_dir, dst_name);
             !copied.ok()) {
    Status restored = restore();
    return Error::WithCause("copy destination: " + copied.error().Text() + " (restore: " +
                                RestoreText(restored) + ")",
                            copied.error());
  }
  // The destination is already published, so a failure here is reported without a restore: undoing
  // the move would mean removing a name others may already be using.
  if (unlinkat(src_dir.fd(), quarantine.c_str(), 0) != 0) {
    Error cause = fileutil::OsError("remove", quarantine, errno);
    return Error::WithCause(
        "destination committed but captured source could not be removed (both files may "
        "remain): " + cause.Text(),
        cause);
  }
  // The destination directory is flushed first, so that the new name is requested to disk before
  // the removal of the old one. Within a single directory one flush covers both changes.
  if (!same_dir) VUSK_TRY(syncBuiltinRoot(dst_dir));
  return syncBuiltinRoot(src_dir);
}

class MoveFile final : public tool::Tool, public tool::ArtifactReporter {
 public:
  MoveFile(std::vector<std::string> roots, std::string work_dir)
      : roots_(std::move(roots)), work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "move_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kSchema); }

  // Reports the destination as the one path a move produces, after confining it to the roots. A
  // move onto its own path changes nothing and yields an empty list.
  Result<std::vector<std::string>> ArtifactPaths(std::string_view args) const override {
    MoveArgs a = VUSK_TRY(DecodeMoveArgs(args));
    if (Trim(a.destination).empty()) return Error::New("destination_path is required");
    if (Trim(a.source).empty()) return Error::New("source_path is required");
    const std::string src = resolveIn(work_dir_, a.source);
    const std::string dst = resolveIn(work_dir_, a.destination);
    if (fileutil::CleanPath(src) == fileutil::CleanPath(dst)) return std::vector<std::string>{};
    VUSK_TRY(confine(roots_, dst));
    return std::vector<std::string>{dst};
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto decoded = DecodeMoveArgs(args);
    if (!decoded.ok()) return InvalidArgs(decoded.error());
    const MoveArgs& a = *decoded;
    if (a.source.empty()) return Error::New("source_path is required");
    if (a.destination.empty()) return Error::New("destination_path is required");
    const std::string src = resolveIn(work_dir_, a.source);
    const std::string dst = resolveIn(work_dir_, a.destination);
    VUSK_TRY(confine(roots_, src));
    VUSK_TRY(confine(roots_, dst));

    struct stat src_st {};
    if (stat(src.c_str(), &src_st) != 0) return fileutil::OsError("stat", src, errno);
    if (S_ISDIR(src_st.st_mode)) return Error::New(src + " is a directory; move_file only moves files");
    // Comes after the stat, so a missing source is an error even when both paths are equal.
    if (fileutil::CleanPath(src) == fileutil::CleanPath(dst)) {
      return src + " is already at " + dst + "; no changes made";
    }
    bool same_file = false;
    struct stat dst_st {};
    // Success with another inode means the destination is occupied. Success with the same inode
    // means it is a further name of the source, which is allowed. Of the failures only ENOENT
    // shows a free name; others, such as EACCES, leave the question open and are returned.
    if (stat(dst.c_str(), &dst_st) == 0) {
      if (!SameFile(src_st, dst_st)) return Error::New("destination " + dst + " already exists");
      same_file = true;
    } else if (errno != ENOENT) {
      return fileutil::OsError("stat", dst, errno);
    }

    // Order is a contract with moveFileRooted, which reads the source from states[0] and the
    // destination from states[1].
    std::vector<filecas::Requirement> requirements{{src, true, false}};
    if (!same_file) requirements.push_back({dst, false, true});
    // moveFileRooted opens the destination's parent but does not create it, so it has to exist
    // before the guard runs.
    if (auto made = mkdirParent(roots_, dst); !made.ok()) {
      return Error::Wrap("mkdir parent for " + dst, std::move(made).error());
    }
    const tool::CallContext confined = confinedContext(ctx, roots_);
    const filecas::GuardContext& guard = confined.guard;
    Status moved = filecas::GuardedMutationStates(
        guard, requirements, [&](const std::vector<filecas::State>& states) -> Status {
          // The earlier same-file finding may be stale by the time the callback runs, so it is
          // repeated before anything is renamed.
          if (same_file) {
            struct stat a_st {}, b_st {};
            if (stat(src.c_str(), &a_st) != 0 || stat(dst.c_str(), &b_st) != 0 ||
                !SameFile(a_st, b_st)) {
              return MoveConflict("source or destination changed while preparing the rename");
            }
          }
          VUSK_TRY(filecas::VerifyObserved(guard, src));
          // Without file states nothing here could verify the move; it is refused. The guard
          // supplies states whenever the tool has write roots, and writers without roots may
          // not write at all.
          if (auto done = moveFileRooted(dst, states, same_file); !done.ok()) {
            return Error::WithCause(
                "move " + src + " to " + dst + ": " + done.error().Text(), done.error());
          }
          return Ok();
        });
    if (!moved.ok()) return std::move(moved).error();
    return "moved " + src + " to " + dst;
  }

 private:
  std::vector<std::string> roots_;
  std::string work_dir_;
};

}  // namespace

tool::ToolPtr NewMoveFile() { return MakeMoveFile({}, {}); }

tool::ToolPtr MakeMoveFile(std::vector<std::string> roots, std::string workDir) {
  return std::make_shared<MoveFile>(std::move(roots), std::move(workDir));
}

tool::ToolPtr BindMoveFile(const Workspace& ws, const std::vector<std::string>& roots) {
  return MakeMoveFile(roots, ws.Dir);
}

}  // namespace vusk::builtin
