// The text blocks of /skills list, /skills show and /skills paths.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/chat/box.h"
#include "internal/chat/skill_picker.h"
#include "internal/chat/view_helpers.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

int widthOr80(int width) { return width <= 0 ? 80 : width; }

// The blocks are returned without a final line break, so the caller decides what separates them.
std::string trimBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

std::string renderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled) {
  const int w = widthOr80(width);
  std::string b = viewHeader("skills (%d)", static_cast<int>(skills.size())) + "\n";
  for (const skill::Skill& s : skills) {
    // The name is made safe for display here, while the lookup in disabled below uses it
    // unchanged.
    const std::string command = "/" + viewSafeLine(s.Name);
    const std::string scope = "(" + s.Scope + ")";
    std::string tag;
    if (s.RunAs == skill::kRunSubagent) tag += "  " + viewStatus("subagent");
    if (disabled.contains(s.Name)) tag += "  " + viewMeta("disabled");
    // The description gets what the other columns leave; 5 is the two-cell indent plus the gaps of
    // one and two. At width 80, a short name and "(project)" leave 80 - 18 - 9 - 5 = 48 cells.
    // viewPadWidth returns the real width of a name longer than its column, and the tag already
    // includes its leading spaces.
    const int descW = std::max(1, w - viewPadWidth(command, 18) - tui::StringWidth(scope) - tui::StringWidth(tag) - 5);
    b += "  " + padRight(command, 18) + " " + viewMeta(scope) + "  " + viewCompactText(viewSafeLine(s.Description), descW) + tag + "\n";
  }
  b += viewHint(viewCompactText("invoke: /<name> [args] · manage: /skills manage · author: /skills new <name>", std::max(1, w - 2)));
  return trimBreaks(b);
}

std::string renderSkillShow(int width, bool disabled, const skill::Skill& s) {
  const int w = widthOr80(width);
  // Seven cells go to the "skill:" heading and the space after it.
  std::string b = viewHeader("skill:") + " " + viewCompactText(viewSafeLine(s.Name), std::max(1, w - 7)) + "\n";
  b += "  " + viewMeta(s.Scope) + (s.RunAs == skill::kRunSubagent ? "  " + viewStatus("subagent") : "") + "\n";
  if (disabled) b += "  " + viewMeta("disabled") + "\n";
  const int inner = std::max(1, w - 2);
  if (!TrimSpace(s.Description).empty()) b += "  " + viewCompactText(viewSafeLine(s.Description), inner) + "\n";
  if (!TrimSpace(s.Path).empty()) b += "  " + viewMeta(viewCompactPath(s.Path, inner)) + "\n";
  auto [preview, left] = viewBodyPreview(s.Body, 80);
  // Takes the width as given, because viewProtectLines has its own fallback of 80 cells for a
  // width of 0.
  if (!TrimSpace(preview).empty()) b += "\n" + viewProtectLines(preview, width) + "\n";
  if (left > 0) b += viewMore(left, "lines") + "\n";
  return trimBreaks(b);
}

std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots) {
  const int w = widthOr80(width);
  std::string b = viewHeader("skill paths") + "\n";
  for (const skill::Root& r : roots) {
    // Thirteen cells fit the longest status, "not-directory". Padding comes before painting, so
    // the colour covers the whole column.
    const std::string status = padRight(r.Status, 13);
    char num[8];
    // Priority counts from zero; the list shows it from one.
    std::snprintf(num, sizeof num, "%2d", r.Priority + 1);
    // The columns before the path add up to the 29 cells taken off the width: indent 2, number 2,
    // dot and space 2, scope 8, space 1, status 13, space 1.
    b += "  " + std::string(num) + ". " + viewMeta(padRight(r.Scope, 8)) + " " +
         (r.Status == "ok" ? viewStatus(status) : viewMeta(status)) + " " + viewCompactPath(r.Dir, std::max(1, w - 29)) + "\n";
  }
  b += viewHint(viewCompactText("priority: project > custom > global > builtin · configure [skills] paths in vusk.toml", std::max(1, w - 2)));
  return trimBreaks(b);
}

}  // namespace vusk::chat
