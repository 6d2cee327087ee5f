// Whether the web view composites through OpenGL. On a display without a GPU, OpenGL is Mesa's
// software rasteriser, and compositing through it costs far more than drawing without it: an
// idle page with a blinking caret keeps a core's worth of rasteriser threads busy. So the view
// composites only where a GPU can do it, or where it must: under the XIM input method a view
// that draws without OpenGL is never painted (input_method.h).
//
//   webkit_settings_set_hardware_acceleration_policy(settings, WebViewCompositing());
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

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

// The policy of a web view about to be made (GTK started): settles the input method first.
WebKitHardwareAccelerationPolicy WebViewCompositing();

}  // namespace vusk::desktop
