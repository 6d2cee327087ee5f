/*
 * Turns free-form language names and locale values into one of three codes and publishes the
 * matching message set. DetectLanguage runs the override, then environment values, through
 * NormalizeLanguage and stores a pointer that M() loads.
 */
#include "internal/i18n/language.h"

#include <atomic>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/i18n/messages.h"

namespace vusk::i18n {

namespace {

// The current set. Only ever points at one of the three static sets, which are never destroyed
// before the program ends, so a reference handed out stays valid after later switches.
std::atomic<const Messages*> current_set{nullptr};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string EnvCandidate(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string NormalizeLanguage(std::string_view candidate) {
  std::string text = ToLowerASCII(TrimSpace(candidate));
  for (char& c : text) {
    // Locale names use underscores: zh_TW.UTF-8 becomes zh-tw.utf-8 here and then matches the
    // hyphenated prefix.
    if (c == '_') c = '-';
  }
  if (text.empty()) return "";
  // Must come before the general Chinese test, which would also match zh-tw and "chinese
  // traditional" and return zh.
  if (StartsWith(text, "zh-tw") || StartsWith(text, "zh-hant") ||
      Contains(text, "chinese traditional") || Contains(text, "繁體")) {
    return std::string(kLangChineseTraditional);
  }
  if (StartsWith(text, "zh") || Contains(text, "chinese") || Contains(text, "中文")) {
    return std::string(kLangChinese);
  }
  if (StartsWith(text, "en") || Contains(text, "english")) return std::string(kLangEnglish);
  return "";
}

const Messages& M() {
  // Null until the first store; acquire pairs with the release in DetectLanguage.
  const Messages* set = current_set.load(std::memory_order_acquire);
  return set != nullptr ? *set : English();
}

std::string DetectLanguage(std::string_view override_text) {
  std::string code = NormalizeLanguage(override_text);
  for (const char* name : {"BRIMLOW_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An unrecognised value such as C normalizes to empty, so the next variable gets its turn.
    if (!code.empty()) break;
    code = NormalizeLanguage(EnvCandidate(name));
  }
  const Messages* set = &English();
  if (code == kLangChinese) {
    set = &Chinese();
  } else if (code == kLangChineseTraditional) {
    set = &ChineseTraditional();
  } else {
    // Also turns an empty code into en for the caller.
    code = std::string(kLangEnglish);
  }
  current_set.store(set, std::memory_order_release);
  return code;
}

}  // namespace vusk::i18n
