// The menus in a real terminal: a 10-row tmux pane, keys typed with send-keys.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

#include "tests/support/tmux.h"
#include "tests/support/wait.h"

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
  TmuxPane pane(100, 14, std::string(VUSK_MENU_DEMO) + "; sleep 60");
  ASSERT_TRUE(pane.WaitFor("more below")) << pane.Capture();
  std::string screen = pane.Capture();
  EXPECT_EQ(Rows(screen, "provider"), 7) << screen;  // the label and six items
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

// A long menu in a small pane keeps the line printed before it on the screen, and scrolls its
// items as the selection moves past the rows it shows.
TEST(MenuInTmux, ALongMenuKeepsTheLineBeforeItAndScrolls) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane(80, 12, std::string(VUSK_MENU_DEMO) + " 'Pick a provider' 30; sleep 60");
  ASSERT_TRUE(pane.WaitFor("26 more below")) << pane.Capture();
  std::string screen = pane.Capture();
  EXPECT_EQ(screen.rfind("pid ", 0), 0u) << screen;
  EXPECT_EQ(Rows(screen, "provider"), 5) << screen;  // the label and four items
  pane.SendKeys("j j j j j j");
  ASSERT_TRUE(pane.WaitFor("❯ provider6")) << pane.Capture();
  screen = pane.Capture();
  EXPECT_EQ(screen.rfind("pid ", 0), 0u) << screen;
  EXPECT_NE(screen.find("↑ 3 more above"), std::string::npos) << screen;
  EXPECT_NE(screen.find("↓ 23 more below"), std::string::npos) << screen;
  EXPECT_EQ(Rows(screen, "provider0"), 0) << screen;
  EXPECT_EQ(Rows(screen, "Pick a provider"), 1) << screen;
  pane.SendKeys("Enter");
  ASSERT_TRUE(pane.WaitFor("picked 6")) << pane.Capture();
  EXPECT_EQ(pane.Capture().rfind("pid ", 0), 0u) << pane.Capture();
}

TEST(MenuInTmux, QCancels) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  TmuxPane pane(80, 10, std::string(VUSK_MENU_DEMO) + "; sleep 60");
  ASSERT_TRUE(pane.WaitFor("more below")) << pane.Capture();
  pane.SendKeys("Down Down q");
  ASSERT_TRUE(pane.WaitFor("error: selection cancelled")) << pane.Capture();
}

// Lines wider than the pane are cut to it, so each redraw lands exactly on the last one.
TEST(MenuInTmux, WideLinesAreCutAndRedrawsStayInPlace) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  const std::string label = "Add third-party OpenAI compatible model - Select add method";
  TmuxPane pane(60, 30, std::string(VUSK_MENU_DEMO) + " '" + label + "'; sleep 60");
  ASSERT_TRUE(pane.WaitFor("provider19")) << pane.Capture();
  pane.SendKeys("j k j");
  ASSERT_TRUE(pane.WaitFor("❯ provider1")) << pane.Capture();
  const std::string screen = pane.Capture();
  EXPECT_EQ(Rows(screen, "Add third-party"), 1) << screen;
  EXPECT_EQ(Rows(screen, "…"), 2) << screen;  // the header and the long description
}

// A signal that ends the program during a menu leaves the terminal as it found it.
TEST(MenuInTmux, TerminatingSignalsRestoreTheTerminal) {
  if (!TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    vusk::testing::TempDir dir;
    const std::string d = dir.path().string();
    TmuxPane pane(80, 30, "stty -a > " + d + "/before; " + std::string(VUSK_MENU_DEMO) + "; echo RC=$?; stty -a > " +
                              d + "/after; sleep 60");
    ASSERT_TRUE(pane.WaitFor("provider19")) << pane.Capture();
    const std::string screen = pane.Capture();
    const size_t at = screen.find("pid ");
    ASSERT_NE(at, std::string::npos) << screen;
    ASSERT_EQ(kill(std::stoi(screen.substr(at + 4)), sig), 0);
    ASSERT_TRUE(pane.WaitFor("RC=" + std::to_string(128 + sig))) << pane.Capture();
    ASSERT_TRUE(pane.WaitFor("RC=")) << pane.Capture();
    std::string after;
    (void)::vusk::testing::WaitUntil([&] { return !((after = dir.Read("after")).empty()); });
    EXPECT_EQ(after, dir.Read("before")) << "signal " << sig;
  }
}

}  // namespace
}  // namespace vusk::cli
