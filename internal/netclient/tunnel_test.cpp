#include "internal/netclient/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "internal/netclient/test_proxies.h"
#include "tests/support/temp_dir.h"

namespace vusk::netclient {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::TinyProxy;

// A server on 127.0.0.1 that answers each connection with `answer` (then keeps it open until
// the test ends, or, with `echo`, sends back what it reads).
class RawServer {
 public:
  explicit RawServer(std::string answer, bool echo = false) : answer_(std::move(answer)), echo_(echo) {
    fd_ = testing::ListenOnLoopback(port_);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        clients_.push_back(c);
        workers_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    workers_.clear();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve(int c) {
    char buf[4096];
    if (echo_) {
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      return;
    }
    ::recv(c, buf, sizeof buf, 0);
    for (size_t at = 0; at < answer_.size();) {
      ssize_t n = ::send(c, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }
  std::string answer_;
  bool echo_;
  int fd_ = -1, port_ = 0;
  std::vector<int> clients_;  // accept thread only, until the destructor joined it
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

std::string Echo(int fd, std::string_view text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got(text.size(), '\0');
  size_t at = 0;
  while (at < got.size()) {
    ssize_t n = ::recv(fd, got.data() + at, got.size() - at, 0);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  got.resize(at);
  return got;
}

TEST(SocketProxy, ChosenAsTheRequestToTheSamePlaceWouldBe) {
  vusk::testing::EnvOverride a("HTTP_PROXY", "plain.proxy:3128");
  vusk::testing::EnvOverride b("HTTPS_PROXY", "http://tls.proxy:8080");
  vusk::testing::EnvOverride c("NO_PROXY", "skip.test");
  vusk::testing::EnvOverride d("http_proxy", std::nullopt);
  vusk::testing::EnvOverride e("https_proxy", std::nullopt);
  vusk::testing::EnvOverride f("no_proxy", std::nullopt);
  const ProxySpec custom{.Mode = "custom", .NoProxy = "corp.test", .Server = "p.firm", .Port = 3128,
                         .Username = "alice", .Password = "pw"};
  struct Case {
    ProxySpec spec;
    std::string url, want;
  } cases[] = {
      {custom, "wss://api.sgroup.qq.com/websocket", "http://alice:pw@p.firm:3128"},
      {custom, "WS://stream.example.test:8080/ws?x=1", "http://alice:pw@p.firm:3128"},
      {custom, "wss://localhost:9/ws", "direct"},
      {custom, "wss://127.0.0.1:9/ws", "direct"},
      {custom, "wss://gw.corp.test/ws", "direct"},
      {{.Mode = "env"}, "wss://a.test/ws", "http://tls.proxy:8080"},
      {{.Mode = "env"}, "ws://a.test/ws", "http://plain.proxy:3128"},
      {{.Mode = "env"}, "wss://x.skip.test/ws", "direct"},
      {{.Mode = "off"}, "wss://a.test/ws", "direct"},
  };
  for (const Case& k : cases) {
    auto got = SocketProxy(k.spec, k.url);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->value_or("direct"), k.want) << k.url;
  }
  EXPECT_FALSE(SocketProxy({.Mode = "custom", .Server = "p"}, "wss://a.test/").ok());
}

TEST(Tunnel, CarriesBytesThroughHttpAndSocksProxies) {
  RawServer echo("", true);
  const std::string port = std::to_string(echo.Port());
  TinyProxy http(TinyProxy::Kind::kHttp);
  http.RequireAuthorization("Basic YWxpY2U6cHctUzNjcmV0");  // alice:pw-S3cret
  TinyProxy socks(TinyProxy::Kind::kSocks5);
  const std::string proxies[] = {"http://alice:pw-S3cret@127.0.0.1:" + std::to_string(http.Port()),
                                 "socks5h://127.0.0.1:" + std::to_string(socks.Port())};
  for (const std::string& proxy : proxies) {
    // The made-up host is reached only because the proxy "resolves" it.
    auto t = OpenTunnel(Context::Background(), proxy, "gateway.firm.test", port, Clock::now() + 5s);
    ASSERT_TRUE(t.ok()) << proxy << ": " << t.error().Text();
    EXPECT_FALSE(t->ipv6);
    EXPECT_EQ(Echo(t->fd, "帧"), "帧");
    ::close(t->fd);
  }
  EXPECT_EQ(http.Seen(), std::vector<std::string>{"CONNECT gateway.firm.test:" + port + " HTTP/1.1"});
  EXPECT_EQ(socks.Seen(), std::vector<std::string>{"gateway.firm.test:" + port});
}

TEST(Tunnel, RefusalsAreNamedWithoutThePassword) {
  TinyProxy auth(TinyProxy::Kind::kHttp);
  auth.RequireAuthorization("Basic YWxpY2U6cHctUzNjcmV0");
  RawServer forbidden("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  std::string flood = "HTTP/1.1 200 Connection established\r\n";
  while (flood.size() < 64 * 1024) flood += "X-Filler: " + std::string(100, 'a') + "\r\n";
  RawServer chatty(flood);
  RawServer stalled("");  // reads the CONNECT and never answers
  auto at = [](int port, std::string_view user = "alice:wrong-PW9") {
    return "http://" + std::string(user) + "@127.0.0.1:" + std::to_string(port);
  };
  struct Case {
    std::string proxy, want;
  } cases[] = {
      {at(auth.Port()), "代理 http://alice@127.0.0.1:" + std::to_string(auth.Port()) + " 要求身份验证（HTTP 407）"},
      {at(forbidden.Port()), "代理 http://alice@127.0.0.1:" + std::to_string(forbidden.Port()) +
                                 " 拒绝连接 gw.firm.test:443（HTTP 403）"},
      {at(chatty.Port()), "的应答过长（超过 16 KiB）"},
      {at(stalled.Port()), "连接 gw.firm.test:443 超时"},
      {"https://alice:wrong-PW9@127.0.0.1:1", "不能经 https 代理 https://alice@127.0.0.1:1 建立"},
  };
  for (const Case& k : cases) {
    const auto start = Clock::now();
    auto t = OpenTunnel(Context::Background(), k.proxy, "gw.firm.test", "443", start + 1500ms);
    ASSERT_FALSE(t.ok()) << k.proxy;
    EXPECT_NE(t.error().Text().find(k.want), std::string::npos) << t.error().Text();
    EXPECT_EQ(t.error().Text().find("wrong-PW9"), std::string::npos) << t.error().Text();
    EXPECT_LT(Clock::now() - start, 3s) << k.proxy;
  }
}

TEST(Tunnel, EndsWithItsContext) {
  RawServer stalled("");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread later([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = Clock::now();
  auto t = OpenTunnel(ctx, "http://127.0.0.1:" + std::to_string(stalled.Port()), "gw.firm.test", "443", start + 30s);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(ctx.Done());
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace vusk::netclient
