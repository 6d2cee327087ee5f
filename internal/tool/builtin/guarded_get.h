// One GET of an address that the model or outside content chose, behind the address guard
// (ssrf_guard.h). Redirects are followed here, hop by hop, and every hop's host is resolved and
// checked before any connection, also when the request goes through the configured proxy: the
// proxy is asked to tunnel to the checked address, never to a name it would resolve itself.
// Used by web_fetch and by the installer's downloads.
//
//   auto hop = VUSK_TRY(GuardedGet(ctx, deadline, guard, spec, url, {.user_agent = "x/1.0"}));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::builtin {

struct GuardedGetOptions {
  std::string user_agent;
  std::string accept;         // empty: no Accept header
  size_t max_body = 1 << 20;  // longer bodies are cut here, without an error
  int max_redirects = 10;
  bool gzip = false;  // offer gzip and decode it
  std::chrono::milliseconds connect_timeout{15000};
};

// The answer of the last hop.
struct GuardedHop {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::string content_type;
  std::string location;
  std::string body;  // at most max_body bytes
  bool capped = false;
};

// True for an absolute http or https address with a host.
bool IsHTTPAddress(const std::string& url);

// Follows redirects (only to http and https, never from https down to http) until an answer
// that is not one. Errors carry the cause alone ("refusing to fetch internal address …",
// "stopped after 10 redirects", "proxy CONNECT failed: 403 Forbidden"); a failure after the
// headers arrived begins with "read body: ".
Result<GuardedHop> GuardedGet(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                              const FetchGuard& guard, const netclient::ProxySpec& spec,
                              const std::string& url, const GuardedGetOptions& options);

}  // namespace vusk::builtin
