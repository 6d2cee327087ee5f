// The provider step of the set-up wizard: the loaded provider entries, completed by the built-in
// ones, become a menu of provider families (every "deepseek…" entry is one DeepSeek family, any
// other entry a family of its own); for each family picked the user chooses the models to enable,
// listed live from the provider when that works and from the entries' own lists otherwise; and
// one OpenAI-compatible and one Anthropic-compatible endpoint of the user's own can be added.
// The result is the whole new provider list.
//
// Keys typed here are read with echo off, never printed, and only set for this process (the
// wizard's key step stores them).
//
//   std::vector<config::ProviderEntry> chosen =
//       VUSK_TRY(selectEnabledProviders(console, cfg.Providers, "zh"));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/setup_console.h"
#include "internal/config/config.h"

namespace vusk::cli {

struct providerFamily {
  std::string key, name, desc;
};

struct familyTables {
  std::vector<std::string> order;                  // keys, in order of their first member
  std::map<std::string, std::vector<int>> members;  // positions in the candidate list
  std::map<std::string, providerFamily> info;
};

// The new provider list; an empty list is a valid answer. Errors: the family menu's own
// (cancelled or a terminal failure).
Result<std::vector<config::ProviderEntry>> selectEnabledProviders(
    const setupConsole& con, const std::vector<config::ProviderEntry>& loaded,
    std::string_view pricing_language);

// An entry "custom" of kind "openai" or "anthropic" of kind "anthropic", left by older set-ups.
bool isStaleCustomEntry(const config::ProviderEntry& e);
// `entries` followed by the built-in entries whose names they lack, priced for the language.
std::vector<config::ProviderEntry> withBuiltinFamiliesForLanguage(
    std::vector<config::ProviderEntry> entries, std::string_view pricing_language);
familyTables groupByFamily(const std::vector<config::ProviderEntry>& entries);

// A copy of the first member whose `models` is the union of all members' model lists.
config::ProviderEntry familyProbe(const std::vector<config::ProviderEntry>& members);
// Asks for the family's key when its variable is unset, then gives the probe the key.
void ensureProbeKey(const setupConsole& con, config::ProviderEntry* probe, std::string_view name);
// The ids to offer: a live listing when it gives any, else the probe's own list.
std::vector<std::string> fetchOrFallback(const setupConsole& con,
                                         const config::ProviderEntry& probe,
                                         std::string_view name);
// The entries to enable for the chosen ids, each id under the member that lists it (the later
// member when two do, the first member when none does).
std::vector<config::ProviderEntry> buildFamilyEntries(
    const config::ProviderEntry& probe, const std::vector<config::ProviderEntry>& members,
    const std::vector<std::string>& chosen);

// "custom-localhost-8080" for prefix "custom" and http://localhost:8080/v1; prefix, "-" and
// 8 hex digits of the address's SHA-1 when it has no host part.
std::string providerSlug(std::string_view prefix, std::string_view base_url);

// The endpoint's model ids from the first listing address that exists; none, without an error,
// when every candidate answers 404 or 405.
// Listed model ids without those holding a control character or broken UTF-8: such an id would
// drive the terminal in a menu and break the configuration line it is stored in.
std::vector<std::string> safeModelIds(std::vector<std::string> ids);
Result<std::vector<std::string>> fetchModelListCompat(const Context& ctx, std::string_view base_url,
                                                      std::string_view api_key,
                                                      const setupConsole& con);

// The dialogues adding an endpoint of the user's own: one entry, or an error.
Result<config::ProviderEntry> promptCustomProvider(const setupConsole& con);
Result<config::ProviderEntry> promptAnthropicProvider(const setupConsole& con);

}  // namespace vusk::cli
