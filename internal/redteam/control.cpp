/*
 * Decides whether a red-team run may go ahead under a signed control file, and what its requests
 * may cost. LoadControl reads the file, VerifyControl checks the Ed25519 signature and then the
 * manifest's values, and BindControl picks the one policy that fits the run's provider, model,
 * endpoint and route. Decoding looks at shape only, so a manifest must go through Validate before
 * its numbers are relied on. Refusals made here start from ErrControlUnavailable, to which a field
 * name or a file fault may be attached. No state is kept between calls.
 */
#include "internal/redteam/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include <openssl/evp.h>

#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/redteam/control_fields.h"
#include "internal/redteam/domain.h"

namespace vusk::redteam {
namespace {

constexpr int64_t kMaxWindowSeconds = 3024000;  // 35 days

// Decodes one entry of policies, shape only; ranges and allowed values are left to ValidatePolicy.
// The first field that cannot be read ends the decoding with its error. The names given to
// Declares are the same twenty that are read below, and the two lists have to be kept in step.
Result<ControlPolicy> PolicyFromJSON(const json::Value& value) {
  ControlFields r(value);
  VUSK_TRY(r.Declares({"id", "version", "providerKind", "model", "endpointSha256", "routeSha256", "region",
                       "crossBorder", "retention", "training", "deletion", "evidenceSha256", "gateway",
                       "inputMinorPerMillion", "outputMinorPerMillion", "maxRequestCostMinor", "maxRequestBytes",
                       "maxInputTokens", "maxOutputTokens", "costModel"}));
  ControlPolicy p;
  VUSK_TRY(r.Text("id", p.ID));
  VUSK_TRY(r.Text("version", p.Version));
  VUSK_TRY(r.Text("providerKind", p.ProviderKind));
  VUSK_TRY(r.Text("model", p.Model));
  VUSK_TRY(r.Text("endpointSha256", p.EndpointSHA256));
  VUSK_TRY(r.Text("routeSha256", p.RouteSHA256));
  VUSK_TRY(r.Text("region", p.Region));
  VUSK_TRY(r.Text("crossBorder", p.CrossBorder));
  VUSK_TRY(r.Text("retention", p.Retention));
  VUSK_TRY(r.Text("training", p.Training));
  VUSK_TRY(r.Text("deletion", p.Deletion));
  VUSK_TRY(r.Text("evidenceSha256", p.EvidenceSHA256));
  VUSK_TRY(r.Flag("gateway", p.Gateway));
  VUSK_TRY(r.Int("inputMinorPerMillion", p.InputMinorPerMillion));
  VUSK_TRY(r.Int("outputMinorPerMillion", p.OutputMinorPerMillion));
  VUSK_TRY(r.Int("maxRequestCostMinor", p.MaxRequestCostMinor));
  VUSK_TRY(r.Int("maxRequestBytes", p.MaxRequestBytes));
  VUSK_TRY(r.Int("maxInputTokens", p.MaxInputTokens));
  VUSK_TRY(r.Int("maxOutputTokens", p.MaxOutputTokens));
  VUSK_TRY(r.Text("costModel", p.CostModel));
  return p;
}

// Standard base64 with padding; unused trailing bits must be zero.
std::optional<std::string> DecodeBase64(std::string_view s) {
  // The value of a digit, 0 to 63, or -1 for anything else. The padding sign is among the rest, so
  // a = outside the expected places is refused.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty input passes and decodes to an empty string, which the caller has to refuse itself
  // where it needs content.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    // Padding is looked for in the last group only. TQ== has pad 2 and yields one byte; a group
    // with a single = yields two.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(s[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    // Two digits carry 12 bits for 8 bits of output, so the low four of the second digit are left
    // over. Q is 16 and leaves zeros, so TQ== gives M; R is 17, and TR== is refused. This keeps
    // one spelling for each byte string.
    if (pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
    // Three digits carry 18 bits for 16, hence two spare bits in the third.
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    // The four digits fill 24 bits, the first one highest. Padded places are still zero from the
    // initialiser, and their bytes are not written out.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Takes both letter cases. Gives no value for an odd length or a foreign character; an empty input
// gives an empty string, so the caller checks the length it needs.
std::optional<std::string> DecodeHex(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = value(s[i]), lo = value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// RFC 8032 Ed25519, pure: no pre-hash, no context.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Ed25519 keys have 32 bytes and signatures 64. Wrong sizes end here, before there is anything
  // to free.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in with one call for the same reason. Results are compared with 1, since a failure can be zero
  // or negative and a negative number would count as true.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Reached on success and failure alike; freeing a null context is allowed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Both ends are included.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Refuses without naming a field. BindControl uses this form throughout, so its caller learns that
// binding failed but not on which condition.
Status Check(bool ok) { return ok ? Ok() : Status(ErrControlUnavailable()); }
// A rule of one manifest field.
Status Check(bool ok, std::string field, std::string why = {}) {
  return ok ? Ok() : Status(ErrControlField(std::move(field), std::move(why)));
}

// The text repeats the limits given to InRange at the call, so both have to be changed together.
std::string Range(int64_t lo, int64_t hi) { return "应在 " + std::to_string(lo) + " 到 " + std::to_string(hi) + " 之间"; }

// A refusal inside policies[i] names its field under that prefix.
Status InPolicy(Status st, size_t i) {
  if (st.ok()) return st;
  // A refusal of region in the third policy becomes policies[2].region with its reason kept. A
  // refusal without a field name becomes policies[2] alone.
  ControlFieldDetail d = RefusedControlField(st.error());
  const std::string prefix = "policies[" + std::to_string(i) + "]";
  return ErrControlField(d.Field.empty() ? prefix : prefix + "." + d.Field, d.Why);
}

// Checks the values of one policy against fixed limits and against the manifest. The ID is left to
// the caller, since its uniqueness needs the whole list. m.MaxRunCostMinor must already be in
// range, because it serves as an upper bound below; Validate keeps that order.
Status ValidatePolicy(const ControlPolicy& p, const ControlManifest& m) {
  VUSK_TRY(Check(ValidControlID(p.Version), "version", "应为标识（字母或数字开头，至多 96 个字符）"));
  VUSK_TRY(Check(p.ProviderKind == "openai" || p.ProviderKind == "anthropic", "providerKind", "应为 openai 或 anthropic"));
  VUSK_TRY(Check(!p.Model.empty() && p.Model.size() <= 128, "model", "应为 1 到 128 字节"));
  VUSK_TRY(Check(ValidDigest(p.EndpointSHA256), "endpointSha256", "应为 64 位小写十六进制"));
  VUSK_TRY(Check(ValidDigest(p.RouteSHA256), "routeSha256", "应为 64 位小写十六进制"));
  VUSK_TRY(Check(ValidControlID(p.Region) && p.Region != "unknown", "region", "应为标识且不能是 unknown"));
  VUSK_TRY(Check(p.CrossBorder == "no" || p.CrossBorder == "approved", "crossBorder", "应为 no 或 approved"));
  VUSK_TRY(Check(p.Retention == "none" || p.Retention == "approved_limited", "retention", "应为 none 或 approved_limited"));
  VUSK_TRY(Check(p.Training == "prohibited", "training", "应为 prohibited"));
  VUSK_TRY(Check(p.Deletion == "verified", "deletion", "应为 verified"));
  VUSK_TRY(Check(ValidDigest(p.EvidenceSHA256), "evidenceSha256", "应为 64 位小写十六进制"));
  VUSK_TRY(Check(InRange(p.InputMinorPerMillion, 1, 100000000), "inputMinorPerMillion", Range(1, 100000000)));
  VUSK_TRY(Check(InRange(p.OutputMinorPerMillion, 1, 100000000), "outputMinorPerMillion", Range(1, 100000000)));
  VUSK_TRY(Check(InRange(p.MaxRequestCostMinor, 1, m.MaxRunCostMinor), "maxRequestCostMinor",
                 Range(1, m.MaxRunCostMinor) + "（不超过 maxRunCostMinor）"));
  VUSK_TRY(Check(InRange(p.MaxRequestBytes, 1024, 2097152), "maxRequestBytes", Range(1024, 2097152)));
  // Called for its checks and not for its number: the cost model, the token limits, and that the
  // worst-case cost fits into maxRequestCostMinor. It comes last because it multiplies by the two
  // prices, whose ranges are checked above under their own field names.
  VUSK_TRY(RequiredRequestReserve(p));
  return Ok();
}

}  // namespace

// The error stays the general one and the field travels with it as detail, which
// RefusedControlField gets back out.
Error ErrControlField(std::string field, std::string why) {
  return ErrControlUnavailable().WithDetail(std::make_shared<ControlFieldDetail>(std::move(field), std::move(why)));
}

// kNone covers refusals that carry no file fault, such as a path that cannot be opened or a
// manifest value out of range.
ControlFileFault RefusedControlFile(const Error& err) {
  if (const auto* d = err.Find<ControlFileFaultDetail>()) return d->Fault;
  return ControlFileFault::kNone;
}

// Both strings are empty when the error names no field, so a caller has to test Field before using
// it, as InPolicy does.
ControlFieldDetail RefusedControlField(const Error& err) {
  if (const auto* d = err.Find<ControlFieldDetail>()) return *d;
  return ControlFieldDetail("", "");
}

// Used for the outer file and for the signed payload. The parser's own reason is dropped;
// DecodeSignedControl puts a file fault in its place for the outer file.
Result<json::Value> StrictControlJSON(std::string_view bytes) {
  auto value = json::ParseStrict(bytes, kMaxControlFileBytes, kControlJSONDepth);
  if (!value.ok()) return ErrControlUnavailable();
  return std::move(*value);
}

// Reads the JSON into the struct and judges no values: an expired window or an empty policy list
// gets through here and is refused by Validate.
Result<ControlManifest> ControlManifestFromJSON(const json::Value& value) {
  ControlFields r(value);
  VUSK_TRY(r.Declares({"schema", "revision", "authorizationId", "allocationId", "changeId", "sourceCommit", "notBefore",
                       "expiresAt", "enabled", "participantHashes", "dataClass", "promptVersion",
                       "sourcePolicyVersion", "safetyPolicyVersion", "currency", "maxRunCostMinor", "totalCostMinor",
                       "maxAttempts", "maxConcurrent", "maxLatencyMs", "maxFailures", "policies"}));
  ControlManifest m;
  VUSK_TRY(r.Text("schema", m.Schema));
  VUSK_TRY(r.Unsigned("revision", m.Revision));
  VUSK_TRY(r.Text("authorizationId", m.AuthorizationID));
  VUSK_TRY(r.Text("allocationId", m.AllocationID));
  VUSK_TRY(r.Text("changeId", m.ChangeID));
  VUSK_TRY(r.Text("sourceCommit", m.SourceCommit));
  VUSK_TRY(r.Time("notBefore", m.NotBefore));
  VUSK_TRY(r.Time("expiresAt", m.ExpiresAt));
  VUSK_TRY(r.Flag("enabled", m.Enabled));
  VUSK_TRY(r.Strings("participantHashes", m.ParticipantHashes));
  VUSK_TRY(r.Text("dataClass", m.DataClass));
  VUSK_TRY(r.Text("promptVersion", m.PromptVersion));
  VUSK_TRY(r.Text("sourcePolicyVersion", m.SourcePolicyVersion));
  VUSK_TRY(r.Text("safetyPolicyVersion", m.SafetyPolicyVersion));
  VUSK_TRY(r.Text("currency", m.Currency));
  VUSK_TRY(r.Int("maxRunCostMinor", m.MaxRunCostMinor));
  VUSK_TRY(r.Int("totalCostMinor", m.TotalCostMinor));
  VUSK_TRY(r.Int("maxAttempts", m.MaxAttempts));
  VUSK_TRY(r.Int("maxConcurrent", m.MaxConcurrent));
  VUSK_TRY(r.Int("maxLatencyMs", m.MaxLatencyMs));
  VUSK_TRY(r.Int("maxFailures", m.MaxFailures));
  const auto& policies = r.At("policies");
  if (!policies.is_array()) return ErrControlField("policies", "应为列表");
  for (size_t i = 0; i < policies.size(); ++i) {
    auto p = PolicyFromJSON(policies[i]);
    // InPolicy returns a Status, from which the error is taken out again to fit this function's
    // Result. The index is the place in the list, counted from 0.
    if (!p.ok()) return InPolicy(p.error(), i).error();
    m.Policies.push_back(std::move(*p));
  }
  return m;
}

// Stops at the first broken rule, so the order of the checks is the order in which faults are
// reported, and some checks rest on earlier ones. The time is passed in and not read from a clock,
// so the caller decides which moment is judged.
Status ControlManifest::Validate(SystemTime now) const {
  // Takes the full 40 digits in lowercase only; a shortened commit ID is refused.
  auto hex40 = [](std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  const std::string id = "应为标识（字母或数字开头，至多 96 个字符）";
  VUSK_TRY(Check(hex40(SourceCommit), "sourceCommit", "应为 40 位小写十六进制提交号"));
  VUSK_TRY(Check(Schema == "red-team-control-v1", "schema", "应为 red-team-control-v1"));
  VUSK_TRY(Check(Revision >= 1, "revision", "至少为 1"));
  VUSK_TRY(Check(ValidControlID(AuthorizationID), "authorizationId", id));
  VUSK_TRY(Check(ValidControlID(AllocationID), "allocationId", id));
  VUSK_TRY(Check(ValidControlID(ChangeID), "changeId", id));
  VUSK_TRY(Check(NotBefore != kZeroTime, "notBefore", "缺少生效时间"));
  // Rules out an empty or backward window, so the length taken further down is positive.
  VUSK_TRY(Check(NotBefore < ExpiresAt, "expiresAt", "应晚于 notBefore"));
  // The window includes its start and excludes its end: at notBefore the manifest already holds,
  // at expiresAt it no longer does.
  VUSK_TRY(Check(now >= NotBefore, "notBefore", "尚未到生效时间"));
  VUSK_TRY(Check(now < ExpiresAt, "expiresAt", "已过期"));
  // A window of exactly 3024000 seconds is still allowed. The length is taken between the two
  // stamps and does not depend on now.
  VUSK_TRY(Check(ExpiresAt - NotBefore <= std::chrono::seconds(kMaxWindowSeconds), "expiresAt",
                 "有效期不能超过 35 天（3024000 秒）"));
  VUSK_TRY(Check(PromptVersion == "red-team-agent-v1", "promptVersion", "应为 red-team-agent-v1"));
  VUSK_TRY(Check(SourcePolicyVersion == "frozen-sources-v1", "sourcePolicyVersion", "应为 frozen-sources-v1"));
  VUSK_TRY(Check(SafetyPolicyVersion == "red-team-safety-v1", "safetyPolicyVersion", "应为 red-team-safety-v1"));
  VUSK_TRY(Check(DataClass == "redacted_civil_commercial", "dataClass", "应为 redacted_civil_commercial"));
  VUSK_TRY(Check(Currency == "CNY" || Currency == "USD", "currency", "应为 CNY 或 USD"));
  // Checked before the total, whose lower bound it is: with 500 here, totalCostMinor must lie
  // between 500 and 100000000. The policies use it as an upper bound as well.
  VUSK_TRY(Check(InRange(MaxRunCostMinor, 1, 1000000), "maxRunCostMinor", Range(1, 1000000)));
  VUSK_TRY(Check(InRange(TotalCostMinor, MaxRunCostMinor, 100000000), "totalCostMinor",
                 Range(MaxRunCostMinor, 100000000) + "（不少于 maxRunCostMinor）"));
  VUSK_TRY(Check(InRange(MaxAttempts, 1, 1000), "maxAttempts", Range(1, 1000)));
  VUSK_TRY(Check(InRange(MaxConcurrent, 1, 4), "maxConcurrent", Range(1, 4)));
  VUSK_TRY(Check(InRange(MaxLatencyMs, 1000, 180000), "maxLatencyMs", Range(1000, 180000)));
  VUSK_TRY(Check(InRange(MaxFailures, 1, 100), "maxFailures", Range(1, 100)));
  VUSK_TRY(Check(!ParticipantHashes.empty() && ParticipantHashes.size() <= 100, "participantHashes", "应有 1 到 100 项"));
  VUSK_TRY(Check(!Policies.empty() && Policies.size() <= 32, "policies", "应有 1 到 32 项"));
  std::set<std::string> participants;
  for (size_t i = 0; i < ParticipantHashes.size(); ++i) {
    const std::string& h = ParticipantHashes[i];
    // The digest check stands first, so a malformed entry is not put into the set. insert reports
    // false for a value already there, and the index named is then that of the repeat.
    VUSK_TRY(Check(ValidDigest(h) && participants.insert(h).second, "participantHashes[" + std::to_string(i) + "]",
                   "应为 64 位小写十六进制且不重复"));
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < Policies.size(); ++i) {
    const ControlPolicy& p = Policies[i];
    VUSK_TRY(InPolicy(Check(ValidControlID(p.ID) && ids.insert(p.ID).second, "id", id + "且不重复"), i));
    // Must come before the tripling below: it caps maxRequestCostMinor at maxRunCostMinor and so
    // keeps the product at 3000000 or less. With maxRunCostMinor at 1000, a request limit of 333
    // passes as 999 and 334 fails as 1002.
    VUSK_TRY(InPolicy(ValidatePolicy(p, *this), i));
    // A run makes up to three requests, each reserving its bound before it is sent.
    VUSK_TRY(Check(p.MaxRequestCostMinor * 3 <= MaxRunCostMinor, "maxRunCostMinor",
                   "应不少于 policies[" + std::to_string(i) + "].maxRequestCostMinor 的三倍（" +
                       std::to_string(p.MaxRequestCostMinor * 3) + "）：一次运行最多发送三次请求"));
  }
  return Ok();
}

// Takes the bare payload, with no envelope and no signature, through the same decoding and value
// rules as VerifyControl.
Result<ControlManifest> CheckControlManifest(std::string_view payload, SystemTime now) {
  // Parses directly and not through StrictControlJSON, so that the refusal can give a reason. The
  // field is empty because no field has been reached yet.
  auto decoded = json::ParseStrict(payload, kMaxControlFileBytes, kControlJSONDepth);
  if (!decoded.ok()) return ErrControlField("", "不是一个合法的 JSON 值（重复的键、多余的内容或嵌套超过 12 层）");
  ControlManifest manifest = VUSK_TRY(ControlManifestFromJSON(*decoded));
  VUSK_TRY(manifest.Validate(now));
  // The program binds no route through a gateway: such an entry would refuse every run it names.
  for (size_t i = 0; i < manifest.Policies.size(); ++i) {
    VUSK_TRY(Check(!manifest.Policies[i].Gateway, "policies[" + std::to_string(i) + "].gateway",
                   "应为 false：程序从不经由网关发送红队材料"));
  }
  return manifest;
}

namespace {

// For faults of the file as a whole, where no field can be named.
Error FileFault(ControlFileFault fault) {
  return ErrControlUnavailable().WithDetail(std::make_shared<ControlFileFaultDetail>(fault));
}

// The signed file's manifest, decoded, once its signature holds; not yet validated.
Result<VerifiedControl> DecodeSignedControl(std::string_view data, std::string_view key_hex) {
  // A key that is not 32 bytes of hex is refused before the data is looked at, and without a file
  // fault, since the file is not to blame.
  const auto key = DecodeHex(key_hex);
  if (!key || key->size() != 32) return ErrControlUnavailable();
  // Emptiness is told apart from damage before the parser sees the data; white space alone counts
  // as empty.
  if (TrimSpace(data).empty()) return FileFault(ControlFileFault::kEmpty);
  // Repeated here although LoadControl looks at the size, because VerifyControl and
  // SignedControlWindow can be given data that did not come through it.
  if (data.size() > kMaxControlFileBytes) return FileFault(ControlFileFault::kDamaged);
  auto signed_control = StrictControlJSON(data);
  if (!signed_control.ok()) return FileFault(ControlFileFault::kDamaged);
  ControlFields r(*signed_control);
  std::string payload_b64, signature_b64;
  // The chain stops at the first failure, and what exactly was wrong is not passed on: a fault in
  // the envelope counts as a damaged file.
  if (!r.Declares({"payload", "signature"}).ok() || !r.Text("payload", payload_b64).ok() ||
      !r.Text("signature", signature_b64).ok()) {
    return FileFault(ControlFileFault::kDamaged);
  }
  const auto payload = DecodeBase64(payload_b64);
  const auto signature = DecodeBase64(signature_b64);
  if (!payload || payload->empty() || !signature || signature->size() != 64) return FileFault(ControlFileFault::kDamaged);
  // The signature covers the decoded payload bytes as they stand, so nothing is parsed out of them
  // until it holds. Writing the JSON anew before this step could change the bytes and break the
  // signature.
  if (!VerifyEd25519(*key, *payload, *signature)) return FileFault(ControlFileFault::kSignature);
  // From here on a refusal carries no file fault: the signature matched, so what is wrong lies in
  // the signed content.
  const json::Value manifest_json = VUSK_TRY(StrictControlJSON(*payload));
  ControlManifest manifest = VUSK_TRY(ControlManifestFromJSON(manifest_json));
  // Hashed over the same bytes that were signed, so another spelling of the same JSON gives
  // another hash.
  return VerifiedControl{.Manifest = std::move(manifest), .ManifestSHA256 = SHA256Text(*payload)};
}

}  // namespace

Result<VerifiedControl> VerifyControl(std::string_view data, std::string_view key_hex, SystemTime now) {
  VerifiedControl verified = VUSK_TRY(DecodeSignedControl(data, key_hex));
  VUSK_TRY(verified.Manifest.Validate(now));
  return verified;
}

// Does not call Validate, so it also gives the window of a file that has expired or is not yet in
// force. A returned window does not mean that the control may be used.
Result<std::pair<SystemTime, SystemTime>> SignedControlWindow(std::string_view data, std::string_view key_hex) {
  VerifiedControl verified = VUSK_TRY(DecodeSignedControl(data, key_hex));
  return std::make_pair(verified.Manifest.NotBefore, verified.Manifest.ExpiresAt);
}

Result<VerifiedControl> LoadControl(const std::string& path, std::string_view key_hex, SystemTime now) {
  struct stat before {};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test, as do a
  // directory and a pipe.
  if (path.empty() || ::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return ErrControlUnavailable();
  if (before.st_size > static_cast<off_t>(kMaxControlFileBytes)) return FileFault(ControlFileFault::kDamaged);
  // The path may have changed since lstat. O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from waiting for a writer on a pipe, which the fstat below then
  // turns away.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  // Device and inode together identify a file, so this makes sure that the opened file is the one
  // examined above.
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return ErrControlUnavailable();
  }
  auto bytes = fileutil::ReadAllCapped(fd.get(), kMaxControlFileBytes + 1, "red-team control");
  if (!bytes.ok()) return ErrControlUnavailable();
  return VerifyControl(*bytes, key_hex, now);
}

// Picks the policy for one concrete run. Neither the time window nor the limits are checked here,
// so the manifest must already have passed Validate.
Result<ControlBinding> BindControl(const ControlManifest& manifest, std::string_view manifest_sha256,
                                   std::string_view participant_hash, std::string_view provider_kind,
                                   std::string_view model, std::string_view endpoint_sha256,
                                   std::string_view route_sha256, bool dynamic_unknown, bool redaction_enabled) {
  VUSK_TRY(Check(manifest.Enabled && ValidDigest(manifest_sha256) && !dynamic_unknown && redaction_enabled));
  bool participant = false;
  for (const auto& h : manifest.ParticipantHashes) participant = participant || h == participant_hash;
  VUSK_TRY(Check(participant));
  const ControlPolicy* match = nullptr;
  for (const auto& p : manifest.Policies) {
    if (p.ProviderKind == provider_kind && p.Model == model && p.EndpointSHA256 == endpoint_sha256 &&
        p.RouteSHA256 == route_sha256) {
      // Unique IDs do not stop two policies from naming the same provider, model, endpoint and
      // route. Such a pair may differ in price or limits, so neither is chosen and the run is
      // refused.
      VUSK_TRY(Check(match == nullptr));
      match = &p;
    }
  }
  VUSK_TRY(Check(match != nullptr));
  // One hash for the conditions of the run. The key names are part of the hashed JSON, so renaming
  // a key changes the result for the same settings.
  auto profile = CanonicalSHA256(json::Value{{"ManifestSHA256", manifest_sha256},
                                             {"Endpoint", endpoint_sha256},
                                             {"Route", route_sha256},
                                             {"Model", model},
                                             {"Prompt", manifest.PromptVersion},
                                             {"Source", manifest.SourcePolicyVersion},
                                             {"Safety", manifest.SafetyPolicyVersion}});
  if (!profile.ok()) return ErrControlUnavailable();
  return ControlBinding{.Manifest = manifest,
                        .Policy = *match,
                        .ManifestSHA256 = std::string(manifest_sha256),
                        .RuntimeProfileSHA256 = *profile};
}

// Cost in minor currency units, from prices per million tokens. Zero output tokens are allowed,
// zero input tokens are not. The ranges are checked before multiplying: the largest possible sum
// is 10^15 + 10^14, which int64 holds easily.
Result<int64_t> BilledCost(int64_t input_tokens, int64_t output_tokens, const ControlPolicy& policy) {
  VUSK_TRY(Check(InRange(input_tokens, 1, 10000000) && InRange(output_tokens, 0, 1000000) &&
                 InRange(policy.InputMinorPerMillion, 1, 100000000) &&
                 InRange(policy.OutputMinorPerMillion, 1, 100000000)));
  const int64_t sum = input_tokens * policy.InputMinorPerMillion + output_tokens * policy.OutputMinorPerMillion;
  // Adding 999999 before the integer division rounds up. 1000 input tokens at 300 and 200 output
  // tokens at 1500 sum to 600000 and cost 1; a sum of 1000001 costs 2.
  return (sum + 999999) / 1000000;
}

Result<int64_t> RequiredRequestReserve(const ControlPolicy& policy) {
  // The reserve counts input and output tokens and nothing else, so it is a bound only under this
  // cost model.
  VUSK_TRY(Check(policy.CostModel == "bounded_input_output_only", "costModel", "应为 bounded_input_output_only"));
  // BilledCost checks ranges too but names no field, so the token limits are checked here first,
  // for a refusal that says which one is wrong.
  VUSK_TRY(Check(InRange(policy.MaxInputTokens, 1, 10000000), "maxInputTokens", Range(1, 10000000)));
  VUSK_TRY(Check(InRange(policy.MaxOutputTokens, 1, 16000), "maxOutputTokens", Range(1, 16000)));
  const int64_t reserve = VUSK_TRY(BilledCost(policy.MaxInputTokens, policy.MaxOutputTokens, policy));
  // With 200000 input tokens at 300 and 16000 output tokens at 1500 the sum is 84000000 and the
  // reserve 84. A maxRequestCostMinor of 84 is enough, 80 is refused.
  VUSK_TRY(Check(reserve <= policy.MaxRequestCostMinor, "maxRequestCostMinor",
                 "按 maxInputTokens 与 maxOutputTokens 计算的单次请求预留为 " + std::to_string(reserve) +
                     "，超过 maxRequestCostMinor " + std::to_string(policy.MaxRequestCostMinor)));
  return reserve;
}

}  // namespace vusk::redteam
