// The approval banner: what it puts to the user is on screen, also in a small window, and a call
// that would be refused anyway is never put to the user at all.
#include "internal/chat/chat_screen_fixture.h"

namespace vusk::chat {
namespace {

// The banner is gone and the turn over (its answer may be above a small window's one row).
bool TurnEnded(const TmuxPane& pane) {
  return WaitUntil([&] { return pane.Capture().find("Choose [1/2/3/4]") == std::string::npos; }) && WaitTurnEnded(pane);
}

const std::string kLongName = "起诉状-第一被告-张三-补充证据目录-最终版本-请勿外传-to-overflow.txt";

// In a short window the approval banner gets its rows before anything else: its title, the
// command and every choice are on screen. Where even that does not fit, the choices that save
// a rule are refused, since the user cannot read what they would allow.
TEST_F(ChatScreen, TheApprovalBannerKeepsItsChoicesOnScreenInASmallWindow) {
  struct Case {
    int cols, rows;
    bool all_shown;
  } cases[] = {{40, 12, true}, {100, 30, true}, {40, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    UserConfig("");
    fs::remove(dir_.path() / "work/vusk.toml");
    dir_.Write("work/" + kLongName, "x");
    Script({ToolCall("bash", R"({"command":"rm -rf )" + kLongName + R"("})"), Answer("handled.")});
    auto pane = Start("", "", c.cols, c.rows);
    pane->SendKeys("-l 'tidy up'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("Choose [1/2/3/4]")) << pane->Capture();
    const std::string shown = pane->Capture();
    if (c.all_shown) {
      for (const char* part : {"Permission required", "Will call tool bash rm -rf 起诉状", "1. Allow once", "2. Allow",
                               "3. Always allow", "4. Deny"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
      }
      // The subject is cut, never wrapped over the choices (the tool card above may show it all).
      if (c.cols == 40) EXPECT_EQ(shown.find("to-overflow.txt"), std::string::npos) << shown;
      pane->SendKeys("3");
      EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dir_.path() / ("work/" + kLongName)); }));
      EXPECT_TRUE(fs::exists(dir_.path() / "work/vusk.toml"));  // the rule was saved
      ASSERT_TRUE(TurnEnded(*pane)) << pane->Capture();
    } else {
      pane->SendKeys("3");
      ASSERT_TRUE(pane->WaitFor("too small")) << pane->Capture();
      pane->SendKeys("2");
      EXPECT_FALSE(fs::exists(dir_.path() / "work/vusk.toml"));
      pane->SendKeys("4");
      ASSERT_TRUE(TurnEnded(*pane)) << pane->Capture();
      EXPECT_TRUE(fs::exists(dir_.path() / ("work/" + kLongName)));
      EXPECT_FALSE(fs::exists(dir_.path() / "work/vusk.toml"));
    }
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
}

// 只读 saved, started with --yolo and an allow rule naming the command: the status line says 只读
// (not YOLO), nothing is put to the user, and the command does not run.
TEST_F(ChatScreen, ReadOnlyShowsInTheStatusLineAndRefusesWhatARuleAllows) {
  UserConfig("[permissions]\nmode = \"deny\"\nallow = [\"Bash(touch:*)\"]\n");
  Script({ToolCall("bash", R"({"command":"touch marker"})"), Answer("按设置未执行。")});
  auto pane = Start("--yolo", "LANG=zh_CN.UTF-8");
  ASSERT_TRUE(pane->WaitFor("只读（权限设置）")) << pane->Capture();
  EXPECT_EQ(pane->Capture().find("YOLO"), std::string::npos) << pane->Capture();
  pane->SendKeys("-l '建一个文件'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("按设置未执行。")) << pane->Capture();
  const std::string shown = pane->Capture();
  EXPECT_EQ(shown.find("Choose [1/2/3/4]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("已按权限设置拒绝"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(dir_.path() / "work/marker"));
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  EXPECT_NE(pane->Capture().find("只读（权限设置）"), std::string::npos) << pane->Capture();
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

// A shell line the read-only list knows that asks a package registry sends nothing unasked: under
// 只读 it is refused, under 逐项询问 it is put to the user, and declined it never reaches the
// registry, which answers once the user allows it.
TEST_F(ChatScreen, AReadThatAsksARegistryIsRefusedUnderReadOnlyAndAskedOtherwise) {
  HttpTestServer registry;
  const std::string npm = "npm view --registry=" + registry.Url() + "/ zhangsan-13912345678 --cache=" +
                          (dir_.path() / "npm-cache").string();
  const std::string call = json::Value{{"command", npm}}.dump();
  struct Case {
    const char* mode;
    const char* key;  // the answer to the banner; none under 只读
    bool reached;
  } cases[] = {{"deny", "", false}, {"ask", "4", false}, {"ask", "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.key);
    registry.ClearRequests();
    UserConfig(std::string("[permissions]\nmode = \"") + c.mode + "\"\n");
    Script({ToolCall("bash", call), Answer("查完了。")});
    auto pane = Start("", "LANG=zh_CN.UTF-8");
    pane->SendKeys("-l '查一下这个包'");
    pane->SendKeys("Enter");
    if (*c.key) {
      ASSERT_TRUE(pane->WaitFor("将调用工具 bash npm view")) << pane->Capture();
      pane->SendKeys(c.key);
    }
    ASSERT_TRUE(pane->WaitFor("查完了。")) << pane->Capture();
    ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
    if (c.reached) {
      EXPECT_TRUE(registry.WaitForRequests(1, std::chrono::seconds(60)));
    } else {
      EXPECT_TRUE(registry.Requests().empty());
    }
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }
}

// 只读 written into config.toml by hand while a turn works: its next command is refused, the status
// line says 只读, and the next turn writes nothing either.
TEST_F(ChatScreen, AHandEditToReadOnlyStopsTheRunningTurnsNextWrite) {
  UserConfig("[permissions]\nmode = \"allow\"\n");
  Script({ToolCall("bash", R"({"command":"sleep 5"})"), ToolCall("bash", R"({"command":"touch marker"})"),
          Answer("按设置未执行。"), ToolCall("bash", R"({"command":"touch marker2"})"), Answer("仍未执行。")});
  auto pane = Start("", "LANG=zh_CN.UTF-8");
  pane->SendKeys("-l '等一下再建文件'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("sleep 5")) << pane->Capture();
  UserConfig("[permissions]\nmode = \"deny\"\n");
  ASSERT_TRUE(pane->WaitFor("按设置未执行。")) << pane->Capture();
  EXPECT_FALSE(fs::exists(dir_.path() / "work/marker"));
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  EXPECT_TRUE(pane->WaitFor("只读（权限设置）")) << pane->Capture();
  pane->SendKeys("-l '再建一个'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("仍未执行。")) << pane->Capture();
  EXPECT_FALSE(fs::exists(dir_.path() / "work/marker2"));
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
}

// An edit of a file that was never read is refused by the file guard whatever the answer: it is
// refused before the banner, and a file that was read first is put to the user as usual.
TEST_F(ChatScreen, AnEditTheGuardWillRefuseIsRefusedBeforeTheBanner) {
  UserConfig("");
  dir_.Write("work/app.py", "x = 1\n");
  Script({ToolCall("edit_file", R"({"path":"app.py","old_string":"x = 1","new_string":"x = 2"})"), Answer("left as it was."),
          ToolCall("read_file", R"({"path":"app.py"})"),
          ToolCall("edit_file", R"({"path":"app.py","old_string":"x = 1","new_string":"x = 3"})"), Answer("changed after reading.")});
  auto pane = Start();
  pane->SendKeys("-l 'change it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("left as it was.")) << pane->Capture();
  const std::string refused = pane->Capture();
  EXPECT_EQ(refused.find("Permission required"), std::string::npos) << refused;
  EXPECT_NE(refused.find("has not been read"), std::string::npos) << refused;
  EXPECT_EQ(dir_.Read("work/app.py"), "x = 1\n");
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();

  pane->SendKeys("-l 'read it, then change it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("changed after reading.")) << pane->Capture();
  EXPECT_EQ(dir_.Read("work/app.py"), "x = 3\n");
}

// Ctrl+C on the banner withdraws the request in the user's words: "cancelled", never the
// engine's "context canceled", and no "1 lines".
TEST_F(ChatScreen, ACancelledApprovalIsToldInTheUsersWords) {
  UserConfig("");
  Script({ToolCall("bash", R"({"command":"touch never.txt"})"), Answer("unused")});
  auto pane = Start();
  pane->SendKeys("-l 'touch it'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("Permission required")) << pane->Capture();
  pane->SendKeys("C-c");
  ASSERT_TRUE(pane->WaitFor("withdrawn: cancelled")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  const std::string all = History(*pane);
  EXPECT_EQ(all.find("context canceled"), std::string::npos) << all;
  EXPECT_EQ(all.find("1 lines"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(dir_.path() / "work/never.txt"));
}

// In a Chinese screen the engine's notices read in Chinese too: a long output's shortening and a
// withdrawn approval, without the prompt's inner id.
TEST_F(ChatScreen, EngineNoticesReadInTheScreensLanguage) {
  UserConfig("");
  Script({fake::BashCall("seq 1 20000 | sed s/^/L/"), ToolCall("bash", R"({"command":"touch never.txt"})"), Answer("unused")});
  auto pane = Start("", "LANG=zh_CN.UTF-8");
  pane->SendKeys("-l 'count'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("将调用工具 bash seq")) << pane->Capture();
  pane->SendKeys("1");
  ASSERT_TRUE(pane->WaitFor("将调用工具 bash touch")) << pane->Capture();
  pane->SendKeys("C-c");
  ASSERT_TRUE(pane->WaitFor("许可请求已撤回：已取消")) << pane->Capture();
  ASSERT_TRUE(pane->WaitFor("⊘ 已拦截：已取消")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  const std::string all = History(*pane);
  EXPECT_NE(all.find("工具输出过长，已省略"), std::string::npos) << all;
  EXPECT_NE(all.find("；完整输出已保存到"), std::string::npos) << all;
  for (const char* english : {"withdrawn", "truncated", "full output saved", "blocked"}) {
    EXPECT_EQ(all.find(english), std::string::npos) << english << "\n" << all;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "work/never.txt"));
}

}  // namespace
}  // namespace vusk::chat
