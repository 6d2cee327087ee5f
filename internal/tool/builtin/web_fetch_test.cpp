/*
 * Tests the web fetch tool end to end against loopback servers that play both the public web and
 * the private network. A guard with a made-up resolver and a single exempted port decides which of
 * the two servers may be reached, and tests check the returned text as well as that the forbidden
 * server counted no request. A small proxy records what it was asked for, which shows whether
 * names were checked before it was contacted. Other tests cover redirects, body limits, charsets,
 * cancellation and arguments.
 */
#include "internal/tool/builtin/web_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/fileutil/encoding/encoding.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;

// A proxy on 127.0.0.1 speaking HTTP CONNECT and SOCKS5: it records each request and tunnels to
// 127.0.0.1 at the requested port, whatever host was named, as a proxy that resolves names
// itself would reach a loopback service.
class ConnectProxy {
 public:
  ConnectProxy() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  ~ConnectProxy() {
    // The acceptor is joined first because it is the thread that adds to workers_; clearing the
    // vector while it still ran would be a data race. Destroying each jthread then requests its
    // stop and joins it, and the listening socket is closed once no thread polls it.
    acceptor_.request_stop();
    acceptor_.join();
    workers_.clear();  // joins
    close(listen_fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The header blocks of the CONNECT requests.
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Each connection gets its own thread, so a tunnel that stays open does not keep the next
      // client waiting. The thread object remains in the vector until the destructor, finished or
      // not.
      if (c >= 0) workers_.emplace_back([this, c](std::stop_token ws) { Serve(ws, c); });
    }
  }
  // Reads exactly `n` bytes; false when the client went away.
  static bool ReadN(int fd, unsigned char* out, size_t n) {
    while (n > 0) {
      ssize_t got = recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // SOCKS5 without authentication; records "socks <host>:<port>" with the host as sent.
  bool SocksHandshake(int client, std::string& line, int& port) {
    // Large enough for the longest read: the 2-byte greeting head followed by up to 255 method
    // codes needs 257 bytes, and a host name has at most 255.
    unsigned char b[262];
    if (!ReadN(client, b, 2) || !ReadN(client, b + 2, b[1])) return false;
    const unsigned char no_auth[] = {5, 0};
    send(client, no_auth, 2, MSG_NOSIGNAL);
    if (!ReadN(client, b, 4)) return false;
    std::string host;
    // The fourth byte of the request is the address type: 1 is followed by four IPv4 bytes, 3 by a
    // length byte and a name. Recording either as sent lets a test see whether the client gave an
    // address or left the name to the proxy. Other types, IPv6 among them, end the handshake.
    if (b[3] == 1) {
      if (!ReadN(client, b, 4)) return false;
      host = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
             "." + std::to_string(b[3]);
    } else if (b[3] == 3) {
      if (!ReadN(client, b, 1)) return false;
      size_t len = b[0];
      if (!ReadN(client, b, len)) return false;
      host.assign(reinterpret_cast<char*>(b), len);
    } else {
      return false;
    }
    if (!ReadN(client, b, 2)) return false;
    // The port comes in network byte order: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    port = b[0] << 8 | b[1];
    line = "socks " + host + ":" + std::to_string(port);
    return true;
  }
  void Serve(std::stop_token st, int client) {
    std::string head, line;
    char buf[4096];
    int port = 0;
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so whichever branch follows reads its protocol from
    // the start. A SOCKS5 greeting begins with the version byte 5, an HTTP request with a letter.
    if (recv(client, &first, 1, MSG_PEEK) != 1) {
      close(client);
      return;
    }
    const bool socks = first == 5;
    if (socks) {
      if (!SocksHandshake(client, line, port)) {
        close(client);
        return;
      }
    } else {
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          close(client);
          return;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      line = head.substr(0, head.find("\r\n"));
      port = std::atoi(line.substr(line.rfind(':', line.rfind(' ')) + 1).c_str());
    }
    {
      // Recorded before the onward connection is tried, so a request that ends in a 502 is seen
      // too. heads_ gets entries for HTTP requests only, so its indices can differ from those of
      // seen_.
      std::lock_guard lock(mu_);
      seen_.push_back(line);
      if (!socks) heads_.push_back(head);
    }
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // An HTTP method other than CONNECT gets the same 502 as a target that cannot be reached. A
    // SOCKS client gets no reply and sees the connection close.
    if ((!socks && line.rfind("CONNECT ", 0) != 0) ||
        connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      if (!socks) send(client, kBad, sizeof kBad - 1, MSG_NOSIGNAL);
      close(up);
      close(client);
      return;
    }
    if (socks) {
      // Success reply: version 5, status 0, a reserved byte, address type 1, then four address and
      // two port bytes left at zero.
      const unsigned char ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      send(client, ok, sizeof ok, MSG_NOSIGNAL);
    } else {
      const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      send(client, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    while (!st.stop_requested()) {
      if (poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or an error also sets revents, so it leads to recv, which hands over what is
        // still queued and then returns 0 or less.
        if (fds[i].revents == 0) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        // fds[1 - i] is the opposite end. The tunnel ends when one side closes, or when a send
        // takes fewer bytes than were read, because the rest would be lost.
        done = n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) break;
    }
    close(up);
    close(client);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards seen_, heads_
  std::vector<std::string> seen_;
  std::vector<std::string> heads_;
  std::vector<std::jthread> workers_;  // touched by the acceptor, then by the destructor
  std::jthread acceptor_;
};

IPAddr Ip(const char* text) { return *ParseIP(text); }

// Names of the tests' own "internet": public.test is the fake site (the one exempted
// loopback port), evil.test and mixed.test point inward.
struct Net {
  HttpTestServer site;      // reachable: the exempted port
  HttpTestServer internal;  // a service of the user's machine: never reachable
  FetchGuard Guard() const {
    FetchGuard g;
    g.resolve = [](const std::string& host) -> Result<std::vector<IPAddr>> {
      if (host == "public.test" || host == "evil.test") return std::vector<IPAddr>{Ip("127.0.0.1")};
      if (host == "mixed.test") return std::vector<IPAddr>{Ip("93.184.216.34"), Ip("10.1.2.3")};
      return SystemResolve(host);
    };
    const int port = site.Port();
    g.allow = [port](const IPAddr& ip, int p) { return ip == Ip("127.0.0.1") && p == port; };
    return g;
  }
  std::string Site(const std::string& path) const {
    return "http://public.test:" + std::to_string(site.Port()) + path;
  }
  std::string Evil(const std::string& path) const {
    return "http://evil.test:" + std::to_string(internal.Port()) + path;
  }
};

netclient::ProxySpec Direct() { return netclient::ProxySpec{.Mode = "off"}; }

netclient::ProxySpec ViaProxy(const std::string& url) {
  return netclient::ProxySpec{.Mode = "custom", .URL = url};
}

tool::CallResult Fetch(const tool::ToolPtr& t, const std::string& url) {
  return t->Execute(tool::CallContext{}, json::Write(json::Value{{"url", url}}).value());
}

TEST(BlockedFetchIP, Ranges) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},   {"10.0.0.1", true},
      {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},   {"169.254.169.254", true}, {"0.0.0.0", true},
      {"0.1.2.3", true},       {"100.64.0.1", true},     {"100.127.255.255", true},
      {"100.128.0.1", false},  {"224.0.0.251", true},    {"239.1.1.1", true},
      {"8.8.8.8", false},      {"93.184.216.34", false}, {"::1", true},
      {"::", true},            {"fc00::1", true},        {"fd12:3456::1", true},
      {"fe80::1", true},       {"ff02::1", true},        {"ff05::2", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", true}, {"64:ff9b::7f00:1", true},
      {"64:ff9b:1::a00:1", true}, {"2002:7f00:1::1", true}, {"2606:4700::1111", false},
      {"::127.0.0.1", true},   {"::a00:1", true},        {"fec0::1", true},
      {"255.255.255.255", true}, {"240.0.0.1", true},
      // Proxies with made-up answers hand out these for every outside name.
      {"198.18.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(blockedFetchIP(*ip), c.blocked);
  }
}

TEST(WebFetch, RefusesInwardAddressesDirectly) {
  Net net;
  net.internal.On("GET", "/secret", HttpResponse::Text("internal secret"));
  const tool::ToolPtr t = MakeWebFetchWithGuard(Direct(), net.Guard());
  const std::string ip_url = "http://127.0.0.1:" + std::to_string(net.internal.Port()) + "/secret";
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {net.Evil("/secret"), "refusing to fetch internal address evil.test (resolves to 127.0.0.1)"},
      {ip_url, "refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"},
      {"http://mixed.test/", "refusing to fetch internal address mixed.test (resolves to 10.1.2.3)"},
      {"http://[::1]:" + std::to_string(net.internal.Port()) + "/",
       "refusing to fetch internal address ::1 (resolves to ::1)"},
      {"http://0.0.0.0:" + std::to_string(net.internal.Port()) + "/",
       "refusing to fetch internal address 0.0.0.0 (resolves to 0.0.0.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    tool::CallResult r = Fetch(t, c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Text(), "fetch " + c.url + ": " + c.want);
  }
  // A refusal after the request would give the same message, so it takes the count to show that
  // none was sent.
  EXPECT_EQ(net.internal.RequestCount(), 0u);
}

TEST(WebFetch, ProductToolHasNoExemptions) {
  HttpTestServer site;
  site.On("GET", "/", HttpResponse::Text("hello"));
  // Built without a test guard, so no port is exempted: the same kind of loopback server that
  // other tests fetch from is refused here, by number and by name.
  const tool::ToolPtr t = MakeWebFetch(Direct());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "http://" + host + ":" + std::to_string(site.Port()) + "/";
    tool::CallResult r = Fetch(t, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.Err->Text().find("refusing to fetch internal address " + host), std::string::npos)
        << r.Err->Text();
  }
  EXPECT_EQ(site.RequestCount(), 0u);
}

TEST(WebFetch, NameResolvingInwardIsRefusedThroughAProxy) {
  Net net;
  net.internal.On("GET", "/secret", HttpResponse::Text("internal secret"));
  net.site.On("GET", "/page", HttpResponse::Text("public page"));
  ConnectProxy proxy;
  const tool::ToolPtr t = MakeWebFetchWithGuard(
      ViaProxy("http://127.0.0.1:" + std::to_string(proxy.Port())), net.Guard());

  tool::CallResult refused = Fetch(t, net.Evil("/secret"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.Err->Text(), "fetch " + net.Evil("/secret") +
                                     ": refusing to fetch internal address evil.test (resolves "
                                     "to 127.0.0.1)");
  const std::string literal = "http://10.0.0.7:80/";
  tool::CallResult literal_refused = Fetch(t, literal);
  ASSERT_FALSE(literal_refused.ok());
  EXPECT_EQ(literal_refused.Err->Text(),
            "fetch " + literal + ": refusing to fetch internal address 10.0.0.7 (resolves to 10.0.0.7)");
  // This proxy would tunnel to loopback whatever name it got, so the refusals above have to happen
  // before it is contacted.
  EXPECT_TRUE(proxy.Seen().empty()) << "the proxy was contacted";
  EXPECT_EQ(net.internal.RequestCount(), 0u);

  // An allowed name reaches the proxy as the checked address, never as a name to resolve.
  tool::CallResult ok = Fetch(t, net.Site("/page"));
  ASSERT_TRUE(ok.ok()) << ok.Err->Text();
  EXPECT_NE(ok.Text.find("public page"), std::string::npos);
  const std::string target = "127.0.0.1:" + std::to_string(net.site.Port());
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"CONNECT " + target + " HTTP/1.1"});

  // Credentials of the proxy URL go along as basic proxy authorisation.
  const tool::ToolPtr authed = MakeWebFetchWithGuard(
      ViaProxy("http://u:p@127.0.0.1:" + std::to_string(proxy.Port())), net.Guard());
  ASSERT_TRUE(Fetch(authed, net.Site("/page")).ok());
  // The first entry belongs to the fetch without credentials above, so the one to look at is index
  // 1.
  ASSERT_EQ(proxy.Heads().size(), 2u);
  EXPECT_NE(proxy.Heads()[1].find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos)
      << proxy.Heads()[1];
}

// A bypass list inherited by the process does not route a fetch around the configured proxy.
TEST(WebFetch, InheritedNoProxyKeepsTheConfiguredProxy) {
  Net net;
  net.site.On("GET", "/page", HttpResponse::Text("public page"));
  ConnectProxy proxy;
  // Both spellings are set because programs differ in which one they read; "*" conventionally
  // exempts every host from the proxy.
  vusk::testing::EnvOverride upper("NO_PROXY", "*");
  vusk::testing::EnvOverride lower("no_proxy", "*");
  const tool::ToolPtr t = MakeWebFetchWithGuard(
      ViaProxy("http://127.0.0.1:" + std::to_string(proxy.Port())), net.Guard());
  tool::CallResult ok = Fetch(t, net.Site("/page"));
  ASSERT_TRUE(ok.ok()) << ok.Err->Text();
  // The page could also be fetched without the proxy, so success alone proves nothing; the
  // recorded request does.
  EXPECT_EQ(proxy.Seen().size(), 1u);
}

TEST(WebFetch, SocksProxyGetsTheCheckedAddress) {
  Net net;
  net.internal.On("GET", "/secret", HttpResponse::Text("internal secret"));
  net.site.On("GET", "/page", HttpResponse::Text("via socks"));
  ConnectProxy proxy;
  // By common convention socks5 lets the client resolve the name and socks5h leaves that to the
  // proxy. Here both have to send the checked address, so the two recorded lines below are equal.
  for (const char* scheme : {"socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    const tool::ToolPtr t = MakeWebFetchWithGuard(
        ViaProxy(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.Port())),
        net.Guard());
    EXPECT_FALSE(Fetch(t, net.Evil("/secret")).ok());
    tool::CallResult ok = Fetch(t, net.Site("/page"));
    ASSERT_TRUE(ok.ok()) << ok.Err->Text();
    EXPECT_NE(ok.Text.find("via socks"), std::string::npos);
  }
  const std::string target = "socks 127.0.0.1:" + std::to_string(net.site.Port());
  // The refused fetches leave no line: two schemes, two allowed fetches, two entries.
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{target, target}));
  EXPECT_EQ(net.internal.RequestCount(), 0u);
}

TEST(WebFetch, ProxyFailures) {
  Net net;
  ConnectProxy proxy;
  const std::string url = net.Site("/gone");
  net.site.Stop();  // the tunnel's far end is closed: the proxy answers 502
  const tool::ToolPtr t = MakeWebFetchWithGuard(
      ViaProxy("http://127.0.0.1:" + std::to_string(proxy.Port())), net.Guard());
  tool::CallResult bad_gateway = Fetch(t, url);
  ASSERT_FALSE(bad_gateway.ok());
  EXPECT_EQ(bad_gateway.Err->Text(), "fetch " + url + ": proxy CONNECT failed: 502 Bad Gateway");

  // A proxy nobody listens on: the port of a socket that was bound and closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  close(fd);
  const tool::ToolPtr nobody =
      MakeWebFetchWithGuard(ViaProxy("http://127.0.0.1:" + port), net.Guard());
  tool::CallResult refused = Fetch(nobody, url);
  ASSERT_FALSE(refused.ok());
  const std::string want = "fetch " + url + ": connect to proxy 127.0.0.1:" + port + ": ";
  EXPECT_EQ(refused.Err->Text().substr(0, want.size()), want) << refused.Err->Text();
}

TEST(WebFetch, RedirectsAreCheckedAtEveryHop) {
  Net net;
  net.internal.On("GET", "/x", HttpResponse::Text("internal"));
  auto redirect = [](std::string to, int status = 302) {
    HttpResponse r = HttpResponse::Text("", status);
    r.headers = {{"Location", std::move(to)}};
    return r;
  };
  net.site.On("GET", "/to-evil", redirect(net.Evil("/x")));
  // A Location without scheme and host is resolved against the address that sent it.
  net.site.On("GET", "/to-final", redirect("/final", 301));
  net.site.On("GET", "/final", HttpResponse::Text("arrived"));
  // Routes /hop0 to /hop10 give eleven redirects in a row, one more than the limit of 10. /hop11
  // has no route, so following too far would end in another result than the expected error.
  for (int i = 0; i < 11; ++i) {
    net.site.On("GET", "/hop" + std::to_string(i), redirect("/hop" + std::to_string(i + 1), 307));
  }
  const tool::ToolPtr t = MakeWebFetchWithGuard(Direct(), net.Guard());

  tool::CallResult refused = Fetch(t, net.Site("/to-evil"));
  ASSERT_FALSE(refused.ok());
  // The message starts with the address first asked for and names the host of the refused hop.
  EXPECT_EQ(refused.Err->Text(), "fetch " + net.Site("/to-evil") +
                                     ": refusing to fetch internal address evil.test (resolves "
                                     "to 127.0.0.1)");
  EXPECT_EQ(net.internal.RequestCount(), 0u);

  tool::CallResult followed = Fetch(t, net.Site("/to-final"));
  ASSERT_TRUE(followed.ok()) << followed.Err->Text();
  EXPECT_EQ(followed.Text, "status 200 OK · text/plain · 7 bytes\n\narrived");
  // The list covers each request so far, the one made after the redirect included, so the headers
  // have to be sent again on a later hop.
  for (const auto& req : net.site.Requests()) {
    EXPECT_EQ(req.Header("User-Agent"), "vusk-web-fetch/1.0");
    EXPECT_EQ(req.Header("Accept"), "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  }

  tool::CallResult looped = Fetch(t, net.Site("/hop0"));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.Err->Text(), "fetch " + net.Site("/hop0") + ": stopped after 10 redirects");

  // Every hop meets the address guard and the follower's rules: the metadata service, a
  // private address, loopback by number and a scheme other than http(s) are refused.
  struct Refusal {
    std::string to, want;
  };
  const Refusal refusals[] = {
      {"http://169.254.169.254/latest/meta-data/", "refusing to fetch internal address 169.254.169.254"},
      {"http://10.0.0.1:8080/admin", "refusing to fetch internal address 10.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(net.internal.Port()) + "/x", "refusing to fetch internal address 127.0.0.1"},
      {"http://[::1]:" + std::to_string(net.internal.Port()) + "/x", "refusing to fetch internal address ::1"},
      {"ftp://public.test/x", "refused: scheme \"ftp\""},
  };
  for (size_t i = 0; i < std::size(refusals); ++i) {
    SCOPED_TRACE(refusals[i].to);
    const std::string path = "/refused" + std::to_string(i);
    net.site.On("GET", path, redirect(refusals[i].to));
    tool::CallResult r = Fetch(t, net.Site(path));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.Err->Text().find(refusals[i].want), std::string::npos) << r.Err->Text();
  }
  EXPECT_EQ(net.internal.RequestCount(), 0u);
}

TEST(WebFetch, BodiesAndHeaders) {
  Net net;
  auto typed = [](std::string body, std::string type, int status = 200) {
    HttpResponse r = HttpResponse::Text(std::move(body), status);
    r.content_type = std::move(type);
    return r;
  };
  // Traced through htmlToText: the spaces after the heading and the run of line ends shrink to one
  // blank line, "&amp;lt;" is decoded once and stays "&lt;", and "&nbsp;" becomes a space. Execute
  // then trims the newline left between head and body.
  const std::string html =
      "<!DOCTYPE html><html><head><style>p{}</style><script>var a=1;</script></head>\n"
      "<body><!-- note --><h1>标题</h1>  \n\n\n<p>A &amp;lt; B &amp; C&nbsp;D</p></body></html>";
  net.site.On("GET", "/html", typed(html, "text/html; charset=utf-8"));
  // The header says text/plain, but the body begins like HTML: it is reduced, and the status line
  // still shows the declared type. The 23 bytes count the markup too.
  net.site.On("GET", "/sniffed", typed("<!DOCTYPE html><p>x</p>", "text/plain"));
  net.site.On("GET", "/json", typed("  {\"a\":\"<b>\"}\n", "application/json"));
  net.site.On("GET", "/missing", typed("no such page", "text/plain", 404));
  net.site.On("GET", "/empty", typed("", "text/plain", 204));
  // 3 << 20 is three times the read limit; the result holds exactly 1,048,576 bytes of the body
  // and reports that number, not the original length.
  net.site.On("GET", "/big", typed(std::string(3 << 20, 'a'), "text/plain"));
  const tool::ToolPtr t = MakeWebFetchWithGuard(Direct(), net.Guard());
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/html", "status 200 OK · text/html · " + std::to_string(html.size()) +
                    " bytes\n\n标题\n\nA &lt; B & C D"},
      {"/sniffed", "status 200 OK · text/plain · 23 bytes\n\nx"},
      {"/json", "status 200 OK · application/json · 14 bytes\n\n{\"a\":\"<b>\"}"},
      {"/missing", "status 404 Not Found · text/plain · 12 bytes\n\nno such page"},
      {"/empty", "(empty body — status 204 No Content)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tool::CallResult r = Fetch(t, net.Site(c.path));
    ASSERT_TRUE(r.ok()) << r.Err->Text();
    EXPECT_EQ(r.Text, c.want);
  }
  tool::CallResult big = Fetch(t, net.Site("/big"));
  ASSERT_TRUE(big.ok()) << big.Err->Text();
  const std::string head = "status 200 OK · text/plain · 1048576 bytes\n\n";
  EXPECT_EQ(big.Text.substr(0, head.size()), head);
  EXPECT_EQ(big.Text.size(), head.size() + 1048576u);
}

// Chinese court and government pages often come in GBK or GB2312: they are decoded by the
// charset they declare before the reduction, and the reduction steps over bytes it cannot read.
TEST(WebFetch, ChinesePagesInTheirDeclaredCharset) {
  // The first <meta> tag names no charset, so the search has to go on to the one put in place of
  // %META%. Chinese text also stands in a script, in attributes and in a comment, none of which
  // may remain.
  const std::string page =
      "<html><head><meta name=\"description\" content=\"最高人民法院公告\">%META%"
      "<script>var t = \"法院\"; track();</script></head>\n"
      "<body><p title=\"标题\">第一条 为了保护民事主体的合法权益</p><!-- 注释 --></body></html>";
  auto with_meta = [&](const std::string& meta) {
    std::string out = page;
    out.replace(out.find("%META%"), 6, meta);
    return out;
  };
  const std::string want = "第一条 为了保护民事主体的合法权益";
  struct Case {
    const char* name;
    std::string meta;
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {
      {"header gbk", "", "text/html; charset=GBK", want},
      {"header gb2312 quoted", "", "text/html; charset=\"gb2312\"", want},
      {"meta charset", "<meta charset=\"gb18030\">", "text/html", want},
      {"meta http-equiv", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">",
       "text/html", want},
      // Undeclared: the bytes stay as they are, but tags, scripts and comments still go.
      {"undeclared", "", "text/html", encoding::Encode(want, encoding::Kind::GB18030)},
  };
  for (const Case& c : cases) {
    // One encoder serves every row, because the characters used here have the same bytes in GBK
    // and GB2312 as in GB18030.
    const std::string body = encoding::Encode(with_meta(c.meta), encoding::Kind::GB18030);
    // The leading newline is the one between </head> and <body>; htmlToText does not trim.
    EXPECT_EQ(htmlToText(decodeHTMLBody(body, c.content_type)), "\n" + c.want) << c.name;
  }
  // A UTF-8 page is left as it is.
  EXPECT_EQ(htmlToText(decodeHTMLBody(with_meta(""), "text/html; charset=utf-8")), "\n" + want);

  Net net;
  HttpResponse gbk = HttpResponse::Text(encoding::Encode(with_meta(""), encoding::Kind::GB18030));
  gbk.content_type = "text/html; charset=gbk";
  net.site.On("GET", "/gbk", gbk);
  tool::CallResult r = Fetch(MakeWebFetchWithGuard(Direct(), net.Guard()), net.Site("/gbk"));
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Text.substr(r.Text.size() - want.size()), want);
}

TEST(WebFetch, CancellingTheCallEndsTheRequest) {
  Net net;
  vusk::testing::StreamedResponse stalled;
  // Without the cancel, the tool's 15-second limit would end the fetch long before this answer
  // came.
  stalled.stall_before = std::chrono::seconds(60);
  net.site.On("GET", "/slow", stalled);
  const tool::ToolPtr t = MakeWebFetchWithGuard(Direct(), net.Guard());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&net, cancel = cancel] {
    // Waits until the server has the request, so the cancellation hits a fetch in progress and not
    // one that has yet to start.
    net.site.WaitForRequests(1, std::chrono::seconds(30));
    cancel();
  });
  tool::CallContext call;
  call.ctx = ctx;
  tool::CallResult r = t->Execute(call, json::Write(json::Value{{"url", net.Site("/slow")}}).value());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Err->Has(kCanceledCode)) << r.Err->Text();
  EXPECT_EQ(r.Err->Text().rfind("fetch " + net.Site("/slow") + ": ", 0), 0u);
}

TEST(WebFetch, ArgumentErrors) {
  Net net;
  net.site.On("GET", "/", HttpResponse::Text("upper"));
  const tool::ToolPtr t = MakeWebFetchWithGuard(Direct(), net.Guard());
  struct Case {
    std::string args;
    std::string want;
  };
  // A missing url and an empty one give the same message, and a wrong type is reported apart from
  // both. Here want is a prefix, so the detail after "invalid args: " stays open.
  const Case cases[] = {
      {R"({"url":""})", "url is required"},
      {R"({})", "url is required"},
      {R"({"url":"ftp://example.com/x"})", "url must be an absolute http(s) address"},
      {R"({"url":"/relative"})", "url must be an absolute http(s) address"},
      {R"({"url":7})", "invalid args: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tool::CallResult r = t->Execute(tool::CallContext{}, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Text().substr(0, c.want.size()), c.want);
  }
  tool::CallResult upper = Fetch(t, "HTTP://public.test:" + std::to_string(net.site.Port()) + "/");
  ASSERT_TRUE(upper.ok()) << upper.Err->Text();
  EXPECT_NE(upper.Text.find("upper"), std::string::npos);
}

}  // namespace
}  // namespace vusk::builtin
