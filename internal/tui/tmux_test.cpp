// The terminal layer inside a real terminal emulator: tmux runs the demo program in a detached
// pane; capture-pane shows what it drew, send-keys types at it, and stty shows what it left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/tui/width.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::tui {
namespace {

// A file that is missing or still empty reads as "", so the polling loops can call this before the
// program has created its log.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TmuxScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TmuxPane::Installed()) GTEST_SKIP() << "tmux is not installed";
    log_ = dir_ / "events.log";
    // The shell in the pane outlives the demo: it saves the terminal settings on either side of
    // the run, and the final sleep keeps the pane open for the queries made after the demo exits.
    std::string script = "stty -a > " + (dir_ / "before.txt").string() + "; " + VUSK_DEMO + " " +
                         log_.string() + "; stty -a > " + (dir_ / "after.txt").string() +
                         "; sleep 60";
    pane_ = std::make_unique<testing::TmuxPane>(100, 30, script);
    ASSERT_TRUE(testing::WaitUntil([&] { return ReadFile(log_).find("ready") != std::string::npos; }))
        << pane_->Capture();
  }
  std::string Capture() { return pane_->Capture(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::stringstream ss(Capture());
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TmuxPane> pane_;
  std::filesystem::path log_;
};

TEST_F(TmuxScreen, DrawsResizesTakesKeysAndRestores) {
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 30u) << Capture();
  EXPECT_EQ(lines[0], "vusk 终端 ✓ 😀 案件材料");
  // The panel: 98 cells inside the border, wide characters taking two cells each.
  EXPECT_EQ(lines[2], "┌" + [] { std::string s; for (int i = 0; i < 98; ++i) s += "─"; return s; }() + "┐");
  EXPECT_TRUE(lines[3].starts_with("│ 合同审查：第一条 😀 ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" │")) << lines[3];
  // Measured in cells, since the byte length of a row with box lines and Chinese text is far
  // larger than 100.
  EXPECT_EQ(StringWidth(lines[3]), 100);
  EXPECT_EQ(StringWidth(lines[5]), 100);
  EXPECT_EQ(lines[29], "size 100x30");

  pane_->Tmux("resize-window -t t -x 60");
  ASSERT_TRUE(pane_->WaitFor("size 60x30")) << Capture();
  lines = Lines();
  for (const std::string& line : lines) EXPECT_LE(StringWidth(line), 60) << line;
  EXPECT_EQ(StringWidth(lines[3]), 60);
  EXPECT_TRUE(lines[3].ends_with(" │")) << lines[3];

  pane_->SendKeys("Up M-b C-Left");
  pane_->Tmux("set-buffer -- '" + std::string(10000, 'x') + "'");
  pane_->Tmux("paste-buffer -p -t t");
  pane_->SendKeys("-H 1b 5b 3c 30 3b 35 3b 33 4d");  // SGR press at column 5, row 3
  const char* want[] = {"key up", "key alt+b", "key ctrl+left", "paste 10000 xxxxxxxx",
                        "mouse 4 2 0 press"};
  // The mouse press was sent last, so its arrival in the log means the earlier keys and the paste
  // have had their turn.
  ASSERT_TRUE(testing::WaitUntil([&] { return ReadFile(log_).find("mouse") != std::string::npos; }))
      << ReadFile(log_);
  std::string events = ReadFile(log_);
  size_t at = 0;
  // Each search starts at the previous match, which checks the order as well as the presence. A
  // missing event leaves the position alone, so the later ones are still looked for.
  for (const char* w : want) {
    size_t found = events.find(w, at);
    EXPECT_NE(found, std::string::npos) << w << " in\n" << events;
    if (found != std::string::npos) at = found;
  }

  // The first line of the log is "ready " (six characters) and the process id: with "ready 4321"
  // the line feed is at 10, so 10 - 6 = 4 digits are taken.
  std::string pid = events.substr(6, events.find('\n') - 6);
  testing::ShellOutput("kill -TERM " + pid);
  // The shell creates the file before stty writes to it, so existing is not enough; it must also
  // have content.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(dir_ / "after.txt") &&
                                   !ReadFile(dir_ / "after.txt").empty(); }));
  std::string before = ReadFile(dir_ / "before.txt"), after = ReadFile(dir_ / "after.txt");
  // stty writes a disabled flag with a leading "-", so the space in front proves the flag is on.
  // Without this baseline, equal settings before and after would prove little.
  EXPECT_NE(before.find(" icanon"), std::string::npos);
  EXPECT_NE(before.find(" echo "), std::string::npos);
  // The window is narrower now; everything else stty reports must be as it was.
  auto without_size = [](std::string s) { return s.substr(s.find(';', s.find("columns"))); };
  EXPECT_EQ(without_size(after), without_size(before));
  EXPECT_EQ(pane_->Tmux("display-message -p -t t '#{alternate_on}'"), "0\n");
}

}  // namespace
}  // namespace vusk::tui
