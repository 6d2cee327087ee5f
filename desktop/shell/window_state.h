// The window's size, position and maximised state across runs: desktop-window.json in the
// support folder, one compact JSON line. Written when the window goes to the background, at
// shutdown and when the page asks; replaced whole (temporary file, flush, rename, folder flush)
// so a crash mid-write keeps the previous state.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

struct DesktopWindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximised = false;
};

// "desktop-window.json" in `support_dir`.
std::string windowStatePath(const std::string& support_dir);
// None when the file is missing, unreadable, not the record, or all four numbers are 0 after a
// width below 400 and a height below 300 were taken as unset.
std::optional<DesktopWindowState> loadWindowState(const std::string& support_dir);
// Creates the folder (0755) when missing and replaces the file (0644).
Status SaveWindowState(const std::string& support_dir, const DesktopWindowState& state);

}  // namespace vusk::desktop
