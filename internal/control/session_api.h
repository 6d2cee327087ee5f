// SessionAPI: what front ends (the HTTP server mode, the protocol server, the terminal chat
// screen, one-shot runs, the bot gateway and the desktop tabs) call on a session controller.
// Controller implements it; StatusAPI (what a status bar shows) and CapabilitiesAPI (tool
// servers, skills, hooks) are the narrower views some front ends hold.
//
// Copying, forking and switching branches and summarising from a turn are declared here and
// answer "not available" until they are built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/billing/balance.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/command/command.h"
#include "internal/config/config.h"
#include "internal/control/branches.h"
#include "internal/control/ports.h"
#include "internal/event/event.h"
#include "internal/evidence/ledger.h"
#include "internal/hook/runner.h"
#include "internal/permission/permission.h"
#include "internal/jobs/manager.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"
#include "internal/messagefeedback/feedback.h"
#include "internal/plugin/host.h"
#include "internal/provider/message.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/session.h"
#include "internal/skill/skill.h"

namespace vusk::control {

struct RuntimeStatus {
  bool Running = false;
  bool PendingPrompt = false;
  int64_t BackgroundJobs = 0;
  bool CancelRequested = false;
  bool Cancellable = false;
};

// What waits for the user's answer, as its request events named it: a front end that reconnects
// reads these back and answers by id.
struct WaitingPrompts {
  std::vector<event::Approval> Approvals;
  std::vector<event::Ask> Questions;
};

struct ToolResultData {
  std::string Args;
  std::string Output;
};

struct SessionDestroyHandle {
  std::function<jobs::TeardownResult()> Wait;
  std::function<void()> WaitAll;
  // Waits at most `limit` for every job of the teardown; whether they all ended.
  std::function<bool(std::chrono::milliseconds limit)> WaitAllFor;
  std::function<void()> Finish;
  bool Async = false;
};

struct ImportCounts {
  int total = 0, added = 0, updated = 0, connected = 0, failed = 0, skipped = 0;
};

class StatusAPI {
 public:
  virtual ~StatusAPI() = default;
  virtual Result<std::optional<billing::Balance>> Balance(const Context& ctx) = 0;
  virtual std::pair<int64_t, int64_t> ContextSnapshot() const = 0;
  virtual std::vector<jobs::View> Jobs() const = 0;
  virtual std::optional<provider::Usage> LastUsage() const = 0;
  virtual std::vector<evidence::TodoItem> Todos() const = 0;
};

class CapabilitiesAPI {
 public:
  virtual ~CapabilitiesAPI() = default;
  virtual Result<int> AddMCPServer(const config::PluginEntry& entry) = 0;
  virtual std::vector<skill::Skill> AllSkills() const = 0;
  virtual std::vector<command::Command> Commands() const = 0;
  virtual std::vector<std::string> ConfiguredMCPNames() = 0;
  virtual Result<int> ConnectConfiguredMCPServer(const std::string& name) = 0;
  virtual Result<int> ConnectMCPServer(const config::PluginEntry& entry) = 0;
  virtual std::vector<skill::Skill> DisabledSkills() const = 0;
  virtual bool DisconnectMCPServer(const std::string& name) = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() = 0;
  virtual std::optional<std::string> CustomCommand(const std::string& input) const = 0;
  virtual std::shared_ptr<hook::Runner> HookRunner() const = 0;
  virtual std::shared_ptr<plugin::Host> Host() const = 0;
  virtual Result<ImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries) = 0;
  // The text a tool-server prompt command ("/mcp__server__prompt args") sends; none when no
  // prompt has that name.
  virtual Result<std::optional<std::string>> MCPPrompt(const Context& ctx, const std::string& input) = 0;
  // (disconnected, error)
  virtual std::pair<bool, std::optional<Error>> RemoveMCPServer(const std::string& name) = 0;
  virtual Status ReloadCommands(const Context& ctx) = 0;
  virtual std::optional<std::string> RunSkill(const std::string& input) const = 0;
  virtual Status SetSkillEnabled(const std::string& name, bool enabled) = 0;
  virtual bool SkillEnabled(const std::string& name) const = 0;
  virtual std::vector<skill::Skill> Skills() const = 0;
  virtual bool UnregisterMCPServerTools(const std::string& name) = 0;
};

class SessionAPI : public StatusAPI, public CapabilitiesAPI {
 public:
  using DisplayRecorder = std::function<void(const std::string& content, const std::string& display)>;

  // Persistence and lifecycle.
  virtual Status ActivateSessionPersistence() = 0;
  virtual SessionDestroyHandle BeginDestroySession(const std::string& session_path) = 0;
  virtual Status ClearSession() = 0;
  virtual void Close() = 0;
  virtual void CloseAfterDestroy() = 0;
  virtual Status Compact(const Context& ctx, const std::string& instructions) = 0;
  virtual bool IsDestroyingSession(const std::string& session_path) = 0;
  virtual Status NewSession() = 0;
  virtual Result<std::string> PrepareSessionPersistence() = 0;
  virtual void ReleaseResources() = 0;
  virtual void ResetPlannerSession() = 0;
  virtual Status Resume(std::shared_ptr<sessionfile::Session> session, const std::string& path) = 0;
  virtual void SetSessionPath(const std::string& path) = 0;
  // A new session file name in the session folder when the controller has no path yet.
  virtual void EnsureSessionPath() = 0;
  // Continues `messages` at `path` (a resume; its refusal or failure is returned and the
  // controller keeps its conversation); without messages only takes the path.
  virtual Status AdoptHistory(std::vector<provider::Message> messages, const std::string& path) = 0;
  // Takes a copy of `messages` and the path in memory only: nothing is written to the session
  // file or its audit log until ActivateSessionPersistence (or the first turn or save).
  virtual Status StageHistoryForPersistenceTransfer(const std::vector<provider::Message>& messages,
                                                    const std::string& path) = 0;
  virtual Status Snapshot() = 0;
  virtual Status SnapshotActivity() = 0;
  virtual Status SuspendSessionPersistence() = 0;

  // Approvals, questions and modes.
  virtual void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) = 0;
  virtual void Approve(const std::string& id, bool allow, bool session, bool persist) = 0;
  virtual Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                                    const std::vector<event::AskQuestion>& questions) = 0;
  virtual bool AutoApproveTools() const = 0;
  virtual bool Bypass() const = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual void NarrowPermissions(const permission::Policy& saved) = 0;
  // Whether the mode "deny" (只读) is in force: saved so, or narrowed to it since.
  virtual bool ReadOnlyByPermissions() const = 0;
  virtual void ReplayPendingPrompts() = 0;
  // A copy of the approvals and questions that wait, in the order they were asked.
  virtual control::WaitingPrompts WaitingPrompts() const = 0;
  virtual void SetAutoApproveTools(bool on) = 0;
  virtual void SetBypass(bool on) = 0;
  virtual void SetMode(bool plan, bool automatic) = 0;
  virtual void SetToolApprovalMode(const std::string& mode) = 0;
  virtual std::string ToolApprovalMode() const = 0;

  // Plan mode and the reasoning language.
  virtual bool PlanMode() const = 0;
  virtual void SetAutoPlan(const std::string& mode) = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetReasoningLanguage(const std::string& language) = 0;

  // Turns and input. Every start a front end asks for is answered: Send, SendWithRaw,
  // RunShell and the Submit forms return false when a start they asked for was refused (a turn
  // runs, or the session is changing), true otherwise (a turn started, or a command ran).
  virtual void Cancel() = 0;
  // Cancel, and a turn the model has not answered yet leaves no trace: its user message goes
  // from the conversation and the session file, as if it had never been sent.
  virtual void TakeBack() = 0;
  virtual bool CancelRequested() const = 0;
  virtual bool PendingPrompt() const = 0;
  virtual Status Run(const Context& ctx, const std::string& input) = 0;
  virtual bool RunShell(const std::string& command_line) = 0;
  virtual Status RunTurn(const Context& ctx, const std::string& input) = 0;
  virtual bool Running() const = 0;
  virtual control::RuntimeStatus RuntimeStatus() const = 0;
  virtual bool Send(const std::string& input) = 0;
  virtual bool SendWithRaw(const std::string& input, const std::string& raw) = 0;
  virtual void Steer(const std::string& text) = 0;
  virtual bool SteerConsumed() const = 0;
  virtual bool Submit(const std::string& input) = 0;
  virtual bool SubmitDisplay(const std::string& display, const std::string& input) = 0;
  virtual bool SubmitHTTP(const std::string& input) = 0;
  virtual bool SubmitProtectedHTTP(const std::string& input) = 0;
  virtual bool SubmitUserTurn(const std::string& input, const std::string& display) = 0;
  virtual int64_t Turn() const = 0;

  // Composition, references and memory.
  virtual std::string Compose(const std::string& text) = 0;
  virtual std::string ComposeSynthetic(const std::string& text) const = 0;
  virtual Status ForgetMemory(const std::string& name) = 0;
  virtual bool HasRefs(const std::string& line) const = 0;
  virtual std::shared_ptr<const memory::Set> Memory() const = 0;
  virtual void QueueMemory(const std::string& note) = 0;
  virtual Result<std::string> QuickAdd(const std::string& scope, const std::string& note) = 0;
  // (context block, messages about references that did not resolve)
  virtual std::pair<std::string, std::vector<std::string>> ResolveRefs(const Context& ctx,
                                                                       const std::string& line) = 0;
  virtual Result<std::string> SaveDoc(const std::string& scope, const std::string& text) = 0;
  virtual Result<std::string> SaveMemory(const memory::Memory& memory) = 0;

  // State and identity.
  virtual double CompactRatio() const = 0;
  virtual std::vector<provider::Message> History() const = 0;
  // Equal non-empty texts mean the same history view; empty: unknown, build it again.
  virtual std::string HistoryVersion() const { return ""; }
  virtual std::string Label() const = 0;
  virtual std::pair<int64_t, int64_t> SessionCache() const = 0;
  virtual std::string SessionDir() const = 0;
  virtual std::string SessionPath() const = 0;
  virtual void SetDisplayRecorder(DisplayRecorder recorder) = 0;
  virtual std::optional<ToolResultData> ToolResult(const std::string& call_id) const = 0;
  virtual std::string WorkspaceRoot() const = 0;

  // Branches, forks, rewind and checkpoints.
  virtual Result<std::string> Branch(const std::string& name) = 0;
  virtual std::string BranchTreeText() = 0;
  virtual Result<std::vector<sessionfile::BranchInfo>> Branches() = 0;
  virtual bool CheckpointHasBoundary(int64_t turn) const = 0;
  virtual std::vector<checkpoint::Meta> Checkpoints() const = 0;
  virtual Result<std::string> Fork(int64_t turn) = 0;
  virtual Result<std::string> ForkNamed(int64_t turn, const std::string& name) = 0;
  virtual Result<std::string> ForkSession(int64_t turn, const std::string& name) = 0;
  virtual Status Rewind(int64_t turn, RewindScope scope) = 0;
  virtual Status SummarizeFrom(const Context& ctx, int64_t turn) = 0;
  virtual Status SummarizeUpTo(const Context& ctx, int64_t turn) = 0;
  virtual Result<sessionfile::BranchInfo> SwitchBranch(const std::string& reference) = 0;

  // Message feedback.
  virtual Status DeleteMessageFeedback(const messagefeedback::Delete& request) = 0;
  virtual Result<std::vector<messagefeedback::Feedback>> MessageFeedback() = 0;
  virtual Result<std::map<int64_t, messagefeedback::Identity>> MessageFeedbackIdentities() = 0;
  virtual Result<messagefeedback::Feedback> SetMessageFeedback(const messagefeedback::Mutation& mutation) = 0;

  // Goals.
  // (goal text, started)
  virtual std::pair<std::string, bool> AutoStartResearchGoal(const std::string& input) = 0;
  virtual void ClearGoal() = 0;
  virtual std::string Goal() const = 0;
  virtual std::string GoalStatus() const = 0;
  virtual void GoalStrict(bool strict) = 0;
  virtual void SetGoal(const std::string& goal) = 0;
  virtual void SetGoalWithResearchMode(const std::string& goal, const std::string& research_mode) = 0;
};

// What a person reads when resuming a session failed: a session that another window or process
// holds is said so plainly, in the screen's language (the caller logs the detailed error); any
// other failure keeps its own text.
std::string ResumeFailureText(const Error& err);

}  // namespace vusk::control
