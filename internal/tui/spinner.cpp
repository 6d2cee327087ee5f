/*
 * Start fixes the time origin, Tick derives the frame index from it, and View renders the frames
 * once and returns the current one.
 */
#include "internal/tui/spinner.h"

#include <algorithm>

namespace vusk::tui {

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(std::max(interval, std::chrono::milliseconds(1))) {
  if (frames_.empty()) frames_ = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}

void Spinner::Start(Clock::time_point now) {
  started_ = now;
  frame_ = 0;
}

bool Spinner::Tick(Clock::time_point now) {
  if (now < started_) return false;
  // 200 ms at 80 ms a frame is frame 2; the constructor keeps the interval at 1 ms or more, so
  // this never divides by zero.
  size_t frame = static_cast<size_t>((now - started_) / interval_) % frames_.size();
  bool changed = frame != frame_;
  frame_ = frame;
  return changed;
}

std::string Spinner::View() const {
  if (rendered_.empty()) {
    for (const std::string& f : frames_) rendered_.push_back(style_.Render(f));
  }
  return rendered_[frame_];
}

}  // namespace vusk::tui
