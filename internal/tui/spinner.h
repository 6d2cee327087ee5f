// A spinner that turns by the clock, not by how often it is drawn: Tick with the current time
// moves it on by the frames that have passed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/tui/style.h"

namespace vusk::tui {

class Spinner {
 public:
  using Clock = std::chrono::steady_clock;
  // Braille dots at 80 ms a frame unless other frames are given.
  explicit Spinner(std::vector<std::string> frames = {},
                   std::chrono::milliseconds interval = std::chrono::milliseconds(80));

  void SetStyle(Style style) {
    style_ = std::move(style);
    rendered_.clear();
  }
  void Start(Clock::time_point now);
  // True when the frame changed (a redraw is due).
  bool Tick(Clock::time_point now);
  std::string View() const;
  size_t Frame() const { return frame_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  Clock::time_point started_{};
  size_t frame_ = 0;
  Style style_;
  // The frames as the style renders them, made once: the spinner is drawn on every frame.
  mutable std::vector<std::string> rendered_;
};

}  // namespace vusk::tui
