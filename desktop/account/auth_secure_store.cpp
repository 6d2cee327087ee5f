/*
 * Keeps the sign-in token as one JSON record in the Secret Service. newSystemAuthSecureStore
 * derives the item's account name from the credentials path and the identity origin once, and the
 * store it returns uses that name for its whole life. The store itself moves opaque text: callers
 * encode before Set and decode after Get. Both directions apply the same token rules, so a record
 * altered in the keychain into something malformed is refused.
 */
#include "desktop/account/auth_secure_store.h"

#include "desktop/account/auth_session.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/keyring.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

class SystemAuthSecureStore : public AuthSecureStore {
 public:
  SystemAuthSecureStore(std::string account, std::chrono::milliseconds timeout)
      : account_(std::move(account)), timeout_(timeout) {}

  Result<std::string> Get() override {
    config::KeyringAnswer a = config::keyringLookup(std::string(kAuthSecureService), account_, timeout_);
    // Tested before found, so that a keychain that does not answer is not taken for a missing
    // item, which RestoreGatewayToken treats as simply nothing to restore.
    if (a.unavailable) return Error::New("secret service lookup failed");
    if (!a.found) return Error::New("secure item missing", std::string(kSecureItemMissingCode));
    return a.value;
  }
  Status Set(const std::string& record) override {
    if (!config::keyringStore(std::string(kAuthSecureService), account_, "Halvane sign-in", record, timeout_).ok()) {
      return Error::New("secret service store failed");
    }
    return Ok();
  }
  Status Delete() override {
    if (!config::keyringClear(std::string(kAuthSecureService), account_, timeout_).ok()) {
      return Error::New("secret service clear failed");
    }
    return Ok();
  }

 private:
  const std::string account_;
  const std::chrono::milliseconds timeout_;
};

Error Invalid() { return Error::New(std::string(kInvalidSecureSession)); }

// VerifyToken puts the token in an Authorization header, where a line break would end the header
// line.
bool ValidToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxAuthTokenBytes &&
         token.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string authSecureAccountName(std::string_view credentials_path, std::string_view origin) {
  std::string material(credentials_path);
  // A path cannot hold a NUL, so the two parts cannot run together: "/a" with "bc" and "/ab" with
  // "c" would otherwise hash alike.
  material.push_back('\0');
  material.append(origin);
  return std::string(kAuthSecureAccountPrefix) + sha256Hex(material);
}

Result<std::unique_ptr<AuthSecureStore>> newSystemAuthSecureStore(std::chrono::milliseconds timeout) {
  const std::string address = VUSK_TRY(nativeAuthMeEndpoint());
  // The origin is normalised, so an https address with port 443 written out leads to the same item
  // as one without a port.
  const std::string origin = VUSK_TRY(authServiceOrigin(address));
  const std::string credentials = config::UserCredentialsPath();
  if (credentials.empty()) return Error::New("authentication profile unavailable");
  const std::string absolute = fileutil::CleanPath(credentials);
  // A relative path would mean another file in each working directory, yet hash to one account
  // name.
  if (absolute.empty() || absolute.front() != '/') {
    return Error::New("authentication profile path is not absolute: " + credentials);
  }
  return std::unique_ptr<AuthSecureStore>(
      std::make_unique<SystemAuthSecureStore>(authSecureAccountName(absolute, origin), timeout));
}

Result<std::string> encodeAuthSecureRecord(std::string_view origin_in, std::string_view token_in) {
  const std::string origin(TrimSpace(origin_in));
  const std::string token(TrimSpace(token_in));
  if (origin.empty() || !ValidToken(token)) return Invalid();
  json::Value rec = json::Value::object();
  rec["version"] = 1;
  rec["origin"] = origin;
  rec["token"] = token;
  return json::Write(rec);
}

Result<AuthSecureRecord> decodeAuthSecureRecord(std::string_view text) {
  if (text.empty() || text.size() > kMaxAuthRecordBytes) return Invalid();
  auto parsed = json::ParseStrict(text, kMaxAuthRecordBytes);
  if (!parsed.ok() || !parsed->is_object()) return Invalid();
  if (!json::CheckKnownKeys(*parsed, {"version", "origin", "token"}, "record").ok()) return Invalid();
  const json::Value& v = *parsed;
  auto version = v.find("version");
  auto origin = v.find("origin");
  auto token = v.find("token");
  // The version must be the JSON integer 1; the string "1" or a 2 is refused, and
  // RestoreGatewayToken then deletes the record.
  if (version == v.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return Invalid();
  if (origin == v.end() || !origin->is_string() || token == v.end() || !token->is_string()) return Invalid();
  AuthSecureRecord rec;
  rec.origin = std::string(TrimSpace(origin->get<std::string>()));
  rec.token = std::string(TrimSpace(token->get<std::string>()));
  if (rec.origin.empty() || !ValidToken(rec.token)) return Invalid();
  return rec;
}

}  // namespace vusk::desktop
