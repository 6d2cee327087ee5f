// The signed control policy of red-team runs: `red-team-control.json` beside the user's
// config.toml holds {"payload": base64 manifest bytes, "signature": base64 Ed25519 signature}.
// An administrator signs it (scripts/issue-red-team-policy); the program only verifies, with the
// public key built in (ControlVerificationKey). Every failure is the one refusal
// ErrControlUnavailable ("红队政策或试点授权不可验证，已禁止运行"), which never says which rule failed.
//
//   auto [manifest, digest] = VUSK_TRY(redteam::LoadControl(path, redteam::ControlVerificationKey(), now));
//   auto binding = VUSK_TRY(redteam::BindControl(manifest, digest, participant, kind, model, ...));
//
// Pure functions of their arguments and the file: nothing is cached, a later call reads again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::redteam {

inline constexpr size_t kMaxControlFileBytes = 262144;
inline constexpr size_t kControlJSONDepth = 12;
inline constexpr std::string_view kControlFileName = "red-team-control.json";

// The build's settings (CMake cache VUSK_RED_TEAM_CONTROL_KEY, VUSK_RED_TEAM_SOURCE_COMMIT);
// empty unless the release build sets them, and then every run is refused.
std::string_view ControlVerificationKey();
std::string_view ExpectedSourceCommit();

struct ControlPolicy {
  std::string ID;
  std::string Version;
  std::string ProviderKind;
  std::string Model;
  std::string EndpointSHA256;
  std::string RouteSHA256;
  std::string Region;
  std::string CrossBorder;
  std::string Retention;
  std::string Training;
  std::string Deletion;
  std::string EvidenceSHA256;
  bool Gateway = false;
  int64_t InputMinorPerMillion = 0;
  int64_t OutputMinorPerMillion = 0;
  int64_t MaxRequestCostMinor = 0;
  int64_t MaxRequestBytes = 0;
  int64_t MaxInputTokens = 0;
  int64_t MaxOutputTokens = 0;
  std::string CostModel;
};

struct ControlManifest {
  std::string Schema;
  uint64_t Revision = 0;
  std::string AuthorizationID;
  std::string AllocationID;
  std::string ChangeID;
  std::string SourceCommit;
  SystemTime NotBefore = kZeroTime;
  SystemTime ExpiresAt = kZeroTime;
  bool Enabled = false;
  std::vector<std::string> ParticipantHashes;
  std::string DataClass;
  std::string PromptVersion;
  std::string SourcePolicyVersion;
  std::string SafetyPolicyVersion;
  std::string Currency;
  int64_t MaxRunCostMinor = 0;
  int64_t TotalCostMinor = 0;
  int64_t MaxAttempts = 0;
  int64_t MaxConcurrent = 0;
  int64_t MaxLatencyMs = 0;
  int64_t MaxFailures = 0;
  std::vector<ControlPolicy> Policies;

  // The field rules, in their fixed order, at time `now`.
  Status Validate(SystemTime now) const;
};

struct VerifiedControl {
  ControlManifest Manifest;
  std::string ManifestSHA256;  // of the exact payload bytes
};

struct ControlBinding {
  ControlManifest Manifest;
  ControlPolicy Policy;
  std::string ManifestSHA256;
  std::string RuntimeProfileSHA256;
};

// The manifest field a refusal is about ("policies[0].maxRequestCostMinor"), with why when the
// rule compares two fields. Only the administrator's check names it; the program's refusal text
// never changes.
struct ControlFieldDetail : ErrorDetail {
  ControlFieldDetail(std::string field, std::string why) : Field(std::move(field)), Why(std::move(why)) {}
  std::string Field;
  std::string Why;
};
Error ErrControlField(std::string field, std::string why = {});
// The field and reason of a refusal; an empty field when the refusal names none.
ControlFieldDetail RefusedControlField(const Error& err);

// What is wrong with a signed policy file before any rule of its manifest is looked at: it is
// empty; it is damaged or cut (no whole signed file: not JSON, bad base64, a signature of another
// length, fields missing or unknown); or its signature does not hold under the key (another key
// signed it, or it was changed after signing: the two cannot be told apart). The refusal's text
// stays the one sentence; the program and the administrator's tool read the fault.
enum class ControlFileFault { kNone, kEmpty, kDamaged, kSignature };
struct ControlFileFaultDetail : ErrorDetail {
  explicit ControlFileFaultDetail(ControlFileFault f) : Fault(f) {}
  ControlFileFault Fault;
};
ControlFileFault RefusedControlFile(const Error& err);

// Strict control JSON: at most 12 levels, no repeated key, no trailing data, no unknown field,
// every declared field present and not null. Also the reader of the ledger's records.
Result<json::Value> StrictControlJSON(std::string_view bytes);
Result<ControlManifest> ControlManifestFromJSON(const json::Value& value);

Result<VerifiedControl> VerifyControl(std::string_view data, std::string_view key_hex, SystemTime now);
// The notBefore and expiresAt of a signed file whose signature holds under `key_hex`, whatever
// the time: for the administrator's check of a policy signed ahead of time, and for saying when a
// policy starts or ended.
Result<std::pair<SystemTime, SystemTime>> SignedControlWindow(std::string_view data, std::string_view key_hex);
// The manifest's own bytes (unsigned) decoded strictly and validated at `now`: what the program
// would accept once they are signed (a route through a gateway it never binds). A refusal names
// its field.
Result<ControlManifest> CheckControlManifest(std::string_view payload, SystemTime now);
// Reads the file without following a final link, at most 256 KiB, the same file that was looked at.
Result<VerifiedControl> LoadControl(const std::string& path, std::string_view key_hex, SystemTime now);

Result<ControlBinding> BindControl(const ControlManifest& manifest, std::string_view manifest_sha256,
                                   std::string_view participant_hash, std::string_view provider_kind,
                                   std::string_view model, std::string_view endpoint_sha256,
                                   std::string_view route_sha256, bool dynamic_unknown, bool redaction_enabled);

// The billed upper bound of one request, rounded up to a whole minor unit.
Result<int64_t> BilledCost(int64_t input_tokens, int64_t output_tokens, const ControlPolicy& policy);
// What must stay free in an attempt before a request is sent.
Result<int64_t> RequiredRequestReserve(const ControlPolicy& policy);

}  // namespace vusk::redteam
