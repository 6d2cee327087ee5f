// Listing stored and live sessions, and deleting a session's files: at once, or after its
// background jobs have stopped, with a marker that lets a later process finish the work.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/acp/service_internal.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/path.h"
#include "internal/sessionfile/listing.h"

namespace vusk::acp {
namespace detail {
namespace {

constexpr std::string_view kMetaSuffix = ".acp.json";
// How long a deletion waits for the cancelled turn: a turn ends at its next step, a tool that
// ignores the cancel is left to the controller's teardown.
constexpr std::chrono::seconds kTurnEndWait{5};

struct Listed {
  std::string id, cwd, title;
  Timestamp updated;
  std::optional<size_t> messages;
};

bool IsRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stored records of the directory's listable sessions, in name order.
Result<std::vector<SessionMeta>> ListMetas(const std::string& dir) {
  std::vector<SessionMeta> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto entries = fileutil::ListDirNoFollow(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.kind != fileutil::EntryKind::kDir && e.name.size() > kMetaSuffix.size() && e.name.ends_with(kMetaSuffix)) {
      names.push_back(e.name);
    }
  }
  for (const std::string& name : names) {
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    const std::string transcript = TranscriptPath(dir, id);
    if (sessionfile::IsCleanupPending(transcript) || !IsRegularNoFollow(transcript)) continue;
    auto meta = LoadMeta(transcript);
    if (!meta.ok() || !*meta) continue;
    SessionMeta m = **meta;
    if (m.SessionID.empty()) m.SessionID = id;
    if (m.Cwd.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

json::Value Encode(const Listed& l) {
  json::Value v = {{"sessionId", l.id}, {"cwd", l.cwd}};
  if (!l.title.empty()) v["title"] = l.title;
  if (!l.updated.IsZero()) v["updatedAt"] = FormatTimestamp(l.updated);
  if (l.messages) v["_meta"] = json::Value{{"messageCount", *l.messages}};
  return v;
}

}  // namespace

Status DeleteSessionFiles(const std::string& conversation_path) {
  return control::RemoveDeletedSession(conversation_path);
}

Result<json::Value> Service::List(std::string_view raw) {
  constexpr std::string_view kMethod = "session/list";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, true));
  const std::string cwd = VUSK_TRY(StringParam(kMethod, p, "cwd"));
  const std::string cursor = VUSK_TRY(StringParam(kMethod, p, "cursor"));
  const std::string filter(TrimSpace(cwd));
  if (!filter.empty() && filter.front() != '/') {
    return NewRPCError(kErrInvalidParams, "session/list: cwd must be an absolute path");
  }
  if (!TrimSpace(cursor).empty()) return NewRPCError(kErrInvalidParams, "session/list: unsupported cursor");

  std::map<std::string, Listed> found;
  if (const std::string dir = SessionDir(); !dir.empty()) {
    auto metas = ListMetas(dir);
    if (!metas.ok()) return NewRPCError(kErrInternal, "session/list: " + metas.error().Text());
    for (const SessionMeta& m : *metas) found[m.SessionID] = {m.SessionID, m.Cwd, m.Title, m.UpdatedAt, {}};
  }
  std::vector<SessionPtr> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) live.push_back(s);
  }
  for (const SessionPtr& s : live) {
    std::lock_guard lock(s->mu);
    Listed l{s->id, s->cwd, s->title, s->updated, {}};
    if (s->ctrl) {
      if (size_t n = s->ctrl->History().size(); n > 0) l.messages = n;
    }
    found[s->id] = std::move(l);
  }
  std::vector<Listed> rows;
  const std::string clean_filter = filter.empty() ? "" : fileutil::CleanPath(filter);
  for (auto& [id, l] : found) {
    if (!clean_filter.empty() && fileutil::CleanPath(l.cwd) != clean_filter) continue;
    rows.push_back(std::move(l));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Listed& a, const Listed& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id < b.id;
  });
  json::Value list = json::Value::array();
  for (const Listed& l : rows) list.push_back(Encode(l));
  return json::Value{{"sessions", std::move(list)}};
}

// The jobs that outlived the deletion's grace get one more grace; a job still running after
// that keeps the files under their marker, and the next start's reconciliation removes them, so
// no job that ignores its cancel holds this thread (and the program's exit) for ever.
void Service::StartDelayedDeletion(std::string path, control::SessionDestroyHandle handle) {
  std::lock_guard lock(mu_);
  deletions_.emplace_back([path = std::move(path), handle = std::move(handle)] {
    jobs::TeardownResult left = handle.Wait ? handle.Wait() : jobs::TeardownResult{};
    if (left.HasTimedOut()) {
      log::Warn("acp", "session delete left to the next start", {{"path", path}, {"jobs", std::to_string(left.TimedOut.size())}});
    } else if (Status st = DeleteSessionFiles(path); !st.ok()) {
      log::Warn("acp", "delayed session delete failed", {{"path", path}, {"err", st.error().Text()}});
    }
    if (handle.Finish) handle.Finish();
  });
}

Result<json::Value> Service::Delete(std::string_view raw) {
  constexpr std::string_view kMethod = "session/delete";
  json::Value p = VUSK_TRY(DecodeParams(kMethod, raw, false));
  const std::string id = VUSK_TRY(StringParam(kMethod, p, "sessionId"));
  VUSK_TRY(ValidateSessionID(kMethod, id));

  IdGuard guard(*this, id);
  std::string path;
  std::optional<control::SessionDestroyHandle> handle;
  bool delayed = false;
  std::optional<Error> marker_failed;
  if (SessionPtr s = Take(id)) {
    // The turn is cancelled and given a short while; the jobs' grace follows.
    s->DeleteAndWaitFor(kTurnEndWait);
    ControllerPtr c;
    {
      std::lock_guard lock(s->mu);
      c = s->ctrl;
      path = s->transcript;
    }
    handle = c->BeginDestroySession(path);
    jobs::TeardownResult left = handle->Wait ? handle->Wait() : jobs::TeardownResult{};
    if (left.HasTimedOut()) {
      delayed = true;
      if (path.empty()) {
        marker_failed = Error::New("session has no conversation file to mark");
      } else if (Status st = sessionfile::MarkCleanupPending(path, "delete"); !st.ok()) {
        marker_failed = st.error();
      }
      StartDelayedDeletion(path, *handle);
    }
    c->CloseAfterDestroy();
  }
  std::optional<control::SessionDeletionLock> held;
  if (path.empty()) {
    if (const std::string dir = SessionDir(); !dir.empty()) path = TranscriptPath(dir, id);
    // Not live here: another agent process may have it open, and would go on writing into
    // removed files. Held until the files are gone.
    if (!path.empty()) {
      auto lock = control::LockSessionForDeletion(path);
      if (!lock.ok()) return NewRPCError(kErrInvalidRequest, "session/delete: " + lock.error().Text());
      held = std::move(*lock);
    }
  }
  if (marker_failed) return NewRPCError(kErrInternal, "session/delete: " + marker_failed->Text());
  if (!delayed && !path.empty()) {
    if (Status st = DeleteSessionFiles(path); !st.ok()) {
      return NewRPCError(kErrInternal, "session/delete: " + st.error().Text());
    }
    if (handle && handle->Finish) handle->Finish();
  }
  return json::Value::object();
}

}  // namespace detail

Status ReconcileCleanupPending(const std::string& dir) { return control::ReconcileCleanupPending(dir); }

}  // namespace vusk::acp
