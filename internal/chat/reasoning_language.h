// The reasoning-language setting as the command line and the chat screen read and show it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::chat {

// "en", "zh" or "auto" (trimmed, any case); anything else fails with
// "reasoning_language %q: must be auto|zh|en" quoting the argument as typed.
Result<std::string> parseCLIReasoningLanguage(std::string_view text);
// "en" or "zh" stay; anything else shows as "auto".
std::string cliReasoningLanguageMode(std::string_view text);

}  // namespace vusk::chat
