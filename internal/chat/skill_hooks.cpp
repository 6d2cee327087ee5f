// /skills and /hooks on the chat screen, the skill picker overlay, and what a change of the
// enabled skills does: the user configuration is edited, then the controller is rebuilt for the
// same model, conversation and session file, because a controller keeps the skills it was built
// with.
#include <algorithm>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/boot/remember.h"
#include "internal/builtinskills/builtinskills.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/skill_picker.h"
#include "internal/chat/textfit.h"
#include "internal/chat/view_helpers.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/hook/runner.h"
#include "internal/hook/trust.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"

namespace vusk::chat {
namespace {

// Falls back to the current directory, so callers do not have to deal with an empty path.
std::string workspaceRoot() {
  std::string root = boot::ResolveWorkspaceRoot("");
  return root.empty() ? "." : root;
}

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// A store built fresh from the workspace's configuration; it is given no disabled names, so it
// lists disabled skills too.
skill::Store skillStore() {
  skill::Options o;
  o.ProjectRoot = workspaceRoot();
  o.Builtins = builtinskills::BuiltinSkills;
  o.Stderr = nullptr;
  // A configuration that fails to load is not reported here; the store then works with the default
  // paths and depth.
  if (Result<config::Config> cfg = loadChatConfig(); cfg.ok()) {
    o.CustomPaths = cfg->SkillCustomPaths();
    o.ExcludedPaths = cfg->SkillExcludedPaths();
    o.MaxDepth = static_cast<int>(cfg->SkillMaxDepth());
  }
  return skill::Store(o);
}

// Reads the running controller, not the configuration file, so it shows what the session was built
// with. Without a controller the set is empty and every skill counts as enabled.
std::set<std::string> disabledSkillNames(const chatTUI& m) {
  std::set<std::string> out;
  if (m.ctrl) {
    for (const skill::Skill& s : m.ctrl->DisabledSkills()) out.insert(s.Name);
  }
  return out;
}

// Without a controller the list kept on the screen object is used.
std::vector<skill::Skill> screenSkills(chatTUI& m) { return m.ctrl ? m.ctrl->AllSkills() : m.skills; }

// Starts a rebuild of the controller for the same model and carries the conversation over. True
// means that the rebuild was started, not that it worked: the outcome arrives later as a notice.
// The checks come first, so a refusal leaves the controller in place.
bool scheduleSkillSessionRefresh(chatTUI& m, const std::string& reason, const std::string& noticeText) {
  if (!m.buildController) {
    m.notice("skill refresh unavailable in this session");
    return false;
  }
  if (!m.ctrl) return false;
  if (m.ctrl->Running()) {
    m.notice("cannot refresh skills while a turn is running");
    return false;
  }
  // History and path are copied now, while the old controller is still installed, because the task
  // below works without access to the screen.
  std::vector<provider::Message> carried = m.ctrl->History();
  const std::string path = m.ctrl->SessionPath();
  // A failed snapshot is only logged; the rebuild goes on with the history held in memory.
  if (Status st = m.ctrl->Snapshot(); !st.ok()) log::Warn("cli", reason + ": snapshot failed", {{"err", st.error().Text()}});
  if (!noticeText.empty()) m.notice(noticeText);
  if (!m.loop()) return false;
  // Set before the task starts and cleared first thing in its completion function, so a failed
  // build does not leave it set.
  m.modelSwitchPending = true;
  controllerBuilder build = m.buildController;
  const std::string ref = m.modelRef;
  // Runs in two stages: the task builds the controller from captured copies, then returns a
  // function that is handed the screen and makes the changes to it. Screen state should be touched
  // only in that second function.
  m.loop()->spawn([build, ref, carried, path](const Context&) -> std::function<void(chatTUI&)> {
    auto built = build(ref);
    return [built, carried, path](chatTUI& m) {
      m.modelSwitchPending = false;
      // Returns before anything is installed, so the old controller stays in use.
      if (!built.ok()) return m.notice("model: " + built.error().Text());
      std::shared_ptr<control::SessionAPI> next = *built;
      // The conversation goes on under the new controller's own system prompt: the carried one
      // still lists the skills as they were.
      std::vector<provider::Message> messages = carried;
      // Swaps the first message only if both histories begin with a system message. A carried
      // system, user, assistant becomes new system, user, assistant; otherwise the carried
      // messages stay as they are.
      if (std::vector<provider::Message> fresh = next->History();
          !messages.empty() && messages[0].Role == "system" && !fresh.empty() && fresh[0].Role == "system") {
        messages[0] = fresh[0];
      }
      // When the install reports failure, the success notice is left out.
      if (!m.installController(next, messages, path)) return;
      m.notice(i18n::Sprintf(i18n::M().ModelSwitchedFmt, m.label));
    };
  });
  return true;
}

// Applies a set of name-to-enabled changes, from the picker or from a typed command, to the
// configuration and then asks for a session refresh. The refresh is reached only if the edit
// succeeded.
void skillSaveEnabledChanges(chatTUI& m, const std::map<std::string, bool>& changes) {
  if (changes.empty()) return;
  if (!m.buildController || !m.ctrl) return m.notice("skill toggle unavailable in this session");
  if (m.ctrl->Running()) return m.notice("cannot change skills while a turn is running");
  // Maps the normalised key of each known skill to its real name, so the configuration is given
  // the skill's own spelling and not the one in the request.
  std::map<std::string, std::string> canonical;
  for (const skill::Skill& s : m.ctrl->AllSkills()) canonical[config::SkillNameKey(s.Name)] = s.Name;
  // Kept apart from the edit's status so that a refusal is shown in its own words, without the
  // "skill toggle" prefix that other failures get.
  std::optional<std::string> refused;
  Status st = config::EditFile(config::SkillTogglesPath(), [&](config::Config* cfg) -> Status {
    // The first unknown or rejected name ends the loop, so later changes are not tried.
    for (const auto& [name, on] : changes) {
      const std::string verb = on ? "enable" : "disable";
      auto it = canonical.find(config::SkillNameKey(name));
      if (it == canonical.end()) {
        refused = "skill " + verb + ": unknown skill: " + name;
        return Error::New(*refused);
      }
      if (Status set = config::SetSkillEnabled(cfg, it->second, on); !set.ok()) {
        refused = "skill " + verb + ": " + set.error().Text();
        return Error::New(*refused);
      }
    }
    return Ok();
  });
  if (refused) return m.notice(*refused);
  if (!st.ok()) return m.notice("skill toggle: " + st.error().Text());
  std::string text;
  // One change names the skill, several give only the number, as in "updated 3 skills".
  if (changes.size() == 1) {
    const auto& [name, on] = *changes.begin();
    text = (on ? "enabled skill " : "disabled skill ") + name + " — refreshing session";
  } else {
    text = i18n::Sprintf("updated %d skills — refreshing session", static_cast<int>(changes.size()));
  }
  scheduleSkillSessionRefresh(m, "skill toggle", text);
}

// Connects the picker's state to the screen: key presses go to the picker, and the outcome it
// returns is carried out here. The overlay is held by the screen through a shared pointer, so
// resetting that pointer may destroy this object.
class skillPickerOverlay : public chatOverlay {
 public:
  skillPicker p;

  void key(chatTUI& m, const std::string& key) override {
    skillKeyOutcome out = skillPickerKey(p, key);
    if (out.close) {
      m.overlay.reset();
    } else if (out.save) {
      // Copied out before the reset, since the picker is a member and may be gone afterwards. From
      // there on only the local copy and the screen may be used.
      std::map<std::string, bool> changes = p.changedEnabled();
      m.overlay.reset();
      if (changes.empty()) return m.notice(i18n::M().SkillPickerNoChanges);
      skillSaveEnabledChanges(m, changes);
    } else if (out.rescan) {
      refresh(m);
      m.notice(i18n::M().SkillPickerRescanned);
    } else if (out.remove) {
      remove(m);
    }
  }

  std::string render(chatTUI& m) override {
    // Uses 80 while the width is not known and at least 40 otherwise, so a 30-column screen still
    // gets a 40-column footer.
    const int w = std::max(40, m.width > 0 ? m.width : 80);
    std::string panel = renderSkillPicker(p, m.width, m.height);
    if (std::string hint = skillPickerFooterHint(p); !TrimSpace(hint).empty()) {
      panel += "\n" + managerFooterPanelStyle(w).Render(viewMeta(hint));
    }
    return panel;
  }

  std::string statusLabel() const override { return i18n::M().SkillPickerStatusLabel; }

  // Reads the skills again from a fresh store and brings the cursors back into range, because the
  // new lists may be shorter.
  void refresh(chatTUI& m) {
    skill::Store store = skillStore();
    m.skills = store.List();
    p.skills = sortedSkills(m.skills);
    p.storeRoots = store.Roots();
    p.roots = skillRootLines(p.storeRoots, p.skills);
    p.syncEnabledMaps(p.skills, disabledSkillNames(m));
    // The cursor belongs to the list on display, which is the filtered one while a search has
    // text. If it stood at 7 and 5 entries remain, it moves to 4. The zero case is separate
    // because clamp is undefined when the upper bound is below the lower.
    const int n = static_cast<int>((p.searchActive && !p.query.empty() ? p.filteredSkills() : p.skills).size());
    p.sel = n == 0 ? 0 : std::clamp(p.sel, 0, n - 1);
    const int roots = static_cast<int>(p.visibleRoots().size());
    p.sourceSel = roots == 0 ? 0 : std::clamp(p.sourceSel, 0, roots - 1);
    // Asked for only after the source cursor has been brought into range.
    const int inRoot = static_cast<int>(p.selectedRootSkills().size());
    p.sourceSkillSel = inRoot == 0 ? 0 : std::clamp(p.sourceSkillSel, 0, inRoot - 1);
  }

  // Deletes the skill chosen in the picker. Each failure returns to the detail view with a notice
  // and leaves the enabled maps untouched.
  void remove(chatTUI& m) {
    const skill::Skill s = p.deleteSkill;
    // The path is worked out against roots read afresh, not those the picker loaded when it
    // opened.
    Result<skillDeleteTarget> target = skillDeleteTargetFor(s, skillStore().Roots(), homeDir());
    if (!target.ok()) {
      p.mode = "detail";
      return m.notice("skill delete: " + target.error().Text());
    }
    if (!target->removable) {
      p.mode = "detail";
      return m.notice("skill delete: built-in skills cannot be removed");
    }
    if (Status st = fileutil::RemoveTree(target->path); !st.ok()) {
      p.mode = "detail";
      return m.notice("skill delete: " + st.error().Text());
    }
    // Erased from both maps together, so the current and original states keep describing the same
    // skills.
    p.enabled.erase(s.Name);
    p.originalEnabled.erase(s.Name);
    p.mode = "skills";
    p.detailAction = 0;
    m.notice(i18n::Sprintf(i18n::M().SkillPickerDeletedFmt, s.Name));
    // The picker's lists are reloaded at once, while the controller keeps the deleted skill until
    // the rebuild started below is installed.
    refresh(m);
    scheduleSkillSessionRefresh(m, "skill delete", "deleted skill " + s.Name + " — refreshing session");
  }
};

void skillList(chatTUI& m) {
  std::vector<skill::Skill> list = screenSkills(m);
  if (list.empty()) {
    return m.notice("no skills found. Add SKILL.md / <name>.md under .vusk/skills (project) or ~/.vusk/skills (global); "
                    ".agents/.agent/.claude skills dirs also work. Invoke with /<name> or run_skill.");
  }
  m.commit(renderSkillList(m.renderWidth(), sortedSkills(list), disabledSkillNames(m)));
}

// Compares names exactly, so case matters here, unlike the subcommand words. Without a controller
// the skill is not marked as disabled.
void skillShow(chatTUI& m, const std::string& name) {
  for (const skill::Skill& s : screenSkills(m)) {
    if (s.Name != name) continue;
    return m.commit(renderSkillShow(m.renderWidth(), m.ctrl && !m.ctrl->SkillEnabled(name), s));
  }
  m.notice("unknown skill: " + name);
}

void skillNew(chatTUI& m, const std::string& name, bool global) {
  skill::Store store = skillStore();
  // Falls back to the global scope when the store has no project, even if --global was not given.
  const std::string scope = global || !store.HasProjectScope() ? skill::kScopeGlobal : skill::kScopeProject;
  Result<std::string> path = store.Create(name, scope);
  if (!path.ok()) return m.notice("skill new: " + path.error().Text());
  // No refresh is started here, which is why the notice tells the user how to load the new skill.
  m.notice("created skill " + Quote(name) + " at " + *path + " — edit it, then /new (or restart) to pick it up");
}

// The size check comes first because moving an iterator beyond the end is undefined, as with
// "/skills new" and no further words.
bool containsArg(const std::vector<std::string>& words, size_t from, const std::string& word) {
  return from < words.size() && std::find(words.begin() + static_cast<long>(from), words.end(), word) != words.end();
}

}  // namespace

void openSkillPicker(chatTUI& m) {
  skill::Store store = skillStore();
  // Prefers the controller's list, so the picker opens on what the session knows; a rescan
  // replaces it with what the store finds.
  std::vector<skill::Skill> list = m.ctrl ? m.ctrl->AllSkills() : store.List();
  if (list.empty()) return m.notice(i18n::M().ListSkillsNone);
  auto o = std::make_shared<skillPickerOverlay>();
  o->p.skills = sortedSkills(list);
  o->p.storeRoots = store.Roots();
  o->p.roots = skillRootLines(o->p.storeRoots, o->p.skills);
  const std::set<std::string> disabled = disabledSkillNames(m);
  for (const skill::Skill& s : o->p.skills) {
    // Both maps start out equal, so changes can later be found by comparing them.
    o->p.enabled[s.Name] = o->p.originalEnabled[s.Name] = !disabled.contains(s.Name);
  }
  m.overlay = o;
}

// The first word is the command itself, the second the subcommand and the third a name. The
// subcommand is matched in lower case, but the typed form is kept for messages and for looking up
// a skill.
void runSkillSubcommand(chatTUI& m, const std::string& line) {
  std::vector<std::string> words = tokenizeArgs(line);
  const std::string typed = words.size() > 1 ? words[1] : "";
  const std::string sub = ToLower(typed);
  const bool named = words.size() > 2;
  if (sub.empty() || sub == "manage" || sub == "picker") return openSkillPicker(m);
  if (sub == "list" || sub == "ls") return skillList(m);
  if (sub == "show" || sub == "cat") return named ? skillShow(m, words[2]) : m.notice("usage: /skills show <name>");
  if (sub == "new" || sub == "init") {
    // The flag is searched for from the fourth word on, so a skill name in the third place is not
    // taken for it.
    return named ? skillNew(m, words[2], containsArg(words, 3, "--global")) : m.notice("usage: /skills new <name> [--global]");
  }
  if (sub == "paths") return m.commit(renderSkillPaths(m.renderWidth(), skillStore().Roots()));
  if (sub == "enable" || sub == "disable") {
    if (!named) return m.notice("usage: /skills " + sub + " <name>");
    // A single toggle takes the same route as a save from the picker, with a map of one entry.
    return skillSaveEnabledChanges(m, {{words[2], sub == "enable"}});
  }
  // Someone may have typed a skill's name as a subcommand; if the controller accepts it as a
  // skill, the notice adds how to run it.
  const std::string hint = m.ctrl && m.ctrl->RunSkill("/" + typed) ? " (to run it, type /" + typed + ")" : "";
  m.notice("unknown /skills subcommand " + typed + hint +
           " — try: /skills, /skills manage, /skills show <name>, /skills enable <name>, /skills disable <name>, /skills new <name>, /skills paths");
}

void runHooksSubcommand(chatTUI& m, const std::string& line) {
  std::vector<std::string> words = tokenizeArgs(line);
  const std::string typed = words.size() > 1 ? words[1] : "";
  const std::string sub = ToLower(typed);
  const std::string root = workspaceRoot();
  if (sub.empty() || sub == "ls" || sub == "list") {
    std::vector<hook::ResolvedHook> hooks;
    // With no controller or no runner the hook list stays empty, but the project's trust state is
    // still shown.
    if (m.ctrl) {
      if (std::shared_ptr<hook::Runner> runner = m.ctrl->HookRunner()) hooks = runner->Hooks();
    }
    return m.commit(renderHooks(m.renderWidth(), hooks, hook::IsTrusted(root), hook::ProjectDefinesHooks(root)));
  }
  if (sub == "trust") {
    // Trust is recorded for the workspace root; the running session's hooks are not reloaded here,
    // hence the restart in the notice.
    if (Status st = hook::Trust(root); !st.ok()) return m.notice("hooks trust: " + st.error().Text());
    return m.notice("trusted this project's hooks — restart VUSK to load them");
  }
  m.notice("unknown /hooks subcommand " + typed + " — try: /hooks, /hooks trust");
}

}  // namespace vusk::chat
