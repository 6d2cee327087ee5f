#include "desktop/window/gl_policy.h"

#include <gtest/gtest.h>

#include "desktop/window/input_method.h"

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

// Under XIM a view that draws without OpenGL stays black: it composites even in software then.
TEST(GlPolicy, UnderXIMTheViewAlwaysComposites) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    const char* input_method;
    bool without_gl;
  };
  const Case cases[] = {
      {"no GPU, the built-in input method", {}, kBuiltInInputMethod, true},
      {"no GPU, an input method's own module", {}, "fcitx", true},
      {"no GPU, XIM", {}, kXIMInputMethod, false},
      {"a GPU, XIM", {.render_node = true}, kXIMInputMethod, false},
      {"a GPU, the built-in input method", {.render_node = true}, kBuiltInInputMethod, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DrawWithoutGL(c.facts, c.input_method), c.without_gl) << c.name;
}

// Before GTK starts only the environment is known: OpenGL stays in the window wherever XIM with a
// server behind it could become the input method, since such a view must composite.
TEST(GlPolicy, OpenGLIsLeftOutBeforeTheToolkitOnlyWhereXIMCannotServe) {
  struct Case {
    const char* name;
    GraphicsFacts facts;
    InputMethodFacts input;
    bool left_out;
  };
  const std::set<std::string> installed = {"fcitx", "ibus", "xim"};
  const Case cases[] = {
      {"no GPU, nothing named", {}, {}, true},
      {"no GPU, fcitx's own module", {}, {.gtk_im_module = "fcitx"}, true},
      {"no GPU, fcitx's module with fcitx behind XIM", {}, {.gtk_im_module = "fcitx", .xmodifiers = "@im=fcitx"}, true},
      {"no GPU, a module GTK lacks, fcitx behind XIM", {}, {.gtk_im_module = "uim", .xmodifiers = "@im=fcitx"}, false},
      {"no GPU, a module GTK lacks, no server", {}, {.gtk_im_module = "uim"}, true},
      {"no GPU, XIM asked for", {}, {.gtk_im_module = "xim"}, false},
      {"no GPU, XIM after a module GTK lacks", {}, {.gtk_im_module = "uim:xim"}, false},
      {"no GPU, XIM after one GTK has", {}, {.gtk_im_module = "ibus:xim"}, true},
      {"no GPU, a name that only ends in xim", {}, {.gtk_im_module = "fakexim"}, true},
      {"no GPU, the built-in one asked for", {}, {.gtk_im_module = kBuiltInInputMethod, .xmodifiers = "@im=fcitx"}, true},
      {"no GPU, fcitx behind XIM, nothing named", {}, {.xmodifiers = "@im=fcitx"}, false},
      {"no GPU, an XIM server of no name", {}, {.xmodifiers = "@im=none"}, true},
      {"a GPU", {.render_node = true}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeaveOutGLBeforeToolkit(c.facts, c.input, installed), c.left_out) << c.name;
  }
}

// The window reads what GTK has where this program's GTK keeps its list.
TEST(InputMethod, GTKsOwnListOfInputMethodsIsRead) {
  const std::set<std::string> installed = InstalledInputMethods();
  EXPECT_TRUE(installed.contains(kXIMInputMethod)) << "Debian's GTK has XIM";
  EXPECT_FALSE(installed.contains("/usr")) << "a module's file is no name";
}

// GTK's built-in input method replaces XIM only where GTK took XIM for the locale alone and no
// input method server stands behind it; whatever the lawyer or the desktop named stays.
TEST(InputMethod, TheBuiltInOneReplacesOnlyAnXIMNobodyServes) {
  struct Case {
    const char* name;
    InputMethodFacts facts;
    bool built_in;
  };
  const Case cases[] = {
      {"a Chinese locale, nothing named", {.ctype_locale = "zh_CN.UTF-8"}, true},
      {"Taiwan's", {.ctype_locale = "zh_TW.UTF-8"}, true},
      {"Japanese", {.ctype_locale = "ja_JP.UTF-8"}, true},
      {"an XIM server of no name", {.xmodifiers = "@im=none", .ctype_locale = "zh_CN.UTF-8"}, true},
      {"an empty XIM server", {.xmodifiers = "@im=", .ctype_locale = "zh_CN.UTF-8"}, true},
      {"fcitx behind XIM", {.xmodifiers = "@im=fcitx", .ctype_locale = "zh_CN.UTF-8"}, false},
      {"XIM asked for", {.gtk_im_module = "xim", .ctype_locale = "zh_CN.UTF-8"}, false},
      {"fcitx's own module asked for", {.gtk_im_module = "fcitx", .ctype_locale = "zh_CN.UTF-8"}, false},
      {"the desktop's setting (GNOME: ibus)", {.im_setting = "ibus", .ctype_locale = "zh_CN.UTF-8"}, false},
      {"the C locale", {.ctype_locale = "C.UTF-8"}, false},
      {"an English locale", {.ctype_locale = "en_US.UTF-8"}, false},
      {"a language that only begins with zh", {.ctype_locale = "zha_CN.UTF-8"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PreferBuiltInInputMethod(c.facts), c.built_in) << c.name;
}

}  // namespace
}  // namespace vusk::desktop
