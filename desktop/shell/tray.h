// The status-area item: not created on this platform, but its stop and language operations exist
// and behave as they would with one, so the settings that call them need no special case.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vusk::desktop {

struct TrayMenuLabels {
  std::string openTitle;
  std::string openTooltip;
  std::string quitTitle;
  std::string quitTooltip;
};

// Chinese labels for exactly "zh", English for any other language.
TrayMenuLabels trayMenuLabels(std::string_view language);

struct TrayItem {
  std::function<void(const std::string&)> setTitle;
  std::function<void(const std::string&)> setTooltip;
};

struct desktopTray {
  std::function<void()> end;  // removes the status item
  TrayItem* openItem = nullptr;
  TrayItem* quitItem = nullptr;
  std::function<void()> refresh;  // redraws the status item after a change
  std::once_flag once;            // `end` runs at most once
};

// Both do nothing while `tray` is unset (always, as no tray is created).
void stopTray(desktopTray* tray);
void updateTrayLocale(desktopTray* tray, std::string_view language);

}  // namespace vusk::desktop
