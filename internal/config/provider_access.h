// The desktop's provider access list (desktop.provider_access) kept consistent with its view of
// DeepSeek as one provider "deepseek" with both current models: legacy "deepseek-flash" and
// "deepseek-pro" names on the official host become "deepseek", a "deepseek" entry is made when
// needed, and model references that still point at the legacy entries are retargeted.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// For a configuration without an access list: derives one from the providers it uses, then
// normalises it. Needs model resolution (ResolveModel, Configured).
void NormalizeLegacyDesktopProviderAccess(Config* cfg);

// The trimmed name; "deepseek-pro" and "deepseek-flash" (after trimming) become "deepseek".
std::string CanonicalDesktopOfficialProviderName(std::string_view name);
std::string canonicalDesktopOfficialProviderName(std::string_view name);

// The loader's normaliser of the access list.
void normalizeDesktopOfficialProviderAccess(Config* cfg);
std::string desktopProviderAccessNameForConfig(const Config* cfg, std::string_view name);
bool providerEntryMatchesCanonicalOfficialAccess(const ProviderEntry* entry,
                                                 std::string_view canonical);
// The trimmed, non-empty names of `names`.
std::set<std::string> desktopProviderAccessMap(const StringList& names);
// The list in desktop form: mapped names, empty and repeated names dropped.
StringList desktopProviderAccessList(const Config* cfg, const StringList& names);
// The built-in official "deepseek" entry.
ProviderEntry builtinDeepSeekOfficialProvider();
void ensureDeepSeekOfficialProvider(Config* cfg);
ProviderEntry officialProviderFromLegacy(const ProviderEntry& official,
                                         const ProviderEntry& legacy);
void retargetDesktopOfficialRefs(Config* cfg, const std::set<std::string>& access);
std::string retargetDesktopOfficialRef(std::string_view ref, const std::set<std::string>& access);

}  // namespace vusk::config
