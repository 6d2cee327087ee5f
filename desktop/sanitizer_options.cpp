// The window toolkit, the web view and the font library keep caches for the life of the process
// and do not free them at exit; the leak checker of a sanitizer build would report them on
// every run. Leaks whose every frame is ours are still reported. The C library's newlocale keeps
// the search path it makes from LOCPATH (the window checks' private Chinese locale, on a machine
// without one).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:__argz_add_sep\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libatk\n"
         "leak:libdbus-1.so\n"
         "leak:libX11.so\n";
}

// The web view's JavaScript engine calls the C++ library's shared-pointer release that the
// program also contains; the copy it binds to must not carry the sanitizer's type check, which
// cannot see the engine's own (hidden) types and reports every release as a type error. This
// file is compiled without that check and comes first in the link, so its copy is the one used.
#include <memory>
template void std::_Sp_counted_base<__gnu_cxx::_S_atomic>::_M_release_last_use_cold() noexcept;
