// Moving a session with everything that belongs to it into its folder's trash and back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/sessions/sessions.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/jobs/job.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/sidecar.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

// Cuts the six characters of ".jsonl": "s1.jsonl" becomes "s1", while a name without that ending
// comes back unchanged.
std::string Stem(std::string_view path) {
  std::string p(path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p;
}

// An absolute `b` would replace `a` altogether, so the second part has to be relative.
std::string Join(std::string_view a, std::string_view b) { return (fs::path(std::string(a)) / std::string(b)).string(); }

// 0: absent; 1: present (a link counts); an error otherwise.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. A parent that is a plain file gives ENOTDIR, which is returned as an
  // error.
  if (errno == ENOENT) return false;
  return fileutil::OsError("lstat", path, errno);
}

// An existing folder is fine. The mode is set afterwards because creation is subject to the umask;
// a failed chmod is ignored.
Status MakeDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fileutil::OsError("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0755);
  return Ok();
}

// Across devices: files through the job files' copy (flushed, renamed in, then the source
// removed), folders entry by entry, links as links. Nothing is followed.
Status MoveAcross(const std::string& src, const std::string& target) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return fileutil::OsError("lstat", src, errno);
  if (S_ISLNK(st.st_mode)) {
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(src.c_str(), link.data(), link.size());
    if (n < 0) return fileutil::OsError("readlink", src, errno);
    // readlink adds no terminator, so the buffer is cut to the length it returned.
    link.resize(static_cast<size_t>(n));
    int rc;
    do rc = ::symlink(link.c_str(), target.c_str());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fileutil::OsError2("symlink", link, target, errno);
    // The source link goes only once the new one exists, so an earlier failure leaves it in place.
    if (::unlink(src.c_str()) != 0) return fileutil::OsError("unlink", src, errno);
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    // An existing target folder is accepted, which lets an interrupted move be continued into it.
    if (::mkdir(target.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST) {
      return fileutil::OsError("mkdir", target, errno);
    }
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(src.c_str());
      if (!d) return fileutil::OsError("open", src, errno);
      // Names are gathered first because the moves below remove entries from this folder, and
      // whether readdir still reports entries changed during a scan is unspecified. It also means
      // no directory handle stays open during the recursion.
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    for (const std::string& name : names) VUSK_TRY(MoveAcross(Join(src, name), Join(target, name)));
    // rmdir takes only an empty folder, and the loop above returns at the first entry that fails
    // to move.
    if (::rmdir(src.c_str()) != 0) return fileutil::OsError("rmdir", src, errno);
    return Ok();
  }
  if (S_ISREG(st.st_mode)) {
    const std::string from_dir = fs::path(src).parent_path().string();
    const std::string to_dir = fs::path(target).parent_path().string();
    const std::string name = fs::path(src).filename().string();
    if (fs::path(target).filename().string() != name) {
      // The job files' move keeps the name: move under it, then rename within the target folder.
      VUSK_TRY(jobs::MoveArtifactFile(from_dir, name, to_dir, nullptr));
      // Both names are now in one folder, so this rename cannot meet the device boundary again:
      // /a/x to /b/y goes through /b/x.
      if (::rename(Join(to_dir, name).c_str(), target.c_str()) != 0) {
        return fileutil::OsError2("rename", Join(to_dir, name), target, errno);
      }
      return Ok();
    }
    // The permission bits applied afterwards come from the lstat above, since the source is gone
    // by then.
    VUSK_TRY(jobs::MoveArtifactFile(from_dir, name, to_dir, nullptr));
    ::chmod(target.c_str(), st.st_mode & 0777);
    return Ok();
  }
  // FIFOs, sockets and devices end here with the source untouched.
  return Error::New("unsupported file type in rename fallback: " + src);
}

Status WriteTrashMeta(const std::string& entry, const std::string& name) {
  // Milliseconds since the Unix epoch, stored as an integer because trashedSessionDeletedAt
  // accepts no other type.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  json::Value meta = json::Value::object();
  meta["key"] = name;
  meta["deletedAt"] = now;
  return fileutil::AtomicWriteFile(Join(entry, ".trash-meta.json"), meta.dump(2), 0644);
}

// Steps after the checks; also finishes a move a killed process left half done.
Status MoveIntoTrash(const std::string& dir, const std::string& session_path, const std::string& name) {
  // The entry is a folder named like the session file, so s1.jsonl ends up at
  // .trash/s1.jsonl/s1.jsonl. Running this again is harmless: the folder may exist, and sources
  // already moved are skipped.
  const std::string entry = Join(Join(dir, ".trash"), name);
  VUSK_TRY(MakeDir(entry));
  for (const sessionTrashArtifact& a : sessionTrashArtifacts(session_path, name)) {
    VUSK_TRY(movePathIfExists(a.src, Join(entry, a.name)));
  }
  auto subagents = sessionfile::ListSubagentsByParent(dir, sessionfile::BranchID(session_path));
  if (subagents.ok()) {
    // Subagent files get their own subfolder under their plain file names, which is where
    // restoreTrashedSessionFile looks for them.
    const std::string to = Join(entry, "subagents");
    for (const sessionfile::SubagentArtifact& s : *subagents) {
      for (const std::string& p : {s.SessionPath, s.MetaPath, s.AuditPath}) {
        if (!p.empty()) VUSK_TRY(movePathIfExists(p, Join(to, fs::path(p).filename().string())));
      }
    }
  }
  VUSK_TRY(WriteTrashMeta(entry, name));
  // Cleared last: a failed step above returns first and leaves the pending mark for
  // reconcileDesktopCleanupPending to act on.
  return sessionfile::ClearCleanupPending(session_path);
}

}  // namespace

// Pairs each live path with its name inside the trash entry. Trashing moves src to name and
// restoring moves name to src, so an artifact added here is covered both ways, and by
// sessionOwnedArtifactPaths too.
std::vector<sessionTrashArtifact> sessionTrashArtifacts(std::string_view session_path, std::string_view trash_name) {
  // Some suffixes follow the full name and others the stem: s1.jsonl gives s1.jsonl.meta but
  // s1.ckpt.
  const std::string p(session_path), n(trash_name), ps = Stem(p), ns = Stem(n);
  return {
      {p, n},
      {p + ".meta", n + ".meta"},
      {ps + ".goal-state.json", ns + ".goal-state.json"},
      {p + ".telemetry.json", n + ".telemetry.json"},
      {p + ".auditlog", n + ".auditlog"},
      {ps + ".ckpt", ns + ".ckpt"},
      {store::SessionJobsDir(p), ns + ".jobs"},
      {store::SessionSpillDir(p), ns + ".spill"},
  };
}

std::vector<std::string> sessionOwnedArtifactPaths(std::string_view session_path) {
  std::vector<std::string> paths;
  for (const auto& a : sessionTrashArtifacts(session_path, fs::path(std::string(session_path)).filename().string())) {
    // Blank paths are left out because the reconcile step passes each result to RemoveTree.
    if (!TrimSpace(a.src).empty()) paths.push_back(a.src);
  }
  return paths;
}

// A missing source counts as success, which makes a sequence of moves repeatable. A plain rename
// replaces an existing target file, so callers must check for conflicts beforehand.
Status movePathIfExists(const std::string& src, const std::string& target) {
  if (!VUSK_TRY(Exists(src))) return Ok();
  VUSK_TRY(MakeDir(fs::path(target).parent_path().string()));
  if (::rename(src.c_str(), target.c_str()) == 0) return Ok();
  // Only a device boundary leads to the copying move; every other rename error is final.
  if (errno != EXDEV) return fileutil::OsError2("rename", src, target, errno);
  return MoveAcross(src, target);
}

Status validateSessionTrashTarget(std::string_view dir, std::string_view session_path, std::string_view name) {
  if (!VUSK_TRY(Exists(std::string(session_path)))) return Ok();
  const std::string entry = Join(Join(dir, ".trash"), name);
  // Moving into an existing entry would mix the files of two sessions.
  if (VUSK_TRY(Exists(entry))) return Error::New("session already exists in trash: " + std::string(name));
  return Ok();
}

Status trashSessionArtifactsBeforeMove(std::string_view dir, std::string_view session_path, std::string_view name) {
  VUSK_TRY(validateSessionTrashTarget(dir, session_path, name));
  // The validation also passes when the session is absent, so this second check keeps an entry
  // holding only metadata from being created.
  if (!VUSK_TRY(Exists(std::string(session_path)))) return Ok();
  return MoveIntoTrash(std::string(dir), std::string(session_path), std::string(name));
}

std::vector<std::string> listTrashedSessionFiles(std::string_view dir) {
  const std::string trash = Join(dir, ".trash");
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code overload a missing trash folder gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(trash, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory(ec) && !e.is_symlink(ec) && name.ends_with(".jsonl")) names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting keeps the list stable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const std::string path = Join(Join(trash, name), name);
    auto valid = validateTrashedSessionPath(dir, path);
    struct stat st;
    if (valid.ok() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(valid->path);
  }
  return files;
}

// Returns 0 when the time is unknown: the metadata is unreadable or malformed, or deletedAt is
// missing or not an integer.
int64_t trashedSessionDeletedAt(std::string_view trashed_path) {
  const std::string meta = Join(fs::path(std::string(trashed_path)).parent_path().string(), ".trash-meta.json");
  // `.trash` itself may be a link to another volume; the reader still opens only a regular file.
  auto text = fileutil::ReadRegularFile(meta, {.max_bytes = 64 << 10});
  if (!text.ok()) return 0;
  auto parsed = json::Value::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("deletedAt") || !parsed["deletedAt"].is_number_integer()) return 0;
  return parsed["deletedAt"].get<int64_t>();
}

Status restoreTrashedSessionFile(std::string_view dir_in, std::string_view trashed_path) {
  const std::string dir(dir_in);
  ValidTrashedSessionPath valid = VUSK_TRY(validateTrashedSessionPath(dir, trashed_path));
  const std::string live = Join(dir, valid.name);
  // This check and the subagent checks below all run before the first move, so a name conflict
  // leaves the trash entry whole.
  if (VUSK_TRY(Exists(live))) return Error::New("session already exists: " + valid.name);
  VUSK_TRY(MakeDir(dir));
  const std::string subagents = Join(valid.entry, "subagents");
  std::vector<std::string> subagent_files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(subagents, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    if (VUSK_TRY(Exists(Join(Join(dir, "subagents"), name)))) {
      return Error::New("subagent artifact already exists: " + name);
    }
    subagent_files.push_back(name);
  }
  // The list is built for the live path and used in reverse, from the entry back to src.
  for (const sessionTrashArtifact& a : sessionTrashArtifacts(live, valid.name)) {
    VUSK_TRY(movePathIfExists(Join(valid.entry, a.name), a.src));
  }
  for (const std::string& name : subagent_files) {
    VUSK_TRY(movePathIfExists(Join(subagents, name), Join(Join(dir, "subagents"), name)));
  }
  // Reached only when every move succeeded; an earlier failure keeps the remaining files in the
  // trash.
  return fileutil::RemoveTree(valid.entry);
}

Status reconcileDesktopCleanupPending(const std::string& dir) {
  return sessionfile::ReconcileCleanupPending(
      dir, [&dir](const std::string& session_path, const std::string&, const sessionfile::CleanupPendingMeta& meta) -> Status {
        if (TrimSpace(meta.Operation) == "delete") {
          ValidSessionPath valid = VUSK_TRY(validateSessionPath(dir, session_path));
          // Called directly because an interrupted delete may already have created the entry or
          // moved the session file. trashSessionArtifactsBeforeMove would refuse the first and do
          // nothing for the second.
          return MoveIntoTrash(dir, valid.path, valid.name);
        }
        // Any other operation deletes the session's files outright, without the trash, and clears
        // the mark last.
        for (const std::string& p : sessionOwnedArtifactPaths(session_path)) VUSK_TRY(fileutil::RemoveTree(p));
        VUSK_TRY(sessionfile::DeleteSubagentsByParent(dir, sessionfile::BranchID(session_path)));
        return sessionfile::ClearCleanupPending(session_path);
      });
}

}  // namespace vusk::desktop
