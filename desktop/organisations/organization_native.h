// The organisation area's shared ground: its one error type (a fixed code whose text the page
// shows), the read routes and endpoints of the organisation service, the strict JSON reading
// every answer and the governance journal pass, and the per-account cache of accepted answers.
//
// Invariant: nothing from the service reaches a caller before it passed strict decoding (no
// repeated key, no undeclared field, nothing after the value) and the contract checks of its
// record; any breach is the one code "server_contract_invalid", revealing no cause.
//
//   Error e = organizationNativeError(kOrgNotFound);
//   std::string code = organizationNativeErrorCode(e);   // "not_found"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kOrgNotFound = "not_found";
inline constexpr std::string_view kOrgRateLimited = "rate_limited";
inline constexpr std::string_view kOrgAuthRequired = "auth_required";
inline constexpr std::string_view kOrgNetworkError = "network_error";
inline constexpr std::string_view kOrgInvalidRequest = "invalid_request";
inline constexpr std::string_view kOrgRequestTimeout = "request_timeout";
inline constexpr std::string_view kOrgPermissionDenied = "permission_denied";
inline constexpr std::string_view kOrgServerUnavailable = "server_unavailable";
inline constexpr std::string_view kOrgContractInvalid = "server_contract_invalid";
inline constexpr std::string_view kOrgStateConflict = "state_conflict";
inline constexpr std::string_view kOrgRevisionConflict = "revision_conflict";

// An error of the organisation area: its text is chosen by the code.
Error organizationNativeError(std::string_view code);
// The code of an organisation error; empty for any other error.
std::string organizationNativeErrorCode(const Error& error);

// ---- Routes and endpoints

// The path (with query) of a read operation, or "invalid_request".
Result<std::string> organizationNativeRoute(std::string_view operation, std::string_view organization_id,
                                            std::string_view cursor, uint64_t limit);
// The URL of `path` at the service's `origin`, or "invalid_request".
Result<std::string> organizationNativeEndpoint(std::string_view origin, std::string_view path);
bool validOrganizationNativeETag(std::string_view value);
std::string organizationNativeBodyDigest(std::string_view body);
// The media type of a Content-Type value, lower case, without parameters.
std::string organizationMediaType(std::string_view content_type);

// ---- Strict JSON

// Accepts `text` when it is one JSON value whose objects repeat no key, followed by nothing.
Status rejectDuplicateOrganizationNativeJSONKeys(std::string_view text);
// The body as one JSON object (white space around it allowed), or "server_contract_invalid".
Result<json::Value> decodeStrictOrganizationNativeJSON(std::string_view body);

// A whole number from 0 to 2^64-1, or none.
std::optional<uint64_t> organizationUnsigned(const json::Value& v);

// The fields of one strictly decoded record: an undeclared key or a value of the wrong type
// spoils it (`ok()` turns false); a key left out, or null, reads as empty or 0.
class StrictFields {
 public:
  StrictFields(const json::Value& record, std::initializer_list<std::string_view> declared);
  bool ok() const { return ok_; }
  std::string Str(std::string_view key);
  uint64_t U64(std::string_view key);
  int64_t I64(std::string_view key);
  // Null or left out: none.
  std::optional<std::string> NullableStr(std::string_view key);
  // A nested record, or nullptr when null or left out.
  const json::Value* Obj(std::string_view key);
  // A list; null or left out reads as empty.
  const json::Value& List(std::string_view key);
  bool IsNullOrAbsent(std::string_view key) const;

 private:
  const json::Value* Field(std::string_view key) const;
  const json::Value& record_;
  bool ok_ = true;
};

// ---- Response cache

struct organizationNativeCacheKey {
  std::string AccountKey;
  uint64_t Generation = 0;
  std::string Method;
  std::string Route;
  auto operator<=>(const organizationNativeCacheKey&) const = default;
};

struct organizationNativeCacheEntry {
  std::string ETag;
  std::string Body;
  std::string BodySHA256;
  uint64_t LastUsed = 0;
};

inline constexpr size_t kOrgCacheMaxEntries = 64;
inline constexpr uint64_t kOrgCacheMaxBytes = 2097152;

// Accepted answers per (account, sign-in generation); each such scope holds at most 64 entries
// and 2 MiB, the least recently used going first. Bodies are copied in and out.
class OrganizationNativeCache {
 public:
  struct Hit {
    std::string etag;
    std::string body;
    std::string digest;
  };
  // A hit also marks the entry as the scope's most recently used.
  std::optional<Hit> organizationNativeCacheSnapshot(const organizationNativeCacheKey& key);
  void storeOrganizationNativeCache(const organizationNativeCacheKey& key, std::string_view etag,
                                    std::string_view body, std::string_view digest);
  void clearOrganizationNativeCache();
  // The entries of one scope (for tests and diagnosis).
  size_t ScopeSize(const std::string& account_key, uint64_t generation);

 private:
  struct Usage {
    size_t entries = 0;
    uint64_t bytes = 0;
  };
  using Map = std::map<organizationNativeCacheKey, organizationNativeCacheEntry>;
  Map::iterator ScopeBegin(const std::string& account_key, uint64_t generation);
  bool InScope(Map::iterator it, const std::string& account_key, uint64_t generation);
  Usage organizationNativeCacheScopeUsageLocked(const std::string& account_key, uint64_t generation);
  uint64_t organizationNativeCacheNextClockLocked(const std::string& account_key, uint64_t generation);
  void organizationNativeCacheEvictLocked(const std::string& account_key, uint64_t generation);

  std::mutex organizationNativeMu_;                     // guards organizationNativeCache_
  std::optional<Map> organizationNativeCache_;  // absent until the first store
};

// ---- Contract checks of the organisation records

bool validOrganizationSafeText(std::string_view text, size_t max_chars);
bool validOrganizationAsOf(std::string_view text);
bool validOrganizationEventTime(std::string_view text);
bool validOrganizationRole(std::string_view role);
// "KQ" and the id in decimal, zero-padded to at least 8 digits.
std::string organizationPublicID(int64_t id);
bool validOrganizationMinimalUser(const json::Value* user);
bool validOrganizationView(const json::Value& view);
bool validOrganizationInvitation(const json::Value& invitation);

// Decoders of the read answers: strict decoding and every check of the record, each breach
// "server_contract_invalid". The decoded record is left in `out`.
Status decodeOrganizationListSnapshot(std::string_view body, json::Value& out);
Status decodeOrganizationDashboardSnapshot(std::string_view body, std::string_view organization_id,
                                           json::Value& out);
Status decodeOrganizationMembersSnapshot(std::string_view body, std::string_view organization_id,
                                         json::Value& out);
Status decodeOrganizationInvitationListSnapshot(std::string_view body, json::Value& out);
Status decodeOrganizationNotificationPage(std::string_view body, std::string_view cursor, uint64_t limit,
                                          json::Value& out);

}  // namespace vusk::desktop
