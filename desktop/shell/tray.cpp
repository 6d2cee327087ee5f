/*
 * Stops the status item and relabels its two menu entries, taking a missing tray or callback as
 * nothing to do.
 */
#include "desktop/shell/tray.h"

namespace vusk::desktop {

TrayMenuLabels trayMenuLabels(std::string_view language) {
  if (language == "zh") return {"打开", "打开 VUSKHalvane 窗口", "退出", "退出 VUSKHalvane"};
  return {"Open", "Open the VUSK window", "Quit", "Quit VUSK"};
}

void stopTray(desktopTray* tray) {
  // An empty `end` must return here, because calling an empty std::function throws.
  if (tray == nullptr || !tray->end) return;
  std::call_once(tray->once, tray->end);
}

void updateTrayLocale(desktopTray* tray, std::string_view language) {
  if (tray == nullptr || tray->openItem == nullptr || tray->quitItem == nullptr) return;
  const TrayMenuLabels labels = trayMenuLabels(language);
  // Setters may be empty one by one; the redraw follows each of the four texts, set or not.
  auto apply = [&](const std::function<void(const std::string&)>& set, const std::string& text) {
    if (set) set(text);
    if (tray->refresh) tray->refresh();
  };
  apply(tray->openItem->setTitle, labels.openTitle);
  apply(tray->openItem->setTooltip, labels.openTooltip);
  apply(tray->quitItem->setTitle, labels.quitTitle);
  apply(tray->quitItem->setTooltip, labels.quitTooltip);
}

}  // namespace vusk::desktop
