// The input method of the window's text fields. Under a Chinese, Japanese or Korean locale GTK
// takes XIM unless something names another one. XIM gives the widget of a focused field, the web
// view, a window of its own on the X server, and a web view that draws without OpenGL never
// paints into such a window once it is shown: the page stays black. XIM serves a lawyer only
// through an input method server that XMODIFIERS names (fcitx, ibus); without one it only composes
// keys, as GTK's built-in input method does, so the window takes that one.
//
//   const std::string im = SettleInputMethod();  // after GTK started, before the first view
#pragma once

#include <set>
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

// Whether XIM could become the fields' input method with a server behind it, from the
// environment and the input methods GTK has (`installed`, by name) alone: before GTK starts,
// `im_setting` and the locale are not known. GTK takes the first module of GTK_IM_MODULE that it
// has, else the desktop's setting or the locale's default, which may be XIM. XIM that no server
// stands behind only composes keys, as the built-in input method does.
bool MayServeThroughXIM(const InputMethodFacts& facts, const std::set<std::string>& installed);
// The input methods GTK has, by name, from its module cache (GTK_IM_MODULE_FILE, else where this
// program's GTK keeps it); none when it cannot be read.
std::set<std::string> InstalledInputMethods();

// Asks GTK for its built-in input method where PreferBuiltInInputMethod says so, or wherever it
// would take XIM when `refuse_xim` (the window draws without OpenGL, and no server stands behind
// XIM: MayServeThroughXIM was false), and returns the one the window's fields will use, as GTK
// names it ("xim", "ibus", kBuiltInInputMethod...).
// Call once GTK has started and before any text field (web view) exists.
std::string SettleInputMethod(bool refuse_xim = false);

}  // namespace vusk::desktop
