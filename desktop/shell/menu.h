// The application menu: the framework's application, edit and window menus around the "File"
// menu below. The window layer turns it into native menus and accelerators; the actions are the
// App's, so the menu behaves the same whatever draws it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vusk::desktop {

class App;

struct MenuItem {
  std::string label;
  std::string shortcut;  // lower-cased, the one modifier "cmdorctrl": "cmdorctrl+,"; empty: none
  std::function<void()> action;
};

struct AppMenu {
  std::vector<MenuItem> file;  // Settings, Toggle Developer Tools, Show VUSK, Quit VUSK
};

AppMenu createAppMenu(App& app);

}  // namespace vusk::desktop
