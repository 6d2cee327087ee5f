#include "desktop/window/gl_policy.h"

#include <gtest/gtest.h>

namespace vusk::desktop {
namespace {

TEST(GlPolicy, CompositesOnlyWhereAGpuCanDoIt) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    bool software;
  };
  const Case cases[] = {
      {"no render node (a virtual display, a server)", {}, true},
      {"a render node", {.render_node = true}, false},
      {"software forced", {.render_node = true, .libgl_always_software = "1"}, true},
      {"software forced off", {.render_node = true, .libgl_always_software = "0"}, false},
      {"llvmpipe asked for", {.render_node = true, .gallium_driver = "llvmpipe"}, true},
      {"a hardware gallium driver", {.render_node = true, .gallium_driver = "radeonsi"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SoftwareGLOnly(c.facts), c.software) << c.name;
}

}  // namespace
}  // namespace vusk::desktop
