#include "desktop/window/input_method.h"

#include <gtk/gtk.h>
#include <locale.h>

#include <cstdlib>
#include <string_view>

namespace vusk::desktop {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// XMODIFIERS names a server: "@im=fcitx", not "@im=none" or "@im=".
bool NamesInputMethodServer(std::string_view modifiers) {
  const size_t at = modifiers.find("@im=");
  if (at == std::string_view::npos) return false;
  std::string_view name = modifiers.substr(at + 4);
  name = name.substr(0, name.find('@'));
  return !name.empty() && name != "none";
}

// The languages for which GTK's XIM module is the default one.
bool XIMLanguage(std::string_view locale) {
  for (std::string_view lang : {"zh", "ja", "ko"}) {
    if (locale.starts_with(lang) && (locale.size() == 2 || locale[2] == '_' || locale[2] == '.')) return true;
  }
  return false;
}

}  // namespace

bool PreferBuiltInInputMethod(const InputMethodFacts& facts) {
  return facts.gtk_im_module.empty() && facts.im_setting.empty() && !NamesInputMethodServer(facts.xmodifiers) &&
         XIMLanguage(facts.ctype_locale);
}

std::string SettleInputMethod() {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* setting = nullptr;
  if (settings != nullptr) g_object_get(settings, "gtk-im-module", &setting, nullptr);
  const char* ctype = ::setlocale(LC_CTYPE, nullptr);
  const InputMethodFacts facts{.gtk_im_module = Env("GTK_IM_MODULE"),
                               .im_setting = setting != nullptr ? setting : "",
                               .xmodifiers = Env("XMODIFIERS"),
                               .ctype_locale = ctype != nullptr ? ctype : ""};
  g_free(setting);
  if (settings != nullptr && PreferBuiltInInputMethod(facts)) {
    g_object_set(settings, "gtk-im-module", kBuiltInInputMethod, nullptr);
  }
  // A context of the kind every field gets, asked which input method it took.
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_reset(probe);
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  std::string out = id != nullptr ? id : kBuiltInInputMethod;
  g_object_unref(probe);
  return out;
}

}  // namespace vusk::desktop
