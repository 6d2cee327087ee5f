// The text block of /hooks: the active hooks and whether the project's own are trusted.
#include <algorithm>

#include "internal/chat/box.h"
#include "internal/chat/skill_picker.h"
#include "internal/chat/view_helpers.h"

namespace vusk::chat {

std::string renderHooks(int width, const std::vector<hook::ResolvedHook>& hooks, bool trusted, bool projectDefines) {
  const int w = width <= 0 ? 80 : width;
  std::string b = viewHeader("hooks (%d active)", static_cast<int>(hooks.size())) + "\n";
  for (const hook::ResolvedHook& h : hooks) {
    // Only these three events show a matcher, with "*" for an empty one; the others show "-".
    const bool toolEvent = h.event == "PreToolUse" || h.event == "PostToolUse" || h.event == "PermissionRequest";
    const std::string match = toolEvent ? (h.config.match.empty() ? "*" : viewSafeLine(h.config.match)) : "-";
    // The 21 columns are two leading spaces, three separators and the two 8-column fields (2 + 3 +
    // 16). The lower bound of 1 keeps the width positive on a very narrow terminal.
    const int commandW = std::max(1, w - viewPadWidth(h.event, 16) - 21);
    b += "  " + padRight(h.event, 16) + " " + viewMeta(padRight(h.scope, 8)) + " " + viewMeta(padRight(match, 8)) + " " +
         viewCompactText(viewSafeLine(h.config.command), commandW) + "\n";
  }
  b += "\n";
  // Trust is tested first, so the call to run /hooks trust appears only when the project defines
  // hooks and is not yet trusted.
  const char* hint = trusted ? "project trusted · config: project .vusk/settings.json + global ~/.vusk/settings.json"
                     : projectDefines ? "project hooks are not trusted; run /hooks trust to enable shell-command hooks"
                                      : "project not trusted · config: project .vusk/settings.json + global ~/.vusk/settings.json";
  b += viewHint(viewCompactText(hint, std::max(1, w - 2)));
  return b;
}

}  // namespace vusk::chat
