// A small program around selectOne for the tmux test: twenty providers, the pick printed.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/cli/menu.h"
#include "internal/cli/theme.h"

int main() {
  using namespace vusk::cli;
  setColorEnabled(true);
  std::vector<menuItem> items;
  for (int i = 0; i < 20; ++i) items.push_back({"provider" + std::to_string(i), "item " + std::to_string(i)});
  items[12] = {"DeepSeek", "深度求索 official API"};
  auto picked = selectOne("Pick a provider", items);
  if (picked.ok()) std::printf("picked %d\n", *picked);
  else std::printf("error: %s\n", picked.error().Text().c_str());
  return 0;
}
