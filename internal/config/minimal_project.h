// The smallest project file that sets one agent setting, for `vusk config … --local` in a
// folder that has no vusk.toml yet.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::config {

// Writes the five-line project file with [agent] reasoning_language set to the normalised
// `value` ("zh", "en" or "auto") and returns that value. The value is checked first, so a
// rejected one writes nothing.
Result<std::string> SaveMinimalProjectReasoningLanguage(std::string_view path, std::string_view value);

// Sets [agent] reasoning_language in the project file at `path`: the minimal file when there is
// none, else an edit of the one there. The check for the file and the write happen under the
// file's configuration lock, so a file another process creates meanwhile is edited, never
// replaced. Returns the normalised value as saved.
Result<std::string> SetProjectReasoningLanguage(std::string_view path, std::string_view value);

}  // namespace vusk::config
