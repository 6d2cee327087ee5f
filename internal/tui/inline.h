// Drawing in place at the bottom of the normal screen (inline mode): the live area is redrawn
// where it stands, and finished text is printed above it, where it scrolls into the terminal's
// own history like any program's output. Both return bytes for Terminal::Write.
//   InlineRenderer r;
//   term->Write(r.Frame(composer_and_status, width));
//   term->Write(r.PrintAbove(finished_answer, width));
#pragma once

#include <string>
#include <string_view>

namespace vusk::tui {

class InlineRenderer {
 public:
  // Replaces the live area with `frame` (rows at "\n", each cut at `width`).
  std::string Frame(std::string_view frame, int width);
  // Prints `text` (wrapped at `width`) above the live area, then draws the live area again.
  std::string PrintAbove(std::string_view text, int width);
  // Clears the live area and leaves the cursor where it began (before leaving the terminal).
  std::string Clear();

 private:
  std::string ToTop() const;
  std::string Draw(int width);

  std::string frame_;
  int rows_ = 0;  // rows the live area takes on screen now
};

}  // namespace vusk::tui
