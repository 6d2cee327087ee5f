// The machine-written blocks that the turn loop puts in front of a user's text
// ("<reasoning-language>", "<memory-update>", "<background-jobs>"). They stay stored with the
// message, for the model; the functions here give the text the person typed.
//
//   sessionfile::StripTransientUserBlocks(stored);  // what the user typed
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vusk::sessionfile {

// The user text without its leading transient blocks.
std::string StripTransientUserBlocks(std::string_view text);
// The text after the first closing tag of `name`, leading white space removed; nullopt without one.
std::optional<std::string_view> TrimLeadingTransientBlock(std::string_view text, std::string_view name);
// Whether a reasoning-language block comes first, after any other transient blocks.
bool HasLeadingReasoningLanguageBlock(std::string_view text);

}  // namespace vusk::sessionfile
