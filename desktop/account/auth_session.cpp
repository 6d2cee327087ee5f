/*
 * Holds the signed-in account in memory, checks tokens with the identity service and keeps the
 * keychain and the gateway token in step with it. SyncGatewayToken drives a sign-in: it opens a
 * new generation with the old session cleared, verifies and binds the token, stores it, then
 * publishes it to the gateway. Later steps carry that generation number, so a newer sign-in change
 * makes them stale. Nested locks are taken in the order auth_secure_store_mu_,
 * case_folder_grant_ops_mu_, session_display_authority_fence_, auth_session_mu_. Network and
 * keychain calls run without auth_session_mu_, so readers are not held up.
 */
#include "desktop/account/auth_session.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "desktop/account/projects_registry.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/config/credentials.h"
#include "internal/config/gateway_mode.h"
#include "internal/netclient/url.h"

#ifndef VUSK_AUTH_SERVICE_URL
#define VUSK_AUTH_SERVICE_URL "https://auth.halvane.com"
#endif

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

bool GatewayConfigured() { return !config::GatewayURL().empty(); }

// The URL's text split at the end of its authority: "scheme://authority" and the path (query
// and fragment dropped).
struct URLParts {
  std::string scheme;
  std::string authority;
  std::string path;
};

std::optional<URLParts> SplitURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLParts parts;
  parts.scheme = ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // With "host:8080/a?b" after the scheme this gives authority "host:8080" and path "/a"; with
  // "host?b" the path stays empty.
  const size_t end = rest.find_first_of("/?#");
  parts.authority = std::string(rest.substr(0, end));
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    parts.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return parts;
}

// The address parsed and refused as the identity service may not be: no host, user
// information, a scheme other than http and https.
Result<netclient::ParsedURL> ParseIdentityURL(std::string_view url, std::string_view refusal) {
  auto parsed = netclient::ParseURL(url);
  std::optional<URLParts> parts = SplitURL(url);
  if (!parsed.ok() || !parts || parsed->host.empty() || !parsed->user.empty() || parsed->has_password ||
      parts->authority.find('@') != std::string::npos ||
      (parsed->scheme != "https" && parsed->scheme != "http")) {
    return Error::New(std::string(refusal));
  }
  return parsed;
}

Error Unavailable() { return errLocalCaseUnavailable(); }

// A single failure is passed on as it is; two are joined into a new error that holds only their
// texts.
Status Joined(const Status& a, const Status& b) {
  if (a.ok()) return b;
  if (b.ok()) return a;
  return Error::New(a.error().Text() + "\n" + b.error().Text());
}

}  // namespace

std::string sha256Hex(std::string_view bytes) { return Sha256Hex(bytes); }

// The scope is the origin followed by "|user:42" for user 42; the key is "acct_" and 64 hex
// digits, 69 characters whatever the length of the scope.
std::string accountStorageKeyForScope(std::string_view scope) { return "acct_" + sha256Hex(scope); }

// Removes a gateway token that an older version or the user put into the credentials file: the
// token lives in the session alone. One in this process's environment is never read while the
// session provides the token (the program drops it as it starts, before any thread), and no
// child inherits it.
Status removeStoredGatewayCredential() {
  const std::string name(config::kGatewayTokenEnv);
  if (!config::CredentialStored(name)) return Ok();
  return config::RemoveCredential(name);
}


std::string authIdentityAddress() {
  // Read again at each call, so a change of the variable counts from the next call on; a value of
  // blanks counts as unset.
  const char* raw = std::getenv("VUSK_AUTH_URL");
  std::string value = raw == nullptr ? std::string() : std::string(TrimSpace(raw));
  return value.empty() ? std::string(VUSK_AUTH_SERVICE_URL) : value;
}

// Judges the text alone and looks up no name: apart from "localhost", a name is not loopback even
// if it resolves to 127.0.0.1.
bool isLoopbackAuthHost(std::string_view host_in) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ToLowerASCII(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped loopback address is loopback as well.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<std::string> nativeAuthMeEndpoint() {
  const std::string address = authIdentityAddress();
  const netclient::ParsedURL url = VUSK_TRY(ParseIdentityURL(address, kAuthAddressInvalid));
  if (url.scheme == "http" && !isLoopbackAuthHost(url.host)) return Error::New(std::string(kAuthNeedsHTTPS));
  std::optional<URLParts> parts = SplitURL(address);
  if (!parts) return Error::New(std::string(kAuthAddressInvalid));
  // A base path is kept and its closing slashes dropped: "/base/" gives "/base/api/auth/me", and
  // "/" gives "/api/auth/me".
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return parts->scheme + "://" + parts->authority + path + "/api/auth/me";
}

Result<std::string> authServiceOrigin(std::string_view url_text) {
  const netclient::ParsedURL url = VUSK_TRY(ParseIdentityURL(url_text, kAuthOriginInvalid));
  std::string host = ToLowerASCII(url.host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The default port is left out, so that https with ":443" and without it give one origin, and
  // thus one storage key and keychain item.
  const bool default_port = url.port.empty() || (url.scheme == "https" && url.port == "443") ||
                            (url.scheme == "http" && url.port == "80");
  return url.scheme + "://" + host + (default_port ? "" : ":" + url.port);
}

// ---- The session ---------------------------------------------------------------------------

AuthSession::AuthSession(Options options) : options_(std::move(options)) {
  // The source captures this and is process-wide, so the destructor must take it back before the
  // object is gone.
  if (options_.provideGatewayToken) config::setGatewayTokenSource([this] { return GatewayToken(); });
}

AuthSession::~AuthSession() {
  if (options_.provideGatewayToken) config::setGatewayTokenSource(nullptr);
}

void AuthSession::installSecureStore(std::unique_ptr<AuthSecureStore> store) {
  // Both locks are needed: persisting, deleting and restoring use the store through a plain
  // pointer after letting go of auth_session_mu_, and auth_secure_store_mu_ keeps the store from
  // being replaced meanwhile.
  std::lock_guard store_lock(auth_secure_store_mu_);
  std::unique_lock lock(auth_session_mu_);
  secure_store_ = std::move(store);
}

bool AuthSession::hasSecureStore() const {
  std::shared_lock lock(auth_session_mu_);
  return secure_store_ != nullptr;
}

std::string AuthSession::GatewayToken() const {
  std::shared_lock lock(auth_session_mu_);
  return gateway_token_;
}

// Needs auth_session_mu_ held exclusively. generation_ stays as it is, so the clean-up steps of
// the same sign-in still count as current.
void AuthSession::ClearSessionFieldsLocked() {
  user_id_ = 0;
  jwt_.clear();
  origin_.clear();
  gateway_token_.clear();  // a signed-out session publishes no token to in-process requests
}

Status AuthSession::PauseAccountEvents() {
  if (options_.events == nullptr) return Ok();
  const auto timeout = options_.quiesceTimeout > 0ms ? options_.quiesceTimeout : 2000ms;
  return options_.events->quiesceAuthenticated(timeout);
}

void AuthSession::ResumeAccountEvents() {
  if (options_.events != nullptr) options_.events->resumeAuthenticated();
}

// Opens a new sign-in change and returns its generation. With generation_ at 4, it becomes 5, and
// a slower sign-in still holding 4 fails its later checks. If the account events cannot be paused,
// it returns before any session field changes.
Result<uint64_t> AuthSession::beginAuthenticatedSessionUpdateChecked() {
  std::lock_guard store_lock(auth_secure_store_mu_);
  if (options_.hooks.invalidateRedTeamActiveTab) options_.hooks.invalidateRedTeamActiveTab("auth_changed");
  uint64_t generation = 0;
  {
    std::unique_lock grants(case_folder_grant_ops_mu_);
    VUSK_TRY(PauseAccountEvents());
    {
      std::unique_lock fence(session_display_authority_fence_);
      std::unique_lock lock(auth_session_mu_);
      generation = ++generation_;
      ClearSessionFieldsLocked();
      // Runs with auth_session_mu_ held exclusively, so this hook must not call back into the
      // session's getters.
      Hook(options_.hooks.invalidateSessionDisplayAuthorities);
    }
    Hook(options_.hooks.clearOrganizationCache);
    if (options_.hooks.invalidateCaseFolderGrants) {
      options_.hooks.invalidateCaseFolderGrants("case_folder_grant_account_changed");
    }
    ResumeAccountEvents();
  }
  // Runs after the grant, fence and session locks are released, so the hook may read the session;
  // auth_secure_store_mu_ is still held.
  if (options_.hooks.applyAuthenticatedGlobalTabScope) options_.hooks.applyAuthenticatedGlobalTabScope("");
  return generation;
}

// Signs out without opening a new generation: after generation 5 is cleared, steps such as
// deletePersistedAuthenticationIfCurrent(5) still run.
void AuthSession::clearAuthenticatedSessionIfCurrent(uint64_t generation) {
  if (options_.hooks.invalidateRedTeamActiveTab) options_.hooks.invalidateRedTeamActiveTab("auth_cleared");
  bool cleared = false;
  {
    std::unique_lock grants(case_folder_grant_ops_mu_);
    // An outdated call leaves here, before the event queue is paused for nothing.
    if (!authenticatedSessionGenerationCurrent(generation)) return;
    if (!PauseAccountEvents().ok()) return;
    {
      std::unique_lock fence(session_display_authority_fence_);
      std::unique_lock lock(auth_session_mu_);
      if (generation_ == generation) {
        ClearSessionFieldsLocked();
        Hook(options_.hooks.invalidateSessionDisplayAuthorities);
        cleared = true;
      }
    }
    if (cleared) {
      Hook(options_.hooks.clearOrganizationCache);
      if (options_.hooks.invalidateCaseFolderGrants) {
        options_.hooks.invalidateCaseFolderGrants("case_folder_grant_account_changed");
      }
    }
    ResumeAccountEvents();
  }
  if (cleared && options_.hooks.applyAuthenticatedGlobalTabScope) {
    options_.hooks.applyAuthenticatedGlobalTabScope("");
  }
}

bool AuthSession::authenticatedSessionGenerationCurrent(uint64_t generation) const {
  std::shared_lock lock(auth_session_mu_);
  return generation_ == generation;
}

// Asks the identity service who the token belongs to and returns a positive user id. It takes no
// session lock, so the caller must check afterwards that its generation or token is still the
// current one.
Result<int64_t> AuthSession::VerifyToken(const std::string& url, const std::string& token) {
  const Error unreachable = Error::New(std::string(kAuthUnreachable));
  std::shared_ptr<netclient::HttpClient> client;
  if (options_.makeClient) {
    auto made = options_.makeClient(url);
    if (!made.ok()) return unreachable;
    client = *made;
  } else {
    const netclient::TransportOptions transport{.DialTimeout = options_.verifyTimeout,
                                                .Timeout = options_.verifyTimeout};
    auto parsed = netclient::ParseURL(url);
    if (parsed.ok() && isLoopbackAuthHost(parsed->host)) {
      client = netclient::NewClientWithSelector({}, transport);
    } else {
      auto made = netclient::NewHTTPClient(netclient::ProxySpec{}, transport);
      if (!made.ok()) return unreachable;
      client = *made;
    }
  }
  auto [ctx, cancel] = Context::WithTimeout(options_.parent, options_.verifyTimeout);
  // Never a redirect: its answer is the answer.
  auto resp = client->Do(ctx, {.Method = "GET",
                               .URL = url,
                               .Headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}}});
  if (!resp.ok()) {
    cancel();
    return unreachable;
  }
  const int status = (*resp)->Status();
  if (status != 200) {
    (*resp)->Close();
    cancel();
    return Error::New(std::string(kAuthExpired));
  }
  auto body = netclient::ReadAll(**resp, kMaxAuthReplyBytes + 1);
  (*resp)->Close();
  cancel();
  const Error invalid = Error::New(std::string(kAuthReplyInvalid));
  if (!body.ok() || body->size() > kMaxAuthReplyBytes) return invalid;
  // Strict: an answer naming two ids names no one.
  auto parsed = json::Parse(*body);
  if (!parsed.ok() || !parsed->is_object()) return invalid;
  auto id = parsed->find("id");
  if (id == parsed->end() || !(id->is_number_integer() || id->is_number_unsigned())) return invalid;
  if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return invalid;
  const int64_t user = id->get<int64_t>();
  if (user <= 0) return invalid;
  return user;
}

Status AuthSession::bindAuthenticatedSession(const std::string& token, uint64_t generation) {
  auto url = nativeAuthMeEndpoint();
  Result<std::string> origin = url.ok() ? authServiceOrigin(*url) : Result<std::string>(url.error());
  if (!origin.ok()) {
    clearAuthenticatedSessionIfCurrent(generation);
    return origin.error();
  }
  auto user = VerifyToken(*url, token);
  if (!user.ok()) {
    clearAuthenticatedSessionIfCurrent(generation);
    return user.error();
  }
  bool bound = false;
  {
    std::unique_lock fence(session_display_authority_fence_);
    std::unique_lock lock(auth_session_mu_);
    // The verification ran without a lock and may have taken seconds; if a newer change has begun,
    // the verified user must not overwrite it. The three fields are set together so that readers
    // see a whole sign-in or none.
    if (generation_ == generation) {
      user_id_ = *user;
      jwt_ = token;
      origin_ = *origin;
      bound = true;
    }
  }
  if (!bound) return Ok();  // a newer sign-in change has taken over
  const std::string key = accountStorageKeyForScope(*origin + "|user:" + std::to_string(*user));
  if (GatewayConfigured()) {
    if (Status st = setGatewayTokenIfCurrent(generation, token); !st.ok()) {
      clearAuthenticatedSessionIfCurrent(generation);
      return st;
    }
    // setGatewayTokenIfCurrent returns Ok for an outdated generation too, so this check is needed
    // before the tab scope is set to this account.
    if (!authenticatedSessionGenerationCurrent(generation)) return Ok();
  }
  if (options_.hooks.applyAuthenticatedGlobalTabScope) options_.hooks.applyAuthenticatedGlobalTabScope(key);
  return Ok();
}

Status AuthSession::setGatewayTokenIfCurrent(uint64_t generation, const std::string& token) {
  std::unique_lock lock(auth_session_mu_);
  if (generation_ != generation) return Ok();
  // The stored credential goes first: if it cannot be removed, the error returns and no token is
  // published.
  VUSK_TRY(removeStoredGatewayCredential());
  gateway_token_ = token;
  return Ok();
}

Status AuthSession::clearGatewayTokenIfCurrent(uint64_t generation) {
  std::unique_lock lock(auth_session_mu_);
  if (generation_ != generation) return Ok();
  gateway_token_.clear();
  return removeStoredGatewayCredential();
}

void AuthSession::stopAuthenticatedRuntimesIfCurrent(uint64_t generation) {
  // With this lock held no new generation can begin, so the hook cannot stop processes of a later
  // sign-in.
  std::lock_guard store_lock(auth_secure_store_mu_);
  if (authenticatedSessionGenerationCurrent(generation)) Hook(options_.hooks.stopAllTabServeProcs);
}

Status AuthSession::persistAuthenticatedToken(const std::string& token, uint64_t generation) {
  std::lock_guard store_lock(auth_secure_store_mu_);
  AuthSecureStore* store = nullptr;
  std::string origin;
  {
    std::shared_lock lock(auth_session_mu_);
    store = secure_store_.get();
    if (store == nullptr) return Ok();
    // A cleared session keeps its generation but has no token, so comparing the generation alone
    // would not do.
    if (generation_ != generation || jwt_ != token || origin_.empty()) {
      return Error::New(std::string(kAuthSessionChanged));
    }
    origin = origin_;
  }
  const std::string record = VUSK_TRY(encodeAuthSecureRecord(origin, token));
  // auth_secure_store_mu_ keeps a newer sign-in change from starting until the write is done, so
  // an old token cannot land on top of a newer record.
  if (!store->Set(record).ok()) return Error::New(std::string(kSecureStoreUnavailable));
  return Ok();
}

Status AuthSession::deletePersistedAuthenticationIfCurrent(uint64_t generation) {
  std::lock_guard store_lock(auth_secure_store_mu_);
  AuthSecureStore* store = nullptr;
  {
    std::shared_lock lock(auth_session_mu_);
    // Outdated counts as success: the record may by now belong to the newer sign-in.
    if (generation_ != generation) return Ok();
    store = secure_store_.get();
  }
  if (store == nullptr) return Ok();
  if (!store->Delete().ok()) return Error::New(std::string(kSecureStoreCleanupFailed));
  return Ok();
}

// Returns the token without verifying or binding it; that happens when it comes back through
// SyncGatewayToken. An empty string with Ok means there is nothing to restore, while an error
// means the keychain failed, its record was unusable or the identity address is not valid.
Result<std::string> AuthSession::RestoreGatewayToken() {
  std::lock_guard store_lock(auth_secure_store_mu_);
  AuthSecureStore* store = nullptr;
  {
    std::shared_lock lock(auth_session_mu_);
    // A page loaded again while this run is signed in (also with a sign-in kept only for this
    // run) finds that sign-in; the keychain is only for a run that has none yet.
    if (!jwt_.empty() && !origin_.empty()) return jwt_;
    store = secure_store_.get();
  }
  if (store == nullptr) return std::string();
  auto text = store->Get();
  if (!text.ok()) {
    if (text.error().Has(kSecureItemMissingCode)) return std::string();
    return Error::New(std::string(kSecureStoreUnavailable));
  }
  auto record = decodeAuthSecureRecord(*text);
  if (!record.ok()) {
    (void)store->Delete();
    return record.error();
  }
  const std::string url = VUSK_TRY(nativeAuthMeEndpoint());
  auto origin = authServiceOrigin(url);
  // The store's account name was fixed when the store was built, but the address is read anew
  // here. If the origins differ, the token is dropped rather than handed out for another service.
  if (origin.ok() && *origin == record->origin) return record->token;
  (void)store->Delete();
  return std::string();
}

Status AuthSession::SyncGatewayToken(std::string_view token_in) {
  const std::string token(TrimSpace(token_in));
  // A page load hands back the token it restored: that session is bound already, and while the
  // service still names the same account its tabs' children and turns go on. Only a real change
  // (another account, a refused token) goes through the whole sequence below.
  if (!token.empty()) {
    int64_t bound = 0;
    {
      std::shared_lock lock(auth_session_mu_);
      if (jwt_ == token && !origin_.empty()) bound = user_id_;
    }
    auto url = nativeAuthMeEndpoint();
    if (bound > 0 && url.ok()) {
      auto user = VerifyToken(*url, token);
      std::shared_lock lock(auth_session_mu_);
      // Checked again under the lock, as the session may have been replaced or cleared during the
      // request. A failed request falls through to the sequence below, which clears the session
      // and asks again.
      if (user.ok() && *user == bound && jwt_ == token && user_id_ == bound) return Ok();
    }
  }
  const uint64_t g = VUSK_TRY(beginAuthenticatedSessionUpdateChecked());
  // With no store, persistAuthenticatedToken returns Ok without saving, so this flag is what tells
  // the page that the sign-in will not last.
  bool notRemembered = !hasSecureStore();
  stopAuthenticatedRuntimesIfCurrent(g);
  const bool gateway = GatewayConfigured();
  if (gateway) VUSK_TRY(clearGatewayTokenIfCurrent(g));
  if (token.empty()) {
    // An empty token is a sign-out. Both clean-ups run before either result is looked at, so a
    // keychain failure does not keep the gateway credential in place, and both errors are
    // reported.
    Status deleted = deletePersistedAuthenticationIfCurrent(g);
    Status withdrawn = gateway ? clearGatewayTokenIfCurrent(g) : Ok();
    stopAuthenticatedRuntimesIfCurrent(g);
    return Joined(deleted, withdrawn);
  }
  if (Status bound = bindAuthenticatedSession(token, g); !bound.ok()) {
    (void)deletePersistedAuthenticationIfCurrent(g);
    if (gateway) (void)clearGatewayTokenIfCurrent(g);
    return bound;
  }
  // bindAuthenticatedSession also returns Ok when a newer change took over; storing the token
  // would then report a changed session as an error.
  if (!authenticatedSessionGenerationCurrent(g)) return Ok();  // superseded
  Status stored = persistAuthenticatedToken(token, g);
  // The error is recognised by its text, so persistAuthenticatedToken must keep returning exactly
  // kSecureStoreUnavailable for a failed write.
  if (!stored.ok() && stored.error().Text() == kSecureStoreUnavailable) {
    // A keyring that answers but cannot store (locked, no prompter): as with no keyring at all,
    // the sign-in holds for this run, and the lawyer is told.
    log::Warn("vusk", "the keyring did not store the sign-in: it is kept for this run only");
    stored = Ok();
    (void)deletePersistedAuthenticationIfCurrent(g);
    notRemembered = true;
  }
  // Other failures undo the sign-in, for example a verified token of 16,385 bytes, which the
  // record encoder refuses.
  if (!stored.ok()) {
    clearAuthenticatedSessionIfCurrent(g);
    (void)deletePersistedAuthenticationIfCurrent(g);
    if (gateway) (void)clearGatewayTokenIfCurrent(g);
    return stored;
  }
  if (gateway) {
    Status published = setGatewayTokenIfCurrent(g, token);
    if (!published.ok()) {
      clearAuthenticatedSessionIfCurrent(g);
      (void)deletePersistedAuthenticationIfCurrent(g);
    }
    stopAuthenticatedRuntimesIfCurrent(g);
    if (published.ok() && notRemembered && options_.hooks.signInChanged) {
      options_.hooks.signInChanged(true, kSignInNotRemembered);
    }
    return published;
  }
  stopAuthenticatedRuntimesIfCurrent(g);
  if (notRemembered && options_.hooks.signInChanged) options_.hooks.signInChanged(true, kSignInNotRemembered);
  return Ok();
}

// ---- Snapshots -----------------------------------------------------------------------------

Result<AccountStorageSnapshot> AuthSession::authenticatedAccountStorageSnapshot() const {
  // The fields are copied under the lock, the key is hashed without it, and the copy is compared
  // with the session once more.
  uint64_t generation = 0;
  int64_t user = 0;
  std::string origin;
  {
    std::shared_lock lock(auth_session_mu_);
    generation = generation_;
    user = user_id_;
    origin = origin_;
  }
  if (user <= 0 || origin.empty()) return Unavailable();
  std::string key = accountStorageKeyForScope(origin + "|user:" + std::to_string(user));
  std::shared_lock lock(auth_session_mu_);
  // The generation alone is not enough: binding and clearing change the user and origin within one
  // generation.
  if (generation_ != generation || user_id_ != user || origin_ != origin) return Unavailable();
  return AccountStorageSnapshot{std::move(key), generation};
}

Result<CommentsSessionSnapshot> AuthSession::authenticatedCommentsSessionSnapshot() const {
  std::string token, origin;
  uint64_t generation = 0;
  int64_t user = 0;
  {
    std::shared_lock lock(auth_session_mu_);
    token = jwt_;
    origin = origin_;
    generation = generation_;
    user = user_id_;
  }
  if (token.empty() || origin.empty() || user <= 0) return Unavailable();
  std::string key = accountStorageKeyForScope(origin + "|user:" + std::to_string(user));
  std::shared_lock lock(auth_session_mu_);
  if (generation_ != generation || user_id_ != user || jwt_ != token || origin_ != origin) return Unavailable();
  return CommentsSessionSnapshot{std::move(token), generation, std::move(key)};
}

Result<CommentsHTTPSessionSnapshot> AuthSession::authenticatedCommentsHTTPSessionSnapshot() const {
  CommentsSessionSnapshot s = VUSK_TRY(authenticatedCommentsSessionSnapshot());
  std::shared_lock lock(auth_session_mu_);
  if (generation_ != s.generation || jwt_ != s.token || origin_.empty()) return Unavailable();
  return CommentsHTTPSessionSnapshot{s.token, origin_, s.generation, s.key};
}

Result<int64_t> AuthSession::authenticatedSessionUserID() const {
  std::shared_lock lock(auth_session_mu_);
  if (user_id_ <= 0) return Error::New(std::string(kSignInForPoints));
  return user_id_;
}

Result<std::string> AuthSession::authenticatedAccountScope() const {
  int64_t user = 0;
  std::string origin, token;
  {
    std::shared_lock lock(auth_session_mu_);
    user = user_id_;
    origin = origin_;
    token = jwt_;
  }
  if (user <= 0) return Error::New(std::string(kSignInForCollaboration));
  if (origin.empty()) {
    if (!token.empty()) return Error::New(std::string(kAuthOriginInvalid));
    origin = VUSK_TRY(authServiceOrigin(VUSK_TRY(nativeAuthMeEndpoint())));
  }
  return origin + "|user:" + std::to_string(user);
}

Result<std::string> AuthSession::authenticatedAccountStorageKey() const {
  return accountStorageKeyForScope(VUSK_TRY(authenticatedAccountScope()));
}

bool AuthSession::authenticatedRuntimeEventAuthorityCurrent(const std::string& key, uint64_t generation) const {
  auto snapshot = authenticatedAccountStorageSnapshot();
  // Signing out and in again gives the same key for the same account but a new generation, so
  // events of the earlier sign-in are refused.
  return snapshot.ok() && snapshot->key == key && snapshot->generation == generation;
}

Status AuthSession::withOwnedProjectGeneration(uint64_t generation, const std::function<Status()>& step) const {
  // Held while step runs, so the account cannot change in the middle of it; step must not lock
  // auth_session_mu_ again, and a slow step holds up a sign-in change.
  std::shared_lock lock(auth_session_mu_);
  if (generation_ != generation || user_id_ <= 0) return Unavailable();
  return step();
}

void AuthSession::clearAuthenticatedCommentsSessionOnUnauthorized(uint64_t generation, std::string_view token) {
  if (token.empty()) return;
  {
    std::shared_lock lock(auth_session_mu_);
    // A late refusal of an older request must not sign out a newer session, so both its generation
    // and its token must be the current ones.
    if (generation_ != generation || jwt_ != token || origin_.empty()) return;
  }
  clearAuthenticatedSessionIfCurrent(generation);
  (void)deletePersistedAuthenticationIfCurrent(generation);
  stopAuthenticatedRuntimesIfCurrent(generation);
  if (GatewayConfigured()) (void)clearGatewayTokenIfCurrent(generation);
  // The page still shows the workspace: it goes back to the form, saying why.
  if (options_.hooks.signInChanged) options_.hooks.signInChanged(false, kSignedOutByService);
}

}  // namespace vusk::desktop
