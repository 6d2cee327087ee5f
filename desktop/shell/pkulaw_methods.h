// The bound methods of the PKULaw daily points claim: its status card, its switch, the visible
// console and the notice of a sign-in that may start the day's claim in the background. A
// console run's outcome counts only while the same desktop user is signed in and the same
// workspace is active as when it started.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/research/pkulaw_daily_claim.h"
#include "internal/base/error.h"

namespace vusk::desktop {

class App;

// GetPkulawDailyClaimStatus, SetPkulawDailyClaimEnabled, OpenPkulawDailyClaimConsole and
// NotifyPkulawDailyClaimLogin.
void registerPkulawDailyClaimMethods(App& app);

bool isPkulawHost(const std::vector<std::string>& gateway_hosts, std::string_view host);
// The first tool server of the root's configuration on an https PKULaw gateway address.
Result<std::optional<pkulawSource>> pkulawSourceForRoot(
    const std::vector<std::string>& gateway_hosts, const std::string& root);

}  // namespace vusk::desktop
