// Whether the window draws through OpenGL. On a display without a GPU, OpenGL is Mesa's
// software rasteriser, and compositing through it costs far more than drawing without it: an
// idle page with a blinking caret keeps a core's worth of rasteriser threads busy. So the view
// composites only where a GPU can do it, or where it must: under the XIM input method a view
// that draws without OpenGL is never painted (input_method.h).
//
// Where the window draws without OpenGL, Mesa (and LLVM, which Debian's drivers need) is not
// even loaded into the window process: GTK probes GLX as it opens the display, so that is
// decided before GTK starts, from the environment (DecideDrawingBeforeToolkit), and told to GTK
// and WebKit through their variables (kNoGLEnvironment), which the children never inherit.
//
//   DecideDrawingBeforeToolkit();  // in main, before gtk_init and any thread
//   webkit_settings_set_hardware_acceleration_policy(settings, WebViewCompositing());
#pragma once

#include <webkit2/webkit2.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/window/input_method.h"

namespace vusk::desktop {

struct GraphicsFacts {
  bool render_node = false;            // some /dev/dri/renderD* can be opened
  std::string libgl_always_software;   // LIBGL_ALWAYS_SOFTWARE
  std::string gallium_driver;          // GALLIUM_DRIVER
};

// What this machine and environment say about OpenGL.
GraphicsFacts ProbeGraphics();
// OpenGL here can only be a software one.
bool SoftwareGLOnly(const GraphicsFacts& facts);
// Whether the view draws without OpenGL, given the graphics and the fields' input method.
bool DrawWithoutGL(const GraphicsFacts& facts, std::string_view input_method);

// What keeps OpenGL out of the window process: GTK's GLX probe at display open, WebKit's check
// of its DMA-BUF renderer and its look-up of a render device each load Mesa otherwise.
inline constexpr std::pair<const char*, const char*> kNoGLEnvironment[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
};

// Whether the window may leave OpenGL out before GTK starts: software OpenGL only, and no way
// for XIM with a server behind it to become the fields' input method (MayServeThroughXIM).
bool LeaveOutGLBeforeToolkit(const GraphicsFacts& facts, const InputMethodFacts& input,
                             const std::set<std::string>& installed);

// Decides once, before GTK starts and on the program's only thread, whether the window process
// goes without OpenGL; if so sets kNoGLEnvironment (each variable the user left unset) and notes
// them as the program's own, so that no child inherits them.
void DecideDrawingBeforeToolkit();

// The policy of a web view about to be made (GTK started): settles the input method first.
WebKitHardwareAccelerationPolicy WebViewCompositing();

}  // namespace vusk::desktop
