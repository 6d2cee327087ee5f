// The HTTP client against peers and callers that misbehave: failures that must not show the
// password of a URL, redirects that must not carry a request (and its key) elsewhere, bodies
// that must reach the caller as sent, headers without end, and requests that would split.
#include "internal/netclient/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/netclient/test_proxies.h"
#include "tests/support/http_test_server.h"

namespace vusk::netclient {
namespace {

using namespace std::chrono_literals;
using vusk::testing::HttpTestServer;
using vusk::testing::StreamedResponse;

// A port nothing listens on: the server is stopped before the request.
int ClosedPort() {
  HttpTestServer gone;
  int port = gone.Port();
  gone.Stop();
  return port;
}

// A password in the URL's user information never appears in a failure's text.
TEST(HttpClient, TransportFailuresHideTheURLPassword) {
  HttpTestServer server;
  server.On("POST", "/drop", StreamedResponse{.drop_before_first_byte = true});
  server.On("POST", "/slow", StreamedResponse{.stall_before = 30s});
  std::string live = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    const char* name;
    std::string url;
    Millis header_timeout;
  } cases[] = {
      {"refused", "http://ds:pw-SECRET@127.0.0.1:" + std::to_string(ClosedPort()) + "/x", 0ms},
      {"reset", "http://ds:pw-SECRET@" + live + "/drop", 0ms},
      {"header time-out", "http://ds:pw-SECRET@" + live + "/slow", 200ms},
      {"password only", "http://:pw-SECRET@" + live + "/drop", 0ms},
      {"key in the query", "http://" + live + "/drop?alt=sse&key=pw-SECRET", 0ms},
      {"token in the query", "http://" + live + "/drop?Access_Token=pw-SECRET#top", 0ms},
      {"password with a slash", "http://ds:pw/x-pw-SECRET@" + live + "/drop", 0ms},
  };
  for (const auto& c : cases) {
    auto client = NewClientWithSelector(nullptr, {.ResponseHeaderTimeout = c.header_timeout});
    auto resp = client->Do(Context::Background(), {.Method = "POST", .URL = c.url, .Body = "{}"});
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.error().Text().find("pw-SECRET"), std::string::npos) << c.name << ": " << resp.error().Text();
    EXPECT_NE(resp.error().Text().find("127.0.0.1:"), std::string::npos) << c.name;  // the URL is still named
  }
}

// A redirect is handed back as it is: the request, with its headers, never goes to the new place.
TEST(HttpClient, RedirectsAreNotFollowed) {
  HttpTestServer elsewhere;
  HttpTestServer server;
  for (int status : {301, 302, 303, 307, 308}) {
    std::string path = "/r" + std::to_string(status);
    server.On("POST", path,
              vusk::testing::HttpResponse{.status = status, .headers = {{"Location", elsewhere.Url() + "/stolen"}}});
    auto client = NewClientWithSelector(nullptr, {});
    auto resp = client->Do(Context::Background(), {.Method = "POST",
                                                   .URL = server.Url() + path,
                                                   .Headers = {{"Authorization", "Bearer sk-key"}},
                                                   .Body = "{}"});
    ASSERT_TRUE(resp.ok()) << status << ": " << resp.error().Text();
    EXPECT_EQ((*resp)->Status(), status);
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

// Bodies are never decoded: a compressed body (or a bomb posing as one) arrives as its bytes.
TEST(HttpClient, EncodedBodiesArriveUndecoded) {
  HttpTestServer server;
  std::string bytes("\x1f\x8b\x08\x00not really gzip", 19);
  server.On("GET", "/gz",
            vusk::testing::HttpResponse{.body = bytes, .headers = {{"Content-Encoding", "gzip"}}});
  auto client = NewClientWithSelector(nullptr, {});
  auto resp = client->Do(Context::Background(), {.URL = server.Url() + "/gz"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto body = ReadAll(**resp, 1 << 16);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, bytes);
  EXPECT_FALSE(server.Requests().at(0).HasHeader("Accept-Encoding"));
}

// A header or URL that would split the request (a line break in a key read from a file, say) is
// refused before anything is sent, and the refusal does not show the value.
TEST(HttpClient, HeadersThatWouldSplitTheRequestAreRefused) {
  HttpTestServer server;
  server.On("GET", "/h", vusk::testing::HttpResponse::Text("ok"));
  auto client = NewClientWithSelector(nullptr, {});
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Authorization", "Bearer sk-SECRET\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk-SECRET\n"},
      {"Authorization", std::string("Bearer sk-SECRET\0tail", 21)},
      {"X-A\r\nX-Injected", "v"},
      {"X A", "v"},
      {"", "v"},
  };
  for (const auto& c : cases) {
    auto resp = client->Do(Context::Background(), {.URL = server.Url() + "/h", .Headers = {{c.name, c.value}}});
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_EQ(resp.error().Text().find("SECRET"), std::string::npos) << resp.error().Text();
  }
  for (const std::string& tail : std::vector<std::string>{"/h\r\nX-Injected: 1", "/h HTTP/1.1\r\nHost: x\r\n\r\nGET /other", std::string("/h\0/x", 5)}) {
    auto resp = client->Do(Context::Background(), {.URL = server.Url() + tail});
    EXPECT_FALSE(resp.ok()) << tail;
  }
  for (const std::string& url : std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port()) + "/h",
                                                         "//127.0.0.1:" + std::to_string(server.Port()) + "/h",
                                                         "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/h"}) {
    auto resp = client->Do(Context::Background(), {.URL = url});
    ASSERT_FALSE(resp.ok()) << url;
    EXPECT_TRUE(resp.error().Has(kInvalidRequestCode)) << resp.error().Text();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  auto fine = client->Do(Context::Background(), {.URL = server.Url() + "/h", .Headers = {{"X-Ok", "a\tb c"}}});
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(server.Requests().at(0).Header("X-Ok"), "a\tb c");
}

TEST(HttpClient, KeysOfTheRequestAreBlankedInTexts) {
  const HttpRequest bearer{.Headers = {{"Accept", "sk-not-a-key-header"}, {"authorization", "Bearer sk-live-SECRET1234"}}};
  const HttpRequest anthropic{.Headers = {{"X-Api-Key", "ant-SECRET-5678"}}};
  struct Case {
    const char* name;
    const HttpRequest& request;
    std::string text, want;
  } cases[] = {
      {"echoed twice", bearer, "bad sk-live-SECRET1234 / sk-live-SECRET1234", "bad [redacted] / [redacted]"},
      {"other headers stay", bearer, "sk-not-a-key-header", "sk-not-a-key-header"},
      {"cut off at the end", bearer, "key sk-live-SEC", "key [redacted]"},
      {"a short tail is ordinary text", bearer, "ends with sk-li", "ends with sk-li"},
      {"the key header of the other wire", anthropic, "{\"key\":\"ant-SECRET-5678\"}", "{\"key\":\"[redacted]\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutKeys(c.text, c.request), c.want) << c.name;
  const HttpRequest short_key{.Headers = {{"Authorization", "Bearer abc"}}};
  EXPECT_EQ(WithoutKeys("abc abc", short_key), "abc abc");
  const HttpRequest odd_key{.Headers = {{"Authorization", "Bearer redacted"}}};  // inside its own blank
  EXPECT_EQ(WithoutKeys("redacted", odd_key), "[redacted]");
}

// A peer that sends response headers without end is cut off at a bound, long before the
// header time-out, instead of filling the memory.
TEST(HttpClient, EndlessResponseHeadersAreCutOff) {
  int port = 0;
  int fd = testing::ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::atomic<size_t> sent{0};
  std::jthread server([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!recv(c, buf, sizeof buf, 0);
    std::string lines = "HTTP/1.1 200 OK\r\n";
    while (lines.size() < 64 * 1024) lines += "X-Filler: " + std::string(40, 'b') + "\r\n";
    while (sent < (size_t{64} << 20)) {
      ssize_t n = send(c, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(c);
  });
  auto client = NewClientWithSelector(nullptr, {.ResponseHeaderTimeout = 60s});
  auto resp = client->Do(Context::Background(), {.URL = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp.ok());
  EXPECT_LT(sent.load(), size_t{64} << 20) << resp.error().Text();
  server.join();
  close(fd);
}

}  // namespace
}  // namespace vusk::netclient
