#include "desktop/shell/menu.h"

#include "desktop/shell/app.h"

namespace vusk::desktop {

AppMenu createAppMenu(App& app) {
  AppMenu menu;
  menu.file.push_back({"Settings", "cmdorctrl+,", [&app] {
                         if (app.ctx() != nullptr) app.events().Emit("app:open-settings", json::Value());
                       }});
  menu.file.push_back({"Toggle Developer Tools", "cmdorctrl+i", [&app] {
                         if (WindowFramework* ctx = app.ctx()) ctx->OpenInspector();
                       }});
  menu.file.push_back({"Show VUSK", "", [&app] { app.showMainWindow(); }});
  menu.file.push_back({"Quit VUSK", "cmdorctrl+q", [&app] { app.quitApp(); }});
  return menu;
}

}  // namespace vusk::desktop
