// Reading accessors and normalisers of the configuration. The accessor methods themselves are
// declared on Config, ProviderEntry and PluginEntry (config.h); this header adds the built-in
// tables, the normalisers other packages call directly, and the few accessors that also answer
// for an absent record (a null Config) with their default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

inline constexpr int64_t defaultBashTimeoutSeconds = 120;
inline constexpr int64_t defaultBackgroundJobStalledWarningSec = 900;
inline constexpr int64_t maxBackgroundJobStalledWarningSec = 86400;

// The 13 status bar items in their default order (a fresh copy).
StringList DefaultDesktopStatusBarItems();
// The 12 accent palettes.
const StringList& ThemePalettes();

std::string normalizeThemeStyle(std::string_view style);
std::string normalizeDesktopLayoutStyle(std::string_view style);
std::string normalizeCloseBehavior(std::string_view mode);
StringList normalizeDesktopStatusBarItems(const StringList& items);
// "zh", "en" or "auto".
std::string NormalizeReasoningLanguage(std::string_view lang);
// The trimmed name when it is a valid skill name (1 to 64 of [A-Za-z0-9._-], first a letter or
// digit), else empty. Case is kept.
std::string SkillNameKey(std::string_view name);
// "eager" or "background".
std::string resolvedMCPTier(std::string_view tier);

// Accessors that answer for a null record with their default.
std::string PrimaryLegalSource(const Config* cfg);
bool DesktopCheckUpdates(const Config* cfg);
bool DesktopTelemetry(const Config* cfg);
bool DesktopMetrics(const Config* cfg);
bool ColdResumePruneEnabled(const Config* cfg);
std::string ReasoningLanguage(const Config* cfg);
int64_t SkillMaxDepth(const Config* cfg);

}  // namespace vusk::config
