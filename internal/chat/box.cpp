/*
 * Lays text out by display cells, not bytes: boxed takes the widest line as its width and has
 * padRight fill the others, which keeps the right bars aligned.
 */
#include "internal/chat/box.h"

#include <algorithm>

#include "internal/chat/theme.h"
#include "internal/tui/width.h"

namespace vusk::chat {

std::string padRight(std::string_view s, int width) {
  int w = tui::StringWidth(s);
  return std::string(s) + std::string(w < width ? width - w : 0, ' ');
}

std::string boxed(const std::vector<std::string>& lines) {
  int width = 0;
  for (const std::string& l : lines) width = std::max(width, tui::StringWidth(l));
  std::string rule;
  // Two more for the blanks beside the text: width 4 gives six.
  for (int i = 0; i < width + 2; ++i) rule += "─";
  const cliColor& c = activeCLITheme().accent;
  std::string out = paint(c, "╭" + rule + "╮") + "\n";
  for (const std::string& l : lines) {
    out += paint(c, "│") + " " + padRight(l, width) + " " + paint(c, "│") + "\n";
  }
  out += paint(c, "╰" + rule + "╯") + "\n";
  return out;
}

}  // namespace vusk::chat
