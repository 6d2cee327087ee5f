/*
 * Fetches text over HTTP and checks hosts, both under one address guard. The constructor widens
 * that guard for the configured origins, and `CheckHost` and `FetchText` then use the widened
 * guard. Failures of a fetch come back as installer error kinds.
 */
#include "internal/installsource/fetch.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "internal/installsource/errors.h"
#include "internal/tool/builtin/guarded_get.h"

namespace vusk::installsource {
namespace {

struct Exempt {
  builtin::IPAddr ip;
  int port = 0;
};

std::vector<Exempt> OriginExemptions(const GitHubOrigins& origins) {
  std::vector<Exempt> out;
  for (const std::string* origin : {&origins.api, &origins.web, &origins.raw}) {
    auto a = ParseAddress(*origin);
    if (!a) continue;
    auto ip = builtin::ParseIP(a->host);
    if (!ip) continue;  // a name: resolved and checked like any other host
    // Without a port in the address, https gives 443 and any other scheme 80. The exemption covers
    // that one port, not the whole machine.
    int port = !a->port.empty() ? std::atoi(a->port.c_str()) : (a->scheme == "https" ? 443 : 80);
    out.push_back({*ip, port});
  }
  return out;
}

}  // namespace

Fetcher::Fetcher(builtin::FetchGuard guard, netclient::ProxySpec proxy,
                 const GitHubOrigins& origins)
    : guard_(std::move(guard)), proxy_(std::move(proxy)) {
  std::vector<Exempt> exempt = OriginExemptions(origins);
  if (exempt.empty()) return;
  // Copied before `allow` is replaced; a lambda that called `guard_.allow` would call itself
  // without end. An unset base simply allows nothing extra.
  builtin::AddressExemption base = guard_.allow;
  guard_.allow = [exempt, base](const builtin::IPAddr& ip, int port) {
    for (const Exempt& e : exempt) {
      if (e.ip == ip && e.port == port) return true;
    }
    return base && base(ip, port);
  };
}

// An unusable URL or a name that does not resolve gives an empty result.
Fetcher::CheckedHost Fetcher::CheckHost(const std::string& url) const {
  auto a = ParseAddress(url);
  if (!a || a->host.empty()) return {};
  int port = !a->port.empty() ? std::atoi(a->port.c_str()) : (a->scheme == "https" ? 443 : 80);
  auto addrs = guard_.resolve ? guard_.resolve(a->host) : builtin::SystemResolve(a->host);
  if (!addrs.ok() || addrs->empty()) return {};
  CheckedHost out{.address = addrs->front().String()};
  // One refused address is enough to mark the host, even if the first one, which is reported, is
  // allowed.
  for (const builtin::IPAddr& ip : *addrs) out.internal |= !builtin::AddressAllowed(guard_, ip, port);
  return out;
}

Result<std::string> Fetcher::FetchText(const Context& parent, const std::string& url) const {
  Context ctx = parent;
  std::function<void()> cancel = [] {};
  // A deadline set by the caller is kept, even a longer one. Either way `ctx` has a deadline,
  // which the dereference below relies on.
  if (!parent.Deadline())
    std::tie(ctx, cancel) = Context::WithTimeout(parent, kDefaultFetchTimeout);
  // Runs on every return; the empty default makes that harmless when no timeout was made.
  struct CancelAtEnd {
    std::function<void()> fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{cancel};

  const auto deadline = *ctx.Deadline();
  const builtin::GuardedGetOptions options{.user_agent = std::string(kFetchUserAgent),
                                           .max_body = kDefaultFetchLimit,
                                           .connect_timeout = kDefaultFetchTimeout};
  auto hop = builtin::GuardedGet(ctx, deadline, guard_, proxy_, url, options);
  if (!hop.ok()) {
    return KindError(Kind::kSourceUnreadable, fmt::format("{}: {}", url, hop.error().Text()));
  }
  if (hop->status == 401 || hop->status == 403) {
    return KindError(Kind::kAuthRequired, fmt::format("{}: HTTP {}", url, hop->status));
  }
  // Anything else outside 200 to 299 is unreadable, a 404 or a 304 alike.
  if (hop->status < 200 || hop->status > 299) {
    return KindError(Kind::kSourceUnreadable, fmt::format("{}: HTTP {}", url, hop->status));
  }
  return std::move(hop->body);
}

}  // namespace vusk::installsource
