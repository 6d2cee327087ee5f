/*
 * Exercises SendWithRetry end to end against a local HTTP server, checking which failures are
 * retried, how long the waits are and what error text comes out. Each test scripts the server's
 * answers, calls the fixture's Send, then compares the recorded waits, retry notices and request
 * count. Those records belong to the fixture and add up over several Send calls in one test, so a
 * test that sends again either clears them or expects the running total.
 */
#include "internal/provider/retry.h"

#include <gtest/gtest.h>

#include "internal/provider/errors.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace vusk::provider {
namespace {

using std::chrono::milliseconds;
using testing::HttpTestServer;
namespace fake = testing::fake;

// Runs SendWithRetry against the local server with waits recorded instead of slept.
class SendWithRetryTest : public ::testing::Test {
 protected:
  // The hooks and the factory capture the fixture, so a test steers a call by setting headers,
  // factory_error, on_sleep or error_body_timeout before it. An empty Provider is filled in
  // because the expected error texts start with "deepseek".
  Result<std::unique_ptr<netclient::HttpResponse>> Send(SendOptions opts = {}, const Context& ctx = Context::Background()) {
    if (opts.Provider.empty()) opts.Provider = "deepseek";
    RetryHooks hooks;
    hooks.Sleep = [this](const Context& c, milliseconds d) {
      waits.push_back(d.count());
      if (on_sleep) on_sleep();
      // Read after on_sleep has run, so a cancel made there is reported by this same wait and ends
      // the call before another attempt.
      return c.Done();
    };
    // Without jitter the waits are exact and can be compared as whole numbers.
    hooks.Jitter = [] { return 0; };
    hooks.ErrorBodyTimeout = error_body_timeout;
    RetryNotify notify = [this](const RetryInfo& info) {
      notes.push_back(info.Attempt);
      EXPECT_EQ(info.Max, 10);
      EXPECT_TRUE(info.Err.has_value());
    };
    RequestFactory factory = [this](const Context&) -> Result<netclient::HttpRequest> {
      if (factory_error) return Error::New("boom");
      return netclient::HttpRequest{.Method = "POST", .URL = server.Url() + "/chat", .Headers = headers, .Body = "{}"};
    };
    return SendWithRetry(ctx, *client, opts, factory, notify, hooks);
  }

  HttpTestServer server;
  // Held as a shared pointer so that a test can wrap it in another client, which then keeps the
  // original alive.
  std::shared_ptr<netclient::HttpClient> client = netclient::NewClientWithSelector(nullptr, {});
  std::vector<int64_t> waits;
  std::vector<int> notes;
  std::function<void()> on_sleep;
  bool factory_error = false;
  netclient::HeaderList headers;
  milliseconds error_body_timeout{0};
};

// Cancels the request's context as soon as the body of its response is read.
class CancelOnBodyRead : public netclient::HttpClient {
 public:
  CancelOnBodyRead(std::shared_ptr<netclient::HttpClient> inner, std::function<void()> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context& ctx, const netclient::HttpRequest& req) override {
    auto resp = VUSK_TRY(inner_->Do(ctx, req));
    return std::unique_ptr<netclient::HttpResponse>(std::make_unique<Response>(std::move(resp), cancel_));
  }

 private:
  struct Response : netclient::HttpResponse {
    Response(std::unique_ptr<netclient::HttpResponse> r, std::function<void()> c)
        : inner(std::move(r)), cancel(std::move(c)) {}
    int Status() const override { return inner->Status(); }
    const netclient::HeaderList& Headers() const override { return inner->Headers(); }
    Result<bool> Read(std::string& out, std::optional<std::chrono::steady_clock::time_point> d) override {
      // Cancelling before the inner read means the context has already ended when that read
      // starts, whatever the timing of the server.
      cancel();
      return inner->Read(out, d);
    }
    void Close() override { inner->Close(); }
    std::unique_ptr<netclient::HttpResponse> inner;
    std::function<void()> cancel;
  };
  std::shared_ptr<netclient::HttpClient> inner_;
  std::function<void()> cancel_;
};

TEST_F(SendWithRetryTest, FirstSuccessReturnsAtOnce) {
  server.On("POST", "/chat", fake::Status(200, "body"));
  auto resp = Send();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ(*netclient::ReadAll(**resp, 100), "body");
  EXPECT_TRUE(notes.empty());
}

TEST_F(SendWithRetryTest, ServerErrorsUseEveryAttemptWithCappedBackoff) {
  server.On("POST", "/chat", fake::Status(500, "  oops \n"));
  auto resp = Send();
  ASSERT_FALSE(resp.ok());
  // The blanks and the newline around the server's "oops" are trimmed before the body joins the
  // message.
  EXPECT_EQ(resp.error().Text(), "deepseek: status 500: oops");
  ASSERT_NE(resp.error().Find<APIError>(), nullptr);
  EXPECT_EQ(resp.error().Find<APIError>()->Status, 500);
  EXPECT_EQ(notes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The wait doubles from 500 ms: the fifth is 500 * 16 = 8000, the sixth would be 16000 and is
  // held at the 15000 cap, as are the rest.
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000}));
  // One first attempt plus ten retries.
  EXPECT_EQ(server.RequestCount(), 11u);
}

// Usable values replace the first back-off of 500 ms, while a date, zero or a negative number
// leaves it in place. The cap still applies: "30" gives 15000, and the 22-digit value is read as
// 16 s and then cut to 15000.
TEST_F(SendWithRetryTest, RetryAfterReplacesTheWait) {
  struct Case {
    int status;
    std::string retry_after;
    int64_t want;
  } cases[] = {
      {429, "30", 15000},
      {500, "2", 2000},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", 500},
      {503, "0", 500},
      {503, "-3", 500},
      {429, "9999999999999999999999", 15000},
      {503, "0000000002", 2000},
  };
  for (const auto& c : cases) {
    // Each case makes exactly one wait, so leftovers from the case before would break the
    // comparison.
    waits.clear();
    server.OnSequence("POST", "/chat", {fake::Status(c.status, "", {{"Retry-After", c.retry_after}}),
                                        fake::Status(200, "")});
    auto resp = Send();
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(waits, (std::vector<int64_t>{c.want})) << c.retry_after;
  }
}

TEST_F(SendWithRetryTest, AuthenticationFailures) {
  server.On("POST", "/chat", fake::Status(401, fake::AuthErrorBody()));
  auto once = Send({.KeyEnv = "DEEPSEEK_API_KEY", .KeyPresent = true});
  ASSERT_FALSE(once.ok());
  ASSERT_NE(once.error().Find<AuthError>(), nullptr);
  EXPECT_TRUE(once.error().Find<AuthError>()->HasKey);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(notes.empty());

  // RetryAuth allows two retries, hence three requests here; with the single one above the server
  // has counted four.
  auto retried = Send({.RetryAuth = true});
  ASSERT_FALSE(retried.ok());
  EXPECT_NE(retried.error().Find<AuthError>(), nullptr);
  EXPECT_EQ(notes, (std::vector<int>{1, 2}));
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST_F(SendWithRetryTest, GatewayRefusalIsFinalOnlyForAuthStatuses) {
  std::string body = fake::GatewayErrorBody("model_not_allowed", "model not in your plan");
  server.On("POST", "/chat", fake::Status(403, body));
  // RetryAuth is on, so a plain 403 would be retried; the gateway's error body is what makes this
  // one final.
  auto gw = Send({.RetryAuth = true});
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().Text(), "model not in your plan");
  ASSERT_NE(gw.error().Find<GatewayError>(), nullptr);
  EXPECT_EQ(gw.error().Find<GatewayError>()->Code, "model_not_allowed");
  EXPECT_TRUE(notes.empty());

  // The same body under a 500 does not stop the retry, since the status decides first.
  server.OnSequence("POST", "/chat", {fake::Status(500, body), fake::Status(200, "")});
  EXPECT_TRUE(Send().ok());
  EXPECT_EQ(notes, (std::vector<int>{1}));
}

TEST_F(SendWithRetryTest, ClientErrorsKeepTheStartOfTheBody) {
  std::string big = "  " + std::string(5000, 'x');
  server.On("POST", "/chat", fake::Status(400, big));
  auto resp = Send();
  ASSERT_FALSE(resp.ok());
  // The limit of 4096 bytes counts the two leading blanks, which are trimmed afterwards, leaving
  // 4094.
  EXPECT_EQ(resp.error().Find<APIError>()->Body, std::string(4094, 'x'));
  EXPECT_EQ(server.RequestCount(), 1u);
  // Only 200 counts as success, so even another 2xx becomes an error; with an empty body the text
  // ends after the status.
  server.On("POST", "/chat", fake::Status(204, ""));
  auto no_content = Send();
  ASSERT_FALSE(no_content.ok());
  EXPECT_EQ(no_content.error().Text(), "deepseek: status 204");
}

// A failed answer that echoes the key it refused never carries it into the error.
TEST_F(SendWithRetryTest, EchoedKeysAreBlankedInErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, "bad key sk-live-SECRET1234 (sk-live-SECRET1234)", "deepseek: status 400: bad key [redacted] ([redacted])"},
      {401, fake::GatewayErrorBody("quota_exceeded", "quota used up for sk-live-SECRET1234"),
       "quota used up for [redacted]"},
  };
  // The options carry no key, so the text to blank can only come from this request header; the
  // bodies echo it without the "Bearer" prefix.
  headers = {{"Authorization", "Bearer sk-live-SECRET1234"}};
  for (const auto& c : cases) {
    server.On("POST", "/chat", fake::Status(c.status, c.body));
    auto resp = Send();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), c.want);
  }
}

TEST_F(SendWithRetryTest, CancelDuringWaitAndFactoryFailure) {
  server.On("POST", "/chat", fake::Status(503, ""));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  on_sleep = cancel;
  auto resp = Send({}, ctx);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "context canceled");
  EXPECT_EQ(server.RequestCount(), 1u);

  factory_error = true;
  auto built = Send();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Text(), "deepseek: build request: boom");

  // A request the network client refuses to send is not tried again.
  factory_error = false;
  // The cancelled call above recorded one wait, which must go before checking that the refused
  // request adds none.
  waits.clear();
  headers = {{"Authorization", "Bearer sk-key\n"}};
  auto refused = Send();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "deepseek: request failed: Post \"" + server.Url() + "/chat\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(waits.empty());
  // Still the one request from the cancelled call: neither the factory failure nor the refused
  // header reached the server.
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A failed response whose body stalls: the read ends at its limit and the status still counts.
// Stopped while that body is read, the call ends without a retry notice.
TEST_F(SendWithRetryTest, StalledErrorBodies) {
  testing::StreamedResponse stalled{.status = 500, .chunks = {{.data = "upstream broke"}}};
  stalled.stall_after = std::chrono::seconds(60);
  server.OnSequence("POST", "/chat", {stalled, fake::Status(200, "")});
  error_body_timeout = milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto resp = Send();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(notes, (std::vector<int>{1}));
  // The bound lies below both the 30 s default limit and the 60 s stall, so it holds only if the
  // 200 ms limit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  notes.clear();
  server.On("POST", "/chat", stalled);
  // Zero brings back the 30 s default, so the cancelled context, not a short limit, is what ends
  // this read.
  error_body_timeout = milliseconds(0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  client = std::make_shared<CancelOnBodyRead>(client, cancel);
  auto stopped = Send({}, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "context canceled");
  EXPECT_TRUE(notes.empty());
}

TEST_F(SendWithRetryTest, TransportFailuresAreRetried) {
  server.OnSequence("POST", "/chat", {fake::DropBeforeFirstByte(), fake::Status(200, "ok")});
  auto resp = Send();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(notes, (std::vector<int>{1}));

  std::string url = server.Url();
  server.Stop();
  notes.clear();
  auto refused = Send();
  ASSERT_FALSE(refused.ok());
  // Only the start of the text is compared, because the reason after it comes from the network
  // layer and can differ by platform.
  EXPECT_EQ(refused.error().Text().rfind("deepseek: request failed: Post \"" + url + "/chat\": ", 0), 0u)
      << refused.error().Text();
  EXPECT_TRUE(IsConnReset(refused.error()));
  EXPECT_EQ(notes.size(), 10u);
}

}  // namespace
}  // namespace vusk::provider
