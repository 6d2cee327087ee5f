// The slash commands of the active tab for the composer's completion: the built-in ones in the
// catalogue's current language, then the tab's enabled skills, its custom commands and its tool
// servers' prompts; and the completion of a command's arguments.
#pragma once

#include <string_view>

#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// The built-in commands alone, in their fixed order.
json::Value builtinCommands();

// Commands and SlashArgs.
void registerCommandMethods(App& app);

}  // namespace vusk::desktop
