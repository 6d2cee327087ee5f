// The menus in a real terminal: a 10-row tmux pane, keys typed with send-keys.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/tmux.h"

namespace vusk::cli {
namespace {

using testing::TmuxPane;

int Rows(const std::string& screen, const std::string& what) {
  int n = 0;
  std::stringstream ss(screen);
  for (std::string line; std::getline(ss, line);) n += line.find(what) != std::string::npos;
  return n;
}

TEST(MenuInTmux, ScrollsSearchesPicksAndCancels) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane(100, 10, std::string(VUSK_MENU_DEMO) + "; sleep 60");
  ASSERT_TRUE(pane.WaitFor("more below")) << pane.Capture();
  std::string screen = pane.Capture();
  EXPECT_EQ(Rows(screen, "provider"), 6) << screen;
  EXPECT_NE(screen.find("  ↓ 14 more below"), std::string::npos) << screen;

  pane.SendKeys("Q");  // does nothing
  pane.SendKeys("/");
  ASSERT_TRUE(pane.WaitFor("🔍 _")) << pane.Capture();
  pane.SendKeys("-l DEEP");
  ASSERT_TRUE(pane.WaitFor("🔍 DEEP_")) << pane.Capture();
  EXPECT_NE(pane.Capture().find("❯ DeepSeek"), std::string::npos) << pane.Capture();
  pane.SendKeys("Enter");
  ASSERT_TRUE(pane.WaitFor("picked 12")) << pane.Capture();
}

TEST(MenuInTmux, QCancels) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane(80, 10, std::string(VUSK_MENU_DEMO) + "; sleep 60");
  ASSERT_TRUE(pane.WaitFor("more below")) << pane.Capture();
  pane.SendKeys("Down Down q");
  ASSERT_TRUE(pane.WaitFor("error: selection cancelled")) << pane.Capture();
}

}  // namespace
}  // namespace vusk::cli
