// The native window on Linux: a GtkApplication (the single-instance lock: a second launch
// activates the first and exits) with one window holding a WebKitGTK web view. The page comes
// from the program's own "vusk" scheme through the asset handler; the page calls bound methods
// through a script message handler with reply; window events reach the page as script calls.
#pragma once

#include <optional>
#include <string>

#include "desktop/shell/app.h"
#include "desktop/shell/asset_http.h"
#include "desktop/shell/menu.h"
#include "desktop/shell/single_instance.h"

namespace vusk::desktop {

inline constexpr std::string_view kAssetScheme = "vusk";

struct GtkShellOptions {
  App* app = nullptr;
  std::optional<std::string> singleInstanceID;  // none: any number of instances
  AppMenu menu;
  AssetHandler assets;
  int width = kDefaultWindowWidth;
  int height = kDefaultWindowHeight;
};

// Runs until the application quits; an error when the window could not be made.
Status RunGtkShell(GtkShellOptions options);

// Starts GTK, asking for its and WebKit's own texts (the web view's context menus, the file
// chooser's insides) in Chinese whatever the session's language, as the rest of the window is
// Chinese. Both change the environment (the language asked for, which the children inherit;
// the drawing settings of gl_policy.h, which they do not; GTK takes a desktop's start-up
// notification variables out as it starts): call it in main
// before any thread starts. Without a display GTK stays unstarted and the window fails later.
void StartToolkit();

}  // namespace vusk::desktop
