// The automatic plan-mode setting as the command line and the chat screen show it.
#pragma once

#include <string>
#include <string_view>

namespace vusk::chat {

// "on" for a stored "on" or "ask", "off" for anything else (an empty value included).
std::string cliAutoPlanMode(std::string_view stored);

}  // namespace vusk::chat
