// What a saved setting does in the tabs' real `vusk serve` children: the real App and its
// settings methods, the repository's own children, a scripted model on 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"
#include "tests/support/processes.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

class TabSettingsTest : public TabServeTest {
 protected:
  // The program with its first tab's child started by a turn, and a second global tab; its id.
  std::string StartWithASecondTab() {
    StartApp();
    Script({fake::Answer("准备好了")});
    EXPECT_TRUE(Submit(tab_, "你好").ok());
    EXPECT_TRUE(WaitKind(tab_, "turn_done"));
    EXPECT_TRUE(WaitIdle(tab_));
    return NewGlobalTab();
  }
  // The events of `tab` after `from` up to its turn's end: its kinds in order.
  std::vector<std::string> TurnKinds(const std::string& tab, size_t from) {
    EXPECT_TRUE(WaitKind(tab, "turn_done", from)) << tab;
    std::vector<std::string> kinds;
    std::lock_guard lock(mu_);
    for (size_t i = from; i < events_seen_.size(); ++i) {
      const json::Value& ev = events_seen_[i];
      if (ev.value("tabId", "") != tab) continue;
      kinds.push_back(ev.value("kind", ""));
      if (kinds.back() == "turn_done") break;
    }
    return kinds;
  }
};

bool Has(const std::vector<std::string>& kinds, const std::string& kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// "Deny" saved on the settings page: the idle tab's child takes it at once, even with its
// approval mode "yolo", and refuses the model's shell call without a prompt; a tab that was
// mid-turn is named in the answer as holding it at once, finishes its turn, and refuses the same
// call at its next one (its child replaced by one on the saved settings).
TEST_F(TabSettingsTest, ASavedDenyRefusesWithoutAPromptInIdleAndBusyTabs) {
  StartApp();
  Script({fake::Answer("准备好了")});
  ASSERT_TRUE(Submit(tab_, "你好").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done"));
  ASSERT_TRUE(WaitIdle(tab_));
  ASSERT_TRUE(AppCall("SetToolApprovalModeForTab", json::Value::array({tab_, "yolo"})).ok());

  const std::string busy = NewGlobalTab();
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({tab_})).ok());
  Script({fake::Round(std::vector<std::string>(30, fake::ChatContent("字 ")), 100ms)});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(busy, "请慢慢写").ok());
  ASSERT_TRUE(WaitKind(busy, "text", from));
  const pid_t busy_child = Pid(busy);

  auto saved = AppCall("SetPermissionMode", json::Value::array({"deny"}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  ASSERT_TRUE(saved->is_object()) << saved->dump();
  // 只读 holds in the working tab at once, and the answer says so.
  EXPECT_EQ((*saved)["narrowedTabs"].size(), 1u) << saved->dump();

  struct Row {
    std::string tab, file;
  } rows[] = {{tab_, "idle-tab.txt"}, {busy, "busy-tab.txt"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_TRUE(WaitIdle(row.tab));
    const std::string target = home_->root() + "/" + row.file;
    Script({fake::BashCall("touch " + target), fake::Answer("已按设置拒绝")});
    from = EventCount();
    ASSERT_TRUE(Submit(row.tab, "建一个文件").ok());
    const std::vector<std::string> kinds = TurnKinds(row.tab, from);
    EXPECT_FALSE(Has(kinds, "approval_request"));
    EXPECT_FALSE(fs::exists(target));
    auto requests = model_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("permission mode"), std::string::npos) << requests.back().body;
  }
  EXPECT_NE(Pid(busy), busy_child);
}

// 只读 chosen while a turn works, in the active tab or in another one, or written into
// config.toml by hand: the running turn's next command is refused at once, though an allow rule
// names it and the tab approves tools itself, and the tab shows 只读.
TEST_F(TabSettingsTest, ReadOnlyChosenMidTurnStopsTheRunningTurnsNextCommand) {
  const std::string other = StartWithASecondTab();
  ASSERT_TRUE(AppCall("AddPermissionRule", json::Value::array({"allow", "Bash(touch:*)"})).ok());
  struct Row {
    std::string working, active, file;
    bool by_hand = false;
  } rows[] = {{tab_, tab_, "active-tab.txt"}, {other, tab_, "other-tab.txt"}, {other, tab_, "by-hand.txt", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_TRUE(WaitIdle(tab_));
    ASSERT_TRUE(WaitIdle(other));
    ASSERT_TRUE(AppCall("SetPermissionMode", json::Value::array({"allow"})).ok());
    ASSERT_TRUE(AppCall("SetToolApprovalModeForTab", json::Value::array({row.working, "yolo"})).ok());
    ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({row.active})).ok());
    const std::string target = home_->root() + "/" + row.file;
    json::Value call = {{"command", "touch " + target}};
    std::vector<std::string> slow(40, fake::ChatContent("字 "));
    slow.push_back(fake::ChatDelta(
        json::Value{{"tool_calls", json::Value::array({{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                                        {"function", {{"name", "bash"}, {"arguments", call.dump()}}}}})}}
            .dump(),
        "tool_calls"));
    Script({fake::Round(slow, 150ms), fake::Answer("已按设置拒绝")});
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(row.working, "请慢慢写，然后建一个文件").ok());
    ASSERT_TRUE(WaitKind(row.working, "text", from));
    if (row.by_hand) {
      // As an editor saves: the file rewritten in place, nobody told.
      std::string text = ReadFile(config::userConfigPath());
      const size_t at = text.find("mode = \"allow\"");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, 14, "mode = \"deny\"");
      std::ofstream(config::userConfigPath(), std::ios::trunc) << text;
    } else {
      auto saved = AppCall("SetPermissionMode", json::Value::array({"deny"}));
      ASSERT_TRUE(saved.ok()) << saved.error().Text();
    }
    const std::vector<std::string> kinds = TurnKinds(row.working, from);
    EXPECT_FALSE(Has(kinds, "approval_request"));
    EXPECT_FALSE(fs::exists(target));
    auto requests = model_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("permission mode"), std::string::npos) << requests.back().body;
    auto listed = AppCall("ListTabs");
    ASSERT_TRUE(listed.ok());
    for (const json::Value& tab : *listed) {
      if (tab.value("id", "") == row.working) EXPECT_EQ(tab.value("permissionReadOnly", false), true) << tab.dump();
    }
  }
  // The tab's next turn writes nothing either.
  ASSERT_TRUE(WaitIdle(other));
  const std::string next = home_->root() + "/next-turn.txt";
  Script({fake::BashCall("touch " + next), fake::Answer("已按设置拒绝")});
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(other, "再建一个文件").ok());
  EXPECT_FALSE(Has(TurnKinds(other, from), "approval_request"));
  EXPECT_FALSE(fs::exists(next));
}


// A sandbox setting saved while a tab works (from another tab, or in the working tab itself): the
// change is taken, the working conversation's sandbox ends with its turn, by itself, every process
// in it too, and its next command runs in a new one.
TEST_F(TabSettingsTest, ASandboxChangeSavedMidTurnEndsTheOldSandboxWithTheTurn) {
  UseSandbox();
  const std::string other = StartWithASecondTab();
  ASSERT_TRUE(AppCall("SetToolApprovalModeForTab", json::Value::array({other, "yolo"})).ok());
  const std::vector<std::string> sleeps = vusk::testing::UniqueSleeps({"2921", "2922"});
  struct Row {
    std::string active;
    std::string sleep;
    bool network;
  } rows[] = {{tab_, sleeps[0], false}, {other, sleeps[1], true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.active == other ? "saved in the working tab" : "saved from another tab");
    ASSERT_TRUE(WaitIdle(other));
    ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({row.active})).ok());
    std::vector<std::string> slow(40, fake::ChatContent("字 "));
    slow.push_back(fake::ChatContent("写完了") + fake::ChatDelta("{}", "stop"));
    Script({fake::BashCall("echo old > /tmp/旧沙箱.txt; setsid sleep " + row.sleep + " >/dev/null 2>&1 </dev/null & echo started"),
            fake::Round(slow, 150ms)});
    size_t from = EventCount();
    ASSERT_TRUE(Submit(other, "起一个进程，再慢慢写").ok());
    ASSERT_EQ(vusk::testing::AwaitSleeps({row.sleep}, 1).size(), 1u);
    ASSERT_TRUE(WaitKind(other, "text", from));
    auto saved = AppCall("SetSandbox", json::Value::array({"enforce", row.network, "", json::Value::array(), ""}));
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    ASSERT_TRUE(saved->is_object()) << saved->dump();
    EXPECT_EQ((*saved)["laterTabs"].size(), 1u) << saved->dump();
    ASSERT_TRUE(TurnKinds(other, from).size() > 1);
    // Nobody sends the tab anything: its old sandbox ends by itself once the turn is over.
    EXPECT_TRUE(vusk::testing::SleepsEnd({row.sleep})) << "the old sandbox outlived its turn";
    Script({fake::BashCall("cat /tmp/旧沙箱.txt 2>/dev/null || echo 新沙箱"), fake::Answer("看过了")});
    from = EventCount();
    const size_t requests = model_.Requests().size();
    ASSERT_TRUE(Submit(other, "再看看").ok());
    TurnKinds(other, from);
    const auto sent = model_.Requests();
    ASSERT_GT(sent.size(), requests + 1);
    EXPECT_NE(sent[requests + 1].body.find("新沙箱"), std::string::npos) << "the next command ran in the old sandbox";
  }
}

}  // namespace
}  // namespace vusk::desktop
