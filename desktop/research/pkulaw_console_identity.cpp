/*
 * Turns a console sign-in token into an account fingerprint and asks the rewards service about
 * today's claim. Validate runs the checks that need no network first (shape, header, claims), then
 * loads the realm's key set once per validator, then verifies the signature, and only then hashes
 * iss and sub. The loaded keys, or the error from loading them, are shared by later calls on that
 * validator. VerifyDailyClaimed uses neither: it checks the token's shape and leaves the verdict
 * to the service. Both read JSON replies through FirstValue and report failures as fixed messages.
 */
#include "desktop/research/pkulaw_console_identity.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <chrono>

#include "internal/base/json_raw.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr size_t kMinToken = 32, kMaxToken = 16384;
// Four base64url characters carry three bytes, so 32768 characters decode to at most 24576 bytes
// and the two limits agree.
constexpr size_t kMaxPartChars = 32768, kMaxPartBytes = 24576;
// 1024 bytes is the signature length of the largest modulus loadKeys accepts.
constexpr size_t kMaxSignature = 1024;
constexpr size_t kMaxKeySetBytes = 256 * 1024;
constexpr size_t kMaxStateBytes = 64 * 1024;
constexpr size_t kMaxKeys = 32;
// All in seconds. The lifetime limit is measured from the current time to exp, not from iat to
// exp.
constexpr int64_t kExpiryLeeway = 30, kIssuedLeeway = 60, kMaxLifetime = 48 * 3600;

// Line breaks and blanks are refused because VerifyDailyClaimed copies the token into an
// Authorization header, where a line break would end the header.
bool TokenShapeOK(std::string_view token) {
  if (token.size() < kMinToken || token.size() > kMaxToken) return false;
  return token.find_first_of("\r\n\t ") == std::string_view::npos;
}

// The first JSON value of `bytes`; whatever follows it is ignored.
Result<json::Value> FirstValue(std::string_view bytes) {
  const size_t start = json::SkipSpace(bytes, 0);
  auto end = json::ScanValue(bytes, start);
  if (!end.ok()) return end.error();
  // The scan yields an end offset within `bytes`, so the start is subtracted to get a length.
  return json::ParsePeer(bytes.substr(start, *end - start));
}

// Missing, null and wrongly typed values all read as empty. Callers that must refuse a wrong type
// run TypedStrings first.
std::string StringField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key reads as 0; anything but an integer is a decoding error.
Result<int64_t> IntField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  // A missing exp thus becomes 0 and fails the expiry check in Validate, while a missing iat
  // becomes 0 and passes, so iat is in effect optional.
  if (it == v.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return Error::New("invalid integer");
}

// Absent and null keys pass; only a present value of another type fails.
bool TypedStrings(const json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it != v.end() && !it->is_null() && !it->is_string()) return false;
  }
  return true;
}

// Builds a public key from the big-endian bytes of modulus and exponent. Any failing step returns
// null, which loadKeys treats as an entry to skip.
std::shared_ptr<EVP_PKEY> RSAKey(const std::string& n, const std::string& e) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  if (!bld) return nullptr;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()),
                nullptr),
      &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()),
                nullptr),
      &BN_free);
  if (!bn_n || !bn_e) return nullptr;
  // The builder keeps pointers to the numbers, so bn_n and bn_e must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 &OSSL_PARAM_free);
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // The raw key passes to the shared_ptr here, so copies of PkulawPublicKey share one key, freed
  // with the last of them.
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

bool VerifyRS256(EVP_PKEY* key, std::string_view signed_text, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  // Owned by the digest context, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // The call gives 1 for a match, 0 for a mismatch and may give a negative value on error, so it
  // is compared with 1 and not used as a boolean.
  return EVP_DigestVerify(
             md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
}

// The exponent's big-endian value: greater than 2 and odd.
bool ExponentOK(const std::string& e) {
  // loadKeys admits at most four bytes, so the shift cannot overflow. The bytes 01 00 01 give 1,
  // then 256, then 65537.
  uint64_t v = 0;
  for (unsigned char c : e) v = (v << 8) | c;
  return v > 2 && (v & 1) == 1;
}

}  // namespace

std::string pkulawAccountFingerprint(std::string_view iss, std::string_view sub) {
  std::string bytes(iss);
  // The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and
  // "a" with "bc".
  bytes.push_back('\0');
  bytes.append(sub);
  return Sha256Hex(bytes);
}

bool validPkulawFingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> decodePkulawBase64URL(std::string_view text) {
  // One character beyond a multiple of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Old bits shift out at the top of the unsigned word; at most 12 pending bits matter. "AQAB"
    // has the values 0, 16, 0, 1 and yields the bytes 1, 0, 1.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero, as a canonical encoder leaves them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Writes `dest` only on success; on any error the caller's value stays as it was.
Status decodePkulawJWTPart(std::string_view part, json::Value& dest) {
  if (part.empty() || part.size() > kMaxPartChars) return Error::New("JWT part exceeds limit");
  auto bytes = decodePkulawBase64URL(part);
  if (!bytes || bytes->size() > kMaxPartBytes) return Error::New("invalid JWT encoding");
  auto v = FirstValue(*bytes);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("JWT part is not an object");
  dest = std::move(*v);
  return Ok();
}

bool pkulawAudienceContains(const json::Value& aud, std::string_view client_id) {
  if (aud.is_string()) return aud.get<std::string>() == client_id;
  if (!aud.is_array() || aud.size() > 32) return false;
  // Types are checked over the whole list before any match, so a list holding the client id and a
  // number is refused wherever the number stands.
  for (const auto& a : aud) {
    if (!a.is_string()) return false;
  }
  for (const auto& a : aud) {
    if (a.get<std::string>() == client_id) return true;
  }
  return false;
}

std::unique_ptr<pkulawSessionValidator> newPkulawSessionValidator(const PkulawSettings& settings) {
  auto v = std::make_unique<pkulawSessionValidator>();
  // Validate compares iss with this string exactly, so an origin ending in a slash would make a
  // double slash and match no ordinary issuer.
  v->issuer = settings.signInOrigin + "/auth/realms/fabao";
  v->jwksURL = v->issuer + "/protocol/openid-connect/certs";
  v->builtinStateURL = settings.apiOrigin + "/api-portal/rewards/daily";
  v->clientID = "wso2";
  v->client = PkulawHttpClient{.caFile = settings.caFile, .guard = settings.guard};
  // The clock is a replaceable member, so expiry can be checked against a fixed time.
  v->now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return v;
}

// Fails as a whole on a malformed document but skips well-formed entries it cannot use, so other
// kinds of key may stand in the same set.
Result<std::map<std::string, PkulawPublicKey>> pkulawSessionValidator::loadKeys(
    const Context& ctx) {
  auto reply = pkulawGet(ctx, client, jwksURL, {}, kMaxKeySetBytes);
  if (!reply.ok()) return Error::New("unable to load PKULaw signing keys");
  if (reply->status != 200) return Error::New("PKULaw signing key service rejected request");
  // An oversized body must stop here, because FirstValue ignores what follows the first value and
  // could accept a cut-off reply.
  if (reply->overLimit) return Error::New("invalid PKULaw signing key response");
  auto doc = FirstValue(reply->body);
  if (!doc.ok() || !doc->is_object()) return Error::New("invalid PKULaw JWKS document");
  auto list = doc->find("keys");
  if (list == doc->end() || !list->is_array() || list->empty() || list->size() > kMaxKeys) {
    return Error::New("invalid PKULaw JWKS document");
  }
  std::map<std::string, PkulawPublicKey> keys;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return Error::New("invalid PKULaw JWKS document");
    if (!TypedStrings(entry, {"kty", "use", "alg", "kid", "n", "e"}))
      return Error::New("invalid PKULaw JWKS document");
    const std::string kid = StringField(entry, "kid");
    if (StringField(entry, "kty") != "RSA" || StringField(entry, "alg") != "RS256") continue;
    if (kid.empty() || kid.size() > 256) continue;
    auto n = decodePkulawBase64URL(StringField(entry, "n"));
    auto e = decodePkulawBase64URL(StringField(entry, "e"));
    // 256 to 1024 bytes, that is moduli of up to 8192 bits.
    if (!n || n->size() < 256 || n->size() > 1024) continue;
    if (!e || e->empty() || e->size() > 4 || !ExponentOK(*e)) continue;
    auto key = RSAKey(*n, *e);
    if (!key) continue;
    // Assignment lets a later entry with the same id replace an earlier one.
    keys[kid] = PkulawPublicKey{std::move(key)};
  }
  if (keys.empty()) return Error::New("PKULaw JWKS contains no usable signing key");
  return keys;
}

Result<std::string> pkulawSessionValidator::Validate(const Context& ctx, std::string_view token) {
  if (!TokenShapeOK(token)) return Error::New("invalid PKULaw session token");
  const size_t d1 = token.find('.');
  // With no first dot, npos is carried over, so the next test catches zero dots and one dot alike.
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Error::New("invalid PKULaw JWT");
  }
  const std::string_view head = token.substr(0, d1), body = token.substr(d1 + 1, d2 - d1 - 1),
                         sig = token.substr(d2 + 1);
  json::Value header, claims;
  if (!decodePkulawJWTPart(head, header).ok() || !TypedStrings(header, {"alg", "kid", "typ"}) ||
      StringField(header, "alg") != "RS256") {
    return Error::New("unsupported PKULaw JWT header");
  }
  const std::string kid = StringField(header, "kid");
  if (kid.empty() || kid.size() > 256) return Error::New("unsupported PKULaw JWT header");
  if (!decodePkulawJWTPart(body, claims).ok() || !TypedStrings(claims, {"iss", "sub", "azp"})) {
    return Error::New("invalid PKULaw JWT claims");
  }
  auto exp = IntField(claims, "exp");
  auto iat = IntField(claims, "iat");
  if (!exp.ok() || !iat.ok()) return Error::New("invalid PKULaw JWT claims");
  const std::string iss = StringField(claims, "iss"), sub = StringField(claims, "sub");
  // Read once, so that all the time bounds refer to the same moment.
  const int64_t t = now();
  // With t = 1700000000, exp 1699999971 still passes and 1699999970 does not; exp may reach
  // 1700172800 and iat 1700000060.
  if (iss != issuer || sub.empty() || sub.size() > 512 || *exp <= t - kExpiryLeeway ||
      *exp > t + kMaxLifetime || *iat > t + kIssuedLeeway) {
    return Error::New("untrusted or expired PKULaw JWT");
  }
  const auto aud = claims.find("aud");
  // A matching azp is enough; aud is consulted only when azp is absent or different.
  if (StringField(claims, "azp") != clientID &&
      (aud == claims.end() || !pkulawAudienceContains(*aud, clientID))) {
    return Error::New("PKULaw JWT client mismatch");
  }
  // Only a token that passed every check above may cause the one key fetch.
  std::call_once(once_, [&] {
    auto loaded = loadKeys(ctx);
    if (loaded.ok()) {
      keys_ = std::move(*loaded);
    } else {
      err_ = loaded.error();
    }
  });
  if (err_) return *err_;
  auto key = keys_.find(kid);
  // There is no second fetch for an unknown id: a key the realm publishes after the load is seen
  // only by a new validator.
  if (key == keys_.end()) return Error::New("unknown PKULaw JWT signing key");
  auto signature = decodePkulawBase64URL(sig);
  if (!signature || signature->empty() || signature->size() > kMaxSignature) {
    return Error::New("invalid PKULaw JWT signature");
  }
  // The signature covers the first two parts as received, still encoded and with the dot between
  // them.
  if (!VerifyRS256(key->second.key.get(), token.substr(0, d2), *signature)) {
    return Error::New("PKULaw JWT signature verification failed");
  }
  return pkulawAccountFingerprint(iss, sub);
}

// The flags and the error are separate answers. A login refused by the service sets loginExpired
// without an error; a malformed token sets both; a failure to learn the state sets only the error.
PkulawDailyState pkulawSessionValidator::VerifyDailyClaimed(const Context& ctx,
                                                            std::string_view token) {
  if (!TokenShapeOK(token)) return {false, true, Error::New("invalid PKULaw session token")};
  const std::string url = stateURL.empty() ? builtinStateURL : stateURL;
  auto reply =
      pkulawGet(ctx, client, url,
                {{"Authorization", "Bearer " + std::string(token)}, {"Accept", "application/json"}},
                kMaxStateBytes);
  if (!reply.ok()) return {false, false, Error::New("unable to verify PKULaw daily state")};
  if (reply->status == 401 || reply->status == 403) return {false, true, std::nullopt};
  if (reply->status != 200)
    return {false, false, Error::New("PKULaw daily state service rejected request")};
  if (reply->overLimit) return {false, false, Error::New("invalid PKULaw daily state response")};
  auto doc = FirstValue(reply->body);
  if (!doc.ok() || !doc->is_object())
    return {false, false, Error::New("invalid PKULaw daily state JSON")};
  std::string code;
  if (auto it = doc->find("code"); it != doc->end()) {
    // Serialising puts numbers and strings on one path: 0 gives 0 and "0" gives the same once its
    // quotes are stripped below. A missing code stays empty and ends as a business error.
    auto text = json::Write(json::Value(*it));
    code = text.ok() ? *text : std::string();
  }
  std::string_view c = TrimSpace(code);
  while (!c.empty() && c.front() == '"') c.remove_prefix(1);
  while (!c.empty() && c.back() == '"') c.remove_suffix(1);
  code = ToLowerASCII(c);
  // The service may report a refused login inside a reply with status 200, so these codes are
  // treated like the HTTP statuses above.
  if (code == "401" || code == "403" || code == "invalid_token" || code == "invalid-token") {
    return {false, true, std::nullopt};
  }
  if (code != "0" && code != "200")
    return {false, false, Error::New("PKULaw daily state returned a business error")};
  std::string state;
  if (auto data = doc->find("data"); data != doc->end() && data->is_object())
    state = StringField(*data, "state");
  std::string upper(TrimSpace(state));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == "CLAIMED") return {true, false, std::nullopt};
  // Both are definite answers of "not claimed", hence no error. Missing data leaves the state
  // empty and falls through to the unknown case.
  if (upper == "CLAIMABLE" || upper == "ENDED") return {false, false, std::nullopt};
  return {false, false, Error::New("PKULaw daily state is unknown")};
}

}  // namespace vusk::desktop
