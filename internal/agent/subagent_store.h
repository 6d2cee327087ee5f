// The subagent store: every run of a nested agent (the task tool's subagents, skills that run as
// subagents) kept on disk in the "subagents" folder of the session directory, so that a later
// call can take it up again in place ("continue_from") or copy it into a new run ("fork_from").
// A run is known by a reference "sa_<yyyymmdd>_<hhmmss>_000000000_<12 hex>".
//
// Per reference R the folder (0700) holds R.jsonl (the transcript, written when the run ends),
// R.meta.json (who started it, the identity it ran under and its status; replaced whole, 0600)
// and R.jsonl.auditlog (the audit log, locked while a run has it bound). The record and the
// listing by parent are in sessionfile/subagent_artifacts.h.
//
// A continuation or fork is refused when the identity (kind, name, workspace, system prompt,
// tool names and schemas, model, effort) differs from the run being prepared, when the run
// belongs to another conversation (continue) or to one outside the current branch lineage
// (fork), or when it is still running, failed or was interrupted.
//
// Calling order for one run: PrepareFresh / PrepareContinue / PrepareFork; MarkRunning (in the
// background only); run the agent on run->Session; SaveCompleted or SaveFailed; Release (also
// done by the run's destructor).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionfile/session.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/tool/registry.h"

namespace vusk::agent {

// What a run is asked for.
struct SubagentSpec {
  std::string Kind;  // "task", or "skill"
  std::string Name;  // "task", or the skill's name
  std::string WorkspaceRoot;
  std::string ParentSession;  // the parent session file's base name
  std::string ParentToolCallID;
  std::string SystemPrompt;
  std::shared_ptr<tool::Registry> Registry;  // may be null
  std::string Model;
  std::string Effort;
};

// The failures given, each on its own line; nullopt when there is none.
std::optional<Error> JoinErrors(std::optional<Error> first, std::optional<Error> second);

class SubagentStore;

// One prepared run. Ref is empty for a run kept in memory only.
class SubagentRun {
 public:
  SubagentRun() = default;
  ~SubagentRun() { Release(); }
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  std::string Ref;
  std::shared_ptr<sessionfile::Session> Session;
  sessionfile::SubagentMeta Meta;

  // Gives the held reference and the audit log back; safe to call again.
  void Release();

 private:
  friend class SubagentStore;
  std::shared_ptr<SubagentStore> store_;
  std::function<void()> release_;
  std::shared_ptr<sessionaudit::Log> audit_;
};
using SubagentRunPtr = std::shared_ptr<SubagentRun>;

class SubagentStore : public std::enable_shared_from_this<SubagentStore> {
 public:
  // The store of the folder "subagents" in `session_dir`; null for a blank folder.
  static std::shared_ptr<SubagentStore> ForSessionDir(const std::string& session_dir);
  explicit SubagentStore(std::string dir) : dir_(std::move(dir)) {}

  // `fn` answers whether a parent session is being torn down (status writes are then skipped).
  SubagentStore& WithDestroyedChecker(std::function<bool(const std::string&)> fn);
  // The clock of references and times (tests).
  SubagentStore& WithClock(std::function<std::chrono::system_clock::time_point()> now);

  Result<SubagentRunPtr> PrepareFresh(const SubagentSpec& spec);
  Result<SubagentRunPtr> PrepareContinue(const std::string& ref, const SubagentSpec& spec);
  Result<SubagentRunPtr> PrepareFork(const std::string& ref, const SubagentSpec& spec);

  Status MarkRunning(SubagentRun& run);
  Status SaveCompleted(SubagentRun& run);
  Status SaveFailed(SubagentRun& run);

  Result<sessionfile::SubagentMeta> LoadMeta(const std::string& ref);
  // Marks the runs that a previous process left "running" as "interrupted"; how many.
  Result<int> CleanupStaleRunning();

  const std::string& Dir() const { return dir_; }
  std::string SessionPath(const std::string& ref) const { return dir_ + "/" + ref + ".jsonl"; }
  std::string MetaPath(const std::string& ref) const { return dir_ + "/" + ref + ".meta.json"; }

 private:
  // A stored run, held, with its metadata and transcript.
  struct Stored {
    std::function<void()> release;
    sessionfile::SubagentMeta meta;
    std::shared_ptr<sessionfile::Session> session;
  };
  // Holds `ref` and loads it when `check` accepts its metadata; nothing stays held on failure.
  Result<Stored> LoadStored(const std::string& ref,
                            const std::function<Status(const sessionfile::SubagentMeta&)>& check);
  // A prepared run with its audit log bound (released again when the binding fails).
  Result<SubagentRunPtr> NewRun(std::string ref, sessionfile::SubagentMeta meta,
                                std::shared_ptr<sessionfile::Session> session,
                                std::function<void()> release, std::string_view event_type,
                                const std::string& source);
  Result<std::function<void()>> Lock(const std::string& ref);
  Result<std::string> NewRef();
  Status SaveMeta(const sessionfile::SubagentMeta& meta);
  Status BindRunAudit(SubagentRun& run, std::string_view event_type, const std::string& source_ref);
  sessionfile::SubagentMeta MetaFromSpec(const std::string& ref, std::string_view status,
                                         std::chrono::system_clock::time_point created,
                                         std::chrono::system_clock::time_point updated,
                                         const SubagentSpec& spec) const;
  Status ValidateMeta(const sessionfile::SubagentMeta& meta, const SubagentSpec& spec) const;
  Status ValidateContinueOwner(const sessionfile::SubagentMeta& meta, const SubagentSpec& spec) const;
  Status ValidateForkOwner(const sessionfile::SubagentMeta& meta, const SubagentSpec& spec) const;
  Result<bool> IsAncestorSession(const std::string& ancestor, const std::string& current) const;
  Status AppendStatus(SubagentRun& run, std::string_view status);
  bool ParentDestroyed(const SubagentRun& run) const;
  std::chrono::system_clock::time_point Now() const;

  const std::string dir_;
  std::function<bool(const std::string&)> destroyed_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;  // guards locked_
  std::set<std::string> locked_;
};

// The tool identity of a registry: its names sorted byte-wise (nullopt without a registry) and
// the SHA-256 (hex) of the canonical JSON of its schemas.
std::pair<std::optional<std::vector<std::string>>, std::string> ToolIdentity(
    const std::shared_ptr<tool::Registry>& registry);

}  // namespace vusk::agent
