/*
 * Tests a key with one balance request and sorts a failure by the error's code. Both functions
 * apply the same two address conditions, so an entry that passes the first is not turned away by
 * the second before the request.
 */
#include "desktop/settings/provider_key_check.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/billing/balance.h"
#include "internal/config/fetch.h"

namespace vusk::desktop {
namespace {

constexpr auto kKeyCheckTimeout = std::chrono::seconds(8);

}  // namespace

bool providerKeyCheckable(const config::ProviderEntry& entry) {
  const std::string url(TrimSpace(entry.BalanceURL));
  return !url.empty() && config::ProviderKeyMayGoTo(entry, url);
}

Status checkProviderKey(const config::ProviderEntry& entry, std::string_view key, const Context& ctx) {
  const std::string url(TrimSpace(entry.BalanceURL));
  if (url.empty()) return Error::New("validate: provider " + Quote(entry.Name) + " has no balance address");
  if (!config::ProviderKeyMayGoTo(entry, url)) {
    return Error::New("validate: balance address " + Quote(url) + " is not on the provider's own address");
  }
  // The limit is derived from the caller's context, so cancelling that ends the request too.
  auto [limited, stop] = Context::WithTimeout(ctx, kKeyCheckTimeout);
  auto balance = billing::FetchWithClient(limited, nullptr, url, std::string(TrimSpace(key)));
  stop();
  if (balance.ok()) return Ok();
  const Error& err = balance.error();
  if (err.Has(billing::kKeyRefusedCode)) return Error::Wrap(std::string(kKeyRefused), err);
  if (err.Has(billing::kProviderAnswerCode)) return Error::Wrap(std::string(kKeyUnchecked), err);
  // Whatever carries neither code lands here.
  return Error::Wrap(std::string(kProviderUnreachable), err);
}

}  // namespace vusk::desktop
