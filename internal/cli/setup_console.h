// The terminal the set-up dialogues talk through: the two menus, the line reader for answers and
// the two output streams. The wizard uses the real terminal; tests script the menus and feed the
// answers from a string.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/menu.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::cli {

struct setupConsole {
  std::function<Result<int>(std::string_view, const std::vector<menuItem>&)> pickOne = selectOne;
  std::function<Result<std::vector<int>>(std::string_view, const std::vector<menuItem>&)> pickMany =
      selectMany;
  std::istream* in = &std::cin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The terminal whose echo is turned off while a key is typed; -1 when answers do not come
  // from a terminal.
  int keyTTY = 0;
  // The limit of one live model listing.
  std::chrono::milliseconds listTimeout{10000};
  netclient::ProxySpec proxy;  // empty: the environment's proxy
};

// `ask` for a secret: the terminal does not echo the answer (it is restored on every way out,
// Ctrl+C and termination included) and nothing of it is printed; a newline follows the answer.
std::string askSecret(const setupConsole& con, std::string_view label);

// The text and a newline, flushed.
void writeLine(std::FILE* f, const std::string& text);
// Text from a file, a listing or an error body, safe to print: its controls shown, never sent.
std::string shown(std::string_view text);

// `text` in the theme's colour of that name, for the dialogues' notices.
std::string faint(std::string_view text);
std::string success(std::string_view text);
std::string accent(std::string_view text);
std::string bold(std::string_view text);

}  // namespace vusk::cli
