#include "internal/netclient/proxy.h"
#include "internal/netclient/summary.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/netclient/http_client.h"
#include "internal/netclient/test_proxies.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::netclient {
namespace {

std::string Pick(const ProxySelector& s, std::string_view url) {
  if (!s) return "direct(nil)";
  auto p = s(url);
  return p ? *p : "direct";
}

TEST(ProxyMode, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {{" Custom ", "custom"}, {"system", "auto"}, {"", "auto"}, {"ENV", "env"}, {"off", "off"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeMode(c.in), c.want);
}

TEST(ProxyMode, CustomSettingsErrors) {
  struct Case {
    ProxySpec spec;
    std::string want;
  } cases[] = {
      {{.Mode = "custom", .URL = "ftp://proxy.invalid:21"},
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .URL = "http://:8080"}, "network proxy_url host is required"},
      {{.Mode = "custom", .URL = "ftp://:21"}, "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .Type = "Gopher", .Server = "h", .Port = 1},
       "network proxy type \"Gopher\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .Server = " ", .Port = 0}, "network proxy server is required when proxy_mode = custom"},
      {{.Mode = "custom", .Server = "h", .Port = 65536}, "network proxy port must be 1..65535"},
  };
  for (const auto& c : cases) {
    Status st = Validate(c.spec);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  auto bad = Validate({.Mode = "custom", .URL = "127.0.0.1:1080"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("network proxy_url: ", 0), 0u);
  EXPECT_TRUE(Validate({.Mode = "env", .URL = "ftp://x"}).ok());
}

// A proxy address the settings cannot use is named in the error without its password.
TEST(ProxyMode, RefusedAddressesHideThePassword) {
  for (std::string url : {"http://u:pw-SECRET@proxy host:8080", "u:pw-SECRET@proxy:8080", "http://u:pw-SECRET@:8080",
                          "ftp://u:pw-SECRET@proxy:21", "http://u:pw-SECRET@proxy:99999", "http://u:pw-SECRET@[::1",
                          "http://u:pw/SECRET@proxy:8080"}) {
    Status st = Validate({.Mode = "custom", .URL = url});
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.error().Text().find("SECRET"), std::string::npos) << st.error().Text();
  }
}

// The one-line description that reports show never holds the password, however it is written.
TEST(ProxyMode, SummaryHidesThePassword) {
  struct Case {
    ProxySpec spec;
    std::string want;
  } cases[] = {
      {{.Mode = "custom", .URL = "http://u:pw-SECRET@proxy:8080"}, "custom (http://u@proxy:8080)"},
      {{.Mode = "custom", .URL = "socks5h://:pw-SECRET@proxy:1080/"}, "custom (socks5h://proxy:1080/)"},
      {{.Mode = "custom", .URL = "http://u:pw%40-SECRET@proxy:8080"}, "custom (http://u@proxy:8080)"},
      {{.Mode = "custom", .Server = "proxy", .Port = 3128, .Username = "u", .Password = "p@ss:/-SECRET"},
       "custom (http://u@proxy:3128)"},
      {{.Mode = "custom", .Type = "socks5", .Server = "proxy", .Port = 1080, .Password = "pw-SECRET"},
       "custom (socks5://proxy:1080)"},
      {{.Mode = "custom", .URL = "http://u:pw-SECRET@proxy host:1"}, "custom (invalid)"},
      {{.Mode = "off", .URL = "http://u:pw-SECRET@proxy:1"}, "off (direct)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.spec), c.want);
}

TEST(ProxyMode, CustomSelection) {
  struct Case {
    ProxySpec spec;
    std::string url, want;
  } cases[] = {
      {{.Mode = "custom", .Server = "::1", .Port = 8080}, "https://api.example.com/x", "http://[::1]:8080"},
      {{.Mode = "custom", .Type = "SOCKS5", .Server = "p", .Port = 1080}, "http://a.test/", "socks5://p:1080"},
      {{.Mode = "custom", .Type = "http", .Server = "p", .Port = 3128, .Username = "u@x", .Password = "p:w"},
       "http://a.test/", "http://u%40x:p%3Aw@p:3128"},
      {{.Mode = "custom", .Server = "p", .Port = 3128, .Username = "u"}, "http://a.test/", "http://u@p:3128"},
      {{.Mode = "custom", .URL = "socks5://127.0.0.1:1080"}, "http://a.test/", "socks5://127.0.0.1:1080"},
      {{.Mode = "custom", .URL = "socks5://127.0.0.1:1080"}, "https://a.test/", "socks5://127.0.0.1:1080"},
      {{.Mode = "custom", .URL = "http://p:1"}, "http://127.0.0.1:9/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1"}, "http://localhost/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = " corp.test, 10.0.0.0/8 "}, "http://x.corp.test/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = "corp.test"}, "http://corp.test/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = ".corp.test"}, "http://corp.test/", "http://p:1"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = "10.0.0.0/8"}, "http://10.1.2.3/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = "a.test:8080"}, "http://a.test/", "http://p:1"},
      {{.Mode = "custom", .URL = "http://p:1", .NoProxy = "*"}, "http://a.test/", "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .DirectHosts = {" Example.TEST "}}, "https://api.example.test:443/",
       "direct"},
      {{.Mode = "custom", .URL = "http://p:1", .DirectHosts = {"Example.TEST"}}, "https://notexample.test/",
       "http://p:1"},
      {{.Mode = "off", .DirectHosts = {"x.test"}}, "https://a.test/", "direct(nil)"},
  };
  for (const auto& c : cases) {
    auto sel = ProxyFunc(c.spec);
    ASSERT_TRUE(sel.ok()) << sel.error().Text();
    EXPECT_EQ(Pick(*sel, c.url), c.want) << c.url;
  }
}

TEST(ProxyMode, EnvironmentIsReadOnceAtBuild) {
  vusk::testing::EnvOverride a("HTTP_PROXY", "plain.proxy:3128");
  vusk::testing::EnvOverride b("HTTPS_PROXY", "socks5h://tls.proxy:1080");
  vusk::testing::EnvOverride c("NO_PROXY", "skip.test");
  vusk::testing::EnvOverride d("http_proxy", std::nullopt);
  vusk::testing::EnvOverride e("https_proxy", std::nullopt);
  vusk::testing::EnvOverride f("no_proxy", std::nullopt);
  for (const char* mode : {"env", "auto", "whatever"}) {
    auto sel = ProxyFunc({.Mode = mode});
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(Pick(*sel, "http://a.test/"), "http://plain.proxy:3128");
    EXPECT_EQ(Pick(*sel, "https://a.test/"), "socks5h://tls.proxy:1080");
    EXPECT_EQ(Pick(*sel, "https://api.skip.test/"), "direct");
    EXPECT_EQ(Pick(*sel, "http://[::1]:80/"), "direct");
  }
  auto sel = *ProxyFunc({.Mode = "env"});
  vusk::testing::EnvOverride later("HTTP_PROXY", "changed:1");
  EXPECT_EQ(Pick(sel, "http://a.test/"), "http://plain.proxy:3128");
}

// Requests through a real proxy on loopback reach the local server. The made-up host name is
// one only the proxy can "resolve", which also proves the request did not go direct.
class ProxiedRequestTest : public ::testing::Test {
 protected:
  std::string Get(const ProxySpec& spec, const std::string& url) {
    auto client = NewHTTPClient(spec, {});
    EXPECT_TRUE(client.ok());
    auto resp = (*client)->Do(Context::Background(), {.Method = "GET", .URL = url});
    if (!resp.ok()) return "error: " + resp.error().Text();
    return std::to_string((*resp)->Status()) + " " + ReadAll(**resp, 1024).value_or("?");
  }
  vusk::testing::HttpTestServer server;
};

TEST_F(ProxiedRequestTest, HttpProxyForwardsAbsoluteRequests) {
  server.On("GET", "/models", vusk::testing::HttpResponse::Text("through"));
  testing::TinyProxy proxy(testing::TinyProxy::Kind::kHttp);
  std::string url = "http://upstream.invalid:" + std::to_string(server.Port()) + "/models";
  ProxySpec spec{.Mode = "custom", .Server = "127.0.0.1", .Port = proxy.Port()};
  EXPECT_EQ(Get(spec, url), "200 through");
  ASSERT_EQ(proxy.Seen().size(), 1u);
  EXPECT_EQ(proxy.Seen()[0], "GET " + url + " HTTP/1.1");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "upstream.invalid:" + std::to_string(server.Port()));
}

TEST_F(ProxiedRequestTest, Socks5hProxyConnectsByName) {
  server.On("GET", "/models", vusk::testing::HttpResponse::Text("socks"));
  testing::TinyProxy proxy(testing::TinyProxy::Kind::kSocks5);
  std::string url = "http://upstream.invalid:" + std::to_string(server.Port()) + "/models";
  ProxySpec spec{.Mode = "custom", .URL = "socks5h://127.0.0.1:" + std::to_string(proxy.Port())};
  EXPECT_EQ(Get(spec, url), "200 socks");
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{"upstream.invalid:" + std::to_string(server.Port())}));
}

TEST_F(ProxiedRequestTest, LoopbackAndOffGoDirect) {
  server.On("GET", "/x", vusk::testing::HttpResponse::Text("direct"));
  testing::TinyProxy proxy(testing::TinyProxy::Kind::kHttp);
  ProxySpec spec{.Mode = "custom", .Server = "127.0.0.1", .Port = proxy.Port()};
  EXPECT_EQ(Get(spec, server.Url() + "/x"), "200 direct");
  vusk::testing::EnvOverride env("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  EXPECT_EQ(Get({.Mode = "off"}, server.Url() + "/x"), "200 direct");
  EXPECT_TRUE(proxy.Seen().empty());
}

// The settings alone choose the route: proxy variables inherited by the process change nothing.
TEST_F(ProxiedRequestTest, InheritedProxyVariablesAreIgnored) {
  server.On("GET", "/x", vusk::testing::HttpResponse::Text("ok"));
  testing::TinyProxy proxy(testing::TinyProxy::Kind::kHttp);
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.Port());
  vusk::testing::EnvOverride upper("NO_PROXY", "*");
  vusk::testing::EnvOverride lower("no_proxy", "*");
  // A made-up host only the proxy can reach: going direct would fail to resolve it.
  std::string url = "http://upstream.invalid:" + std::to_string(server.Port()) + "/x";
  EXPECT_EQ(Get({.Mode = "custom", .URL = via}, url), "200 ok");
  EXPECT_EQ(proxy.Seen().size(), 1u);

  vusk::testing::EnvOverride https("HTTPS_PROXY", via);
  vusk::testing::EnvOverride http("HTTP_PROXY", via);
  vusk::testing::EnvOverride http_lower("http_proxy", via);
  vusk::testing::EnvOverride all("ALL_PROXY", via);
  EXPECT_EQ(Get({.Mode = "off"}, server.Url() + "/x"), "200 ok");
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

// An empty header value is sent as such (libcurl drops "Name:" unless written "Name;"). The
// request head is read off a raw socket, since the test server's parser drops empty values.
TEST(HttpClient, EmptyHeaderValuesAreSent) {
  int port = 0;
  int fd = testing::ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::string head;
  std::jthread server([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  });
  auto client = NewClientWithSelector(nullptr, {});
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/h";
  auto resp = client->Do(Context::Background(), {.URL = url, .Headers = {{"x-api-key", ""}, {"X-Other", "v"}}});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(*ReadAll(**resp, 16), "ok");
  server.join();
  close(fd);
  EXPECT_NE(head.find("\r\nx-api-key:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Other: v\r\n"), std::string::npos) << head;
}

// Reading a whole body: the kept prefix, the bounded drain and the deadline of a stalled body.
TEST(HttpClient, ReadAllKeepsDrainsAndTimesOut) {
  vusk::testing::HttpTestServer server;
  server.On("GET", "/big", vusk::testing::HttpResponse::Text(std::string(200 * 1024, 'x')));
  vusk::testing::StreamedResponse stalled{.status = 500, .chunks = {{.data = "partial error"}}};
  stalled.stall_after = std::chrono::seconds(30);
  server.On("GET", "/stall", stalled);
  auto client = NewClientWithSelector(nullptr, {});

  auto big = client->Do(Context::Background(), {.URL = server.Url() + "/big"});
  ASSERT_TRUE(big.ok());
  auto kept = ReadAll(**big, 10, /*drain=*/true);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(*kept, std::string(10, 'x'));

  auto slow = client->Do(Context::Background(), {.URL = server.Url() + "/stall"});
  ASSERT_TRUE(slow.ok());
  auto start = std::chrono::steady_clock::now();
  auto body = ReadAll(**slow, 4096, true, start + std::chrono::milliseconds(100));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Has(kReadDeadlineCode)) << body.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, CancellationAbortsAStalledRead) {
  vusk::testing::HttpTestServer server;
  vusk::testing::StreamedResponse stall = vusk::testing::StreamedResponse::Sse({"data: a\n\n"});
  stall.stall_after = std::chrono::seconds(30);
  server.On("GET", "/s", stall);
  auto client = NewClientWithSelector(nullptr, {});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto resp = client->Do(ctx, {.Method = "GET", .URL = server.Url() + "/s"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  std::string out;
  while (out.find('\n') == std::string::npos) ASSERT_TRUE(*(*resp)->Read(out));
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto more = (*resp)->Read(out);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().Text(), "context canceled");
  // A read deadline ends a wait without data as well.
  auto resp2 = client->Do(Context::Background(), {.Method = "GET", .URL = server.Url() + "/s"});
  ASSERT_TRUE(resp2.ok());
  std::string got;
  while (got.size() < 9) ASSERT_TRUE(*(*resp2)->Read(got));
  Result<bool> r = true;
  while (r.ok()) r = (*resp2)->Read(got, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(r.error().Has(kReadDeadlineCode));
  EXPECT_EQ(got, "data: a\n\n");
}

TEST(HttpClient, DroppedConnectionsCarryTheirCodes) {
  vusk::testing::HttpTestServer server;
  server.On("GET", "/before", vusk::testing::StreamedResponse{.drop_before_first_byte = true});
  auto cut = vusk::testing::StreamedResponse::Sse({"data: a\n\n", "data: b\n\n"});
  cut.drop_after_chunks = 1;
  server.On("GET", "/after", cut);
  auto client = NewClientWithSelector(nullptr, {});
  auto before = client->Do(Context::Background(), {.URL = server.Url() + "/before"});
  ASSERT_FALSE(before.ok());
  EXPECT_NE(before.error().Find<NetError>(), nullptr);
  auto after = client->Do(Context::Background(), {.URL = server.Url() + "/after"});
  ASSERT_TRUE(after.ok());
  auto body = ReadAll(**after, 1 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().Find<NetError>(), nullptr) << body.error().Text();
}

}  // namespace
}  // namespace vusk::netclient
