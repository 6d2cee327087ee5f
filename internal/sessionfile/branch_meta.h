// The branch metadata sidecar of a session ("<session>.jsonl.meta"): what the conversation is
// (branch identity and name, where it was forked from, scope, workspace, topic, model) and a
// cached preview and turn count for fast listing. Written whole through a private temporary file
// and a rename; read leniently, a missing sidecar being normal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/private_files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::sessionfile {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t BranchMetaCountsVersion = 1;
// What a sidecar may take on disk: its texts are a name, a topic title, a folder path, a model
// and a short preview, each far below this.
inline constexpr size_t kMaxBranchMetaBytes = size_t{1} << 20;

struct BranchMeta {
  std::string ID;
  std::string Name;
  std::string ParentID;
  int64_t ForkTurn = 0;
  int64_t ForkMessageIndex = 0;
  // Any year the sidecar names, written back as read; the zero time means not set.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string Model;
  int64_t SchemaVersion = 0;
  int64_t Turns = 0;
  std::string Preview;

  // "project" when Scope is exactly "project", else "global".
  std::string DefaultScope() const;
};

struct BranchInfo {
  BranchMeta Meta;
  std::string Path;
  TimePoint ModTime;
  std::string Preview;  // computed from the session file
  int64_t Turns = 0;
  std::string DefaultScope() const { return Meta.DefaultScope(); }
};

json::Value BranchMetaToJSON(const BranchMeta& meta);
Result<BranchMeta> BranchMetaFromJSON(std::string_view text);

// The base name of the path without its last extension; "" for an empty path.
std::string BranchID(std::string_view session_path);

// (meta, exists). A missing or empty sidecar or an empty path: exists false, no error.
Result<std::pair<BranchMeta, bool>> LoadBranchMeta(const std::string& session_path);
// Fills the identifier and missing times, and sets UpdatedAt to now when `touch` is set.
Status SaveBranchMeta(const std::string& session_path, BranchMeta meta, bool touch,
                      store::Durability durability = store::Durability::kPowerCut);
// The sidecar, created from the session file's modification time when missing.
Result<BranchMeta> EnsureBranchMeta(const std::string& session_path);
// The sidecar as it stands (or as EnsureBranchMeta starts it), changed by `change` and saved,
// all under the session folder's exclusive lock: the desktop and the `vusk serve` child it runs
// both change one session's sidecar, and an unlocked read-change-write of one would drop what
// the other wrote in between. The lock is waited for at most the domain lock wait.
Result<BranchMeta> UpdateBranchMeta(const std::string& session_path, const std::function<void(BranchMeta&)>& change,
                                    bool touch, store::Durability durability = store::Durability::kPowerCut);
// As UpdateBranchMeta, but `change` says whether there is anything to save (false leaves the
// sidecar as it is, also when it does not exist yet). (meta as it now stands, saved).
Result<std::pair<BranchMeta, bool>> UpdateBranchMetaIf(
    const std::string& session_path, const std::function<bool(BranchMeta&)>& change, bool touch,
    store::Durability durability = store::Durability::kPowerCut);
// Records model (when not blank), preview and turn count, and marks the counts as maintained.
// All of it can be derived from the session file again, so it is written without flushes
// before every request; a sidecar a power cut left empty reads as missing.
Status UpdateSessionMeta(const std::string& session_path, std::string_view model, std::string_view preview,
                         int64_t turns, bool mark_activity);
// The recorded model, when the sidecar holds a non-blank one.
std::optional<std::string> LoadSessionModel(const std::string& session_path);
// The visible sessions of a directory that hold a user message, by creation time then ID.
Result<std::vector<BranchInfo>> ListBranches(const std::string& dir);

// The clock of the functions above (tests replace it); returns the previous one.
using Clock = std::function<TimePoint()>;
Clock SetMetaClock(Clock clock);
TimePoint MetaNow();

}  // namespace vusk::sessionfile
