/*
 * Derives the panel and text styles from the active palette and keeps them in one process-wide
 * object. The first use builds it, and refreshCLIStyles replaces its contents, so a palette change
 * shows here only after a refresh. The helpers turn a palette colour into a style and add none
 * while colour output is off.
 */
#include "internal/chat/theme_styles.h"

namespace vusk::chat {
namespace {

cliStyles Build() {
  const cliPalette& p = activeCLITheme();
  auto top_bottom = [] { return tui::Style().BorderSides(true, false, true, false).PaddingLeft(1); };
  cliStyles s;
  s.inputBoxStyle = withThemeBorderFG(top_bottom(), p.accent);
  s.approvalBannerStyle =
      withThemeFG(withThemeBorderFG(top_bottom(), p.warn), p.warn).Bold();
  s.todoPanelStyle =
      withThemeBorderFG(tui::Style().BorderSides(true, false, false, false).PaddingLeft(1), p.border);
  s.statusBlockStyle = themeStyle(p.faint);
  s.workingStyle = themeStyle(p.faint);
  s.compSelStyle = themeStyle(p.accent).Bold();
  s.choicePanelStyle = withThemeBorderFG(top_bottom(), p.accent);
  s.scrollThumbStyle = themeStyle(p.accent);
  s.scrollTrackStyle = themeStyle(p.faint);
  s.selStyle = tui::Style().Reverse();
  // Rendered once per build, so drawing the scroll bar only copies finished strings.
  s.scrollThumbCell = s.scrollThumbStyle.Render("█");
  s.scrollTrackCell = s.scrollTrackStyle.Render("│");
  return s;
}

cliStyles& Current() {
  static cliStyles s = Build();
  return s;
}

}  // namespace

const cliStyles& styles() { return Current(); }
// Assigns into the same object, so references obtained from styles() stay valid and see the new
// values.
void refreshCLIStyles() { Current() = Build(); }

std::string themeLipColor(const cliColor& c) {
  // A colour without hex text falls back to its index even on a true-colour terminal.
  if (supportsTrueColor() && !c.hex.empty()) return c.hex;
  return std::to_string(c.xterm);
}

tui::Style themeStyle(const cliColor& c) {
  if (!colorEnabled()) return {};
  return tui::Style().Foreground(themeLipColor(c));
}

tui::Style withThemeFG(tui::Style style, const cliColor& c) {
  if (!colorEnabled()) return style;
  return style.Foreground(themeLipColor(c));
}

tui::Style withThemeBorderFG(tui::Style style, const cliColor& c) {
  if (!colorEnabled()) return style;
  return style.BorderForeground(themeLipColor(c));
}

void applyTextareaTheme(tui::TextArea& area) {
  const tui::Style plain;
  const tui::Style weak = themeStyle(activeCLITheme().faint);
  tui::TextAreaStyles st{plain, plain, plain, weak, weak, weak, weak, weak};
  // The same set is passed for both states, so the composer looks alike in each.
  area.SetStyles(st, st);
  area.SetCursorColor(colorEnabled() ? themeLipColor(activeCLITheme().accent) : "");
}

}  // namespace vusk::chat
