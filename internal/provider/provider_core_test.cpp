/*
 * Pins the provider layer's small rules without any network: error texts and their classification,
 * gateway bodies, image data URLs, prices and currency symbols, and retry delays. Most tests run a
 * table of inputs with expected results through one function. Time is not waited for, as the delay
 * tests look only at the computed values.
 */
#include <gtest/gtest.h>

#include "internal/netclient/http_client.h"
#include "internal/provider/errors.h"
#include "internal/provider/pricing.h"
#include "internal/provider/provider.h"
#include "internal/provider/retry.h"

namespace vusk::provider {
namespace {

// The texts are compared whole, so a change of wording must be made here as well. The rows cover
// an empty body, a provider name whose quote must be escaped, and a key that is missing or
// present.
TEST(ProviderErrors, Texts) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {MakeAPIError("deepseek", 503, ""), "deepseek: status 503"},
      {MakeAPIError("deepseek", 400, "bad"), "deepseek: status 400: bad"},
      {MakeAuthError("p\"x", "", "", 401, false),
       "authentication failed for provider \"p\\\"x\" (HTTP 401): the API key is invalid or expired — update it "
       "(in .env or your environment) and retry, or run `vusk setup`"},
      {MakeAuthError("deepseek", "DEEPSEEK_API_KEY", "L", 403, true),
       "authentication failed for provider \"deepseek\" (HTTP 403): DEEPSEEK_API_KEY from L is invalid or expired "
       "— update it (in .env or your environment) and retry, or run `vusk setup`"},
      {MakeGatewayError("quota_exceeded", "M"), "M"},
      {MakeStreamInterrupted(std::nullopt), "stream interrupted"},
      {MakeStreamInterrupted(netclient::UnexpectedEOF()), "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
  // The cause is wrapped once more before it becomes an interruption, which shows that codes are
  // found down the chain and that such an error still counts as a connection failure.
  Error interrupted = MakeStreamInterrupted(Error::Wrap("x", netclient::UnexpectedEOF()));
  EXPECT_TRUE(IsStreamInterrupted(interrupted));
  EXPECT_TRUE(interrupted.Has(netclient::kUnexpectedEOFCode));
  EXPECT_TRUE(IsConnReset(interrupted));
  EXPECT_FALSE(IsStreamInterrupted(MakeAPIError("p", 500, "")));
  Error auth_err = MakeAuthError("p", "K", "", 401, true);
  auto* auth = auth_err.Find<AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->HasKey);
  EXPECT_EQ(auth->Status, 401);
}

// Only the two known codes with a non-empty message give an error. The nullopt rows matter to
// SendWithRetry, which then reports a 401 or 403 as an authentication failure.
TEST(ProviderErrors, GatewayBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"error":{"code":"quota_exceeded","message":"M"}})", "M"},
      {R"({"error":{"code":"model_not_allowed","message":"no"}})", "no"},
      {R"({"error":{"code":"quota_exceeded","message":""}})", std::nullopt},
      {R"({"error":{"code":"other","message":"M"}})", std::nullopt},
      {R"({"error":"quota_exceeded"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = AsGatewayError(c.body);
    // Tells "no gateway error" from a wrong text, and prints the body of the row that failed.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->Text(), *c.want);
      EXPECT_NE(got->Find<GatewayError>(), nullptr);
    }
  }
}

// Only the last ";base64" is cut from the type, so "charset=x" stays in it. An empty payload is
// accepted, while an empty type or a missing comma is not.
TEST(ProviderRecords, ParseImageDataURL) {
  struct Case {
    std::string url;
    bool ok;
    std::string type, payload;
  } cases[] = {
      {"data:image/png;base64,AAAA", true, "image/png", "AAAA"},
      {"data:image/png;charset=x;base64,", true, "image/png;charset=x", ""},
      {"data:;base64,AAAA", false, "", ""},
      {"data:image/png,AAAA", false, "", ""},
      {"data:image/png;base64", false, "", ""},
      {"http://x/a.png", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseImageDataURL(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (got) {
      EXPECT_EQ(got->first, c.type);
      EXPECT_EQ(got->second, c.payload);
    }
  }
}

TEST(ProviderPricing, CostAndSymbol) {
  Pricing p{.CacheHit = 1, .Input = 2, .Output = 8};
  // Row one is (1000 * 2 + 500 * 8) / 1e6 = 0.006. In row three the hits exceed the prompt, so no
  // misses are charged. In row four the given 50 misses are used though 850 prompt tokens stay
  // unaccounted for: 100 * 1 + 50 * 2 = 200.
  struct Case {
    Usage usage;
    double want;
  } cases[] = {
      {{.PromptTokens = 1000, .CompletionTokens = 500}, 0.006},
      {{.PromptTokens = 1000, .CacheHitTokens = 300}, (300 * 1 + 700 * 2) / 1e6},
      {{.PromptTokens = 1000, .CacheHitTokens = 1200}, 1200 / 1e6},
      {{.PromptTokens = 1000, .CacheHitTokens = 100, .CacheMissTokens = 50}, (100 + 100) / 1e6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(p.Cost(c.usage), c.want);
  EXPECT_EQ(Cost(nullptr, &cases[0].usage), 0);
  EXPECT_EQ(Cost(&p, nullptr), 0);
  EXPECT_EQ(Pricing{}.Symbol(), "¥");
  // "xx" and "CHF1" are not three letters long and fall back to "¥", as does a byte that is not
  // valid UTF-8. "10 ₹" comes back whole, since one currency sign anywhere in the text is enough.
  struct Sym {
    std::string in, want;
  } syms[] = {{"  usd ", "$"}, {"RMB", "¥"}, {"chf", "CHF "}, {"xx", "¥"}, {"CHF1", "¥"}, {"￥", "¥"}, {"₩", "₩"}, {"€", "€"},
               {"௹", "௹"}, {"૱", "૱"}, {"৻", "৻"}, {"10 ₹", "10 ₹"}, {"\xff", "¥"}};
  for (const auto& s : syms) EXPECT_EQ(currencySymbol(s.in), s.want) << s.in;
}

TEST(ProviderRetry, BackoffDelays) {
  using std::chrono::milliseconds;
  // The two functions give the lowest and highest jitter of the default source, so the delays are
  // exact.
  auto zero = [] { return 0; };
  auto max = [] { return 249; };
  // The wait doubles from 500; after 8000 comes 16000, which is cut to 15000. Jitter is added
  // after the cut, so the longest wait is 15249.
  int64_t want[] = {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000};
  for (int attempt = 1; attempt <= 10; attempt++) {
    EXPECT_EQ(BackoffDelay(attempt, milliseconds(0), zero).count(), want[attempt - 1]) << attempt;
    EXPECT_EQ(BackoffDelay(attempt, milliseconds(0), max).count(), want[attempt - 1] + 249) << attempt;
  }
  // A wait asked for by the server is cut to the same maximum but gets no jitter and ignores the
  // attempt number: attempt 4 would otherwise give 4249, not 2000.
  EXPECT_EQ(BackoffDelay(1, milliseconds(30000), max).count(), 15000);
  EXPECT_EQ(BackoffDelay(4, milliseconds(2000), max).count(), 2000);
  // The default jitter is random, so repeated draws are checked against its range only.
  for (int i = 0; i < 50; i++) {
    auto d = BackoffDelay(1, milliseconds(0)).count();
    EXPECT_GE(d, 500);
    EXPECT_LE(d, 749);
  }
}

// The fourth row carries both a cancellation and a network error, and the cancellation must win,
// or a stopped request would be sent again. A status 500 is no connection failure; it is judged by
// RetryableStatus.
TEST(ProviderRetry, ConnResetClassification) {
  Error eof = netclient::UnexpectedEOF();
  Error net = Error::New("connect failed").WithDetail(std::make_shared<netclient::NetError>());
  Error canceled = Error::New("context canceled", std::string(kCanceledCode));
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error::Wrap("read", eof), true},
      {Error::New("Recv failure: Connection reset by peer", std::string(netclient::kConnResetCode)), true},
      {Error::Wrap("p: request failed", net), true},
      {Error::Wrap("outer", Error::Wrap("ctx", canceled).WithDetail(std::make_shared<netclient::NetError>())), false},
      {Error::Wrap("x", Error::New("deadline", std::string(kDeadlineCode))), false},
      {MakeAPIError("p", 500, ""), false},
      {Error::New("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnReset(c.err), c.want) << c.err.Text();
  // Checks the two retryable 4xx codes and the upper edge of the 5xx range.
  EXPECT_TRUE(RetryableStatus(408));
  EXPECT_TRUE(RetryableStatus(429));
  EXPECT_TRUE(RetryableStatus(599));
  EXPECT_FALSE(RetryableStatus(400));
  EXPECT_FALSE(RetryableStatus(201));
}

}  // namespace
}  // namespace vusk::provider
