// A conversation the lawyer comes back to: its tab opened again and a text sent at once, while
// the tab's controller is still being built (案件梳理's send on a case whose main conversation
// is closed). The real App and the repository's `vusk serve` children, a scripted model on
// 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

// Our children that ended and were never reaped (state Z), by their program's name.
std::vector<std::string> ZombieChildren() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == "Z" && parent == ::getpid()) out.push_back(stat.substr(stat.find('(') + 1, close - stat.find('(') - 1));
  }
  return out;
}

class TabReopenTest : public TabServeTest {
 protected:
  // Opens the topic's tab and sends `text` to it without waiting for anything in between.
  Status ReopenAndSend(const std::string& topic, const std::string& text, std::string* tab) {
    auto opened = AppCall("OpenGlobalTab", json::Value::array({topic}));
    if (!opened.ok()) return opened.error();
    *tab = (*opened)["id"].get<std::string>();
    return Submit(*tab, text);
  }
};

TEST_F(TabReopenTest, AClosedConversationTakesTheFirstTextSentToItAlsoAfterARestart) {
  StartApp();
  ASSERT_TRUE(Submit(tab_, "the first question").ok());
  ASSERT_TRUE(WaitIdle(tab_));
  const std::string session = app_->tabs().tabByID(tab_)->ServeSessionPath;
  const std::string topic = app_->tabs().tabByID(tab_)->TopicID;
  ASSERT_TRUE(fs::is_regular_file(session));
  ASSERT_FALSE(NewGlobalTab().empty());  // the last tab cannot be closed
  // Reopened a few times in a row (the build races the send), then once in a new program.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab_})).ok());
    if (round == 3) {
      app_->shutdown();
      StartApp();
    }
    const std::string text = "sent at once " + std::to_string(round);
    Status sent = ReopenAndSend(topic, text, &tab_);
    ASSERT_TRUE(sent.ok()) << sent.error().Text();
    ASSERT_TRUE(WaitIdle(tab_));
    EXPECT_EQ(app_->tabs().tabByID(tab_)->ServeSessionPath, session);
    EXPECT_NE(ReadFile(session).find(text), std::string::npos);
  }
}

// Closed mid-answer, its child ignoring SIGTERM, and opened again at once: the new child waits
// for the old one to give up the session file, then takes the text into that same file.
TEST_F(TabReopenTest, AConversationReopenedWhileItsClosedChildStillSavesWaitsForIt) {
  constexpr auto kGrace = 2s;
  vusk::testing::TempDir dir;
  dir.Write("vusk", std::string("#!/bin/sh\ntrap '' TERM\nexec 3<&0\n'") + VUSK_BINARY +
                        "' \"$@\" <&3 3<&- &\nwait\nwait\n");
  ::chmod((dir.path() / "vusk").c_str(), 0755);
  vusk::testing::EnvOverride stubborn("VUSK_BINARY", (dir.path() / "vusk").string());
  StartApp({.serve = {.stopGrace = kGrace}});
  ASSERT_FALSE(NewGlobalTab().empty());  // the last tab cannot be closed
  Script({fake::Answer("the first answer")});
  ASSERT_TRUE(Submit(tab_, "the first question").ok());
  ASSERT_TRUE(WaitIdle(tab_));
  Script({fake::Round(std::vector<std::string>(200, fake::ChatContent("word ")), 100ms)});
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "the second question").ok());
  ASSERT_TRUE(WaitKind(tab_, "text", from));
  const std::string session = app_->tabs().tabByID(tab_)->ServeSessionPath;
  const std::string topic = app_->tabs().tabByID(tab_)->TopicID;
  const pid_t old = Pid(tab_);
  ASSERT_GT(old, 0);
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab_})).ok());
  ASSERT_TRUE(Alive(old));
  Script({fake::Answer("the third answer")});
  Status sent = ReopenAndSend(topic, "sent at once", &tab_);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_FALSE(Alive(old)) << "a second child took the file while the first still held it";
  ASSERT_TRUE(WaitIdle(tab_));
  EXPECT_EQ(app_->tabs().tabByID(tab_)->ServeSessionPath, session);
  EXPECT_NE(ReadFile(session).find("sent at once"), std::string::npos);
  // The closed tab's keeper is reaped once its child is gone, not left a zombie for the run.
  EXPECT_TRUE(WaitUntil([] { return ZombieChildren().empty(); }, 20s)) << ::testing::PrintToString(ZombieChildren());
}

// Closed mid-answer, its child killed at the end of its grace, and opened again later: the
// conversation shows its saved turns as it opens, before anything is sent.
TEST_F(TabReopenTest, AConversationClosedMidAnswerAndKilledReopensWithItsSavedTurns) {
  constexpr auto kGrace = 2s;
  vusk::testing::TempDir dir;
  dir.Write("vusk", std::string("#!/bin/sh\ntrap '' TERM\nexec 3<&0\n'") + VUSK_BINARY +
                        "' \"$@\" <&3 3<&- &\nwait\nwait\n");
  ::chmod((dir.path() / "vusk").c_str(), 0755);
  vusk::testing::EnvOverride stubborn("VUSK_BINARY", (dir.path() / "vusk").string());
  StartApp({.serve = {.stopGrace = kGrace}});
  ASSERT_FALSE(NewGlobalTab().empty());  // the last tab cannot be closed
  Script({fake::Round(std::vector<std::string>(200, fake::ChatContent("word ")), 100ms)});
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "a question answered slowly").ok());
  ASSERT_TRUE(WaitKind(tab_, "text", from));
  std::this_thread::sleep_for(1s);  // a part of the answer is shown
  const std::string topic = app_->tabs().tabByID(tab_)->TopicID;
  const pid_t old = Pid(tab_);
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab_})).ok());
  ASSERT_TRUE(WaitUntil([&] { return !Alive(old); }, 30s));
  std::this_thread::sleep_for(1s);
  auto opened = AppCall("OpenGlobalTab", json::Value::array({topic}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  tab_ = (*opened)["id"].get<std::string>();
  auto strict = AppCall("HistoryForTabStrict", json::Value::array({tab_}));
  EXPECT_TRUE(strict.ok()) << strict.error().Text();
  auto history = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(history.ok()) << history.error().Text();
  EXPECT_NE(history->dump().find("a question answered slowly"), std::string::npos) << history->dump();
  EXPECT_NE(history->dump().find("word"), std::string::npos) << history->dump();
}

}  // namespace
}  // namespace vusk::desktop
