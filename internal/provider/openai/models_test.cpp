/*
 * Runs FetchModels against a local HTTP server and compares ids, request headers and exact error
 * texts. The cases cover the URL forms, status errors with their shortened bodies, a server that
 * answers too late, and a request sent through a proxy.
 */
#include "internal/provider/openai/models.h"

#include <gtest/gtest.h>

#include "internal/netclient/test_proxies.h"
#include "tests/support/http_test_server.h"

namespace vusk::openai {
namespace {

using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;

TEST(FetchModels, ListsSortedIdsFromEitherUrlForm) {
  HttpTestServer server;
  // The empty id must vanish and the repeated "a" must stay, which gives a, a, b.
  server.On("GET", "/base/models", HttpResponse::Json(R"({"object":"list","data":[{"id":"b"},{"id":""},{"id":"a","owned_by":"x"},{"id":"a"}]})"));
  // All three forms must reach /base/models, so the suffix is neither doubled nor left out.
  for (std::string url : {server.Url() + "/base/", server.Url() + "/base/models/", server.Url() + "/base//"}) {
    auto ids = FetchModels(Context::Background(), url, "  ");
    ASSERT_TRUE(ids.ok()) << ids.error().Text();
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "a", "b"}));
  }
  auto r = server.Requests().back();
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // The key starts with a space that must survive, hence the two spaces after Bearer.
  ASSERT_TRUE(FetchModels(Context::Background(), server.Url() + "/base", " sk").ok());
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer  sk");
}

TEST(FetchModels, StatusErrorsAndEndpointMisses) {
  HttpTestServer server;
  std::string long_body = std::string(600, 'e');
  server.On("GET", "/a/models", HttpResponse::Text(long_body, 401));
  server.On("GET", "/b/models", HttpResponse::Text(" gone \n", 405));
  server.On("GET", "/c/models", HttpResponse::Text("boom", 500));
  server.On("GET", "/d/models", HttpResponse::Json("{nope"));
  auto a = FetchModels(Context::Background(), server.Url() + "/a", "");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "fetch models: status 401: " + std::string(512, 'e') + "...");
  EXPECT_FALSE(IsModelFetchEndpointMiss(a.error()));
  auto b = FetchModels(Context::Background(), server.Url() + "/b", "");
  EXPECT_EQ(b.error().Text(), "fetch models: status 405: gone");
  // Wrapped once more on purpose: the status must be found through the chain, not just on the
  // outermost error.
  EXPECT_TRUE(IsModelFetchEndpointMiss(Error::Wrap("candidate", b.error())));
  auto c = FetchModels(Context::Background(), server.Url() + "/c", "");
  EXPECT_FALSE(IsModelFetchEndpointMiss(c.error()));
  server.On("GET", "/e/models", HttpResponse::Text("unknown key sk-live-SECRET1234", 401));
  auto e = FetchModels(Context::Background(), server.Url() + "/e", "sk-live-SECRET1234");
  // The server echoes the key it was sent, and the error text must not show it.
  EXPECT_EQ(e.error().Text(), "fetch models: status 401: unknown key [redacted]");
  auto d = FetchModels(Context::Background(), server.Url() + "/d", "");
  EXPECT_EQ(d.error().Text().rfind("fetch models: decode response: ", 0), 0u);
  EXPECT_EQ(TruncateFetchBody(std::string(513, 'x')), std::string(512, 'x') + "...");
  // The outer spaces are trimmed before counting, so 514 bytes become 512 characters and get no
  // dots.
  EXPECT_EQ(TruncateFetchBody(" " + std::string(512, 'x') + " "), std::string(512, 'x'));
  std::string han;
  for (int i = 0; i < 513; i++) han += "字";
  // Each of these characters takes three bytes, so the limit counts characters and the cut falls
  // at byte 1536.
  EXPECT_EQ(TruncateFetchBody(han), han.substr(0, 512 * 3) + "...");
}

TEST(FetchModels, TimeoutAndConfiguredProxy) {
  HttpTestServer server;
  vusk::testing::StreamedResponse slow;
  // The server waits 20 s against a time-out of 200 ms, so only the time-out can end this request
  // early.
  slow.stall_before = std::chrono::seconds(20);
  server.On("GET", "/slow/models", slow);
  auto late = FetchModels(Context::Background(), server.Url() + "/slow", "", {.Timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text().rfind("fetch models: request failed: ", 0), 0u) << late.error().Text();

  server.On("GET", "/p/models", vusk::testing::HttpResponse::Json(R"({"data":[{"id":"via-proxy"}]})"));
  netclient::testing::TinyProxy proxy(netclient::testing::TinyProxy::Kind::kHttp);
  FetchModelsOptions options;
  options.Proxy = {.Mode = "custom", .Server = "127.0.0.1", .Port = proxy.Port()};
  // The .invalid domain is reserved and never resolves, so the ids can only arrive by way of the
  // proxy.
  auto ids = FetchModels(Context::Background(), "http://models.invalid:" + std::to_string(server.Port()) + "/p", "", options);
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"via-proxy"}));
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

}  // namespace
}  // namespace vusk::openai
