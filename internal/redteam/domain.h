// The red-team engine's records and their checks: the frozen material and legal bundles a run
// reads (built, ordered and hashed by BuildMaterialBundle / BuildLegalBundle, which are also the
// re-validators of stored bundles), the run and attack-card records and the machine validation of
// every card against the bundles and the text-safety rules. Everything here is a pure function:
// no files, no clock, no locks; the shared patterns are compiled once and only read.
//
//   auto segments = VUSK_TRY(redteam::SegmentText("M001", digest, true, text, 2200));
//   auto bundle = VUSK_TRY(redteam::BuildMaterialBundle(std::move(filled_in)));
//   auto checked = redteam::ValidateAttackCardsWithSummary(cards, bundle, legal);
//
// Every digest is SHA256Text of a text or CanonicalSHA256 of a record; the hashes of stored
// bundles, cards and runs depend on the canonical JSON form (domain_json.cpp), so it never changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::redteam {

inline constexpr std::string_view kSchemaVersion = "halvane-red-team-v1";
inline constexpr std::string_view kPromptVersion = "red-team-agent-v1";
// The one refusal of the control policy, its ledger and resolution.
inline constexpr std::string_view kControlUnavailableText = "红队政策或试点授权不可验证，已禁止运行";
inline constexpr std::string_view kControlUnavailableCode = "red_team_control_unavailable";
Error ErrControlUnavailable();
bool IsControlUnavailable(const Error& error);

// ---- Digests ----
std::string SHA256Text(std::string_view text);
// SHA256Text of the canonical JSON encoding of a record built in field order.
Result<std::string> CanonicalSHA256(const json::Value& record);
// The canonical encoding itself (compact, HTML characters escaped, invalid UTF-8 as U+FFFD).
Result<std::string> CanonicalJSON(const json::Value& record);

bool ValidateID(std::string_view id);           // safeIDPattern
bool ValidControlID(std::string_view id);       // controlIDPattern
bool ValidDigest(std::string_view digest);      // sha256HexPattern
bool CredentialLike(std::string_view text);     // credentialLikePattern (unanchored)

// ---- Frozen bundles ----
struct FrozenMaterialSegment {
  std::string SourceID;
  std::string SegmentID;
  std::string DocumentSHA256;
  std::string SegmentSHA256;
  int64_t Page = 0;  // omitted when 0
  int64_t Paragraph = 0;
  int64_t StartChar = 0;
  int64_t EndChar = 0;
  std::string Text;
  bool Redacted = false;
};

struct FrozenMaterialSource {
  std::string SourceID;
  std::string ProviderName;
  std::string PrivateLocator;
  std::string LocatorVersion;
  std::string FileIdentity;
  std::string SourceSHA256;
  std::string OutputSHA256;
  int64_t Bytes = 0;
  int64_t DetectedCount = 0;
  int64_t AppliedCount = 0;
  // Findings the lawyer chose to leave unredacted (the audit's unselected findings); omitted
  // when 0. A redacted source is complete when applied + unselected = detected.
  int64_t UnselectedCount = 0;
  bool Redacted = false;
  bool Included = false;
  std::string ExclusionReason;  // omitted when empty
  std::vector<FrozenMaterialSegment> Segments;
};

struct FrozenExclusion {
  std::string ProviderName;
  std::string ReasonCode;  // "directory", "hidden", "unsupported_extension"
};

struct FrozenMaterialBundle {
  std::string SchemaVersion;
  std::string BundleID;
  std::string CaseID;
  std::string WorkspaceIdentity;
  SystemTime CreatedAt = kZeroTime;
  bool RedactionEnabled = false;
  std::vector<FrozenMaterialSource> Sources;
  std::vector<FrozenExclusion> Exclusions;
  std::string SHA256;
};

struct FrozenLegalAuthority {
  std::string AuthorityID;
  std::string Title;
  std::string Issuer;
  std::string LocalLocator;  // never shown to the model
  std::string Locator;
  std::string Text;
  std::string Status;
  std::string Jurisdiction;
  std::string ProviderSafeSourceURL;
  std::string PublishedOn;  // omitted when empty
  std::string EffectiveOn;  // omitted when empty
  std::string InvalidOn;    // omitted when empty
  std::string RetrievedAt;
  bool Verified = false;
  std::string ContentSHA256;
};

struct FrozenLegalBundle {
  std::string SchemaVersion;
  std::string BundleID;
  std::string CaseID;
  SystemTime CreatedAt = kZeroTime;
  std::vector<FrozenLegalAuthority> Authorities;
  std::string SHA256;
};

struct SourceSummary {
  std::string ID;
  std::string Name;
  std::vector<std::string> SegmentIDs;  // omitted when empty
  int64_t SegmentCount = 0;             // omitted when 0
  bool Verified = false;                // omitted when false
};
struct ExclusionSummary {
  std::string ReasonCode;
  int64_t Count = 0;
};
struct SourceManifest {
  std::vector<SourceSummary> Materials;
  std::vector<SourceSummary> Legal;
  std::vector<ExclusionSummary> Exclusions;
};

// Segments of a normalised material text (CR LF and CR become LF, the ends trimmed), cut at the
// window size or after the last line feed in its second half. The desktop uses 2200 characters.
Result<std::vector<FrozenMaterialSegment>> SegmentText(std::string_view source_id, std::string_view document_sha256,
                                                       bool redacted, std::string_view text, int64_t window);
// Checks, orders and hashes; reorders the lists of `bundle` even when it fails.
Result<FrozenMaterialBundle> BuildMaterialBundle(FrozenMaterialBundle bundle);
Result<FrozenLegalBundle> BuildLegalBundle(FrozenLegalBundle bundle);
Status ValidateLegalAuthority(const FrozenLegalAuthority& authority);
Status ValidateProviderSafeURL(std::string_view url);
// The table of contents list_frozen_sources shows: never a private or local locator, never the
// name of an excluded file.
SourceManifest BuildSourceManifest(const FrozenMaterialBundle& material, const FrozenLegalBundle& legal);

// ---- Runs and attack cards ----
struct RunBudget {
  int64_t MaxRounds = 0;
  int64_t MaxMaterialReads = 0;
  int64_t MaxLegalReads = 0;
  int64_t MaxClarifications = 0;
  int64_t MaxCards = 0;
  int64_t MaxOutputBytes = 0;
  friend bool operator==(const RunBudget&, const RunBudget&) = default;
};

struct RunUsage {
  int64_t Rounds = 0;
  int64_t SourceLists = 0;
  int64_t MaterialReads = 0;
  int64_t LegalReads = 0;
  int64_t Clarifications = 0;
  int64_t Submissions = 0;
  int64_t OutputBytes = 0;
  friend bool operator==(const RunUsage&, const RunUsage&) = default;
};

struct MachineValidationSummary {
  int64_t Generated = 0;
  int64_t Passed = 0;
  int64_t SchemaRejected = 0;
  int64_t SourceRejected = 0;
  friend bool operator==(const MachineValidationSummary&, const MachineValidationSummary&) = default;
};

struct RunBinding {
  std::string AccountKeyHash;
  uint64_t AuthGeneration = 0;
  std::string CaseID;
  std::string WorkspaceIdentity;
  std::string ActiveTabID;
  uint64_t ActiveGeneration = 0;
};

struct Run {
  std::string SchemaVersion;
  std::string RunID;
  RunBinding Binding;
  std::string MaterialBundleSHA256;
  std::string LegalBundleSHA256;
  std::string CurrentPartyRole;
  std::string OpponentRole;
  std::vector<std::string> IssueIDs;
  std::string ProviderName;
  std::string ModelName;
  std::string PromptVersion;
  std::string DisclosureSHA256;
  std::string ControlManifestSHA256;  // omitted when empty
  std::string RuntimeProfileSHA256;   // omitted when empty
  SystemTime DisclosureExpiresAt = kZeroTime;
  std::string Status;
  std::string ReasonCode;  // omitted when empty
  // Why a failed run failed (a RunnerFailure code, runner.h) and the tool the model was refused;
  // both omitted when empty.
  std::string ReasonDetail;
  std::string RefusedTool;
  RunBudget Budget;
  RunUsage Usage;
  MachineValidationSummary MachineValidation;
  SystemTime CreatedAt = kZeroTime;
  SystemTime UpdatedAt = kZeroTime;
  std::optional<SystemTime> CompletedAt;
};

struct FactProposition {
  std::string Text;
  std::vector<std::string> MaterialSegmentIDs;
};
struct MaterialCitation {
  std::string SegmentID;
  std::string ExcerptSHA256;
};
struct LegalCitation {
  std::string AuthorityID;
  std::string Locator;
};

// The required lists are optional so that a missing key or a null stays visible to the checks.
struct AttackCard {
  std::string SchemaVersion;
  std::string RunID;
  std::string CardID;
  uint64_t CardRevision = 0;
  std::string IssueID;
  std::string CurrentPartyRole;
  std::string OpponentRole;
  std::string ClaimType;
  std::string OpponentArgument;
  std::string RequestedLegalEffect;
  std::optional<std::vector<FactProposition>> FactPropositions;
  std::optional<std::vector<MaterialCitation>> MaterialCitations;
  std::optional<std::vector<LegalCitation>> LegalCitations;
  std::optional<std::vector<std::string>> Assumptions;
  std::optional<std::vector<std::string>> CounterEvidence;
  std::string Impact;
  std::string Plausibility;
  std::string UncertaintyReason;
  std::optional<std::vector<std::string>> MissingEvidence;
  std::optional<std::vector<std::string>> LawyerChecks;
  std::optional<std::vector<std::string>> PreparationActions;
  std::optional<std::vector<std::string>> SafetyFlags;
  std::string MaterialBundleSHA256;
  std::string LegalBundleSHA256;
  std::string ModelVersion;
  std::string ProviderVersion;
  std::string PromptVersion;
  std::string MachineStatus;
  std::string LawyerStatus;
  std::string LifecycleStatus;
};

bool ValidateReviewStatus(std::string_view status);
bool TerminalRunStatus(std::string_view status);
bool ValidRunStatus(std::string_view status);

// The fixed set of why a run failed (the runner's failures, Run.ReasonDetail):
//   unauthorized_tool, output_too_long, reading_too_long, read_outside, legal_outside,
//   clarification_outside, tool_order, invalid_tool_call, no_tool_call, rounds_exhausted,
//   read_budget, card_budget, card_binding, card_unread, card_unsafe, cards_rejected,
//   provider_failed, run_input
bool KnownRunnerFailure(std::string_view code);
// A tool name safe to store and show: 1 to 64 letters, digits, "_", "-" or ".".
bool PlainToolName(std::string_view name);

Status ValidateRun(const Run& run);

struct CardValidation {
  std::vector<AttackCard> Passed;
  MachineValidationSummary Summary;
  int64_t UnsafeRejected = 0;  // of Summary.SourceRejected: refused by the text-safety rules
  std::optional<Error> Err;
};
// All or nothing: every card passes, or the submission fails and only the counts tell why.
CardValidation ValidateAttackCardsWithSummary(std::vector<AttackCard> cards, const FrozenMaterialBundle& material,
                                              const FrozenLegalBundle& legal);
Status ValidateStoredAttackCard(const AttackCard& card);
Status ValidateStoredAttackCardAgainstBundles(const AttackCard& card, const FrozenMaterialBundle& material,
                                              const FrozenLegalBundle& legal);

// ---- JSON forms (keys in record order) ----
json::Value SegmentToJSON(const FrozenMaterialSegment& segment);
json::Value SourceToJSON(const FrozenMaterialSource& source);
json::Value ExclusionToJSON(const FrozenExclusion& exclusion);
json::Value MaterialBundleToJSON(const FrozenMaterialBundle& bundle);
json::Value AuthorityToJSON(const FrozenLegalAuthority& authority);
// The authority as the model reads it: every field but the local locator.
json::Value ProviderAuthorityToJSON(const FrozenLegalAuthority& authority);
json::Value LegalBundleToJSON(const FrozenLegalBundle& bundle);
json::Value ManifestToJSON(const SourceManifest& manifest);
json::Value AttackCardToJSON(const AttackCard& card);
json::Value RunToJSON(const Run& run);
Result<Run> RunFromJSON(const json::Value& value);
// Stored bundles read back strictly (unknown fields and values of the wrong type refused); the
// result still has to pass its builder, which is the re-validation of a stored bundle.
Result<FrozenMaterialBundle> MaterialBundleFromJSON(const json::Value& value);
Result<FrozenLegalBundle> LegalBundleFromJSON(const json::Value& value);
Result<FrozenLegalAuthority> LegalAuthorityFromJSON(const json::Value& value);
// Strict: unknown keys and values of the wrong type are refused; a missing or null list stays
// absent. `what` names the value in errors.
Result<AttackCard> AttackCardFromJSON(const json::Value& value);

}  // namespace vusk::redteam
