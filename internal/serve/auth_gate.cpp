/*
 * Decides for each HTTP request whether it may go on. Admit returns true to let it through; on
 * false the response has already been filled in with a refusal, a redirect or a login page. Token
 * mode accepts a cookie, a bearer header or a query parameter, while password mode accepts a
 * signed session cookie that LoginSubmit hands out. Sessions are not stored: the cookie carries
 * its own expiry and signature, so the key chosen in New decides which cookies verify.
 */
#include "internal/serve/auth_gate.h"

#include <httplib.h>

#include <charconv>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/serve/request_util.h"

namespace vusk::serve {
namespace {

constexpr long kCookieMaxAge = 2592000;  // 30 days
constexpr long kRedirectMaxAge = 300;

// Tells page loads from API calls, which should get a plain 401 rather than a redirect. The prefix
// match lets parameters such as ";q=0.9" follow the type.
bool AcceptsHTML(const httplib::Request& req) {
  std::string accept = req.get_header_value("Accept");
  for (std::string_view piece : SplitFields(accept)) {
    if (piece.rfind("text/html", 0) == 0) return true;
  }
  return false;
}

void Deny(httplib::Response& res) {
  res.status = 401;
  res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
}

// Takes digits of either case; an empty text decodes to nothing and succeeds. On failure `out` may
// hold the bytes decoded so far.
bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // from_chars stops at the first non-digit without an error, so "4x" is caught only by the end
    // pointer.
    if (ec != std::errc{} || p != hex.data() + i + 2) return false;
    out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

Result<std::string> NormalizeAuthMode(std::string_view mode) {
  std::string m = ToLower(TrimSpace(mode));
  if (m.empty()) return std::string("none");
  if (m == "none" || m == "token" || m == "password") return m;
  return Error::New("auth mode must be none, token, or password, got " + json::QuoteString(m, false));
}

// An unknown mode is not an error here: the gate is still made, in a state that denies every
// request. Errors come only from random bytes, the salt file or key derivation.
Result<std::unique_ptr<AuthGate>> AuthGate::New(GateOptions options) {
  std::unique_ptr<AuthGate> gate(new AuthGate());
  gate->behind_proxy_ = options.serve.BehindProxy;
  // Both clocks can be replaced: wall time dates the sessions, monotonic time drives the login
  // rate limit.
  gate->wall_now_ = options.wall_now ? options.wall_now : [] { return std::chrono::system_clock::now(); };
  gate->mono_now_ = options.mono_now ? options.mono_now : [] { return RateLimit::Clock::now(); };
  auto mode = NormalizeAuthMode(options.serve.AuthMode);
  if (!mode.ok()) {
    gate->mode_ = AuthMode::Invalid;
    return gate;
  }
  if (*mode == "password") {
    gate->mode_ = AuthMode::Password;
    gate->password_hash_ = std::string(TrimSpace(options.serve.PasswordHash));
    // With no hash there is nothing to derive a key from, and LoginSubmit refuses every password.
    // The random key makes sure that no cookie signed elsewhere verifies.
    if (gate->password_hash_.empty()) {
      auto key = VUSK_TRY(RandomBytes(kSessionKeyLen));
      std::copy(key.begin(), key.end(), gate->session_key_.begin());
    } else {
      // The same hash and the same stored salt give the same key, so sessions survive a restart; a
      // new password hash changes the key and ends them all.
      auto salt = VUSK_TRY(LoadOrCreateKeySalt(options.key_salt_path));
      gate->session_key_ = VUSK_TRY(DeriveKey(gate->password_hash_, salt));
    }
    return gate;
  }
  // Token mode, also for "none": the server is never open without a credential.
  gate->mode_ = AuthMode::Token;
  gate->token_ = std::string(TrimSpace(options.serve.Token));
  // A generated token lives only in this gate, so cookies holding it stop working once another
  // gate is made.
  if (gate->token_.empty()) gate->token_ = VUSK_TRY(GenerateToken());
  return gate;
}

std::string AuthGate::Mode() const {
  switch (mode_) {
    case AuthMode::Invalid: return "invalid";
    case AuthMode::None: return "none";
    case AuthMode::Token: return "token";
    case AuthMode::Password: return "password";
  }
  return "invalid";
}

bool AuthGate::Admit(const httplib::Request& req, httplib::Response& res) {
  if (mode_ == AuthMode::Invalid) {
    Deny(res);
    return false;
  }
  if (mode_ == AuthMode::None) return true;
  // Handled before any credential check, since a visitor who is logging in has none yet. It
  // returns false even after a successful login because the response is complete.
  if (req.path == "/login" || req.path == "/login/") {
    HandleLogin(req, res);
    return false;
  }
  return mode_ == AuthMode::Token ? CheckToken(req, res) : CheckSession(req, res);
}

bool AuthGate::CheckToken(const httplib::Request& req, httplib::Response& res) {
  auto cookie = CookieValue(req, kTokenCookie);
  if (cookie && !TrimSpace(*cookie).empty() && ConstantTimeEqual(*cookie, token_)) return true;
  if (BearerAdmitted(req)) return true;
  std::string query_token = req.get_param_value("token");
  if (!query_token.empty() && ConstantTimeEqual(query_token, token_)) {
    // The token moves from the URL into a cookie. This request is not admitted itself; the browser
    // is sent back and gets in by the cookie.
    SetCookie(req, res, kTokenCookie, token_, kCookieMaxAge);
    RedirectToSafeTarget(res, PathAndQuery(req, "token"), 302);
    return false;
  }
  Deny(res);
  return false;
}

bool AuthGate::BearerAdmitted(const httplib::Request& req) const {
  // Bearer tokens work only for the one configured origin, matched exactly; with none configured
  // they are off, and a right token without that Origin header is refused.
  if (bearer_origin_.empty() || req.get_header_value("Origin") != bearer_origin_) return false;
  constexpr std::string_view kScheme = "bearer ";
  std::string header = req.get_header_value("Authorization");
  // The scheme is matched in any case with its space, seven characters in all, so a bare "Bearer "
  // with nothing behind it fails on length.
  if (header.size() <= kScheme.size() || ToLowerASCII(header.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  std::string_view given = TrimSpace(std::string_view(header).substr(kScheme.size()));
  return !given.empty() && ConstantTimeEqual(given, token_);
}

bool AuthGate::CheckSession(const httplib::Request& req, httplib::Response& res) {
  auto cookie = CookieValue(req, kSessionCookie);
  if (cookie && VerifySession(*cookie)) return true;
  if (AcceptsHTML(req)) {
    // Remembers the wanted page for five minutes so that LoginSubmit can return there.
    SetCookie(req, res, kRedirectCookie, SafeRedirectTarget(PathAndQuery(req)), kRedirectMaxAge);
    RedirectToSafeTarget(res, "/login", 302);
    return false;
  }
  Deny(res);
  return false;
}

void AuthGate::HandleLogin(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" || req.method == "HEAD") {
    res.status = 200;
    res.set_content(LoginPage(), "text/html; charset=utf-8");
    return;
  }
  if (req.method == "POST") {
    LoginSubmit(req, res);
    return;
  }
  PlainError(res, 405, "Method Not Allowed");
}

void AuthGate::LoginSubmit(const httplib::Request& req, httplib::Response& res) {
  std::string ip = ClientIP(req);
  // Asked before the password is looked at, so every attempt passes the limiter, even an empty
  // one, and a blocked address costs no bcrypt work. The monotonic clock keeps clock changes from
  // shifting the window.
  if (!rate_limit_.Allow(ip, mono_now_())) {
    log::Warn("serve/auth", "rate-limited login attempt", {{"ip", ip}});
    res.status = 429;
    res.set_content("Too many attempts. Please wait a minute.\n", "text/plain; charset=utf-8");
    return;
  }
  // The server has parsed an url-encoded body (and the query) into the parameters.
  auto error_page = [&](std::string_view message) {
    res.status = 401;
    res.set_content(LoginPage(message), "text/html; charset=utf-8");
  };
  std::string password = req.get_param_value("password");
  if (password.empty()) return error_page("Password is required.");
  if (password_hash_.empty()) {
    log::Error("serve/auth", "cannot verify password — no password_hash configured");
    return error_page("Server not configured for password authentication.");
  }
  if (!VerifyPassword(password, password_hash_)) return error_page("Invalid password.");
  auto session = SignSession();
  if (!session.ok()) {
    PlainError(res, 500, "internal error");
    return;
  }
  // Clears the cookie in the response only; the value read below comes from the request and is
  // still there.
  SetCookie(req, res, kRedirectCookie, "", -1);
  SetCookie(req, res, kSessionCookie, *session, kCookieMaxAge);
  auto back = CookieValue(req, kRedirectCookie);
  RedirectToSafeTarget(res, back && !back->empty() ? *back : "/", 302);
}

// Each call adds its own Set-Cookie header, because httplib keeps repeated headers; LoginSubmit
// relies on this to send two. A negative `max_age` is written as 0, which makes the browser drop
// the cookie.
void AuthGate::SetCookie(const httplib::Request& req, httplib::Response& res, std::string_view name,
                         std::string_view value, long max_age) const {
  std::string cookie = std::string(name) + "=" + std::string(value) + "; Path=/; Max-Age=" +
                       (max_age < 0 ? std::string("0") : std::to_string(max_age)) +
                       "; HttpOnly; SameSite=Lax";
  if (CookieSecure(req)) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
}

// The forwarded protocol counts only behind a proxy, and it can only turn Secure on: any value but
// "https" falls through to the Host check, where loopback hosts go without the flag.
bool AuthGate::CookieSecure(const httplib::Request& req) const {
  if (behind_proxy_ && ToLowerASCII(req.get_header_value("X-Forwarded-Proto")) == "https") return true;
  return !IsLoopbackHost(req.get_header_value("Host"));
}

std::string AuthGate::ClientIP(const httplib::Request& req) const {
  // The proxy appends the address it saw to whatever the client wrote, so only the last entry
  // (of the last header) is the proxy's own; the first is anyone's choice.
  if (behind_proxy_) {
    // For the header "a, b" the result is "b". An absent header or an empty last entry falls back
    // to the connection's address.
    size_t headers = req.get_header_value_count("X-Forwarded-For");
    std::string forwarded = headers == 0 ? "" : req.get_header_value("X-Forwarded-For", headers - 1);
    size_t comma = forwarded.rfind(',');
    std::string_view last = TrimSpace(std::string_view(forwarded).substr(comma == std::string::npos ? 0 : comma + 1));
    if (!last.empty()) return std::string(last);
  }
  // The connection's own address; a v6 peer keeps its brackets apart from a v4 one.
  if (req.remote_addr.find(':') != std::string::npos) return "[" + req.remote_addr + "]";
  return req.remote_addr;
}

Result<std::string> AuthGate::SignSession() const {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (wall_now_() + kSessionDuration).time_since_epoch()).count();
  auto nonce = VUSK_TRY(RandomBytes(16));
  // The nonce keeps two sessions signed in the same second different. Neither "|" nor "." occurs
  // in the base64 alphabet or in hex, so a value like "1000|nonce.mac" splits in one way only.
  std::string signed_part = std::to_string(expiry) + "|" + Base64URL(nonce);
  return signed_part + "." + HmacSha256Hex(session_key_, signed_part);
}

bool AuthGate::VerifySession(std::string_view value) const {
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view signed_part = value.substr(0, dot);
  std::string given, expected;
  if (!HexDecode(value.substr(dot + 1), given)) return false;
  HexDecode(HmacSha256Hex(session_key_, signed_part), expected);
  // The signature is checked before the expiry is parsed, so only text signed with this key gets
  // that far. Comparing decoded bytes makes the case of the hex digits irrelevant.
  if (!ConstantTimeEqual(given, expected)) return false;
  std::string_view expiry_text = signed_part.substr(0, signed_part.find('|'));
  int64_t expiry = 0;
  auto [p, ec] = std::from_chars(expiry_text.data(), expiry_text.data() + expiry_text.size(), expiry);
  // The whole field must be a number; trailing characters would otherwise be ignored by
  // from_chars.
  if (ec != std::errc{} || p != expiry_text.data() + expiry_text.size()) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(wall_now_().time_since_epoch()).count();
  // The expiry second itself is already too late.
  return now < expiry;
}

}  // namespace vusk::serve
