// The chat screen started in a redacted case's folder, as a lawyer who opens a terminal there
// uses it: what she types and what the model reads of the case go out pseudonymised; a case
// whose register cannot be read stops the turn with the reason on her screen.
#include <filesystem>
#include <fstream>

#include "internal/chat/chat_screen_fixture.h"
#include "tests/support/redacted_case.h"

namespace vusk::chat {
namespace {

TEST_F(ChatScreen, InARedactedCaseNothingRawReachesTheModel) {
  UserConfig("");
  start_in_ = std::string("work/") + testing::kRedactedCase;
  testing::MakeRedactedCase(dir_.path() / start_in_, dir_.path() / "home/.vusk");
  Script({ToolCall("read_file", R"({"path":"起诉状.txt"})"), Answer("起诉状已读。")});
  {
    auto pane = Start("--yolo");
    pane->SendKeys("-l '林晓燕的身份证号330106198001011234对吗'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("起诉状已读。")) << pane->Capture();
    ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
    const std::vector<std::string> bodies = Bodies();
    ASSERT_GE(bodies.size(), 2u);
    for (const std::string& body : bodies) {
      for (const char* raw : testing::kRaw) EXPECT_EQ(body.find(raw), std::string::npos) << raw;
    }
    EXPECT_NE(bodies.back().find("330106********1234"), std::string::npos) << bodies.back().substr(0, 3000);
    // A parsed material rewritten in place meanwhile (its folder unchanged): the register no
    // longer stands for it, and the next message waits for the desktop.
    std::ofstream(dir_.path() / start_in_ / "案件材料/解析结果/起诉状.md", std::ios::trunc)
        << "第三人：郑海涛，身份证号330106197001015678\n";
    const size_t sent = Bodies().size();
    pane->SendKeys("-l '还有第三人吗'");
    pane->SendKeys("Enter");
    ASSERT_TRUE(pane->WaitFor("消息未发送给模型")) << pane->Capture();
    ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
    std::string shown = pane->Capture();
    std::erase(shown, '\n');
    EXPECT_NE(shown.find("还没有包含最新的材料"), std::string::npos) << pane->Capture();
    EXPECT_EQ(Bodies().size(), sent);
    pane->SendKeys("C-d");
    ASSERT_TRUE(pane->WaitFor("exit=0")) << pane->Capture();
  }

  // The register gone (a case copied without its hidden files): the next start sends nothing.
  std::filesystem::remove(dir_.path() / start_in_ / "案件材料/.redaction-register.json");
  const size_t before = Bodies().size();
  auto pane = Start("--yolo");
  pane->SendKeys("-l '请总结本案'");
  pane->SendKeys("Enter");
  ASSERT_TRUE(pane->WaitFor("消息未发送给模型")) << pane->Capture();
  ASSERT_TRUE(WaitTurnEnded(*pane)) << pane->Capture();
  EXPECT_NE(pane->Capture().find("脱敏登记尚未建立"), std::string::npos) << pane->Capture();
  EXPECT_EQ(Bodies().size(), before);
  pane->SendKeys("C-d");
  ASSERT_TRUE(pane->WaitFor("exit=")) << pane->Capture();
}

}  // namespace
}  // namespace vusk::chat
