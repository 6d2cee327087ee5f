// WeChat bot accounts of the iLink bot API: the QR-code login that obtains one (StartLogin, then
// PollLogin until "confirmed"), the local store of the accounts it yields (one private JSON file
// per account under the support directory's weixin/accounts, 0600 in a 0700 folder) and the plain
// GET form of the API that the login speaks.
//
// The iLink origin is a setting (VUSK_WEIXIN_ILINK_ORIGIN overrides the built-in one); a login
// that the platform redirects moves only to a host of the allowed list (VUSK_WEIXIN_ILINK_HOSTS),
// because the bot token is later sent to the host a login names.
//
//   weixin::LoginSession s = VUSK_TRY(weixin::StartLogin(ctx));
//   weixin::PollOutcome p = weixin::PollLogin(ctx, &s);  // until p.Result or an error
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::bot::weixin {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kILinkAppID = "bot";
inline constexpr std::string_view kILinkClientVersion = "131584";
inline constexpr std::string_view kDirUnavailable = "vusk user config dir is unavailable";
// Every iLink answer is read up to this many bytes.
inline constexpr size_t kMaxBody = 4 << 20;
// A login request (QR code, status) never waits longer than this.
inline constexpr std::chrono::seconds kLoginRequestTimeout{40};

struct Endpoints {
  std::string Origin;                    // the iLink origin every login starts at
  std::vector<std::string> RedirectHosts;  // hosts a login may be moved to (and their subdomains)
  std::string CAFile;                    // empty: the system's authorities
};
// The built-in iLink endpoint with the environment's overrides.
Endpoints DefaultEndpoints();

struct LoginSession {
  std::string SessionKey;
  std::string QRCode;
  std::string QRCodeURL;
  std::string BaseURL;
  std::chrono::system_clock::time_point StartedAt;
};
struct LoginResult {
  std::string AccountID, Token, BaseURL, UserID;
};
// One poll: a result once confirmed; the status text even when `Err` is set.
struct PollOutcome {
  std::optional<LoginResult> Result;
  std::string Status;
  vusk::Status Err;
};

Result<LoginSession> StartLogin(const Context& ctx, const Endpoints& endpoints = DefaultEndpoints());
PollOutcome PollLogin(const Context& ctx, LoginSession* session, const Endpoints& endpoints = DefaultEndpoints());
bool HasSavedAccount(const std::string& account_id);

struct SavedAccount {
  std::string Token, BaseURL, UserID, SavedAt;
};
Result<SavedAccount> loadSavedAccount(const std::string& account_id);
Result<SavedAccount> loadAnySavedAccount();
Status saveAccount(const std::string& account_id, const SavedAccount& account);
// Empty when the support directory is unknown or the id is no single file-name component.
std::string savedAccountPath(const std::string& account_id);
std::string weixinAccountDir();
// Creates the support, weixin and accounts folders as needed; the accounts folder is 0700.
Status ensureAccountDir();
// A regular file read whole, up to `limit` bytes; a link is not followed.
Result<std::string> readPrivateFile(const std::string& path, size_t limit);
bool singleComponent(std::string_view name);

// A response field read as text: a string unchanged, null or missing "<nil>", anything else its
// JSON text.
std::string fieldText(const Json& obj, std::string_view key);
// GET base/path with the iLink headers; the body read up to kMaxBody.
Result<Json> ilinkGET(const Context& ctx, const std::string& base, const std::string& path,
                      const std::string& ca_file = {});
// Whether `host` (a port allowed) is one of `allowed` or beneath one.
bool allowedHost(std::string_view host, const std::vector<std::string>& allowed);
// base with every trailing "/" removed, "/", path with every leading "/" removed.
std::string joinURL(std::string_view base, std::string_view path);

}  // namespace vusk::bot::weixin
