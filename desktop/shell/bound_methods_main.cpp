// Prints every method the program binds for its page, one name a line, as the real App registers
// them through its registrars. The page's test of bound methods reads this list; run it with a
// HOME of its own, since the App reads and creates the user's support folders as it starts.
#include <cstdio>
#include <memory>

#include "desktop/shell/app.h"

int main() {
  using vusk::desktop::App;
  std::unique_ptr<App> app(App::NewApp({.settings = vusk::desktop::DefaultShellSettings()}));
  for (const std::string& name : app->methods().Names()) std::printf("%s\n", name.c_str());
  app->shutdown();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
