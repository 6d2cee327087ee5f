// The session controller: the one object per conversation that every front end drives. It holds
// the agent that owns the conversation, the front end's event sink, the permission policy and
// approvals, background jobs, memory and the session's audit log, and turns user input into
// turns, commands and state changes. The assembly fills `Options` and calls `New`.
//
//   auto c = control::Controller::New(std::move(options));
//   c->EnableInteractiveApproval();
//   c->Submit("起草一份答辩状");          // returns at once; events go to the sink
//   c->Approve("1", true, false, false);
//   c->Close();
//
// Turns run one at a time on a task of their own (turns.cpp), each through the turn
// orchestrator (orchestrator.cpp); input is recognised in a fixed order (dispatch.cpp); "!"
// lines run a shell command of the user (shell.cpp); approvals and questions wait one at a time
// (approvals.cpp); sessions are replaced, saved and discarded in lifecycle.cpp; user text is
// composed with the host's blocks in compose.cpp.
//
// Locks: feedback_mu_ before mu_, never the other way round; mu_ is held only for short reads
// and writes, never while calling the agent, the audit log, the sink, a hook or a recorder.
//
// The rule for events: no controller lock is held while an event is emitted or a sink, hook or
// callback runs, because sinks call back into the controller (the HTTP server stamps every
// event with SessionPath()). Collect under the lock, emit after it. A session transition keeps
// feedback_mu_ for its whole length, so what it tells (notices, session hooks) is queued and
// delivered once the transition has let go (AfterTransition). The one exception is the prompt
// queue of the approval manager: it is held while one prompt is shown and waits, so a sink
// must not itself start an approval or a question.
//
// Lifetime: nothing that waits (an approval, a question) holds the controller strongly. When
// the last reference goes, the controller cancels the turn, drops the prompts, and is
// destroyed on the caller's thread, or on a clean-up thread when one of its own tasks or a
// borrowed reference (Borrow) let it go last: never on a thread the turn waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/billing/balance.h"
#include "internal/checkpoint/checkpoint.h"
#include "internal/control/approval_manager.h"
#include "internal/control/branches.h"
#include "internal/control/goals.h"
#include "internal/control/plan_control.h"
#include "internal/control/ports.h"
#include "internal/control/session_api.h"
#include "internal/event/event.h"
#include "internal/evidence/ledger.h"
#include "internal/hook/runner.h"
#include "internal/jobs/manager.h"
#include "internal/memory/memory.h"
#include "internal/memory/queue.h"
#include "internal/memory/store.h"
#include "internal/permission/gate.h"
#include "internal/permission/permission.h"
#include "internal/plugin/host.h"
#include "internal/sessionfile/session.h"
#include "internal/skill/skill.h"
#include "internal/command/command.h"
#include "internal/config/config.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sessionaudit/audit.h"
#include "internal/tool/registry.h"

namespace vusk::fileref {
struct RefHost;
}

namespace vusk::control {

class Controller;
class TurnDraftKeeper;

// A runner that keeps an audit log of its own (the planner coordinator).
class RunnerAuditBinder {
 public:
  virtual ~RunnerAuditBinder() = default;
  virtual Status BindAudit(std::shared_ptr<sessionaudit::Log> log) = 0;
};
// A runner with a planner session to reset when another conversation is installed.
class PlannerSessionResetter {
 public:
  virtual ~PlannerSessionResetter() = default;
  virtual void ResetPlannerSession() = 0;
};
// A runner that is not the executor itself (the planner/executor coordinator): plan mode and the
// reasoning language reach every agent it drives.
class RunnerModes {
 public:
  virtual ~RunnerModes() = default;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetReasoningLanguage(std::string_view language) = 0;
};

struct Options {
  std::shared_ptr<agent::Runner> Runner;
  std::shared_ptr<agent::Agent> Executor;
  event::SinkPtr Sink;
  permission::Policy Policy;
  std::string Label;
  std::string ModelRef;
  std::string SystemPrompt;
  std::string SessionDir;
  std::string SessionPath;
  std::shared_ptr<hook::Runner> Hooks;
  std::shared_ptr<plugin::Host> Host;
  std::vector<command::Command> Commands;
  std::vector<skill::Skill> Skills;
  std::vector<skill::Skill> AllSkills;
  std::shared_ptr<skill::Store> SkillStore;
  std::shared_ptr<skill::Store> AllSkillStore;
  std::optional<Context> PluginCtx;
  std::shared_ptr<const memory::Set> Memory;
  std::function<void()> Cleanup;
  std::string BalanceURL;
  std::string BalanceKey;
  // Set when BalanceURL is not where the provider's key may go: the query is then refused.
  bool BalanceKeyWithheld = false;
  std::shared_ptr<netclient::HttpClient> BalanceClient;
  std::shared_ptr<jobs::Manager> Jobs;
  std::shared_ptr<tool::Registry> Registry;
  std::string WorkspaceRoot;
  std::string ReasoningLanguage;
  sandbox::Shell Shell;
  // The sandbox settings of the shell tool: a controller built for the same conversation with
  // other ones does not take the conversation's sandbox over.
  sandbox::Spec SandboxSpec;
  std::function<RememberResult(const std::string& rule)> OnRemember;
  std::chrono::milliseconds ApprovalTimeout{0};
  std::shared_ptr<sessionaudit::Log> Audit;

  // Filled by the assembly; the defaults serve tests and simple front ends.
  RefResolver ResolveRefs;       // default: the workspace's files and the tool servers' resources
  ImagePreparer PrepareImages;   // default: image references beneath the workspace root
  RandomSource TurnRandom;       // default: getrandom
  ManagementHandler Management;  // default: ManagementNotice (management.h)
  // Compacts the conversation now (trigger "manual", forced); absent: "/compact" reports that
  // compaction is unavailable.
  std::function<Status(const Context& ctx, const std::string& instructions)> Compactor;
  // Elides stale tool results of a resumed conversation; the number elided.
  std::function<Result<int64_t>()> PruneStaleToolResults;
  bool DisableColdResumePrune = false;
  // Limits (tests shorten them).
  std::chrono::milliseconds AutosaveInterval{30000};
  std::chrono::milliseconds ShellTimeout{120000};
  std::chrono::milliseconds ShellWaitDelay{5000};
  // Confirms borderline auto-plan scores; none: the heuristic alone decides.
  std::shared_ptr<AutoPlanClassifier> Classifier;
  std::chrono::milliseconds ClassifierTimeout{kClassifierTimeout};
};

// How long a session's clean-up waits, after the grace, for background jobs it cancelled.
inline constexpr std::chrono::milliseconds kCleanupKillWait{3000};

inline constexpr std::string_view kTurnRunningText = "turn already running";
// A start refused because the conversation is being replaced, rewound or copied.
inline constexpr std::string_view kSessionChangingText = "session is changing; input not started";
inline constexpr std::string_view kNoSessionPathText =
    "session has content but no session path; conversation cannot be persisted";
inline constexpr std::string_view kShellUnavailableRemote =
    "shell commands are unavailable from this frontend";

// "message feedback version conflict": the rating changed since the caller read it.
const Error& ErrFeedbackConflict();

// {"path": base name of the session file}.
json::Value PathBoundData(const std::string& path);

// The remember callback that saves into the workspace's vusk.toml.
std::function<RememberResult(const std::string& rule)> RememberInWorkspace(std::string workspace_root);

// Removes the files of a discarded session: the jobs folder first, then the conversation, its
// sidecars and protocol metadata, checkpoints, spill, subagent runs, and the cleanup marker
// last; links are removed, never followed. The goal state stays (a cleared session keeps it).
Status RemoveSessionArtifacts(const std::string& session_path);
// Removes every file of a deleted session: its goal state, then RemoveSessionArtifacts.
Status RemoveDeletedSession(const std::string& session_path);
// Finishes the removals that a cleanup-pending marker in `dir` says were interrupted (a
// deletion's marker removes the goal state too).
Status ReconcileCleanupPending(const std::string& dir);
// The lock of a session's audit log, taken by a deletion so that no controller opens the session
// while its files go. Empty when the session has no audit log (nothing can hold it then).
class SessionDeletionLock {
 public:
  SessionDeletionLock() = default;
  explicit SessionDeletionLock(int fd) : fd_(fd) {}
  SessionDeletionLock(SessionDeletionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SessionDeletionLock& operator=(SessionDeletionLock&& other) noexcept;
  SessionDeletionLock(const SessionDeletionLock&) = delete;
  SessionDeletionLock& operator=(const SessionDeletionLock&) = delete;
  ~SessionDeletionLock();

 private:
  int fd_ = -1;
};
// Fails when a controller (of this process or another, a second window on the same folder) has
// the session open: deleting it then would leave that controller writing into removed files.
Result<SessionDeletionLock> LockSessionForDeletion(const std::string& session_path);

// Whether two session paths name one file: by file identity when both exist, else by their
// absolute, link-resolved, cleaned forms. Blank paths name nothing.
bool SameSessionPath(const std::string& a, const std::string& b);

class Controller final : public SessionAPI, public std::enable_shared_from_this<Controller> {
 public:
  // Never fails; a failure to bind the audit log becomes the sticky audit error.
  static std::shared_ptr<Controller> New(Options options);
  // Cancels a running turn and waits for every task of the controller.
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- Accessors --------------------------------------------------------------------------
  std::string SessionDir() const { return session_dir_; }
  std::string SessionPath() const;
  std::string Label() const { return label_; }
  std::string ModelRef() const { return model_ref_; }
  std::string WorkspaceRoot() const { return workspace_root_; }
  std::vector<provider::Message> History() const;
  // Equal texts mean the same history view (messages and their feedback identities): the
  // session's version and the audit log's place, which every feedback change moves.
  std::string HistoryVersion() const override;
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  std::optional<provider::Usage> LastUsage() const;
  std::pair<int64_t, int64_t> SessionCache() const;
  std::vector<evidence::TodoItem> Todos() const;
  std::vector<jobs::View> Jobs() const;
  Result<std::pair<sessionaudit::Header, std::vector<sessionaudit::Record>>> SessionAudit();
  Result<sessionaudit::Page> SessionAuditPage(uint64_t from, int limit);
  void SetDisplayRecorder(DisplayRecorder recorder);
  // Carries the turn count and (unless `with_sandbox` is false: a replacement that may yet be
  // dropped) the conversation's sandbox over from the controller this one replaces for the same
  // conversation.
  void InheritLifecycleFrom(const std::shared_ptr<Controller>& previous, bool with_sandbox = true);
  void CarrySandboxFrom(Controller& previous);
  std::shared_ptr<agent::Agent> Executor() const { return executor_; }

  // --- Closing ----------------------------------------------------------------------------
  void Close();
  void CloseAfterDestroy();
  void ReleaseResources();

  // --- Turns ------------------------------------------------------------------------------
  bool Send(const std::string& input);
  bool SendWithRaw(const std::string& input, const std::string& raw);
  Status RunTurn(const Context& ctx, const std::string& input);
  Status Run(const Context& ctx, const std::string& input);
  void Cancel();
  void TakeBack();
  bool Running() const;
  bool CancelRequested() const;
  bool PendingPrompt() const;
  control::RuntimeStatus RuntimeStatus() const;
  int64_t Turn() const;
  void Steer(const std::string& text);
  bool SteerConsumed() const;

  // --- Input ------------------------------------------------------------------------------
  bool Submit(const std::string& input);
  bool SubmitDisplay(const std::string& display, const std::string& input);
  bool SubmitHTTP(const std::string& input);
  bool SubmitProtectedHTTP(const std::string& input);
  bool SubmitUserTurn(const std::string& input, const std::string& display);

  // --- Shell, tool results, balance -------------------------------------------------------
  bool RunShell(const std::string& command_line);
  std::optional<ToolResultData> ToolResult(const std::string& call_id) const;
  Result<std::optional<billing::Balance>> Balance(const Context& ctx);

  // --- Approvals and questions ------------------------------------------------------------
  void Approve(const std::string& id, bool allow, bool session, bool persist);
  void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers);
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions);
  void ReplayPendingPrompts();
  control::WaitingPrompts WaitingPrompts() const;
  void EnableInteractiveApproval();
  // Narrows the permissions at once, for a turn that runs too (its next check of every gate of
  // this session): `saved`'s mode when it is "deny", and its ask and deny rules. Nothing is
  // widened here; a widening change waits for the next build. Under "deny" the approval
  // prompts that wait are answered no.
  void NarrowPermissions(const permission::Policy& saved) override;
  bool ReadOnlyByPermissions() const override;
  // For a session that nobody tells of a settings save (a chat bot's, run beside the desktop
  // that saves them): before each check of its gates the saved permissions are read and what
  // narrows is applied as NarrowPermissions does. A read that fails narrows nothing.
  void FollowSavedPermissions(std::function<Result<permission::Policy>()> read);
  // Whether a front end turned interactive approval on (someone can answer an approval).
  bool InteractiveApproval() const { return interactive_approval_.load(); }
  void SetToolApprovalMode(const std::string& mode);
  std::string ToolApprovalMode() const;
  void SetAutoApproveTools(bool on);
  void SetBypass(bool on) { SetAutoApproveTools(on); }
  bool AutoApproveTools() const;
  bool Bypass() const { return AutoApproveTools(); }
  void SetMode(bool plan, bool automatic);
  bool PlanMode() const;
  void SetPlanMode(bool on);
  void SetAutoPlan(const std::string& mode);
  void SetReasoningLanguage(const std::string& language);
  // The whole approval flow for one call (the remember result is always false).
  Result<permission::Approval> RequestApproval(const Context& ctx, const std::string& tool,
                                               const std::string& subject, const std::string& args);
  // The same flows for approvers that hold the controller weakly: the wait itself holds no
  // reference to it, and a controller gone meanwhile gives "session controller closed".
  // `detail`: the gate's reason the prompt shows with the subject (in the person's language for
  // a read outside the workspace) and the rules an allow for the session or always records.
  static Result<permission::Approval> RequestApprovalFor(const std::weak_ptr<Controller>& weak, const Context& ctx,
                                                         const std::string& tool, const std::string& subject,
                                                         const std::string& args, const permission::AskDetail& detail);
  static Result<std::vector<event::AskAnswer>> AskFor(const std::weak_ptr<Controller>& weak, const Context& ctx,
                                                      const std::vector<event::AskQuestion>& questions);
  void SetPlanAutoApprove(bool on) { approval_->SetPlanAutoApprove(on); }

  // --- Session lifecycle ------------------------------------------------------------------
  Status NewSession();
  Status ClearSession();
  Status Resume(std::shared_ptr<sessionfile::Session> session, const std::string& path);
  Status Snapshot();
  Status SnapshotActivity();
  Result<std::string> PrepareSessionPersistence();
  Status SuspendSessionPersistence();
  Status ActivateSessionPersistence();
  void SetSessionPath(const std::string& path);
  // Taking over a path or a conversation the controller did not load itself (adopt.cpp).
  void EnsureSessionPath();
  Status AdoptHistory(std::vector<provider::Message> messages, const std::string& path);
  Status StageHistoryForPersistenceTransfer(const std::vector<provider::Message>& messages,
                                            const std::string& path);
  SessionDestroyHandle BeginDestroySession(const std::string& session_path);
  bool IsDestroyingSession(const std::string& session_path);
  void ResetPlannerSession();
  Status Compact(const Context& ctx, const std::string& instructions);

  // --- Tool servers and skills (mcp.cpp) ---------------------------------------------------
  Result<int> AddMCPServer(const config::PluginEntry& entry);
  Result<int> ConnectMCPServer(const config::PluginEntry& entry);
  Result<int> ConnectConfiguredMCPServer(const std::string& name);
  Result<ImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries);
  std::vector<std::string> ConfiguredMCPNames();
  std::vector<std::string> DisconnectedMCPNames();
  // (disconnected, error)
  std::pair<bool, std::optional<Error>> RemoveMCPServer(const std::string& name);
  bool DisconnectMCPServer(const std::string& name);
  bool UnregisterMCPServerTools(const std::string& name);
  std::shared_ptr<plugin::Host> Host() const;
  std::shared_ptr<hook::Runner> HookRunner() const { return hooks_; }
  Result<std::optional<std::string>> MCPPrompt(const Context& ctx, const std::string& input);
  std::vector<skill::Skill> Skills() const;
  std::vector<skill::Skill> AllSkills() const;
  std::vector<skill::Skill> DisabledSkills() const;
  bool SkillEnabled(const std::string& name) const;
  Status SetSkillEnabled(const std::string& name, bool enabled);
  std::vector<command::Command> Commands() const;
  // Loads the custom commands of the workspace again and rebuilds the slash_command tool.
  Status ReloadCommands(const Context& ctx);
  // The text a custom command ("/name args") sends, when one has that name.
  std::optional<std::string> CustomCommand(const std::string& input) const;
  // The text a skill invocation ("/name args") sends, when it names an enabled skill.
  std::optional<std::string> RunSkill(const std::string& input) const;
  // The one configuration file that tool-server and skill edits change.
  std::string ConfigEditPath() const;

  // --- Composition and memory -------------------------------------------------------------
  std::string Compose(const std::string& text);
  std::string ComposeSynthetic(const std::string& text) const;
  Result<std::string> QuickAdd(const std::string& scope, const std::string& note);
  Result<std::string> SaveDoc(const std::string& scope, const std::string& text);
  Result<std::string> SaveMemory(const memory::Memory& memory);
  Status ForgetMemory(const std::string& name);
  void QueueMemory(const std::string& note);
  std::shared_ptr<const memory::Set> Memory() const;
  bool HasRefs(const std::string& line) const;
  std::pair<std::string, std::vector<std::string>> ResolveRefs(const Context& ctx, const std::string& line);

  // --- Message feedback (feedback.cpp) -----------------------------------------------------
  Status DeleteMessageFeedback(const messagefeedback::Delete& request);
  Result<std::vector<messagefeedback::Feedback>> MessageFeedback();
  Result<std::map<int64_t, messagefeedback::Identity>> MessageFeedbackIdentities();
  Result<messagefeedback::Feedback> SetMessageFeedback(const messagefeedback::Mutation& mutation);

  // --- Branches, forks, rewind (branches.cpp, fork.cpp); goals (goals_controller.cpp) ----
  Result<std::string> Branch(const std::string& name);
  std::string BranchTreeText();
  Result<std::vector<sessionfile::BranchInfo>> Branches();
  bool CheckpointHasBoundary(int64_t turn) const;
  std::vector<checkpoint::Meta> Checkpoints() const;
  Result<std::string> Fork(int64_t turn);
  Result<std::string> ForkNamed(int64_t turn, const std::string& name);
  Result<std::string> ForkSession(int64_t turn, const std::string& name);
  Status Rewind(int64_t turn, RewindScope scope);
  Status SummarizeFrom(const Context& ctx, int64_t turn);
  Status SummarizeUpTo(const Context& ctx, int64_t turn);
  Result<sessionfile::BranchInfo> SwitchBranch(const std::string& reference);
  std::pair<std::string, bool> AutoStartResearchGoal(const std::string& input);
  void ClearGoal();
  std::string Goal() const;
  std::string GoalStatus() const;
  void GoalStrict(bool strict);
  void SetGoal(const std::string& goal);
  void SetGoalWithResearchMode(const std::string& goal, const std::string& research_mode);

  // --- Steps of a turn (the orchestrator's, orchestrator.cpp) ----------------------------
  // The gate that turns, approvals, questions and saves pass first.
  Status EnsureSessionAuditBound();
  void MaybeSessionStart(const Context& ctx);
  // The checkpoint turn begun, if any.
  std::optional<int64_t> BeginCheckpoint(const std::string& input);
  void DropUnansweredTurn(size_t start, std::optional<int64_t> checkpoint_turn);
  void RecordDisplayForNewUser(size_t start_count, const std::string& display);
  void SnapshotActivityIfChanged(size_t start_count);
  size_t MessageCount() const;
  std::string ParentSessionID() const;
  std::shared_ptr<agent::Runner> Runner() const { return runner_; }
  std::shared_ptr<hook::Runner> Hooks() const { return hooks_; }
  int64_t NextHookTurn();
  void Notice(const std::string& text, event::Level level = event::Level::Info) const;
  // "t-" and 32 hexadecimal digits, new for every turn; "" when the random source fails.
  std::string NewTurnBillingID() const;

  // Turns a failed turn's error into the explanation the user sees.
  static std::optional<Error> ExplainError(const std::optional<Error>& err);

 private:
  explicit Controller(Options options);
  friend class GateApprover;
  friend class TurnDraftKeeper;

  struct PendingAuditEvent {
    std::string path;
    std::string type;
    std::optional<json::Value> data;
  };

  // Audit binding (audit_binding.cpp).
  Status BindSessionAudit(const std::shared_ptr<sessionfile::Session>& session, const std::string& path,
                          std::string_view type, const std::optional<json::Value>& data);
  Status FlushPendingSessionAudit(const std::shared_ptr<sessionfile::Session>& session, const std::string& path);
  Status RecordOrQueueSessionAudit(std::string_view type, const std::optional<json::Value>& data);
  Status AppendSessionAudit(std::string_view type, const std::optional<json::Value>& data);
  void QueueSessionAudit(std::string_view type, const std::optional<json::Value>& data);
  void SetAuditError(std::optional<Error> err);
  std::optional<Error> SessionAuditError() const;
  void RebindCheckpoints(const std::string& session_path);
  // Another conversation takes over: the sandbox of the one before ends with everything in it.
  void RenewSandbox();
  // The conversation at `path` is installed, `same` when it is the one installed before: it
  // keeps the sandbox that is its own (also one carried over from the controller before),
  // any other conversation gets a new one.
  void SandboxFor(const std::string& path, bool same);
  std::shared_ptr<sandbox::Session> ConversationSandbox() const;
  std::shared_ptr<sessionfile::Session> CurrentSession() const;

  // Turns (turns.cpp).
  using SetupFn = std::function<void()>;
  using BodyFn = std::function<Status(const tool::CallContext&)>;
  bool RunGuarded(SetupFn setup, SetupFn teardown, BodyFn body);
  // Runs a dispatch on this thread; false when a start it asked for was refused.
  static bool Answered(const std::function<void()>& dispatch);
  // The steer texts no turn took in: those the agent set aside and those still queued.
  std::vector<std::string> TakeLeftoverSteers();
  tool::CallContext TurnArtifactContext(const Context& ctx, const std::string& session_path,
                                        std::shared_ptr<artifact::Collector>* collector) const;
  // Saves the conversation and its metadata. `in_flush` runs once both are written, before their
  // folder is flushed, so a file it replaces there shares that flush.
  Status SnapshotSession(bool mark_activity, const std::function<void()>& in_flush = {});
  void AutosaveWhileRunning(const Context& turn_ctx);
  // A running turn's answer beside its session file (turn_keeper.cpp): the draft a writer that
  // ended mid-answer left becomes the cut answer it showed, once this controller holds the file.
  void FoldLeftDraft(const std::shared_ptr<sessionfile::Session>& session, const std::string& path);
  void Spawn(std::function<void()> fn);

  // The turn orchestrator (orchestrator.cpp). A remote turn (HTTP server mode, protocol server)
  // resolves references and prepares images only beneath the workspace root, also for a goal it
  // starts.
  enum class TurnOrigin { Local, Remote };
  // Who wrote a turn's input: the user's is neutralised, the controller's own texts (goal
  // start, continuation, self-check) pass to the model unchanged.
  enum class InputAuthor { User, Host };
  // The guarded turn runner: claims the controller and runs the orchestrator on a task of its own.
  bool RunGuardedConfigured(TurnOrigin origin, std::string input, std::string raw, std::string display,
                            SetupFn setup = nullptr, SetupFn teardown = nullptr);
  // One turn, then goal continuation: the entry point of every caller.
  Status RunGoalLoopWithRawDisplay(const tool::CallContext& turn, const std::string& input, const std::string& raw,
                                   const std::string& display, TurnOrigin origin,
                                   InputAuthor author = InputAuthor::User);
  // One turn with its plan-approval follow-up.
  Status RunTurnWithRawDisplay(const tool::CallContext& turn, const std::string& input, const std::string& raw,
                               const std::string& display, TurnOrigin origin,
                               InputAuthor author = InputAuthor::User);
  // Compose for a turn's input by its author.
  std::string ComposeWith(const std::string& text, InputAuthor author);
  Status ContinueGoal(const tool::CallContext& turn, TurnOrigin origin);
  Status PlanApprovalHandOff(const tool::CallContext& turn);

  // What references and images of a turn read when the options bring no resolver or preparer
  // (turn_defaults.cpp).
  fileref::RefHost TurnRefHost() const;
  RefResolver DefaultRefResolver();
  ImagePreparer DefaultImagePreparer();

  // Dispatch (dispatch.cpp).
  void SubmitWith(const std::string& input, const std::string& display, bool remote);
  void SubmitCommandOrTurn(const std::string& trimmed, const std::string& input,
                           const std::string& display, bool scoped);
  void RunRefTurn(const std::string& input, const std::string& ref_line, const std::string& display,
                  bool scoped);
  bool RunTextTurn(const std::string& text, const std::string& display, TurnOrigin origin);

  // Shell (shell.cpp).
  Status ShellBody(const tool::CallContext& turn, const std::string& command);
  std::string ShellCallID(const std::string& command);

  // Approvals (approvals.cpp).
  void RefreshInteractiveGate();
  void WithdrawPromptsOnClose();
  std::shared_ptr<agent::Gate> NewInteractiveGate();
  void EmitRememberResult(const RememberResult& result) const;

  // Lifecycle (lifecycle.cpp).
  Status BeginSessionTransition(std::string_view action);
  void EndSessionTransition();
  // Runs `fn` now, or, on the thread of a session transition, once that transition has ended
  // (what a transition tells must not reach a sink while feedback_mu_ is held).
  void AfterTransition(std::function<void()> fn) const;
  void HoldTellsForTransition();
  std::vector<std::function<void()>> TakeTellsOfTransition();
  // Whether the calling thread is one of this controller's tasks.
  bool OnOwnTask() const;

 public:
  // A strong reference from a weak one, for code that the turn calls (approvers, forwarders):
  // when it turns out to be the last, the controller is destroyed on a clean-up thread, never on
  // a thread the turn may be waiting for. None when the controller is gone. (It has a control
  // block of its own: a weak reference made from it ends with it.)
  static std::shared_ptr<Controller> Borrow(const std::weak_ptr<Controller>& weak);

 private:
  // Ends the transition that BeginSessionTransition began when it goes out of scope.
  struct TransitionGuard {
    Controller* c;
    ~TransitionGuard() { c->EndSessionTransition(); }
  };
  Status InstallFreshSession(std::string_view reason);
  void SetActiveJobSession(const std::string& path);
  bool HasUnfinishedSessionJobs(const std::string& path);
  void Shutdown(bool fire_session_end, bool jobs_async);
  Status ResumeSession(std::shared_ptr<sessionfile::Session> session, const std::string& path, bool adopting);
  void MaybeColdResumePrune(const std::string& path);

  // Branches and rewind (branches.cpp).
  Status RewindTo(int64_t turn, RewindScope scope);
  Error RewindFail(Error err);  // told as a warning, then returned
  bool HandleBranchCommand(const std::string& trimmed);
  Status SummarizeAt(const Context& ctx, int64_t turn, bool from);
  // The checkpoint store and the boundary of `turn` in it, when one is known.
  std::pair<std::shared_ptr<checkpoint::Store>, std::optional<int64_t>> CheckpointBoundary(int64_t turn) const;
  // Forks and branch copies (fork.cpp).
  Result<std::string> ForkAt(int64_t turn, const std::string& name, bool switch_to);
  // Writes the copy as a new session file with its sidecar (and, given a type, an audit log of
  // its own holding that event); (path, copy). Nothing of it is left on failure.
  Result<std::pair<std::string, std::shared_ptr<sessionfile::Session>>> WriteBranchCopy(
      std::vector<provider::Message> messages, const std::string& parent, const std::string& name,
      int64_t fork_turn, std::string_view operation, std::string_view detached_type, const json::Value& data);
  // Seeds a fresh audit log for another session file; this controller's log is untouched.
  Status BindDetachedSessionAudit(const std::shared_ptr<sessionfile::Session>& session, const std::string& path,
                                  std::string_view type, const json::Value& data);
  // Makes `session` at `path` the active conversation: audit log bound with the event, agent,
  // planner, path, jobs, goal state and checkpoints.
  Status InstallBranchSession(std::shared_ptr<sessionfile::Session> session, const std::string& path,
                              std::string_view type, const json::Value& data, std::string_view bind_failure);

  // Plan mode around a turn (plan_control.cpp).
 public:
  // Before a turn: switches plan mode on when auto-plan is on and the request looks multi-step.
  Status MaybeAutoPlan(const Context& ctx, const std::string& raw);
  Result<bool> ShouldAutoPlan(const Context& ctx, const std::string& raw);
  // The approved plan's steps as the agent's todo list; the todo JSON or "".
  std::string SeedPlanTodos(const std::string& plan);
  // After the approved plan ran: marks the list finished when every step was signed off.
  void CompletePlanTodos(const std::string& seeded);
  bool HasTodoUpdateSince(int64_t index) const;

 private:
  void EmitPlanSeed(const std::string& todos_json, const std::string& output) const;
  // "/plan-exec" and "/prometheus" (plan_commands.cpp); false for other input.
  bool HandlePlanCommand(const std::string& trimmed, const std::string& display, bool remote);
  void StartGoalTurn(const std::string& prompt, const std::string& display, TurnOrigin origin);

  // Goals (goals_controller.cpp).
  void WriteGoalStateIf(bool write);
  void SetGoalMode(const std::string& goal, GoalResearchMode mode);
  void StopGoal(const std::string& status);
  // Advances the goal after a turn; whether a continuation turn follows.
  bool AdvanceGoalAfterTurn();
  std::string WithGoalBlock(const std::string& input) const;
  bool HandleGoalCommand(const std::string& trimmed, const std::string& display, bool remote);
  bool MaybeAutoStartResearchGoal(const std::string& input, const std::string& display, bool scoped);
  std::string WithResolvedRefs(const Context& ctx, const std::string& input, const std::string& ref_line,
                               bool scoped);

  // Message feedback (feedback.cpp); feedback_mu_ held.
  Status FeedbackTargetLocked(const std::string& id, int64_t index, const std::string& hash);

  // Memory notes (compose.cpp).
  void RememberProjectNote(const std::string& note);
  void ApplyWrite(const std::shared_ptr<const memory::Set>& set, const std::string& note);

  // Wiring, set once.
  std::atomic<bool> interactive_approval_{false};
  std::shared_ptr<agent::Runner> runner_;
  std::shared_ptr<agent::Agent> executor_;
  event::SinkPtr sink_;
  permission::Policy policy_;
  std::string label_, model_ref_, system_prompt_, session_dir_;
  std::shared_ptr<hook::Runner> hooks_;
  std::function<void()> cleanup_;
  std::string balance_url_, balance_key_;
  bool balance_key_withheld_ = false;
  std::shared_ptr<netclient::HttpClient> balance_client_;
  std::shared_ptr<jobs::Manager> jobs_;
  std::shared_ptr<tool::Registry> registry_;
  std::string workspace_root_;
  sandbox::Shell shell_;
  const sandbox::Spec sandbox_spec_;
  std::function<RememberResult(const std::string&)> on_remember_;
  std::shared_ptr<sessionaudit::Log> audit_;
  RefResolver resolve_refs_;
  ImagePreparer prepare_images_;
  RandomSource random_;
  ManagementHandler management_;
  std::function<Status(const Context&, const std::string&)> compactor_;
  std::function<Result<int64_t>()> prune_;
  bool disable_cold_resume_prune_ = false;
  std::chrono::milliseconds autosave_interval_, shell_timeout_, shell_wait_delay_;
  std::shared_ptr<TurnDraftKeeper> keeper_;  // the executor's, set once at construction
  // What this controller last wrote into the session's metadata: a request within a turn
  // changes none of model, preview or turn count, so it does not rewrite the sidecar; the
  // activity time then moves at most every kMetaActivityPeriod. Every writer of those fields
  // in this process goes through WriteSessionMeta, so the memo never holds what is not on disk.
  static constexpr std::chrono::seconds kMetaActivityPeriod{60};
  struct WrittenMeta {
    std::string path, model, preview;
    int64_t turns = -1;
    std::optional<std::chrono::steady_clock::time_point> touched;  // the last write that marked activity
  };
  std::mutex meta_mu_;  // guards meta_
  WrittenMeta meta_;
  // The session's metadata for `messages` at `path`, unless it already holds it (above).
  Status WriteSessionMeta(const std::string& path, const std::vector<provider::Message>& messages,
                          bool mark_activity);

  // Shared with the prompts that wait, which hold no reference to the controller itself.
  std::shared_ptr<ApprovalManager> approval_;

  // Tool servers (mcp.cpp): the lock guards host_ only.
  Result<int> ConnectSpec(const plugin::Spec& spec);
  // Drops `name` from the host and exactly the tools the host recorded for it from the registry.
  struct Dropped {
    bool connected = false;  // a running server was closed
    int tools = 0;
  };
  Dropped Disconnect(const std::string& name);
  mutable std::mutex mcp_mu_;
  std::shared_ptr<plugin::Host> host_;
  Context plugin_ctx_ = Context::Background();
  std::vector<skill::Skill> skills_, all_skills_;
  std::shared_ptr<skill::Store> skill_store_, all_skill_store_;
  std::atomic<std::shared_ptr<const std::vector<command::Command>>> commands_;

  // Memory (compose.cpp): its own locks.
  mutable std::mutex mem_mu_;  // guards mem_set_ and mem_pending_
  std::shared_ptr<const memory::Set> mem_set_;
  std::vector<std::string> mem_pending_;
  std::mutex mem_write_mu_;

  // Checkpoints: their own lock.
  mutable std::mutex ckpt_mu_;
  std::shared_ptr<checkpoint::Store> checkpoints_;
  std::string goal_state_path_;

  // The shell sandbox of the conversation now installed (its commands share it); replaced, and
  // the old one ended, when another conversation is installed or the controller closes.
  mutable std::mutex sandbox_mu_;
  std::shared_ptr<sandbox::Session> sandbox_ = std::make_shared<sandbox::Session>();
  // Set while sandbox_ was carried over from the controller before and no conversation has
  // been installed since: the path of the conversation it belongs to.
  std::optional<std::string> sandbox_carried_for_;

  GoalMachine goals_;  // its own locks
  std::shared_ptr<AutoPlanClassifier> classifier_;
  std::chrono::milliseconds classifier_timeout_{kClassifierTimeout};

  std::mutex feedback_mu_;
  // Held while the agent's session and session_path_ change together, and while a save reads
  // them, so a save never writes one conversation into another's file. Taken before mu_.
  std::mutex session_swap_mu_;
  mutable std::mutex mu_;  // guards the fields below
  std::function<void()> cancel_;
  bool running_ = false;
  bool session_transition_ = false;
  bool canceling_ = false;
  bool take_back_ = false;
  bool plan_mode_ = false;
  std::string reasoning_language_;
  std::string auto_plan_;
  std::string session_path_;
  int64_t turn_ = 0;
  bool started_once_ = false;
  bool closed_ = false;
  bool destroying_ = false;
  std::function<void(const std::string&, const std::string&)> display_recorder_;
  std::optional<Error> audit_err_;
  std::vector<PendingAuditEvent> pending_audit_;
  std::map<std::string, int> shell_ids_;  // call ids handed out, for distinct repeats
  // What the running session transition told, touched only by its own thread.
  mutable std::vector<std::function<void()>> transition_tells_;

  std::atomic<bool> local_file_read_protection_{false};

  // Tasks of this controller (turns, autosave, commands), joined when it goes.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace vusk::control
