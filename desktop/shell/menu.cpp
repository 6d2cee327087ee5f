#include "desktop/shell/menu.h"

#include "desktop/core/labels.h"
#include "desktop/shell/app.h"

namespace vusk::desktop {

AppMenu createAppMenu(App& app, bool developer_tools) {
  AppMenu menu;
  menu.file.push_back({std::string(labels::kMenuSettings), "cmdorctrl+,", [&app] {
                         if (app.ctx() != nullptr) app.events().Emit("app:open-settings", json::Value());
                       }});
  if (developer_tools) {
    menu.file.push_back({std::string(labels::kMenuDeveloperTools), "cmdorctrl+i", [&app] {
                           if (WindowFramework* ctx = app.ctx()) ctx->OpenInspector();
                         }});
  }
  // No "show the window" item: the menus live in the window, so it is shown whenever they are.
  menu.file.push_back({std::string(labels::kMenuQuit), "cmdorctrl+q", [&app] { app.quitApp(); }});
  return menu;
}

}  // namespace vusk::desktop
