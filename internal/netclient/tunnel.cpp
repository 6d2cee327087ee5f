// libcurl opens the tunnel (CONNECT-only), so that proxy addresses, credentials and SOCKS mean
// what they mean for every other request; the socket is then taken over by the caller.
#include "internal/netclient/tunnel.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/netclient/proxy.h"
#include "internal/netclient/summary.h"
#include "internal/netclient/url.h"

namespace vusk::netclient {
namespace {

using Clock = std::chrono::steady_clock;

// What the header callback saw of the proxy's answer.
struct Answer {
  size_t bytes = 0;
  bool too_long = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  (void)data;
  auto* answer = static_cast<Answer*>(user);
  answer->bytes += size * n;
  if (answer->bytes > kMaxTunnelAnswer) {
    answer->too_long = true;
    return 0;  // ends the transfer
  }
  return size * n;
}

struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

Result<std::optional<std::string>> SocketProxy(const ProxySpec& spec, std::string_view socket_url) {
  ProxySelector select = VUSK_TRY(ProxyFunc(spec));
  if (!select) return std::optional<std::string>();
  // A socket is chosen for as the HTTP request to the same place would be.
  std::string url(socket_url);
  const std::string lower = ToLowerASCII(url.substr(0, 6));
  if (lower.starts_with("wss://")) {
    url = "https://" + url.substr(6);
  } else if (lower.starts_with("ws://")) {
    url = "http://" + url.substr(5);
  }
  return select(url);
}

Result<Tunnel> OpenTunnel(const Context& ctx, const std::string& proxy, const std::string& host,
                          const std::string& port, Clock::time_point until) {
  const std::string shown = redactURL(proxy);
  const std::string target = HostPort(host, port);
  {
    auto parsed = ParseURL(proxy);
    if (parsed.ok() && parsed->scheme == "https") {
      return Error::New(fmt::format("事件连接不能经 https 代理 {} 建立：请在网络设置中改用 http 或 socks5 代理", shown));
    }
  }
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Handles h;
  if (h.multi == nullptr || h.easy == nullptr) return Error::New("proxy tunnel: out of memory");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Answer answer;
  const std::string url = "http://" + target + "/";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return Error::New(fmt::format("经代理 {} 连接 {} 超时", shown, target));
  curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h.easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h.easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &answer);
  // The bots' sockets live for hours; a silent peer must not hold a dead connection.
  curl_easy_setopt(h.easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h.easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h.easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_multi_add_handle(h.multi, h.easy);
  h.added = true;

  CURLcode rc = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    curl_multi_perform(h.multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.Done()) return *ctx.Err();
    const auto now = Clock::now();
    if (now >= until) return Error::New(fmt::format("经代理 {} 连接 {} 超时", shown, target));
    // Short polls, so that the context's end is seen soon.
    const auto wait = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()), nullptr);
  }

  if (answer.too_long) return Error::New(fmt::format("代理 {} 的应答过长（超过 {} KiB），连接已放弃", shown, kMaxTunnelAnswer / 1024));
  if (rc != CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h.easy, CURLINFO_HTTP_CONNECTCODE, &code);
    if (code == 407) {
      return Error::New(fmt::format("代理 {} 要求身份验证（HTTP 407）：请检查网络设置中的代理用户名和密码", shown));
    }
    if (code != 0) return Error::New(fmt::format("代理 {} 拒绝连接 {}（HTTP {}）", shown, target, code));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::New(fmt::format("经代理 {} 连接 {} 超时", shown, target));
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error::New(fmt::format("经代理 {} 连接 {} 失败：{}", shown, target, why));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h.easy, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return Error::New(fmt::format("经代理 {} 连接 {} 失败：没有得到连接", shown, target));
  }
  // Our own descriptor: libcurl closes its one with the handles.
  const int fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::New(fmt::format("经代理 {} 连接 {} 失败：{}", shown, target, std::strerror(errno)));
  // An ordinary blocking socket, as a fresh one is; libcurl left it non-blocking.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6;
  return Tunnel{.fd = fd, .ipv6 = v6};
}

}  // namespace vusk::netclient
