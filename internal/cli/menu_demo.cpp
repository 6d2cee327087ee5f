// A small program around selectOne for the tmux test: twenty providers, the pick printed. A
// first argument replaces the label, a second the number of providers; the process id comes
// first, for the signal test (and as the line printed before the menu).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/chat/theme.h"
#include "internal/cli/menu.h"

int main(int argc, char** argv) {
  using namespace vusk::cli;
  vusk::chat::setColorEnabled(true);
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::vector<menuItem> items;
  const int count = argc > 2 ? std::max(13, std::atoi(argv[2])) : 20;
  for (int i = 0; i < count; ++i) items.push_back({"provider" + std::to_string(i), "item " + std::to_string(i)});
  items[12] = {"DeepSeek", "深度求索 official API"};
  items[1].desc = "a description far longer than any narrow terminal is wide, so that it must be cut";
  auto picked = selectOne(argc > 1 ? argv[1] : "Pick a provider", items);
  if (picked.ok()) std::printf("picked %d\n", *picked);
  else std::printf("error: %s\n", picked.error().Text().c_str());
  return 0;
}
