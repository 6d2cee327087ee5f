// The PKULaw console helper's window: GTK with a WebKitGTK view whose cookies and site data live
// in the session folder it is given. Hidden, the page runs in a GtkOffscreenWindow that is never
// mapped on screen; visible, it is an ordinary 1120 × 820 window the lawyer may close.
#pragma once

#include <memory>
#include <string>

#include "desktop/research/pkulaw_console_helper.h"

namespace vusk::desktop {

// Errors: "create native window" without a display, "create webview" when the view is missing.
Result<std::unique_ptr<pkulawHelperWebView>> newPkulawHelperWebView(const std::string& profile,
                                                                    bool visible);

}  // namespace vusk::desktop
