// A conversation the lawyer comes back to: its tab opened again and a text sent at once, while
// the tab's controller is still being built (案件梳理's send on a case whose main conversation
// is closed). The real App and the repository's `vusk serve` children, a scripted model on
// 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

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

}  // namespace
}  // namespace vusk::desktop
