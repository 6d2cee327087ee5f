// Interface language and the current message set.
//
// The terminal program calls DetectLanguage at start (no override), again with the configured
// `language` once the configuration is loaded, and whenever the user switches language; the
// desktop program calls it with its interface language. Everyone else reads M().
//
// The three sets are immutable and live for the whole program; M() returns a reference to the
// current one, swapped atomically, so readers on any thread always see one whole set, and a
// reader that needs several fields consistently simply keeps the reference it got:
//
//   const i18n::Messages& m = i18n::M();
//   std::string text = m.ProviderStatusMessage(429);
#pragma once

#include <string>
#include <string_view>

#include "internal/i18n/messages.h"

namespace vusk::i18n {

inline constexpr std::string_view kLangEnglish = "en";
inline constexpr std::string_view kLangChinese = "zh";
inline constexpr std::string_view kLangChineseTraditional = "zh-TW";

// The filled-in sets.
const Messages& English();
const Messages& Chinese();
const Messages& ChineseTraditional();

// The current set: English until the first DetectLanguage.
const Messages& M();

// Chooses the language from the override, else the first of BRIMLOW_LANG, LC_ALL, LC_MESSAGES
// and LANG that names a known language, else English; makes that set current and returns its
// code ("en", "zh" or "zh-TW").
std::string DetectLanguage(std::string_view override_text);

// The language one candidate text names ("en", "zh", "zh-TW"), or "" when it names none
// ("auto", "C", "fr_FR", blank).
std::string NormalizeLanguage(std::string_view candidate);

}  // namespace vusk::i18n
