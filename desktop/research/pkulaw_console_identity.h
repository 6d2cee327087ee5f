// Who is signed in to the PKULaw console, as PKULaw itself says it. The console page hands over
// the sign-in token it sends to the rewards service; `Validate` checks it as an RS256 JSON Web
// Token of PKULaw's sign-in realm against the realm's published keys and derives the account
// fingerprint (SHA-256 of iss, a zero byte and sub), which is all the program ever keeps of the
// account. `VerifyDailyClaimed` asks the rewards service itself whether today's points are
// claimed. Nothing the page reports about the account or the claim is trusted without these.
//
//   auto v = newPkulawSessionValidator(settings);
//   auto fingerprint = VUSK_TRY(v->Validate(ctx, token));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/research/pkulaw_http.h"
#include "desktop/research/pkulaw_settings.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vusk::desktop {

struct PkulawPublicKey {
  std::shared_ptr<EVP_PKEY> key;
};

struct PkulawDailyState {
  bool claimed = false;
  bool loginExpired = false;
  std::optional<Error> err;
};

class pkulawSessionValidator {
 public:
  std::string issuer;
  std::string jwksURL;
  std::string stateURL;  // empty: the built-in one below the API gateway
  std::string clientID;
  PkulawHttpClient client;
  std::function<int64_t()> now;  // Unix seconds
  std::string builtinStateURL;

  Result<std::string> Validate(const Context& ctx, std::string_view token);
  PkulawDailyState VerifyDailyClaimed(const Context& ctx, std::string_view token);

 private:
  Result<std::map<std::string, PkulawPublicKey>> loadKeys(const Context& ctx);

  std::once_flag once_;
  std::map<std::string, PkulawPublicKey> keys_;  // written only inside once_
  std::optional<Error> err_;                     // the first load's failure, kept for good
};

std::unique_ptr<pkulawSessionValidator> newPkulawSessionValidator(const PkulawSettings& settings);

// The lower-case hex SHA-256 of iss, a zero byte and sub.
std::string pkulawAccountFingerprint(std::string_view iss, std::string_view sub);
// True for 64 lower-case hexadecimal digits.
bool validPkulawFingerprint(std::string_view s);
// Unpadded base64url; nullopt for any other alphabet, padding or a ragged length.
std::optional<std::string> decodePkulawBase64URL(std::string_view text);
Status decodePkulawJWTPart(std::string_view part, json::Value& dest);
bool pkulawAudienceContains(const json::Value& aud, std::string_view client_id);

}  // namespace vusk::desktop
