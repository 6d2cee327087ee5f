// A provider key checked at its provider before it is kept, wherever it is entered (the
// first-use guide, 设置 › 模型服务商与密钥): the provider's balance address is asked with it.
// Only the provider's own 401/403 refuses it; an unreachable provider, or an answer of another
// kind, says nothing about the key. The key goes only to a balance address on the provider's own
// origin, and nothing is stored by the check.
//
//   VUSK_TRY(checkProviderKey(entry, key, ctx));   // then store it
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::desktop {

// The heads of a refused check that the page words for the lawyer: the provider refused the key
// (its 401/403), answered but did not check it, or could not be reached.
inline constexpr std::string_view kKeyRefused = "key refused";
inline constexpr std::string_view kKeyUnchecked = "key not checked";
inline constexpr std::string_view kProviderUnreachable = "provider unreachable";

// Whether the entry has a balance address on its own origin that a key may be checked at.
bool providerKeyCheckable(const config::ProviderEntry& entry);

// `key` asked at the entry's balance address, within a few seconds of `ctx`.
Status checkProviderKey(const config::ProviderEntry& entry, std::string_view key, const Context& ctx);

}  // namespace vusk::desktop
