// The one-line card the chat screen shows for a tool call (a dot coloured by the kind of tool,
// the tool's verb and its headline argument), and the text routines the streaming of tool
// output draws with: the connector block, the width clamp and the tab expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::chat {

// "  ● Bash(ls -la)": two blanks, the dot, a blank and the head.
std::string toolCard(std::string_view name, std::string_view args_json, int width);
std::string toolDot(std::string_view name);
// A tool server's tool shows its own part, a built-in its verb, anything else its name.
std::string toolDisplayName(std::string_view name);
std::string toolHead(std::string_view name, std::string_view arg, int width);
// The headline argument of the call ("" when the arguments hold none).
std::string toolArg(std::string_view name, std::string_view args_json);

// Tabs expanded (stops every 4 characters); a text without a tab is returned unchanged.
std::string expandTabs(std::string_view text);
// Tabs expanded, then cut to at most `width` cells (at least 1), escapes kept.
std::string clampPlain(std::string_view text, int width);
// The lines hung under "  ⎿  " (faint), further lines under five blanks; "" for no lines.
std::string connectorBlock(const std::vector<std::string>& lines);

}  // namespace vusk::chat
