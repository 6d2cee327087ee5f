// The tab methods through the App's table of bound methods, with a fake identity service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/account_test_support.h"
#include "desktop/app.h"
#include "desktop/tabs.h"

namespace vusk::desktop {
namespace {

// Runs each test against a fresh App on top of the account fixture. Tests act through the bound
// methods by name and then look at the registry or the saved file, while AddTab and the direct
// changes to tabOrder set up states without going through those methods.
class AppTabsTest : public AccountFixture {
 protected:
  void SetUp() override {
    // The base comes first because home_ is used on the next line.
    AccountFixture::SetUp();
    app_.reset(App::NewApp({.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}}));
  }
  void TearDown() override {
    // Shuts down and destroys the App before the account fixture it runs on is taken apart.
    app_->shutdown();
    app_.reset();
    AccountFixture::TearDown();
  }
  Result<json::Value> AppCall(const std::string& name, json::Value args = json::Value::array()) {
    return app_->methods().Call(name, args);
  }
  Status AppSignIn(const std::string& token) {
    auto r = AppCall("SyncGatewayToken", json::Value::array({token}));
    return r.ok() ? Ok() : Status(r.error());
  }
  // Makes a folder, lists it as a project and claims it for the current account. Call it after
  // AppSignIn: the claim needs the key and generation from the account snapshot, which is
  // dereferenced even when the check on it has failed.
  std::string Owned(const std::string& rel) {
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  desktopProject p;
                  p.root = root;
                  f.projects.push_back(p);
                  return Ok();
                }).ok());
    auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
    EXPECT_TRUE(snap.ok());
    EXPECT_TRUE(claimFreshProjectOwnership(app_->account().session, root, "", "", snap->key, snap->generation).ok());
    return root;
  }
  // Registers a tab directly, as a restore would.
  std::string AddTab(const std::string& scope, const std::string& root, const std::string& key) {
    TabRegistry& r = app_->tabs();
    // Held exclusively across the whole registration, so the id, the map entry and the order
    // change together.
    std::unique_lock lock(r.mu);
    auto tab = std::make_shared<WorkspaceTab>();
    tab->ID = r.freshTabIDLocked();
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->AccountKey = key;
    r.tabs[tab->ID] = tab;
    r.tabOrder.push_back(tab->ID);
    // The first tab added becomes the active one, whichever account it belongs to; several tests
    // below depend on that.
    if (r.activeTabID.empty()) r.activeTabID = tab->ID;
    return tab->ID;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> ids;
    auto list = AppCall("ListTabs");
    EXPECT_TRUE(list.ok());
    for (const auto& meta : *list) ids.push_back(meta["id"].get<std::string>());
    return ids;
  }
  std::string Active() {
    // The id is copied out under the lock, so the caller can compare it freely.
    std::shared_lock lock(app_->tabs().mu);
    return app_->tabs().activeTabID;
  }
  desktopTabsFile SavedTabs() { return loadTabsFile(); }

  std::unique_ptr<App> app_;
};

TEST_F(AppTabsTest, ListTabsShowsTheSignedInAccountsTabsInRepairedOrder) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string a = KeyOf(42);
  const std::string project = Owned("cases/one");
  const std::string t1 = AddTab("project", project, a);
  const std::string t2 = AddTab("global", "/g", a);
  const std::string other = AddTab("global", "/g", KeyOf(7));
  const std::string restored = AddTab("global", "/g", a);
  {
    // The order names a closed tab and lacks the restored one.
    std::unique_lock lock(app_->tabs().mu);
    // Four entries for four registered tabs, but not the same four: "tab_gone" has no tab and the
    // restored one is missing. The list should come out as t2, t1, restored, with the tab of
    // account 7 filtered out.
    app_->tabs().tabOrder = {t2, "tab_gone", t1, other};
  }
  const std::string expect_restored_last = restored;
  EXPECT_EQ(Listed(), (std::vector<std::string>{t2, t1, expect_restored_last}));
  auto list = *AppCall("ListTabs");
  EXPECT_EQ(list[1]["workspaceName"], "one");
  // t1 was added first and so is active, although it is listed second.
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_EQ(list[1]["ready"], false);
  EXPECT_EQ(list[0]["workspaceName"], "Global");
  {
    std::shared_lock lock(app_->tabs().mu);
    // The stale order still has its four entries, so listing repaired only its own copy.
    EXPECT_EQ(app_->tabs().tabOrder.size(), 4u);  // repaired, not saved
  }
  // Listing must not write the tabs file either.
  EXPECT_TRUE(SavedTabs().tabs.empty());

  // A hidden project is no longer the account's: its tab is not listed nor found.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                // Hides the project without touching the registry; the tab object of t1 stays in
                // place.
                for (auto& p : f.projects) p.hidden = true;
                return Ok();
              }).ok());
  EXPECT_EQ(Listed(), (std::vector<std::string>{t2, restored}));
  EXPECT_EQ(app_->tabs().tabByID(t1), nullptr);
  {
    std::shared_lock lock(app_->tabs().mu);
    // Given the account key directly, this lookup still finds t1, so the hidden project is ruled
    // out by tabByID and not by a missing tab.
    EXPECT_NE(app_->tabs().tabByIDLocked(t1, a), nullptr);
  }
  // An id with a leading space is not trimmed into a match, while a blank one stands for the
  // active tab.
  EXPECT_EQ(app_->tabs().tabByID(" " + t2), nullptr);
  EXPECT_EQ(app_->tabs().tabByID("  "), nullptr);  // the active tab is the hidden project's
}

// The registry holds a tab that is even marked active, so the empty results come from the missing
// sign-in alone.
TEST_F(AppTabsTest, NobodySignedInSeesNoTab) {
  AddTab("global", "/g", KeyOf(42));
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(app_->tabs().activeTab(), nullptr);
}

TEST_F(AppTabsTest, SetActiveTabFindsOnlyTheAccountsTabsAndSaves) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string t1 = AddTab("global", "/g", KeyOf(42));
  const std::string t2 = AddTab("global", "/g", KeyOf(42));
  const std::string other = AddTab("global", "/g", KeyOf(7));
  auto missing = AppCall("SetActiveTab", json::Value::array({"tab_x"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "tab \"tab_x\" not found");
  // A tab that exists but belongs to account 7 is refused just like an unknown id.
  EXPECT_FALSE(AppCall("SetActiveTab", json::Value::array({other})).ok());
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({t2})).ok());
  EXPECT_EQ(Active(), t2);
  EXPECT_EQ(SavedTabs().activeTab, t2);
  EXPECT_EQ(SavedTabs().tabs.size(), 3u);  // other accounts' tabs stay in the file
  // The empty id resolves to the tab that was just made active.
  EXPECT_EQ(app_->tabs().tabByID("")->ID, t2);
  (void)t1;
}

// The starting order is t1, o1, t2, o2, with the two accounts interleaved. The signed-in account
// has two tabs, so a valid list names exactly those two.
TEST_F(AppTabsTest, ReorderTabsChecksTheListAndKeepsOtherAccountsAfter) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string a = KeyOf(42);
  const std::string t1 = AddTab("global", "/g", a);
  const std::string o1 = AddTab("global", "/g", KeyOf(7));
  const std::string t2 = AddTab("global", "/g", a);
  const std::string o2 = AddTab("global", "/g", KeyOf(7));
  struct Case {
    std::vector<std::string> ids;
    std::string want_err;
  } cases[] = {
      {{t1}, "tab order length mismatch"},
      {{t1, t1}, "duplicate tab \"" + t1 + "\""},
      {{t1, o1}, "tab \"" + o1 + "\" not found"},
  };
  // Each bad list breaks one rule: the first is one id short, the second has the right length but
  // repeats t1, and the third has two distinct ids, one of them from the other account.
  for (const Case& c : cases) {
    auto r = AppCall("ReorderTabs", json::Value::array({c.ids}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want_err);
  }
  // The inner array is a single argument that holds the whole list; the outer one is the argument
  // list.
  ASSERT_TRUE(AppCall("ReorderTabs", json::Value::array({json::Value::array({t2, t1})})).ok());
  std::shared_lock lock(app_->tabs().mu);
  // The account's own tabs take the front in the requested order, and the others follow in the
  // order they had among themselves.
  EXPECT_EQ(app_->tabs().tabOrder, (std::vector<std::string>{t2, t1, o1, o2}));
}

TEST_F(AppTabsTest, ClosingHandsOverToANeighbourAndNeverClosesTheLastTab) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string a = KeyOf(42);
  const std::string t1 = AddTab("global", "/g", a);
  const std::string t2 = AddTab("global", "/g", a);
  const std::string t3 = AddTab("global", "/g", a);
  AddTab("global", "/g", KeyOf(7));
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({t3})).ok());
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t3})).ok());
  // t3 is the rightmost of this account's tabs, though the tab of account 7 stands to its right;
  // that one must not become active.
  EXPECT_EQ(Active(), t2);  // the rightmost: its left neighbour
  const std::string t4 = AddTab("global", "/g", a);
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t2})).ok());
  // The order was t1, t2, the other account's tab, t4. The right neighbour of t2 is therefore t4,
  // counted among the account's own tabs.
  EXPECT_EQ(Active(), t4);  // the middle one: its right neighbour
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t1})).ok());
  EXPECT_EQ(Active(), t4);  // an inactive tab: the active one stays
  auto last = AppCall("CloseTab", json::Value::array({t4}));
  ASSERT_FALSE(last.ok());  // even while another account has a tab
  EXPECT_EQ(last.error().Text(), "cannot close the last tab");
  EXPECT_EQ(Listed(), (std::vector<std::string>{t4}));
  // The refused close removed nothing: t4 and the tab of account 7 are both still in the file.
  EXPECT_EQ(SavedTabs().tabs.size(), 2u);
}

}  // namespace
}  // namespace vusk::desktop
