// The application menu: the application, edit and window menus around the file menu below, all
// labelled in Chinese from the program's label table (desktop/core/labels.h). The window layer
// turns it into native menus and accelerators; the actions are the App's, so the menu behaves
// the same whatever draws it.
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
  std::vector<MenuItem> file;  // 设置, (开发者工具,) 显示 VUSKHalvane 窗口, 退出 VUSKHalvane
};

// The web inspector (English, with a console that reaches every bound method) is a developer's
// tool: only a debug build offers it.
#ifdef NDEBUG
inline constexpr bool kDeveloperToolsBuilt = false;
#else
inline constexpr bool kDeveloperToolsBuilt = true;
#endif

AppMenu createAppMenu(App& app, bool developer_tools = kDeveloperToolsBuilt);

}  // namespace vusk::desktop
