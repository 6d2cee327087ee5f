// The skills page: the active tab's skills with their switches and the skill roots in search
// order with what each holds; adding and removing roots and switching skills, saved in the user
// configuration's [skills] section.
//
// The roots view walks folders, so it is kept for 10 s under a key of everything it depends on
// (the tab's root, the custom and excluded paths, the depth and the user's own paths); every
// change clears it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// A chosen path as a skill root: a SKILL.md file or a folder holding one gives the folder that
// holds the skill's folder; another file its folder; "~" is the home folder.
std::string normalizeSkillPath(std::string_view path);

// SkillsSettings, Capabilities, PickSkillFolder, AddSkillPath, RemoveSkillPath, SetSkillEnabled,
// RefreshSkills and ReloadCommands.
void registerSkillMethods(App& app);

}  // namespace vusk::desktop
