// The access gate in front of every route of the HTTP mode. Three working modes: a pre-shared
// token (a cookie, or once in the query, which turns into the cookie and a redirect, or as
// "Authorization: Bearer" from the one admitted cross-origin front end), a password
// with a login page and an HMAC-signed session cookie, and a refusing mode for an unknown setting.
// There is no open mode: "none" (or nothing) runs as token mode with a token made at start.
//
//   auto gate = VUSK_TRY(AuthGate::New({.serve = cfg.Serve, .key_salt_path = state + "/serve-key-salt"}));
//   if (!gate->Admit(req, res)) return;   // the gate answered
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/serve/auth_crypto.h"
#include "internal/serve/rate_limit.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vusk::serve {

enum class AuthMode { Invalid = 0, None = 1, Token = 2, Password = 3 };

inline constexpr std::string_view kTokenCookie = "vusk_token";
inline constexpr std::string_view kSessionCookie = "vusk_session";
inline constexpr std::string_view kRedirectCookie = "vusk_redirect";
inline constexpr std::chrono::seconds kSessionDuration{30 * 24 * 3600};

// Trimmed and lower-cased; empty means "none"; else "auth mode must be none, token, or
// password, got \"x\"".
Result<std::string> NormalizeAuthMode(std::string_view mode);

struct GateOptions {
  config::ServeConfig serve;
  // Where the salt of the session-cookie key lives (see LoadOrCreateKeySalt).
  std::string key_salt_path;
  // Wall clock of session expiry and monotonic clock of the login limit; tests move them.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<RateLimit::Clock::time_point()> mono_now;
};

class AuthGate {
 public:
  // Fails only when the random source, the salt file or the key derivation fails.
  static Result<std::unique_ptr<AuthGate>> New(GateOptions options);

  // "invalid", "token" or "password" ("none" is never the working mode).
  std::string Mode() const;
  AuthMode ModeValue() const { return mode_; }
  const std::string& Token() const { return token_; }

  // The one foreign origin whose requests may carry the token as "Authorization: Bearer" (a web
  // view cannot send our cookie across origins); empty: none. Set before serving.
  void SetBearerOrigin(std::string origin) { bearer_origin_ = std::move(origin); }

  // True when the request may go on; otherwise the gate has written the reply (refusal, login
  // page, login result, token redirect).
  bool Admit(const httplib::Request& req, httplib::Response& res);

  // A signed session value valid until now + 30 days.
  Result<std::string> SignSession() const;
  bool VerifySession(std::string_view value) const;

 private:
  AuthGate() = default;
  bool CheckToken(const httplib::Request& req, httplib::Response& res);
  bool CheckSession(const httplib::Request& req, httplib::Response& res);
  bool BearerAdmitted(const httplib::Request& req) const;
  void HandleLogin(const httplib::Request& req, httplib::Response& res);
  void LoginSubmit(const httplib::Request& req, httplib::Response& res);
  void SetCookie(const httplib::Request& req, httplib::Response& res, std::string_view name,
                 std::string_view value, long max_age) const;
  bool CookieSecure(const httplib::Request& req) const;
  std::string ClientIP(const httplib::Request& req) const;

  AuthMode mode_ = AuthMode::Invalid;
  std::string token_;
  std::string password_hash_;
  SessionKey session_key_{};
  bool behind_proxy_ = false;
  std::string bearer_origin_;
  RateLimit rate_limit_;
  std::function<std::chrono::system_clock::time_point()> wall_now_;
  std::function<RateLimit::Clock::time_point()> mono_now_;
};

// The login page with `error` (escaped) in its error box, or without one.
std::string LoginPage(std::string_view error = {});

}  // namespace vusk::serve
