// Topics through a real App: their metadata files, creation, automatic titles, renames and pins.
#include <gtest/gtest.h>

#include "desktop/tabs/account_places.h"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/account/auth_session.h"
#include "desktop/shell/app_test_support.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/topics/topic_migration.h"
#include "desktop/tabs/topic_titles.h"
#include "desktop/shell/workspace_folders.h"
#include "desktop/core/dialogs.h"
#include "internal/config/paths.h"
#include "internal/sessionfile/branch_meta.h"
#include "tests/support/fake_provider.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk, since callers compare whole files to the last
// newline. A path that cannot be opened gives an empty string as well, so a check against "" does
// not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits of the path itself: lstat does not follow a link, so a link's own mode is
// reported instead of its target's. The mask keeps the setuid, setgid and sticky bits and drops
// the file type. A missing path gives 0, which fails a comparison such as 0600u, so a mode check
// also proves that the file is there.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A whole App on temporary folders with a local HTTP server as its model provider. SetUp leaves
// nobody signed in, because the metadata file tests need no account; the tests that go through the
// App call SignInApp first and then make the folders they own.
class TopicsTest : public AppFixture {
 protected:
  // The account part is set up first, then the configuration is written, and the App is started
  // last, so it finds its provider at start. The configuration holds the name of the key's
  // environment variable, which is why the variable is set before the App runs.
  void SetUp() override {
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("TOPIC_TEST_KEY", "sk-test");
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before StartApp. The base URL comes from the running test server, whose
    // port is known only at run time.
    std::ofstream(path) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                           "base_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"TOPIC_TEST_KEY\"\n";
    StartApp();
    app_->account().SetWindowContext(Context::Background());
    // The handler captures this and runs on the events' own thread while a test body reads the
    // counter, hence the atomic. Tests wait for the event queue to go idle before they compare
    // counts.
    app_->events().Subscribe([this](const std::string& name, const json::Value&) {
      if (name == "project-tree:changed") ++tree_changes_;
    });
  }
  void TearDown() override {
    // The observer is shared by the whole process, and the one set below captures a test's locals
    // by reference. Clearing it here keeps it from reaching the next test.
    SetTopicMetadataStageObserverForTesting(nullptr);
    // The App is shut down and destroyed while the key variable and the base fixture's folders
    // still stand; the environment is restored after that, and the base is torn down last.
    app_->shutdown();
    app_.reset();
    key_env_.reset();
    AppFixture::TearDown();
  }
  // A failed ASSERT here leaves this helper alone, not the calling test, which then carries on and
  // fails at its own first step that needs an account.
  void SignInApp() {
    ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
    // Signing in can leave tabs still building; waiting for them here keeps their writes from
    // mixing with what a test does next.
    app_->tabs().waitForBuilds();
    // Events of the sign-in and the builds reach subscribers on the events' own thread: let
    // them arrive before a test counts what it causes.
    app_->account().runtimeEvents.WaitIdle();
  }
  // Read from the registry file each time, not from the App's memory, so it shows what was really
  // saved, in list order. An unknown root gives an empty list; an unreadable registry does too,
  // but also fails the test.
  std::vector<std::string> ProjectTopics(const std::string& root) {
    auto registry = loadProjectsFileStrict();
    EXPECT_TRUE(registry.ok());
    if (registry.ok()) {
      // The root is compared as plain text, so callers pass the path as Owned returned it.
      for (const desktopProject& p : registry->projects) {
        if (p.root == root) return p.topics;
      }
    }
    return {};
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_;
  std::atomic<int> tree_changes_{0};
};

// ---- the metadata files ----

TEST_F(TopicsTest, TheThreeReadersTreatADamagedFileEachTheirWay) {
  // One bad value, the number 7 under "b", goes through three readers. The display reader keeps
  // what it can, the reader for updates starts again from nothing, and the strict reader refuses
  // the file.
  const std::string root = MakeFolder("cases/mixed");
  EXPECT_TRUE(loadTopicTitles(root).empty());  // no .vusk yet
  fs::create_directories(root + "/.vusk");
  std::ofstream(topicTitlesPath(root)) << R"({"a":"借款","b":7})";

  const TopicStringMap lenient = loadTopicTitles(root);
  // The good entry survives beside the bad one, whose key stays with an empty title. That is why
  // the next check finds the default title for "b" instead of an error.
  EXPECT_EQ(lenient.at("a"), "借款");
  EXPECT_EQ(lenient.at("b"), "");
  EXPECT_EQ(topicTitleForTab("project", root, "b"), "新的会话");
  // For this reader a file that does not decode is an empty map and a success, so even the good
  // entry "a" is gone from the result. A caller that writes the map back drops the old contents.
  auto update = loadStringMapForUpdate(topicTitlesPath(root));
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(update->empty());
  // Here the same contents are an error, and its text names the file and not its folder.
  auto strict = loadStringMapStrictForUpdate(topicTitlesPath(root));
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(strict.error().Text().starts_with("decode desktop-topic-titles.json: ")) << strict.error().Text();
  // A null is valid JSON, so this passes the parser and is refused by the check for an object,
  // with a fixed text that can be compared in full.
  std::ofstream(topicTitlesPath(root), std::ios::trunc) << "null";
  EXPECT_EQ(loadStringMapStrictForUpdate(topicTitlesPath(root)).error().Text(),
            "decode desktop-topic-titles.json: expected an object");

  // A folder where the file should be is a read error for an update, never an empty map.
  std::ofstream(topicTitlesPath(root), std::ios::trunc) << R"({"a":"借款"})";
  fs::remove(topicTitleSourcesPath(root));
  // The sources path is now a folder, which cannot be read as a file. The title file beside it is
  // intact, so the failure below can come from the source alone.
  fs::create_directories(topicTitleSourcesPath(root));
  EXPECT_FALSE(loadStringMapForUpdate(topicTitleSourcesPath(root)).ok());
  EXPECT_FALSE(setTopicTitleWithSource(root, "a", "新标题", "manual").ok());
  EXPECT_EQ(loadTopicTitles(root).at("a"), "借款");  // the title waits for its source
}

// Covers the first write into a case without a metadata folder, the exact form of the files, how
// blank and zero values remove entries, and the separate place and modes of the global workspace's
// files.
TEST_F(TopicsTest, TheFirstWriteMakesAPrivateFolderAndTheFilesAreSortedAndShared) {
  const std::string root = MakeFolder("cases/first");
  // "t2" is written before "t1", so the order found in the file below comes from sorting and not
  // from insertion. The title's outer blanks are trimmed on the way in.
  ASSERT_TRUE(setTopicTitleWithSource(root, "t2", "  乙  ", "manual").ok());
  ASSERT_TRUE(setTopicTitleWithSource(root, "t1", "甲", "auto").ok());
  // The folder is closed to other users while the files in it are 0644, so in a project it is the
  // folder that keeps the titles private.
  EXPECT_EQ(ModeOf(root + "/.vusk"), 0700u);
  EXPECT_EQ(ModeOf(topicTitlesPath(root)), 0644u);
  // The exact bytes: two spaces of indent, Chinese text unescaped, no newline at the end. Changing
  // the encoder's layout breaks this comparison.
  EXPECT_EQ(ReadAll(topicTitlesPath(root)), "{\n  \"t1\": \"甲\",\n  \"t2\": \"乙\"\n}");
  EXPECT_EQ(topicTitleSource(root, "t2"), "manual");

  // The id is trimmed as well as the title: " t1 " is stored under "t1".
  ASSERT_TRUE(setTopicCreatedAt(root, " t1 ", 1700000000000).ok());
  EXPECT_EQ(loadTopicCreatedAts(root).at("t1"), 1700000000000);
  // Zero is not stored as a time; it removes the entry.
  ASSERT_TRUE(setTopicCreatedAt(root, "t1", 0).ok());
  EXPECT_EQ(loadTopicCreatedAts(root).count("t1"), 0u);

  // A title that trims to nothing removes both entries, even though a source is passed with it; a
  // source without its title would be left behind otherwise.
  ASSERT_TRUE(setTopicTitleWithSource(root, "t2", "   ", "manual").ok());
  EXPECT_EQ(loadTopicTitles(root).count("t2"), 0u);
  EXPECT_EQ(loadTopicTitleSources(root).count("t2"), 0u);

  // The global workspace's files live in the signed-in account's folder of the desktop
  // configuration folder, private to it; with nobody signed in there are none to write.
  setGlobalTopicsAccount("");
  // The empty root stands for the global workspace. With no account set there is no folder to
  // choose, so the write is an error and does not land in a shared place.
  EXPECT_FALSE(setTopicTitleWithSource("", "g", "", "").ok());
  setGlobalTopicsAccount(accountStorageKeyForScope("topics-test"));
  // An empty title stores no entry, yet the write still makes the file: the mode check below would
  // see 0 if it were missing.
  ASSERT_TRUE(setTopicTitleWithSource("", "g", "", "").ok());
  const std::string global = topicTitlesPath("");
  EXPECT_TRUE(global.starts_with(desktop_dir_ + "/accounts/acct_")) << global;
  EXPECT_TRUE(global.ends_with("/global/desktop-topic-titles.json")) << global;
  EXPECT_EQ(ModeOf(topicTitlesPath("")), 0600u);
  // The scope decides here, not the root: "global" reads the account's files whatever root is
  // passed, and a topic without a stored title gets the global default.
  EXPECT_EQ(topicTitleForTab("global", "ignored", "g"), "Global");
  // The account is a process-wide setting, so it is cleared again before the next test.
  setGlobalTopicsAccount("");
}

// A failure is injected after each stage of replacing the titles file. Callers must know that an
// error does not always mean the old contents are still there: once the rename has happened, the
// new title is visible although the call failed.
TEST_F(TopicsTest, AFailedStageLeavesTheOldFileAndNoTemporaryOne) {
  const std::string root = MakeFolder("cases/stages");
  ASSERT_TRUE(setTopicTitleWithSource(root, "t", "旧", "manual").ok());
  // What is expected for a failure at one stage: published says that the new contents have taken
  // the file's name, durable that the folder entry has been synced as well.
  struct Case {
    std::string stage;
    bool published, durable;
    std::string expectTitle;
  };
  // In the order the write goes through them. Before the rename the old title stays; at "renamed"
  // and "directory_synced" the new one is already in place.
  for (const Case& c : {Case{"temp_synced", false, false, "旧"}, Case{"renamed", true, false, "新"},
                        Case{"directory_synced", true, true, "新"}}) {
    // The earlier rounds may have left the new title behind, so each round starts by putting the
    // old one back with no observer set.
    ASSERT_TRUE(setTopicTitleWithSource(root, "t", "旧", "manual").ok());
    // The call writes the source file too. The name test lets its stages pass, so the failure
    // falls in the titles file and nowhere else.
    SetTopicMetadataStageObserverForTesting([&](const std::string& name, const std::string& stage) -> Status {
      if (name == "desktop-topic-titles.json" && stage == c.stage) return Error::New("injected");
      return Ok();
    });
    Status st = setTopicTitleWithSource(root, "t", "新", "manual");
    // Taken off before the first ASSERT, so a failed check cannot leave the function with the
    // observer still pointing at this round's locals.
    SetTopicMetadataStageObserverForTesting(nullptr);
    ASSERT_FALSE(st.ok()) << c.stage;
    // The failure travels inside the error as a typed value, so a caller can read the stage and
    // both flags without parsing the text.
    const auto* failure = st.error().Find<TopicMetadataWriteFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage, c.stage);
    EXPECT_EQ(failure->published, c.published);
    EXPECT_EQ(failure->durable, c.durable);
    // For the second case the text is "write desktop-topic-titles.json at renamed (published=true
    // durable=false): injected".
    EXPECT_EQ(st.error().Text(), "write desktop-topic-titles.json at " + c.stage + " (published=" +
                                     (c.published ? "true" : "false") + " durable=" + (c.durable ? "true" : "false") +
                                     "): injected");
    EXPECT_EQ(loadTopicTitles(root).at("t"), c.expectTitle) << c.stage;
    // Covers the failures before the rename, where a temporary file has to be removed, as well as
    // those after it, where it has already become the real one.
    for (const auto& e : fs::directory_iterator(root + "/.vusk")) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// Writing must not follow a linked metadata folder, and reading for display must not hang on a
// path that is not a regular file.
TEST_F(TopicsTest, ALinkedOrForeignMetadataFolderIsNeverWrittenThrough) {
  const std::string root = MakeFolder("cases/linked");
  const std::string elsewhere = MakeFolder("elsewhere");
  // The link leads to an existing, writable folder, so a write that followed it would succeed and
  // show up in the emptiness check below.
  fs::create_directory_symlink(elsewhere, root + "/.vusk");
  Status st = setTopicTitleWithSource(root, "t", "标题", "manual");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("topic metadata directory is unsafe"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Display reads of a FIFO or a device never wait.
  const std::string plain = MakeFolder("cases/fifo");
  fs::create_directories(plain + "/.vusk");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The link
  // planted beside it leads to a device that never reaches an end of file.
  ASSERT_EQ(::mkfifo(topicTitlesPath(plain).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", topicTitleSourcesPath(plain));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loadTopicTitles(plain).empty());
  EXPECT_TRUE(loadTopicTitleSources(plain).empty());
  // The bound covers both reads together; reading a large part of the endless device before giving
  // up would pass it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
}

// Titles made from what the user typed: references to attachments go, outer punctuation is
// trimmed, runs of whitespace become one space, and the length is bounded. An empty result means
// that there is no title to give.
TEST(TopicTitles, AutomaticTitlesAreShortCleanAndNeverTheDefault) {
  struct Case {
    std::string input, want;
  };
  // Thirty characters and a full stop. The title keeps the first 18 and adds an ellipsis, counting
  // characters and not bytes.
  const std::string thirty = "请根据合同第三条的约定帮我分析违约责任以及可以主张的赔偿范围。";
  // In the row of the stems and branches the 18th character is a comma. It is trimmed after the
  // cut, which leaves 17 characters before the ellipsis. In the urgent row the opening bracket
  // goes because it leads the text, while its closing partner stays inside. The default title
  // itself gives nothing, so it cannot be stored as if it were derived.
  for (const Case& c : std::vector<Case>{
           {"  请帮我起草一份借款合同。 ", "请帮我起草一份借款合同"},
           {"@[合同.pdf](.vusk/attachments/ab12/合同.pdf) 总结要点", "总结要点"},
           {"@.vusk/attachments/x/证据.png\n看看这张图", "看看这张图"},
           {"【急】“审查” 租赁\t\n协议！", "急】“审查” 租赁 协议"},
           {thirty, "请根据合同第三条的约定帮我分析违约责…"},
           {"甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午，未申酉戌", "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午…"},
           {"，。！？  ...  ", ""},
           {"新的会话", ""},
           {"", ""},
           // A case analysis request is named by what it asks for, never by its marker line.
           {"<!-- halvane-case-analysis mode=evidence-catalog snapshot=" + std::string(64, 'a') + " -->\n任务：证据目录",
            "案件梳理：证据目录"},
           {"<!-- halvane-case-analysis mode=timeline snapshot=de1f9fa48254bbc92383b60dd217…", "案件梳理：事实时间线"},
           // So is a legal workflow request.
           {"<!-- halvane-legal-workflow preset=evidence-plan case_revision=7 schedule_revision=3 snapshot=" +
                std::string(64, 'a') + " -->\n请基于当前案件执行法律工作流",
            "法律工作流：举证计划"},
           {"<!-- halvane-legal-workflow preset=case-intake case_rev…", "法律工作流：案件梳理"},
       }) {
    EXPECT_EQ(topicTitleFromUserInput(c.input), c.want) << c.input;
  }
  // The outer blanks go before the suffix is added.
  EXPECT_EQ(forkTopicTitle(" 借款纠纷 "), "借款纠纷 · 分叉");
  // A fork of a fork keeps a single suffix, so names do not grow with each fork.
  EXPECT_EQ(forkTopicTitle(forkTopicTitle("借款纠纷")), "借款纠纷 · 分叉");
  // The default title says nothing about the conversation, so it is treated like an empty one and
  // replaced by the fixed name for forks.
  EXPECT_EQ(forkTopicTitle("新的会话"), "分叉会话");
  EXPECT_EQ(forkTopicTitle(""), "分叉会话");
  // The style is compared without regard to case or outer blanks.
  EXPECT_TRUE(singleSurfaceLayoutStyle("  Workbench "));
  EXPECT_FALSE(singleSurfaceLayoutStyle("classic"));
}

// The search stops at the first user message. If that one cleans to nothing, the session has no
// title, even when a later message would give a good one.
TEST(TopicTitles, TheFirstUserMessageOfASessionDecidesEvenWhenItCleansToNothing) {
  vusk::testing::TempDir dir;
  struct Case {
    std::string lines, want;
  };
  // The second row has a usable later message that must be ignored. In the third a line that is
  // not JSON stands before the user's message and ends the search. In the last the message is not
  // valid UTF-8, so no title is made from it.
  for (const Case& c : std::vector<Case>{
           {"{\"role\":\"system\",\"content\":\"s\"}\n{\"role\":\"user\",\"content\":\"审查股权转让协议\"}\n", "审查股权转让协议"},
           {"{\"role\":\"user\",\"content\":\"。。。\"}\n{\"role\":\"user\",\"content\":\"后来的问题\"}\n", ""},
           {"{\"role\":\"system\",\"content\":\"s\"}\nnot json\n{\"role\":\"user\",\"content\":\"x\"}\n", ""},
           {"{\"role\":\"user\",\"content\":\"\xff\xfe 无效字节\"}", ""},
       }) {
    const std::string path = (dir / "s.jsonl").string();
    // One path serves the whole table; truncating removes the previous row's lines.
    std::ofstream(path, std::ios::trunc) << c.lines;
    EXPECT_EQ(topicTitleFromSession(path), c.want) << c.lines;
  }
  // An endless device has to give an empty title promptly, as a missing file does.
  EXPECT_EQ(topicTitleFromSession("/dev/zero"), "");
  EXPECT_EQ(topicTitleFromSession((dir / "missing.jsonl").string()), "");
}

// ---- creation, titles, renames and pins through the App ----

TEST_F(TopicsTest, CreateTopicWritesTheMetadataThenListsTheTopic) {
  // Follows both kinds of title, blank and given, from the call into the three metadata files and
  // the registry, and then checks that a folder the account does not own is left untouched.
  SignInApp();
  const std::string root = Owned("cases/create");
  // Taken after the sign-in and the making of the project, so that the difference below counts
  // what the creations cause.
  const int before = tree_changes_.load();
  auto blank = AppCall("CreateTopic", json::Value::array({"project", root, "   "}));
  ASSERT_TRUE(blank.ok()) << blank.error().Text();
  const std::string id = (*blank)["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("topic_"));
  // A blank title becomes the default one with source "auto", which leaves the topic open to
  // automatic titling; the named topic below gets "manual" and is closed to it.
  EXPECT_EQ((*blank)["title"], "新的会话");
  EXPECT_EQ(topicTitleSource(root, id), "auto");
  // The time in the answer and the stored time are the same value, not two readings of the clock.
  EXPECT_EQ(loadTopicCreatedAts(root).at(id), (*blank)["createdAt"].get<int64_t>());
  EXPECT_EQ(ModeOf(root + "/.vusk"), 0700u);
  auto named = AppCall("CreateTopic", json::Value::array({"project", root, "  股权转让  "}));
  ASSERT_TRUE(named.ok());
  const std::string named_id = (*named)["id"].get<std::string>();
  EXPECT_EQ(loadTopicTitles(root).at(named_id), "股权转让");
  EXPECT_EQ(topicTitleSource(root, named_id), "manual");
  // The newer topic comes first, so creation puts a topic at the front of its project's list.
  EXPECT_EQ(ProjectTopics(root), (std::vector<std::string>{named_id, id}));
  // The announcements arrive on another thread; without this wait the counter could still be
  // behind.
  app_->account().runtimeEvents.WaitIdle();
  EXPECT_GE(tree_changes_.load() - before, 2);

  // For the global scope the root stays empty, and the topic is recorded with the signed-in
  // account, as the access check below confirms.
  auto global = AppCall("CreateTopic", json::Value::array({"global", "", ""}));
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(topicTitleSource("", (*global)["id"].get<std::string>()), "auto");
  EXPECT_TRUE(app_->tabs().requireGlobalTopicAccess((*global)["id"].get<std::string>()).ok());

  // Not an owned project: refused, nothing written.
  const std::string stranger = MakeFolder("cases/stranger");
  // An empty scope with a folder gets the same refusal as "project"; it does not fall back to the
  // global workspace.
  for (const std::string& scope : {std::string("project"), std::string("")}) {
    auto refused = AppCall("CreateTopic", json::Value::array({scope, stranger, "x"}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "本机案件当前不可用");
  }
  // The refusal comes ahead of any write: not even the metadata folder has been made.
  EXPECT_FALSE(fs::exists(stranger + "/.vusk"));
}

// The caller brings the id, title, time, account and sign-in generation. A repeated call must be
// harmless, and a difference in any of them must be refused without touching what is stored.
TEST_F(TopicsTest, ALaunchIntentsGlobalTopicComesBackExactlyOnceAndAnyDifferenceIsRefused) {
  SignInApp();
  // The key and the generation come from the current sign-in. The refused cases below change one
  // of them at a time.
  auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
  ASSERT_TRUE(snap.ok());
  const std::string topic = "topic_20240401-100000_00112233aabbccdd";
  const int64_t created = 1711965600000;
  Topics& topics = app_->topics();
  // Reads the registry file anew at each call. It gives an empty list when the file cannot be read
  // or has no record for the account, so it does not insert one by looking.
  auto listed = [&] {
    auto registry = loadProjectsFileStrict();
    if (!registry.ok() || !registry->globalAccounts.count(snap->key)) return std::vector<std::string>{};
    return registry->globalAccounts.at(snap->key).topics;
  };

  const int before = tree_changes_.load();
  // The title is trimmed before it is stored, returned and compared, so the call below with the
  // trimmed form counts as the same intent.
  auto first = topics.ensureGlobalTopicForExpectedAccount(snap->key, snap->generation, topic, " 营销活动 ", created);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, (json::Value{{"id", topic}, {"title", "营销活动"}, {"createdAt", created}}));
  EXPECT_EQ(listed().front(), topic);
  EXPECT_EQ(loadTopicTitles("").at(topic), "营销活动");
  // The promised title is stored as the user's own, so automatic titling leaves it alone.
  EXPECT_EQ(topicTitleSource("", topic), "manual");
  EXPECT_EQ(loadTopicCreatedAts("").at(topic), created);
  app_->account().runtimeEvents.WaitIdle();
  // One announcement for the whole operation, although it writes three metadata files and the
  // registry.
  EXPECT_EQ(tree_changes_.load() - before, 1);
  // Complete already: nothing written, nothing announced.
  const std::string titles_before = ReadAll(topicTitlesPath(""));
  ASSERT_TRUE(topics.ensureGlobalTopicForExpectedAccount(snap->key, snap->generation, topic, "营销活动", created).ok());
  app_->account().runtimeEvents.WaitIdle();
  EXPECT_EQ(tree_changes_.load() - before, 1);
  EXPECT_EQ(ReadAll(topicTitlesPath("")), titles_before);
  const std::vector<std::string> now = listed();
  // Being called again does not list the topic a second time.
  EXPECT_EQ(std::count(now.begin(), now.end(), topic), 1);

  const std::string unavailable = "global conversation is unavailable for the current account";
  const std::string conflict = "global topic metadata conflicts with the persisted launch intent";
  // An id with nothing stored. The cases that must fail on the account, generation, title or time
  // use it, so a conflict with stored metadata cannot be the reason for their refusal.
  const std::string other = "topic_20240401-100000_99887766aabbccdd";
  // The last two rows go back to the existing topic, where the metadata does decide: a time that
  // differs by one millisecond is already a conflict.
  struct Case {
    std::string name, key;
    uint64_t generation;
    std::string topic, title;
    int64_t created;
    std::string error;
  } cases[] = {
      {"another generation", snap->key, snap->generation + 1, other, "t", created, unavailable},
      {"another account", std::string(64, 'a'), snap->generation, other, "t", created, unavailable},
      {"not a topic id", snap->key, snap->generation, "topic\x01", "t", created, unavailable},
      {"no title", snap->key, snap->generation, other, "  ", created, unavailable},
      {"no time", snap->key, snap->generation, other, "t", 0, unavailable},
      {"another title", snap->key, snap->generation, topic, "别的标题", created, conflict},
      {"another time", snap->key, snap->generation, topic, "营销活动", created + 1, conflict},
  };
  for (const Case& c : cases) {
    auto r = topics.ensureGlobalTopicForExpectedAccount(c.key, c.generation, c.topic, c.title, c.created);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // None of the refused calls left a title for the unused id.
  EXPECT_EQ(loadTopicTitles("").count(other), 0u);

  // Listed, but its source made automatic meanwhile: a conflict; its source gone: incomplete.
  // Either way nothing is written.
  ASSERT_TRUE(setTopicTitleWithSource("", topic, "营销活动", "auto").ok());
  // Id, title and time all match here, so the source alone makes the conflict.
  auto incomplete = topics.ensureGlobalTopicForExpectedAccount(snap->key, snap->generation, topic, "营销活动", created);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().Text(), conflict);
  // An empty source with a title keeps the title and removes the stored source.
  ASSERT_TRUE(setTopicTitleWithSource("", topic, "营销活动", "").ok());
  incomplete = topics.ensureGlobalTopicForExpectedAccount(snap->key, snap->generation, topic, "营销活动", created);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().Text(), "global topic metadata is incomplete for the persisted launch intent");
  // The missing source is reported and not filled in, although the intent would allow it to be
  // worked out.
  EXPECT_EQ(topicTitleSource("", topic), "");

  // An archived topic is not brought back this way.
  ASSERT_TRUE(updateProjectsFile([&](desktopProjectFile& f) -> Status {
                // Moves the id from the live list to the archived one, leaving the metadata files
                // alone.
                auto& record = f.globalAccounts[snap->key];
                record.topics = removeString(record.topics, topic);
                record.archivedTopics.push_back(topic);
                return Ok();
              }).ok());
  // The source is still missing, as it was when the call answered that the metadata is incomplete.
  // This time the answer is that the topic is unavailable, so the archived list is consulted
  // before the metadata.
  auto archived = topics.ensureGlobalTopicForExpectedAccount(snap->key, snap->generation, topic, "营销活动", created);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(archived.error().Text(), unavailable);
}

// The tab names a topic that the project does not list yet. Opening it enters the topic and stores
// the default title with source "auto", so its first finished turn can still name it.
TEST_F(TopicsTest, OpeningAProjectTopicListsItAndItsBuildKeepsItsTitleAutomatic) {
  SignInApp();
  const std::string root = Owned("cases/open");
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_opened"}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  app_->tabs().waitForBuilds();
  EXPECT_EQ(ProjectTopics(root), std::vector<std::string>{"topic_opened"});
  EXPECT_EQ(topicTitleSource(root, "topic_opened"), "auto");
  EXPECT_EQ(loadTopicTitles(root).at("topic_opened"), "新的会话");
}

// Follows one topic from its first turn to a rename, and checks the three places that hold its
// title: the metadata files, the open tab and the session's branch metadata.
TEST_F(TopicsTest, AFinishedTurnTitlesTheTopicAndARenameEndsAutomaticTitling) {
  // A fixed answer from the local server, so that the turn finishes; the title is made from the
  // user's text and not from this reply.
  provider_.On("POST", "/v1/chat/completions", [](const vusk::testing::CapturedRequest&) -> vusk::testing::Reply {
    return vusk::testing::fake::Answer("好的。");
  });
  SignInApp();
  const std::string root = Owned("cases/auto");
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_auto"}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  TabPtr tab = app_->tabs().tabByID((*opened)["id"].get<std::string>());
  ASSERT_TRUE(tab && tab->Ctrl);
  // Submit starts the turn and returns. The helper waits for its end, schedules a save of the tab
  // and waits for that too, so the checks after it read settled files. Checking right after Submit
  // would race with the title being written.
  auto turn = [&](const std::string& text) {
    ASSERT_TRUE(tab->Ctrl->Submit(text));
    (void)::vusk::testing::WaitUntil([&] { return !(tab->Ctrl->Running()); });
    app_->tabs().scheduleTabSnapshot(tab->ID);
    app_->tabs().waitForAutosaves();
  };
  turn("请审查这份房屋租赁合同的违约条款，并列出风险。");
  // The message is longer than 18 characters. The cut falls after the character that follows the
  // comma, so that comma is inside the title and stays.
  EXPECT_EQ(loadTopicTitles(root).at("topic_auto"), "请审查这份房屋租赁合同的违约条款，并…");
  EXPECT_EQ(tab->TopicTitle, "请审查这份房屋租赁合同的违约条款，并…");
  const std::string session = tab->Ctrl->SessionPath();
  // The pair's second member says whether metadata was found, so both it and the result are
  // checked before the title is read.
  auto meta = sessionfile::LoadBranchMeta(session);
  ASSERT_TRUE(meta.ok() && meta->second);
  EXPECT_EQ(meta->first.TopicTitle, "请审查这份房屋租赁合同的违约条款，并…");

  ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({"topic_auto", "  张三租赁案 "})).ok());
  EXPECT_EQ(topicTitleSource(root, "topic_auto"), "manual");
  // The rename reaches the session file as well, trimmed in the same way as the stored title.
  EXPECT_EQ(sessionfile::LoadBranchMeta(session)->first.TopicTitle, "张三租赁案");
  turn("再看一下押金条款");
  EXPECT_EQ(loadTopicTitles(root).at("topic_auto"), "张三租赁案");
  // The other automatic route, from a serve child's turn, is refused too: the topic no longer has
  // the default title.
  EXPECT_FALSE(app_->topics().maybeAutoTitleServeTopic(tab, "另一个问题"));
  EXPECT_EQ(tab->TopicTitle, "张三租赁案");
}

// Automatic titles and a rename hit the same files at the same time. If an automatic write comes
// first, the rename replaces it; if it comes later, it finds the source "manual" and has to leave
// the title alone. Both orders must end the same way.
TEST_F(TopicsTest, RenamesRacingAutomaticTitlesAlwaysLeaveTheLawyersTitle) {
  SignInApp();
  const std::string root = Owned("cases/race");
  // Each round makes a fresh topic, since a topic once renamed would refuse automatic titles from
  // the start and show nothing about the race.
  for (int i = 0; i < 100; ++i) {
    auto made = AppCall("CreateTopic", json::Value::array({"project", root, ""}));
    ASSERT_TRUE(made.ok());
    const std::string id = (*made)["id"].get<std::string>();
    const std::string manual = "手动标题" + std::to_string(i);
    // Holds the thread back until the rename is about to begin, so that thread start-up time does
    // not put the two one after the other.
    std::atomic<bool> go{false};
    std::thread autoer([&] {
      while (!go.load()) std::this_thread::yield();
      // The results are ignored, because a refusal and a success are both right here, depending on
      // who came first. Three attempts make an overlap with the rename more likely.
      for (int k = 0; k < 3; ++k) (void)setAutoTopicTitle(root, id, "自动标题" + std::to_string(k));
    });
    go = true;
    ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({id, manual})).ok());
    // No automatic write can still be under way when the files are read.
    autoer.join();
    ASSERT_EQ(loadTopicTitles(root).at(id), manual) << i;
    ASSERT_EQ(topicTitleSource(root, id), "manual") << i;
  }
}

// A hostile rename is stored plain and bounded; a titles file that would outgrow its reader's
// cap is never written, and one left that big by an earlier run never hides the case.
TEST_F(TopicsTest, HostileTitlesAreStoredPlainAndBoundedAndNeverLockTheCaseOut) {
  // Two bounds are tested together: the length of one title, and the size of the whole titles
  // file, which its reader accepts up to 4 MiB.
  SignInApp();
  const std::string root = Owned("cases/hostile");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", root, "甲"})))["id"].get<std::string>();
  std::string huge, capped;
  // 720,000 characters of 3 bytes are 2,160,000 bytes, so two such titles take 4,320,000, more
  // than the 4,194,304 of the cap.
  for (int i = 0; i < 720000; ++i) huge += "案";
  // 199 characters and the ellipsis: the bound is 200 characters, with the ellipsis counted in.
  for (int i = 0; i < 199; ++i) capped += "案";
  capped += "…";
  // The label the user would see for the topic. The markers in brackets tell apart a failed call,
  // a case gone from the tree and a topic gone from its case, since the checks at the end are
  // about the case still being there.
  auto tree_label = [&]() -> std::string {
    auto tree = AppCall("ListProjectTree");
    if (!tree.ok()) return "(no tree)";
    for (const json::Value& n : *tree) {
      // Read with a default, because a node need not carry a root.
      if (n.value("root", "") != root) continue;
      for (const json::Value& t : n.value("children", json::Value::array())) {
        if (t["topicId"] == id) return t["label"].get<std::string>();
      }
      return "(topic missing)";
    }
    return "(case missing)";
  };
  // Control characters and line separators turn into spaces, which are trimmed at the ends, while
  // the direction override is dropped. The string with a NUL is given its length, 10 bytes,
  // because the literal alone would end at the NUL.
  struct Case {
    std::string title, stored;
  } cases[] = {
      {huge, capped},
      {"a\x1b[2Jb\x07", "a [2Jb"},
      {std::string("空\0字节", 10), "空 字节"},
      {"\u202e反转文字abc", "反转文字abc"},
      {"第一行\n第二行\u2028第三行", "第一行 第二行 第三行"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({id, c.title})).ok());
    EXPECT_EQ(loadTopicTitles(root).at(id), c.stored);
    // The tree shows the same text as the file, so the cleaning happens before storing and not
    // just on display.
    EXPECT_EQ(tree_label(), c.stored);
  }
  // Two renames of 720,000 characters once made the file too big for its own reader.
  const std::string other = (*AppCall("CreateTopic", json::Value::array({"project", root, "乙"})))["id"].get<std::string>();
  ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({other, huge})).ok());
  // A title cut to 200 characters takes about 600 bytes, so the file stays small whatever is
  // typed.
  EXPECT_LT(fs::file_size(topicTitlesPath(root)), 4096u);

  // A file an earlier run filled to just under the cap takes no title that would pass it.
  TopicStringMap full = loadTopicTitles(root);
  // The entry goes in empty first, so that the encoder's own overhead for its key, quotes and
  // comma is part of the size measured on the next line.
  full["topic_old"] = "";
  // Each x adds exactly one byte to the encoded file, so this fills it to 100 bytes below the cap.
  const size_t room = (4u << 20) - 100 - encodeTopicStringMap(full).size();
  full["topic_old"] = std::string(room, 'x');
  ASSERT_EQ(encodeTopicStringMap(full).size(), (4u << 20) - 100);
  std::ofstream(topicTitlesPath(root), std::ios::trunc) << encodeTopicStringMap(full);
  const std::string before = ReadAll(topicTitlesPath(root));
  // The current title takes 29 bytes and the new one, cut to 200 characters, 600. The file would
  // grow by 571 bytes with 100 left, so it is refused before anything is written.
  auto refused = AppCall("RenameTopic", json::Value::array({id, huge}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), std::string(kTopicMapTooLarge));
  EXPECT_EQ(ReadAll(topicTitlesPath(root)), before);
  // The topic already had this source, so a refused title leaves the pair consistent.
  EXPECT_EQ(topicTitleSource(root, id), "manual");
  EXPECT_EQ(tree_label(), "第一行 第二行 第三行");
  // Over the cap: the case and its topics stay in the tree.
  std::ofstream(topicTitlesPath(root), std::ios::app) << std::string(8000, ' ');
  // The 8,000 spaces leave the JSON valid but take the file to 4,202,204 bytes, so it is the size
  // alone that the reader objects to.
  ASSERT_GT(fs::file_size(topicTitlesPath(root)), 4u << 20);
  EXPECT_NE(tree_label(), "(case missing)");
  // Deleting a topic still succeeds while the titles file is too big to read.
  ASSERT_TRUE(AppCall("DeleteTopic", json::Value::array({other})).ok());
  EXPECT_NE(tree_label(), "(case missing)");
}

// Rename and pin are given a topic id and no root, so both must find out for themselves whether a
// project or the global workspace owns it.
TEST_F(TopicsTest, RenameAndPinFindTheTopicsOwnerAndRefuseStrangers) {
  SignInApp();
  const std::string root = Owned("cases/pin");
  const std::string a = (*AppCall("CreateTopic", json::Value::array({"project", root, "甲"})))["id"].get<std::string>();
  const std::string b = (*AppCall("CreateTopic", json::Value::array({"project", root, "乙"})))["id"].get<std::string>();
  ASSERT_TRUE(AppCall("SetTopicPinned", json::Value::array({a, true})).ok());
  ASSERT_TRUE(AppCall("SetTopicPinned", json::Value::array({b, true})).ok());
  // Pinning a topic again moves it to the front and adds no second entry: after a, b, a the list
  // is a, b.
  ASSERT_TRUE(AppCall("SetTopicPinned", json::Value::array({a, true})).ok());
  auto registry = loadProjectsFileStrict();
  ASSERT_TRUE(registry.ok());
  EXPECT_EQ(registry->projects[0].pinnedTopics, (std::vector<std::string>{a, b}));
  ASSERT_TRUE(AppCall("SetTopicPinned", json::Value::array({b, false})).ok());
  EXPECT_EQ(loadProjectsFileStrict()->projects[0].pinnedTopics, std::vector<std::string>{a});

  // A blank title clears the title and its source, so the topic shows the default title again.
  ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({a, " "})).ok());
  EXPECT_EQ(loadTopicTitles(root).count(a), 0u);
  EXPECT_EQ(loadTopicTitleSources(root).count(a), 0u);

  const std::string g = (*AppCall("CreateTopic", json::Value::array({"global", "", ""})))["id"].get<std::string>();
  ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({g, "全局话题"})).ok());
  EXPECT_EQ(loadTopicTitles("").at(g), "全局话题");
  EXPECT_EQ(topicTitleSource("", g), "manual");

  // An unknown id gets a different text from each method, as rename answers for a project and pin
  // for the global workspace. A blank id is caught earlier, with a text of its own.
  struct Refused {
    std::string method;
    json::Value args;
    std::string error;
  };
  for (const Refused& r : std::vector<Refused>{
           {"RenameTopic", json::Value::array({"topic_nobody", "x"}), "本机案件当前不可用"},
           {"RenameTopic", json::Value::array({"bad\x01id", "x"}), "本机案件当前不可用"},
           {"SetTopicPinned", json::Value::array({"topic_nobody", true}),
            "global conversation is unavailable for the current account"},
           {"SetTopicPinned", json::Value::array({"  ", true}), "topicID is required"},
       }) {
    auto got = AppCall(r.method, r.args);
    ASSERT_FALSE(got.ok()) << r.method;
    EXPECT_EQ(got.error().Text(), r.error) << r.method;
  }
}

// ---- deleting and trashing ----

TEST_F(TopicsTest, ADeletionCutShortAfterTheRegistrySaveIsFinishedByTheNextRecovery) {
  // A deletion has two parts: the registry is changed first, then the metadata files are cleaned.
  // The second part is made to fail here, to show that the journal carries it over to a later run.
  SignInApp();
  const std::string root = Owned("cases/delete");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", root, "待删"})))["id"].get<std::string>();
  fs::remove(topicTitlesPath(root));
  fs::create_directory(topicTitlesPath(root));  // root may write anything; a folder it cannot replace
  // The call reports success although the clean-up could not finish: the topic is out of the
  // registry, and the rest can be done later.
  ASSERT_TRUE(AppCall("DeleteTopic", json::Value::array({id})).ok());
  EXPECT_TRUE(ProjectTopics(root).empty());
  EXPECT_EQ(loadTopicCreatedAts(root).count(id), 1u);  // the clean-up stopped at the titles
  // The entry stays in the journal until the files are clean; it is what the next recovery works
  // from.
  EXPECT_NE(ReadAll(root + "/.vusk/desktop-topic-delete-cleanup.json").find(id), std::string::npos);
  EXPECT_EQ(ModeOf(root + "/.vusk/desktop-topic-delete-cleanup.json"), 0600u);

  // With the folder out of the way the titles file is simply missing, which does not stop the
  // clean-up.
  fs::remove(topicTitlesPath(root));
  auto tree = AppCall("ListProjectTree");  // the next tree build finishes the clean-up
  ASSERT_TRUE(tree.ok());
  // The whole tree is searched as text, so the id may not appear in a key or in a child node
  // either.
  EXPECT_EQ(tree->dump().find(id), std::string::npos);
  EXPECT_EQ(loadTopicCreatedAts(root).count(id), 0u);
  EXPECT_EQ(loadTopicTitleSources(root).count(id), 0u);
  // After recovery the journal stays as a file with an empty list; it is not removed.
  EXPECT_EQ(ReadAll(root + "/.vusk/desktop-topic-delete-cleanup.json"), "{\n  \"version\": 1,\n  \"entries\": []\n}");

  // A global topic leaves the account's lists and its files.
  const std::string g = (*AppCall("CreateTopic", json::Value::array({"global", "", "全局"})))["id"].get<std::string>();
  ASSERT_TRUE(AppCall("DeleteTopic", json::Value::array({g})).ok());
  EXPECT_FALSE(app_->tabs().requireGlobalTopicAccess(g).ok());
  EXPECT_EQ(loadTopicTitles("").count(g), 0u);
  // The second deletion is refused by the access check, since the account no longer lists the
  // topic.
  EXPECT_EQ(AppCall("DeleteTopic", json::Value::array({g})).error().Text(),
            "global conversation is unavailable for the current account");
  EXPECT_EQ(AppCall("DeleteTopic", json::Value::array({" "})).error().Text(), "topicID is required");
}

// Recovery runs over each owned project in turn. A project that fails is reported by its root, and
// the others must still be finished.
TEST_F(TopicsTest, OneDamagedOrLinkedCaseFolderDoesNotStopTheOthersRecovery) {
  SignInApp();
  const std::string good = Owned("cases/good");
  const std::string damaged = Owned("cases/damaged");
  const std::string linked = Owned("cases/linked");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", good, "好"})))["id"].get<std::string>();
  fs::create_directories(damaged + "/.vusk");
  // Well-formed JSON with a version the reader does not accept, so the refusal comes from the
  // version and not from parsing.
  std::ofstream(damaged + "/.vusk/desktop-topic-delete-cleanup.json") << R"({"version":2,"entries":[]})";
  fs::create_directory_symlink(MakeFolder("elsewhere"), linked + "/.vusk");
  // A journalled deletion in the good project, as a crash after the registry save leaves it.
  ASSERT_TRUE(mutateOwnedProject(app_->account().session, good, [&](desktopProject& p, desktopProjectFile&) -> Status {
                // Takes the topic out of the registry alone. Its metadata files stay, which gives
                // recovery something to clean.
                p.topics.clear();
                return Ok();
              }).ok());
  // The journal entry needs the key of the signed-in account, which this snapshot supplies.
  auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
  std::ofstream(good + "/.vusk/desktop-topic-delete-cleanup.json")
      << json::Value{{"version", 1}, {"entries", json::Value::array({{{"accountKey", snap->key}, {"caseId", ""}, {"topicId", id}}})}}.dump();

  std::vector<std::string> failed = app_->topics().recoverAllTopicDeleteCleanups();
  // The order of the failed roots is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{damaged, linked}));
  EXPECT_EQ(loadTopicTitles(good).count(id), 0u);
}

// Damage in a case's own folder must not hide the case. The tree takes its list of projects from
// the registry and reads their metadata on top of that.
TEST_F(TopicsTest, TheTreeShowsEveryProjectAndALinkedOrDamagedOneWithItsRegistryTopics) {
  SignInApp();
  const std::string good = Owned("cases/a-good");
  const std::string linked = Owned("cases/b-linked");
  const std::string damaged = Owned("cases/c-damaged");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", good, "借款纠纷"})))["id"].get<std::string>();
  const std::string g = (*AppCall("CreateTopic", json::Value::array({"global", "", "全局问题"})))["id"].get<std::string>();
  ASSERT_TRUE(AppCall("SetTopicPinned", json::Value::array({id, true})).ok());
  fs::create_directory_symlink(MakeFolder("elsewhere"), linked + "/.vusk");
  fs::create_directories(damaged + "/.vusk");
  // The version is right here, but the entries are null instead of a list, which also counts as
  // damage.
  std::ofstream(damaged + "/.vusk/desktop-topic-delete-cleanup.json") << "{\"version\":1,\"entries\":null}";

  auto tree = AppCall("ListProjectTree");
  ASSERT_TRUE(tree.ok());
  std::vector<std::string> keys;
  // The keys are compared in order: the global folder comes first, then the projects in the order
  // they were made.
  for (const json::Value& n : *tree) keys.push_back(n["key"].get<std::string>());
  // A case whose own files are damaged stays in the tree, with the topics its registry entry lists.
  EXPECT_EQ(keys, (std::vector<std::string>{"global_folder", "project_" + good, "project_" + linked, "project_" + damaged}));
  const json::Value& global = (*tree)[0];
  EXPECT_EQ(global["label"], "Global");
  bool found_global_topic = false;
  // Looked up by id, since the test does not fix which other topics the global folder holds.
  for (const json::Value& t : global.value("children", json::Value::array())) {
    if (t["topicId"] == g) found_global_topic = t["label"] == "全局问题" && t["kind"] == "global_topic";
  }
  EXPECT_TRUE(found_global_topic) << global.dump();
  const json::Value& project = (*tree)[1];
  ASSERT_EQ(project["children"].size(), 1u);
  EXPECT_EQ(project["children"][0]["label"], "借款纠纷");
  EXPECT_EQ(project["children"][0]["pinned"], true);
  // The node key puts "topic_" in front of the id. The id starts with "topic_" itself, so the
  // prefix appears twice.
  EXPECT_EQ(project["children"][0]["key"], "topic_" + id);
  EXPECT_GT(project["children"][0]["createdAt"].get<int64_t>(), 0);
  // The two damaged cases had no topics in the registry, so they appear with no children.
  for (size_t i : {2u, 3u}) EXPECT_EQ((*tree)[i].value("children", json::Value::array()).size(), 0u) << (*tree)[i].dump();
}

// With several live sessions the topic gets one child node for each and carries no open mark
// itself. With a single one there are no children, and the mark sits on the topic.
TEST_F(TopicsTest, ATopicWithSeveralLiveSessionsShowsEachOneBelowItAndALoneOneMarksTheTopic) {
  SignInApp();
  // Tabs left from the sign-in would add live sessions that the counts below do not expect.
  DropAllTabs();
  const std::string root = Owned("cases/live");
  const std::string busy = (*AppCall("CreateTopic", json::Value::array({"project", root, "多个会话"})))["id"].get<std::string>();
  const std::string lone = (*AppCall("CreateTopic", json::Value::array({"project", root, "一个会话"})))["id"].get<std::string>();
  const std::string dir = desktopSessionDir(root);
  fs::create_directories(dir);
  const std::string key = app_->tabs().signedInKey();
  // One row is one live session. Three belong to the first topic, one of them detached, and one to
  // the second. Each has its own text, because the checks look sessions up by label.
  struct Live {
    std::string topic, file, text;
    bool detached;
  } lives[] = {{busy, "20240401-100000.m1.jsonl", "起草起诉状", false},
               {busy, "20240401-110000.m1.jsonl", "整理证据目录", false},
               {busy, "20240401-120000.m1.jsonl", "核对判决书", true},
               {lone, "20240401-130000.m1.jsonl", "咨询意见", false}};
  std::set<std::string> busy_paths;
  for (const Live& l : lives) {
    const std::string path = dir + "/" + l.file;
    // One user line, which is what makes the label and the turn count of 1 expected below.
    std::ofstream(path) << json::Value({{"role", "user"}, {"content", l.text}}).dump() << "\n";
    sessionfile::BranchMeta meta;
    meta.Scope = "project";
    meta.WorkspaceRoot = root;
    meta.TopicID = l.topic;
    // The branch metadata ties the session file to its topic and project.
    ASSERT_TRUE(sessionfile::SaveBranchMeta(path, meta, false).ok());
    const std::string id = AddTab("project", root, key);
    TabRegistry& r = app_->tabs();
    // The registry's maps are changed directly, so its mutex is held until the end of the round.
    std::unique_lock lock(r.mu);
    // A copy of the pointer, taken before the entry may be erased below, because the same tab then
    // goes into the detached sessions.
    TabPtr tab = r.tabs.at(id);
    tab->TopicID = l.topic;
    tab->SessionPath = path;
    if (l.detached) {
      // A runtime still working after its tab closed.
      r.tabs.erase(id);
      // The id has to leave the tab order together with the tab map, or the order would name a tab
      // that is gone.
      r.tabOrder.erase(std::remove(r.tabOrder.begin(), r.tabOrder.end(), id), r.tabOrder.end());
      // Detached runtimes are keyed by the canonical session path, not by the tab's id.
      r.detachedSessions[canonicalTabSessionPath(path)] = tab;
    }
    // Stored in canonical form, which is how the tree reports session paths.
    if (l.topic == busy) busy_paths.insert(canonicalTabSessionPath(path));
  }

  auto tree = AppCall("ListProjectTree");
  ASSERT_TRUE(tree.ok());
  const json::Value* project = nullptr;
  for (const json::Value& n : *tree) {
    if (n["key"] == "project_" + root) project = &n;
  }
  ASSERT_TRUE(project) << tree->dump();
  // Keyed by topic id, so the checks do not depend on the order of the children.
  std::map<std::string, json::Value> topics;
  for (const json::Value& t : (*project)["children"]) topics[t["topicId"].get<std::string>()] = t;
  ASSERT_EQ(topics.count(busy) + topics.count(lone), 2u) << project->dump();

  const json::Value& many = topics[busy];
  EXPECT_FALSE(many.contains("open")) << many.dump();
  ASSERT_EQ(many["children"].size(), 3u) << many.dump();
  std::set<std::string> shown;
  std::map<std::string, bool> open_of;
  for (const json::Value& s : many["children"]) {
    const std::string path = s["sessionPath"].get<std::string>();
    shown.insert(path);
    // A missing mark counts as false.
    open_of[s["label"].get<std::string>()] = s.value("open", false);
    EXPECT_EQ(s["kind"], "session");
    // The key can be worked out again from the scope and the path, so it stays the same from one
    // build of the tree to the next.
    EXPECT_EQ(s["key"], projectSessionNodeKey("project", path));
    EXPECT_EQ(s["topicId"], busy);
    EXPECT_EQ(s["turns"], 1) << s.dump();
  }
  EXPECT_EQ(shown, busy_paths);
  // The detached session is listed because it is still live, but not marked open, since no tab
  // shows it.
  EXPECT_EQ(open_of, (std::map<std::string, bool>{{"起草起诉状", true}, {"整理证据目录", true}, {"核对判决书", false}}));

  const json::Value& one = topics[lone];
  EXPECT_EQ(one.value("open", false), true) << one.dump();
  EXPECT_FALSE(one.contains("children")) << one.dump();
}

// The order is the point: a child that still runs could write to a session file, so it is stopped
// while the files are in their old place, and the move comes after.
TEST_F(TopicsTest, TrashingATopicStopsItsTabsFirstAndMovesEachSessionIntoItsOwnFoldersTrash) {
  SignInApp();
  const std::string root = Owned("cases/trash");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", root, "废弃"})))["id"].get<std::string>();
  const std::string project_dir = desktopSessionDir(root);
  const std::string global_dir = config::SessionDir();
  std::vector<std::string> sessions;
  // The second session lies in the global folder while its metadata names the project. The topic's
  // sessions are therefore found by their metadata, and each must go to the trash beside it.
  for (const std::string& dir : {project_dir, global_dir}) {
    fs::create_directories(dir);
    // The number of sessions so far, 0 and then 1, ends the name, so the two files differ in name
    // as well as in folder.
    const std::string path = dir + "/20240401-1000" + std::to_string(sessions.size()) + ".m1.jsonl";
    std::ofstream(path) << "{\"role\":\"user\",\"content\":\"x\"}\n";
    sessionfile::BranchMeta meta;
    meta.Scope = "project";
    meta.WorkspaceRoot = root;
    meta.TopicID = id;
    ASSERT_TRUE(sessionfile::SaveBranchMeta(path, meta, false).ok());
    sessions.push_back(path);
  }
  // Gives the topic an open tab, so there is something to stop and close.
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, id}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  const std::string tab_id = (*opened)["id"].get<std::string>();
  std::vector<bool> in_place_at_stop;
  // The hook in place is kept and called after the check, so the App's own stopping still happens.
  auto original = app_->tabs().hooks().stopTabServeProc;
  app_->tabs().hooks().stopTabServeProc = [&](const TabPtr& tab) {
    for (const std::string& s : sessions) in_place_at_stop.push_back(fs::exists(s));
    if (original) original(tab);
  };

  ASSERT_TRUE(AppCall("TrashTopic", json::Value::array({id})).ok());
  // Two entries mean that the hook ran once, with both files still present at that moment.
  EXPECT_EQ(in_place_at_stop, (std::vector<bool>{true, true}));
  EXPECT_EQ(app_->tabs().tabByID(tab_id), nullptr);
  for (const std::string& s : sessions) {
    const std::string name = fs::path(s).filename().string();
    EXPECT_FALSE(fs::exists(s));
    // A trashed session gets a folder of its own name, with the file inside under that same name:
    // .trash/<name>/<name>. Its sidecar lies next to it.
    EXPECT_TRUE(fs::exists(fs::path(s).parent_path() / ".trash" / name / name)) << s;
    EXPECT_TRUE(fs::exists(fs::path(s).parent_path() / ".trash" / name / (name + ".meta"))) << s;
  }
  EXPECT_TRUE(ProjectTopics(root).empty());
  EXPECT_EQ(loadTopicTitles(root).count(id), 0u);

  // A second topic whose session's trash slot is taken changes nothing.
  const std::string again = (*AppCall("CreateTopic", json::Value::array({"project", root, "又一个"})))["id"].get<std::string>();
  // The same file name as the session trashed above, so its place in the trash is already taken.
  std::ofstream(sessions[0]) << "{\"role\":\"user\",\"content\":\"y\"}\n";
  sessionfile::BranchMeta meta;
  meta.TopicID = again;
  ASSERT_TRUE(sessionfile::SaveBranchMeta(sessions[0], meta, false).ok());
  auto refused = AppCall("TrashTopic", json::Value::array({again}));
  ASSERT_FALSE(refused.ok());
  // The place in the trash is checked before the topic is taken apart, which is why the file and
  // the listing below are unchanged.
  EXPECT_EQ(refused.error().Text(), "session already exists in trash: " + fs::path(sessions[0]).filename().string());
  EXPECT_TRUE(fs::exists(sessions[0]));
  EXPECT_EQ(ProjectTopics(root), std::vector<std::string>{again});
}

// A session is more than its file. Whatever the trash counts as belonging to it has to leave
// together and come back together, and its topic has to be listed again even if it was deleted in
// between.
TEST_F(TopicsTest, ADeletedSessionComesBackWithEverythingThatBelongsToItAndItsTopic) {
  SignInApp();
  const std::string root = Owned("cases/restore");
  const std::string id = (*AppCall("CreateTopic", json::Value::array({"project", root, "恢复"})))["id"].get<std::string>();
  const std::string dir = desktopSessionDir(root);
  fs::create_directories(dir);
  const std::string session = dir + "/20240501-100000.m1.jsonl";
  std::ofstream(session) << "{\"role\":\"user\",\"content\":\"证据目录\"}\n";
  sessionfile::BranchMeta meta;
  meta.Scope = "project";
  meta.WorkspaceRoot = root;
  meta.TopicID = id;
  ASSERT_TRUE(sessionfile::SaveBranchMeta(session, meta, false).ok());
  // What the session owns beside it, as the trash knows it.
  std::vector<std::string> owned = sessionOwnedArtifactPaths(session);
  // Makes the owned paths that do not exist yet, so that each one can be seen to go and to come
  // back. The endings decide which are files; the others are made as folders.
  for (const std::string& p : owned) {
    if (fs::exists(p)) continue;
    if (!p.ends_with(".meta") && !p.ends_with(".json") && !p.ends_with(".auditlog")) {  // the folders
      fs::create_directories(p);
      // A file inside makes the folder non-empty, so that moving it means moving contents as well.
      std::ofstream(p + "/inner") << "x";
    } else {
      std::ofstream(p) << "x";
    }
  }
  // An open tab on the topic, so the deletion has one to close.
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, id}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(AppCall("DeleteSession", json::Value::array({session})).ok());
  for (const std::string& p : owned) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(app_->tabs().tabByID((*opened)["id"].get<std::string>()), nullptr);

  // The topic was deleted meanwhile: the restore lists it again.
  ASSERT_TRUE(AppCall("DeleteTopic", json::Value::array({id})).ok());
  const std::string name = fs::path(session).filename().string();
  // The call takes the path of the session file inside the trash, not the folder around it.
  ASSERT_TRUE(AppCall("RestoreSession", json::Value::array({dir + "/.trash/" + name + "/" + name})).ok());
  for (const std::string& p : owned) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(ProjectTopics(root), std::vector<std::string>{id});
  // The title and its source are back as well, although deleting the topic had cleared its
  // metadata.
  EXPECT_EQ(loadTopicTitles(root).at(id), "恢复");
  EXPECT_EQ(topicTitleSource(root, id), "manual");
}

// ---- workspaces ----

TEST_F(TopicsTest, RemovingAWorkspaceWaitsForItsTurnThenClosesItsTabsAndHidesIt) {
  // Keeps the provider from answering until the test allows it, so the turn is certain to be
  // running when the removal is tried. Atomic, because the handler reads it while the test body
  // goes on.
  std::atomic<bool> release{false};
  provider_.On("POST", "/v1/chat/completions", [&](const vusk::testing::CapturedRequest&) -> vusk::testing::Reply {
    (void)::vusk::testing::WaitUntil([&] { return release.load(); });
    return vusk::testing::fake::Answer("好的。");
  });
  SignInApp();
  const std::string root = Owned("cases/remove");
  const std::string other = Owned("cases/stay");
  ASSERT_TRUE(mutateOwnedProject(app_->account().session, root, [&](desktopProject& p, desktopProjectFile& f) -> Status {
                // Pins the project and puts it in the sidebar order, so the removal has entries to
                // take out. The global entry beside it must survive.
                f.pinnedProjects = {p.root};
                f.sidebarOrder = {p.root, "__global__"};
                return Ok();
              }).ok());
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_remove"}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  TabPtr tab = app_->tabs().tabByID((*opened)["id"].get<std::string>());
  ASSERT_TRUE(tab && tab->Ctrl);
  ASSERT_TRUE(tab->Ctrl->Submit("长一点的问题"));
  (void)::vusk::testing::WaitUntil([&] { return tab->Ctrl->Running(); });
  auto refused = AppCall("RemoveWorkspace", json::Value::array({root}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "workspace has running sessions; stop them before removing");
  // A refused removal closes nothing.
  EXPECT_NE(app_->tabs().tabByID(tab->ID), nullptr);
  release = true;
  (void)::vusk::testing::WaitUntil([&] { return !(tab->Ctrl->Running()); });

  std::vector<std::string> stopped;
  auto original = app_->tabs().hooks().stopTabServeProc;
  // Records the stopped tabs, then passes the call on to the hook that was there.
  app_->tabs().hooks().stopTabServeProc = [&](const TabPtr& t) {
    stopped.push_back(t->ID);
    if (original) original(t);
  };
  ASSERT_TRUE(AppCall("RemoveWorkspace", json::Value::array({root})).ok());
  // One stop for one tab.
  EXPECT_EQ(stopped, std::vector<std::string>{tab->ID});
  EXPECT_EQ(app_->tabs().tabByID(tab->ID), nullptr);
  auto registry = loadProjectsFileStrict();
  ASSERT_TRUE(registry.ok());
  for (const desktopProject& p : registry->projects) {
    // The project's record stays in the registry and is only marked hidden, while its pin and its
    // place in the sidebar are removed.
    if (p.root == root) EXPECT_TRUE(p.hidden);
  }
  EXPECT_TRUE(registry->pinnedProjects.empty());
  EXPECT_EQ(registry->sidebarOrder, std::vector<std::string>{"__global__"});
  EXPECT_TRUE(fs::exists(root));  // the files stay
  // The known workspaces list, missing before, now exists and names nothing removed.
  EXPECT_EQ(vusk::testing::ReadFile(workspaceListPath()), "[]");
  const json::Value listed = *AppCall("ListWorkspaces");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], other);
  // Switching back to a removed folder is refused with this code; the call does not quietly show
  // the project again.
  EXPECT_EQ(AppCall("SwitchWorkspace", json::Value::array({root})).error().Text(), "native_case_claim_required");
}

// The known workspaces list keeps what was not removed, in absolute form; a file that is not a
// list of paths counts as empty and is replaced.
TEST_F(TopicsTest, ForgettingAWorkspaceRewritesTheKnownList) {
  // Relative entries in the list are resolved against the working directory of the process, so the
  // expected paths are built from it.
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    std::string before;  // the file's content; "" for no file
    std::string removed;
    std::string after;
  };
  // In the second row "sub/../cases/x" is resolved and normalised to the removed folder and goes.
  // " /cases/y " is trimmed and then equals the last entry, so one remains, and the empty entry is
  // dropped. In the last row one number among the paths makes the whole file count as no list, so
  // "/cases/a" is lost too.
  const Case cases[] = {
      {"no file", "", "/cases/a", "[]"},
      {"a relative entry of the removed folder", R"(["sub/../cases/x", " /cases/y ", "", "/cases/y"])", cwd + "/cases/x",
       "[\n  \"/cases/y\"\n]"},
      {"the others made absolute", R"(["rel/one", "/cases/z"])", "/cases/z", "[\n  \"" + cwd + "/rel/one\"\n]"},
      {"not a list of strings", R"({"paths": ["/cases/a"]})", "/cases/b", "[]"},
      {"a number among the paths", R"(["/cases/a", 7])", "/cases/b", "[]"},
  };
  // One fixed path serves the table, so the file of the previous row is removed first. The trace
  // names the row when a check fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(workspaceListPath());
    if (!c.before.empty()) {
      fs::create_directories(fs::path(workspaceListPath()).parent_path());
      std::ofstream(workspaceListPath()) << c.before;
    }
    forgetWorkspace(c.removed);
    EXPECT_EQ(vusk::testing::ReadFile(workspaceListPath()), c.after);
  }
  // What is no list file is read as an empty list and replaced, never followed or waited on.
  const std::string big(2 << 20, '[');
  const std::string list = workspaceListPath();
  for (const char* planted : {"fifo", "link to /dev/zero", "2 MiB", "invalid UTF-8"}) {
    SCOPED_TRACE(planted);
    fs::remove(list);
    const std::string what = planted;
    if (what == "fifo") ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0);
    if (what == "link to /dev/zero") fs::create_symlink("/dev/zero", list);
    if (what == "2 MiB") std::ofstream(list) << big;
    // The second path is fine by itself, but the bad bytes before it make the whole file
    // unreadable, so the result is empty here too.
    if (what == "invalid UTF-8") std::ofstream(list) << "[\"/cases/\xff\xfe\", \"/cases/keep\"]";
    forgetWorkspace("/cases/gone");
    // Two checks are needed, because is_regular_file follows a link. Together they show that the
    // link itself was replaced.
    EXPECT_FALSE(fs::is_symlink(list));
    EXPECT_TRUE(fs::is_regular_file(list));
    EXPECT_EQ(vusk::testing::ReadFile(list), "[]");
  }
  // A blank path changes nothing.
  fs::remove(workspaceListPath());
  // A blank path is ignored before the list is touched, so no empty file appears.
  forgetWorkspace("  ");
  EXPECT_FALSE(fs::exists(workspaceListPath()));
}

// The knowledge-base folder: picked through the dialog, saved, then made and seeded once; a
// folder that already holds the lawyer's notes only gains Obsidian's settings.
TEST_F(TopicsTest, PickingTheKnowledgeBaseFolderSavesAndSeedsIt) {
  SignInApp();
  // The home folder of the test, against which the default path and the "~/" forms below are
  // resolved.
  const std::string home = home_->home();
  // The signed-in account's own setting; the login's is not this account's to change.
  const std::string setting = accountKnowledgeBaseSettings("", *app_->account().session.authenticatedAccountStorageKey());
  // Reads the setting file again at each call, so it shows what was saved and not what the App
  // remembers.
  auto stored = [&] { return json::Parse(vusk::testing::ReadFile(setting))->value("root", ""); };
  EXPECT_EQ(*AppCall("PickKnowledgeBaseFolder"), "");  // no window, no dialog
  // Nothing has been stored yet, so this is the default folder.
  EXPECT_EQ(*AppCall("GetKnowledgeBasePath"), home + "/Documents/VUSKHalvane知识库");
  ScriptedDialogs dialogs;
  app_->setDialogs(&dialogs);
  app_->account().SetWindowContext(Context::Background());

  const std::string chosen = MakeFolder("notes/知识库");
  // The dialog's answer ends in a slash, while the path returned and stored does not.
  dialogs.Answer(chosen + "/");
  auto picked = AppCall("PickKnowledgeBaseFolder");
  ASSERT_TRUE(picked.ok()) << picked.error().Text();
  EXPECT_EQ(*picked, chosen);
  ASSERT_EQ(dialogs.asked().size(), 1u);
  EXPECT_EQ(dialogs.asked()[0].title, "选择知识库文件夹");
  EXPECT_EQ(stored(), chosen);
  struct stat st {};
  ASSERT_EQ(::stat(setting.c_str(), &st), 0);
  // The setting belongs to one account, so other users may not read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vusk::testing::ReadFile(chosen + "/.obsidian/app.json"), "{}");
  EXPECT_EQ(vusk::testing::ReadFile(chosen + "/法律法规/说明.md"), "# 法律法规\n\n存放法律、法规、司法解释等条文与笔记。\n");
  for (const char* area : {"实务指南", "案例库", "模板文档", "学习笔记", "案源管理"}) {
    EXPECT_TRUE(fs::exists(chosen + "/" + area + "/说明.md")) << area;
  }
  // rfind from position 0 tests the beginning of the text alone, which leaves the rest of the
  // welcome page free to change.
  EXPECT_EQ(vusk::testing::ReadFile(chosen + "/欢迎.md").rfind("# 欢迎使用 VUSKHalvane 知识库\n", 0), 0u);
  // Seeded again: nothing the lawyer changed is replaced.
  std::ofstream(chosen + "/欢迎.md", std::ios::trunc) << "mine";
  // No confirmation is asked for, since the folder is already a vault.
  ASSERT_TRUE(AppCall("SetKnowledgeBasePath", json::Value::array({chosen})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(chosen + "/欢迎.md"), "mine");

  // A folder with the lawyer's own notes, reached as "~/": only the settings folder is added; a
  // link planted where a seeded file goes is never written through.
  const std::string own = MakeFolder("home/己有资料");
  std::ofstream(own + "/合同审查.md") << "x";
  fs::create_directories(own + "/.obsidian");
  const std::string outside = MakeFolder("outside") + "/target";
  // The target does not exist, so a write that followed the link would create it. The check on the
  // outside path below would then fail.
  fs::create_symlink(outside, own + "/.obsidian/app.json");
  // The outer blanks are trimmed and "~/" is expanded, so the stored path is a full one.
  ASSERT_TRUE(AppCall("SetKnowledgeBasePath", json::Value::array({"  ~/己有资料  "})).ok());
  EXPECT_EQ(stored(), home + "/己有资料");
  EXPECT_FALSE(fs::exists(own + "/法律法规"));
  EXPECT_FALSE(fs::exists(own + "/欢迎.md"));
  EXPECT_FALSE(fs::exists(outside));

  // A folder of the lawyer's own files that is no vault yet is set only once she confirms.
  const std::string papers = MakeFolder("home/卷宗");
  std::ofstream(papers + "/起诉状.md") << "x";
  auto asked = AppCall("SetKnowledgeBasePath", json::Value::array({papers}));
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  // The question comes back as a successful result, so a caller must look at needsConfirmation
  // before it takes the folder as set.
  EXPECT_EQ(*asked, (json::Value{{"needsConfirmation", true}, {"path", papers}, {"shared", false}}));
  EXPECT_EQ(stored(), home + "/己有资料");
  EXPECT_FALSE(fs::exists(papers + "/.obsidian"));
  // The second argument is the user's consent. It lets the settings folder be added, but the
  // welcome page still stays out of a folder with files of its own.
  ASSERT_TRUE(AppCall("SetKnowledgeBasePath", json::Value::array({papers, true})).ok());
  EXPECT_EQ(stored(), papers);
  EXPECT_TRUE(fs::exists(papers + "/.obsidian"));
  EXPECT_FALSE(fs::exists(papers + "/欢迎.md"));
  // Puts a known folder back as the setting, against which the checks that follow compare. It has
  // its settings folder already, so nothing is asked.
  ASSERT_TRUE(AppCall("SetKnowledgeBasePath", json::Value::array({own})).ok());

  // Judged where a link leads, and hidden files count: both ask first and touch nothing yet.
  const std::string linked = MakeFolder("home/案件资料");
  std::ofstream(linked + "/借款合同.txt") << "x";
  fs::create_directory_symlink(linked, home + "/kblink");
  const std::string hidden = MakeFolder("home/隐藏笔记");
  std::ofstream(hidden + "/.草稿.md") << "x";
  // The question names the folder the link leads to, not the link, so the user sees where files
  // would really be written.
  for (const auto& [chosen, real] : {std::pair{home + "/kblink", linked}, std::pair{hidden, hidden}}) {
    SCOPED_TRACE(chosen);
    auto asks = AppCall("SetKnowledgeBasePath", json::Value::array({chosen}));
    ASSERT_TRUE(asks.ok()) << asks.error().Text();
    EXPECT_EQ(*asks, (json::Value{{"needsConfirmation", true}, {"path", real}, {"shared", false}}));
    EXPECT_FALSE(fs::exists(real + "/.obsidian"));
    EXPECT_EQ(stored(), home + "/己有资料");
  }

  // Refusals leave the setting as it was: nothing is written outside the folder chosen.
  const std::string file = own + "/合同审查.md";
  const std::string zero = own + "/zero";
  fs::create_symlink("/dev/zero", zero);
  // A link out of the home folder into a system one. It is tried by itself and with a further part
  // after it, since both must be judged by where they lead.
  const std::string to_etc = MakeFolder("home/links") + "/etc";
  fs::create_symlink("/etc", to_etc);
  const std::string system = "知识库文件夹不能是根目录、系统目录或主目录本身";
  const std::string program = "知识库文件夹不能是程序自己的文件夹";
  // The blank path, the file and the relative paths have their own texts. Folders of the system
  // and folders of the program are told apart by two others.
  struct Refusal {
    json::Value path;
    std::string error;
  } refusals[] = {{"   ", "请填写知识库文件夹"},
                  {file, "所选位置不是文件夹：" + file},
                  {zero, system},  // a link into /dev
                  {"../../x", "知识库文件夹必须是完整路径"},
                  {"notes", "知识库文件夹必须是完整路径"},
                  {"/", system},
                  {"/etc", system},
                  {"/usr/share/kb", system},
                  {"~", system},
                  {"~/", system},
                  {home, system},
                  {fs::path(home).parent_path().string(), system},
                  {to_etc, system},
                  {to_etc + "/kb", system},
                  // Another account's home (root's, HOME being elsewhere) and removable disks.
                  {"/root", system},
                  {"/root/知识库", system},
                  {"/mnt", system},
                  {"/media/u盘/知识库", system},
                  // The program's own folders, and one that holds them.
                  {"~/.vusk", program},
                  {"~/.vusk/projects", program},
                  {"~/.config/vusk", program},
                  {"~/.config/vusk/accounts", program},
                  {"~/.config", program},
                  {"~/.cache/vusk/kb", program}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path.dump());
    auto refused = AppCall("SetKnowledgeBasePath", json::Value::array({r.path}));
    ASSERT_FALSE(refused.ok());
    // Compared by prefix, so a message may carry more detail after the expected text.
    EXPECT_EQ(refused.error().Text().rfind(r.error, 0), 0u) << refused.error().Text();
    EXPECT_EQ(stored(), home + "/己有资料");
  }
  EXPECT_FALSE(fs::exists("/etc/.obsidian"));
  // An empty answer means that the dialog was closed without a choice, and the setting stays.
  dialogs.Answer("");
  EXPECT_EQ(*AppCall("PickKnowledgeBaseFolder"), "");  // cancelled
  EXPECT_EQ(stored(), home + "/己有资料");
  // The dialogs are a local of this test, so the App must let go of them before they are
  // destroyed.
  app_->setDialogs(nullptr);
  // A setting file that is a FIFO is never waited on: the default folder is named.
  fs::remove(setting);
  // Opening this for reading would wait for a writer, so the setting has to be recognised as no
  // regular file before it is read.
  ASSERT_EQ(::mkfifo(setting.c_str(), 0600), 0);
  EXPECT_EQ(*AppCall("GetKnowledgeBasePath"), home + "/Documents/VUSKHalvane知识库");
}

// Choosing a folder does more than return its path: a new topic is made in the project and the
// folder becomes the current workspace.
TEST_F(TopicsTest, PickingAWorkspaceOpensANewTopicOfTheChosenFolder) {
  SignInApp();
  const std::string root = Owned("cases/picked");
  {
    // Added at the end of the configuration that SetUp wrote. The classic style is one that
    // singleSurfaceLayoutStyle answers with false.
    std::ofstream(config::userConfigPath(), std::ios::app) << "[desktop]\nlayout_style = \"classic\"\n";
  }
  ScriptedDialogs dialogs;
  EXPECT_EQ(*AppCall("PickWorkspace"), "");  // no window, no dialog
  app_->setDialogs(&dialogs);
  dialogs.Answer(root);
  auto picked = AppCall("PickWorkspace");
  ASSERT_TRUE(picked.ok()) << picked.error().Text();
  EXPECT_EQ(*picked, root);
  ASSERT_EQ(dialogs.asked().size(), 1u);
  EXPECT_EQ(dialogs.asked()[0].title, "选择工作文件夹");
  // The project had no topics before, so this one comes from the pick.
  EXPECT_EQ(ProjectTopics(root).size(), 1u);
  const json::Value listed = *AppCall("ListWorkspaces");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["current"], true);
  // No answer is left in the script, which counts as closing the dialog.
  EXPECT_EQ(*AppCall("PickWorkspace"), "");  // cancelled: nothing
  app_->setDialogs(nullptr);

  const std::string file = root + "/brief.txt";
  std::ofstream(file) << "x";
  // For a file the dialog starts in its folder; for a path that does not exist yet, in the nearest
  // parent that does.
  EXPECT_EQ(dialogDefaultDirectory(file), root);
  EXPECT_EQ(dialogDefaultDirectory(root + "/not/yet/made"), root);
  // The root has no last part to use as a name, so it is shown as it is.
  EXPECT_EQ(workspaceName("/"), "/");
  EXPECT_EQ(workspaceName("/cases/alpha"), "alpha");
}

// ---- legacy sessions ----

TEST(TopicMigration, ALegacyTopicIdDependsOnlyOnTheFileName) {
  // The id is made from the file name without its ending. Dots become underscores, and 12
  // characters of a hash follow.
  const std::string a = legacySessionTopicID("/x/20250101-120000.fake-m1.jsonl");
  EXPECT_TRUE(a.starts_with("legacy_20250101-120000_fake-m1_")) << a;
  EXPECT_EQ(a.size(), std::string("legacy_20250101-120000_fake-m1_").size() + 12);
  // Another folder with the same file name gives the same id, so a moved session folder keeps its
  // topics.
  EXPECT_EQ(legacySessionTopicID("/y/20250101-120000.fake-m1.jsonl"), a);
  // No character of this name can be used, so a fixed word takes its place; Chinese characters, as
  // in the next check, are kept.
  EXPECT_TRUE(legacySessionTopicID("/x/!!!.jsonl").starts_with("legacy_session_"));
  EXPECT_TRUE(legacySessionTopicID("/x/合同审查.jsonl").starts_with("legacy_合同审查_"));
  EXPECT_NE(legacySessionTopicID("/x/a.b.jsonl"), legacySessionTopicID("/x/a_b.jsonl"));  // the hash tells them apart
}

// Three sessions share the folder: one with a user message, one without, and one of another
// project. A run takes those it can, and the marker that ends migration is written once nothing of
// this project is left to come.
TEST_F(TopicsTest, UntopicedSessionsBecomeLegacyTopicsAndOnlyACompleteRunIsMarked) {
  SignInApp();
  const std::string root = Owned("cases/legacy");
  const std::string dir = desktopSessionDir(root);
  fs::create_directories(dir);
  const std::string talked = dir + "/20240301-090000.m1.jsonl";
  const std::string silent = dir + "/20240302-090000.m1.jsonl";
  std::ofstream(talked) << "{\"role\":\"user\",\"content\":\"起草律师函，催告对方付款\"}\n";
  // Just a system message, so there is no conversation to make a topic of yet.
  std::ofstream(silent) << "{\"role\":\"system\",\"content\":\"s\"}\n";
  // Another project's session in the same folder is not this project's to take.
  const std::string foreign = dir + "/20240303-090000.m1.jsonl";
  std::ofstream(foreign) << "{\"role\":\"user\",\"content\":\"别的案子\"}\n";
  sessionfile::BranchMeta other;
  other.WorkspaceRoot = MakeFolder("cases/other");
  other.Scope = "project";
  ASSERT_TRUE(sessionfile::SaveBranchMeta(foreign, other, false).ok());

  const std::vector<std::string> made = app_->topics().migrateLegacySessionsIntoOwnedTopics(dir);
  const std::string topic = legacySessionTopicID(talked);
  ASSERT_EQ(made, std::vector<std::string>{topic});
  EXPECT_EQ(ProjectTopics(root), std::vector<std::string>{topic});
  EXPECT_EQ(loadTopicTitles(root).at(topic), "起草律师函，催告对方付款");
  // The derived title is stored as "manual", so automatic titling will not replace it later.
  EXPECT_EQ(topicTitleSource(root, topic), "manual");
  auto meta = sessionfile::LoadBranchMeta(talked);
  ASSERT_TRUE(meta.ok() && meta->second);
  EXPECT_EQ(meta->first.TopicID, topic);
  EXPECT_EQ(meta->first.Scope, "project");
  // The other project's session keeps its empty topic id, so it was not even partly claimed.
  EXPECT_EQ(sessionfile::LoadBranchMeta(foreign)->first.TopicID, "");
  EXPECT_FALSE(fs::exists(dir + "/.topics-migrated"));  // the silent session is still to come

  // Adds a user message with empty text. The session now counts as used but gives no title, so its
  // topic gets the general name with the "历史会话 " prefix.
  std::ofstream(silent, std::ios::app) << "{\"role\":\"user\",\"content\":\"\"}\n";
  const std::vector<std::string> second = app_->topics().migrateLegacySessionsIntoOwnedTopics(dir);
  // The session taken in the first run is not returned again, since it already carries a topic.
  ASSERT_EQ(second, std::vector<std::string>{legacySessionTopicID(silent)});
  // The marker is there although the other project's session is still without a topic: what is not
  // this project's does not hold it back.
  EXPECT_TRUE(fs::exists(dir + "/.topics-migrated"));
  EXPECT_TRUE(topicMigrationDone(dir));
  EXPECT_TRUE(loadTopicTitles(root).at(second[0]).starts_with("历史会话 "));
  EXPECT_TRUE(app_->topics().migrateLegacySessionsIntoOwnedTopics(dir).empty());

  // The global session folder is never migrated.
  EXPECT_TRUE(app_->topics().migrateLegacySessionsIntoOwnedTopics(config::SessionDir()).empty());
}

// The marker stops later runs, so it must not be written while the registry does not list the
// topics; the sessions would otherwise stay out of the project for good.
TEST_F(TopicsTest, NoMarkerIsWrittenWhenTheRegistryCannotBeSaved) {
  SignInApp();
  const std::string root = Owned("cases/nosave");
  const std::string dir = desktopSessionDir(root);
  fs::create_directories(dir);
  const std::string session = dir + "/20240301-090000.m1.jsonl";
  std::ofstream(session) << "{\"role\":\"user\",\"content\":\"合同审查\"}\n";
  // The good contents are kept, so that the second half of the test can put them back.
  const std::string saved = ReadAll(RegistryPath());
  std::ofstream(RegistryPath(), std::ios::trunc) << "{ damaged";

  const std::vector<std::string> made = app_->topics().migrateLegacySessionsForTarget(dir, root);
  // The topic is made and returned even though it could not be listed.
  EXPECT_EQ(made.size(), 1u);
  EXPECT_FALSE(fs::exists(dir + "/.topics-migrated"));
  EXPECT_EQ(ReadAll(RegistryPath()), "{ damaged");  // never overwritten

  // Once the registry reads again, the next run lists the topic its session already carries.
  std::ofstream(RegistryPath(), std::ios::trunc) << saved;
  // The same ids as in the first run, since they depend on the file names alone.
  EXPECT_EQ(app_->topics().migrateLegacySessionsForTarget(dir, root), made);
  EXPECT_EQ(ProjectTopics(root), made);
  // Now that the registry lists the topic, the run is complete and is marked.
  EXPECT_TRUE(fs::exists(dir + "/.topics-migrated"));
}

}  // namespace
}  // namespace vusk::desktop
