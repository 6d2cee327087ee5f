// Styles for blocks of terminal text: a foreground colour, bold and reverse video, padding, a
// fixed width and a single-line border on any of the four sides, in a border colour of its own.
// Colours are given as "#rrggbb" (24-bit) or a decimal 256-colour index ("173"); an empty colour
// leaves the terminal's own. The block is returned as lines joined by "\n".
//   std::string card = Style().BorderSides(true, false, true, false).BorderForeground("173")
//                          .PaddingLeft(1).Render("hello");
#pragma once

#include <string>
#include <string_view>

namespace vusk::tui {

// "\x1b[<params>m" opening the colour as a foreground, or "" for an empty or unreadable colour.
std::string ForegroundSGR(std::string_view color);

class Style {
 public:
  Style& Foreground(std::string color);
  Style& BorderForeground(std::string color);
  Style& Bold(bool on = true);
  Style& Reverse(bool on = true);
  // The normal single-line border ("─", "│", corners "┌┐└┘") on the chosen sides.
  Style& BorderSides(bool top, bool right, bool bottom, bool left);
  Style& Padding(int top, int right, int bottom, int left);
  Style& PaddingLeft(int cells);
  // Width of the block inside the border, padding included; text wraps to fit. 0: as wide as
  // the widest line.
  Style& Width(int cells);

  const std::string& foreground() const { return fg_; }
  const std::string& border_foreground() const { return border_fg_; }
  bool bold() const { return bold_; }
  bool has_border(int side) const { return sides_[side]; }  // 0 top, 1 right, 2 bottom, 3 left
  int padding_left() const { return pad_[3]; }
  int width() const { return width_; }

  // Text (sanitised by the caller) laid out in the style.
  std::string Render(std::string_view text) const;
  bool operator==(const Style&) const = default;

 private:
  std::string TextSGR() const;

  std::string fg_, border_fg_;
  bool bold_ = false, reverse_ = false;
  bool sides_[4] = {false, false, false, false};
  int pad_[4] = {0, 0, 0, 0};
  int width_ = 0;
};

}  // namespace vusk::tui
