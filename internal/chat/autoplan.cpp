/*
 * Trims and lowercases the stored text before comparing, so " ASK " gives "on".
 */
#include "internal/chat/autoplan.h"

#include "internal/base/strings.h"

namespace vusk::chat {

std::string cliAutoPlanMode(std::string_view stored) {
  std::string mode = ToLower(TrimSpace(stored));
  return mode == "on" || mode == "ask" ? "on" : "off";
}

}  // namespace vusk::chat
