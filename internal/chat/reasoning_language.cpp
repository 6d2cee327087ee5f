/*
 * Trims and lowercases the setting before comparing it; the parser reports an unknown word as an
 * error, while the display function turns it into "auto" and cannot fail.
 */
#include "internal/chat/reasoning_language.h"

#include "internal/base/strings.h"
#include "internal/i18n/format.h"

namespace vusk::chat {

Result<std::string> parseCLIReasoningLanguage(std::string_view text) {
  std::string mode = ToLower(TrimSpace(text));
  if (mode == "en" || mode == "zh" || mode == "auto") return mode;
  return Error::New(i18n::Sprintf("reasoning_language %q: must be auto|zh|en", text));
}

std::string cliReasoningLanguageMode(std::string_view text) {
  std::string mode = ToLower(TrimSpace(text));
  return mode == "en" || mode == "zh" ? mode : "auto";
}

}  // namespace vusk::chat
