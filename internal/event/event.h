// The one record in which every part of the engine reports what it is doing (`Event`), and its
// receivers (`Sink`). A turn of the agent, its tool calls, compaction, subagents and background
// jobs build events and hand them to the sink they were given; front ends supply the sinks and
// the assembly wraps a front end's sink once with `Sync` so its events arrive one at a time.
// Readiness decisions of final answers travel beside the events to sinks that also implement
// `ReadinessAuditSink`.
//
//   auto sink = event::Sync(std::make_shared<event::FuncSink>([](const event::Event& e) {...}));
//   sink->Emit(event::Event{.Kind = event::Kind::Text, .Text = "hi"});
//
// Events are values: a sink gets its own copy and copies out what it keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/evidence/ledger.h"
#include "internal/provider/message.h"
#include "internal/provider/pricing.h"

namespace vusk::event {

enum class Kind : int {
  TurnStarted = 0,
  Reasoning = 1,
  Text = 2,
  Message = 3,
  ToolDispatch = 4,
  ToolResult = 5,
  Usage = 6,
  Notice = 7,
  Phase = 8,
  ApprovalRequest = 9,
  AskRequest = 10,
  TurnDone = 11,
  CompactionStarted = 12,
  CompactionDone = 13,
  ToolProgress = 14,
  MCPSurfaceReady = 15,
  Retrying = 16,
  Steer = 17,
};
inline constexpr int kKindCount = 18;

enum class Level : int { Info = 0, Warn = 1 };

struct FileDiff {
  std::string Path;
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
};

struct Profile {
  std::string Model;
  std::string Effort;
};

struct Tool {
  std::string ID;  // a subagent's calls: parent id, "/", own id
  std::string Name;
  std::string Args;
  std::string Output;  // result text, or a progress line
  std::string Err;
  bool ReadOnly = false;
  bool Truncated = false;
  int64_t DurationMs = 0;
  bool Partial = false;  // announced while the arguments still stream
  std::string ParentID;
  event::FileDiff FileDiff;
  std::optional<event::Profile> Profile;
};

struct CacheDiagnostics {
  std::string PrefixHash;
  bool PrefixChanged = false;
  std::vector<std::string> PrefixChangeReasons;
  std::string SystemHash;
  std::string ToolsHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheHitTokens = 0;
};

struct Approval {
  std::string ID;
  std::string Tool;
  std::string Subject;
  // Why the call asks beyond its rules ("<path> is outside the workspace…"); empty when nothing
  // more than the rules.
  std::string Reason;
  // The rules that allowing it for the session or always records (Read(<path>) for a read
  // outside the workspace); empty: the call's scoped rule.
  std::vector<std::string> Grants;
  // The redacted cases whose folders the call reads, by the names the lawyer's list gives them:
  // what it reads reaches the model only as each case's guard lets it.
  std::vector<std::string> RedactedCases;
  // The subject with its escapes undone (percent-escapes, base64 in an address), when that
  // reads otherwise; empty when not.
  std::string Decoded;
};

struct AskOption {
  std::string Label;
  std::string Description;
};

struct AskQuestion {
  std::string ID;
  std::string Header;
  std::string Prompt;
  std::vector<AskOption> Options;
  bool Multi = false;
};

struct AskAnswer {
  std::string QuestionID;
  std::vector<std::string> Selected;
};

struct Ask {
  std::string ID;
  std::vector<AskQuestion> Questions;
};

struct Compaction {
  std::string Trigger;
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;
};

struct Deliverable {
  std::string Path;
  std::string Tool;
  std::string CallID;
};

struct Event {
  event::Kind Kind = Kind::TurnStarted;
  std::string Text;
  std::string Reasoning;
  event::Tool Tool;
  std::optional<provider::Usage> Usage;
  std::optional<provider::Pricing> Pricing;
  std::string UsageSource;
  std::optional<event::CacheDiagnostics> CacheDiagnostics;
  int64_t SessionHit = 0;
  int64_t SessionMiss = 0;
  event::Level Level = Level::Info;
  event::Approval Approval;
  event::Ask Ask;
  std::optional<vusk::Error> Err;
  event::Compaction Compaction;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
  std::vector<Deliverable> Deliverables;
};

// A receiver of events. A plain sink promises nothing about concurrent calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(const Event& event) = 0;
  // An event its sender no longer needs (a streamed delta): a sink that keeps events moves it
  // rather than copying it. Any sink that does not override this sees it as Emit.
  virtual void EmitMoved(Event&& event) { Emit(event); }
};

using SinkPtr = std::shared_ptr<Sink>;

// A receiver of final-answer readiness decisions, implemented beside Sink by sinks that count them.
class ReadinessAuditSink {
 public:
  virtual ~ReadinessAuditSink() = default;
  virtual void RecordReadinessAudit(const evidence::ReadinessAudit& audit) = 0;
};

// A function used as a sink; without a function it ignores every event.
class FuncSink : public Sink {
 public:
  using Func = std::function<void(const Event&)>;
  FuncSink() = default;
  explicit FuncSink(Func fn) : fn_(std::move(fn)) {}
  void Emit(const Event& event) override;

 private:
  Func fn_;
};

// The package-wide sink that ignores everything; whatever receives no sink falls back to it.
SinkPtr Discard();

// A serialising sink around `inner` (one call at a time, in each emitter's order); Discard for
// no sink. It does not look whether `inner` already serialises.
SinkPtr Sync(SinkPtr inner);

// Hands the audit to a sink that implements ReadinessAuditSink; nothing otherwise.
void RecordReadinessAudit(const SinkPtr& sink, const evidence::ReadinessAudit& audit);

// How a tool puts questions to the user (the controller implements it; it may block until the
// user answers or `ctx` ends).
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Result<std::vector<AskAnswer>> Ask(const Context& ctx,
                                             const std::vector<AskQuestion>& questions) = 0;
};

}  // namespace vusk::event
