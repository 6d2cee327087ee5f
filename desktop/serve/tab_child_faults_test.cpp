// What the lawyer keeps when a tab's child misbehaves or the page reloads: the real App, the
// repository's own `vusk serve` children, a session bus with an unlocked keyring (the test
// program starts inside one), and a scripted model on 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"

#include "desktop/sessions/sessions.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

// Reads a saved session file back and expects valid JSON on each line. A bad line fails the test
// but is still collected, so the caller's message shows it. A file that can't be opened gives an
// empty string and no failure here, so a caller has to look for text it expects.
std::string SavedLines(const std::string& path) {
  std::ifstream in(path);
  std::string line, all;
  while (std::getline(in, line)) {
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a function returning a
    // string can't do.
    EXPECT_TRUE(json::Parse(line).ok()) << line;
    all += line + "\n";
  }
  return all;
}

// Joins the string contents of the history records, one per line. Records without a string
// `content` are skipped, so a search in the result proves that a text is present, not its order or
// who said it.
std::string HistoryText(const json::Value& records) {
  std::string out;
  for (const auto& r : records) {
    if (r.is_object() && r.contains("content") && r["content"].is_string()) out += r["content"].get<std::string>() + "\n";
  }
  return out;
}

class TabChildFaultsTest : public TabServeTest {
 protected:
  // A slow answer: `chunks` deltas, each after `gap`.
  void ScriptSlowAnswer(int chunks = 100, std::chrono::milliseconds gap = 100ms) {
    // With the defaults the answer lasts about ten seconds (100 deltas, 100 ms apart), which
    // leaves time to act while the turn still runs.
    Script({fake::Round(std::vector<std::string>(chunks, fake::ChatContent("word ")), gap)});
  }
};

TEST_F(TabChildFaultsTest, AChildThatEndsMidTurnEndsTheTabsTurnWithANotice) {
  StartApp();
  ScriptSlowAnswer();
  // Counted before the submit, so that events arriving before the first wait are still searched.
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "a question whose child crashes").ok());
  // The first text proves that the turn is streaming; a kill before it could hit a child that has
  // not begun to answer.
  ASSERT_TRUE(WaitKind(tab_, "text", from));
  EXPECT_EQ(ListedRunning(tab_), std::optional<bool>(true));
  // SIGKILL can't be caught, so the child has no chance to send a turn_done of its own. The one
  // awaited next is made by TabServe::childExited.
  ASSERT_EQ(::kill(Pid(tab_), SIGKILL), 0);
  auto done = WaitKind(tab_, "turn_done", from);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done).value("err", ""), "会话进程意外退出") << done->dump();
  EXPECT_TRUE(WaitUntil([&] { return ListedRunning(tab_) == std::optional<bool>(false); }, 5s));

  // A child that ends while idle ends no turn: the page hears nothing.
  Script({fake::Answer("the answer")});
  ASSERT_TRUE(Submit(tab_, "the next question").ok());
  const size_t idle_from = EventCount();
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from + 1));
  ASSERT_TRUE(WaitIdle(tab_));
  // Counted once the second turn is over, so the notice from the first kill lies before the range
  // searched below.
  const size_t before = EventCount();
  ASSERT_EQ(::kill(Pid(tab_), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !app_->tabServe().hasRunning(tab_); }, 5s));
  // childExited returns before it emits anything when no turn was running. Absence can only be
  // seen by waiting, hence the half second after the child is known to be gone.
  EXPECT_FALSE(WaitEvent(tab_, [](const json::Value& ev) { return ev.value("err", "") == "会话进程意外退出"; }, 500ms,
                         std::max(before, idle_from)));
}

TEST_F(TabChildFaultsTest, AChildThatEndsAtStartSaysItsOwnReasonAndNothingIsSent) {
  // A new installation: the default model (a service on the internet, which needs a key) has
  // no key yet, so the child stops before it serves. Nothing is ever sent there.
  std::ofstream(config::userConfigPath()) << "default_model = \"nokey\"\n[sandbox]\nbash = \"off\"\n[[providers]]\n"
                                              "name = \"nokey\"\nkind = \"openai\"\nbase_url = \"https://model.invalid/v1\"\n"
                                              "model = \"m\"\napi_key_env = \"VUSK_TEST_KEY_NEVER_SET\"\n";
  StartApp();
  // Drops whatever was requested during startup, so the check for no requests covers the submit
  // alone.
  model_.ClearRequests();
  Status st = Submit(tab_, "你好");
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().Text();
  // The error opens with the app's own sentence and must also carry the child's reason, here the
  // name of the variable that is not set.
  EXPECT_TRUE(text.starts_with(kChildEndedAtStart)) << text;
  EXPECT_NE(text.find("missing env VUSK_TEST_KEY_NEVER_SET"), std::string::npos) << text;
  EXPECT_TRUE(model_.Requests().empty());
  EXPECT_FALSE(app_->tabServe().hasRunning(tab_));
}

TEST_F(TabChildFaultsTest, AHungChildIsStoppedAndTheNextSubmitStartsANewOne) {
  StartApp({.serve = {.stopGrace = 1s}});
  Script({fake::Answer("first answer")});
  ASSERT_TRUE(Submit(tab_, "the first question").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done"));
  ASSERT_TRUE(WaitIdle(tab_));
  const pid_t hung = Pid(tab_);
  // A stopped process keeps its sockets open, so the submit meets silence instead of a refused
  // connection.
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);  // it neither answers nor dies
  Status st = Submit(tab_, "a question nobody answers");
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().Text();
  EXPECT_TRUE(text.starts_with("会话进程没有响应")) << text;
  // The message is for the user: no status code, HTTP method or other transport wording may show
  // through.
  for (std::string_view word : {"状态码 0", "POST", "Read", "写作"}) EXPECT_EQ(text.find(word), std::string::npos) << text;
  ::kill(hung, SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(hung); }, 10s));
  Script({fake::Answer("second answer")});
  ASSERT_TRUE(Submit(tab_, "asked again").ok());
  EXPECT_NE(Pid(tab_), hung);
  ASSERT_TRUE(WaitIdle(tab_));
  auto history = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(history.ok());
  // The first answer was given by the old child, so finding it here shows that the conversation
  // outlived that process.
  EXPECT_NE(HistoryText(*history).find("first answer"), std::string::npos) << history->dump();
}

TEST_F(TabChildFaultsTest, APageLoadWithTheBoundTokenKeepsTheChildAndItsTurn) {
  StartApp();
  // About two seconds of answer (40 deltas, 50 ms apart): the token calls and the history read
  // below must all fall within it.
  ScriptSlowAnswer(40, 50ms);
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "a question asked before the reload").ok());
  ASSERT_TRUE(WaitKind(tab_, "text", from));
  const pid_t child = Pid(tab_);
  // What the page does at every load: the restored token handed back.
  ASSERT_TRUE(AppCall("RestoreGatewayToken").ok());
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  EXPECT_TRUE(Alive(child));
  // The reloaded page's history ends with the answer so far, numbered by the last event it
  // holds: that text and the text of the later events are the whole answer, once.
  auto history = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(history.ok() && history->is_array() && !history->empty()) << history->dump();
  const json::Value streaming = history->back();
  ASSERT_EQ(streaming.value("streaming", false), true) << history->dump();
  std::string shown = streaming.value("content", "");
  EXPECT_FALSE(shown.empty());
  auto done = WaitKind(tab_, "turn_done", from);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->contains("err")) << done->dump();
  {
    std::lock_guard lock(mu_);
    uint64_t last = 0;
    for (size_t i = from; i < events_seen_.size(); ++i) {
      const json::Value& ev = events_seen_[i];
      // Events without a number are passed over, such as the turn_done that childExited makes.
      if (!ev.is_object() || ev.value("tabId", "") != tab_ || !ev.contains("seq")) continue;
      const uint64_t seq = ev["seq"].get<uint64_t>();
      EXPECT_GT(seq, last) << "events numbered in order";
      last = seq;
      // Note adds the text and raises the number under one lock, so a snapshot's text matches its
      // `seq`. If turn_started is 1 and two deltas are 2 and 3, a snapshot at 3 holds "word word
      // "; delta 3 is skipped here and delta 4 is appended.
      if (ev.value("kind", "") == "text" && seq > streaming["seq"].get<uint64_t>()) shown += ev.value("text", "");
    }
  }
  EXPECT_EQ(Pid(tab_), child);
  ASSERT_TRUE(WaitIdle(tab_));
  history = AppCall("HistoryForTab", json::Value::array({tab_}));
  ASSERT_TRUE(history.ok() && history->is_array() && !history->empty());
  EXPECT_FALSE(history->back().contains("streaming")) << "no answer streams once the turn is over";
  // Both sides are trimmed because each delta ends in a space, which leaves one at the end of the
  // joined text.
  EXPECT_EQ(TrimSpace(shown), TrimSpace(history->back().value("content", ""))) << history->dump();
  const std::string saved = SavedLines(app_->tabs().tabByID(tab_)->ServeSessionPath);
  EXPECT_NE(saved.find("word word"), std::string::npos) << saved;

  // A sign-out is a real change: the child goes.
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({""})).ok());
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }, 15s));
}

TEST_F(TabChildFaultsTest, ARestartedAppShowsTheTabsConversationBeforeAnySubmit) {
  StartApp();
  for (const char* q : {"第一个问题", "第二个问题"}) {
    Script({fake::Answer(std::string("回答：") + q)});
    // Taken anew for each question; otherwise the second wait would be met by the first turn's
    // turn_done.
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab_, q).ok());
    ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
    ASSERT_TRUE(WaitIdle(tab_));
  }
  // Copied before the restart, so the lookups below use the old tab's id whatever StartApp does to
  // `tab_`.
  const std::string tab = tab_;
  // The lambda holds the lock just for this read, so it is free again before the app shuts down.
  const int asked = [&] {
    std::lock_guard lock(mu_);
    return turn_requests_;
  }();
  app_->shutdown();
  app_.reset();
  restoreSavedTabs_ = true;
  StartApp();
  ASSERT_TRUE(app_->tabs().tabByID(tab)) << "the tab was not restored";
  auto history = AppCall("HistoryForTab", json::Value::array({tab}));
  ASSERT_TRUE(history.ok()) << history.error().Text();
  const std::string shown = HistoryText(*history);
  for (const char* text : {"第一个问题", "回答：第一个问题", "第二个问题", "回答：第二个问题"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << history->dump();
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(turn_requests_, asked) << "reading the history asked the model";
}

TEST_F(TabChildFaultsTest, ACaseConversationIsKeptInTheCaseAndListedThere) {
  StartApp();
  const std::string tab = OpenCaseTab("cases/张三诉李四", "topic_case");
  ASSERT_FALSE(tab.empty());
  const std::string root = app_->tabs().tabByID(tab)->WorkspaceRoot;
  Script({fake::Answer("案件的回答")});
  ASSERT_TRUE(Submit(tab, "案件的问题").ok());
  ASSERT_TRUE(WaitKind(tab, "turn_done"));
  ASSERT_TRUE(WaitIdle(tab));
  const std::string session = app_->tabs().tabByID(tab)->ServeSessionPath;
  ASSERT_FALSE(session.empty());
  // Both paths are resolved first, so a symlink on the way to the case folder can't make equal
  // folders differ. This form of canonical throws if the path does not exist.
  EXPECT_EQ(fs::canonical(fs::path(session).parent_path()), fs::canonical(desktopSessionDir(root))) << session;
  // The kernel gives the working directory with its links resolved, so the root is resolved too.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(Pid(tab)) + "/cwd"), fs::canonical(root));
  auto listed = AppCall("ListSessions");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_NE(listed->dump().find(fs::path(session).filename().string()), std::string::npos) << listed->dump();

  // The tab's own session may be deleted once its tab is closed.
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab})).ok());
  auto deleted = AppCall("DeleteSession", json::Value::array({session}));
  EXPECT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_FALSE(fs::exists(session));
}

}  // namespace
}  // namespace vusk::desktop
