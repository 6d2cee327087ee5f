/*
 * Performs an HTTP GET in single hops, each with a new libcurl handle pinned to an address
 * resolved and checked beforehand. GuardedGet picks a proxy for the current URL, runs FetchHop,
 * and either returns the answer or checks the redirect target and loops. In FetchHop one Transfer
 * on the stack is the state shared with the callbacks: they fill in the answer, enforce the body
 * cap, watch for cancellation and check sockets. Once the transfer ends, FetchHop reads that same
 * state to choose between the answer and the most telling error.
 */
#include "internal/tool/builtin/guarded_get.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/proxy.h"
#include "internal/netclient/redirect.h"
#include "internal/netclient/url.h"

namespace vusk::builtin {
namespace {

using Clock = std::chrono::steady_clock;

// Covers two callers: a status line that came without a reason, and a failed CONNECT, where only
// the number is known. An unlisted code gives an empty string, and both callers then leave out the
// separating space.
std::string ReasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// How one hop reaches its target.
enum class Route { kDirect, kTunnel, kSocks };

// The callbacks get this by raw pointer through libcurl's user data, so it has to outlive
// curl_easy_perform. The ctx and guard pointers are borrowed from FetchHop's caller.
struct Transfer {
  const Context* ctx = nullptr;
  const FetchGuard* guard = nullptr;
  Route route = Route::kDirect;
  IPAddr checked;
  int port = 0;
  std::optional<std::string> refused;  // set by the socket check
  GuardedHop hop;
  // Tells a failure while the body was arriving from one before any complete answer; FetchHop uses
  // it to add the "read body: " prefix.
  bool headers_done = false;
  size_t max_body = 0;
};

// libcurl calls this once per header line, line ending included. Returning anything other than
// size * n would make it abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim answer) starts a new header block.
    t->hop = GuardedHop{};
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", so the code is "404" and the reason
    // "Not Found". A line without a space leaves rest empty, and the status becomes 0.
    std::string_view rest = TrimSpace(
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1));
    size_t sp = rest.find(' ');
    std::string code(rest.substr(0, sp));
    std::string reason(sp == std::string_view::npos ? "" : TrimSpace(rest.substr(sp + 1)));
    t->hop.status = std::atoi(code.c_str());
    if (reason.empty()) reason = ReasonPhrase(t->hop.status);
    t->hop.status_text = reason.empty() ? code : code + " " + reason;
    t->headers_done = false;
  } else if (TrimSpace(line).empty()) {
    t->headers_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = ToLowerASCII(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    // Names are lowered first because header names are case-insensitive. If a header is repeated,
    // the first non-empty value stays.
    if (name == "content-type" && t->hop.content_type.empty()) t->hop.content_type = value;
    if (name == "location" && t->hop.location.empty()) t->hop.location = value;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past max_body, so this subtraction cannot wrap. With a cap of 10 and 8
  // bytes held, a chunk of 5 has room for 2: those are kept and capped is set. A body of exactly
  // 10 bytes does not count as capped.
  size_t room = t->max_body - t->hop.body.size();
  if (len > room) {
    t->hop.body.append(data, room);
    t->hop.capped = true;
    return 0;  // ends the transfer; the rest is dropped
  }
  t->hop.body.append(data, len);
  return len;
}

// A nonzero result makes libcurl abort, which is how a cancelled context stops a running transfer.
// FetchHop then reports the context's own error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Every socket this transfer opens is checked again against the guard: directly, only the
// checked address may be dialled; through a proxy, the socket goes to the configured proxy.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->route == Route::kDirect) {
    const auto endpoint = SocketAddressEndpoint(&addr->addr);
    // Read from the address libcurl is about to dial, not from the URL, so the check applies to
    // the real destination.
    if (!endpoint) {
      t->refused = "refusing to connect: unsupported address family";
      return CURL_SOCKET_BAD;
    }
    const IPAddr& ip = endpoint->ip;
    const int port = endpoint->port;
    // The address must be the one FetchHop checked and must still be allowed together with this
    // port. CURL_SOCKET_BAD alone would surface as a general connect error, so the reason is kept
    // in refused.
    if (!(ip == t->checked) || !AddressAllowed(*t->guard, ip, port)) {
      t->refused = fmt::format("refusing to fetch internal address {}", ip.String());
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

std::string HostPort(const IPAddr& ip, int port) {
  return ip.v6 ? fmt::format("[{}]:{}", ip.String(), port)
               : fmt::format("{}:{}", ip.String(), port);
}

// One deleter for both libcurl types; the overload is picked by the pointer's type.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET of `url`, through `proxy` when set, to the address the guard checked.
Result<GuardedHop> FetchHop(const Context& ctx, Clock::time_point deadline, const FetchGuard& guard,
                            const std::string& url, const std::optional<std::string>& proxy,
                            const GuardedGetOptions& options) {
  netclient::ParsedURL target = VUSK_TRY(netclient::ParseURL(url));
  Transfer t;
  t.ctx = &ctx;
  t.guard = &guard;
  t.max_body = options.max_body;
  t.port = std::atoi(netclient::PortOrDefault(target).c_str());
  if (proxy) {
    auto p = netclient::ParseURL(*proxy);
    if (p.ok() && !p->host.empty()) {
      if (p->scheme == "http" || p->scheme == "https") t.route = Route::kTunnel;
      if (p->scheme == "socks5" || p->scheme == "socks5h") t.route = Route::kSocks;
    }
  }
  // The proxy never resolves the target: it is handed the address checked here.
  t.checked = VUSK_TRY(CheckedAddress(guard, target.host, t.port));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("curl_easy_init failed");
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::unique_ptr<curl_slist, CurlDeleter> connect_to;
  auto add = [](std::unique_ptr<curl_slist, CurlDeleter>& list, const std::string& v) {
    // Appending to an empty list returns a new head, so the pointer is released, passed on and
    // taken back.
    list.reset(curl_slist_append(list.release(), v.c_str()));
  };
  add(headers, "User-Agent: " + options.user_agent);
  if (!options.accept.empty()) add(headers, "Accept: " + options.accept);
  // Empty source host and port match whatever name libcurl derives from the URL (an
  // internationalised name included), so this hop can only ever go to the checked address.
  add(connect_to, "::" + HostPort(t.checked, t.port));

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Has to be caught here, because libcurl reads a timeout of 0 as no limit.
  if (remaining.count() <= 0) return Error::New("context deadline exceeded");
  // The URL keeps its host name, so the Host header and the TLS certificate check still use that
  // name while CONNECT_TO sends the connection to the checked address.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // A redirect followed inside libcurl would bypass the per-hop checks in GuardedGet.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // With no connection taken from or left for reuse, the hop has to open its own socket and so
  // passes through OnOpenSocket.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // libcurl decodes before calling OnBody, so max_body then limits the decoded size, not the bytes
  // on the wire.
  if (options.gzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // libcurl stores only the pointer for both lists, so headers and connect_to must stay alive
  // until the transfer is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  // The route is the settings' choice: libcurl must not read the proxy variables on its own
  // (an empty proxy stops HTTPS_PROXY, an empty bypass list stops NO_PROXY).
  curl_easy_setopt(c, CURLOPT_PROXY, t.route == Route::kDirect ? "" : proxy->c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // Makes an HTTP proxy use CONNECT for plain http URLs too. Otherwise it would be sent the full
  // URL and would look up the host by itself.
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // Keeps the proxy's reply to CONNECT away from OnHeader, which would take it for the target's
  // answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // OnBody ends an oversized body by returning 0, which libcurl reports as a write error; together
  // with capped that is a success with a shortened body.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.hop.capped)) return std::move(t.hop);
  // The order runs from the most specific cause to the least: a refused socket, a cancelled
  // context, the proxy's reply, then libcurl's own text.
  if (t.refused) return Error::New(*t.refused);
  if (auto err = ctx.Err()) return *err;
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A 407 gives "proxy CONNECT failed: 407 Proxy Authentication Required"; a code without a known
  // phrase gives the number alone.
  if (t.route == Route::kTunnel && connect_code >= 300) {
    std::string reason = ReasonPhrase(static_cast<int>(connect_code));
    return Error::New(fmt::format("proxy CONNECT failed: {}{}", connect_code,
                                  reason.empty() ? "" : " " + reason));
  }
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    detail = "context deadline exceeded (Client.Timeout exceeded): " + detail;
  }
  if (t.route != Route::kDirect &&
      (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
    // Dereferencing proxy is fine here, since the route leaves kDirect only when one is set.
    auto p = netclient::ParseURL(*proxy);
    return Error::New(fmt::format("connect to proxy {}:{}: {}", p.ok() ? p->host : "",
                                  p.ok() ? netclient::PortOrDefault(*p) : "", detail));
  }
  if (t.headers_done && t.hop.status != 0) return Error::New("read body: " + detail);
  return Error::New(detail);
}

// The proxy of one hop, chosen anew so that changed proxy variables apply at once.
Result<std::optional<std::string>> ProxyFor(const netclient::ProxySpec& spec,
                                            const std::string& url) {
  auto selector = netclient::ProxyFunc(spec);
  if (!selector.ok()) return Error::Wrap("resolve proxy", selector.error());
  // An empty selector means that no proxy applies, so the hop goes direct.
  if (!*selector) return std::optional<std::string>{};
  return (*selector)(url);
}

}  // namespace

bool IsHTTPAddress(const std::string& url) {
  auto p = netclient::ParseURL(url);
  return p.ok() && (p->scheme == "http" || p->scheme == "https") && !p->host.empty();
}

Result<GuardedHop> GuardedGet(const Context& ctx, Clock::time_point deadline,
                              const FetchGuard& guard, const netclient::ProxySpec& spec,
                              const std::string& url, const GuardedGetOptions& options) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // Asked for each hop because the choice depends on the URL, and a redirect can change host or
    // scheme.
    auto proxy = VUSK_TRY(ProxyFor(spec, current));
    // The deadline is one point in time for the whole chain, so later hops get only what earlier
    // ones left.
    GuardedHop hop = VUSK_TRY(FetchHop(ctx, deadline, guard, current, proxy, options));
    // A redirect status without a Location cannot be followed and is returned as the final answer.
    if (!netclient::IsRedirectStatus(hop.status) || hop.location.empty()) return hop;
    // With max_redirects at 10 up to 11 requests are sent; if the eleventh answer is a redirect
    // too, this fails. With 0 the first redirect already fails.
    if (redirects == options.max_redirects) {
      return Error::New(fmt::format("stopped after {} redirects", options.max_redirects));
    }
    // Location may be relative, so it is resolved against the URL of this hop, not the one first
    // asked for.
    std::string next = VUSK_TRY(netclient::ResolveReference(current, hop.location));
    // The same rules as every follower's (http and https only, never down from https), then
    // the next hop's own address check in FetchHop.
    VUSK_TRY(netclient::CheckRedirectStep(current, next));
    if (!IsHTTPAddress(next)) return Error::New("redirect to " + Quote(next) + " refused: no host");
    current = std::move(next);
  }
}

}  // namespace vusk::builtin
