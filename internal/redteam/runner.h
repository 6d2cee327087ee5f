// The opponent runner: a bounded tool-calling conversation between one outside model, playing
// the opposing party, and the frozen sources of one run. The model gets exactly five tools
// (list, read a segment, read an authority, ask the lawyer, submit cards); every round, read and
// output byte counts against a hard budget, and the run ends completed (5 to 10 validated cards),
// awaiting the lawyer's clarification (with everything needed to resume) or with an error. The
// model is never told of an error and asked to try again.
//
//   redteam::Runner runner{.RunID = "run-1", .CurrentPartyRole = "原告", ...};
//   redteam::BundleFrozenSources sources(material, legal);
//   auto [result, err] = runner.Run(ctx, provider, sources);
//
// The runner touches no file or network of its own and takes no lock; every callback runs on
// the caller's thread, in order.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/provider/message.h"
#include "internal/provider/provider.h"
#include "internal/redteam/domain.h"

namespace vusk::redteam {

inline constexpr std::string_view kToolListSources = "list_frozen_sources";
inline constexpr std::string_view kToolReadSegment = "read_frozen_segment";
inline constexpr std::string_view kToolReadAuthority = "read_frozen_legal_authority";
inline constexpr std::string_view kToolClarify = "request_lawyer_clarification";
inline constexpr std::string_view kToolSubmit = "submit_attack_cards";

inline constexpr int64_t kMaxToolResultBytes = 131072;
inline constexpr int kDefaultMaxTokens = 16000;

// The read-only view of a run's frozen inputs; safe to read from the runner's thread.
class FrozenSources {
 public:
  virtual ~FrozenSources() = default;
  virtual FrozenLegalBundle LegalBundle() const = 0;
  virtual SourceManifest Manifest() const = 0;
  virtual FrozenMaterialBundle MaterialBundle() const = 0;
  virtual std::optional<FrozenLegalAuthority> ReadAuthority(std::string_view id) const = 0;
  virtual std::optional<FrozenMaterialSegment> ReadSegment(std::string_view id) const = 0;
};

// Private copies of two built bundles; lookups are linear scans in bundle order.
class BundleFrozenSources : public FrozenSources {
 public:
  BundleFrozenSources(FrozenMaterialBundle material, FrozenLegalBundle legal)
      : material_(std::move(material)), legal_(std::move(legal)) {}
  FrozenLegalBundle LegalBundle() const override { return legal_; }
  SourceManifest Manifest() const override { return BuildSourceManifest(material_, legal_); }
  FrozenMaterialBundle MaterialBundle() const override { return material_; }
  std::optional<FrozenLegalAuthority> ReadAuthority(std::string_view id) const override;
  std::optional<FrozenMaterialSegment> ReadSegment(std::string_view id) const override;

 private:
  const FrozenMaterialBundle material_;
  const FrozenLegalBundle legal_;
};

struct ClarificationQuestion {
  std::string QuestionID;
  std::string Question;
  std::vector<std::string> AllowedSourceIDs;
};

struct RunResult {
  std::string Status = "running";  // "running" on every error; "completed" or "awaiting_clarification"
  std::vector<AttackCard> Cards;
  std::vector<ClarificationQuestion> Questions;
  RunUsage Usage;  // the counters, carried over from InitialUsage and advanced by this leg
  MachineValidationSummary MachineValidation;
  std::string ReasonCode;  // left empty: the job assigns reason codes
  std::vector<provider::Message> Continuation;
  std::string ClarificationToolCallID;
  std::vector<std::string> ReadSegmentIDs;
  std::vector<std::string> ReadAuthorityIDs;
};

struct RunOutcome {
  RunResult Result;
  std::optional<Error> Err;
};

// Why the model's run failed, attached to the runner's own errors (their texts stay as they are):
// one code of a fixed set, and for "unauthorized_tool" the tool it asked for (kept only when it
// is a PlainToolName). The codes are KnownRunnerFailure's (domain.h).
struct RunnerFailure : ErrorDetail {
  RunnerFailure(std::string code, std::string tool) : Code(std::move(code)), Tool(std::move(tool)) {}
  std::string Code;
  std::string Tool;
};
// The failure the runner attached to `err`, if any.
std::optional<RunnerFailure> RunnerFailureOf(const Error& err);

using RunGuard = std::function<Status(const Context& ctx, std::string_view checkpoint)>;

struct Runner {
  std::string RunID;
  std::string CurrentPartyRole;
  std::string OpponentRole;
  std::vector<std::string> IssueIDs;
  std::string IssueSummary;
  std::string ModelVersion;
  std::string ProviderVersion;
  std::map<std::string, std::vector<std::string>> ClarificationSourceSelections;
  std::string ClarificationToolCallID;
  std::vector<provider::Message> Continuation;
  std::vector<std::string> ReadSegmentIDs;
  std::vector<std::string> ReadAuthorityIDs;
  RunBudget Budget;  // all zero: the default budget
  RunUsage InitialUsage;
  RunGuard Guard;  // absent: always passes
  // How the model was shown a text of the run (a redacted case's requests carry pseudonyms):
  // a card that echoes the run's roles, issue or ids as shown is bound to the run and stored with
  // the lawyer's own words. Absent: as written.
  std::function<std::string(std::string_view)> Shown;
  std::function<Status(std::string_view phase)> OnPhase;
  std::function<void(const RunUsage&)> OnUsage;
  // Once per model answer: its usage (none without a billable report) and whether the answer
  // reached its normal end.
  std::function<Status(const std::optional<provider::Usage>& usage, bool complete)> OnProviderUsage;
  int MaxTokens = 0;  // 0: 16000

  RunOutcome Run(const Context& ctx, provider::Provider& model, const FrozenSources& sources) const;
};

std::vector<provider::ToolSchema> ToolSchemas();
std::vector<std::string> ToolNames();
RunBudget DefaultRunBudget();
// The system message of every run.
std::string_view RunSystemPrompt();

}  // namespace vusk::redteam
