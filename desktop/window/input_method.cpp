/*
 * Finds out, and where needed changes, the input method GTK gives the window's text fields.
 * SettleInputMethod gathers the environment, GTK's setting and the locale into InputMethodFacts,
 * lets PreferBuiltInInputMethod judge them, writes the gtk-im-module setting on a yes, and then
 * probes what GTK really took. MayServeThroughXIM is a separate question, answered from the
 * environment and the names InstalledInputMethods reads out of GTK's module cache, so neither
 * needs GTK started.
 */
#include "desktop/window/input_method.h"

#include <gtk/gtk.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// GTK's module cache lists a few dozen modules.
constexpr size_t kMaxModuleCacheBytes = 1 << 20;

// XMODIFIERS names a server: "@im=fcitx", not "@im=none" or "@im=".
bool NamesInputMethodServer(std::string_view modifiers) {
  const size_t at = modifiers.find("@im=");
  if (at == std::string_view::npos) return false;
  std::string_view name = modifiers.substr(at + 4);
  // Cuts at the next modifier: "@im=fcitx@x=y" gives "fcitx".
  name = name.substr(0, name.find('@'));
  return !name.empty() && name != "none";
}

// The languages for which GTK's XIM module is the default one.
bool XIMLanguage(std::string_view locale) {
  for (std::string_view lang : {"zh", "ja", "ko"}) {
    // The third character must end the language code: "zh", "zh_CN.UTF-8" and "ja.UTF-8" match, a
    // longer code such as "zha" does not.
    if (locale.starts_with(lang) && (locale.size() == 2 || locale[2] == '_' || locale[2] == '.')) return true;
  }
  return false;
}

// A context of the kind every field gets, asked which input method it took.
std::string TakenInputMethod() {
  GtkIMContext* probe = gtk_im_multicontext_new();
  // A multicontext picks its real method only on first use; the reset is that use, so the id read
  // next is filled in.
  gtk_im_context_reset(probe);
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  std::string out = id != nullptr ? id : kBuiltInInputMethod;
  g_object_unref(probe);
  return out;
}

}  // namespace

bool PreferBuiltInInputMethod(const InputMethodFacts& facts) {
  return facts.gtk_im_module.empty() && facts.im_setting.empty() && !NamesInputMethodServer(facts.xmodifiers) &&
         XIMLanguage(facts.ctype_locale);
}

bool MayServeThroughXIM(const InputMethodFacts& facts, const std::set<std::string>& installed) {
  std::string_view modules = facts.gtk_im_module;
  // With "ibus:xim" and no ibus installed, the first name is passed over and at becomes 5, where
  // "xim" answers true; with ibus installed the first name answers false. After the last name at
  // is size + 1, which ends the loop.
  for (size_t at = 0; !modules.empty() && at <= modules.size();) {
    const size_t end = std::min(modules.find(':', at), modules.size());
    const std::string name(modules.substr(at, end - at));
    if (name == kXIMInputMethod) return true;
    if (name == kBuiltInInputMethod || installed.contains(name)) return false;
    at = end + 1;
  }
  return NamesInputMethodServer(facts.xmodifiers);
}

std::set<std::string> InstalledInputMethods() {
  std::string path = Env("GTK_IM_MODULE_FILE");
  if (path.empty()) path = VUSK_GTK_IM_MODULE_CACHE;
  std::set<std::string> out;
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxModuleCacheBytes});
  if (!text.ok()) return out;
  // A module's line: "id" "name" "domain" "folder" "languages"; its file's line has one field.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The last line may lack its newline, so the step is clamped to what is left.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string_view> fields;
    for (size_t at = line.find('"'); at != std::string_view::npos; at = line.find('"', at)) {
      const size_t end = line.find('"', at + 1);
      if (end == std::string_view::npos) break;
      fields.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    if (fields.size() >= 5) out.emplace(fields[0]);
  }
  return out;
}

std::string SettleInputMethod(bool refuse_xim) {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* setting = nullptr;
  if (settings != nullptr) g_object_get(settings, "gtk-im-module", &setting, nullptr);
  const char* ctype = ::setlocale(LC_CTYPE, nullptr);
  const InputMethodFacts facts{.gtk_im_module = Env("GTK_IM_MODULE"),
                               .im_setting = setting != nullptr ? setting : "",
                               .xmodifiers = Env("XMODIFIERS"),
                               .ctype_locale = ctype != nullptr ? ctype : ""};
  // The facts hold their own copy by now; g_object_get handed over a string that must be freed
  // here.
  g_free(setting);
  if (settings != nullptr && PreferBuiltInInputMethod(facts)) {
    g_object_set(settings, "gtk-im-module", kBuiltInInputMethod, nullptr);
  }
  std::string out = TakenInputMethod();
  if (settings != nullptr && refuse_xim && out == kXIMInputMethod) {
    g_object_set(settings, "gtk-im-module", kBuiltInInputMethod, nullptr);
    // Probes again instead of assuming the setting won, so the caller gets the method a new field
    // really takes.
    out = TakenInputMethod();
  }
  return out;
}

}  // namespace vusk::desktop
