// The /theme command of the chat screen: lists the themes, switches mode or accent style, saves
// the choice in the user configuration, and completes its argument.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/chat/complete.h"

namespace vusk::chat {

// What the command needs of the running chat screen.
struct ThemeCommandHost {
  std::function<void(const std::string&)> notice;  // a faint transcript line; sanitises its text
  // A notice already painted here from sanitised parts: its colours are ours and are kept.
  std::function<void(const std::string&)> noticePainted;
  std::function<void()> refreshRuntimeTheme;        // spinner and composer take the new theme
  std::string configPath;                           // the user configuration file; "" for none
};

void runThemeSubcommand(std::string_view input, const ThemeCommandHost& host);
// Saves the switch named by `inputName` (a mode or a style) into the file; "" path: nothing.
Status persistTheme(std::string_view inputName, std::string_view path);
// The argument completion of "/theme …": (items, offset of the word, whether the line is ours).
std::tuple<std::vector<compItem>, int, bool> themeArgItems(std::string_view text);

}  // namespace vusk::chat
