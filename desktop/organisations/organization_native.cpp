/*
 * Provides the groundwork for requests to the organisation service: paths and URLs, errors with a
 * user text and a code, strict reading of JSON answers, and a cache of answers with their entity
 * tags. organizationNativeRoute turns an operation into a path, which organizationNativeEndpoint
 * joins to the service's origin. StrictFields gathers faults in one flag instead of stopping at
 * the first, so its caller reads the fields and then checks the flag. The cache is guarded by one
 * mutex and divided into scopes of account key and generation, each with its own use clock and its
 * own limits.
 */
#include "desktop/organisations/organization_native.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/core/patterns.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {

namespace {

// Marks the errors made here, so that organizationNativeErrorCode can tell them from errors of
// other origin.
constexpr std::string_view kOrgErrorCodePrefix = "organization:";

// A code without a line here gets the contract text at the end, so a new code needs its own line
// to be told apart by the user.
std::string_view organizationErrorText(std::string_view code) {
  if (code == kOrgNotFound) return "组织不存在或无访问权限";
  if (code == kOrgRateLimited) return "组织数据请求过于频繁";
  if (code == kOrgAuthRequired) return "组织数据访问需要重新登录";
  if (code == kOrgNetworkError) return "无法连接组织服务";
  if (code == kOrgInvalidRequest) return "组织数据请求无效";
  if (code == kOrgRequestTimeout) return "组织数据请求超时";
  if (code == kOrgPermissionDenied) return "当前账号无权访问该组织数据";
  if (code == kOrgServerUnavailable) return "组织服务暂不可用";
  return "组织服务回执不符合安全合同";
}

// Accepts decimal digits that fit a signed 64-bit number. Leading zeros are allowed but count
// towards the 20 characters.
bool validNotificationCursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > 20) return false;
  if (!std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Below 2^63: 19 digits at most, and no more than 9223372036854775807.
  const std::string_view max = "9223372036854775807";
  size_t start = cursor.find_first_not_of('0');
  if (start == std::string_view::npos) return true;
  std::string_view digits = cursor.substr(start);
  // Numbers of equal length sort as text just as they do by value, so nothing is converted and
  // nothing can overflow: 9223372036854775807 passes and 9223372036854775808 does not.
  return digits.size() < max.size() || (digits.size() == max.size() && digits <= max);
}

}  // namespace

Error organizationNativeError(std::string_view code) {
  return Error::New(std::string(organizationErrorText(code)), std::string(kOrgErrorCodePrefix) + std::string(code));
}

// Returns an empty string for an error that does not carry the prefix. Searching backwards from
// position 0 tests the start of the code alone.
std::string organizationNativeErrorCode(const Error& error) {
  const std::string& code = error.Code();
  if (code.rfind(kOrgErrorCodePrefix, 0) != 0) return "";
  return code.substr(kOrgErrorCodePrefix.size());
}

// ---- Routes and endpoints -------------------------------------------------------------------

Result<std::string> organizationNativeRoute(std::string_view operation, std::string_view organization_id,
                                            std::string_view cursor, uint64_t limit) {
  const Error invalid = organizationNativeError(kOrgInvalidRequest);
  // The id goes into the path as it stands, so it must match the pattern before any route is
  // built.
  if (!organization_id.empty() && !RE2::FullMatch(organization_id, Patterns().orgIDPattern)) return invalid;
  // Arguments an operation has no use for are refused and not ignored: list_organizations with a
  // limit of 10 is an invalid request.
  const bool no_scope = organization_id.empty() && cursor.empty() && limit == 0;
  const bool scoped = !organization_id.empty() && cursor.empty() && limit == 0;
  const std::string id(organization_id);
  if (operation == "list_organizations" && no_scope) return std::string("/api/organizations");
  if (operation == "get_dashboard" && scoped) return "/api/organizations/" + id + "/dashboard";
  if (operation == "list_members" && scoped) return "/api/organizations/" + id + "/members";
  if (operation == "list_mine_invitations" && no_scope) return std::string("/api/organization-invitations/mine");
  // A page holds 1 to 100 entries. An empty cursor is allowed and stays in the query, as in
  // cursor=&limit=50.
  if (operation == "list_notifications" && organization_id.empty() && limit >= 1 && limit <= 100 &&
      (cursor.empty() || validNotificationCursor(cursor))) {
    return "/api/organization-notifications?cursor=" + std::string(cursor) + "&limit=" + std::to_string(limit);
  }
  return invalid;
}

Result<std::string> organizationNativeEndpoint(std::string_view origin, std::string_view path) {
  const Error invalid = organizationNativeError(kOrgInvalidRequest);
  auto url = netclient::ParseURL(origin);
  // The raw text is searched besides the parsed parts, so a bare question mark or hash with
  // nothing behind it is refused as well.
  if (!url.ok() || url->scheme.empty() || url->host.empty() || !url->user.empty() || url->has_password ||
      url->has_query || origin.find_first_of("?#@\\") != std::string_view::npos) {
    return invalid;
  }
  // Nothing but an optional "/" may follow the authority.
  const size_t authority = origin.find("://");
  if (authority == std::string_view::npos) return invalid;
  // The search starts behind the "://". An origin ending in host/ passes because the slash is its
  // last character; host/x does not.
  const size_t slash = origin.find('/', authority + 3);
  if (slash != std::string_view::npos && slash != origin.size() - 1) return invalid;
  // Plain http is accepted for a loopback host only; any other host needs https.
  if (url->scheme != "https" && !(url->scheme == "http" && isLoopbackAuthHost(url->host))) return invalid;
  // A backslash or an encoded slash could be read as a separator further on and change which path
  // is meant, so neither is let through.
  if (path.size() <= 4 || path.rfind("/api/", 0) != 0 || path.find('\\') != std::string_view::npos ||
      path.find("%2f") != std::string_view::npos || path.find("%2F") != std::string_view::npos) {
    return invalid;
  }
  // Refuses spaces, control characters, bytes outside ASCII and fragments, so the caller must have
  // percent-encoded the path already.
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return invalid;
  }
  std::string base(origin);
  // The path brings its own slash; without this the result would have two in a row.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

bool validOrganizationNativeETag(std::string_view value) {
  return value.find('\\') == std::string_view::npos && RE2::FullMatch(value, Patterns().etagPattern);
}

std::string organizationNativeBodyDigest(std::string_view body) { return sha256Hex(body); }

// Drops parameters and case: "Application/JSON; charset=utf-8" becomes "application/json". Without
// a semicolon the whole value is taken.
std::string organizationMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return ToLowerASCII(TrimSpace(type));
}

// ---- Strict JSON ----------------------------------------------------------------------------

Status rejectDuplicateOrganizationNativeJSONKeys(std::string_view text) {
  // The reader refuses a repeated key in any object, a stray delimiter and trailing data.
  auto parsed = json::Parse(text);
  // Passes on the reader's own error, whereas decodeStrictOrganizationNativeJSON turns each
  // failure into the contract error.
  if (!parsed.ok()) return parsed.error();
  return Ok();
}

Result<json::Value> decodeStrictOrganizationNativeJSON(std::string_view body) {
  const std::string_view text = TrimSpace(body);
  // Only an object may stand at the top level, so an array or a bare value fails before it is
  // parsed.
  if (text.empty() || text.front() != '{') return organizationNativeError(kOrgContractInvalid);
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return organizationNativeError(kOrgContractInvalid);
  return std::move(*parsed);
}

// Undeclared keys clear the flag, but a declared key that is missing does not; a caller that needs
// a field must check for it.
StrictFields::StrictFields(const json::Value& record, std::initializer_list<std::string_view> declared)
    : record_(record) {
  if (!record.is_object()) {
    ok_ = false;
    return;
  }
  for (const auto& [key, _] : record.items()) {
    if (std::find(declared.begin(), declared.end(), key) == declared.end()) ok_ = false;
  }
}

// Treats null and a missing key alike, which is why the readers below give their empty value for
// both without clearing the flag.
const json::Value* StrictFields::Field(std::string_view key) const {
  if (!record_.is_object()) return nullptr;
  auto it = record_.find(std::string(key));
  if (it == record_.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value of the wrong type counts as present here and leaves the flag alone.
bool StrictFields::IsNullOrAbsent(std::string_view key) const { return Field(key) == nullptr; }

// An empty result can mean a missing field, an empty string or a wrong type; only the last clears
// the flag.
std::string StrictFields::Str(std::string_view key) {
  const json::Value* v = Field(key);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    ok_ = false;
    return "";
  }
  return v->get<std::string>();
}

uint64_t StrictFields::U64(std::string_view key) {
  const json::Value* v = Field(key);
  if (v == nullptr) return 0;
  if (auto n = organizationUnsigned(*v)) return *n;
  ok_ = false;  // negative, fractional, too large or not a number
  return 0;
}

int64_t StrictFields::I64(std::string_view key) {
  const json::Value* v = Field(key);
  if (v == nullptr) return 0;
  // A number above INT64_MAX is held as unsigned and would turn negative when converted, so it is
  // refused first.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return v->get<int64_t>();
  }
  ok_ = false;
  return 0;
}

// No value comes back for null as well as for a wrong type; the flag tells the two apart.
std::optional<std::string> StrictFields::NullableStr(std::string_view key) {
  const json::Value* v = Field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

const json::Value* StrictFields::Obj(std::string_view key) {
  const json::Value* v = Field(key);
  if (v != nullptr && !v->is_object()) {
    ok_ = false;
    return nullptr;
  }
  return v;
}

// Returns a reference, so a missing or mistyped list needs an array that outlives the call; the
// static one is shared and stays empty.
const json::Value& StrictFields::List(std::string_view key) {
  static const json::Value kEmpty = json::Value::array();
  const json::Value* v = Field(key);
  if (v == nullptr) return kEmpty;
  if (!v->is_array()) {
    ok_ = false;
    return kEmpty;
  }
  return *v;
}

// A non-negative integer may be held as signed or unsigned, depending on how the value was made,
// so both are taken. A fraction such as 1.0 is not.
std::optional<uint64_t> organizationUnsigned(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// ---- Response cache -------------------------------------------------------------------------

namespace {

// Compares before adding, so the sum stops at the largest value instead of wrapping to a small one
// that would pass the byte limit.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t AccountedBytes(const organizationNativeCacheKey& key, const organizationNativeCacheEntry& entry) {
  // A flat charge per entry on top of its texts: 1000 bytes of text count as 1128, and an entry
  // with an empty body still costs something.
  uint64_t n = 128;
  for (size_t part : {key.AccountKey.size(), key.Method.size(), key.Route.size(), entry.ETag.size(),
                      entry.Body.size(), entry.BodySHA256.size()}) {
    n = SaturatingAdd(n, part);
  }
  return n;
}

}  // namespace

// Empty method and route sort before any others, so this finds the first entry of the scope, or
// the place where it would be. The cache must already exist.
OrganizationNativeCache::Map::iterator OrganizationNativeCache::ScopeBegin(const std::string& account_key,
                                                                          uint64_t generation) {
  return organizationNativeCache_->lower_bound({account_key, generation, "", ""});
}

// The test for the end comes first, since the end iterator may not be dereferenced.
bool OrganizationNativeCache::InScope(Map::iterator it, const std::string& account_key, uint64_t generation) {
  return it != organizationNativeCache_->end() && it->first.AccountKey == account_key &&
         it->first.Generation == generation;
}

std::optional<OrganizationNativeCache::Hit> OrganizationNativeCache::organizationNativeCacheSnapshot(
    const organizationNativeCacheKey& key) {
  std::lock_guard lock(organizationNativeMu_);
  if (!organizationNativeCache_) return std::nullopt;
  auto it = organizationNativeCache_->find(key);
  if (it == organizationNativeCache_->end()) return std::nullopt;
  // A lookup counts as a use and delays eviction. The clock call may renumber entries but removes
  // none, so the iterator stays valid.
  it->second.LastUsed = organizationNativeCacheNextClockLocked(key.AccountKey, key.Generation);
  return Hit{it->second.ETag, it->second.Body, it->second.BodySHA256};
}

void OrganizationNativeCache::storeOrganizationNativeCache(const organizationNativeCacheKey& key,
                                                           std::string_view etag, std::string_view body,
                                                           std::string_view digest) {
  // The texts are copied before the lock is taken, which keeps the time under it short.
  organizationNativeCacheEntry entry{std::string(etag), std::string(body), std::string(digest), 0};
  std::lock_guard lock(organizationNativeMu_);
  if (!organizationNativeCache_) organizationNativeCache_.emplace();
  // Needs the cache to exist, since it walks the map. The entry then gets the highest clock in its
  // scope and is the last to be evicted.
  entry.LastUsed = organizationNativeCacheNextClockLocked(key.AccountKey, key.Generation);
  (*organizationNativeCache_)[key] = std::move(entry);
  // An entry that exceeds the byte limit by itself is evicted too, after all the others, and
  // leaves the scope empty.
  organizationNativeCacheEvictLocked(key.AccountKey, key.Generation);
}

// Drops the entries of every account and generation, not just those of one scope.
void OrganizationNativeCache::clearOrganizationNativeCache() {
  std::lock_guard lock(organizationNativeMu_);
  organizationNativeCache_.emplace();
}

size_t OrganizationNativeCache::ScopeSize(const std::string& account_key, uint64_t generation) {
  std::lock_guard lock(organizationNativeMu_);
  if (!organizationNativeCache_) return 0;
  return organizationNativeCacheScopeUsageLocked(account_key, generation).entries;
}

// The caller must hold the mutex, as for the other methods ending in Locked.
OrganizationNativeCache::Usage OrganizationNativeCache::organizationNativeCacheScopeUsageLocked(
    const std::string& account_key, uint64_t generation) {
  Usage usage;
  for (auto it = ScopeBegin(account_key, generation); InScope(it, account_key, generation); ++it) {
    ++usage.entries;
    usage.bytes = SaturatingAdd(usage.bytes, AccountedBytes(it->first, it->second));
  }
  return usage;
}

uint64_t OrganizationNativeCache::organizationNativeCacheNextClockLocked(const std::string& account_key,
                                                                        uint64_t generation) {
  // The next clock is one above the largest in the scope: 3 and 7 give 8, and an empty scope gives
  // 1.
  uint64_t largest = 0;
  for (auto it = ScopeBegin(account_key, generation); InScope(it, account_key, generation); ++it) {
    largest = std::max(largest, it->second.LastUsed);
  }
  if (largest < std::numeric_limits<uint64_t>::max()) return largest + 1;
  // The clock ran out: renumber the scope 1..n in its present order (ties by key).
  std::vector<std::pair<uint64_t, Map::iterator>> ranked;
  for (auto it = ScopeBegin(account_key, generation); InScope(it, account_key, generation); ++it) {
    ranked.emplace_back(it->second.LastUsed, it);
  }
  // The entries were gathered in key order and a stable sort keeps that order among ties: clocks
  // of 5, 5 and the maximum become 1, 2 and 3, and the caller gets 4.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t n = 0;
  for (auto& [_, it] : ranked) it->second.LastUsed = ++n;
  return n + 1;
}

void OrganizationNativeCache::organizationNativeCacheEvictLocked(const std::string& account_key,
                                                                uint64_t generation) {
  // Removes one entry per round and counts the scope again, until both limits hold or nothing is
  // left. Other scopes are not touched.
  for (;;) {
    const Usage usage = organizationNativeCacheScopeUsageLocked(account_key, generation);
    if (usage.entries == 0 || (usage.entries <= kOrgCacheMaxEntries && usage.bytes <= kOrgCacheMaxBytes)) return;
    // The map is in key order, so the first smallest clock is also the smallest key among ties.
    auto oldest = ScopeBegin(account_key, generation);
    for (auto it = oldest; InScope(it, account_key, generation); ++it) {
      if (it->second.LastUsed < oldest->second.LastUsed) oldest = it;
    }
    organizationNativeCache_->erase(oldest);
  }
}

}  // namespace vusk::desktop
