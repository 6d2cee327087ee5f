// The typed texts of a tab's conversation through the App's bound methods: a real controller
// built by the assembly, a model on 127.0.0.1, the display store on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "desktop/account/account_test_support.h"
#include "desktop/sessions/session_display_secure.h"
#include "desktop/sessions/sessions.h"
#include "desktop/sessions/sessions_prompts.h"
#include "desktop/shell/app.h"
#include "internal/config/paths.h"
#include "internal/sessionfile/branch_meta.h"
#include "tests/support/child_job.h"
#include "tests/support/fake_provider.h"
#include "tests/support/spawn.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks argv[0] up on the PATH and hands the child a copy of this process's environment. A failed
// wait and a child ended by a signal both give -1, so a caller that compares with 0 catches those
// along with nonzero exit codes.
int RunProgram(const std::vector<std::string>& argv) {
  testing::SpawnSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  for (char** e = environ; *e != nullptr; ++e) spec.env.push_back(*e);
  int status = 0;
  if (!testing::WaitChild(testing::SpawnChild(spec), &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every test gets its own account, model server and App. tab_ stays null until OpenTabWithOneTurn
// runs, and SessionDir, AccountDir, DisplayFile and RecordAgain dereference it, so that call must
// come first in a test.
class SessionDisplayAppTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The configuration written below names this variable instead of holding the key, so the
    // override is a member and is released only after the App is gone.
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("DISPLAY_TEST_KEY", "sk-test");
    const std::string path = config::userConfigPath();
    // An ofstream does not create missing folders; without this the write below would fail
    // silently and the App would start with no provider.
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is on disk before the App is built.
    std::ofstream(path)
        << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
           "base_url = \"" +
               provider_.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"DISPLAY_TEST_KEY\"\n";
    provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Answer("已起草。"));
    app_.reset(App::NewApp(
        {.settings = {
             .version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}}));
  }
  // The App shuts down and is destroyed while the key variable and the account fixture still
  // exist; the base class goes last because it set up what the App stands on.
  void TearDown() override {
    app_->shutdown();
    app_.reset();
    key_env_.reset();
    AccountFixture::TearDown();
  }
  Result<json::Value> AppCall(const std::string& name, json::Value args) {
    return app_->methods().Call(name, args);
  }

  // Signs in, opens a global tab with its controller built, and submits one turn whose typed
  // text is short and whose sent text is long.
  std::string OpenTabWithOneTurn() {
    EXPECT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
    // Controllers are built in the background. The wait is repeated after the tab is opened,
    // because tab_->Ctrl is read right after it and would otherwise race with the build.
    app_->tabs().waitForBuilds();
    auto opened = AppCall("OpenGlobalTab", json::Value::array({""}));
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    app_->tabs().waitForBuilds();
    const std::string id = (*opened)["id"].get<std::string>();
    tab_ = app_->tabs().tabByID(id);
    EXPECT_TRUE(tab_ && tab_->Ctrl);
    auto sent = AppCall("SubmitDisplayToTab", json::Value::array({id, "short", kLongPrompt}));
    EXPECT_TRUE(sent.ok()) << sent.error().Text();
    (void)::vusk::testing::WaitUntil([&] { return !((tab_->Ctrl->Running() || !HasUser(Records(id)))); });
    // The wait above asks for an idle controller and a user record together, since a controller is
    // also idle before the turn begins. Its result is dropped, so a controller still running after
    // a timeout is reported here.
    EXPECT_FALSE(tab_->Ctrl->Running());
    // The recorder runs as the turn ends: wait for the store file.
    (void)::vusk::testing::WaitUntil([&] { return !(DisplayFile().empty()); });
    return id;
  }
  // A failed call is recorded as a test failure and turned into an empty array, so callers check
  // the size before they index, and polling loops can go on.
  json::Value Records(const std::string& id) {
    auto records = AppCall("HistoryForTab", json::Value::array({id}));
    EXPECT_TRUE(records.ok());
    return records.ok() ? *records : json::Value::array();
  }
  static bool HasUser(const json::Value& records) {
    for (const auto& r : records) {
      if (r["role"] == "user") return true;
    }
    return false;
  }
  // Taken from the controller's present session path, so it follows the tab when another session
  // is opened in it.
  std::string SessionDir() const {
    return fs::path(tab_->Ctrl->SessionPath()).parent_path().string();
  }
  // Returns the first folder found in the store, which is enough while a test uses one account.
  // The error_code form matters: DisplayFile is polled before the store exists, and a missing
  // folder must give an empty path, not an exception.
  fs::path AccountDir() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(SessionDir()) / kDisplayStoreDir, ec)) {
      if (e.is_directory()) return e.path();
    }
    return {};
  }
  // An empty path means either that there is no account folder or that the folder has no store
  // file yet; OpenTabWithOneTurn polls until neither is the case.
  fs::path DisplayFile() const {
    const fs::path dir = AccountDir();
    return !dir.empty() && fs::exists(dir / kDisplayFile) ? dir / kDisplayFile : fs::path();
  }
  // Records the same pair as the first turn without going through a bound method or the model, so
  // a test sees the store's own Status and can check its error code.
  Status RecordAgain() {
    return app_->displays().recordSessionDisplayForTab(tab_->ID, tab_->Ctrl->SessionPath(),
                                                       kLongPrompt, "short");
  }

  // The sent text spans several lines and is nothing like the typed "short", so a record's content
  // shows at once which of the two was used.
  static constexpr const char* kLongPrompt =
      "请根据以下案件材料起草答辩状。\n<!-- materials -->\n第一份证据：借款合同，金额 100000 "
      "元，约定年利率 24%。\n"
      "第二份证据：转账记录。";
  // Members are destroyed in reverse order of declaration, so the server declared first outlives
  // the App that talks to it, even if TearDown does not get as far as resetting the App.
  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_;
  std::unique_ptr<App> app_;
  TabPtr tab_;
};

// One turn is looked at from three sides: the session file keeps the sent text, the history puts
// the typed text in content and the sent text in submitText, and the store file is readable by its
// owner alone.
TEST_F(SessionDisplayAppTest, ATurnSentLongShowsItsShortTypedTextAndTheStoreIsPrivate) {
  const std::string id = OpenTabWithOneTurn();
  const std::string session = testing::ReadFile(tab_->Ctrl->SessionPath());
  EXPECT_NE(session.find("第一份证据"), std::string::npos)
      << "the session file holds what was sent";

  const json::Value records = Records(id);
  ASSERT_GE(records.size(), 2u) << records.dump();
  EXPECT_EQ(records[0]["role"], "user");
  EXPECT_EQ(records[0]["content"], "short");
  EXPECT_EQ(records[0]["submitText"], kLongPrompt);
  EXPECT_EQ(records[1]["role"], "assistant");
  EXPECT_EQ(records[1]["content"], "已起草。");

  const fs::path file = DisplayFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path().filename().string().size(), 64u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the
  // comparison demands exactly owner read and write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = testing::ReadFile(file);
  // Compares raw text, so the order of the keys and the absence of spaces are part of what is
  // checked, not only the parsed values.
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"sessions\":{")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const std::string key = app_->account().session.authenticatedAccountStorageKey().value_or("");
  // An empty key would be found at position 0 of every path and make the loop below fail for the
  // wrong reason.
  ASSERT_FALSE(key.empty());
  // The store's own names do not name the account (its global workspace's folder does).
  const fs::path store = fs::path(SessionDir()) / kDisplayStoreDir;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    EXPECT_EQ(e.path().lexically_relative(store).string().find(key), std::string::npos) << e.path();
  }

  // A blank typed text is refused before anything is sent.
  auto blank = AppCall("SubmitDisplayToTab", json::Value::array({id, "  ", "x"}));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Text(), "会话显示文本不能为空");
}

// A store changed behind the program's back: the next recording fails as unsafe, and the
// history still shows the conversation, with the sent text behind a notice naming the code.
TEST_F(SessionDisplayAppTest, TamperingFailsTheRecordingButNeverTheHistory) {
  const std::string id = OpenTabWithOneTurn();
  // tamper receives the account's folder inside the store. code defaults to the unsafe-storage
  // error; only the damaged envelope, which changes content and not the file's protection, names
  // another one.
  struct Case {
    const char* name;
    std::function<void(const fs::path& account)> tamper;
    std::string code = std::string(kDisplayStorageUnsafe);
  };
  const Case cases[] = {
      {"chmod 0644", [](const fs::path& a) { fs::permissions(a / kDisplayFile, fs::perms(0644)); }},
      {"access list",
       [](const fs::path& a) {
         // The entry goes on the folder, not on the store file. The case needs setfacl on the
         // machine, and a failed ASSERT here leaves only this lambda, so the checks in the loop
         // still run.
         ASSERT_EQ(RunProgram({"setfacl", "-m", "u:nobody:r", a.string()}), 0);
       }},
      {"link",
       [](const fs::path& a) {
         // The link leads to the same bytes in the same folder, so nothing but the link itself can
         // be the reason for the refusal.
         fs::rename(a / kDisplayFile, a / "moved.json");
         fs::create_symlink(a / "moved.json", a / kDisplayFile);
       }},
      {"second hard link",
       [](const fs::path& a) { fs::create_hard_link(a / kDisplayFile, a / "copy.json"); }},
      {"damaged envelope",
       [](const fs::path& a) {
         // Truncating in place keeps the file and its mode, so the storage checks still pass and
         // the content alone decides the error.
         std::ofstream(a / kDisplayFile, std::ios::trunc) << "{\"version\":2}";
       },
       std::string(kDisplaySchemaInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a new store. Otherwise the damage of the previous case would make the
    // first recording fail, and the cases would depend on their order.
    fs::remove_all(fs::path(SessionDir()) / kDisplayStoreDir);
    ASSERT_TRUE(RecordAgain().ok());
    ASSERT_EQ(Records(id)[0]["content"], "short");
    c.tamper(AccountDir());
    Status recorded = RecordAgain();
    ASSERT_FALSE(recorded.ok());
    EXPECT_TRUE(recorded.error().Has(c.code)) << recorded.error().Text();
    const json::Value records = Records(id);
    // The notice takes index 0 and pushes the conversation down by one: the user's record is at 1,
    // now with the sent text, and the answer at 2.
    ASSERT_GE(records.size(), 3u) << records.dump();
    EXPECT_EQ(records[0]["role"], "notice");
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_NE(records[0]["content"].get<std::string>().find(c.code), std::string::npos)
        << records[0].dump();
    EXPECT_EQ(records[1]["role"], "user");
    EXPECT_EQ(records[1]["content"], kLongPrompt);
    EXPECT_EQ(records[2]["content"], "已起草。");
  }

  // The lock file removed and made again while a store is open.
  fs::remove_all(fs::path(SessionDir()) / kDisplayStoreDir);
  ASSERT_TRUE(RecordAgain().ok());
  int step = 0;
  app_->displays().operationHook = [&](std::string_view name) {
    // The hook also fires with "open", which is let through. The short circuit means step counts
    // merges alone, so the lock file is swapped at the first merge and later ones are left as they
    // are.
    if (name != "merge" || step++ != 0) return;
    fs::remove(AccountDir() / kDisplayLockFile);
    std::ofstream(AccountDir() / kDisplayLockFile).close();
    // The new file gets the private mode again, so its permissions cannot explain the error; what
    // differs is that the path now leads to another file than the one opened.
    fs::permissions(AccountDir() / kDisplayLockFile, fs::perms(0600));
  };
  Status recorded = RecordAgain();
  // The hook captures step by reference, so it is removed before the ASSERT below can leave the
  // test early.
  app_->displays().operationHook = nullptr;
  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(recorded.error().Has(kDisplayStorageUnsafe)) << recorded.error().Text();
}

TEST_F(SessionDisplayAppTest, ALegacyFileOfMode0644DegradesTheHistoryInsteadOfFailingIt) {
  const std::string id = OpenTabWithOneTurn();
  // The legacy file lies directly in the session folder, beside the store's folder and under the
  // same file name. The store itself stays intact here, yet the history falls back to the sent
  // text.
  const fs::path legacy = fs::path(SessionDir()) / kDisplayFile;
  std::ofstream(legacy) << "{}";
  fs::permissions(legacy, fs::perms(0644));
  const json::Value records = Records(id);
  ASSERT_GE(records.size(), 3u) << records.dump();
  EXPECT_EQ(records[0]["role"], "notice");
  EXPECT_NE(records[0]["content"].get<std::string>().find(kDisplayLegacyUnsafe), std::string::npos);
  EXPECT_EQ(records[1]["content"], kLongPrompt);
  // The strict form of the call must also answer when the typed texts cannot be shown.
  auto strict = AppCall("HistoryForTabStrict", json::Value::array({id}));
  ASSERT_TRUE(strict.ok()) << strict.error().Text();
}

// Two sessions in the known folders, one also reached through a link, one mapped by a bot
// connection: the list shows each once and marks the mapped one; opening it makes the tab
// read-only in process, and resuming the tab's own session makes it writable again.
TEST_F(SessionDisplayAppTest, ChannelSessionsAreListedOnceOpenedReadOnlyAndLeftByAResume) {
  const std::string id = OpenTabWithOneTurn();
  const std::string own = tab_->Ctrl->SessionPath();
  const fs::path channel = fs::path(SessionDir()) / "channel.jsonl";
  // The copy has the same conversation as the tab's own session, so only the path and the mapping
  // can tell the two apart.
  fs::copy_file(own, channel);
  fs::create_symlink(channel, fs::path(SessionDir()) / "alias.jsonl");
  // Appended to the configuration SetUp wrote, while the App is already running; the list below
  // has to pick up the mapping without a restart.
  std::ofstream(config::userConfigPath(), std::ios::app)
      << "\n[[bot.connections]]\nid = \"c1\"\nprovider = \"feishu\"\ndomain = \"LARK\"\n"
         "[[bot.connections.session_mappings]]\nremote_id = \"oc_1\"\nchat_type = \"group\"\n"
         "session_source = \"auto\"\nsession_id = \"path:"
      << channel.string() << "\"\n";

  auto listed = AppCall("ListSessions", json::Value::array());
  ASSERT_TRUE(listed.ok());
  int channels = 0, owns = 0;
  for (const auto& meta : *listed) {
    const std::string path = meta["path"];
    // Both sides are resolved, so an entry listed under the alias would be counted too, and a
    // count of 1 proves that the link added no second entry.
    if (fs::canonical(path) == fs::canonical(channel)) {
      ++channels;
      EXPECT_EQ(meta.value("kind", ""), "channel") << meta.dump();
      EXPECT_EQ(meta.value("channel", ""), "feishu");
      // The mapping has provider "feishu" and domain "LARK": the channel stays "feishu" while the
      // label reads "Lark".
      EXPECT_EQ(meta.value("channelLabel", ""), "Lark");
      EXPECT_EQ(meta.value("remoteId", ""), "oc_1");
      EXPECT_EQ(meta.value("chatType", ""), "group");
      EXPECT_EQ(meta["modTime"], meta["lastActivityAt"]);
    } else if (path == own) {
      ++owns;
      EXPECT_EQ(meta["current"], true);
      EXPECT_EQ(meta["open"], true);
      EXPECT_FALSE(meta.contains("kind"));
    }
  }
  EXPECT_EQ(channels, 1) << listed->dump();
  EXPECT_EQ(owns, 1);

  // The bot's own metadata of its session, which a tab that only shows it must leave alone.
  const fs::path channel_meta = channel.string() + ".meta";
  std::ofstream(channel_meta) << R"({"id":"bot-1"})";
  auto opened = AppCall("OpenChannelSessionForTab", json::Value::array({id, channel.string()}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(testing::ReadFile(channel_meta), R"({"id":"bot-1"})");
  EXPECT_TRUE(HasUser(*opened)) << opened->dump();
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_TRUE(tab && tab->Ctrl);
  EXPECT_TRUE(tab->ReadOnly);
  EXPECT_EQ(tab->Ctrl->SessionPath(), channel.string());
  const std::string before = testing::ReadFile(channel);
  auto sent = AppCall("SubmitDisplayToTab", json::Value::array({id, "typed", "sent"}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Text(), "channel session is read-only");
  EXPECT_EQ(testing::ReadFile(channel), before);

  // The call names no tab and acts on the active one. The pointer taken before it is checked
  // afterwards, so the same tab object must change its session and lose its read-only mark in
  // place.
  auto resumed = AppCall("ResumeSession", json::Value::array({own}));
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_FALSE(tab->ReadOnly);
  EXPECT_EQ(tab->Ctrl->SessionPath(), own);
  ASSERT_FALSE(resumed->empty());
  EXPECT_EQ((*resumed)[0]["content"], "short") << resumed->dump();

  auto outside = AppCall("ResumeSession", json::Value::array({"/etc/passwd.jsonl"}));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Text(), "session path outside known session dirs: /etc/passwd.jsonl");
}

// Paging with every cursor in turn returns each prompt exactly once, the tab's own session
// first; a session of another account in the same folder (a global topic that is not this
// account's) and a session of system-generated prompts give nothing and fail no page.
TEST_F(SessionDisplayAppTest, PagingPromptHistoryReturnsEveryPromptOnceAndSkipsOtherAccounts) {
  OpenTabWithOneTurn();
  // The scan must return the typed text of the first turn, so the long prompt is not in the
  // expected set and would fail the final comparison.
  std::set<std::string> expected = {"short"};
  const fs::path dir = SessionDir();
  // Four sessions of nine prompts plus "short" make 37 entries, so pages of at most 7 take at
  // least six calls. Times are distinct and sessions do not overlap: prompt 3 of session 2 gets
  // 1700000203.
  for (int f = 0; f < 4; ++f) {
    std::ofstream out(dir / ("s" + std::to_string(f) + ".jsonl"));
    for (int p = 0; p < 9; ++p) {
      const std::string text = "问题 " + std::to_string(f) + "-" + std::to_string(p);
      expected.insert(text);
      out << json::Value{{"role", "user"}, {"content", text}, {"time", 1700000000 + f * 100 + p}}
                 .dump()
          << "\n"
          << json::Value{{"role", "assistant"}, {"content", "答"}}.dump() << "\n";
    }
  }
  {
    // The block closes the stream, so the line has reached the disk before the first scan.
    std::ofstream out(dir / "theirs.jsonl");
    out << json::Value{{"role", "user"}, {"content", "另一账户的问题"}}.dump() << "\n";
    sessionfile::BranchMeta meta;
    meta.ID = "theirs";
    meta.Scope = "global";
    meta.TopicID = "topic_20260101-000000_0123456789abcdef";
    ASSERT_TRUE(sessionfile::SaveBranchMeta((dir / "theirs.jsonl").string(), meta, true).ok());
  }
  std::set<std::string> seen;
  std::string cursor, nonce;
  int pages = 0;
  for (;; ++pages) {
    // Stops the test if hasOlder never turns false, for example when a cursor does not advance.
    ASSERT_LT(pages, 50);
    json::Value request{{"limit", 7}};
    if (!cursor.empty()) request["cursor"] = cursor;
    // The bound method takes its request as JSON text inside a string, hence the dump; the same
    // parameter also accepts a bare nonce, as used at the end.
    auto page = AppCall("ScanPromptHistory", json::Value::array({request.dump()}));
    ASSERT_TRUE(page.ok()) << page.error().Text();
    if (pages == 0) {
      nonce = (*page)["nonce"];
      ASSERT_FALSE((*page)["entries"].empty());
      EXPECT_EQ((*page)["entries"][0]["text"], "short") << "the tab's own session comes first";
    }
    EXPECT_EQ((*page)["nonce"], nonce);
    EXPECT_LE((*page)["entries"].size(), 7u);
    for (const auto& e : (*page)["entries"]) {
      // insert reports false for a text already seen, which catches an entry repeated across
      // pages. The set comparison after the loop then catches missing prompts and any from the
      // other account's session.
      EXPECT_TRUE(seen.insert(e["text"].get<std::string>()).second) << "twice: " << e.dump();
    }
    if (!(*page)["hasOlder"].get<bool>()) {
      EXPECT_FALSE(page->contains("olderCursor"));
      break;
    }
    cursor = (*page)["olderCursor"];
  }
  EXPECT_EQ(seen, expected);

  // A foreign cursor starts again at the newest entry; the legacy form with the tape's nonce
  // answers "unchanged".
  auto again =
      AppCall("ScanPromptHistory", json::Value::array({json::Value{{"cursor", "bm9wZQ"}}.dump()}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["entries"][0]["text"], "short");
  auto same = AppCall("ScanPromptHistory", json::Value::array({nonce}));
  ASSERT_TRUE(same.ok());
  // Null, not an empty array, stands for "unchanged", so it cannot be confused with a history that
  // has no entries.
  EXPECT_TRUE((*same)["entries"].is_null());
}

TEST_F(SessionDisplayAppTest,
       RatingsOfAnInProcessTabAreStoredWithVersionsAndConflictsAreTheControllers) {
  const std::string id = OpenTabWithOneTurn();
  json::Value answer;
  // The rating calls below identify the message by the id, index and hash that the history itself
  // handed out.
  for (const auto& r : Records(id)) {
    if (r["role"] == "assistant") answer = r;
  }
  ASSERT_TRUE(answer.contains("messageIndex")) << answer.dump();
  auto none = AppCall("MessageFeedbackForTab", json::Value::array({id}));
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  const json::Value rate{{"messageId", answer["messageId"]},
                         {"messageIndex", answer["messageIndex"]},
                         {"messageSha256", answer["messageSha256"]},
                         {"rating", "up"}};
  auto set = AppCall("SetMessageFeedbackForTab", json::Value::array({id, rate}));
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_EQ((*set)["rating"], "up");
  // A blank id means the active tab, so this must list the rating just stored under the explicit
  // id.
  auto listed = AppCall("MessageFeedbackForTab", json::Value::array({""}));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["version"], (*set)["version"]);

  // The same message with a version other than the stored one. The error must not be the generic
  // text, which is what a tab with a serve child reports for a conflict.
  json::Value stale = rate;
  stale["rating"] = "down";
  stale["expectedVersion"] = "0000";
  auto conflict = AppCall("SetMessageFeedbackForTab", json::Value::array({id, stale}));
  ASSERT_FALSE(conflict.ok());
  EXPECT_NE(conflict.error().Text(), "message feedback unavailable");
  json::Value del{{"messageId", answer["messageId"]},
                  {"messageIndex", answer["messageIndex"]},
                  {"messageSha256", answer["messageSha256"]},
                  {"expectedVersion", (*set)["version"]}};
  ASSERT_TRUE(AppCall("DeleteMessageFeedbackForTab", json::Value::array({id, del})).ok());
  EXPECT_TRUE(AppCall("MessageFeedbackForTab", json::Value::array({id}))->empty());
}

TEST_F(SessionDisplayAppTest, PreviewsReadBothFileFormsAndRenamesShowInTheList) {
  const std::string id = OpenTabWithOneTurn();
  const std::string own = tab_->Ctrl->SessionPath();
  auto preview = AppCall("PreviewSession", json::Value::array({own}));
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  ASSERT_FALSE(preview->empty());
  EXPECT_EQ((*preview)[0]["content"], "short") << "the typed text";

  // An event-log file with a malformed value in the middle: the records before it.
  const fs::path events = fs::path(SessionDir()) / "events.jsonl";
  std::ofstream(events)
      << R"({"kind":"user.message","text":"旧问题"})"
         "\n"
      << R"({"kind":"model.final","content":"旧回答","toolCalls":[{"id":"c1","function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]})"
         "\n"
      << R"({"kind":"tool.result","callId":"c1","output":"a\nb"})"
         "\n"
      << R"({"kind":"notice","text":"注意","level":"warn"})"
         "\n"
      << "{broken\n"
      << R"({"kind":"user.message","text":"never shown"})"
         "\n";
  auto old = AppCall("PreviewSession", json::Value::array({events.string()}));
  ASSERT_TRUE(old.ok()) << old.error().Text();
  ASSERT_EQ(old->size(), 4u) << old->dump();
  EXPECT_EQ((*old)[0]["content"], "旧问题");
  // The arguments arrive as JSON text inside a string; the subject is the command found in it.
  EXPECT_EQ((*old)[1]["toolCalls"][0]["subject"], "ls");
  // Derived from the later tool.result line, matched by call id: its output "a\nb" has two lines.
  EXPECT_EQ((*old)[1]["toolCalls"][0]["summary"], "2 lines");
  // The tool.result line carries only callId "c1", so the tool's name has to come from the call
  // recorded before it.
  EXPECT_EQ((*old)[2]["toolName"], "bash");
  EXPECT_EQ((*old)[3]["level"], "warn");

  // Fetches the list again on each call. A session without a title and a session not listed give
  // different markers, so a failure shows which one happened.
  auto title_of = [&]() -> std::string {
    const json::Value list = *AppCall("ListSessions", json::Value::array());
    for (const auto& meta : list) {
      if (meta["path"] == own) return meta.value("title", "<none>");
    }
    return "<missing>";
  };
  ASSERT_TRUE(AppCall("RenameSession", json::Value::array({own, "  借款纠纷  "})).ok());
  EXPECT_EQ(title_of(), "借款纠纷");
  // The title is trimmed first, so a blank one ends up empty and removes the stored title instead
  // of showing a space.
  ASSERT_TRUE(AppCall("RenameSession", json::Value::array({own, " "})).ok());
  EXPECT_EQ(title_of(), "<none>");
  auto outside = AppCall("PreviewSession", json::Value::array({"/tmp/x.jsonl"}));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Text(), "session path outside known session dirs: /tmp/x.jsonl");
  (void)id;
}

// While a tab's conversation lives in its serve child (stood in for here by the seam the child
// client fills): the child's history gets the typed texts from the store, the child's refusals
// of ratings read as unavailable, and a blank-id resume goes to the active tab's child.
TEST_F(SessionDisplayAppTest, AServeChildsAnswersAreMappedAndItsHistoryShowsTheTypedTexts) {
  const std::string id = OpenTabWithOneTurn();
  const std::string own = tab_->Ctrl->SessionPath();
  {
    // The registry's fields are guarded by mu, so the test takes it for its own write too. The
    // path is the session of the first turn, whose typed text is already stored.
    std::unique_lock lock(app_->tabs().mu);
    tab_->ServeSessionPath = own;
  }
  std::vector<std::pair<std::string, std::string>> posted;
  // A route without an entry answers with status 0 and an empty body, because operator[] creates a
  // default Reply.
  std::map<std::string, TabServeChild::Reply> replies;
  TabServeChild& child = app_->displays().serveChild;
  // The stand-in child uses this test's locals: gone before they are, whatever fails.
  struct Reset {
    TabServeChild& c;
    ~Reset() { c = {}; }
  } reset{child};
  child.running = [&](const std::string& tab) { return tab == id; };
  child.get = [&](const std::string&, const std::string& route) -> Result<std::string> {
    if (route == "/history") {
      // The history is fixed and already holds the second sent text, so what the later check
      // depends on is the typed text recorded by the submit below.
      return json::Value::array({json::Value{{"role", "user"}, {"content", kLongPrompt}},
                                 json::Value{{"role", "assistant"}, {"content", "已起草。"}},
                                 json::Value{{"role", "user"}, {"content", "第二次发送的长文本"}}})
          .dump();
    }
    return std::string("[]");
  };
  child.post = [&](const std::string&, const std::string& route,
                   const std::string& body) -> Result<TabServeChild::Reply> {
    // Noted before the reply is looked up, so posts the child refuses are counted as well.
    posted.emplace_back(route, body);
    return replies[route];
  };

  // A turn for the child: its typed text is recorded before the child gets the sent text.
  replies["/submit"] = {202, ""};
  auto sent =
      AppCall("SubmitDisplayToTab", json::Value::array({id, "第二问", "第二次发送的长文本"}));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "/submit");
  EXPECT_EQ(json::Value::parse(posted[0].second)["input"], "第二次发送的长文本");
  // Status 202 was taken as acceptance above; a 200 is treated as a refusal, and the user is told
  // that the message was not sent.
  replies["/submit"] = {200, ""};
  auto refused_submit = AppCall("SubmitDisplayToTab", json::Value::array({id, "x", "y"}));
  ASSERT_FALSE(refused_submit.ok());
  EXPECT_EQ(refused_submit.error().Text(), "会话程序没有接受这条消息，消息未发送，请重试");

  const json::Value records = Records(id);
  // Exactly three records, so no notice was put in front. The first typed text was stored while
  // the tab ran in process and the last through the child, and both are resolved from the
  // session's store.
  ASSERT_EQ(records.size(), 3u) << records.dump();
  EXPECT_EQ(records[0]["content"], "short");
  EXPECT_EQ(records[2]["content"], "第二问");

  const json::Value rate{{"messageId", "m"},
                         {"messageIndex", 1},
                         {"messageSha256", std::string(64, 'a')},
                         {"rating", "up"},
                         {"expectedVersion", "stale"}};
  // The child's status and body are not passed on: the page gets one fixed text.
  replies["/feedback"] = {409, "{\"error\":\"conflict\"}"};
  auto stale = AppCall("SetMessageFeedbackForTab", json::Value::array({id, rate}));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(), "message feedback unavailable");
  replies["/feedback"] = {200, json::Value{{"messageId", "m"},
                                           {"messageIndex", 1},
                                           {"messageSha256", std::string(64, 'a')},
                                           {"rating", "up"},
                                           {"version", "v1"},
                                           {"updatedAt", 5}}
                                   .dump()};
  auto stored = AppCall("SetMessageFeedbackForTab", json::Value::array({id, rate}));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ((*stored)["version"], "v1");
  replies["/feedback/delete"] = {200, ""};
  json::Value del{{"messageId", "m"},
                  {"messageIndex", 1},
                  {"messageSha256", std::string(64, 'a')},
                  {"expectedVersion", "v1"}};
  auto deleted = AppCall("DeleteMessageFeedbackForTab", json::Value::array({id, del}));
  ASSERT_FALSE(deleted.ok()) << "only 204 counts";
  EXPECT_EQ(deleted.error().Text(), "message feedback unavailable");

  replies["/resume"] = {409, ""};
  auto refused = AppCall("ResumeSession", json::Value::array({own}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "resume failed (HTTP 409)");
  replies["/resume"] = {204, ""};
  auto resumed = AppCall("ResumeSession", json::Value::array({own}));
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_EQ((*resumed)[0]["content"], "short");
  ASSERT_FALSE(posted.empty());
  // The history is fetched through get, which posted does not record, so the resume is the last
  // entry even though its answer contains the conversation.
  EXPECT_EQ(posted.back().first, "/resume");
  EXPECT_EQ(json::Value::parse(posted.back().second)["path"], own);
}

TEST_F(SessionDisplayAppTest, ATrashedSessionIsListedWithItsDeletionTime) {
  OpenTabWithOneTurn();
  const fs::path copy = fs::path(SessionDir()) / "old.jsonl";
  // A copy is trashed, so the tab's own session stays in place and open.
  fs::copy_file(tab_->Ctrl->SessionPath(), copy);
  ASSERT_TRUE(trashSessionArtifactsBeforeMove(SessionDir(), copy.string(), "old.jsonl").ok());
  auto trashed = AppCall("ListTrashedSessions", json::Value::array());
  ASSERT_TRUE(trashed.ok());
  ASSERT_EQ(trashed->size(), 1u) << trashed->dump();
  // The default of 0 makes a missing deletedAt fail this check instead of throwing.
  EXPECT_GT((*trashed)[0].value("deletedAt", int64_t{0}), 0);
  EXPECT_EQ((*trashed)[0]["open"], false);
  const json::Value listed = *AppCall("ListSessions", json::Value::array());
  for (const auto& meta : listed) {
    EXPECT_NE(fs::path(meta["path"].get<std::string>()).filename(), "old.jsonl");
  }
}

TEST(PromptHistoryTime, OneInstantInEveryUnitGivesTheSameMilliseconds) {
  // The same instant as a number of milliseconds, a string of microseconds, a floating-point
  // number of nanoseconds and a date. The nearest double to the nanosecond value lies 64 ns above
  // it, which does not change the millisecond.
  const int64_t ms = 1700000000123;
  const json::Value forms[] = {json::Value(1700000000123), json::Value("1700000000123000"),
                               json::Value(1.700000000123e18),
                               json::Value("2023-11-14T22:13:20.123Z")};
  for (const json::Value& v : forms) EXPECT_EQ(parseJSONTimestampMillis(v), ms) << v.dump();
  // Ten digits are read as seconds and multiplied by 1000, while 999999999 below is too small to
  // be accepted as a time.
  EXPECT_EQ(parseJSONTimestampMillis(json::Value(1700000000)), 1700000000000);
  // Input that is not a usable time gives no value, never 0, so a caller can tell it from a real
  // instant.
  for (const json::Value& v : {json::Value(999999999), json::Value(-5), json::Value(""),
                               json::Value(nullptr), json::Value("soon"), json::Value::array()}) {
    EXPECT_FALSE(parseJSONTimestampMillis(v).has_value()) << v.dump();
  }
  // The three parts must survive the round trip in their places; 3 and 7 differ so that swapping
  // session and offset would show.
  auto cursor = decodePromptHistoryCursor(encodePromptHistoryCursor("n1", 3, 7));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->nonce, "n1");
  EXPECT_EQ(cursor->session, 3);
  EXPECT_EQ(cursor->offset, 7);
  EXPECT_FALSE(decodePromptHistoryCursor("***"));
}

}  // namespace
}  // namespace vusk::desktop
