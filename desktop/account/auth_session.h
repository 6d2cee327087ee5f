// The one sign-in session of the desktop program with the makers' identity service, and the
// account scope every account-bound record keys on.
//
// The web interface signs in or out on its own and hands the token over with `SyncGatewayToken`
// (empty: signed out). A change advances the sign-in generation first; everything captured with
// (storage key, generation) is valid only while both are unchanged, so a newer change supersedes
// an older one without cancelling it: each step of the older one checks its generation and does
// nothing once it is stale.
//
// The gateway token never enters this process's environment or a file: with a model gateway
// configured the session is the gateway token source of the engine's in-process requests, and
// a tab's serve child gets the token in its own exec environment.
//
// Lock order: the store lock, then `caseFolderGrantOpsMu`, then `sessionDisplayAuthorityFence`,
// then the session lock; readers take only the session lock.
//
//   desktop::AuthSession session({.events = &queue, .hooks = hooks});
//   VUSK_TRY(session.SyncGatewayToken(token));
//   auto [key, generation] = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "desktop/account/auth_secure_store.h"
#include "desktop/account/runtime_events.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

inline constexpr std::string_view kAuthAddressInvalid = "Halvane 身份服务地址无效";
inline constexpr std::string_view kAuthOriginInvalid = "Halvane身份服务地址无效";
inline constexpr std::string_view kAuthNeedsHTTPS = "Halvane 身份服务必须使用 HTTPS";
inline constexpr std::string_view kAuthUnreachable = "无法验证 Halvane 登录身份";
inline constexpr std::string_view kAuthExpired = "Halvane 登录身份已失效";
inline constexpr std::string_view kAuthReplyInvalid = "Halvane 登录身份响应无效";
inline constexpr std::string_view kSignInForPoints = "请重新登录 Halvane 后再管理北大法宝每日领取";
inline constexpr std::string_view kSignInForCollaboration = "请重新登录Halvane后再同步案件协作";
inline constexpr size_t kMaxAuthReplyBytes = 65536;
inline constexpr std::string_view kSignedOutByService = "Halvane 登录身份已失效，请重新登录";
inline constexpr std::string_view kSignInNotRemembered =
    "系统钥匙环已锁定或不可用，本次登录不会被记住；下次启动时需要重新登录";

// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);
// `acct_` and the hex SHA-256 of an account scope: 69 characters.
std::string accountStorageKeyForScope(std::string_view scope);

// Removes a VUSK_GATEWAY_TOKEN from the credentials file (never from the environment: threads
// run by then).
Status removeStoredGatewayCredential();

// VUSK_AUTH_URL trimmed, or the built-in address of the makers' identity service.
std::string authIdentityAddress();
bool isLoopbackAuthHost(std::string_view host);
// The identity-check URL of the identity address (path + "/api/auth/me", no query, no fragment).
Result<std::string> nativeAuthMeEndpoint();
// scheme://host[:port] in lower case, the port only when not the scheme's default, IPv6 in brackets.
Result<std::string> authServiceOrigin(std::string_view url);

// What a sign-in change also reaches in the rest of the program; an unset hook is skipped.
struct AuthSessionHooks {
  std::function<void(std::string_view reason)> invalidateRedTeamActiveTab;
  std::function<void()> invalidateSessionDisplayAuthorities;
  std::function<void()> clearOrganizationCache;
  std::function<void(std::string_view reason)> invalidateCaseFolderGrants;
  // Re-scopes the tabs to an account (empty: nobody signed in).
  std::function<void(const std::string& account_key)> applyAuthenticatedGlobalTabScope;
  std::function<void()> stopAllTabServeProcs;
  // Tells the page what it cannot see: a sign-out the program made (`signed_in` false, with
  // the reason) or a sign-in kept for this run only (true, with the notice).
  std::function<void(bool signed_in, std::string_view text)> signInChanged;
};

struct AccountStorageSnapshot {
  std::string key;
  uint64_t generation = 0;
};
struct CommentsSessionSnapshot {
  std::string token;
  uint64_t generation = 0;
  std::string key;
};
struct CommentsHTTPSessionSnapshot {
  std::string token;
  std::string origin;
  uint64_t generation = 0;
  std::string key;
};

using HttpClientFactory =
    std::function<Result<std::shared_ptr<netclient::HttpClient>>(const std::string& url)>;

class AuthSession {
 public:
  struct Options {
    RuntimeEventQueue* events = nullptr;  // the App's queue; none: nothing to pause
    AuthSessionHooks hooks;
    std::chrono::milliseconds quiesceTimeout{0};  // 0 or less: 2 s
    std::chrono::milliseconds verifyTimeout{10000};
    HttpClientFactory makeClient;  // empty: a direct client for loopback, the proxy otherwise
    Context parent = Context::Background();  // the application's context
    // Install the session as the engine's gateway token source (the desktop process does).
    bool provideGatewayToken = true;
  };
  explicit AuthSession(Options options);
  ~AuthSession();
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  // ---- Bound methods
  Status SyncGatewayToken(std::string_view token);
  // The token of this run's sign-in, else the keychain's (empty: none), for the page as it loads.
  Result<std::string> RestoreGatewayToken();

  // Installs the keychain store (once at start-up); none means nothing is stored.
  void installSecureStore(std::unique_ptr<AuthSecureStore> store);
  bool hasSecureStore() const;

  // ---- Snapshots of the session (errLocalCaseUnavailable on any failure)
  Result<AccountStorageSnapshot> authenticatedAccountStorageSnapshot() const;
  Result<CommentsSessionSnapshot> authenticatedCommentsSessionSnapshot() const;
  Result<CommentsHTTPSessionSnapshot> authenticatedCommentsHTTPSessionSnapshot() const;
  Result<int64_t> authenticatedSessionUserID() const;
  Result<std::string> authenticatedAccountScope() const;
  Result<std::string> authenticatedAccountStorageKey() const;
  bool authenticatedSessionGenerationCurrent(uint64_t generation) const;
  bool authenticatedRuntimeEventAuthorityCurrent(const std::string& key, uint64_t generation) const;
  // Runs `step` under the session's read lock when `generation` is current and someone is
  // signed in, so no sign-in change completes while it runs; else errLocalCaseUnavailable.
  Status withOwnedProjectGeneration(uint64_t generation, const std::function<Status()>& step) const;
  // Signs out after the makers' service refused that very token (a 401 seen by a caller).
  void clearAuthenticatedCommentsSessionOnUnauthorized(uint64_t generation, std::string_view token);

  // The published gateway token, empty when none (the engine's token source).
  std::string GatewayToken() const;

  // Locks that other account-bound work shares.
  std::shared_mutex& caseFolderGrantOpsMu() { return case_folder_grant_ops_mu_; }
  std::shared_mutex& sessionDisplayAuthorityFence() { return session_display_authority_fence_; }

  // ---- Steps of the sign-in change (used by the sequence above and by tests)
  Result<uint64_t> beginAuthenticatedSessionUpdateChecked();
  Status bindAuthenticatedSession(const std::string& token, uint64_t generation);
  void clearAuthenticatedSessionIfCurrent(uint64_t generation);
  Status setGatewayTokenIfCurrent(uint64_t generation, const std::string& token);
  Status clearGatewayTokenIfCurrent(uint64_t generation);
  void stopAuthenticatedRuntimesIfCurrent(uint64_t generation);
  Status persistAuthenticatedToken(const std::string& token, uint64_t generation);
  Status deletePersistedAuthenticationIfCurrent(uint64_t generation);

 private:
  Result<int64_t> VerifyToken(const std::string& url, const std::string& token);
  Status PauseAccountEvents();
  void ResumeAccountEvents();
  void ClearSessionFieldsLocked();
  void Hook(const std::function<void()>& fn) const {
    if (fn) fn();
  }

  const Options options_;

  std::mutex auth_secure_store_mu_;  // serialises the steps of a change and every keychain access
  std::shared_mutex case_folder_grant_ops_mu_;
  std::shared_mutex session_display_authority_fence_;
  mutable std::shared_mutex auth_session_mu_;  // guards the fields below
  int64_t user_id_ = 0;
  std::string jwt_;
  std::string origin_;
  uint64_t generation_ = 0;
  std::string gateway_token_;
  std::unique_ptr<AuthSecureStore> secure_store_;
};

}  // namespace vusk::desktop
