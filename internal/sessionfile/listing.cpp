/*
 * Turns a session folder into sorted listings and keeps the markers that hide sessions whose
 * removal is unfinished. VisibleSessionFiles picks the files, ListSessionOrder adds their stored
 * metadata and sorts, and ListSessions reads conversations only where the stored counts are
 * missing. For removals, MarkCleanupPending writes a marker, and ReconcileCleanupPending later
 * hands each readable one to the caller's finish function. Marking and reconciling share a note on
 * the folder that says no marker is left. It must be cleared before a marker appears and set only
 * after a pass without failures.
 */
#include "internal/sessionfile/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/folder_note.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/handoff.h"
#include "internal/sessionfile/session.h"
#include "internal/store/private_files.h"
#include "internal/store/sidecar.h"

namespace vusk::sessionfile {

namespace fs = std::filesystem;

namespace {

// Has to agree with the names store::SessionCleanupPending gives, because ListCleanupPending cuts
// this suffix off to get back to the session.
constexpr std::string_view kMarkerSuffix = ".cleanup-pending.json";
// The folder's note that its last reconciling left no marker behind, and how long it is trusted.
constexpr std::string_view kReconciledNote = "reconciled";
// The limit matters for a marker that was created without clearing the note: it is found once the
// note has aged past this.
constexpr std::chrono::seconds kReconciledFor = std::chrono::hours(1);

// Follows symbolic links and keeps the fraction of a second, so that sessions written within the
// same second still sort by time.
Result<TimePoint> ModTimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileutil::OsError("stat", path, errno);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Counts decoded characters, not bytes, and notes the byte offset where each begins. With 81
// characters of three bytes, starts[77] is 231, so the first 77 characters are kept whole and the
// ellipsis makes 78. Exactly 80 characters are returned uncut.
std::string CutPreview(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    // Moves on by the width of the decoded character. The loop ends only if that width is at least
    // 1, for malformed bytes too.
    i += DecodeRune(text, i).second;
  }
  if (starts.size() <= 80) return text;
  return text.substr(0, starts[77]) + "\u2026";
}

}  // namespace

std::pair<std::string, int64_t> SessionPreviewFromMessages(const std::vector<provider::Message>& messages) {
  std::string preview;
  int64_t turns = 0;
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleUser) continue;
    // Every user message counts as a turn, even one whose preview text is empty. Such a message
    // only leaves the preview to the next.
    ++turns;
    if (preview.empty()) preview = CutPreview(UserPreviewText(m.Content));
  }
  return {preview, turns};
}

std::pair<std::string, int64_t> SessionPreview(const std::string& session_path) {
  auto text = store::ReadPrivateFile(session_path);
  if (!text.ok()) return {"", 0};
  return SessionPreviewFromMessages(DecodeSessionMessages(*text));
}

namespace detail {

// Gives the files in directory order, which is arbitrary; ListSessionOrder does the sorting.
Result<std::vector<std::pair<std::string, TimePoint>>> VisibleSessionFiles(const std::string& dir) {
  std::vector<std::pair<std::string, TimePoint>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist yet simply has no sessions. Other failures, such as a lack of
    // permission, are returned.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error::New("open " + dir + ": " + ec.message());
  }
  for (const auto& entry : it) {
    std::error_code e2;
    // Only regular files: a FIFO named like a session would block whoever reads it.
    if (!entry.is_regular_file(e2) || entry.path().extension() != ".jsonl") continue;
    std::string path = (fs::path(dir) / entry.path().filename()).string();
    auto mod = ModTimeOf(path);
    // A file that vanishes between the directory read and the stat is left out instead of failing
    // the whole listing.
    if (!mod.ok() || !IsVisibleSession(path)) continue;
    out.emplace_back(std::move(path), *mod);
  }
  return out;
}

}  // namespace detail

// Takes everything from the directory and the sidecars and never opens a conversation, so its cost
// does not grow with the length of the sessions.
Result<std::vector<SessionOrderInfo>> ListSessionOrder(const std::string& dir) {
  std::vector<SessionOrderInfo> out;
  for (auto& [path, mod] : VUSK_TRY(detail::VisibleSessionFiles(dir))) {
    SessionOrderInfo info;
    info.Path = path;
    // The file's time stands in for both; each is replaced on its own when the sidecar holds a
    // value for it.
    info.CreatedAt = info.LastActivityAt = mod;
    info.Scope = "global";
    auto meta = LoadBranchMeta(path);
    // A missing or damaged sidecar leaves the defaults in place, so the session is still listed,
    // with SchemaVersion 0.
    if (meta.ok() && meta->second) {
      const BranchMeta& m = meta->first;
      // Clock arithmetic and ordering need a SystemTime: a year beyond its range saturates.
      if (!m.CreatedAt.IsZero()) info.CreatedAt = m.CreatedAt.ToSystem();
      if (!m.UpdatedAt.IsZero()) info.LastActivityAt = m.UpdatedAt.ToSystem();
      info.Scope = m.DefaultScope();
      info.WorkspaceRoot = m.WorkspaceRoot;
      info.TopicID = m.TopicID;
      info.TopicTitle = m.TopicTitle;
      info.Turns = m.Turns;
      info.Preview = m.Preview;
      info.SchemaVersion = m.SchemaVersion;
    }
    // Reports the last activity, not the time of the file, once the sidecar has an updated_at.
    info.ModTime = info.LastActivityAt;
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const SessionOrderInfo& a, const SessionOrderInfo& b) {
    // Newest first, then by path, so that sessions with equal times do not change places between
    // two listings.
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.Path < b.Path;
  });
  return out;
}

Result<std::vector<SessionInfo>> ListSessions(const std::string& dir) {
  auto order = VUSK_TRY(ListSessionOrder(dir));
  std::vector<SessionInfo> out;
  for (auto& o : order) {
    // Version 0 means that no counts are stored. They are computed from the conversation and
    // saved, and the next listing need not read it. The save passes false so that merely listing
    // does not count as activity and reorder the sessions. Its result is ignored because the list
    // is right without it.
    if (o.SchemaVersion <= 0) {
      auto [preview, turns] = SessionPreview(o.Path);
      o.Preview = preview;
      o.Turns = turns;
      (void)UpdateSessionMeta(o.Path, "", preview, turns, false);
    }
    // Stands after the save, so that a session without user turns is cached too and is not read
    // again each time.
    if (o.Turns < 1) continue;
    out.push_back(SessionInfo{o.Path, o.CreatedAt, o.LastActivityAt, o.ModTime, o.Preview, o.Turns, o.Scope,
                              o.WorkspaceRoot, o.TopicID, o.TopicTitle});
  }
  return out;
}

Status MarkCleanupPending(const std::string& session_path, std::string_view operation) {
  std::string marker = store::SessionCleanupPending(session_path);
  // An empty marker path means there is no session to mark, which counts as done.
  if (marker.empty()) return Ok();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(MetaNow().time_since_epoch()).count();
  json::Value v = {{"operation", std::string(TrimSpace(operation))}, {"createdAt", ms}};
  json::WriteOptions opts;
  opts.indent = "  ";
  // Before the marker exists, so that no start skips reconciling while it stands.
  fileutil::ClearFolderNote(fs::path(marker).parent_path().string(), kReconciledNote);
  return store::ReplacePrivateFile(marker, VUSK_TRY(json::Write(v, opts)), ".cleanup.");
}

Status ClearCleanupPending(const std::string& session_path) {
  std::string marker = store::SessionCleanupPending(session_path);
  if (marker.empty()) return Ok();
  // A marker that is already gone counts as removed, so clearing twice is fine. The folder's note
  // is not set here, since other markers may remain; only a full reconcile can tell.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fileutil::OsError("remove", marker, errno);
  return Ok();
}

// The marker's existence is enough. Its text is not read, so a damaged marker still hides its
// session.
bool IsCleanupPending(const std::string& session_path) {
  std::string marker = store::SessionCleanupPending(session_path);
  struct stat st {};
  return !marker.empty() && ::stat(marker.c_str(), &st) == 0;
}

bool IsVisibleSession(const std::string& session_path) {
  return !TrimSpace(session_path).empty() && !IsCleanupPending(session_path);
}

// Fails only when the folder itself cannot be read; trouble with a single marker goes to damaged,
// if given, and the rest are still listed.
Result<std::vector<CleanupPendingInfo>> ListCleanupPending(const std::string& dir_in, std::vector<vusk::Error>* damaged) {
  std::vector<CleanupPendingInfo> out;
  std::string dir(TrimSpace(dir_in));
  if (dir.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error::New("open " + dir + ": " + ec.message());
  }
  for (const auto& entry : it) {
    std::error_code e2;
    std::string name = entry.path().filename().string();
    // The length is tested first because the subtraction after it would wrap for a shorter name. A
    // name that is only the suffix passes and stands for the session ".jsonl".
    if (entry.is_directory(e2) || name.size() < kMarkerSuffix.size() ||
        name.compare(name.size() - kMarkerSuffix.size(), kMarkerSuffix.size(), kMarkerSuffix) != 0) {
      continue;
    }
    std::string marker = (fs::path(dir) / name).string();
    auto read = store::ReadPrivateFile(marker);
    if (!read.ok()) {
      if (fileutil::ErrnoOf(read.error()) == ENOENT) continue;  // vanished meanwhile
      // Like a damaged one, an unreadable marker (a FIFO, say) must not stop the others.
      if (damaged) damaged->push_back(Error::Wrap("read cleanup-pending marker " + marker, read.error()));
      continue;
    }
    CleanupPendingInfo info;
    info.MarkerPath = marker;
    // For example, a.cleanup-pending.json leads back to a.jsonl in the same folder.
    info.SessionPath = (fs::path(dir) / (name.substr(0, name.size() - kMarkerSuffix.size()) + ".jsonl")).string();
    const std::string& text = *read;
    // A blank marker is valid: the operation stays empty and the time 0, and the cleanup can still
    // be finished.
    if (!TrimSpace(text).empty()) {
      json::ReadOptions opts;
      opts.allow_duplicate_keys = true;
      auto v = json::Parse(text, opts);
      Status decoded = v.ok() ? Ok() : Status(v.error());
      if (v.ok()) {
        try {
          // A value of the wrong type throws further down, and the catch turns either case into an
          // error for this marker alone. Absent or null fields keep their defaults.
          if (!v->is_object()) throw std::runtime_error("json: cannot unmarshal into cleanup marker");
          if (v->contains("operation") && !(*v)["operation"].is_null()) info.Meta.Operation = (*v)["operation"].get<std::string>();
          if (v->contains("createdAt") && !(*v)["createdAt"].is_null()) info.Meta.CreatedAt = (*v)["createdAt"].get<int64_t>();
        } catch (const std::exception& e) {
          decoded = Error::New(e.what());
        }
      }
      if (!decoded.ok()) {
        // One damaged marker must not keep the other interrupted cleanups from finishing.
        if (damaged) damaged->push_back(Error::Wrap("read cleanup-pending marker " + marker, decoded.error()));
        continue;
      }
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const CleanupPendingInfo& a, const CleanupPendingInfo& b) { return a.SessionPath < b.SessionPath; });
  return out;
}

// finish has to remove the marker itself, and must not return Ok while it still stands: after a
// pass without failures the note is set, and later calls return early while it is fresh.
Status ReconcileCleanupPending(const std::string& dir, const FinishCleanup& finish) {
  // A folder whose last reconciling left nothing, and where no clean-up began since (beginning
  // one removes the note), holds no marker: every start of a one-shot run need not read it.
  if (fileutil::FolderNoteFresh(dir, kReconciledNote, kReconciledFor)) return Ok();
  std::vector<vusk::Error> failures;
  // Damaged markers enter failures first, so they lead the joined text, and the first of them
  // becomes the cause.
  auto markers = VUSK_TRY(ListCleanupPending(dir, &failures));
  if (finish) {
    for (const auto& m : markers) {
      auto s = finish(m.SessionPath, m.MarkerPath, m.Meta);
      if (!s.ok()) failures.push_back(Error::Wrap(m.SessionPath, s.error()));
    }
  }
  if (failures.empty()) {
    // Without a finish function, markers that were found are still there, so the note may be set
    // only if there were none.
    if (markers.empty() || finish) fileutil::SetFolderNote(dir, kReconciledNote);
    return Ok();
  }
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "\n";
    text += f.Text();
  }
  return Error::WithCause(text, failures.front());
}

Result<std::shared_ptr<Session>> LoadResumableSession(const std::string& session_path) {
  if (IsCleanupPending(session_path)) return Error::New("session is pending cleanup");
  return LoadSession(session_path);
}

}  // namespace vusk::sessionfile
