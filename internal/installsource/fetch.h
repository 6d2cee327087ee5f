// Downloads of the installer: one GET of a text through the address guard of the web tools
// (internal/tool/builtin/guarded_get.h), with a 30-second limit when the caller set no deadline
// and at most 2 MiB of body. The configured GitHub origins are exempt from the guard when the
// user points them at an address it would refuse (a local mirror, a test server).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/installsource/names.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::installsource {

inline constexpr auto kDefaultFetchTimeout = std::chrono::seconds(30);
inline constexpr size_t kDefaultFetchLimit = 2097152;
inline constexpr std::string_view kFetchUserAgent = "vusk-install/1.0";

class Fetcher {
 public:
  // `guard` holds the resolver (tests inject one); the origins' literal addresses are exempt.
  Fetcher(builtin::FetchGuard guard, netclient::ProxySpec proxy, const GitHubOrigins& origins);

  // The body of a 2xx answer (cut at the limit). Errors carry the address: "<url>: HTTP 404"
  // (source unreadable), "<url>: HTTP 403" (authentication required), "<url>: <cause>".
  Result<std::string> FetchText(const Context& ctx, const std::string& url) const;

  // The address's host resolved once: whether the guard would refuse it (an address of this
  // machine or its network), and the address the connection must then dial, so the check and
  // the connection cannot see two different answers. Empty for names that do not resolve.
  struct CheckedHost {
    bool internal = false;
    std::string address;  // an IP literal, or ""
  };
  CheckedHost CheckHost(const std::string& url) const;

 private:
  builtin::FetchGuard guard_;
  netclient::ProxySpec proxy_;
};

}  // namespace vusk::installsource
