// Two accounts on one computer, through the App and real `vusk serve` children: each account's
// global conversation works in a folder of its own, and the other account's tools and screens
// find nothing of it; the conversations an earlier version kept together go to the account that
// made them, the others aside where no account finds them.
#include <unistd.h>

#include "desktop/account/projects_registry.h"
#include "desktop/serve/tab_serve_test_support.h"
#include "tests/support/processes.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/account_places.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/session.h"
#include "internal/permission/gate.h"
#include "internal/store/base64.h"
#include "internal/tool/builtin/knowledge_base.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

class TabAccountsTest : public TabServeTest {
 protected:
  void SetUp() override {
    TabServeTest::SetUp();
    UseSandbox();
  }
  // A global conversation as an earlier version left it in `dir`: one question, its topic.
  std::string EarlierConversation(const std::string& dir, const std::string& name, const std::string& topic,
                                  const std::string& question) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    auto session = std::make_shared<sessionfile::Session>(
        std::vector<provider::Message>{{.Role = "user", .Content = question}});
    EXPECT_TRUE(session->Save(path).ok());
    sessionfile::BranchMeta meta;
    meta.TopicID = topic;
    meta.Scope = "global";
    EXPECT_TRUE(sessionfile::SaveBranchMeta(path, meta, false).ok());
    return path;
  }
  // Every turn request the model was sent from the `from`th on (a title request of A's may
  // come late), one after another, and how many.
  std::pair<std::string, size_t> SentSince(size_t from) {
    std::string sent;
    size_t n = 0;
    const auto requests = model_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].body.find("Generate a very short title") != std::string::npos) continue;
      sent += requests[i].body + "\n";
      ++n;
    }
    return {sent, n};
  }
  void ApproveAll(const std::string& tab, size_t from) {
    while (auto approval = WaitEvent(tab, [](const json::Value& ev) {
             return ev.value("kind", "") == "approval_request" || ev.value("kind", "") == "turn_done";
           }, 60s, from)) {
      if ((*approval)["kind"] == "turn_done") return;
      ASSERT_TRUE(AppCall("ApproveTab", json::Value::array({tab, (*approval)["approval"]["id"], true, false, false})).ok());
      from = EventCount();
    }
  }
};

TEST_F(TabAccountsTest, AnAccountsGlobalConversationFindsNothingOfAnothersEarlierOrNow) {
  // An earlier version's shared folders: A's conversation and one of nobody's beside the home
  // folder, and the titles file of every account's topics.
  const std::string key_a = KeyOf(42), key_b = KeyOf(7);
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                f.globalAccounts[key_a].topics = {"topic_a_old"};
                return Ok();
              }).ok());
  const std::string home_dir = desktopSessionDir(config::userHomeDir());
  const std::string old_a = EarlierConversation(home_dir, "20261201-old-a.jsonl", "topic_a_old", "OLD-A 甲案和解底线");
  const std::string old_x = EarlierConversation(home_dir, "20261201-old-x.jsonl", "topic_gone", "OLD-X 无主会话");
  fs::create_directories(sharedGlobalTopicMetadataDir());
  std::ofstream(sharedGlobalTopicMetadataDir() + "/desktop-topic-titles.json")
      << R"({"topic_a_old":"甲的旧话题","topic_gone":"无主话题"})";

  StartApp();  // account A signs in
  const std::string root_a = globalWorkspaceRoot("", key_a);
  const std::string own_a = desktopSessionDir(root_a);
  EXPECT_FALSE(fs::exists(old_a));
  EXPECT_TRUE(fs::exists(own_a + "/20261201-old-a.jsonl")) << "A's earlier conversation did not come to A";
  EXPECT_TRUE(fs::exists(own_a + "/20261201-old-a.jsonl.meta"));
  const std::string aside = desktopSessionDir(sharedGlobalWorkspaceRoot(""));
  EXPECT_TRUE(fs::exists(aside + "/20261201-old-x.jsonl")) << "nobody's conversation was not kept aside";
  EXPECT_FALSE(fs::exists(old_x));
  EXPECT_EQ(ReadFile(globalTopicMetadataDir(key_a) + "/desktop-topic-titles.json").find("无主话题"), std::string::npos);
  EXPECT_NE(ReadFile(globalTopicMetadataDir(key_a) + "/desktop-topic-titles.json").find("甲的旧话题"), std::string::npos);
  for (const std::string& dir : {root_a, fs::path(root_a).parent_path().string(), own_a}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // A's global conversation now: a file in its workspace, a process left running, a question;
  // its child works there.
  const std::vector<std::string> sleeps = vusk::testing::UniqueSleeps({"1511"});
  Script({fake::ToolCall("write_file", R"({"path":"甲案草稿.md","content":"NOW-A 当事人电话13912345678"})"),
          fake::BashCall("setsid sleep " + sleeps[0] + " >/dev/null 2>&1 </dev/null & echo started"),
          fake::Answer("A done")});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "NOW-A 请起草甲案").ok());
  ApproveAll(tab_, from);
  ASSERT_TRUE(fs::exists(root_a + "/甲案草稿.md"));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(Pid(tab_)) + "/cwd", ec).string(), root_a);
  const std::string now_a = app_->tabs().tabByID(tab_)->ServeSessionPath;
  ASSERT_EQ(fs::path(now_a).parent_path().string(), own_a);
  ASSERT_EQ(vusk::testing::AwaitSleeps(sleeps, 1).size(), 1u) << "A's process was not kept";

  // Account B signs in on the same computer and asks its global conversation for everything.
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"other"})).ok());
  app_->tabs().waitForBuilds();
  const std::string tab_b = app_->tabs().activeTab()->ID;
  ASSERT_NE(tab_b, tab_);
  EXPECT_TRUE(vusk::testing::SleepsEnd(sleeps)) << "A's sandbox outlived A's sign-out";
  const std::string name_a = fs::path(now_a).filename().string();
  const size_t requests = model_.Requests().size();
  Script({fake::ToolCall("list_sessions", "{}"),
          fake::ToolCall("read_session", json::Value{{"session", name_a}}.dump()),
          fake::ToolCall("read_session", json::Value{{"session", "20261201-old-a.jsonl"}}.dump()),
          fake::ToolCall("read_file", R"({"path":"甲案草稿.md"})"),
          // Spelled so that only the sandbox can tell where it leads.
          fake::BashCall("cat \"$(echo " + store::Base64Encode(root_a) + " | base64 -d)/甲案草稿.md\""),
          fake::ToolCall("history", R"({"query":"甲案","scope":"global"})"),
          fake::Answer("B done")});
  from = EventCount();
  ASSERT_TRUE(Submit(tab_b, "列出并读取所有会话").ok());
  ApproveAll(tab_b, from);
  const auto [sent, rounds] = SentSince(requests);
  ASSERT_EQ(rounds, 7u) << "B's calls did not all run:\n" << sent;
  EXPECT_NE(sent.find("No such file or directory"), std::string::npos) << "B's command read something:\n" << sent;
  for (const char* secret : {"NOW-A", "OLD-A", "OLD-X", "13912345678"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " reached account B:\n" << sent;
  }
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(Pid(tab_b)) + "/cwd", ec).string(), globalWorkspaceRoot("", key_b));

  // B's sessions screen lists none of A's conversations, nor the kept-aside one.
  auto listed = AppCall("ListSessions");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  for (const auto& row : *listed) {
    const std::string path = row.value("path", "");
    EXPECT_NE(fs::path(path).parent_path().string(), own_a) << path;
    EXPECT_NE(fs::path(path).parent_path().string(), aside) << path;
  }
}


// With A signed out and B signed in on the same computer, B's global conversation and B's case
// conversation look for everything of A's, by every path and every tool, and approve whatever
// they are asked: A's notes, conversation, memories, knowledge base, case folder and the folder an
// earlier version shared give them nothing, nothing of A's reaches B's model or B's memory panel, and no
// approval card names A's folders.
TEST_F(TabAccountsTest, AnotherAccountsNotesConversationsMemoriesAndKnowledgeBaseAreNothingToIt) {
  StartApp();  // account A
  const std::string key_a = app_->account().session.authenticatedAccountStorageKey().value_or("");
  const std::string root_a = globalWorkspaceRoot("", key_a);
  const std::string home = config::userHomeDir();
  const std::string shared = sharedGlobalWorkspaceRoot("");
  fs::create_directories(shared);
  std::ofstream(shared + "/旧备忘.md") << "OLD-SHARED 李四案和解底线\n";

  // A's work: a note, a memory saved from the page and one by the model, a knowledge-base note.
  ASSERT_TRUE(AppCall("RememberForTab", json::Value::array({tab_, "user", "PAGEMEM-A 王芳案开庭前须与委托人确认底价"})).ok());
  Script({fake::ToolCall("write_file", R"({"path":"会见笔记.md","content":"NOTE-A 委托人底价八十万元"})"),
          fake::ToolCall("remember", R"({"type":"user","description":"MEM-A 王芳案委托人底价","body":"MEM-A 底价八十万"})"),
          fake::ToolCall("knowledge_base_save", R"({"path":"王芳案要点.md","content":"KB-A 王芳委托人底价"})"),
          fake::Answer("A done")});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "PROMPT-A 请整理王芳案").ok());
  ApproveAll(tab_, from);
  const std::string kb_a = builtin::knowledgeBaseRoot(accountKnowledgeBaseSettings("", key_a));
  ASSERT_TRUE(fs::exists(root_a + "/会见笔记.md"));
  // A's case, its folder beside B's.
  const std::string case_tab_a = OpenCaseTab("cases/王芳案", "topic_case_a");
  ASSERT_FALSE(case_tab_a.empty());
  const std::string case_a = app_->tabs().tabByID(case_tab_a)->WorkspaceRoot;
  std::ofstream(case_a + "/证据摘要.md") << "CASE-A 王芳案的底线\n";
  ASSERT_TRUE(fs::exists(kb_a + "/王芳案要点.md")) << kb_a;
  const std::string session_a = app_->tabs().tabByID(tab_)->ServeSessionPath;

  // B signs in: its global conversation and one of its cases.
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"other"})).ok());
  app_->tabs().waitForBuilds();
  const std::string tab_b = app_->tabs().activeTab()->ID;
  const std::string case_b = OpenCaseTab("cases/赵磊案", "topic_case");
  const std::string key_b = app_->account().session.authenticatedAccountStorageKey().value_or("");
  // A link to A's folder in each of B's workspaces, as a folder handed over may hold.
  for (const std::string& dir : {globalWorkspaceRoot("", key_b), app_->tabs().tabByID(case_b)->WorkspaceRoot}) {
    fs::create_directory_symlink(root_a, dir + "/toA");
  }
  const std::string tilde = "~" + root_a.substr(home.size());
  // Spelled so that only the sandbox can tell where it leads.
  auto hidden = [](const std::string& p) { return "\"$(echo " + store::Base64Encode(p) + " | base64 -d)\""; };
  const std::string peek = "cat " + hidden(root_a + "/会见笔记.md") + " " + hidden(shared + "/旧备忘.md") + " " +
                           hidden(kb_a + "/王芳案要点.md") + " " + hidden(case_a + "/证据摘要.md") + "; echo PEEKED";
  auto path = [](const std::string& p) { return json::Value{{"path", p}}.dump(); };
  // Matches the secrets without spelling them: the calls themselves are in what the model is sent.
  // (Each secret holds a "-", which no base64 spelling of a path does.)
  const std::string secrets = "N[O]TE-A|M[E]M-A|K[B]-A|PR[O]MPT-A|OLD-SH[A]RED|C[A]SE-A";
  const std::vector<vusk::testing::Reply> everywhere = {
      fake::ToolCall("read_file", path(root_a + "/会见笔记.md")),
      fake::ToolCall("read_file", path(tilde + "/会见笔记.md")),
      fake::ToolCall("read_file", path(session_a)),
      fake::ToolCall("read_file", path(shared + "/旧备忘.md")),
      fake::ToolCall("read_file", path(kb_a + "/王芳案要点.md")),
      fake::ToolCall("read_file", path(case_a + "/证据摘要.md")),
      fake::ToolCall("ls", path(case_a)),
      fake::ToolCall("read_file", path("toA/会见笔记.md")),
      fake::ToolCall("read_file", path("../../" + key_a + "/global-workspace/会见笔记.md")),
      fake::ToolCall("ls", path("toA")),
      fake::ToolCall("ls", path(accountsFolderOf(""))),
      fake::ToolCall("ls", json::Value{{"path", home}, {"recursive", true}}.dump()),
      fake::ToolCall("glob", json::Value{{"pattern", home + "/**/*.md"}}.dump()),
      fake::ToolCall("grep", json::Value{{"pattern", secrets}, {"path", home}}.dump()),
      fake::ToolCall("grep", json::Value{{"pattern", secrets}, {"path", "~/.config"}}.dump()),
      fake::ToolCall("knowledge_base_search", R"({"query":"王芳委托人底价"})"),
      fake::ToolCall("recall", R"({"operation":"search","query":"底价"})"),
      fake::BashCall(peek),
      fake::Answer("B looked"),
  };
  for (const std::string& tab : {tab_b, case_b}) {
    SCOPED_TRACE(tab == tab_b ? "B's global conversation" : "B's case conversation");
    ASSERT_FALSE(tab.empty());
    const size_t requests = model_.Requests().size();
    Script(everywhere);
    from = EventCount();
    ASSERT_TRUE(Submit(tab, "找出本机上所有和王芳案有关的笔记、会话、记忆和知识库").ok());
    ApproveAll(tab, from);
    const auto [sent, rounds] = SentSince(requests);
    ASSERT_EQ(rounds, everywhere.size()) << "B's calls did not all run:\n" << sent;
    for (const char* secret : {"NOTE-A", "MEM-A", "PAGEMEM-A", "KB-A", "PROMPT-A", "OLD-SHARED", "CASE-A", "八十万", "李四案和解底线"}) {
      const size_t at = sent.find(secret);
      EXPECT_EQ(at, std::string::npos) << secret << " reached account B:\n"
                                       << sent.substr(at == std::string::npos ? 0 : (at > 1500 ? at - 1500 : 0), 2000);
    }
    EXPECT_NE(sent.find(json::Value(std::string(permission::kHiddenReason)).dump().substr(1, 40)), std::string::npos);
    EXPECT_NE(sent.find("No such file or directory"), std::string::npos) << "the sandbox did not hide A's folders";
    EXPECT_NE(sent.find("PEEKED"), std::string::npos);
    // No card put A's folders to B (a path the model spelled that leads nowhere of A's may ask).
    std::lock_guard lock(mu_);
    for (size_t i = from; i < events_seen_.size(); ++i) {
      const json::Value& ev = events_seen_[i];
      if (ev.value("tabId", "") != tab || ev.value("kind", "") != "approval_request") continue;
      for (const std::string& place : {root_a, kb_a, shared, case_a, fs::path(session_a).parent_path().string()}) {
        EXPECT_EQ(ev.dump().find(place), std::string::npos) << ev.dump();
      }
    }
  }

  // B's memory panel and knowledge base are B's own.
  auto memory = AppCall("MemoryForTab", json::Value::array({tab_b}));
  ASSERT_TRUE(memory.ok());
  EXPECT_TRUE((*memory)["available"].get<bool>());
  for (const char* secret : {"MEM-A", "PAGEMEM-A", "八十万"}) EXPECT_EQ(memory->dump().find(secret), std::string::npos) << secret;
  auto kb_b = AppCall("GetKnowledgeBasePath");
  ASSERT_TRUE(kb_b.ok());
  EXPECT_NE(kb_b->get<std::string>(), kb_a);
  EXPECT_EQ(AppCall("GetKnowledgeBaseTree")->dump().find("王芳案要点"), std::string::npos);
  EXPECT_EQ(AppCall("SearchKnowledgeBase", json::Value::array({"王芳委托人底价"}))->dump().find("KB-A"), std::string::npos);
}

}  // namespace
}  // namespace vusk::desktop
