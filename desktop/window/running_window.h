// Start-up without a window of our own: bringing forward the window another launch shows on this
// session bus, and telling the user why this launch does not start.
#pragma once

#include <string>

namespace vusk::desktop {

// True when a program registered `lock_id` on this session bus: it is asked to show its window.
bool ActivateRunningWindow(const std::string& lock_id);

// An error dialog with `message` when a display is there, until the user closes it.
void ShowStartRefused(const std::string& message);

}  // namespace vusk::desktop
