// The agent: one model conversation loop. It binds a provider, a tool registry, a session and an
// event sink, and runs the user's turns one at a time (`Run`, turn.cpp): each step sends the
// session to the model (stream.cpp), runs the tool calls the answer asks for (tool_round.cpp,
// tool_call.cpp) and stores everything in the session, until the model gives a final answer.
// The controller owns the agent and steers it through the setters below; tools reach the turn's
// services through the call context each call gets.
//
//   auto a = agent::Agent::New(provider, registry, session, options, sink);
//   a->SetAsker(asker);
//   Status st = a->Run(turn_context, "起草一份答辩状");
//
// Locks: Run holds run_mu_ for the whole turn (SetSession and ResetFileCAS wait for it);
// sess_mu_ guards only the session reference; steer_mu_ the steer queue; todo_mu_ the todo list.
// Plan mode, the gate, the reasoning language, the last usage and the cache counters are atomics
// that other threads change while a turn runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/compaction.h"
#include "internal/agent/prefix_shape.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/event/event.h"
#include "internal/evidence/ledger.h"
#include "internal/filecas/filecas.h"
#include "internal/hook/tool_hooks.h"
#include "internal/permission/gate.h"
#include "internal/provider/message.h"
#include "internal/provider/pricing.h"
#include "internal/provider/provider.h"
#include "internal/sessionfile/session.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::memory {
class Queue;
}

namespace vusk::agent {

using Asker = event::Asker;

// The permission gate and its answer for one call (declared with the tools, whose calls carry
// the gate they run under).
using GateDecision = tool::GateDecision;
using Gate = tool::Gate;

// The permission package's gate as the agent's gate (it denies an "ask" without an approver).
std::shared_ptr<Gate> PermissionGate(std::shared_ptr<permission::Gate> gate);

// The hook runner as the agent sees it (hook::Runner implements it).
using ToolHooks = hook::ToolHooks;

// Resolves a stored image attachment to a data URL for a request.
using ImageResolver = std::function<Result<std::string>(const provider::ImageAttachmentRef&)>;

inline constexpr std::string_view kDefaultMaxStepsKey = "agent.max_steps";
inline constexpr std::string_view kDefaultUsageSource = "executor";

struct Options {
  int64_t MaxSteps = 0;     // tool-call rounds per turn; 0 or less: no limit
  std::string MaxStepsKey;  // named in limit messages; blank: "agent.max_steps"
  double Temperature = 0;
  std::optional<provider::Pricing> Pricing;
  std::string UsageSource;  // trimmed; empty: "executor"
  std::shared_ptr<agent::Gate> Gate;
  int64_t ContextWindow = 0;
  double SoftCompactRatio = 0;   // not above 0 (or NaN): 0.5
  double CompactRatio = 0;       // 0.8
  double CompactForceRatio = 0;  // 0.9
  int64_t RecentKeep = 0;        // 2
  std::string ArchiveDir;
  agent::KeepPolicy KeepPolicy = 0;
  std::shared_ptr<ToolHooks> Hooks;
  std::shared_ptr<tool::JobManager> Jobs;
  std::vector<evidence::VerifyCheck> ProjectChecks;
  std::string ReasoningLanguage;
  std::vector<std::string> PlanModeAllowedTools;
  ImageResolver ResolveImage;
  // The folder the tools resolve relative paths from; empty: the process's working folder.
  std::string WorkDir;
};

// Keeps a running turn on disk (the controller implements it), so that what the user saw outlives
// the process: the conversation is saved before each request, then the answer as it streams.
class TurnKeeper {
 public:
  virtual ~TurnKeeper() = default;
  // Before each request: the conversation so far is saved and a new draft begun after it.
  virtual Status BeforeRequest() = 0;
  // Each piece of this request's answer, in order, as it streams (the keeper decides when to
  // write). Pieces, not the answer so far: a copy of the whole answer per piece grows with it.
  virtual void Streamed(std::string_view piece) = 0;
  // The turn's loop ended; its messages, a cut answer's included, are in the session.
  virtual void TurnEnded() = 0;
};

// Runs one user turn; Agent and the planner/executor coordinator implement it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status Run(const tool::CallContext& turn, std::string input) = 0;
};

// What one tool call came to (tool_call.cpp).
struct ToolOutcome {
  std::string output;
  bool blocked = false;
  std::string errMsg;
  bool truncated = false;
  std::string truncMsg;
  std::string spillErr;
};

// The results of one model response (stream.cpp).
struct StreamResult {
  std::string text;  // as streamed, goal markers kept
  std::string reasoning;
  std::string signature;
  std::vector<provider::ToolCall> calls;
  std::optional<provider::Usage> usage;
  bool interrupted = false;
  bool partialToolStarted = false;
  std::optional<Error> err;
};

// What one pruning of stale tool results did.
struct PruneStats {
  int64_t Results = 0;     // tool results replaced
  int64_t SavedChars = 0;  // bytes removed, placeholders counted
  std::string Archive;     // the archive of the replaced messages; empty without archiving
};

// What the final-answer readiness check found.
struct ReadinessResult {
  bool applies = false;
  std::string reason;  // empty: ready
  int64_t missingProjectChecks = 0;
  int64_t incompleteTodos = 0;
};

class Agent : public Runner, public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> provider,
                                    std::shared_ptr<tool::Registry> tools,
                                    std::shared_ptr<sessionfile::Session> session, Options options,
                                    event::SinkPtr sink);

  Status Run(const tool::CallContext& turn, std::string input) override;

  void SetPlanMode(bool on) { plan_mode_.store(on); }
  bool PlanMode() const { return plan_mode_.load(); }
  void SetTools(std::shared_ptr<tool::Registry> tools) { tools_ = std::move(tools); }
  void SetReasoningLanguage(std::string_view language);
  std::string ReasoningLanguage() const;
  void SetGate(std::shared_ptr<agent::Gate> gate);
  void SetAsker(std::shared_ptr<Asker> asker) { asker_ = std::move(asker); }
  void SetMemoryQueue(std::shared_ptr<memory::Queue> queue) { mem_queue_ = std::move(queue); }
  // Told each previewed edit before it is applied; an error (its checkpoint could not be saved)
  // refuses the edit with that error.
  void SetPreEditHook(std::function<Status(const diff::Change&)> hook) { on_pre_edit_ = std::move(hook); }
  // Set once, before the first turn.
  void SetTurnKeeper(std::shared_ptr<TurnKeeper> keeper) { keeper_ = std::move(keeper); }
  // Marks the executor agent of the planner/executor coordinator.
  void SetExecutorHandoffGuard(bool on) { executor_handoff_guard_ = on; }

  std::shared_ptr<sessionfile::Session> GetSession() const;
  const std::shared_ptr<provider::Provider>& Provider() const { return prov_; }
  const std::shared_ptr<tool::Registry>& Tools() const { return tools_; }
  // The evidence of the running (or last) turn.
  const std::shared_ptr<evidence::Ledger>& Evidence() const { return evidence_; }
  // Waits for a running turn; resets the cache counters and the file tracker.
  void SetSession(std::shared_ptr<sessionfile::Session> session);
  void ResetFileCAS();
  std::optional<provider::Usage> LastUsage() const;
  std::pair<int64_t, int64_t> SessionCache() const { return {sess_cache_hit_.load(), sess_cache_miss_.load()}; }
  int64_t ContextWindow() const { return context_window_; }
  double CompactRatio() const { return compact_ratio_; }
  const std::string& MaxStepsKey() const { return max_steps_key_; }
  const std::string& UsageSource() const { return usage_source_; }
  // The canonical todo list (todo_state.cpp): what todo_write last wrote, advanced by the host on
  // every signed-off step. Seed sets a non-empty list; Replace also counts it as a todo_write of
  // the running turn.
  std::vector<evidence::TodoItem> CanonicalTodoState() const;
  void SeedTodoState(std::vector<evidence::TodoItem> todos);
  void ReplaceTodoState(std::vector<evidence::TodoItem> todos);
  // Why a final answer would be refused now (readiness.cpp); empty when ready.
  std::string GoalReadinessFailure() const;

  // Compaction (compaction.cpp) and pruning (pruning.cpp); never while a turn of this agent runs.
  // A manual compaction folds whatever the plan allows, however small.
  Status CompactNow(const Context& ctx, std::string instructions);
  // Summarise the messages from `from` on, or those before `to` (after the system message),
  // into one user message; out-of-range boundaries do nothing.
  Status SummarizeFrom(const Context& ctx, int64_t from);
  Status SummarizeUpTo(const Context& ctx, int64_t to);
  // Replaces large tool results of the foldable region with a placeholder. The stats are also
  // filled when recording fails after the new list was installed.
  std::pair<PruneStats, Status> PruneStaleToolResults();
  // The region compaction would fold: after the pinned head, before the retained tail.
  CompactionPlan PlanCompaction(const std::vector<provider::Message>& messages, int64_t min) const;
  // Tokens per character, learned from the last response's prompt size (0.25 without one).
  double TokPerChar(const std::vector<provider::Message>& messages) const;

  // Steer messages: lines the user sends while a turn runs.
  void Steer(std::string text);
  bool SteerConsumed() const;
  // Steer messages that were still queued when a turn ended, oldest first; taking them empties
  // the list (the controller submits them next or reports them, so none is lost).
  std::vector<std::string> TakeUnconsumedSteers();

  // The user text with the stored reasoning-language block in front (see reasoning_language.h).
  std::string WithReasoningLanguage(std::string_view input) const;

  // Exposed for the tests of each step.
  std::optional<std::string> ConsumeSteer();
  size_t SteerQueueLen() const;
  ToolOutcome ExecuteOne(const tool::CallContext& turn, const provider::ToolCall& sent);
  // The call as it runs: file names named back, saves for other conversations redacted.
  Result<provider::ToolCall> AsRun(const provider::ToolCall& sent, const tool::Tool& t) const;
  // A result from a redacted case's folders as that case's guard lets it out.
  std::string RedactedForReach(std::string_view tool, std::string_view args, std::string text) const;
  ToolOutcome ExecuteOneGuarded(const tool::CallContext& turn, const provider::ToolCall& call);
  std::vector<std::string> ExecuteBatch(const tool::CallContext& turn,
                                        const std::vector<provider::ToolCall>& calls);
  std::vector<provider::ToolCall> WithPreviewFileDiffs(std::vector<provider::ToolCall> calls) const;
  // Offers `tools` (the registry's schemas, taken once for the step).
  StreamResult StreamStep(const tool::CallContext& turn, int64_t step, std::vector<provider::ToolSchema> tools);
  Result<provider::MessageList> RequestMessages(std::shared_ptr<const std::vector<provider::Message>> messages) const;
  std::string SystemPrompt() const;
  PrefixShape CapturePrefixShape(const std::shared_ptr<const std::vector<provider::ToolSchema>>& schemas) const;
  bool ToolReadOnly(std::string_view name) const;

 private:
  Agent() = default;

  // Tool calls (tool_call.cpp).
  std::pair<std::string, bool> RepeatedSuccessBlock(const provider::ToolCall& call, const tool::Tool& t) const;
  void RecordRepeatSuccess(const provider::ToolCall& call, const tool::Tool& t);
  std::pair<bool, std::string> PlanModeBlocked(std::string_view name, bool read_only, std::string_view args) const;
  tool::CallContext PerCallContext(const tool::CallContext& turn, const std::string& call_id) const;
  void RecordEvidence(const tool::Tool& t, const provider::ToolCall& call, bool success,
                      const std::vector<std::string>& written);
  // Tool-call rounds (tool_round.cpp).
  void ApplyStormBreaker(const std::vector<provider::ToolCall>& calls,
                         const std::vector<ToolOutcome>& outcomes, std::vector<std::string>& results);
  // The usage report after each response (stream.cpp).
  Status ReportUsage(const PrefixShape& current, const std::optional<provider::Usage>& usage);
  // Todo state (todo_state.cpp) and final-answer readiness (readiness.cpp).
  void SetTodoState(std::vector<evidence::TodoItem> todos);
  std::optional<std::vector<evidence::TodoStepMatch>> IncompleteCanonicalTodos() const;
  void AdvanceCanonicalTodo(std::string_view step);
  void RecordTodoState(const std::vector<evidence::TodoItem>& todos) const;
  void EmitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t index);
  void RebuildTodoState(const std::vector<provider::Message>& messages);
  ReadinessResult FinalReadinessCheck() const;
  void MaybeCompact(const tool::CallContext& turn, const std::optional<provider::Usage>& usage);
  Status Compact(const Context& ctx, std::string_view trigger, std::string instructions, bool force);
  bool PinnableUserTurn(const provider::Message& m, double tok_per_char) const;
  int64_t PinnedPrefixLen(const std::vector<provider::Message>& messages, double tok_per_char) const;
  Result<std::string> Summarize(const Context& ctx, const std::vector<provider::Message>& region,
                                std::string_view instructions);
  Result<std::string> SummarizeWithRetry(const Context& ctx, const std::vector<provider::Message>& region,
                                         std::string_view instructions);
  Status SummarizeRange(const Context& ctx, size_t begin, size_t end, bool from);

  void Emit(const event::Event& ev) const { sink_->Emit(ev); }
  void EmitMoved(event::Event&& ev) const { sink_->EmitMoved(std::move(ev)); }
  void Notice(std::string text, event::Level level) const;

  // The turn loop (turn.cpp).
  Status RunTurn(const tool::CallContext& turn, const std::string& input);
  Status Store(provider::Message message, std::string_view what);
  // The shown part of an answer that did not finish, then the mark that it was cut.
  Status StoreCutAnswer(const StreamResult& r);
  void FinishTurn();

  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<sessionfile::Session> session_;
  mutable std::mutex run_mu_;
  mutable std::mutex sess_mu_;
  int64_t max_steps_ = 0;
  std::string max_steps_key_;
  bool executor_handoff_guard_ = false;
  double temperature_ = 0;
  std::optional<provider::Pricing> pricing_;
  std::string usage_source_;
  std::atomic<std::shared_ptr<const std::string>> reasoning_language_;
  ImageResolver resolve_image_;
  std::string work_dir_;
  event::SinkPtr sink_;
  std::atomic<std::shared_ptr<const provider::Usage>> last_usage_;
  std::atomic<int64_t> sess_cache_hit_{0};
  std::atomic<int64_t> sess_cache_miss_{0};
  PrefixShape last_prefix_shape_;
  bool have_last_prefix_shape_ = false;
  // The shape last captured and what it was taken of: most steps of a turn send the same
  // prompt and tools, whose hashing would otherwise cost as much as the request itself.
  // The registry's shared list is kept, not copied: an unchanged tool set is the same list.
  struct ShapeMemo {
    std::string system_prompt;
    std::shared_ptr<const std::vector<provider::ToolSchema>> schemas;
    int64_t rewrite_version = -1;
    PrefixShape shape;
  };
  mutable std::mutex shape_mu_;
  mutable std::optional<ShapeMemo> shape_memo_;
  std::atomic<bool> plan_mode_{false};
  std::atomic<std::shared_ptr<agent::Gate>> gate_;
  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<Asker> asker_;
  std::function<Status(const diff::Change&)> on_pre_edit_;
  std::shared_ptr<TurnKeeper> keeper_;
  std::shared_ptr<tool::JobManager> jobs_;
  mutable std::mutex steer_mu_;
  std::deque<std::string> steer_queue_;
  std::vector<std::string> unconsumed_steers_;
  bool steer_consumed_ = false;
  std::shared_ptr<evidence::Ledger> evidence_;
  mutable std::mutex todo_mu_;
  std::vector<evidence::TodoItem> todo_state_;
  std::atomic<int64_t> host_advance_seq_{0};
  std::vector<evidence::VerifyCheck> project_checks_;
  std::shared_ptr<memory::Queue> mem_queue_;
  std::optional<std::set<std::string>> plan_mode_allowed_tools_;
  int64_t context_window_ = 0;
  double soft_compact_ratio_ = 0.5;
  double compact_ratio_ = 0.8;
  double compact_force_ratio_ = 0.9;
  int64_t recent_keep_ = 2;
  std::string archive_dir_;
  agent::KeepPolicy keep_policy_ = 0;
  bool soft_compact_noticed_ = false;
  bool compact_stuck_ = false;
  int64_t consecutive_compacts_ = 0;
  std::string storm_sig_;
  int64_t storm_count_ = 0;
  std::optional<std::map<std::string, int64_t>> repeat_success_counts_;
  std::shared_ptr<filecas::Tracker> file_cas_;
};

// --- Values of the per-call and turn contexts ---------------------------------------------

// The turn context with the parent session's identifier (trimmed).
tool::CallContext WithParentSession(tool::CallContext ctx, std::string_view id);
std::string ParentSession(const tool::CallContext& ctx);
tool::CallContext WithUserImageAttachments(tool::CallContext ctx, std::vector<tool::UserImage> images);
const std::vector<tool::UserImage>& UserImages(const tool::CallContext& ctx);
// Whether the turn context carries an image list (an empty one included).
bool HasUserImageAttachments(const tool::CallContext& ctx);
// The turn context with its billing identifier; an empty one leaves the context without any.
tool::CallContext WithTurnID(tool::CallContext ctx, std::string id);

// What a tool learns about the call that runs it; found is false outside an agent's call.
struct CallInfo {
  std::string parentID;
  event::SinkPtr sink;
  std::shared_ptr<Asker> asker;
  bool found = false;
};
CallInfo CallContext(const tool::CallContext& ctx);
bool PlanModeFromContext(const tool::CallContext& ctx);

// The usage of one response as the "usage/reported" audit record holds it.
json::Value UsageRecord(const provider::Usage& usage);

// --- Steer messages ----------------------------------------------------------------------

// The marker a steer message is stored under (160 bytes), then a line feed and the text.
inline constexpr std::string_view kSteerMarker =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
    "additional guidance for the current task after completing the current step.]";
std::string MidTurnSteerMessage(std::string_view text);
// The text of a stored steer message (one leading line feed removed), or nullopt.
std::optional<std::string> SteerText(std::string_view content);

// --- Cut answers -------------------------------------------------------------------------

// The host's mark after an answer that was cut off (the turn was stopped, its process ended or
// its request failed after text was shown): a user-role message of this text follows the shown
// part, so the model and every reader of the session know the answer is not whole.
inline constexpr std::string_view kAnswerCutText =
    "[The previous assistant response was cut off before it finished; the text above is all the "
    "user saw of it. Do not assume anything after it was delivered.]";
// How views of the conversation name the mark (a notice of the host, not the user's words).
inline constexpr std::string_view kAnswerCutNotice = "the answer above was cut off before it finished";
provider::Message AnswerCutMessage();
// Whether a stored user message is that mark.
bool IsAnswerCut(std::string_view content);

}  // namespace vusk::agent
