// The skill picker's state and keys, and what deleting a skill may remove.
#include "internal/chat/skill_picker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/i18n/language.h"

namespace vusk::chat {
namespace {

// Holds the skill picker's decisions apart from drawing: which rows exist, which one is selected,
// what a key changes, and which path a deletion may take. skillPickerKey is the entry point; it
// changes the skillPicker it is given and returns a skillKeyOutcome, so saving, rescanning and
// removing are left to the caller. Toggles gather in the enabled map beside originalEnabled, and
// changedEnabled compares the two. Selections are plain indexes into lists rebuilt on demand, so
// they are clamped again when a list may have shrunk. Nothing is removed from disk here:
// skillDeleteTargetFor just names a target.
int scopePriority(const std::string& scope) {
  if (scope == skill::kScopeCustom) return 1;
  if (scope == skill::kScopeGlobal) return 2;
  if (scope == skill::kScopeBuiltin) return 3;
  return 0;
}

// An empty list gives 0, and that case must be tested first because std::clamp is undefined when
// its upper bound, here -1, lies below the lower one. A caller still has to check for an empty
// list before indexing with the result.
int clampInt(int i, int count) { return count <= 0 ? 0 : std::clamp(i, 0, count - 1); }

// Strictly below dir and compared as text, so both paths must already be cleaned. The byte after
// the prefix has to be a slash: /a/b contains /a/b/c but not /a/bc. The root needs its own case,
// since "/" already ends in that slash.
bool within(const std::string& dir, const std::string& path) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/');
}

// Relative paths are joined to the working directory: from /w, "x/SKILL.md" gives /w/x/SKILL.md.
// Links stay as written; realOrEmpty is the one that follows them.
std::string absoluteClean(const std::string& p) {
  if (!p.empty() && p[0] == '/') return fileutil::CleanPath(p);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fileutil::CleanPath(p);
  return fileutil::CleanPath(std::string(cwd) + "/" + p);
}

// realpath fails when, for instance, a component is missing. The empty result makes
// skillDeleteTargetFor skip that root instead of accepting it.
std::string realOrEmpty(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

Error unsafe(const std::string& dir) { return Error::New("refusing to remove unsafe skill directory " + Quote(dir)); }

}  // namespace

// Three results are possible: an error for a path that is missing, of the wrong kind or refused; a
// default target with removable false for built-in skills and blank paths; and a removable target.
// The home and root refusals must run before the last loop, where a root can accept.
Result<skillDeleteTarget> skillDeleteTargetFor(const skill::Skill& s, const std::vector<skill::Root>& roots,
                                               const std::string& home) {
  if (s.Scope == skill::kScopeBuiltin) return skillDeleteTarget{};
  const std::string trimmed(TrimSpace(s.Path));
  if (trimmed.empty() || trimmed == skill::kBuiltinPath) return skillDeleteTarget{};
  const std::string path = absoluteClean(trimmed);
  struct stat st{};
  // lstat describes a link at the end of the path, not what it points to, which is why S_ISLNK is
  // tested below.
  if (lstat(path.c_str(), &st) != 0) return Error::New("stat " + path + ": " + std::strerror(errno));
  std::string target;
  if (fileutil::Base(path) == "SKILL.md") {
    target = fileutil::Dir(path);
  } else if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && path.size() > 3 && path.ends_with(".md")) {
    target = path;
  } else {
    return Error::New("skill path is not removable: " + path);
  }
  // Never the home folder or one of its ancestors, whatever the roots say.
  const std::string homeClean = home.empty() ? "" : absoluteClean(home);
  // With home /h/u, both /h/u and /h are refused here, before a wider custom root could accept
  // them.
  if (target == "/" || target == "." || (!homeClean.empty() && (target == homeClean || within(target, homeClean)))) {
    return unsafe(target);
  }
  // Never a discovery root itself or a folder that holds one (roots nest: ~/.vusk/skills may lie
  // inside a custom root).
  for (const skill::Root& r : roots) {
    // A blank Dir has to be skipped, because absoluteClean would turn it into the working
    // directory.
    if (TrimSpace(r.Dir).empty()) continue;
    const std::string root = absoluteClean(r.Dir);
    if (target == root || within(target, root)) return unsafe(target);
  }
  // Strictly inside one discovery root, reached through no link: the folder that holds the
  // target must be the same place whether links are followed or not.
  const std::string parentReal = realOrEmpty(fileutil::Dir(target));
  for (const skill::Root& r : roots) {
    if (r.Scope == skill::kScopeBuiltin || TrimSpace(r.Dir).empty()) continue;
    const std::string root = absoluteClean(r.Dir);
    if (!within(root, target)) continue;
    const std::string rootReal = realOrEmpty(root);
    if (rootReal.empty() || parentReal.empty()) continue;
    // The parent's expected real path is the root's real path plus the part below the root. For
    // root /r and target /r/via/x with via linked to /out, the parent resolves to /out where
    // /r/via was expected, so this root does not accept it. A root that is itself a link still
    // works, since both sides start from its real path. The target's own last component is not
    // resolved, so a link directly inside a root can be named for removal.
    const std::string expected = fileutil::CleanPath(rootReal + "/" + fileutil::Dir(target).substr(root.size()));
    if (parentReal != expected) continue;
    return skillDeleteTarget{target, true};
  }
  return unsafe(target);
}

// Skills of equal scope and name keep their incoming order, thanks to the stable sort. A scope
// that scopePriority does not list ranks 0 and comes first.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> list) {
  std::stable_sort(list.begin(), list.end(), [](const skill::Skill& a, const skill::Skill& b) {
    const int pa = scopePriority(a.Scope), pb = scopePriority(b.Scope);
    return pa != pb ? pa < pb : a.Name < b.Name;
  });
  return list;
}

bool skillInRoot(const skillRootLine& line, const skill::Skill& s) {
  // The built-in line carries a translated label in dir, not a path, so the scope alone decides.
  if (line.scope == skill::kScopeBuiltin) return s.Scope == skill::kScopeBuiltin;
  if (s.Scope != line.scope || s.Path.empty() || s.Scope == skill::kScopeBuiltin) return false;
  const std::string dir = fileutil::CleanPath(line.dir), path = fileutil::CleanPath(s.Path);
  return path == dir || within(dir, path);
}

std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots, const std::vector<skill::Skill>& sorted) {
  std::vector<skillRootLine> lines;
  for (const skill::Root& r : roots) {
    // Custom roots are marked configured and the others diagnostic; visibleRoots relies on this to
    // hide a non-custom root without skills.
    skillRootLine l{r.Dir, r.Scope, r.Status, 0, r.Scope == skill::kScopeCustom, r.Scope != skill::kScopeCustom};
    lines.push_back(l);
  }
  int builtins = 0;
  for (const skill::Skill& s : sorted) {
    if (s.Scope == skill::kScopeBuiltin) {
      ++builtins;
      continue;
    }
    for (skillRootLine& l : lines) {
      if (l.scope == s.Scope && within(fileutil::CleanPath(l.dir), fileutil::CleanPath(s.Path))) {
        ++l.skills;
        // Stopping at the first match counts a skill once even when roots of one scope nest; the
        // earlier root gets it.
        break;
      }
    }
  }
  // Appended last, so the lines before it keep the indexes of the given roots.
  if (builtins > 0) lines.push_back({i18n::M().SkillPickerBuiltinSource, skill::kScopeBuiltin, "ok", builtins, false, true});
  return lines;
}

// Reads query alone and ignores searchActive. Since the query outlives a search, the caller
// decides whether the filter applies.
std::vector<skill::Skill> skillPicker::filteredSkills() const {
  if (query.empty()) return skills;
  const std::string q = ToLower(query);
  std::vector<skill::Skill> out;
  for (const skill::Skill& s : skills) {
    if (ToLower(s.Name).find(q) != std::string::npos || ToLower(s.Description).find(q) != std::string::npos) out.push_back(s);
  }
  return out;
}

// Outside a search the kept query is ignored and sel indexes the whole list. The clamped index is
// written back to sel, so the method is not const.
std::optional<skill::Skill> skillPicker::selectedSkill() {
  const std::vector<skill::Skill> list = searchActive && !query.empty() ? filteredSkills() : skills;
  if (list.empty()) return std::nullopt;
  sel = clampInt(sel, static_cast<int>(list.size()));
  return list[static_cast<size_t>(sel)];
}

// A name missing from the map counts as enabled.
bool skillPicker::skillEnabled(const std::string& name) const {
  auto it = enabled.find(name);
  return it == enabled.end() || it->second;
}

void skillPicker::toggleSkill(const std::string& name) {
  const bool now = skillEnabled(name);
  // try_emplace keeps the first recorded state, so a second toggle returns to it and
  // changedEnabled reports nothing.
  originalEnabled.try_emplace(name, now);
  enabled[name] = !now;
}

std::map<std::string, bool> skillPicker::changedEnabled() const {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : enabled) {
    auto it = originalEnabled.find(name);
    if (on != (it == originalEnabled.end() || it->second)) out[name] = on;
  }
  return out;
}

// Carries unsaved toggles over to a new list: known names keep both values, new ones start from
// disabled, and names no longer listed drop out. Both maps are built aside because the loop still
// reads the old ones.
void skillPicker::syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled) {
  std::map<std::string, bool> e, o;
  for (const skill::Skill& s : list) {
    auto ie = enabled.find(s.Name);
    e[s.Name] = ie != enabled.end() ? ie->second : !disabled.contains(s.Name);
    auto io = originalEnabled.find(s.Name);
    o[s.Name] = io != originalEnabled.end() ? io->second : !disabled.contains(s.Name);
  }
  enabled = std::move(e);
  originalEnabled = std::move(o);
}

std::vector<skillRootLine> skillPicker::visibleRoots() const {
  if (showDiagnostics) return roots;
  std::vector<skillRootLine> out;
  for (const skillRootLine& l : roots) {
    if (!l.diagnostic || l.configured || l.skills > 0) out.push_back(l);
  }
  return out;
}

std::optional<skillRootLine> skillPicker::selectedRoot() {
  const std::vector<skillRootLine> visible = visibleRoots();
  if (visible.empty()) return std::nullopt;
  sourceSel = clampInt(sourceSel, static_cast<int>(visible.size()));
  return visible[static_cast<size_t>(sourceSel)];
}

std::vector<skill::Skill> skillPicker::selectedRootSkills() {
  const std::optional<skillRootLine> line = selectedRoot();
  std::vector<skill::Skill> out;
  if (!line) return out;
  for (const skill::Skill& s : skills) {
    if (skillInRoot(*line, s)) out.push_back(s);
  }
  return out;
}

// The skill is copied, so the detail view does not depend on an index into a list that may change.
// back is the mode to return to.
void skillPicker::openDetail(const skill::Skill& s, const std::string& back) {
  detailSkill = s;
  detailBack = back;
  detailAction = 0;
  mode = "detail";
}

// Toggle comes first, so action 0 exists for every skill. Errors and non-removable targets alike
// just leave out the delete action. Each call asks the file system again, so the answer can differ
// between two keys.
std::vector<skillActionItem> skillPicker::actionsFor(const skill::Skill& s) const {
  std::vector<skillActionItem> out = {{"toggle", i18n::M().SkillPickerActionToggle}};
  Result<skillDeleteTarget> t = skillDeleteTargetFor(s, storeRoots, std::getenv("HOME") ? std::getenv("HOME") : "");
  if (t.ok() && t->removable) out.push_back({"delete", i18n::M().SkillPickerActionDelete});
  return out;
}

namespace {

bool isDown(const std::string& k) { return k == "j" || k == "down"; }
bool isUp(const std::string& k) { return k == "k" || k == "up"; }
void move(int& i, int count, const std::string& k) {
  if (isDown(k) && i + 1 < count) ++i;
  else if (isUp(k) && i > 0) --i;
}

// One code point off the end of a UTF-8 text.
void popCodePoint(std::string& s) {
  if (s.empty()) return;
  // UTF-8 continuation bytes have the form 10xxxxxx, which the mask below detects. For E5 90 88
  // the index walks back from 88 to E5, and all three bytes go at once.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

}  // namespace

skillKeyOutcome skillPickerKey(skillPicker& p, const std::string& key) {
  skillKeyOutcome out;
  // Search takes keys before the mode does, so letters such as s, r or l are typed instead of
  // acting as commands.
  if (p.searchActive) {
    if (isDown(key) || isUp(key)) {
      int s = p.sel;
      move(s, static_cast<int>(p.filteredSkills().size()), key);
      p.sel = s;
    } else if (key == "esc") {
      p.searchActive = false;
    } else if (key == "enter") {
      out.save = true;
      return out;
    } else if (key == "backspace") {
      popCodePoint(p.query);
    } else if (key == "space") {
      p.query += " ";
    } else if (key.size() == 1 && key[0] >= ' ' && key[0] <= '~') {
      // Named keys such as "tab" are longer than one byte and fall through without being typed.
      p.query += key;
    } else if (!key.empty() && static_cast<unsigned char>(key[0]) >= 0x80) {
      p.query += key;  // typed or pasted text beyond ASCII, whole
    }
    // A longer query can shorten the list: with sel 1 and one match left, sel becomes 0.
    p.sel = clampInt(p.sel, static_cast<int>(p.filteredSkills().size()));
    return out;
  }
  if (p.mode == "skills") {
    if (key == "space") {
      if (const std::optional<skill::Skill> s = p.selectedSkill()) p.toggleSkill(s->Name);
    } else if (key == "/") {
      p.searchActive = true;
      p.query.clear();
    } else if (isDown(key) || isUp(key)) {
      move(p.sel, static_cast<int>(p.skills.size()), key);
    } else if (key == "l" || key == "right") {
      if (const std::optional<skill::Skill> s = p.selectedSkill()) p.openDetail(*s, "skills");
    } else if (key == "r") {
      out.rescan = true;
    } else if (key == "s") {
      p.mode = "sources";
      p.searchActive = false;
      p.sourceSel = 0;
    } else if (key == "enter") {
      out.save = true;
    } else if (key == "esc") {
      out.close = true;
    }
  } else if (p.mode == "sources") {
    const int n = static_cast<int>(p.visibleRoots().size());
    if (isDown(key) || isUp(key)) {
      move(p.sourceSel, n, key);
    } else if ((key == "l" || key == "enter" || key == "right") && n > 0) {
      p.mode = "source-skills";
      p.sourceSkillSel = 0;
    } else if (key == "d") {
      p.showDiagnostics = !p.showDiagnostics;
      // The rows are counted again because n predates the switch: index 3 of four rows becomes 2
      // when three stay visible.
      p.sourceSel = clampInt(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
    } else if (key == "s") {
      p.mode = "skills";
      p.sourceSel = 0;
      p.showDiagnostics = false;
    } else if (key == "r") {
      out.rescan = true;
    } else if (key == "esc") {
      out.close = true;
    }
  } else if (p.mode == "source-skills") {
    std::vector<skill::Skill> list = p.selectedRootSkills();
    const int n = static_cast<int>(list.size());
    // Guards the indexing below; it is false for a source without skills.
    const bool inside = p.sourceSkillSel >= 0 && p.sourceSkillSel < n;
    if (isDown(key) || isUp(key)) {
      move(p.sourceSkillSel, n, key);
    } else if ((key == "l" || key == "enter" || key == "right") && inside) {
      p.openDetail(list[static_cast<size_t>(p.sourceSkillSel)], "source-skills");
    } else if (key == "space" && inside) {
      p.toggleSkill(list[static_cast<size_t>(p.sourceSkillSel)].Name);
    } else if (key == "h" || key == "left" || key == "esc") {
      p.mode = "sources";
    }
    p.sourceSkillSel = clampInt(p.sourceSkillSel, static_cast<int>(p.selectedRootSkills().size()));
  } else if (p.mode == "detail") {
    const std::vector<skillActionItem> actions = p.actionsFor(p.detailSkill);
    const int n = static_cast<int>(actions.size());
    // The delete action may have vanished since the last key, so index 1 must fall back to 0
    // before it is used.
    p.detailAction = clampInt(p.detailAction, n);
    if (isDown(key) || isUp(key)) {
      move(p.detailAction, n, key);
    } else if (key == "space") {
      p.toggleSkill(p.detailSkill.Name);
    } else if (key == "h" || key == "left" || key == "esc") {
      p.mode = p.detailBack;
      p.detailAction = 0;
    } else if (key == "enter" && n > 0) {
      const skillActionItem& a = actions[static_cast<size_t>(p.detailAction)];
      if (a.kind == "delete") {
        p.deleteSkill = p.detailSkill;
        // 1 is cancel and 0 is delete, so a second enter pressed by reflex removes nothing.
        p.confirm = 1;
        p.mode = "confirm-delete";
      } else {
        p.toggleSkill(p.detailSkill.Name);
      }
    }
    if (p.mode == "detail") p.detailAction = clampInt(p.detailAction, n);
  } else if (p.mode == "confirm-delete") {
    if (isDown(key) || isUp(key)) {
      // With two choices, up and down both flip between 0 and 1.
      p.confirm = 1 - p.confirm;
    } else if (key == "y") {
      p.confirm = 0;
      // This just reports the request; mode stays on confirm-delete for the caller to move on.
      out.remove = true;
    } else if (key == "enter") {
      if (p.confirm == 0) out.remove = true;
      else p.mode = "detail";
    } else if (key == "n" || key == "esc") {
      p.mode = "detail";
    }
  }
  return out;
}

}  // namespace vusk::chat
