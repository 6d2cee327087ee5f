// Redirects of fetches by address: the chain is followed to its end, a key stays with its own
// origin, a step down from https to plain http or a loop stops the fetch.
#include "internal/netclient/redirect.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/base/listen_socket.h"
#include "internal/netclient/http_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::netclient {
namespace {

using vusk::testing::HttpTestServer;
using Redirect = vusk::testing::HttpResponse;

Redirect To(int status, std::string location) { return Redirect{.status = status, .headers = {{"Location", location}}}; }

// Only the TLS test passes ca_file, which lets the client accept that test's self-signed
// certificate.
std::shared_ptr<HttpClient> Direct(std::string ca_file = "") {
  return NewClientWithSelector(nullptr, {.CAFile = std::move(ca_file)});
}

// Covers a relative and an absolute Location in one chain: home answers /start and /next, then
// other serves the file. Credentials must survive the first hop, which stays on one origin, and
// vanish at the second, while Accept goes all the way.
TEST(Redirects, FollowsTheChainAndKeepsKeysAtHome) {
  HttpTestServer other;
  HttpTestServer home;
  home.On("GET", "/start", To(302, "/next?x=1"));
  home.On("GET", "/next", To(307, other.Url() + "/cdn/file"));
  other.On("GET", "/cdn/file", Redirect::Text("payload"));
  auto resp = DoFollowingRedirects(Context::Background(), *Direct(),
                                   {.URL = home.Url() + "/start",
                                    .Headers = {{"Authorization", "Bearer sk-home"}, {"X-Api-Key", "k"},
                                                {"Accept", "text/plain"}}});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ(*ReadAll(**resp, 100), "payload");
  auto at_home = home.Requests();
  // The two requests are /start and /next; index 1 is the one sent after the first redirect.
  ASSERT_EQ(at_home.size(), 2u);
  EXPECT_EQ(at_home[1].query, "x=1");
  EXPECT_EQ(at_home[1].Header("Authorization"), "Bearer sk-home");  // same origin: still sent
  auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  // Authorization is dropped by its exact name, X-Api-Key because it contains "key".
  EXPECT_FALSE(away[0].HasHeader("Authorization"));
  EXPECT_FALSE(away[0].HasHeader("X-Api-Key"));
  EXPECT_EQ(away[0].Header("Accept"), "text/plain");
}

TEST(Redirects, SeeOtherTurnsAPostIntoAGetWhileTemporaryKeepsIt) {
  HttpTestServer server;
  server.On("POST", "/303", To(303, "/done"));
  server.On("POST", "/307", To(307, "/done"));
  // This route has to answer both methods, since /done is reached by GET after the 303 and by POST
  // after the 307.
  server.On("*", "/done", Redirect::Text("ok"));
  for (const char* path : {"/303", "/307"}) {
    // Empties the log, so that the two entries counted below belong to this path alone.
    server.ClearRequests();
    auto resp = DoFollowingRedirects(Context::Background(), *Direct(),
                                     {.Method = "POST", .URL = server.Url() + path, .Body = "{\"a\":1}"});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // seen[0] is the original POST; seen[1] shows what the redirect made of it.
    EXPECT_EQ(seen[1].method, std::string(path) == "/303" ? "GET" : "POST") << path;
    EXPECT_EQ(seen[1].body, std::string(path) == "/303" ? "" : "{\"a\":1}") << path;
  }
}

// Three chains that end without a final page: one hits the hop limit, one names a refused scheme,
// and one is a 302 without Location, which comes back as a successful result.
TEST(Redirects, LoopsAndOddTargetsStop) {
  HttpTestServer server;
  server.On("GET", "/loop", To(302, "/loop"));
  server.On("GET", "/ftp", To(302, "ftp://127.0.0.1/file"));
  server.On("GET", "/bare", Redirect{.status = 302});
  auto loop = DoFollowingRedirects(Context::Background(), *Direct(), {.URL = server.Url() + "/loop"});
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos) << loop.error().Text();
  // The first request plus 10 followed redirects; the answer to the eleventh request trips the
  // limit.
  EXPECT_EQ(server.RequestCount(), 11u);
  auto ftp = DoFollowingRedirects(Context::Background(), *Direct(), {.URL = server.Url() + "/ftp"});
  ASSERT_FALSE(ftp.ok());
  EXPECT_NE(ftp.error().Text().find("refused"), std::string::npos) << ftp.error().Text();
  auto bare = DoFollowingRedirects(Context::Background(), *Direct(), {.URL = server.Url() + "/bare"});
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_EQ((*bare)->Status(), 302);
}

// Up from http to https is followed; down from https to http is refused before it is sent.
// The rule of one step, which the guarded fetch of web_fetch applies to its hops as well.
TEST(Redirects, StepRule) {
  struct Case {
    const char *from, *to;
    bool ok;
  };
  // The upper-case HTTPS row checks that the downgrade rule holds however the scheme is written.
  // The ftp and file rows fail on the target scheme alone, whatever the starting one.
  const Case cases[] = {
      {"http://a.test/x", "https://b.test/y", true},   {"http://a.test/x", "http://b.test/y", true},
      {"https://a.test/x", "https://b.test/y", true},  {"https://a.test/x", "http://a.test/y", false},
      {"HTTPS://a.test/x", "http://b.test/", false},   {"http://a.test/x", "ftp://b.test/y", false},
      {"http://a.test/x", "file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    // Names the failing pair, as the expectation by itself shows only true or false.
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(CheckRedirectStep(c.from, c.to).ok(), c.ok);
  }
}

// Runs a real TLS server beside a plain one, so both directions are tested over connections: http
// to https must fetch the body, https to http must fail without the plain server seeing a request.
TEST(Redirects, HttpsNeverStepsDownToHttp) {
  if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
  vusk::testing::TempDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()), 0);
  HttpTestServer plain;
  httplib::SSLServer tls((d + "/cert.pem").c_str(), (d + "/key.pem").c_str());
  tls.Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  // The handler holds plain by reference; plain is declared before tls and so is destroyed after
  // it.
  tls.Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.Url() + "/clear");
  });
  tls.set_keep_alive_max_count(1);  // each answer ends its connection, so stop() need not wait
  tls.set_socket_options(vusk::ExclusiveListenSocket);
  // Binding before the thread starts makes the port known here, where tls_url and the /up route
  // need it.
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { tls.listen_after_bind(); });
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(port);
  plain.On("GET", "/up", To(301, tls_url + "/secure"));
  plain.On("GET", "/clear", Redirect::Text("clear"));

  auto client = Direct(d + "/cert.pem");
  auto up = DoFollowingRedirects(Context::Background(), *client, {.URL = plain.Url() + "/up"});
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(*ReadAll(**up, 100), "tls");
  // Removes the /up request, so that the zero count below speaks for the downgrade alone.
  plain.ClearRequests();
  auto down = DoFollowingRedirects(Context::Background(), *client, {.URL = tls_url + "/down"});
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().Text().find("https to http"), std::string::npos) << down.error().Text();
  // The error alone would not show that the refusal came before /clear was requested.
  EXPECT_EQ(plain.RequestCount(), 0u);
  // stop() makes listen_after_bind return; without it join() would keep waiting.
  tls.stop();
  thread.join();
}

}  // namespace
}  // namespace vusk::netclient
