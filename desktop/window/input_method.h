// The input method of the window's text fields. Under a Chinese, Japanese or Korean locale GTK
// takes XIM unless something names another one. XIM gives the widget of a focused field, the web
// view, a window of its own on the X server, and a web view that draws without OpenGL never
// paints into such a window once it is shown: the page stays black. XIM serves a lawyer only
// through an input method server that XMODIFIERS names (fcitx, ibus); without one it only composes
// keys, as GTK's built-in input method does, so the window takes that one.
//
//   const std::string im = SettleInputMethod();  // after GTK started, before the first view
#pragma once

#include <string>

namespace vusk::desktop {

inline constexpr char kBuiltInInputMethod[] = "gtk-im-context-simple";
inline constexpr char kXIMInputMethod[] = "xim";

struct InputMethodFacts {
  std::string gtk_im_module;   // GTK_IM_MODULE
  std::string im_setting;      // GTK's gtk-im-module setting (the desktop's, over XSETTINGS)
  std::string xmodifiers;      // XMODIFIERS ("@im=fcitx")
  std::string ctype_locale;    // the LC_CTYPE locale in effect ("zh_CN.UTF-8")
};

// Whether GTK would take XIM only for want of a better one, with no server behind it.
bool PreferBuiltInInputMethod(const InputMethodFacts& facts);

// Asks GTK for its built-in input method where PreferBuiltInInputMethod says so, and returns the
// one the window's fields will use, as GTK names it ("xim", "ibus", kBuiltInInputMethod...).
// Call once GTK has started and before any text field (web view) exists.
std::string SettleInputMethod();

}  // namespace vusk::desktop
