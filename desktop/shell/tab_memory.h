// The memory panel of a tab (saved and archived memories, instruction documents, quick notes,
// forgetting), the native confirmation dialog, the first-run key check and the first-run entry
// of the provider key.
//
// Invariant: a provider key is checked only against the default provider of the user's own
// configuration (never an entry a case folder's project file names) and only at a balance
// address on that provider's origin, so the key goes nowhere else; it is stored only after the
// provider accepted it.
#pragma once

#include <string>
#include <string_view>

#include "desktop/settings/provider_key_check.h"
#include "internal/base/error.h"

namespace vusk::desktop {

class App;

inline constexpr std::string_view kDefaultProviderKeyName = "DEEPSEEK_API_KEY";

// Checks `key` against the user configuration's default provider and stores it.
Status connectProviderKey(App& app, std::string_view key);

// Memory, Remember, Forget and SaveDoc (each also ...ForTab), ConfirmAction, NeedsOnboarding
// and ConnectKey.
void registerMemoryMethods(App& app);

}  // namespace vusk::desktop
