// A scrolling window onto lines of (already styled) text: keys and the mouse wheel scroll it,
// and while it shows the bottom, new content keeps it at the bottom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/input.h"

namespace vusk::tui {

class Viewport {
 public:
  void SetSize(int width, int height);
  // Replaces the content (lines at "\n"); a view at the bottom stays at the bottom.
  void SetContent(std::string_view text);

  void ScrollUp(int rows);
  void ScrollDown(int rows);
  void PageUp() { ScrollUp(height_); }
  void PageDown() { ScrollDown(height_); }
  void GotoTop() { offset_ = 0; }
  void GotoBottom() { offset_ = MaxOffset(); }
  bool AtBottom() const { return offset_ >= MaxOffset(); }
  int Offset() const { return offset_; }
  int TotalLines() const { return static_cast<int>(lines_.size()); }

  // Page keys, Home/End and the mouse wheel (three rows a notch); false for anything else.
  bool HandleEvent(const InputEvent& ev);
  // `height` rows, each cut at the width and padded to it.
  std::string View() const;

 private:
  int MaxOffset() const;

  std::vector<std::string> lines_;
  int width_ = 80, height_ = 24, offset_ = 0;
};

}  // namespace vusk::tui
