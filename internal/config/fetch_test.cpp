/*
 * Checks how a provider's model list is fetched: which addresses are tried, in what order, when
 * the next one gets its turn, and which entries are refused up front. Address building is tested
 * as plain string work; the fetches run against an HTTP test server that records requests, so the
 * tests can check the traffic as well as the result. LocalEntry makes the entry that the fetch
 * tests pass on or alter first.
 */
#include "internal/config/fetch.h"

#include <gtest/gtest.h>

#include "internal/config/test_home.h"
#include "tests/support/http_test_server.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;

TEST(BuildModelFetchURLs, CandidatesInOrder) {
  struct Case {
    const char* base;
    // A non-empty override is trimmed and becomes the only candidate, even when the base is empty.
    const char* override_url;
    StringList want;
  } cases[] = {
      {"https://api.example.com/v1", "", {"https://api.example.com/v1/models"}},
      {"https://open.example.cn/api/paas/v4", "",
       {"https://open.example.cn/api/paas/v4/models", "https://open.example.cn/api/paas/v4/v1/models"}},
      {" https://h.example/ ", "", {"https://h.example/models", "https://h.example/v1/models"}},
      {"https://h.example/v1beta", "", {"https://h.example/v1beta/models", "https://h.example/v1beta/v1/models"}},
      {"https://h.example/api/anthropic", "",
       {"https://h.example/api/anthropic/models", "https://h.example/api/anthropic/v1/models",
        "https://h.example/models", "https://h.example/v1/models"}},
      {"https://h.example/v1/anthropic", "",
       {"https://h.example/v1/anthropic/models", "https://h.example/v1/anthropic/v1/models",
        "https://h.example/v1/models", "https://h.example/v1/v1/models"}},
      {"https://h.example//coding//", "",
       {"https://h.example//coding/models", "https://h.example//coding/v1/models",
        "https://h.example/models", "https://h.example/v1/models"}},
      {"/claude", "", {"/claude/models", "/claude/v1/models"}},
      {"https://h.example/Anthropic", "",
       {"https://h.example/Anthropic/models", "https://h.example/Anthropic/v1/models"}},
      {"", "  https://m.example/list  ", {"https://m.example/list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Result<StringList> got = BuildModelFetchURLs(c.base, c.override_url);
    // This must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Spaces and then slashes are trimmed from " // ", which leaves nothing, so it counts as a
  // missing base.
  EXPECT_EQ(BuildModelFetchURLs(" // ", "").error().Text(), "fetch models: base_url is required");
  // A version segment is a lower-case "v" with digits after it. It may be the whole string; "v"
  // alone and "V1" do not count.
  EXPECT_TRUE(endsWithVersionSegment("v10"));
  EXPECT_FALSE(endsWithVersionSegment("a/v"));
  EXPECT_FALSE(endsWithVersionSegment("a/V1"));
}

// The path is appended to the server's address as it is, so it must be empty or start with "/".
// APIKeyEnv stays unset, which lets the entry be fetched without a key.
ProviderEntry LocalEntry(const HttpTestServer& server, const std::string& path) {
  ProviderEntry e;
  e.Name = "local";
  e.Kind = "openai";
  e.BaseURL = server.Url() + path;
  e.Model = "m";
  return e;
}

// The base "/api/anthropic" has four candidates. The first answers 404 and the second 405, which
// both mean "try the next"; the third, "/models", succeeds, so the fourth is never asked for.
TEST(FetchModels, MovesOnOnlyPastMissingEndpoints) {
  TestHome home;
  HttpTestServer server;
  server.On("GET", "/api/anthropic/models", HttpResponse::Text("no", 404));
  server.On("GET", "/api/anthropic/v1/models", HttpResponse::Text("no", 405));
  server.On("GET", "/models", HttpResponse::Json(R"({"data":[{"id":"glm-5"},{"id":"glm-4"}]})"));
  Result<StringList> ids = FetchModels(LocalEntry(server, "/api/anthropic"), Context::Background());
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  // The server lists glm-5 first; the expected result is in sorted order.
  EXPECT_EQ(*ids, (StringList{"glm-4", "glm-5"}));
  std::vector<vusk::testing::CapturedRequest> reqs = server.Requests();
  // The exact count shows that the fetch stopped after its success, and as an ASSERT it guards the
  // indexing below.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/anthropic/models");
  EXPECT_EQ(reqs[2].path, "/models");
  // A local provider without api_key_env sends no key.
  EXPECT_FALSE(reqs[2].HasHeader("Authorization"));

  // Without this the three requests above would be part of the count checked below.
  server.ClearRequests();
  // A status of 500 ends the fetch at once: "/broken/v1/models" is not tried, and the body goes
  // into the error text.
  server.On("GET", "/broken/models", HttpResponse::Text("boom", 500));
  Result<StringList> broken = FetchModels(LocalEntry(server, "/broken"), Context::Background());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "fetch models: status 500: boom");
  EXPECT_EQ(server.Requests().size(), 1u);

  // When every candidate is missing, the error comes from the last one tried, hence "last" and not
  // "a".
  server.On("GET", "/gone/models", HttpResponse::Text("a", 404));
  server.On("GET", "/gone/v1/models", HttpResponse::Text("last", 404));
  Result<StringList> gone = FetchModels(LocalEntry(server, "/gone"), Context::Background());
  EXPECT_EQ(gone.error().Text(), "fetch models: status 404: last");
}

TEST(FetchModels, RefusesBeforeAnyRequest) {
  TestHome home;
  HttpTestServer server;
  ProviderEntry no_base = LocalEntry(server, "");
  no_base.BaseURL = "";
  EXPECT_EQ(FetchModels(no_base, Context::Background()).error().Text(),
            "fetch models: provider \"local\" has no base_url");

  ProviderEntry official;
  official.Name = "deepseek";
  official.Kind = "openai";
  official.BaseURL = "https://api.deepseek.com";
  official.APIKeyEnv = "DEEPSEEK_API_KEY";
  EXPECT_EQ(FetchModels(official, Context::Background()).error().Text(),
            "fetch models: provider \"deepseek\" has no API key (set DEEPSEEK_API_KEY in .env)");

  // A key bound to the base address host never goes to a models_url elsewhere.
  ProviderEntry keyed = LocalEntry(server, "/v1");
  // The key is put on the entry directly, so this case does not depend on an environment variable.
  keyed.resolvedAPIKey = "sk-case-files";
  // The port is the server's own and only the host differs from the base address, which is enough
  // for a refusal.
  keyed.ModelsURL = "http://localhost:" + std::to_string(server.Port()) + "/models";
  EXPECT_EQ(FetchModels(keyed, Context::Background()).error().Text(),
            "fetch models: provider \"local\": models_url \"http://localhost:" +
                std::to_string(server.Port()) +
                "\" is not the provider's address; the API key is not sent there");
  EXPECT_TRUE(server.Requests().empty());

  // On the same host the key is sent, and models_url is used alone.
  server.On("GET", "/list/models", HttpResponse::Json(R"({"data":[{"id":"x"}]})"));
  keyed.ModelsURL = " " + server.Url() + "/list ";
  Result<StringList> ids = FetchModels(keyed, Context::Background());
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer sk-case-files");
}

}  // namespace
}  // namespace vusk::config
