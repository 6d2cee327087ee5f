// Whether the web view composites through OpenGL. On a display without a GPU, OpenGL is Mesa's
// software rasteriser, and compositing through it costs far more than drawing without it: an
// idle page with a blinking caret keeps a core's worth of rasteriser threads busy. So the view
// composites only where a GPU can do it.
//
//   webkit_settings_set_hardware_acceleration_policy(settings,
//       SoftwareGLOnly(ProbeGraphics()) ? NEVER : ON_DEMAND);
#pragma once

#include <string>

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

}  // namespace vusk::desktop
