/*
 * Checks what Fetcher::FetchText refuses, how it reports an HTTP status and where it cuts a long
 * body, all against local servers. Tests of refusals build the Fetcher with empty GitHubOrigins,
 * so loopback stays forbidden; tests that need answers pass the local server as all three origins,
 * which exempts it. A refusal is proven twice: by the error text, and by a request count of zero
 * on a server that was ready to answer.
 */
#include "internal/installsource/fetch.h"

#include <gtest/gtest.h>

#include "internal/installsource/errors.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::installsource {
namespace {

using testing::HttpResponse;
using testing::HttpTestServer;

// The parse result is dereferenced unchecked, so pass only valid address literals.
builtin::IPAddr Ip(const std::string& s) { return *builtin::ParseIP(s); }

// Names that resolve to inward addresses, and the system resolver otherwise.
builtin::FetchGuard NamesGuard() {
  builtin::FetchGuard g;
  g.resolve = [](const std::string& host) -> Result<std::vector<builtin::IPAddr>> {
    if (host == "private.test") return std::vector<builtin::IPAddr>{Ip("10.1.2.3")};
    if (host == "metadata.test") return std::vector<builtin::IPAddr>{Ip("169.254.169.254")};
    if (host == "shared.test") return std::vector<builtin::IPAddr>{Ip("100.64.0.1")};
    // The public address comes first and the private one second, so a guard that judged only the
    // first answer would let this host through. The expected refusal names 10.0.0.1.
    if (host == "mixed.test")
      return std::vector<builtin::IPAddr>{Ip("93.184.216.34"), Ip("10.0.0.1")};
    return builtin::SystemResolve(host);
  };
  return g;
}

// With no proxy between, the request count of the local server shows directly whether the Fetcher
// sent anything.
netclient::ProxySpec Direct() { return {.Mode = "off"}; }

// The local server set as the GitHub origins: reachable, exempt as a configured endpoint.
GitHubOrigins OriginsAt(const HttpTestServer& s) {
  return GitHubOrigins{.api = s.Url(), .web = s.Url(), .raw = s.Url()};
}

TEST(InstallFetch, InwardAddressesAreRefusedBeforeAnyRequest) {
  HttpTestServer internal;
  // A valid answer is waiting, so a request that slipped past the guard would succeed and fail the
  // test.
  internal.On("GET", "/.mcp.json", HttpResponse::Json(R"({"mcpServers":{}})"));
  const Fetcher f(NamesGuard(), Direct(), GitHubOrigins{});
  const std::string loop = "http://127.0.0.1:" + std::to_string(internal.Port()) + "/.mcp.json";
  struct Case {
    std::string url, refusal;
  };
  // `refusal` is the end of the expected message: the host as written, then the address that
  // condemned it. The last case stops after the host, because the text is searched for and not
  // compared whole.
  const Case cases[] = {
      {"http://10.1.2.3/", "10.1.2.3 (resolves to 10.1.2.3)"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 (resolves to 169.254.169.254)"},
      {loop, "127.0.0.1 (resolves to 127.0.0.1)"},
      {"http://private.test/a.md", "private.test (resolves to 10.1.2.3)"},
      {"http://metadata.test/", "metadata.test (resolves to 169.254.169.254)"},
      {"http://shared.test/", "shared.test (resolves to 100.64.0.1)"},
      {"http://mixed.test/", "mixed.test (resolves to 10.0.0.1)"},
      {"http://[::ffff:127.0.0.1]:" + std::to_string(internal.Port()) + "/", "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = f.FetchText(Context::Background(), c.url);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsKind(got.error(), Kind::kSourceUnreadable));
    EXPECT_NE(got.error().Text().find("install_source: source is not readable: " + c.url +
                                      ": refusing to fetch internal address " + c.refusal),
              std::string::npos)
        << got.error().Text();
  }
  // Two of the cases, the plain and the IPv4-mapped loopback, point at this server's own port.
  EXPECT_EQ(internal.RequestCount(), 0u);
}

TEST(InstallFetch, LoopbackThroughTheEnvironmentProxyIsRefused) {
  HttpTestServer proxy;  // would answer anything it is asked
  proxy.OnPrefix("*", "/", HttpResponse::Text("proxied"));
  // Both variables are set because the URLs below use both schemes.
  testing::EnvOverride https("HTTPS_PROXY", proxy.Url());
  testing::EnvOverride http("HTTP_PROXY", proxy.Url());
  // An inherited NO_PROXY that lists localhost would bypass the proxy and leave the test proving
  // nothing.
  testing::EnvOverride no_proxy("NO_PROXY", std::nullopt);
  const Fetcher f(builtin::FetchGuard{}, netclient::ProxySpec{.Mode = "env"}, GitHubOrigins{});
  for (const std::string url : {"https://localhost/x.md", "http://localhost:9/.mcp.json"}) {
    auto got = f.FetchText(Context::Background(), url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_NE(got.error().Text().find("refusing to fetch internal address localhost"),
              std::string::npos)
        << got.error().Text();
  }
  // The guard must decide before the proxy hears of the address, since a proxy would resolve
  // localhost by itself.
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

TEST(InstallFetch, StatusesOfAConfiguredOrigin) {
  HttpTestServer gh;
  gh.On("GET", "/ok", HttpResponse::Text("body"));
  gh.On("GET", "/private", HttpResponse::Text("no", 403));
  gh.On("GET", "/login", HttpResponse::Text("no", 401));
  gh.On("GET", "/gone", HttpResponse::Text("no", 404));
  // Ten bytes over the limit: 2097162 are served and exactly 2097152 must come back, as a success
  // and not as an error.
  gh.On("GET", "/big", HttpResponse::Text(std::string(kDefaultFetchLimit + 10, 'x')));
  const Fetcher f(builtin::FetchGuard{}, Direct(), OriginsAt(gh));
  const std::string base = gh.Url();

  auto ok = f.FetchText(Context::Background(), base + "/ok");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, "body");
  auto big = f.FetchText(Context::Background(), base + "/big");
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_EQ(big->size(), kDefaultFetchLimit);

  struct Case {
    std::string path;
    Kind kind;
    int status;
  };
  for (const Case& c :
       {Case{"/private", Kind::kAuthRequired, 403}, Case{"/login", Kind::kAuthRequired, 401},
        Case{"/gone", Kind::kSourceUnreadable, 404}}) {
    auto got = f.FetchText(Context::Background(), base + c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsKind(got.error(), c.kind));
    // For /gone the whole text is the kind's text, then ": ", the full address and ": HTTP 404".
    EXPECT_EQ(got.error().Text(), std::string(KindText(c.kind)) + ": " + base + c.path + ": HTTP " +
                                      std::to_string(c.status));
  }
  const auto requests = gh.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().Header("User-Agent"), "vusk-install/1.0");
  EXPECT_FALSE(requests.front().HasHeader("Accept-Encoding"));
}

// Both servers sit on loopback and differ in port, so this also shows that an exempt origin does
// not exempt other ports of the same address.
TEST(InstallFetch, RedirectsAreCheckedEachHop) {
  HttpTestServer gh;
  HttpTestServer internal;
  internal.On("GET", "/secret", HttpResponse::Text("secret"));
  HttpResponse hop = HttpResponse::Text("", 302);
  hop.headers = {{"Location", "http://127.0.0.1:" + std::to_string(internal.Port()) + "/secret"}};
  gh.On("GET", "/jump", hop);
  const Fetcher f(builtin::FetchGuard{}, Direct(), OriginsAt(gh));
  auto got = f.FetchText(Context::Background(), gh.Url() + "/jump");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("refusing to fetch internal address"), std::string::npos);
  EXPECT_EQ(internal.RequestCount(), 0u);
}

}  // namespace
}  // namespace vusk::installsource
