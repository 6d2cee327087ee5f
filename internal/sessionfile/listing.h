// Listing a session directory for the front ends (newest activity first, with preview, turns,
// scope, workspace and topic), the preview and turn count of a conversation, and the
// cleanup-pending marker that hides a session from every listing while its deletion or clearing
// is in progress, so that a crash half way leaves nothing half-deleted in view.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/message.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::sessionfile {

class Session;

struct SessionOrderInfo {
  std::string Path;
  TimePoint CreatedAt;
  TimePoint LastActivityAt;
  TimePoint ModTime;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  int64_t Turns = 0;
  std::string Preview;
  int64_t SchemaVersion = 0;
};

struct SessionInfo {
  std::string Path;
  TimePoint CreatedAt;
  TimePoint LastActivityAt;
  TimePoint ModTime;
  std::string Preview;
  int64_t Turns = 0;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
};

struct CleanupPendingMeta {
  std::string Operation;  // "clear" or "delete"
  int64_t CreatedAt = 0;  // milliseconds since 1970-01-01 UTC
};

struct CleanupPendingInfo {
  std::string SessionPath;
  std::string MarkerPath;
  CleanupPendingMeta Meta;
};

Result<std::vector<SessionOrderInfo>> ListSessionOrder(const std::string& dir);
// Sessions with at least one user turn; counts missing from old metadata are computed once and
// written back.
Result<std::vector<SessionInfo>> ListSessions(const std::string& dir);

// (preview, user turns): the preview of the first user message whose typed text is not empty,
// cut to 77 characters and "…" when longer than 80.
std::pair<std::string, int64_t> SessionPreviewFromMessages(const std::vector<provider::Message>& messages);
// The same from a session file; unreadable files give ("", 0), a torn tail counts what came before.
std::pair<std::string, int64_t> SessionPreview(const std::string& session_path);

Status MarkCleanupPending(const std::string& session_path, std::string_view operation);
Status ClearCleanupPending(const std::string& session_path);
bool IsCleanupPending(const std::string& session_path);
// A session to resume: refused while a removal of it is still pending, else loaded.
Result<std::shared_ptr<Session>> LoadResumableSession(const std::string& session_path);
bool IsVisibleSession(const std::string& session_path);
// Markers sorted by session path. A damaged marker is left out and, when `damaged` is given,
// reported there as "read cleanup-pending marker <path>: <cause>".
Result<std::vector<CleanupPendingInfo>> ListCleanupPending(const std::string& dir,
                                                           std::vector<vusk::Error>* damaged = nullptr);
using FinishCleanup = std::function<Status(const std::string& session_path, const std::string& marker_path,
                                           const CleanupPendingMeta& meta)>;
// Finishes every interrupted cleanup of `dir`; failures (and damaged markers) are joined, one per
// line, while the others are still finished.
Status ReconcileCleanupPending(const std::string& dir, const FinishCleanup& finish);

namespace detail {
// The session files (".jsonl") of a directory that are visible, with their modification times;
// a missing directory gives none.
Result<std::vector<std::pair<std::string, TimePoint>>> VisibleSessionFiles(const std::string& dir);
}  // namespace detail

}  // namespace vusk::sessionfile
