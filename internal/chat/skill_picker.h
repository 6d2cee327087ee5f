// The chat screen's skills and hooks: the skill picker overlay (browse, search, toggle, look at
// the discovery sources, delete a skill from disk), the /skills and /hooks commands, and the
// text views they print. Toggles are written to [skills].disabled_skills of the user
// configuration and followed by a rebuild of the session's controller, which keeps the skill set
// it was built with.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/hook/settings.h"
#include "internal/skill/skill.h"

namespace vusk::chat {

class chatTUI;

struct skillRootLine {
  std::string dir, scope, status;
  int skills = 0;
  bool configured = false, diagnostic = false;
};

struct skillActionItem {
  std::string kind, label;  // kind: "toggle" or "delete"
};

// What deleting a skill removes: a folder strictly inside a discovery root that holds the
// skill's SKILL.md, or a single skill file inside a root; never a root, the home folder or one
// of its ancestors, never anything reached through a link.
struct skillDeleteTarget {
  std::string path;
  bool removable = false;
};
Result<skillDeleteTarget> skillDeleteTargetFor(const skill::Skill& s, const std::vector<skill::Root>& roots,
                                               const std::string& home);

struct skillPicker {
  std::string mode = "skills";  // skills, sources, source-skills, detail, confirm-delete
  std::vector<skill::Skill> skills;
  std::vector<skillRootLine> roots;
  std::vector<skill::Root> storeRoots;  // where deletion may reach
  std::map<std::string, bool> enabled, originalEnabled;
  std::string query;
  int sel = 0, sourceSel = 0, sourceSkillSel = 0;
  bool showDiagnostics = false, searchActive = false;
  skill::Skill detailSkill;
  std::string detailBack = "skills";
  int detailAction = 0;
  int confirm = 0;
  skill::Skill deleteSkill;

  std::vector<skill::Skill> filteredSkills() const;
  std::optional<skill::Skill> selectedSkill();
  void toggleSkill(const std::string& name);
  bool skillEnabled(const std::string& name) const;
  std::map<std::string, bool> changedEnabled() const;
  void syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled);
  std::vector<skillRootLine> visibleRoots() const;
  std::optional<skillRootLine> selectedRoot();
  std::vector<skill::Skill> selectedRootSkills();
  void openDetail(const skill::Skill& s, const std::string& back);
  std::vector<skillActionItem> actionsFor(const skill::Skill& s) const;
};

// What a key asks of the chat screen once the picker's own state has moved.
struct skillKeyOutcome {
  bool close = false, save = false, rescan = false, remove = false;
};
skillKeyOutcome skillPickerKey(skillPicker& p, const std::string& key);

std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> list);
std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots, const std::vector<skill::Skill>& sorted);
bool skillInRoot(const skillRootLine& line, const skill::Skill& s);

// Drawing.
std::string renderSkillPicker(skillPicker& p, int width, int height);
std::string skillPickerFooterHint(const skillPicker& p);
int skillPickerVisibleRows(int height);
std::pair<int, int> skillListWindow(int count, int sel, int visible);
int approxSkillTokens(const skill::Skill& s);

// The text views of /skills and /hooks.
std::string renderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled);
std::string renderSkillShow(int width, bool disabled, const skill::Skill& s);
std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots);
std::string renderHooks(int width, const std::vector<hook::ResolvedHook>& hooks, bool trusted, bool projectDefines);

// The chat screen's commands.
void runSkillSubcommand(chatTUI& m, const std::string& line);
void runHooksSubcommand(chatTUI& m, const std::string& line);
void openSkillPicker(chatTUI& m);

}  // namespace vusk::chat
