/*
 * Keeps a list of lines and the index of the first visible one, and renders the window between
 * them as a fixed block of cells. Every change of size, content or position keeps that index
 * between zero and MaxOffset().
 */
#include "internal/tui/viewport.h"

#include <algorithm>

#include "internal/tui/width.h"

namespace vusk::tui {

void Viewport::SetSize(int width, int height) {
  // Asked before the size changes, because MaxOffset() depends on the height: four lines at offset
  // 2 follow from height 2 to height 3 by moving to offset 1.
  bool follow = AtBottom();
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  offset_ = follow ? MaxOffset() : std::min(offset_, MaxOffset());
}

void Viewport::SetContent(std::string_view text) {
  bool follow = AtBottom();
  lines_.clear();
  for (std::string_view line : SplitLines(text)) lines_.emplace_back(line);
  offset_ = follow ? MaxOffset() : std::min(offset_, MaxOffset());
}

int Viewport::MaxOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }

void Viewport::ScrollUp(int rows) { offset_ = std::max(0, offset_ - std::max(0, rows)); }
void Viewport::ScrollDown(int rows) { offset_ = std::min(MaxOffset(), offset_ + std::max(0, rows)); }

bool Viewport::HandleEvent(const InputEvent& ev) {
  if (ev.kind == InputEvent::Kind::Mouse) {
    // SGR wheel codes: 64 up, 65 down (modifier bits may be added).
    int wheel = ev.button & ~(4 | 8 | 16);
    if (wheel == 64) ScrollUp(3);
    else if (wheel == 65) ScrollDown(3);
    else return false;
    return true;
  }
  if (ev.kind != InputEvent::Kind::Key) return false;
  if (ev.key == "pgup") PageUp();
  else if (ev.key == "pgdown") PageDown();
  else if (ev.key == "ctrl+home") GotoTop();
  else if (ev.key == "ctrl+end") GotoBottom();
  else return false;
  return true;
}

std::string Viewport::View() const {
  std::string out;
  for (int r = 0; r < height_; ++r) {
    int i = offset_ + r;
    std::string line = i < static_cast<int>(lines_.size()) ? TruncateWidth(lines_[i], width_) : "";
    // A wide character that does not fit leaves a spare cell: "中文" at width 3 becomes "中" and one
    // space.
    out += (r ? "\n" : "") + line + std::string(std::max(0, width_ - StringWidth(line)), ' ');
  }
  return out;
}

}  // namespace vusk::tui
