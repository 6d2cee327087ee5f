// The session check of the PKULaw console: tokens and key sets made with openssl, checked
// against an HTTPS fake of the sign-in realm and the rewards service on 127.0.0.1 (its
// certificate made for the test and admitted, like the address, by test code only).
#include "desktop/research/pkulaw_console_identity.h"

#include "desktop/research/pkulaw_test_realm.h"

namespace vusk::desktop {
namespace {

// Runs accepted and refused tokens through one validator, with times placed just inside or outside
// the limits so that a shifted bound shows up.
TEST_F(PkulawRealmFake, TokensOfTheRealmValidateAndOthersAreRefused) {
  auto v = Validator();
  const std::string good = Token(Claims());
  auto fp = v->Validate(Context::Background(), good);
  ASSERT_TRUE(fp.ok()) << fp.error().Text();
  // The fingerprint as the system's own tool computes it.
  const std::string expected =
      Shell("printf '%s\\0%s' '" + Issuer() + "' lawyer-42 | sha256sum").substr(0, 64);
  EXPECT_EQ(*fp, expected);

  json::Value foreign = Claims();
  foreign["iss"] = Origin() + "/auth/realms/other";
  json::Value audience_only = Claims();
  // Without azp the audience alone has to decide.
  audience_only.erase("azp");
  audience_only["aud"] = "wso2";
  json::Value wide_audience = Claims();
  wide_audience.erase("azp");
  wide_audience["aud"] = json::Value::array();
  // The right client id becomes entry 33, so the refusal comes from the length limit and not from
  // a missing id.
  for (int i = 0; i < 32; ++i) wide_audience["aud"].push_back("c" + std::to_string(i));
  wide_audience["aud"].push_back("wso2");
  json::Value other_client = Claims();
  other_client["azp"] = "someone";
  json::Value future_issue = Claims();
  // One second past the 60 that Validate allows.
  future_issue["iat"] = kNow + 61;
  // The claims of another account under the signature made for this one.
  json::Value other_account = Claims();
  other_account["sub"] = "lawyer-43";
  const std::string forged = Token(other_account);
  // Takes the header and signature of the good token and the claims of the other. The middle piece
  // runs from the first dot up to the last, so it brings its own leading dot.
  const std::string tampered =
      good.substr(0, good.find('.')) +
      forged.substr(forged.find('.'), forged.rfind('.') - forged.find('.')) +
      good.substr(good.rfind('.'));
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: accepted
  };
  // The expected texts tell which check refused the token, and so also pin the order of the
  // checks: the unknown key and the changed claims are noticed only after the claims have passed.
  const Case cases[] = {
      {"expired 29 s ago", Token(Claims(-29)), ""},
      {"expired 31 s ago", Token(Claims(-31)), "untrusted or expired PKULaw JWT"},
      {"valid for more than 48 hours", Token(Claims(48 * 3600 + 1)),
       "untrusted or expired PKULaw JWT"},
      {"another realm", Token(foreign), "untrusted or expired PKULaw JWT"},
      {"issued in the future", Token(future_issue), "untrusted or expired PKULaw JWT"},
      {"audience as a string", Token(audience_only), ""},
      {"audience of 33 entries", Token(wide_audience), "PKULaw JWT client mismatch"},
      {"another client", Token(other_client), "PKULaw JWT client mismatch"},
      {"unknown key", Token(Claims(), "k9"), "unknown PKULaw JWT signing key"},
      {"claims changed after signing", tampered, "PKULaw JWT signature verification failed"},
      {"31 bytes", std::string(31, 'a'), "invalid PKULaw session token"},
      {"a space", good.substr(0, 10) + " " + good.substr(10), "invalid PKULaw session token"},
      {"two parts", good.substr(0, good.rfind('.')), "invalid PKULaw JWT"},
      {"four parts", good + ".x", "invalid PKULaw JWT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = v->Validate(Context::Background(), c.token);
    // An accepted token is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.error);
  }
  // One fetch of the key set for the whole run.
  EXPECT_EQ(keyFetches_.load(), 1);
}

// Tokens refused on their claims must not use up the single key load, and a load that is blocked
// must not reach the fake's key set.
TEST_F(PkulawRealmFake, MalformedTokensNeverFetchTheKeysAndLoopbackNeedsTheExemption) {
  auto v = Validator();
  json::Value foreign = Claims();
  foreign["iss"] = "https://elsewhere/auth/realms/fabao";
  EXPECT_FALSE(v->Validate(Context::Background(), Token(foreign)).ok());
  // An hour past expiry, far beyond the 30 second leeway.
  EXPECT_FALSE(v->Validate(Context::Background(), Token(Claims(-3600))).ok());
  EXPECT_EQ(keyFetches_.load(), 0);

  auto guarded = Validator(false);
  auto r = guarded->Validate(Context::Background(), Token(Claims()));
  ASSERT_FALSE(r.ok());
  // The token itself is good, so the error comes from the load; the count still at 0 shows that no
  // key request was served.
  EXPECT_EQ(r.error().Text(), "unable to load PKULaw signing keys");
  EXPECT_EQ(keyFetches_.load(), 0);
}

TEST_F(PkulawRealmFake, KeySetEntriesAreCheckedAndAFailedLoadStaysFailed) {
  // 128 bytes is half the smallest modulus loadKeys accepts.
  const std::string short_n = Base64URL(std::string(128, '\x7f'));
  struct Case {
    const char* name;
    std::string keys;
    std::string error;
  };
  // "AQAB" is the exponent 65537 and "Ag" is 2. In the case of the repeated id, the first modulus
  // has an accepted size, so verification succeeds only if the second entry has taken its place.
  // The set of 33 keys is one over the limit and is refused although each entry is usable.
  const Case cases[] = {
      {"exponent 65537, 256-byte modulus", Keys({Key("k1", n_, "AQAB")}), ""},
      {"a later entry with the same id replaces the earlier",
       Keys({Key("k1", Base64URL(std::string(256, '\x11')), "AQAB"), Key("k1", n_, "AQAB")}), ""},
      {"exponent 2", Keys({Key("k1", n_, "Ag")}), "PKULaw JWKS contains no usable signing key"},
      {"128-byte modulus", Keys({Key("k1", short_n, "AQAB")}),
       "PKULaw JWKS contains no usable signing key"},
      {"another algorithm", Keys({Key("k1", n_, "AQAB", "RS512")}),
       "PKULaw JWKS contains no usable signing key"},
      {"no keys", Keys({}), "invalid PKULaw JWKS document"},
      {"33 keys", Keys(std::vector<json::Value>(33, Key("k1", n_, "AQAB"))),
       "invalid PKULaw JWKS document"},
      {"not JSON", "<html>", "invalid PKULaw JWKS document"},
      {"over 256 KiB", std::string(256 * 1024 + 1, ' '), "invalid PKULaw signing key response"},
  };
  const std::string token = Token(Claims());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block, before Validate makes the fake serve the new set.
      std::lock_guard lock(mu_);
      keySet_ = c.keys;
    }
    // Each case needs a fresh validator, since one that has loaded keys or failed to do so would
    // answer from that first result.
    auto r = Validator()->Validate(Context::Background(), token);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.error);
  }

  // A redirect is a transport failure, and the validator remembers it even once the realm answers.
  {
    std::lock_guard lock(mu_);
    keySet_ = Keys({Key("k1", n_, "AQAB")});
    keyRedirect_ = true;
  }
  auto v = Validator();
  auto first = v->Validate(Context::Background(), token);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "unable to load PKULaw signing keys");
  {
    std::lock_guard lock(mu_);
    keyRedirect_ = false;
  }
  // The count is taken after the failed load, so the test does not depend on how many requests the
  // earlier cases and the redirect made.
  const int fetches = keyFetches_.load();
  auto again = v->Validate(Context::Background(), token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "unable to load PKULaw signing keys");
  EXPECT_EQ(keyFetches_.load(), fetches);
  // The same token passes with a new validator, so the remembered failure belongs to the old
  // object and not to the token or the realm.
  EXPECT_TRUE(Validator()->Validate(Context::Background(), token).ok());
}

// Covers the three kinds of answer: a known state, an expired login and an error. Most bodies come
// with status 200, because the service's own code is judged after the HTTP status.
TEST_F(PkulawRealmFake, TheRewardsServiceSaysWhetherTodayIsClaimed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool claimed, expired;
    std::string error;
  };
  const Case cases[] = {
      {"string code, lower-case state with blanks", 200,
       R"({"code":"0","data":{"state":"  claimed "}})", true, false, ""},
      {"numeric 200, claimable", 200, R"({"code":200,"data":{"state":"CLAIMABLE"}})", false, false,
       ""},
      {"ended", 200, R"({"code":0,"data":{"state":"ENDED"}})", false, false, ""},
      {"unknown state", 200, R"({"code":0,"data":{"state":"LATER"}})", false, false,
       "PKULaw daily state is unknown"},
      {"numeric 401", 200, R"({"code":401})", false, true, ""},
      {"invalid_token", 200, R"({"code":"INVALID_TOKEN"})", false, true, ""},
      {"status 403", 403, "{}", false, true, ""},
      {"code 500", 200, R"({"code":500})", false, false,
       "PKULaw daily state returned a business error"},
      {"no code", 200, R"({"data":{"state":"CLAIMED"}})", false, false,
       "PKULaw daily state returned a business error"},
      {"status 500", 500, "{}", false, false, "PKULaw daily state service rejected request"},
      {"not JSON", 200, "oops", false, false, "invalid PKULaw daily state JSON"},
      {"over 64 KiB", 200, std::string(64 * 1024 + 1, ' '), false, false,
       "invalid PKULaw daily state response"},
  };
  // One validator can serve all the cases, as VerifyDailyClaimed keeps nothing between calls.
  auto v = Validator();
  const std::string token = Token(Claims());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      stateStatus_ = c.status;
      stateBody_ = c.body;
    }
    const PkulawDailyState s = v->VerifyDailyClaimed(Context::Background(), token);
    EXPECT_EQ(s.claimed, c.claimed);
    EXPECT_EQ(s.loginExpired, c.expired);
    // An absent error reads as empty, so the expired logins in the table are also checked to carry
    // no error.
    EXPECT_EQ(s.err ? s.err->Text() : std::string(), c.error);
  }
  {
    std::lock_guard lock(mu_);
    // Holds the header of the last request, which must carry the token unchanged after the scheme
    // name.
    EXPECT_EQ(authorization_, "Bearer " + token);
  }
  // Five characters are below the minimum of 32, so the token is refused before any request.
  // Unlike a 401, this sets the error as well as the flag.
  const PkulawDailyState bad = v->VerifyDailyClaimed(Context::Background(), "short");
  EXPECT_TRUE(bad.loginExpired);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->Text(), "invalid PKULaw session token");
}

}  // namespace
}  // namespace vusk::desktop
