// The case operations through a real App: its bound methods, its tabs and their reload request.
#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop/shell/app_test_support.h"
#include "desktop/cases/case_ai_context.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_identity_resolution.h"
#include "desktop/cases/project_claim_journal.h"
#include "desktop/core/sets.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Calls case operations by their bound names and checks what they leave behind: registry,
// journals, case profile, topic titles and hook trust. The base fixture answers the folder picker
// with preset paths and can fail a chosen stage, so that an interrupted operation can be
// continued. Further fixtures cover identity conflicts, domain snapshots and profile settings.
// Tests sign in first, and where a tab build may still write to the folder or registry they wait
// for it before going on. Cases come from Create, through a grant, or from Owned.
class CaseAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    trust_home_ = home_->root() + "/trust";
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases = caseSourcesWithoutMaterials();  // as the program's main sets them
    // Claiming an existing case gets picked_override_, other purposes get parent_. Both are read
    // when the picker runs, so a test sets the folder just before asking for the grant.
    options.cases.caseFolderGrantPicker = [this](std::string_view purpose) -> Result<std::string> {
      return purpose == kClaimExistingCase ? picked_override_ : parent_;
    };
    options.cases.stageHook = [this](std::string_view stage) -> Status {
      // The operation stops at the stage named by fail_at_; while that is empty, named stages
      // pass.
      if (stage == fail_at_) return Error::New("injected failure at " + std::string(stage));
      return Ok();
    };
    // The IsTrusted checks read this same directory, which lies inside the test's home.
    options.cases.trustHome = trust_home_;
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
  }
  // A failed grant is recorded and gives an empty id, so the helper does not read a value that
  // isn't there.
  std::string NewParentGrant() {
    auto grant = AppCall("PickCaseParentFolderGrant");
    EXPECT_TRUE(grant.ok()) << grant.error().Text();
    return grant.ok() ? (*grant)["grantId"].get<std::string>() : "";
  }
  // Takes a new grant for each creation, so no call depends on whether an earlier one used its
  // grant up.
  Result<json::Value> Create(const std::string& name) {
    return AppCall("CreateCaseAtWithGrant", json::Value::array({name, NewParentGrant()}));
  }
  // Reads stored JSON with jq, apart from the program's own reader. Error output is folded in, so
  // a missing file shows up as text in the failed comparison. Filter and path stand in single
  // quotes and must not contain one themselves.
  std::string Jq(const std::string& filter, const std::string& file) {
    const std::string cmd = "jq -r '" + filter + "' '" + file + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The pointer leads into f, so f must outlive its use. Callers keep the registry in a local, or
  // finish with the pointer in the same expression.
  const desktopProject* Entry(const desktopProjectFile& f, const std::string& root) {
    for (const auto& p : f.projects) {
      if (sameCaseProfileRoot(p.root, root)) return &p;
    }
    return nullptr;
  }

  std::string parent_, trust_home_, fail_at_, picked_override_;
};

TEST_F(CaseAppTest, ACaseCreatedAtAGrantedParentIsCompleteOwnedTrustedAndOpen) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  auto tab = Create("张三诉李四");
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  const std::string folder = parent_ + "/张三诉李四";
  // Fixes the number of entries, since the loop below would also pass on a shortened list.
  ASSERT_EQ(kStandardCaseFolders.size(), 15u);
  for (const std::string& entry : kStandardCaseFolders) EXPECT_TRUE(fs::is_directory(folder + "/" + entry)) << entry;
  const std::string id = Jq(".caseId", folder + "/案件材料/领域数据/case-profile.json");
  // regex_match covers the whole string: "case-" and exactly 32 lowercase hex digits, nothing
  // before or after.
  EXPECT_TRUE(std::regex_match(id, std::regex("case-[0-9a-f]{32}"))) << id;
  const desktopProjectFile registry = loadProjectsFile();
  const desktopProject* entry = Entry(registry, folder);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->caseId, id);
  EXPECT_EQ(entry->ownerAccountKey, KeyOf(42));
  EXPECT_FALSE(entry->hidden);
  EXPECT_EQ(entry->title, "张三诉李四");
  // The list holds the main topic and nothing else, so creation made one conversation.
  ASSERT_EQ(entry->topics, std::vector<std::string>{entry->mainTopicId});
  EXPECT_EQ(Jq(".\"" + entry->mainTopicId + "\"", topicTitlesPath(folder)), "案件主会话");
  EXPECT_EQ(topicTitleSource(folder, entry->mainTopicId), kTopicSourceManual);
  EXPECT_EQ((*tab)["topicId"], entry->mainTopicId);
  EXPECT_EQ((*tab)["workspaceRoot"], folder);
  // A finished creation leaves no record in its journal; a remaining one would mean work to
  // continue.
  EXPECT_EQ(Jq(".records | length", caseFolderCreationJournalPath()), "0");
  EXPECT_TRUE(hook::IsTrusted(folder, trust_home_));
}

TEST_F(CaseAppTest, AFailedCreationIsContinuedWithItsIdentifierAndNeverOverwritesAFolder) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  const std::string folder = parent_ + "/张三诉李四";
  // Stops between the folder layout and the profile: the journal already carries the identifier,
  // while the case has neither profile nor hook trust.
  fail_at_ = "after_layout";
  auto failed = Create("张三诉李四");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "injected failure at after_layout");
  EXPECT_EQ(Jq(".records[0].stage", caseFolderCreationJournalPath()), "layout_ready");
  // Has to be read now, because the record is gone once the creation completes.
  const std::string recorded = Jq(".records[0].caseId", caseFolderCreationJournalPath());
  EXPECT_FALSE(fs::exists(folder + "/案件材料/领域数据/case-profile.json"));
  EXPECT_FALSE(hook::IsTrusted(folder, trust_home_));

  fail_at_.clear();
  // Create takes a new grant here, so it is not the grant that links the two attempts. The same
  // name under the same parent finds the recorded identifier again.
  auto retried = Create("张三诉李四");
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ(Jq(".caseId", folder + "/案件材料/领域数据/case-profile.json"), recorded);
  EXPECT_TRUE(hook::IsTrusted(folder, trust_home_));

  // The whole registry text is kept, so the comparison after the refusal would show a change in an
  // unrelated entry too.
  const std::string registry = ReadRegistry();
  // The folder exists as it did at the retry, but no journal record is left to continue, so the
  // name is now refused.
  auto again = Create("张三诉李四");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "case_folder_grant_invalid: 同名案件目录已存在，未覆盖原内容");
  EXPECT_EQ(ReadRegistry(), registry);
  EXPECT_EQ(Jq(".records | length", caseFolderCreationJournalPath()), "0");
  // A refused name leaves the grant for a corrected one.
  const std::string grant = NewParentGrant();
  auto refused = AppCall("CreateCaseAtWithGrant", json::Value::array({"a/b", grant}));
  EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(), "case_folder_grant_invalid: 案件名称不能包含路径或系统保留字符");
  std::string too_long;
  // 3400 characters of three UTF-8 bytes each make 10200 bytes, far beyond the 255 that the rename
  // refusal states.
  for (int i = 0; i < 3400; ++i) too_long += "案";
  // Besides the long name: one that starts with a right-to-left override, and one made of a single
  // zero-width space.
  for (const std::string& bad : {too_long, std::string("\u202e反转"), std::string("\u200b")}) {
    auto name_refused = AppCall("CreateCaseAtWithGrant", json::Value::array({bad, grant}));
    ASSERT_FALSE(name_refused.ok());
    // Compares the common beginning only, as the reason that follows differs from name to name.
    EXPECT_TRUE(name_refused.error().Text().starts_with("case_folder_grant_invalid: 案件名称")) << name_refused.error().Text();
  }
  // The grant still works after four refused names.
  EXPECT_TRUE(AppCall("CreateCaseAtWithGrant", json::Value::array({"李四诉王五", grant})).ok());
}

// The program's own case sources: a case without materials reads an empty list, never a failure.
TEST_F(CaseAppTest, ACaseWithoutMaterialsShowsEmptyListsNotAFailure) {
  // Default hooks lack both sources, and the names come in this order; the sources for a case
  // without materials leave none unset.
  EXPECT_EQ(unsetCaseSources(CaseAppHooks{}), (std::vector<std::string>{"listCompletedCaseMaterials", "redactedWritingMaterials"}));
  EXPECT_TRUE(unsetCaseSources(caseSourcesWithoutMaterials()).empty());
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(Create("无材料案件").ok());
  const std::string root = parent_ + "/无材料案件";
  auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root}));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  EXPECT_EQ((*snapshot)["documents"].size(), 0u) << snapshot->dump();
  auto prepared = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root}));
  // Success and other errors both pass. What is ruled out is the message that the list of
  // materials is unavailable.
  EXPECT_NE(prepared.ok() ? "" : prepared.error().Text(), "案件材料清单不可用");
}

// A case folder moved in the file manager is named as gone, so the page can say which folder
// and how to find it again; another account's case is not hers to be told about.
TEST_F(CaseAppTest, AMovedCaseFolderIsNamedAsGone) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(Create("移动的案件").ok());
  const std::string root = parent_ + "/移动的案件";
  // Dereferences the result at once, so these calls are expected to succeed even for a folder that
  // is gone or not registered.
  auto state = [&](const std::string& r) { return *AppCall("GetCaseFolderState", json::Value::array({r})); };
  // Compares the whole object: an extra field would fail as well as a wrong one.
  EXPECT_EQ(state(root), (json::Value{{"registered", true}, {"present", true}, {"path", root}}));
  fs::rename(root, parent_ + "/移动后的案件");
  // The registry still holds the old path after the rename, so the entry is registered but not
  // present.
  EXPECT_EQ(state(root), (json::Value{{"registered", true}, {"present", false}, {"path", root}}));
  EXPECT_EQ(AppCall("GetCaseProfile", json::Value::array({root})).error().Text(), "本机案件当前不可用");
  // Registration goes by the path, so the same folder under its new name is not known.
  EXPECT_EQ(state(parent_ + "/移动后的案件")["registered"], false);
}

// Opening a case lands on its main conversation: the recorded topic, else one found by its
// title, else the last topic, else a new one; a title the lawyer chose is never replaced.
TEST_F(CaseAppTest, OpeningACaseFindsOrMakesItsMainConversationOnce) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  struct Case {
    const char* name;
    std::string main;                                      // mainTopicId before opening
    std::vector<std::pair<std::string, std::string>> topics;  // topics in order, with their titles
    bool hidden;
    std::string opened;  // the topic opened; "new": one made now; "": refused
    std::string title;   // the opened topic's title afterwards
  };
  // The rows follow the order of the search, each with a rival that must lose. In the first, t_b
  // bears the main title but the recorded t_a wins; in the second, that title wins over t_c, which
  // is last. The next two both fall to the last topic: "新的会话" counts as untitled and is replaced,
  // while "庭审准备" stays.
  const Case cases[] = {
      {"recorded topic keeps the lawyer's title", "t_a", {{"t_a", "证据整理"}, {"t_b", "案件主会话"}}, false, "t_a", "证据整理"},
      {"a topic titled as the main one is adopted", "", {{"t_a", "其他"}, {"t_b", "案件主会话"}, {"t_c", ""}}, false, "t_b",
       "案件主会话"},
      {"the last untitled topic is adopted and named", "", {{"t_a", "其他"}, {"t_b", "新的会话"}}, false, "t_b", "案件主会话"},
      {"the last titled topic keeps its title", "", {{"t_a", "其他"}, {"t_b", "庭审准备"}}, false, "t_b", "庭审准备"},
      {"no topic: one is made", "", {}, false, "new", "案件主会话"},
      {"a hidden entry is refused", "", {}, true, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are 案件1 to 案件6; the rename checks after the loop use the first.
    const std::string name = "案件" + std::to_string(++n);
    ASSERT_TRUE(Create(name).ok());
    // The new case's tab indexes its main topic as it builds: done before the list is rewritten.
    app_->tabs().waitForBuilds();
    const std::string folder = parent_ + "/" + name;
    std::vector<std::string> ids;
    for (const auto& [id, title] : c.topics) {
      ids.push_back(id);
      // Titles are stored as automatic, so a title that stays is not kept because of a manual
      // mark.
      ASSERT_TRUE(setTopicTitleWithSource(folder, id, title, std::string(kTopicSourceAuto)).ok());
    }
    // Replaces the main topic that creation recorded with the row's starting state; entries of
    // earlier rows are left alone.
    ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  for (desktopProject& p : f.projects) {
                    if (!sameCaseProfileRoot(p.root, folder)) continue;
                    p.mainTopicId = c.main;
                    p.topics = ids;
                    p.hidden = c.hidden;
                  }
                  return Ok();
                }).ok());
    // Not asserted here, because the hidden row expects an error.
    auto tab = AppCall("OpenCaseMainConversation", json::Value::array({folder}));
    app_->tabs().waitForBuilds();
    const desktopProjectFile registry = loadProjectsFile();
    const desktopProject* entry = Entry(registry, folder);
    ASSERT_NE(entry, nullptr);
    if (c.opened.empty()) {
      EXPECT_EQ(tab.ok() ? "opened" : tab.error().Text(), "本机案件当前不可用");
      // The refusal must not have made a topic on the way.
      EXPECT_TRUE(entry->topics.empty());
      continue;
    }
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    const std::string opened = (*tab)["topicId"];
    if (c.opened == "new") {
      // The new identifier cannot be known beforehand, so it is checked as the only topic of the
      // entry.
      EXPECT_EQ(entry->topics, std::vector<std::string>{opened});
    } else {
      EXPECT_EQ(opened, c.opened);
    }
    // However the topic was found, it is now the recorded one, which is what the second opening
    // relies on.
    EXPECT_EQ(entry->mainTopicId, opened);
    EXPECT_EQ(loadTopicTitles(folder)[opened], c.title);
    // Opened again: the same topic, nothing new.
    auto again = AppCall("OpenCaseMainConversation", json::Value::array({folder}));
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ((*again)["topicId"], opened);
    // entry still shows the registry as loaded before the second opening, so equal sizes mean that
    // no topic was added.
    EXPECT_EQ(Entry(loadProjectsFile(), folder)->topics.size(), entry->topics.size());
  }

  // The path-taking entry points refuse whatever they are given; a case needs a name to rename.
  for (const char* method : {"CreateCase", "CreateCaseAt", "RegisterExistingCaseFolder", "PickCaseParentFolder"}) {
    auto refused = AppCall(method, json::Value::array({parent_, "新案件"}));
    EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(), "native_case_claim_required") << method;
  }
  EXPECT_FALSE(fs::exists(parent_ + "/新案件"));
  auto unnamed = AppCall("RenameCase", json::Value::array({parent_ + "/案件1", "  "}));
  EXPECT_EQ(unnamed.ok() ? "ok" : unnamed.error().Text(), "案件路径与名称必填");
  // The spaces around the name are dropped before it is stored; the name of two spaces above is
  // left empty and counts as missing.
  ASSERT_TRUE(AppCall("RenameCase", json::Value::array({parent_ + "/案件1", " 张三诉李四 "})).ok());
  EXPECT_EQ(Entry(loadProjectsFile(), parent_ + "/案件1")->title, "张三诉李四");
  // The creation rule holds for a rename too, with its texts; the name stays.
  for (const auto& [title, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"\u200b\u200b", "案件名称不能只由空白或不可见字符组成"},
           {"张三\u202e诉李四", "案件名称不能包含改变文字方向的控制字符"},
           {std::string(256, 'a'), "案件名称过长：最多 255 字节（约 85 个汉字）"}}) {
    auto refused = AppCall("RenameCase", json::Value::array({parent_ + "/案件1", title}));
    EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(), refusal);
  }
  EXPECT_EQ(Entry(loadProjectsFile(), parent_ + "/案件1")->title, "张三诉李四");
}

TEST_F(CaseAppTest, AProjectTabsReloadRequestNamesItsCase) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  const std::string root = Owned("cases/one", "张三<诉>李四");
  auto tab = AppCall("OpenProjectTab", json::Value::array({root, "topic_one"}));
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  app_->tabs().waitForBuilds();
  const std::string id = (*tab)["id"].get<std::string>();
  const json::Value request = app_->tabServe().reloadRequestForTab(id);
  const std::string block = request.value("hostContextPrompt", "");
  EXPECT_NE(block.find("- 案件名称：\"张三\\u003c诉\\u003e李四\"\n"), std::string::npos) << block;
  // Ties the request to the prompt function, called with the title of the live tab, so the two
  // cannot drift apart.
  EXPECT_EQ(block, caseHostContextPrompt("project", root, app_->tabs().tabByID(id)->TopicTitle));
  // The global tab the sign-in opened gets none.
  const json::Value tabs = *AppCall("ListTabs");
  for (const auto& meta : tabs) {
    if (meta["scope"] != "global") continue;
    // The key itself must be absent; an empty prompt would fail.
    EXPECT_FALSE(app_->tabServe().reloadRequestForTab(meta["id"].get<std::string>()).contains("hostContextPrompt"));
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Starts each test from a finished case and keeps its path and identifier. Conflicts are handled
// in two steps: Register returns an inspection, and Resolve answers it with the grant and the
// conflict's own values.
class CaseIdentityAppTest : public CaseAppTest {
 protected:
  void SetUp() override {
    CaseAppTest::SetUp();
    ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
    app_->tabs().waitForBuilds();
    auto tab = Create("张三诉李四");
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    // The new tab's build writes into the case folder; copies and moves start from a quiet folder.
    app_->tabs().waitForBuilds();
    original_ = parent_ + "/张三诉李四";
    original_id_ = Jq(".caseId", original_ + "/案件材料/领域数据/case-profile.json");
  }
  Result<json::Value> Register(const std::string& folder, const std::string& name, std::string* grant_out = nullptr) {
    // Set before the grant is asked for, because the picker reads it at that moment.
    picked_override_ = folder;
    auto grant = AppCall("PickExistingCaseFolderGrant");
    if (!grant.ok()) return grant;
    const std::string id = (*grant)["grantId"];
    // Handed out before the registration, so the caller has the grant whatever the registration
    // returns.
    if (grant_out) *grant_out = id;
    return AppCall("RegisterExistingCaseFolderWithGrant", json::Value::array({name, id}));
  }
  Result<json::Value> Resolve(const std::string& grant, const std::string& name, const std::string& action,
                              const json::Value& conflict) {
    // The expected identifier and the fingerprint come from the inspection, so the decision refers
    // to the state that was inspected.
    return AppCall("ResolveCaseIdentityConflict",
                   json::Value::array({json::Value{{"name", name},
                                                   {"grantId", grant},
                                                   {"action", action},
                                                   {"expectedCaseId", conflict["expectedCaseId"]},
                                                   {"fingerprint", conflict["fingerprint"]}}}));
  }
  // Adds a comparison per entry: 1 means a single owner of the identifier, 2 a duplicate.
  int EntriesWithID(const std::string& id) {
    int n = 0;
    for (const auto& p : loadProjectsFile().projects) n += p.caseId == id;
    return n;
  }

  std::string original_, original_id_;
};

// Another profile on the same case folder knows nothing of this profile's registry: the case's
// own main conversation is taken up, not a second "案件主会话" written into the folder.
TEST_F(CaseIdentityAppTest, ACaseRegisteredInASecondProfileKeepsOneMainConversation) {
  // Reads the titles from the case folder at each call, so the list taken before and the one taken
  // later can be compared.
  auto mains = [&] {
    std::vector<std::string> ids;
    for (const auto& [id, title] : loadTopicTitles(original_)) {
      if (title == "案件主会话") ids.push_back(id);
    }
    return ids;
  };
  const std::vector<std::string> before = mains();
  ASSERT_EQ(before.size(), 1u);
  // The tabs go first, so none is open on the case while its entry is taken out of the registry.
  DropAllTabs();
  // The second profile's registry: everything but this case.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                std::erase_if(f.projects, [&](const desktopProject& p) { return sameCaseProfileRoot(p.root, original_); });
                return Ok();
              }).ok());
  auto registered = Register(original_, "张三诉李四");
  ASSERT_TRUE(registered.ok()) << registered.error().Text();
  app_->tabs().waitForBuilds();
  auto opened = AppCall("OpenCaseMainConversation", json::Value::array({original_}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  app_->tabs().waitForBuilds();
  // The same list of identifiers shows that the main conversation was neither doubled nor
  // replaced.
  EXPECT_EQ(mains(), before);
  EXPECT_EQ((*opened)["topicId"], before[0]);
}

TEST_F(CaseIdentityAppTest, ACopiedCaseBecomesANewCaseNamingItsSource) {
  const std::string copy = parent_ + "/副本";
  const std::string cp_errors = parent_ + "/cp.err";
  // The copy carries the profile and so the same case identifier, which is what makes it a
  // duplicate. The messages of cp go to a file that is printed if the command fails.
  ASSERT_EQ(std::system(("cp -a '" + original_ + "' '" + copy + "' 2>'" + cp_errors + "'").c_str()), 0)
      << std::string(std::istreambuf_iterator<char>(std::ifstream(cp_errors).rdbuf()), {});
  std::string grant;
  auto registered = Register(copy, "张三诉李四副本", &grant);
  ASSERT_TRUE(registered.ok()) << registered.error().Text();
  // A conflict is a successful answer of its own kind, not an error; nothing has been given hook
  // trust yet.
  EXPECT_EQ((*registered)["kind"], "identity_conflict");
  const json::Value inspection = (*registered)["inspection"];
  EXPECT_EQ(inspection["status"], "duplicate");
  EXPECT_EQ(inspection["conflict"]["existingRootStatus"], "available");
  // The original folder is still there, so the new one can be a copy but not the moved case.
  EXPECT_EQ(inspection["conflict"]["canMove"], false);
  EXPECT_EQ(inspection["conflict"]["canCopy"], true);
  EXPECT_FALSE(hook::IsTrusted(copy, trust_home_));

  // The action is checked again at this point: asking for a move is refused even though the
  // conflict already said it was not possible.
  auto moved = Resolve(grant, "张三诉李四副本", "moved", inspection["conflict"]);
  EXPECT_EQ(moved.ok() ? "ok" : moved.error().Text(), "原登记目录仍然存在，不能按移动案件处理");
  // That attempt used the grant; a new one inspects again.
  ASSERT_TRUE(Register(copy, "张三诉李四副本", &grant).ok());
  // Sends the conflict from the first inspection with the second grant. It is accepted, because
  // the folder has not changed between the two.
  auto resolved = Resolve(grant, "张三诉李四副本", "copy", inspection["conflict"]);
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  EXPECT_EQ((*resolved)["action"], "copy");
  const std::string profile = copy + "/案件材料/领域数据/case-profile.json";
  const std::string new_id = Jq(".caseId", profile);
  EXPECT_NE(new_id, original_id_);
  EXPECT_TRUE(std::regex_match(new_id, std::regex("case-[0-9a-f]{32}")));
  // The copy remembers where it came from but starts with collaboration off.
  EXPECT_EQ(Jq(".identityResolution.sourceCaseId", profile), original_id_);
  EXPECT_EQ(Jq(".collaboration.enabled", profile), "false");
  // One entry for each identifier: the original keeps its own, and the copy is registered under
  // the new one.
  EXPECT_EQ(EntriesWithID(original_id_), 1);
  EXPECT_EQ(EntriesWithID(new_id), 1);
  EXPECT_TRUE(hook::IsTrusted(copy, trust_home_));
}

TEST_F(CaseIdentityAppTest, AMovedCaseKeepsItsEntryAndAnInterruptedMoveIsFinishedWithANewGrant) {
  // Copied by value, since the registry it comes from is a temporary; it is compared with the
  // entry after the move.
  const desktopProject before = *Entry(loadProjectsFile(), original_);
  const std::string moved = parent_ + "/移动后";
  // Leaves the registered path without a folder, and so the conflict allows a move.
  fs::rename(original_, moved);
  std::string grant;
  auto registered = Register(moved, "张三诉李四", &grant);
  ASSERT_TRUE(registered.ok()) << registered.error().Text();
  const json::Value conflict = (*registered)["inspection"]["conflict"];
  EXPECT_EQ(conflict["canMove"], true);
  // The first attempt fails with its decision already journaled; the next inspection names that
  // decision as pending.
  fail_at_ = "after_resolution_journal";
  auto crashed = Resolve(grant, "张三诉李四", "moved", conflict);
  EXPECT_EQ(crashed.ok() ? "ok" : crashed.error().Text(), "injected failure at after_resolution_journal");
  fail_at_.clear();

  // Asks for the same folder with a new grant, and the resolution below uses the conflict from
  // this second inspection.
  auto again = Register(moved, "张三诉李四", &grant);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["inspection"]["conflict"]["pendingAction"], "moved");
  auto resolved = Resolve(grant, "张三诉李四", "moved", (*again)["inspection"]["conflict"]);
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  const desktopProjectFile registry = loadProjectsFile();
  // The entry has changed its path: nothing is left under the old root, and identifier, main topic
  // and topic list are the earlier ones.
  EXPECT_EQ(Entry(registry, original_), nullptr);
  const desktopProject* after = Entry(registry, moved);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->caseId, original_id_);
  EXPECT_EQ(after->mainTopicId, before.mainTopicId);
  EXPECT_EQ(after->topics, before.topics);
  EXPECT_EQ(EntriesWithID(original_id_), 1);
  // In jq the pipe binds last, so this asks whether the length is above 0; a missing completedAt
  // has length 0 and gives false.
  EXPECT_EQ(Jq(".records[0].completedAt | length > 0", caseIdentityResolutionJournalPath()), "true");
}

TEST_F(CaseIdentityAppTest, ARegisteredFolderIsTrustedAndARefusedOneIsNot) {
  const std::string plain = MakeFolder("plain");
  // A folder without a profile raises no conflict: it is opened directly and receives a new
  // identifier.
  auto opened = Register(plain, "王五案");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ((*opened)["kind"], "opened");
  EXPECT_TRUE(hook::IsTrusted(plain, trust_home_));
  EXPECT_TRUE(std::regex_match(Jq(".caseId", plain + "/案件材料/领域数据/case-profile.json"),
                               std::regex("case-[0-9a-f]{32}")));

  const std::string foreign = MakeFolder("foreign");
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                // Puts another account's entry straight into the registry, so no second sign-in is
                // needed. The very same folder counts as an overlap.
                f.projects.push_back({.root = foreign, .ownerAccountKey = KeyOf(7)});
                return Ok();
              }).ok());
  auto refused = Register(foreign, "别人的案");
  EXPECT_EQ(refused.ok() ? "ok" : refused.error().Text(), "case_folder_owner_conflict: 所选目录与其他账号的本机案件重叠");
  EXPECT_FALSE(hook::IsTrusted(foreign, trust_home_));
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Builds the record of a completed material without writing a file; the paths are only named. The
// caller chooses the identifier and the parties, and the rest is the same for each material.
completedCaseMaterial Material(const std::string& root, const std::string& id, std::vector<caseMaterialParty> parties) {
  completedCaseMaterial m;
  m.FileName = id + ".pdf";
  m.RawPath = root + "/案件材料/原始材料/" + id + ".pdf";
  m.MarkdownPath = root + "/案件材料/解析结果/" + id + ".md";
  m.SemanticPath = root + "/案件材料/解析结果/" + id + ".semantic.json";
  m.ReportPath = "/elsewhere/" + id + ".processing.json";  // outside the case: no path kept
  m.SemanticBytes = 1000;
  m.SemanticSHA256 = std::string(64, 'a');
  m.Semantic = {.documentId = id, .fileName = id + ".pdf", .documentType = "contract", .parties = std::move(parties)};
  // The entity is "e1" in each material, so the snapshot has to put the document before it, as in
  // "doc-a:e1".
  m.Semantic.entities = {{.id = "e1", .type = "amount", .text = "十万元", .normalized = "100000", .unit = "CNY",
                          .confidence = 0.9, .start = 3, .end = 6}};
  m.Report = {.processedAt = "2026-12-01T08:00:00Z", .engine = "text", .confidence = 0.8};
  return m;
}

// Sets up its own App, since the material list must come from materials_. It gives no folder
// picker, so the case comes from Owned and not from Create.
class CaseDomainAppTest : public CaseAppTest {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases.listCompletedCaseMaterials = [this](const std::string&) -> Result<completedCaseMaterials> {
      // Returns the current list at each call; a test changes materials_ and takes the next
      // snapshot.
      return materials_;
    };
    app_.reset(App::NewApp(std::move(options)));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
    root_ = Owned("cases/domain", "张三诉李四");
  }
  Result<json::Value> Snapshot() { return AppCall("GetCaseDomainSnapshot", json::Value::array({root_})); }

  completedCaseMaterials materials_;
  std::string root_;
};

TEST_F(CaseDomainAppTest, TheSnapshotFollowsTheMaterialsAndAnUnchangedRebuildWritesNothing) {
  // Two parties in the first document and one in the second give three: 张三 appears in both and is
  // not merged.
  materials_.completed = {Material(root_, "doc-a", {{"张三", "原告", 0.9}, {"李四", "被告", 0.8}}),
                          Material(root_, "doc-b", {{"张三", "原告", 0.9}})};
  auto first = Snapshot();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)["documents"].size(), 2u);
  // Paths inside the case are given relative to its root; the report lies outside, so its key is
  // left out.
  EXPECT_EQ((*first)["documents"][0]["rawPath"], "案件材料/原始材料/doc-a.pdf");
  EXPECT_FALSE((*first)["documents"][0].contains("reportPath"));
  EXPECT_EQ((*first)["parties"].size(), 3u);
  EXPECT_EQ((*first)["entities"][0]["id"], "doc-a:e1");
  EXPECT_EQ((*first)["matter"]["title"], "张三诉李四");
  const std::string path = (*first)["path"];
  // Taken before the second snapshot; the same time and revision afterwards show that the file was
  // not written again.
  const auto mtime = fs::last_write_time(path);
  auto second = Snapshot();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["revision"], (*first)["revision"]);
  EXPECT_EQ(fs::last_write_time(path), mtime);
  // The stored file can be read and written by its owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A material that stops being completed drops out.
  materials_.completed.pop_back();
  auto third = Snapshot();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)["documents"].size(), 1u);
  // Only the direction counts: the revision has to grow, by whatever step.
  EXPECT_GT((*third)["revision"].get<uint64_t>(), (*first)["revision"].get<uint64_t>());
}

TEST_F(CaseDomainAppTest, DamagedMaterialsAreRefusedWithNothingWritten) {
  // The two records of 张三 differ only in confidence, 0.9 and 0.5. The expected identifier hashes
  // name, a zero byte and role, so both get the same one and the material is refused.
  struct Case {
    std::string name;
    completedCaseMaterials materials;
    std::string want;
  } cases[] = {
      {"duplicated party", {{Material(root_, "doc-a", {{"张三", "原告", 0.9}, {"张三", "原告", 0.5}})}, {}},
       "案件语义材料包含重复当事人记录 \"doc-a:party:" + shortCaseDomainHash(std::string("张三") + '\0' + "原告") + "\""},
  };
  for (auto& c : cases) {
    materials_ = c.materials;
    auto got = Snapshot();
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.name;
    // The refusal comes before anything is stored, so no domain file appears.
    EXPECT_FALSE(fs::exists(root_ + "/案件材料/领域数据/legal-case.json")) << c.name;
  }
  // Another account's folder is not read at all.
  EXPECT_EQ(AppCall("GetCaseDomainSnapshot", json::Value::array({MakeFolder("not-owned")})).error().Text(),
            "本机案件当前不可用");
}

// A material the listing cannot use is named beside the others, which stay; past 500 materials
// the list holds them all and the parties, which would be a summary of some, are said to be left.
TEST_F(CaseDomainAppTest, AnUnavailableMaterialOrFiveHundredAndOneKeepTheList) {
  materials_.completed = {Material(root_, "doc-a", {{"张三", "原告", 0.9}})};
  materials_.unavailable = {{.FileName = "催告函.docx", .Message = "原件已从原始材料中删除或移走",
                             .Reason = "committed_artifact_unavailable", .Kind = std::string(kMaterialMissing)}};
  auto one = Snapshot();
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ((*one)["documents"].size(), 1u);
  EXPECT_EQ((*one)["parties"].size(), 1u);
  EXPECT_EQ((*one)["unavailable"], json::Value::array({{{"fileName", "催告函.docx"},
                                                        {"reason", "committed_artifact_unavailable"},
                                                        {"message", "原件已从原始材料中删除或移走"},
                                                        {"kind", "missing"}}}));
  EXPECT_FALSE(one->contains("summaryLimit"));

  materials_.unavailable.clear();
  // With the one already listed, 500 more make 501, one past the limit. Each brings a single
  // party, which makes the count at the end easy to follow.
  for (int i = 0; i < 500; ++i) materials_.completed.push_back(Material(root_, "送货单-" + std::to_string(i), {{"李四", "被告", 0.8}}));
  auto many = Snapshot();
  ASSERT_TRUE(many.ok()) << many.error().Text();
  // The documents are not cut at the limit; parties and entities are emptied instead, and
  // summaryLimit says why.
  EXPECT_EQ((*many)["documents"].size(), 501u);
  EXPECT_TRUE((*many)["parties"].empty());
  EXPECT_TRUE((*many)["entities"].empty());
  EXPECT_EQ((*many)["summaryLimit"], 500);
  // Back under the limit, the parties are gathered again.
  materials_.completed.pop_back();
  // Exactly 500 materials are still summarised: one 张三 and 499 times 李四, counted per document.
  EXPECT_EQ((*Snapshot())["parties"].size(), 500u);
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Works on one owned case and saves its collaboration settings with the update time the caller
// last saw, so that each save depends on the answer before it.
class CaseProfileAppTest : public CaseAppTest {
 protected:
  void SetUp() override {
    CaseAppTest::SetUp();
    ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
    root_ = Owned("cases/profile", "张三诉李四");
  }
  // The expected time is passed in, so a test can play a window that still holds an old one.
  Result<json::Value> Save(const std::string& expected, bool enabled, const std::string& alias) {
    return AppCall("SaveCaseCollaborationSettings",
                   json::Value::array({json::Value{{"workspaceRoot", root_},
                                                   {"expectedUpdatedAt", expected},
                                                   {"settings", {{"enabled", enabled}, {"alias", alias}}}}}));
  }
  std::string root_;
};

TEST_F(CaseProfileAppTest, CollaborationSettingsAreCheckedAgainstTheStoredProfile) {
  auto profile = AppCall("GetCaseProfile", json::Value::array({root_}));
  ASSERT_TRUE(profile.ok()) << profile.error().Text();
  EXPECT_EQ((*profile)["workspaceRoot"], fs::canonical(root_).string());
  std::string alias80, alias81;
  // 80 characters take 240 bytes and are accepted below, while 81 are refused, so the limit goes
  // by characters.
  for (int i = 0; i < 80; ++i) alias80 += "案";
  alias81 = alias80 + "案";
  // Length and tabs are refused even with collaboration off. A blank alias is refused only when it
  // is turned on; the later saves with it off pass an empty one.
  struct Case {
    bool enabled;
    std::string alias, want;
  } refused[] = {{false, alias81, "案件协作别名不能超过 80 个字符"},
                 {false, "a\tb", "案件协作别名不能包含换行或制表符"},
                 {true, "   ", "启用协作前请填写案件别名"}};
  for (const auto& c : refused) {
    // Every refused save uses the first update time, and so does the accepted one after the loop:
    // a refusal leaves the stored time as it was.
    auto got = Save((*profile)["updatedAt"], c.enabled, c.alias);
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.alias;
  }
  auto on = Save((*profile)["updatedAt"], true, alias80);
  ASSERT_TRUE(on.ok()) << on.error().Text();
  const std::string enabled_at = (*on)["collaboration"]["enabledAt"];
  EXPECT_FALSE(enabled_at.empty());
  // The first window's stale time is refused; the fresh one goes through and keeps enabledAt.
  auto stale = Save((*profile)["updatedAt"], false, "");
  EXPECT_EQ(stale.ok() ? "ok" : stale.error().Text(), "案件协作设置已在其他窗口更新，请刷新后重试");
  // Uses the time returned by the last accepted save, and the save after it does the same.
  auto off = Save((*on)["updatedAt"], false, "");
  ASSERT_TRUE(off.ok());
  auto again = Save((*off)["updatedAt"], true, "别名");
  ASSERT_TRUE(again.ok());
  // Turning collaboration off and on again keeps the moment it was first enabled.
  EXPECT_EQ((*again)["collaboration"]["enabledAt"], enabled_at);
  // The answer carries the workspace root, but the stored profile does not, so the file holds no
  // path of its own folder under that key.
  EXPECT_EQ(Jq("has(\"workspaceRoot\")", root_ + "/案件材料/领域数据/case-profile.json"), "false");
  EXPECT_EQ(AppCall("GetCaseProfile", json::Value::array({MakeFolder("other")})).error().Text(), "本机案件当前不可用");
}

}  // namespace
}  // namespace vusk::desktop
