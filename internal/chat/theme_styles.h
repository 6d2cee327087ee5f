// The derived panel and text styles of the terminal program, rebuilt from the active palette by
// refreshCLIStyles whenever the theme changes. With colour output off they keep their borders,
// padding and bold but no colour.
#pragma once

#include "internal/chat/theme.h"
#include "internal/tui/style.h"
#include "internal/tui/textarea.h"

namespace vusk::chat {

struct cliStyles {
  tui::Style inputBoxStyle, approvalBannerStyle, todoPanelStyle, statusBlockStyle, workingStyle,
      compSelStyle, choicePanelStyle, scrollThumbStyle, scrollTrackStyle;
  // Reverse video for the transcript selection; independent of the theme.
  tui::Style selStyle;
  // The scroll bar's cells as drawn on every row of every frame.
  std::string scrollThumbCell, scrollTrackCell;
};

// The styles in force (built from the start-up palette before any configuration is read).
const cliStyles& styles();
void refreshCLIStyles();

// A colour as the styling layer takes it: the hex text on true-colour terminals, else the
// 256-colour index as a number.
std::string themeLipColor(const cliColor& c);
// A style with the colour as foreground; empty when colour output is off.
tui::Style themeStyle(const cliColor& c);
tui::Style withThemeFG(tui::Style style, const cliColor& c);
tui::Style withThemeBorderFG(tui::Style style, const cliColor& c);
// The composer's looks: plain text, faint prompt, placeholder and line numbers, accent cursor.
void applyTextareaTheme(tui::TextArea& area);

}  // namespace vusk::chat
