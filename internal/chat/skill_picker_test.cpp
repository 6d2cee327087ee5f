// The skill picker's keys and what deleting may remove, the list's window and the text views
// of /skills and /hooks.
#include "internal/chat/skill_picker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/chat/theme.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;

// Drives the picker the way a user would, by feeding key names to skillPickerKey and checking the
// resulting state and outcome. Skill and Picker build the input in memory, and Keys sends a run of
// keys. The deletion tests need real files and links in a temporary folder, because
// skillDeleteTargetFor asks the file system about each path it considers. The last test checks the
// row and token arithmetic and the printed text with colors turned off, so its expected strings
// hold plain characters.
skill::Skill Skill(std::string name, std::string scope = skill::kScopeProject, std::string path = "", std::string desc = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  s.Path = std::move(path);
  s.Description = std::move(desc);
  return s;
}

// The list is sorted here, so indexes in the tests follow scope and then name, not the order of
// the arguments. roots and storeRoots stay empty until a test fills them.
skillPicker Picker(std::vector<skill::Skill> list, std::set<std::string> disabled = {}) {
  skillPicker p;
  p.skills = sortedSkills(std::move(list));
  // Both maps start equal, so changedEnabled is empty until a key toggles something.
  for (const skill::Skill& s : p.skills) p.enabled[s.Name] = p.originalEnabled[s.Name] = !disabled.contains(s.Name);
  return p;
}

// The outcomes are dropped; a test that needs save, close or remove calls skillPickerKey itself.
void Keys(skillPicker& p, std::initializer_list<const char*> keys) {
  for (const char* k : keys) skillPickerKey(p, k);
}

TEST(SkillPickerTest, TogglesAreCollectedAndOnlyRealChangesSaved) {
  skillPicker p = Picker({Skill("draft"), Skill("review", skill::kScopeGlobal), Skill("init", skill::kScopeBuiltin)}, {"review"});
  EXPECT_EQ(p.skills[0].Name, "draft");  // project before global before builtin
  EXPECT_EQ(p.skills[2].Name, "init");
  // The second toggle restores the state recorded by the first, so there is nothing to save.
  Keys(p, {"space", "space"});
  EXPECT_TRUE(p.changedEnabled().empty());
  Keys(p, {"j", "space"});  // review was off: one change, to on
  EXPECT_EQ(p.changedEnabled(), (std::map<std::string, bool>{{"review", true}}));
  EXPECT_TRUE(skillPickerKey(p, "enter").save);
  EXPECT_TRUE(skillPickerKey(p, "esc").close);
}

TEST(SkillPickerTest, SearchTakesTypedTextAndKeepsItsQueryAfterEsc) {
  skillPicker p = Picker({Skill("contract", skill::kScopeProject, "", "合同审查"), Skill("judge"), Skill("kit")});
  // The sorted order is contract, judge, kit, so one step down lands on judge at index 1.
  Keys(p, {"/", "j"});  // j moves, it is not typed
  EXPECT_EQ(p.query, "");
  EXPECT_EQ(p.sel, 1);
  // Both characters arrive as one key and are appended whole, while a blank arrives under the name
  // "space".
  Keys(p, {"合同", "space"});
  EXPECT_EQ(p.query, "合同 ");
  // The first backspace takes the blank, the second the three bytes of the last character.
  Keys(p, {"backspace", "backspace"});
  EXPECT_EQ(p.query, "合");  // a wide character goes whole
  // The remaining character occurs in the description of contract alone, so one row is left and
  // sel drops from 1 to 0.
  EXPECT_EQ(p.filteredSkills().size(), 1u);
  EXPECT_EQ(p.sel, 0);
  Keys(p, {"esc"});
  EXPECT_FALSE(p.searchActive);
  EXPECT_EQ(p.query, "合");
  EXPECT_EQ(p.selectedSkill()->Name, "contract");  // the whole list again
  EXPECT_TRUE(skillPickerKey(p, "enter").save);
}

TEST(SkillPickerTest, SourcesHideEmptyDiagnosticsAndTheBuiltinLine) {
  std::vector<skill::Root> roots = {{"/w/.vusk/skills", skill::kScopeProject, 0, "ok"},
                                    {"/custom", skill::kScopeCustom, 1, "missing"},
                                    {"/h/.vusk/skills", skill::kScopeGlobal, 2, "ok"}};
  skillPicker p = Picker({Skill("g", skill::kScopeGlobal, "/h/.vusk/skills/g/SKILL.md"), Skill("init", skill::kScopeBuiltin, "(builtin)")});
  p.roots = skillRootLines(roots, p.skills);
  // Three roots plus the line skillRootLines adds for the built-in skill.
  ASSERT_EQ(p.roots.size(), 4u);
  EXPECT_EQ(p.roots[3].scope, "builtin");
  EXPECT_EQ(p.roots[3].skills, 1);
  EXPECT_EQ(p.roots[2].skills, 1);
  // The empty project source is hidden until diagnostics are shown; the custom one never is.
  EXPECT_EQ(p.visibleRoots().size(), 3u);
  // The visible rows are custom, global and built-in, so two steps down reach the built-in line at
  // index 2.
  Keys(p, {"s", "j", "j"});
  EXPECT_EQ(p.sourceSel, 2);
  Keys(p, {"d"});
  EXPECT_EQ(p.visibleRoots().size(), 4u);
  // With four rows shown, j moves to index 3. Hiding the empty project source leaves three rows,
  // and the selection is clamped to 2, the built-in line again.
  Keys(p, {"j", "d"});  // past what stays visible: onto the last visible source
  EXPECT_EQ(p.sourceSel, 2);
  Keys(p, {"enter"});
  EXPECT_EQ(p.mode, "source-skills");
  ASSERT_EQ(p.selectedRootSkills().size(), 1u);
  // The built-in line matches by scope, so the "(builtin)" path plays no part.
  EXPECT_EQ(p.selectedRootSkills()[0].Name, "init");
  Keys(p, {"esc"});
  EXPECT_EQ(p.mode, "sources");
}

TEST(SkillPickerTest, DeleteConfirmationStartsOnCancel) {
  testing::TempDir dir;
  // The file has to exist, since the delete action is offered after lstat and realpath succeed.
  dir.Write("root/draft/SKILL.md", "---\nname: draft\n---\n");
  std::vector<skill::Root> roots = {{(dir.path() / "root").string(), skill::kScopeProject, 0, "ok"}};
  skillPicker p = Picker({Skill("draft", skill::kScopeProject, (dir.path() / "root/draft/SKILL.md").string())});
  p.storeRoots = roots;
  Keys(p, {"l"});
  // Toggle and delete; storeRoots must be set before this, or delete would be missing.
  ASSERT_EQ(p.actionsFor(p.detailSkill).size(), 2u);
  Keys(p, {"j", "enter"});
  EXPECT_EQ(p.mode, "confirm-delete");
  EXPECT_EQ(p.confirm, 1);
  // Enter on the preselected cancel goes back to the detail view without asking for removal.
  EXPECT_FALSE(skillPickerKey(p, "enter").remove);
  EXPECT_EQ(p.mode, "detail");
  // detailAction still points at delete, so one enter opens the confirmation again, and y then
  // confirms whatever choice is highlighted.
  Keys(p, {"enter"});
  EXPECT_TRUE(skillPickerKey(p, "y").remove);
}

TEST(SkillDeleteTargetTest, OnlyAFolderOrFileStrictlyInsideARootAndNoLink) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "home/.vusk/skills";
  dir.Write("home/.vusk/skills/draft/SKILL.md", "x");
  dir.Write("home/.vusk/skills/nested/deep/SKILL.md", "x");
  dir.Write("home/.vusk/skills/single.md", "x");
  // Its folder would be the root itself, which must be refused even though the file lies inside a
  // root.
  dir.Write("home/.vusk/skills/SKILL.md", "x");  // directly in the root
  dir.Write("home/SKILL.md", "x");               // in the home folder
  dir.Write("outside/victim/SKILL.md", "x");
  dir.Write("custom/SKILL.md", "x");
  dir.Write("home/.vusk/skills/notes.txt", "x");
  // Here the link sits in the middle of the path: the parent of via/victim resolves to outside,
  // not to a place under the root.
  fs::create_directory_symlink(dir.path() / "outside", root / "via");
  // Here the link is the last component of the target, and its parent is the real root, so it is
  // accepted as the link itself.
  fs::create_directory_symlink(dir.path() / "outside/victim", root / "linked");
  // The third root is the home folder and holds the first one. That checks that a wide root cannot
  // approve home, and that skills in the nested root can still be removed.
  const std::vector<skill::Root> roots = {{root.string(), skill::kScopeGlobal, 0, "ok"},
                                          {(dir.path() / "custom").string(), skill::kScopeCustom, 1, "ok"},
                                          {(dir.path() / "home").string(), skill::kScopeCustom, 2, "ok"}};
  const std::string home = (dir.path() / "home").string();
  // Spells out the full error text, so a change to the wording or quoting in the picker must be
  // made here too.
  auto unsafe = [](const fs::path& p) { return "refusing to remove unsafe skill directory \"" + p.string() + "\""; };
  struct Case {
    std::string path, scope;
    std::string target;  // empty: not removable
    std::string err;
  } cases[] = {
      {(root / "draft/SKILL.md").string(), "global", (root / "draft").string(), ""},
      {(root / "nested/deep/SKILL.md").string(), "global", (root / "nested/deep").string(), ""},
      {(root / "single.md").string(), "global", (root / "single.md").string(), ""},
      // A link to a skill folder is unlinked itself, never followed.
      {(root / "linked/SKILL.md").string(), "global", (root / "linked").string(), ""},
      {(root / "SKILL.md").string(), "global", "", unsafe(root)},
      {(dir.path() / "custom/SKILL.md").string(), "custom", "", unsafe(dir.path() / "custom")},
      {(dir.path() / "home/SKILL.md").string(), "custom", "", unsafe(dir.path() / "home")},
      {(root / "via/victim/SKILL.md").string(), "global", "", unsafe(root / "via/victim")},
      {(dir.path() / "outside/victim/SKILL.md").string(), "global", "", unsafe(dir.path() / "outside/victim")},
      {(root / "notes.txt").string(), "global", "", "skill path is not removable: " + (root / "notes.txt").string()},
      {"(builtin)", "global", "", ""},
      {"/anything", "builtin", "", ""},
  };
  for (const Case& c : cases) {
    Result<skillDeleteTarget> t = skillDeleteTargetFor(Skill("s", c.scope, c.path), roots, home);
    // Names the failing case in the test output, since all cases share the same assertions.
    SCOPED_TRACE(c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Text();
    // An empty target with an empty err means success without anything to remove, as for the
    // built-in cases.
    EXPECT_EQ(t->removable, !c.target.empty());
    EXPECT_EQ(t->path, c.target);
  }
  // A path that no longer exists fails at lstat and is reported as an error, not as a quiet
  // non-removable target.
  EXPECT_FALSE(skillDeleteTargetFor(Skill("s", "global", (root / "gone/SKILL.md").string()), roots, home).ok());
}

TEST(SkillPickerViewTest, RowsWindowTokensAndTheTextViews) {
  setColorEnabled(false);
  // Height 0 gives the same 18 rows as height 40.
  for (auto [height, rows] : {std::pair{40, 18}, {20, 8}, {24, 10}, {0, 18}}) EXPECT_EQ(skillPickerVisibleRows(height), rows) << height;
  // The end is exclusive: 11 to 29 is 18 rows, with row 20 near the middle. A list of 5 fits and
  // is shown whole.
  EXPECT_EQ(skillListWindow(30, 20, 18), std::make_pair(11, 29));
  EXPECT_EQ(skillListWindow(5, 3, 18), std::make_pair(0, 5));
  skill::Skill s;
  for (auto [body, tokens] : std::initializer_list<std::pair<std::string, int>>{
           {"1234567", 10}, {"", 0}, {"a b c d e f g h i j k l", 20}, {std::string(370, 'x') + std::string(30, ' '), 100}}) {
    s.Body = body;
    EXPECT_EQ(approxSkillTokens(s), tokens) << body.size();
  }
  // 400 characters in 30 words: 100.
  s.Body.clear();
  // 29 words of 12 letters with a blank each make 377 characters, and the last word of 23 brings
  // the total to 400.
  for (int i = 0; i < 30; ++i) s.Body += std::string(i < 29 ? 12 : 23, 'w') + (i < 29 ? " " : "");
  ASSERT_EQ(s.Body.size(), 400u);
  EXPECT_EQ(approxSkillTokens(s), 100);

  skillPicker p = Picker({Skill("a-very-long-skill-name-indeed", skill::kScopeProject, "", "desc"), Skill("b")});
  std::string out = renderSkillPicker(p, 60, 40);
  EXPECT_NE(out.find("Manage skills"), std::string::npos) << out;
  EXPECT_NE(out.find("2 available · 2 project"), std::string::npos) << out;
  EXPECT_NE(out.find("  Project skills"), std::string::npos) << out;
  // The 29-character name keeps 9 characters in front and 10 at the end around the ellipsis, 20
  // cells in all.
  EXPECT_NE(out.find("  ›  1. a-very-lo…ame-indeed "), std::string::npos) << out;  // a 20-cell name column
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
  // The fields are set directly, without keys, because just the drawing of a search without
  // matches is checked.
  p.searchActive = true;
  p.query = "zzz";
  out = renderSkillPicker(p, 60, 40);
  EXPECT_NE(out.find("0 matching · 2 total"), std::string::npos) << out;
  EXPECT_NE(out.find("No skills match your search"), std::string::npos) << out;

  skill::Skill longBody = Skill("memo");
  for (int i = 0; i < 85; ++i) longBody.Body += "line\n";
  out = renderSkillShow(0, true, longBody);
  EXPECT_NE(out.find("disabled"), std::string::npos);
  // 85 lines with 5 reported as left out means 80 are printed.
  EXPECT_NE(out.find("+5 more lines"), std::string::npos) << out;

  // A matter folder's skill file may carry terminal controls in its description or body: the
  // views show them in caret notation instead of sending them.
  skill::Skill hostile = Skill("memo2", skill::kScopeProject, "", "t\x1b]0;pwned\x07");
  // Sent raw, this sequence would clear a terminal's screen.
  hostile.Body = "\x1b[2Jwiped";
  for (const std::string& view : {renderSkillShow(80, false, hostile), renderSkillList(80, {hostile}, {})}) {
    // Caret notation flips bit 0x40: escape, 0x1b, prints as ^[ and bell, 0x07, as ^G. Neither raw
    // byte may remain in a view.
    EXPECT_EQ(view.find_first_of("\x1b\x07"), std::string::npos) << view;
    EXPECT_NE(view.find("t^[]0;pwned^G"), std::string::npos) << view;
  }
  EXPECT_NE(renderSkillShow(80, false, hostile).find("^[[2Jwiped"), std::string::npos);

  // The first hook has an empty matcher and prints *, while the Stop hook prints - although "Bash"
  // is set.
  hook::ResolvedHook pre{{"", "echo pre"}, "PreToolUse", "project", ""};
  hook::ResolvedHook stop{{"Bash", "echo stop"}, "Stop", "global", ""};
  out = renderHooks(0, {pre, stop}, false, true);
  EXPECT_NE(out.find("hooks (2 active)"), std::string::npos);
  EXPECT_NE(out.find("  PreToolUse       project  *        echo pre"), std::string::npos) << out;
  EXPECT_NE(out.find("  Stop             global   -        echo stop"), std::string::npos) << out;
  EXPECT_NE(out.find("project hooks are not trusted; run /hooks trust"), std::string::npos);
  out = renderHooks(120, {}, false, false);
  // The whole text is compared, so the blank line and the indent count as well.
  EXPECT_EQ(out, "hooks (0 active)\n\n  project not trusted · config: project .vusk/settings.json + global ~/.vusk/settings.json");
}

}  // namespace
}  // namespace vusk::chat
