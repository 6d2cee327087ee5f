#include "desktop/research/pkulaw_http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const Context* ctx = nullptr;
  const builtin::FetchGuard* guard = nullptr;
  builtin::IPAddr dial;
  bool refused = false;
  size_t max_body = 0;
  std::string body;
  bool over = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->over = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The socket goes only to the address chosen for this attempt, and only when the rule admits it.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  const auto endpoint = builtin::SocketAddressEndpoint(&addr->addr);
  if (!endpoint) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  const builtin::IPAddr& ip = endpoint->ip;
  const int port = endpoint->port;
  if (!(ip == t->dial) || !builtin::AddressAllowed(*t->guard, ip, port)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string HostPort(const builtin::IPAddr& ip, int port) {
  return ip.v6 ? fmt::format("[{}]:{}", ip.String(), port)
               : fmt::format("{}:{}", ip.String(), port);
}

Result<PkulawGetReply> GetAt(const Context& ctx, const PkulawHttpClient& client,
                             const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             size_t max_body, const builtin::IPAddr& ip, int port,
                             Clock::time_point deadline, bool& dial_failed) {
  dial_failed = false;
  Transfer t{.ctx = &ctx, .guard = &client.guard, .dial = ip, .max_body = max_body};
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("curl_easy_init failed");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> list, connect_to;
  auto add = [](std::unique_ptr<curl_slist, CurlDeleter>& l, const std::string& v) {
    l.reset(curl_slist_append(l.release(), v.c_str()));
  };
  for (const auto& [name, value] : headers) add(list, name + ": " + value);
  add(connect_to, "::" + HostPort(ip, port));
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) return Error::New("request timed out");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!client.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.over)) {
    if (status >= 300 && status < 400) return Error::New("PKULaw JWKS redirect rejected");
    return PkulawGetReply{static_cast<int>(status), std::move(t.body), t.over};
  }
  if (t.refused) return Error::New("refused address");
  if (auto err = ctx.Err()) return *err;
  if (rc == CURLE_COULDNT_CONNECT) dial_failed = true;
  return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace

Result<PkulawGetReply> pkulawGet(const Context& ctx, const PkulawHttpClient& client,
                                 const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 size_t max_body) {
  auto parsed = netclient::ParseURL(url);
  if (!parsed.ok()) return Error::Wrap("parse url", parsed.error());
  if (ToLowerASCII(parsed->scheme) != "https" || parsed->host.empty())
    return Error::New("not an https address");
  const int port = std::atoi(netclient::PortOrDefault(*parsed).c_str());
  const Clock::time_point deadline =
      std::min(Clock::now() + client.timeout, ctx.Deadline().value_or(Clock::time_point::max()));
  auto resolved = client.guard.resolve ? client.guard.resolve(parsed->host)
                                       : builtin::SystemResolve(parsed->host);
  if (!resolved.ok()) return Error::Wrap("resolve", resolved.error());
  std::optional<Error> last;
  for (const builtin::IPAddr& ip : *resolved) {
    if (!builtin::AddressAllowed(client.guard, ip, port)) continue;
    bool dial_failed = false;
    auto reply = GetAt(ctx, client, url, headers, max_body, ip, port, deadline, dial_failed);
    if (reply.ok() || !dial_failed) return reply;
    last = reply.error();
  }
  if (!last) return Error::New("no public address");
  return *last;
}

}  // namespace vusk::desktop
