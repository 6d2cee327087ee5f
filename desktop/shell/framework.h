// The window framework as the shell sees it: the one native window with its web view, the
// operations the lifecycle hooks make on it, and the screens it may be placed on. The GTK window
// implements it; tests give a recording fake, so the hooks' order and effects are checked
// without a display.
#pragma once

#include <string>
#include <vector>

namespace vusk::desktop {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// A screen's work area: the part a window may take, without panels and docks.
struct ScreenSize {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

class WindowFramework {
 public:
  virtual ~WindowFramework() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // Shows the application and its window and un-minimises it.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Center() = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Maximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual WindowGeometry Geometry() = 0;
  // The screens' work areas; empty when they cannot be asked.
  virtual std::vector<ScreenSize> Screens() = 0;
  // Asks the application to quit; the close hook still decides.
  virtual void Quit() = 0;
  virtual void OpenInspector() = 0;
  // Connects the system's requests to end the program (signals, the session manager) so that
  // they set the system-quit flag and then ask to quit; installed once per process.
  virtual void InstallSystemQuitHook() = 0;
};

}  // namespace vusk::desktop
