// Drawing the skill picker: one view per mode inside the manager panel, and its key hint.
#include <algorithm>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/mcp_manager.h"
#include "internal/chat/skill_picker.h"
#include "internal/chat/textfit.h"
#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// Colour off returns the bare text, so plain output holds no escapes at all. The closing reset
// clears all attributes, not just this one.
std::string bold(std::string_view t) { return colorEnabled() ? "\x1b[1m" + std::string(t) + "\x1b[0m" : std::string(t); }
std::string reverse(std::string_view t) { return colorEnabled() ? "\x1b[7m" + std::string(t) + "\x1b[0m" : std::string(t); }

// A scope that is none of the four known ones comes back unchanged, so a row still shows something
// for it.
std::string scopeLabel(const std::string& scope) {
  const auto& M = i18n::M();
  if (scope == skill::kScopeProject) return M.SkillPickerScopeProject;
  if (scope == skill::kScopeCustom) return M.SkillPickerScopeCustom;
  if (scope == skill::kScopeGlobal) return M.SkillPickerScopeGlobal;
  if (scope == skill::kScopeBuiltin) return M.SkillPickerScopeBuiltin;
  return scope;
}

// Status words are the plain strings carried by skillRootLine, matched exactly. An unknown one is
// shown as it is instead of leaving a blank column.
std::string statusLabel(const std::string& status) {
  const auto& M = i18n::M();
  if (status == "ok") return M.SkillPickerStatusOK;
  if (status == "missing") return M.SkillPickerStatusMissing;
  if (status == "unreadable") return M.SkillPickerStatusUnreadable;
  if (status == "not-directory") return M.SkillPickerStatusNotDir;
  return status;
}

// Joins scope, an optional subagent mark and the rounded token estimate with middle dots. The
// result is uncoloured; renderSkillRow paints it as one piece.
std::string skillRowMeta(const skill::Skill& s) {
  std::vector<std::string> parts = {scopeLabel(s.Scope)};
  if (s.RunAs == skill::kRunSubagent) parts.push_back(i18n::M().SkillPickerSubagent);
  parts.push_back(i18n::Sprintf(i18n::M().SkillPickerTokenFmt, approxSkillTokens(s)));
  return Join(parts, " · ");
}

std::string renderSkillRow(int number, bool selected, bool enabled, int w, const skill::Skill& s) {
  const auto& M = i18n::M();
  // Both forms take four cells, so names stay in line when the selection moves.
  const std::string prefix = selected ? paint(activeCLITheme().accent, "  › ") : "    ";
  // A third of the row, kept within 14 to 30 cells: a width of 80 gives 26, 40 gives 13 raised to
  // 14, and 120 gives 40 lowered to 30.
  const int nameW = std::clamp(w / 3, 14, 30);
  // Shortened while still plain, so the cut falls between characters of the name and not inside
  // the escape that bold adds afterwards.
  std::string name = compactMiddle(s.Name, nameW);
  name = padRight(selected ? bold(name) : name, nameW);
  const std::string status = enabled ? viewStatus("✓ " + M.SkillPickerAvailableLabel) : viewMeta("○ " + M.SkillPickerDisabledLabel);
  // Sixteen bytes hold the longest int (11 characters), the dot, the space and the terminator.
  // Numbers below 100 take the same room, so the names after them line up.
  char num[16];
  std::snprintf(num, sizeof num, "%2d. ", number);
  std::string row = prefix + num + name + " · " + status + " · " + viewMeta(skillRowMeta(s));
  // Only the name has a fixed share of the row; the status and scope words vary with the language,
  // so the whole row is measured and cut here.
  if (tui::StringWidth(row) > w) row = viewCompactText(row, w);
  if (selected) row = reverse(padRight(row, w));
  return row;
}

// Draws three lines, each ending in a line break. The placeholder shows only while the box is both
// inactive and empty; an active box with no query shows just the slash.
std::string renderSkillSearchBox(const std::string& query, bool active, int w) {
  const std::string text = active || !query.empty() ? "/ " + query : "/ " + i18n::M().SkillPickerSearchPlaceholder;
  // The frame leaves two cells of indent at the left and two free at the right, and the inner
  // width gives up four more for the bars and their spaces. A width of 80 makes a box of 76 with
  // 74 dashes and 72 cells of text; the floor of 8 still leaves 4.
  const int b = std::max(8, w - 4), inner = b - 4;
  std::string dashes;
  for (int i = 0; i < b - 2; ++i) dashes += "─";
  return viewMeta("  ╭" + dashes + "╮") + "\n" + viewMeta("  │ " + padRight(viewCompactText(text, inner), inner) + " │") + "\n" +
         viewMeta("  ╰" + dashes + "╯") + "\n";
}

// Returns an empty string when there are no skills, and renderSkills then leaves out the whole
// line.
std::string skillPickerSummary(const skillPicker& p) {
  const auto& M = i18n::M();
  if (p.skills.empty()) return "";
  // The same condition chooses the list in renderSkills. Keep the two alike, or the match count
  // and the rows below it will disagree.
  if (p.searchActive && !p.query.empty()) {
    return i18n::Sprintf(M.SkillPickerMatchingFmt, static_cast<int>(p.filteredSkills().size()), static_cast<int>(p.skills.size()));
  }
  std::vector<std::string> parts = {i18n::Sprintf(M.SkillPickerAvailableFmt, static_cast<int>(p.skills.size()))};
  // The array fixes the order of the counts. Scopes with no skills are left out, and a skill with
  // some other scope counts only in the total.
  for (const char* scope : {skill::kScopeProject, skill::kScopeCustom, skill::kScopeGlobal, skill::kScopeBuiltin}) {
    const auto n = std::count_if(p.skills.begin(), p.skills.end(), [&](const skill::Skill& s) { return s.Scope == scope; });
    if (n > 0) parts.push_back(std::to_string(n) + " " + scopeLabel(scope));
  }
  return Join(parts, " · ");
}

// Lets the renderers end each row with a line break and still hand the panel a block without empty
// rows at the bottom.
std::string trimBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Here p.sel is an index into the list as displayed, so it counts within the matches while a query
// is active. The row numbers follow the same list, not the full set.
std::string renderSkills(skillPicker& p, int w, int height) {
  const auto& M = i18n::M();
  std::string b = viewHeader("Manage skills") + "\n";
  if (std::string sum = skillPickerSummary(p); !sum.empty()) b += viewMeta(sum) + "\n";
  b += "\n" + renderSkillSearchBox(p.query, p.searchActive, w) + "\n";
  const std::vector<skill::Skill> list = p.searchActive && !p.query.empty() ? p.filteredSkills() : p.skills;
  // One message serves both cases: no skills at all, and a query that matches none.
  if (list.empty()) return trimBreaks(b + viewMeta(M.SkillPickerSearchEmpty));
  // The window is half open: first is drawn, end is not.
  auto [first, end] = skillListWindow(static_cast<int>(list.size()), p.sel, skillPickerVisibleRows(height));
  if (first > 0) b += viewMeta(i18n::Sprintf(M.SkillPickerMoreAboveFmt, first)) + "\n";
  // Starts empty, so the first drawn row gets a heading even when the window begins in the middle
  // of a scope's group.
  std::string last;
  for (int i = first; i < end; ++i) {
    const skill::Skill& s = list[static_cast<size_t>(i)];
    const std::string label = titleText(scopeLabel(s.Scope)) + " skills";
    // A heading is written whenever the scope differs from that of the row before. Skills of one
    // scope therefore need to be adjacent in the list to share a single heading.
    if (label != last) {
      if (!last.empty()) b += "\n";
      b += "  " + bold(label) + "\n";
      last = label;
    }
    b += renderSkillRow(i + 1, i == p.sel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  // Counts what lies past the window: with 40 skills and an end of 28, the line reports 12.
  if (end < static_cast<int>(list.size())) {
    b += viewMeta(i18n::Sprintf(M.SkillPickerMoreBelowFmt, static_cast<int>(list.size()) - end)) + "\n";
  }
  return trimBreaks(b);
}

std::string renderSources(skillPicker& p, int w) {
  const auto& M = i18n::M();
  const cliPalette& t = activeCLITheme();
  std::string b = paint(t.accent, M.SkillPickerSourceTitle);
  // Counts over all roots, while the rows below come from visibleRoots(), so this number need not
  // match the rows on screen.
  const auto active = std::count_if(p.roots.begin(), p.roots.end(), [](const skillRootLine& l) { return l.skills > 0; });
  if (active > 0) b += "  " + paint(t.faint, i18n::Sprintf(M.SkillPickerSourceActiveFmt, static_cast<int>(active)));
  b += "\n";
  const std::vector<skillRootLine> visible = p.visibleRoots();
  for (size_t i = 0; i < visible.size(); ++i) {
    const skillRootLine& l = visible[i];
    // Forty cells are held back for the number, scope, status and skill count: a width of 80
    // leaves 40 for the path, and narrow panels still give it 8.
    const std::string label = viewCompactPath(l.dir, std::max(8, w - 40)) + "  " + paint(t.faint, scopeLabel(l.scope)) + "  " +
                              paint(l.status == "ok" ? t.accent : t.faint, statusLabel(l.status)) + "  " +
                              paint(t.faint, std::to_string(l.skills) + " " + M.SkillPickerSkillsUnit);
    // The selection is an index into the visible roots, so it has to be kept in step when
    // showDiagnostics changes which ones are listed.
    b += rowLine(static_cast<int>(i) == p.sourceSel, static_cast<int>(i) + 1, "", label, false) + "\n";
  }
  return b + paint(t.faint, "  " + (p.showDiagnostics ? M.SkillPickerDiagShown : M.SkillPickerDiagHidden));
}

std::string renderSourceSkills(skillPicker& p, int w, int height) {
  const auto& M = i18n::M();
  const cliPalette& t = activeCLITheme();
  std::optional<skillRootLine> root = p.selectedRoot();
  if (!root) {
    // Drawing changes the state here: with no root selected the picker really goes back to the
    // source list, so a later skillPickerFooterHint call gives the hint that fits what was drawn.
    // This is why the picker is passed as non-const.
    p.mode = "sources";
    return renderSources(p, w);
  }
  std::string b = paint(t.accent, M.SkillPickerSourceTitle) + "  " + paint(t.faint, viewCompactPath(root->dir, std::max(8, w - 18))) + "\n\n";
  const std::vector<skill::Skill> list = p.selectedRootSkills();
  if (list.empty()) return b + paint(t.faint, "  " + M.SkillPickerSourceSkillsEmpty);
  // This list has its own selection, sourceSkillSel, so moving in it leaves the position in the
  // main list alone.
  auto [first, end] = skillListWindow(static_cast<int>(list.size()), p.sourceSkillSel, skillPickerVisibleRows(height));
  if (first > 0) b += paint(t.faint, "  " + i18n::Sprintf(M.SkillPickerMoreAboveFmt, first)) + "\n";
  for (int i = first; i < end; ++i) {
    const skill::Skill& s = list[static_cast<size_t>(i)];
    b += renderSkillRow(i + 1, i == p.sourceSkillSel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  if (end < static_cast<int>(list.size())) {
    b += paint(t.faint, "  " + i18n::Sprintf(M.SkillPickerMoreBelowFmt, static_cast<int>(list.size()) - end)) + "\n";
  }
  return trimBreaks(b);
}

std::string renderDetailHeader(int width, const skill::Skill& s) {
  const cliPalette& t = activeCLITheme();
  std::string b = paint(t.accent, "/" + s.Name) + "\n";
  b += paint(t.faint, "  " + i18n::Sprintf(i18n::M().SkillPickerDetailMetaFmt, scopeLabel(s.Scope), s.RunAs)) + "\n";
  const int w = std::max(8, width - 4);
  // Built-in skills get no path line, even if Path is set.
  if (!s.Path.empty() && s.Scope != skill::kScopeBuiltin) b += paint(t.faint, "  " + viewCompactPath(s.Path, w)) + "\n";
  // A description of white space alone counts as missing, which also saves the blank line before
  // it.
  if (!TrimSpace(s.Description).empty()) b += "\n" + viewCompactText(viewSafeLine(s.Description), w) + "\n";
  return b;
}

std::string renderDetail(skillPicker& p, int w) {
  const auto& M = i18n::M();
  std::string b = renderDetailHeader(w, p.detailSkill) + "\n\n";
  b += viewMeta("  " + M.SkillPickerStatusLabel + ": " + (p.skillEnabled(p.detailSkill.Name) ? M.SkillPickerAvailableLabel : M.SkillPickerDisabledLabel)) + "\n";
  const std::vector<skillActionItem> actions = p.actionsFor(p.detailSkill);
  // detailAction is an index into what actionsFor returns for this skill, in the same order.
  for (size_t i = 0; i < actions.size(); ++i) {
    b += rowLine(static_cast<int>(i) == p.detailAction, static_cast<int>(i) + 1, "", actions[i].label, false) + "\n";
  }
  // Shows at most six lines of the body; left is the number held back, so a body of ten lines ends
  // with a note of 4 more.
  auto [preview, left] = viewBodyPreview(p.detailSkill.Body, 6);
  if (!preview.empty()) {
    b += "\n" + viewMeta(viewProtectLines(preview, w)) + "\n";
    if (left > 0) b += viewMore(left, M.SkillPickerLinesUnit) + "\n";
  }
  return trimBreaks(b);
}

std::string renderConfirmDelete(skillPicker& p, int w) {
  const auto& M = i18n::M();
  std::string b = paint(activeCLITheme().accent, i18n::Sprintf(M.SkillPickerDeleteTitleFmt, p.deleteSkill.Name)) + "\n";
  // getenv gives a null pointer when HOME is unset, and a string must not be built from that,
  // hence the empty fallback.
  Result<skillDeleteTarget> t = skillDeleteTargetFor(p.deleteSkill, p.storeRoots, std::getenv("HOME") ? std::getenv("HOME") : "");
  // The path appears only when a removable target was found; otherwise the question is drawn
  // without it.
  if (t.ok() && t->removable) b += viewMeta("  " + viewCompactPath(t->path, std::max(8, w - 4))) + "\n";
  // Choice 0 deletes and choice 1 cancels; the code that handles the keys has to use the same
  // numbers.
  b += "\n" + rowLine(p.confirm == 0, 1, "", M.SkillPickerDeleteConfirm, false) + "\n";
  return b + rowLine(p.confirm == 1, 2, "", M.SkillPickerDeleteCancel, false);
}

}  // namespace

// Fourteen rows are set aside for everything around the list. A height of 24 gives 10, 20 gives 6
// raised to 8, 40 gives 26 lowered to 18, and an unknown height (0 or less) gives 18.
int skillPickerVisibleRows(int height) { return height <= 0 ? 18 : std::clamp(height - 14, 8, 18); }

// Centres the selection where it can and stops at both ends. With 30 rows and 10 visible,
// selection 12 gives 7 to 17, and selection 29 gives 20 to 30.
std::pair<int, int> skillListWindow(int count, int sel, int visible) {
  // Covers an empty list too. Past this line count is greater than visible and both are positive,
  // which the clamps below need for their bounds to be in order.
  if (visible <= 0 || visible >= count) return {0, count};
  int first = std::clamp(sel, 0, count - 1) - visible / 2;
  first = std::clamp(first, 0, count - visible);
  return {first, first + visible};
}

int approxSkillTokens(const skill::Skill& s) {
  std::string_view text = TrimSpace(s.Body);
  // The description stands in only when the body is blank; with both blank the estimate is 0, not
  // the minimum of 10.
  if (text.empty()) text = TrimSpace(s.Description);
  if (text.empty()) return 0;
  int chars = 0;
  // Counts UTF-8 characters, not bytes: continuation bytes have the top bits 10 and are skipped.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // The word count acts as a floor for texts of many short words.
  int estimate = std::max(chars / 4, static_cast<int>(SplitFields(text).size()));
  // Rounds up to the next ten, with 10 as the least: 250 characters in 40 words give 62, shown as
  // 70.
  return estimate <= 10 ? 10 : (estimate + 9) / 10 * 10;
}

std::string renderSkillPicker(skillPicker& p, int width, int height) {
  // A width below 1 means unknown and becomes 80; known widths are raised to at least 40.
  const int w = std::max(40, width < 1 ? 80 : width);
  std::string view;
  if (p.mode == "skills") view = renderSkills(p, w, height);
  else if (p.mode == "sources") view = renderSources(p, w);
  else if (p.mode == "source-skills") view = renderSourceSkills(p, width < 1 ? 80 : width, height);
  else if (p.mode == "detail") view = renderDetail(p, w);
  else if (p.mode == "confirm-delete") view = renderConfirmDelete(p, w);
  else return "";
  return managerContentPanelStyle(w).Render(view);
}

// Tests the same mode names as renderSkillPicker, so a new mode needs a branch in both. An unknown
// mode gives an empty hint, as it gives an empty view there.
std::string skillPickerFooterHint(const skillPicker& p) {
  const auto& M = i18n::M();
  if (p.mode == "skills") return M.SkillPickerHint;
  if (p.mode == "sources") return M.SkillPickerSourceHint;
  if (p.mode == "source-skills") return M.SkillPickerSourceSkillsHint;
  if (p.mode == "detail") return M.SkillPickerDetailHint;
  if (p.mode == "confirm-delete") return M.SkillPickerDeleteHint;
  return "";
}

}  // namespace vusk::chat
