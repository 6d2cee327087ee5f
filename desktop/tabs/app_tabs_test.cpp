// The tab methods through the App's table of bound methods, with a fake identity service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <map>

#include <fstream>
#include <sstream>

#include "desktop/account/tabs.h"
#include "desktop/account/project_access.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/account_places.h"
#include "desktop/shell/app_test_support.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "tests/support/fake_provider.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

// Base of the tab tests: tabs are registered directly through AddTab or opened through the bound
// methods, then checked in three places: what the page is told (Listed), the registry's own fields
// (Active) and the tabs file on disk (SavedTabs). The token "good" signs in the account KeyOf(42);
// KeyOf(7) stands for a second account whose tabs must be neither shown nor lost.
class AppTabsTest : public AppFixture {
 protected:
  // Calls the account fixture's SetUp directly and starts the App after it; app_ is used by every
  // helper below, so nothing here may run before StartApp.
  void SetUp() override {
    AccountFixture::SetUp();
    StartApp();
  }
  // Signs in and drops the blank global tab the sign-in opens, for tests that register their own.
  Status SignInWithoutTabs(const std::string& token) {
    // A refused sign-in returns its error from here, so the tabs are dropped only once the account
    // is in and its blank tab exists.
    VUSK_TRY(AppSignIn(token));
    DropAllTabs();
    return Ok();
  }
  // The ids in the order the page would draw them. A failed call is recorded as a test failure and
  // gives an empty list, so the result is never dereferenced without a value.
  std::vector<std::string> Listed() {
    std::vector<std::string> ids;
    auto list = AppCall("ListTabs");
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return ids;
    for (const auto& meta : *list) ids.push_back(meta["id"].get<std::string>());
    return ids;
  }
  // Reads the raw field under the lock, without the account and project checks that tabByID and
  // activeTab make.
  std::string Active() {
    std::shared_lock lock(app_->tabs().mu);
    return app_->tabs().activeTabID;
  }
  // Reads the file afresh at each call, so it shows what was really written and not what the
  // registry holds in memory.
  desktopTabsFile SavedTabs() { return loadTabsFile(); }
};

// Listing works on a repaired copy of the order: ids without a tab drop out, other accounts' tabs
// are filtered, and registered tabs the order lacks come last. Neither the registry's order nor
// the file may change for it.
TEST_F(AppTabsTest, ListTabsShowsTheSignedInAccountsTabsInRepairedOrder) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string a = KeyOf(42);
  const std::string project = Owned("cases/one");
  const std::string t1 = AddTab("project", project, a);
  const std::string t2 = AddTab("global", "/g", a);
  const std::string other = AddTab("global", "/g", KeyOf(7));
  const std::string restored = AddTab("global", "/g", a);
  {
    // The order names a closed tab and lacks the restored one.
    std::unique_lock lock(app_->tabs().mu);
    // From this order the account should see t2, t1, restored: "tab_gone" has no tab, other
    // belongs to KeyOf(7), and restored is registered but not named, so it goes to the end.
    app_->tabs().tabOrder = {t2, "tab_gone", t1, other};
  }
  const std::string expect_restored_last = restored;
  // Taken before the first listing, so the comparison further down proves that a read does not
  // write the tabs file.
  const desktopTabsFile saved_before = SavedTabs();
  EXPECT_EQ(Listed(), (std::vector<std::string>{t2, t1, expect_restored_last}));
  auto list = *AppCall("ListTabs");
  EXPECT_EQ(list[1]["workspaceName"], "one");
  EXPECT_EQ(list[1]["active"], true);
  // AddTab only registers a tab; no controller was built for it, so it is not ready.
  EXPECT_EQ(list[1]["ready"], false);
  EXPECT_EQ(list[0]["workspaceName"], "Global");
  {
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_EQ(app_->tabs().tabOrder.size(), 4u);  // repaired, not saved
  }
  EXPECT_EQ(SavedTabs(), saved_before);

  // A hidden project is no longer the account's: its tab is not listed nor found.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                // Hiding changes only the projects file. The tab stays registered, which is why
                // the lookups have to check the project again each time instead of relying on the
                // registration.
                for (auto& p : f.projects) p.hidden = true;
                return Ok();
              }).ok());
  EXPECT_EQ(Listed(), (std::vector<std::string>{t2, restored}));
  EXPECT_EQ(app_->tabs().tabByID(t1), nullptr);
  {
    std::shared_lock lock(app_->tabs().mu);
    // The locked lookup compares account keys only and reads no file, so it still finds the hidden
    // project's tab. Callers that need the project check must use tabByID.
    EXPECT_NE(app_->tabs().tabByIDLocked(t1, a), nullptr);
  }
  // Trimming only decides whether an id is blank. With a space in front, t2's id is not blank and
  // is looked up as it stands, so nothing matches.
  EXPECT_EQ(app_->tabs().tabByID(" " + t2), nullptr);
  EXPECT_EQ(app_->tabs().tabByID("  "), nullptr);  // the active tab is the hidden project's
}

// A start reads the tabs file as older versions wrote it and writes it back once in this
// program's form; a file already in that form, or one it cannot read, is left as it is.
TEST_F(AppTabsTest, ARestoredTabsFileIsWrittenBackOnlyWhenItsFormChanged) {
  const std::string path = desktop_dir_ + "/desktop-tabs.json";
  std::filesystem::create_directories(desktop_dir_);
  // A global tab's root is its account's global workspace whatever its entry says.
  const std::string key = KeyOf(42);
  const std::string global = globalWorkspaceRoot("", key);
  ASSERT_FALSE(global.empty());
  // Written with the program's own indentation, key order and missing final newline, and with the
  // modes already in their current spelling, because this row expects the very same bytes to be
  // left on disk.
  const std::string own =
      "{\n  \"tabs\": [\n    {\n      \"id\": \"tab_a\",\n      \"scope\": \"global\",\n      \"workspaceRoot\": \"" + global +
      "\",\n      \"accountKey\": \"" + key + "\",\n      \"topicId\": \"t1\",\n      \"mode\": \"plan-yolo\",\n      \"toolApprovalMode\": \"yolo\"\n    }\n  ],\n"
      "  \"activeTab\": \"tab_a\"\n}";
  // A folder that exists, so the row naming it shows that a global tab is moved to the global
  // workspace even when its recorded root is a usable folder.
  const std::string case_folder = MakeFolder("cases/甲");
  struct Row {
    const char* name;
    std::string bytes;
    // Whether the start must replace the file. False covers two different reasons: nothing to
    // change, and nothing that could be read, where writing would destroy the user's data.
    bool rewritten;
  } rows[] = {
      {"old mode spelling, approval under yolo",
       R"({"tabs":[{"id":"tab_a","scope":"global","workspaceRoot":"/g","accountKey":")" + key +
           R"(","topicId":"t1","mode":"yolo-plan","toolApprovalMode":"ask"}],"activeTab":"tab_a"})",
       true},
      {"a taken id and untrimmed paths",
       R"({"tabs":[{"id":"tab_a","scope":"global","workspaceRoot":"/g","accountKey":")" + key +
           R"(","topicId":"t1","mode":"plan-yolo","toolApprovalMode":"yolo"},)"
       R"({"id":"tab_a","scope":"global","workspaceRoot":"/g","topicId":"t2","sessionPath":"  /s/x.jsonl "}],"activeTab":"tab_a"})",
       true},
      {"a global tab naming a case folder",
       R"({"tabs":[{"id":"tab_a","scope":"global","workspaceRoot":")" + case_folder + R"(","accountKey":")" + key +
           R"(","topicId":"t1","mode":"plan-yolo","toolApprovalMode":"yolo"}],"activeTab":"tab_a"})",
       true},
      {"the program's own form", own, false},
      {"undecodable", "{\"tabs\": [", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an App whose registry has not restored anything yet. The file is unlinked and
    // written after the restart, so nothing either App saved before can stand in for the row's
    // bytes.
    app_->shutdown();
    StartApp();
    ::unlink(path.c_str());
    {
      std::ofstream(path) << row.bytes;
    }
    // Deliberately looser than the 0600 the program uses, so that the mode check below can only
    // pass if the program wrote the file.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat before {};
    // The inode number is the evidence here: replacing a file by renaming a new one over it
    // changes the inode, while leaving it alone or writing into it keeps the inode.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    app_->tabs().restoreSavedTabs();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    if (!row.rewritten) {
      // Same inode and same bytes: the file was not even rewritten with equal content. For the
      // undecodable row this also means the damaged file is still there to be recovered.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read.str(), row.bytes);
      continue;
    }
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, never written in place
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // Searched in the raw text, since a loader that translates the old spelling while reading
    // would hide it from the checks on the loaded file.
    EXPECT_EQ(read.str().find("yolo-plan"), std::string::npos) << read.str();
    const desktopTabsFile saved = SavedTabs();
    EXPECT_EQ(saved.activeTab, "tab_a");  // kept for the account's sign-in
    ASSERT_FALSE(saved.tabs.empty());
    EXPECT_EQ(saved.tabs[0].mode, "plan-yolo");
    // In the first row "ask" was saved next to a yolo mode; the mode wins and the approval is
    // written as "yolo".
    EXPECT_EQ(saved.tabs[0].toolApprovalMode, "yolo");
    // The rows name "/g" or a case folder as the root; both end up as the account's own global
    // workspace, in the file and in the registered tab alike.
    EXPECT_EQ(saved.tabs[0].workspaceRoot, global);
    {
      std::shared_lock lock(app_->tabs().mu);
      EXPECT_EQ(app_->tabs().tabs.at("tab_a")->WorkspaceRoot, global);
    }
    // Only the row with two entries enters this loop. Its second entry also claimed "tab_a", so it
    // must get another id while the first keeps it, and its session path loses the surrounding
    // blanks.
    for (size_t i = 1; i < saved.tabs.size(); ++i) {
      EXPECT_NE(saved.tabs[i].id, "tab_a");
      EXPECT_EQ(saved.tabs[i].sessionPath, "/s/x.jsonl");
    }
    // Read again, the written form is kept as it is.
    app_->shutdown();
    // A second start on the file just written. If the written form were not stable, every start
    // would replace the file again and the inode would differ below.
    StartApp();
    app_->tabs().restoreSavedTabs();
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, after.st_ino);
  }
}

// The global workspace holds an account's global conversations and the lawyer's own files:
// private, also when an earlier run left it open to others; nobody signed in has none.
TEST_F(AppTabsTest, TheGlobalWorkspaceFolderIsPrivate) {
  const std::string root = globalWorkspaceRoot("", KeyOf(42));
  // Removed first, so that the first call has to create the folder and the mode seen afterwards is
  // the one it chose.
  std::filesystem::remove_all(root);
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(root.c_str(), &st), 0);
    // Keeps the permission bits only; st_mode also carries the file type.
    return st.st_mode & 0777;
  };
  ASSERT_TRUE(ensureGlobalWorkspaceRoot("", KeyOf(42)).ok());
  EXPECT_EQ(mode(), 0700u);
  // An existing folder must be tightened too: a creation that merely accepts what is there would
  // leave it at 0755.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(ensureGlobalWorkspaceRoot("", KeyOf(42)).ok());
  EXPECT_EQ(mode(), 0700u);
  EXPECT_NE(root, globalWorkspaceRoot("", KeyOf(7)));
  // With no account key there is no folder to give, so the call fails instead of falling back to a
  // shared one.
  EXPECT_FALSE(ensureGlobalWorkspaceRoot("", "").ok());
}

// Two lawyers' cases and one nobody owns yet: each lawyer's conversations are kept from the
// other's case folders, the chat bots' from every lawyer's.
TEST_F(AppTabsTest, EveryOtherAccountsCaseFoldersAreHiddenAndEveryLawyersFromTheBots) {
  const std::string a = KeyOf(42), b = KeyOf(7);
  const std::string case_a = MakeFolder("cases/王芳案"), case_b = MakeFolder("cases/赵磊案"), loose = MakeFolder("cases/未认领");
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                f.projectOwnershipVersion = 1;
                // The third project has no ownerAccountKey. That is the case addOthersCaseFolders
                // skips, so it is hidden from nobody.
                f.projects = {{.root = case_a, .ownerAccountKey = a}, {.root = case_b, .ownerAccountKey = b}, {.root = loose}};
                return Ok();
              }).ok());
  // Looks for one exact path in the list. The lists also hold the program's own folders and
  // knowledge bases, so they cannot be compared whole.
  auto hides = [](const AccountPlaces& places, const std::string& dir) {
    return std::find(places.hidden.begin(), places.hidden.end(), dir) != places.hidden.end();
  };
  // accountPlaces is more than a query: it makes the account's memory folder and chooses a
  // knowledge base when none is set. The bots' places are built with an empty account key, which
  // no owner equals, so every owned case folder is hidden from them.
  const AccountPlaces of_a = accountPlaces("", a), of_b = accountPlaces("", b), bots = botPlaces("");
  EXPECT_FALSE(hides(of_a, case_a));
  EXPECT_TRUE(hides(of_a, case_b));
  EXPECT_TRUE(hides(of_b, case_a));
  EXPECT_FALSE(hides(of_b, case_b));
  EXPECT_TRUE(hides(bots, case_a) && hides(bots, case_b));
  for (const AccountPlaces* places : {&of_a, &of_b, &bots}) EXPECT_FALSE(hides(*places, loose));
}

// A tab exists, but no account is signed in. The listing must succeed with an empty array, since
// Listed would record a failed call as a test failure.
TEST_F(AppTabsTest, NobodySignedInSeesNoTab) {
  AddTab("global", "/g", KeyOf(42));
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(app_->tabs().activeTab(), nullptr);
}

TEST_F(AppTabsTest, SetActiveTabFindsOnlyTheAccountsTabsAndSaves) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string t1 = AddTab("global", "/g", KeyOf(42));
  const std::string t2 = AddTab("global", "/g", KeyOf(42));
  const std::string other = AddTab("global", "/g", KeyOf(7));
  auto missing = AppCall("SetActiveTab", json::Value::array({"tab_x"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "tab \"tab_x\" not found");
  // Another account's tab is refused just like an unknown id, although it is registered and saved.
  EXPECT_FALSE(AppCall("SetActiveTab", json::Value::array({other})).ok());
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({t2})).ok());
  EXPECT_EQ(Active(), t2);
  EXPECT_EQ(SavedTabs().activeTab, t2);
  EXPECT_EQ(SavedTabs().tabs.size(), 3u);  // other accounts' tabs stay in the file
  // A blank id stands for the active tab, here the one just activated.
  EXPECT_EQ(app_->tabs().tabByID("")->ID, t2);
  (void)t1;
}

// What the page holds for a turn to end is there for the page loaded again, in this sign-in of
// the tab's own account only, and a list past its caps leaves the kept one as it was.
TEST_F(AppTabsTest, FollowUpsAreKeptForThePageOfTheSameSignInOnly) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string mine = AddTab("global", "/g", KeyOf(42));
  const std::string theirs = AddTab("global", "/g", KeyOf(7));
  // One record of the page's own shape, nested message included. It is compared whole after
  // reading back, so the program has to return the records unchanged.
  const json::Value held = json::Value::array(
      {{{"kind", "held"}, {"text", "这是交房通知书"},
        {"message", {{"tabId", mine}, {"text", "这是交房通知书"}, {"references", {"@.vusk/attachments/v1/a.png"}}}}}});
  auto kept = [&](const std::string& id) { return AppCall("FollowUpsForTab", json::Value::array({id})); };
  auto keep = [&](const std::string& id, const json::Value& records) {
    return AppCall("KeepFollowUpsForTab", json::Value::array({id, records}));
  };
  // Nothing kept yet reads as an empty list, not as an error or null, so the page needs no special
  // case for a first load.
  EXPECT_EQ(*kept(mine), json::Value::array());
  ASSERT_TRUE(keep(mine, held).ok());
  EXPECT_EQ(*kept(mine), held);

  // Every row must fail without touching the list kept for mine, which is read again after each
  // one. The last two exceed a cap: 65 records, and one text of 1 << 20 = 1,048,576 characters.
  struct Refused {
    const char* what;
    std::string tab;
    json::Value records;
  } refused[] = {
      {"another account's tab", theirs, held},
      {"no tab named", "", held},
      {"not a list", mine, json::Value{{"kind", "held"}}},
      {"too many", mine, json::Value(std::vector<json::Value>(65, held[0]))},
      {"too large", mine, json::Value::array({{{"kind", "steer"}, {"text", std::string(1 << 20, 'x')}}})},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(keep(r.tab, r.records).ok()) << r.what;
    EXPECT_EQ(*kept(mine), held) << r.what;
  }
  // Reading another account's tab gives an empty list and no error; the refused write to it left
  // nothing behind.
  EXPECT_EQ(*kept(theirs), json::Value::array());

  // Another sign-in, of the same account too, finds nothing of the last one's.
  ASSERT_TRUE(AppSignIn("good-again").ok());
  // The tab and its account are the same as before; only the sign-in is new, and that alone must
  // empty the list.
  EXPECT_EQ(*kept(mine), json::Value::array());
  // An empty list is a valid value to keep: it is how the page clears what it held.
  ASSERT_TRUE(keep(mine, json::Value::array()).ok());
  EXPECT_EQ(*kept(mine), json::Value::array());
}

TEST_F(AppTabsTest, ReorderTabsChecksTheListAndKeepsOtherAccountsAfter) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string a = KeyOf(42);
  const std::string t1 = AddTab("global", "/g", a);
  const std::string o1 = AddTab("global", "/g", KeyOf(7));
  const std::string t2 = AddTab("global", "/g", a);
  const std::string o2 = AddTab("global", "/g", KeyOf(7));
  // The checks run in a fixed order, and each row passes the ones before it: {t1} has one id for
  // the account's two tabs, {t1, t1} has the right length but repeats, and {t1, o1} has the right
  // length and no repeat but names another account's tab.
  struct Case {
    std::vector<std::string> ids;
    std::string want_err;
  } cases[] = {
      {{t1}, "tab order length mismatch"},
      {{t1, t1}, "duplicate tab \"" + t1 + "\""},
      {{t1, o1}, "tab \"" + o1 + "\" not found"},
  };
  for (const Case& c : cases) {
    auto r = AppCall("ReorderTabs", json::Value::array({c.ids}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want_err);
  }
  // The outer array is the argument list and the inner one its single argument, the ids.
  ASSERT_TRUE(AppCall("ReorderTabs", json::Value::array({json::Value::array({t2, t1})})).ok());
  std::shared_lock lock(app_->tabs().mu);
  // Registered as t1, o1, t2, o2. The account's tabs come first in the order asked for, and the
  // others follow in the order they had among themselves.
  EXPECT_EQ(app_->tabs().tabOrder, (std::vector<std::string>{t2, t1, o1, o2}));
}

// The active tab's successor is chosen among the account's own tabs: the right neighbour, or the
// left one when the closed tab was the rightmost. The last-tab rule counts the account's tabs
// only.
TEST_F(AppTabsTest, ClosingHandsOverToANeighbourAndNeverClosesTheLastTab) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string a = KeyOf(42);
  const std::string t1 = AddTab("global", "/g", a);
  const std::string t2 = AddTab("global", "/g", a);
  const std::string t3 = AddTab("global", "/g", a);
  AddTab("global", "/g", KeyOf(7));
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({t3})).ok());
  // Armed on the tab about to close. Left behind, the guard would outlive the tab it was meant
  // for.
  app_->submissionGuards().arm(t3, {.purpose = "case-analysis"});
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t3})).ok());
  EXPECT_EQ(Active(), t2);  // the rightmost: its left neighbour
  EXPECT_FALSE(app_->submissionGuards().peek(t3));  // its armed request went with it
  const std::string t4 = AddTab("global", "/g", a);
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t2})).ok());
  // The other account's tab was registered between t2 and t4, so the right neighbour is found by
  // passing over it.
  EXPECT_EQ(Active(), t4);  // the middle one: its right neighbour
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({t1})).ok());
  EXPECT_EQ(Active(), t4);  // an inactive tab: the active one stays
  auto last = AppCall("CloseTab", json::Value::array({t4}));
  ASSERT_FALSE(last.ok());  // even while another account has a tab
  EXPECT_EQ(last.error().Text(), "cannot close the last tab");
  EXPECT_EQ(Listed(), (std::vector<std::string>{t4}));
  // The two are t4 and the other account's tab; the refused close removed neither.
  EXPECT_EQ(SavedTabs().tabs.size(), 2u);
}

// A display generation is a counter that grows whenever what a tab shows may have changed; a lease
// taken at an older value is stale. The test pins by how much each path change moves it.
TEST_F(AppTabsTest, RememberedSessionPathsReachTheTabsFileAndStaleTheDisplayLeases) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  TabRegistry& r = app_->tabs();
  const std::string a = AddTab("global", "/g", KeyOf(42));
  const std::string b = AddTab("global", "/g", KeyOf(42));
  // These pointers are held for the whole test, so tab_b stays alive after it is erased from the
  // registry below.
  TabPtr tab_a = r.tabByID(a), tab_b = r.tabByID(b);
  // The function expects mu to be held, so the lock is taken here; do not call this lambda while
  // holding mu.
  auto generation = [&](const TabPtr& t) {
    std::shared_lock lock(r.mu);
    return r.sessionDisplayGenerationLocked(*t);
  };
  auto saved = [&](const std::string& id) {
    for (const auto& e : SavedTabs().tabs) {
      if (e.id == id) return e;
    }
    // An id missing from the file gives a blank entry, so a comparison with it simply differs.
    return desktopTabEntry{};
  };
  const std::string serve = home_->root() + "/.vusk/sessions/serve.jsonl";
  const uint64_t a0 = generation(tab_a), b0 = generation(tab_b);
  r.rememberTabServeSessionPath(tab_a, "  " + serve + " ");
  // The blanks around the path are trimmed before it is stored, in the tab and in the file.
  EXPECT_EQ(tab_a->ServeSessionPath, serve);
  EXPECT_EQ(saved(a).serveSessionPath, serve);
  EXPECT_EQ(generation(tab_a), a0 + 2);  // every tab once, the changed one once more
  EXPECT_EQ(generation(tab_b), b0 + 1);
  r.rememberTabServeSessionPath(tab_a, serve);  // the same path
  // An unchanged path still moves every tab's counter by one but earns no extra step: a goes from
  // a0 + 2 to a0 + 3, b from b0 + 1 to b0 + 2.
  EXPECT_EQ(generation(tab_a), a0 + 3);
  EXPECT_EQ(generation(tab_b), b0 + 2);

  // A sign-in change (a new login of the same account) stales every lease.
  ASSERT_TRUE(AppSignIn("good-again").ok());
  // Only growth is required, since a sign-in may move the counter by more than one step.
  EXPECT_GT(generation(tab_b), b0 + 2);

  // A tab closed meanwhile gets the path, and the tabs file is not written for it.
  {
    std::unique_lock lock(r.mu);
    // Takes the tab out of the map while a caller still holds its pointer, the state a close
    // leaves for work that finishes late.
    r.tabs.erase(b);
  }
  r.rememberTabSessionPath(tab_b, "x.jsonl");
  EXPECT_EQ(tab_b->SessionPath, canonicalTabSessionPath("x.jsonl"));
  // The tab object was updated but its record on disk was not, so the two must differ.
  EXPECT_NE(saved(b).sessionPath, tab_b->SessionPath);
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Real controllers through the assembly, with an OpenAI-compatible provider on 127.0.0.1.
class AppTabBuildTest : public AppTabsTest {
 protected:
  // The App is already running when the configuration is written. That is early enough, because
  // the tests sign in and start builds only after SetUp, and a build is what needs a provider and
  // a key.
  void SetUp() override {
    AppTabsTest::SetUp();
    // The configuration names this variable instead of holding the key, so it has to be set before
    // the first build.
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("TAB_TEST_KEY", "sk-test");
    const std::string path = config::userConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The model "fake" with "m1" is what a tab later reports as "fake/m1". The base URL carries
    // the port the test server got, so the file cannot be a fixed one.
    std::ofstream(path) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                           "base_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"TAB_TEST_KEY\"\n";
    Watch();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, so the environment is restored before the rest of the
    // fixture goes.
    key_env_.reset();
    AppTabsTest::TearDown();
  }
  // A program start: a new App restores the tabs file.
  void RestartApp() {
    // The old App must be shut down before another one uses the same home, or both would write the
    // tabs file.
    app_->shutdown();
    app_.reset(App::NewApp({.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}}));
    app_->tabs().restoreSavedTabs();
    // Counts from here on belong to the new App alone. Watch has to run again as well, since the
    // earlier subscription was made on the old App's events.
    ready_ = 0;
    Watch();
  }
  void Watch() {
    app_->account().SetWindowContext(Context::Background());
    app_->events().Subscribe([this](const std::string& name, const json::Value&) {
      // Builds run in the background, so the counter is atomic; tests read it after waitForBuilds.
      if (name == "agent:ready") ++ready_;
    });
  }
  // Maps each listed tab id to its topic and session path, so a whole set of tabs can be compared
  // across a restart or a change of account. A tab without a session path gets an empty one.
  std::map<std::string, std::pair<std::string, std::string>> TopicsAndSessions() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const json::Value list = *AppCall("ListTabs");
    for (const auto& meta : list) {
      out[meta["id"].get<std::string>()] = {meta["topicId"].get<std::string>(), meta.value("sessionPath", "")};
    }
    return out;
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_;
  std::atomic<int> ready_{0};
};

// Each built tab is announced once with agent:ready. After a restart the same tabs must return
// with the same ids, topics and sessions, and be announced again.
TEST_F(AppTabBuildTest, OpenedTabsAreBuiltAnnouncedAndComeBackAfterARestart) {
  // The sign-in of an account without tabs opens its blank global tab first.
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  ASSERT_EQ(ready_.load(), 1);
  const std::string one = Owned("cases/one");
  const std::string two = Owned("cases/two");
  auto first = AppCall("OpenProjectTab", json::Value::array({one, "topic_one"}));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({two, "topic_two"})).ok());
  auto global = AppCall("OpenGlobalTab", json::Value::array({""}));
  ASSERT_TRUE(global.ok()) << global.error().Text();
  EXPECT_EQ((*global)["active"], true);
  EXPECT_EQ((*global)["scope"], "global");
  app_->tabs().waitForBuilds();
  // One from the sign-in, two project tabs and one global tab make 4. The opening calls return
  // before their builds are done, hence the wait.
  EXPECT_EQ(ready_.load(), 4);

  auto list = *AppCall("ListTabs");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["scope"], "global");
  EXPECT_EQ(list[1]["workspaceRoot"], one);
  EXPECT_EQ(list[2]["workspaceRoot"], two);
  EXPECT_EQ(list[3]["id"], (*global)["id"]);
  // Both are global tabs, but an opening without a topic id makes a topic of its own and does not
  // join the first tab's.
  EXPECT_NE(list[0]["topicId"], list[3]["topicId"]);
  for (const auto& meta : list) {
    EXPECT_EQ(meta["ready"], true) << meta.dump();
    EXPECT_FALSE(meta.contains("startupErr")) << meta.dump();
    EXPECT_TRUE(meta.contains("sessionPath")) << meta.dump();
  }
  const auto before = TopicsAndSessions();
  // The titles are written to the topics' metadata only, behind the open tabs' backs. The restored
  // tabs can show them only by reading that metadata.
  ASSERT_TRUE(setTopicTitleWithSource(one, "topic_one", "借款纠纷", std::string(kTopicSourceManual)).ok());
  ASSERT_TRUE(setTopicTitleWithSource("", list[3]["topicId"].get<std::string>(), "请问合同违约怎么办", std::string(kTopicSourceManual)).ok());

  RestartApp();
  struct stat st;
  ASSERT_EQ(::stat((desktop_dir_ + "/desktop-tabs.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : SavedTabs().tabs) EXPECT_EQ(entry.accountKey, KeyOf(42));
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  // Compares ids, topics and session paths at once. A build that started a fresh session in place
  // of the saved one would fail here.
  EXPECT_EQ(TopicsAndSessions(), before);
  EXPECT_EQ(ready_.load(), 4);
  // Each restored tab shows its topic's title, not the default one.
  auto restored = *AppCall("ListTabs");
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(restored[1]["topicTitle"], "借款纠纷");
  EXPECT_EQ(restored[3]["topicTitle"], "请问合同违约怎么办");
}

TEST_F(AppTabBuildTest, AnotherAccountSeesOnlyItsOwnBlankGlobalTab) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string one = Owned("cases/one");
  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({one, "topic_one"})).ok());
  ASSERT_TRUE(AppCall("OpenGlobalTab", json::Value::array({""})).ok());
  app_->tabs().waitForBuilds();
  // Kept to show that the account gets exactly these tabs back after the other one was signed in.
  const auto a_tabs = TopicsAndSessions();

  ASSERT_TRUE(AppSignIn("other").ok());
  app_->tabs().waitForBuilds();
  auto b = *AppCall("ListTabs");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["scope"], "global");
  EXPECT_EQ(b[0]["active"], true);
  EXPECT_EQ(b[0]["ready"], true);
  size_t a_saved = 0;
  // Counted in the file, because the listing already shows only the second account's tab.
  for (const auto& e : SavedTabs().tabs) a_saved += e.accountKey == KeyOf(42) ? 1 : 0;
  EXPECT_EQ(a_saved, a_tabs.size());  // suspended, not dropped
  {
    std::shared_lock lock(app_->tabs().mu);
    for (const auto& [id, tab] : app_->tabs().tabs) {
      // The first account's tabs stay registered, but without a controller: no conversation of an
      // account runs on while another is signed in.
      if (tab->AccountKey == KeyOf(42)) EXPECT_EQ(tab->Ctrl, nullptr);
    }
  }
  // The account's only tab cannot be closed, though A's tabs are registered.
  auto last = AppCall("CloseTab", json::Value::array({b[0]["id"]}));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Text(), "cannot close the last tab");

  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  EXPECT_EQ(TopicsAndSessions(), a_tabs);
  std::shared_lock lock(app_->tabs().mu);
  for (const auto& [id, tab] : app_->tabs().tabs) {
    // The equality checks both directions: each tab of the returning account has its controller
    // again, and the second account's tab has lost its own.
    EXPECT_EQ(tab->Ctrl != nullptr, tab->AccountKey == KeyOf(42)) << id;
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// The node processes running `script` (a path without regex characters but dots); neither
// the process keeper in front of each nor the shell running pgrep match.
size_t Processes(const std::string& script) {
  // Anchored at the start of the command line, so "node" has to be the program itself, with or
  // without a path. A shell or a keeper process that merely has the script among its arguments
  // starts with another word.
  const std::string pattern = "^[^ ]*node " + script;
  FILE* p = ::popen(("pgrep -f -- '" + pattern + "'").c_str(), "r");
  // A pgrep that could not be started counts as no process.
  if (!p) return 0;
  size_t n = 0;
  char line[64];
  while (std::fgets(line, sizeof line, p)) ++n;
  ::pclose(p);
  // pgrep prints one process id per line, and such a line always fits the buffer, so lines read
  // equal processes found.
  return n;
}

// Polls for up to 60 s: a server starts in the background after the build.
bool AwaitProcesses(const std::string& text, size_t want) {
  // Waits for exactly the wanted number: 1 waits for a start, 0 for the last exit. It returns at
  // the first match, so a surplus process that starts later needs a separate check.
  return vusk::testing::WaitUntil([&] { return Processes(text) == want; }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(100));
}

TEST_F(AppTabBuildTest, TabsOfOneTrustedFolderShareOneToolServer) {
  const std::string script = std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(script)) << "run scripts/install-deps.sh --tests";
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/shared");
  // A name of this test's own, so that other runs of the server do not count.
  const std::string link = root + "/everything-" + std::to_string(::getpid()) + ".js";
  // node gets the link's path on its command line, which is what Processes looks for, but resolves
  // the link before loading, so the package's own dependencies are still found beside the real
  // script.
  std::filesystem::create_symlink(script, link);
  std::ofstream(root + "/.mcp.json") << R"({"mcpServers":{"everything":{"command":"node","args":[")" << link
                                     << R"(","stdio"]}}})";
  // Trust has to come before the tabs are opened: servers from a folder's .mcp.json are started by
  // the build, and only for a trusted folder.
  ASSERT_TRUE(hook::Trust(root).ok());

  auto a = AppCall("OpenProjectTab", json::Value::array({root, "topic_a"}));
  auto b = AppCall("OpenProjectTab", json::Value::array({root, "topic_b"}));
  ASSERT_TRUE(a.ok() && b.ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(AwaitProcesses(link, 1));
  // The wait above ends as soon as one process exists. This pause gives a second one, started by
  // the other tab, time to show up before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Processes(link), 1u);

  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({(*a)["id"]})).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The first close releases only that tab's share; topic_b still uses the server, so it must
  // survive.
  EXPECT_EQ(Processes(link), 1u);
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({(*b)["id"]})).ok());
  // With the last user gone the server ends. This is polled, as the exit may take a moment after
  // CloseTab returns.
  EXPECT_TRUE(AwaitProcesses(link, 0));
}

TEST_F(AppTabBuildTest, AnUntrustedFolderStartsNoServerOnlyItsMcpJsonDefines) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/untrusted");
  const std::string marker = root + "/started";
  // The command creates the marker file the moment it starts, so even a server that was started
  // and stopped again would leave proof.
  std::ofstream(root + "/.mcp.json") << R"({"mcpServers":{"local":{"command":"sh","args":["-c","touch )" << marker
                                     << R"(; sleep 30"]}}})";
  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({root, "topic_a"})).ok());
  app_->tabs().waitForBuilds();
  // Servers start in the background after a build, so a finished build alone does not show that
  // none is coming.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Recreates the disk state of an interrupted delete: the intent is marked and the session file has
// moved, but its checkpoint folder has not. The next build for that folder has to finish the move.
TEST_F(AppTabBuildTest, TheNextBuildFinishesATrashMoveAKilledProcessLeftHalfDone) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/killed");
  const std::string dir = desktopSessionDir(root);
  std::filesystem::create_directories(dir + "/old.ckpt");
  std::ofstream(dir + "/old.jsonl") << "{}\n";
  std::ofstream(dir + "/old.ckpt/1") << "checkpoint";
  // Marked before anything is moved. The mark under the old name is what tells a later build that
  // an unfinished delete is waiting there.
  ASSERT_TRUE(sessionfile::MarkCleanupPending(dir + "/old.jsonl", "delete").ok());
  // Moves the .jsonl alone and leaves old.ckpt behind, which is the half-done state.
  ASSERT_TRUE(movePathIfExists(dir + "/old.jsonl", dir + "/.trash/old.jsonl/old.jsonl").ok());

  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({root, "topic_k"})).ok());
  app_->tabs().waitForBuilds();
  // The mark must be gone, or every later build would take up the same delete again. The
  // checkpoint now lies beside its session in the trash, together with the record describing the
  // entry.
  EXPECT_FALSE(sessionfile::IsCleanupPending(dir + "/old.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.trash/old.jsonl/old.ckpt/1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.trash/old.jsonl/.trash-meta.json"));
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

// The page's `agent:event`s, in the order the page received them.
class AppTabEventsTest : public AppTabBuildTest {
 protected:
  void SetUp() override {
    AppTabBuildTest::SetUp();
    // Subscribed once, on the App of this moment. RestartApp makes a new App and does not
    // subscribe again, so seen_ holds the events from before a restart.
    app_->events().Subscribe([this](const std::string& name, const json::Value& args) {
      if (name != "agent:event" || !args.is_object()) return;
      std::lock_guard lock(mu_);
      seen_.push_back(args);
    });
  }
  std::vector<json::Value> Seen() {
    // Events arrive on other threads. Returning a copy lets tests walk the list while more events
    // come in.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Polls for up to 60 s for an event of the tab with the kind.
  bool AwaitKind(const std::string& tab, const std::string& kind) {
    // Searches everything received so far, so an event that came before the call counts too. A
    // test expecting a second event of the same kind cannot use this.
    return vusk::testing::WaitUntil([&] {
      const std::vector<json::Value> seen = Seen();
      return std::any_of(seen.begin(), seen.end(), [&](const json::Value& e) {
        return e.value("tabId", "") == tab && e.value("kind", "") == kind;
      });
    }, 60s, 20ms);
  }
  TabPtr OpenBuilt(const std::string& root, const std::string& topic) {
    auto opened = AppCall("OpenProjectTab", json::Value::array({root, topic}));
    EXPECT_TRUE(opened.ok());
    app_->tabs().waitForBuilds();
    // Returns null when the opening failed, and a tab whose build failed has no controller, so
    // callers check both before going on.
    return opened.ok() ? app_->tabs().tabByID((*opened)["id"].get<std::string>()) : nullptr;
  }

  std::mutex mu_;
  std::vector<json::Value> seen_;
};

// Follows one turn with a tool call from the provider to the page and the telemetry file: event
// order, tab id, token figures and the file that was read.
TEST_F(AppTabEventsTest, ATurnsEventsReachThePageInOrderWithTheTabIdAndItsTelemetryIsSaved) {
  // The reply depends on the request: without a tool message in the body it asks for read_file,
  // and once the tool's result is included it gives the final answer. One turn therefore makes
  // exactly two requests.
  provider_.On("POST", "/v1/chat/completions", [](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
    if (req.body.find(R"("role":"tool")") != std::string::npos) return vusk::testing::fake::Answer("读完了。");
    return vusk::testing::fake::ToolCall("read_file", R"({"path":"brief.txt"})");
  });
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/events");
  std::ofstream(root + "/brief.txt") << "合同第一条\n";
  TabPtr tab = OpenBuilt(root, "topic_events");
  ASSERT_TRUE(tab && tab->Ctrl);
  ASSERT_TRUE(tab->Ctrl->Submit("读一下 brief.txt"));
  ASSERT_TRUE(AwaitKind(tab->ID, "turn_done"));

  std::vector<std::string> kinds;
  for (const json::Value& e : Seen()) {
    EXPECT_EQ(e.value("tabId", ""), tab->ID) << e.dump();  // the sign-in's global tab runs nothing
    kinds.push_back(e.value("kind", ""));
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "turn_started");
  EXPECT_EQ(kinds.back(), "turn_done");
  // Position of the kind's first event; a kind that never came gives kinds.size().
  auto at = [&](const std::string& kind) { return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin(); };
  EXPECT_LT(at("tool_dispatch"), at("tool_result"));
  EXPECT_LT(at("tool_result"), at("text"));
  // One usage event per request to the provider, matching the request count of 2 in the saved
  // telemetry.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "usage"), 2);

  const std::string session = tab->Ctrl->SessionPath();
  // Read from disk by session path and not from the tab, since the saved file is what a restart
  // has to work with.
  const TabTelemetrySnapshot saved = loadTelemetry(session);
  ASSERT_EQ(saved.readFiles.size(), 1u);
  EXPECT_EQ(saved.readFiles[0].path, "brief.txt");
  EXPECT_EQ(saved.usage.requestCount, 2);
  EXPECT_EQ(saved.usage.promptTokens, 200);
  EXPECT_EQ(app_->tabs().tabActivityStatus(tab), "");

  // A restart restores the figures from the sidecar into the rebuilt tab.
  RestartApp();
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  // The old App is gone, but its tab pointer is still held here for the id, which the restored tab
  // must have kept.
  TabPtr again = app_->tabs().tabByID(tab->ID);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->telemetry->snapshot(NowMs()).readFiles.size(), 1u);
}

TEST_F(AppTabEventsTest, AClosedTabsRunningWorkGoesOnAndTheReopenedSessionAdoptsIt) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/long");
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_long"}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  const std::string id = (*opened)["id"].get<std::string>();
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_TRUE(tab && tab->Ctrl);
  // Holding the controller keeps its address from being reused, so the pointer comparison below
  // can only succeed for the very same object.
  std::shared_ptr<control::SessionAPI> running = tab->Ctrl;
  const std::string marker = root + "/shell-done";
  // The sleep keeps the command running through the close and the reopening; the marker appears
  // only if it was allowed to finish.
  ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({id, "sleep 3; touch " + marker})).ok());
  (void)::vusk::testing::WaitUntil([&] { return hasActiveRuntimeWork(tab.get()); });
  ASSERT_TRUE(hasActiveRuntimeWork(tab.get()));

  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({id})).ok());
  EXPECT_EQ(Listed().size(), 1u);  // the sign-in's global tab
  {
    std::shared_lock lock(app_->tabs().mu);
    // Closing a working tab does not end its controller; it moves to detachedSessions under its
    // session path, where a later opening can find it.
    ASSERT_EQ(app_->tabs().detachedSessions.size(), 1u);
  }
  auto again = AppCall("OpenProjectTab", json::Value::array({root, "topic_long"}));
  ASSERT_TRUE(again.ok());
  app_->tabs().waitForBuilds();
  TabPtr adopted = app_->tabs().tabByID((*again)["id"].get<std::string>());
  ASSERT_NE(adopted, nullptr);
  // The same controller, not a new one on the same session file: two controllers would write one
  // session at the same time.
  EXPECT_EQ(adopted->Ctrl, running);
  {
    std::shared_lock lock(app_->tabs().mu);
    // Adoption also removes the entry, so the runtime has one owner again.
    EXPECT_TRUE(app_->tabs().detachedSessions.empty());
  }
  (void)::vusk::testing::WaitUntil([&] { return std::filesystem::exists(marker); });
  EXPECT_TRUE(std::filesystem::exists(marker));  // the work was never stopped
  // The command's result is shown in the new tab, and nothing more under the closed one.
  EXPECT_TRUE(AwaitKind(adopted->ID, "tool_result"));
  for (const json::Value& e : Seen()) {
    // The command was started under the closed tab's id, so its events must be redirected to the
    // adopting tab.
    if (e.value("kind", "") == "tool_result") EXPECT_EQ(e.value("tabId", ""), adopted->ID) << e.dump();
  }
}

TEST_F(AppTabEventsTest, SavesAskedForDuringAnAutosaveMergeIntoOneAndNoneStartsAfterTheTabQuiesced) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool hold = true;
  // Each autosave calls this hook once, so it serves as both counter and gate: a save stays under
  // way while hold is true. The wait ends after 10 s in any case, so a failing test cannot hang
  // here.
  app_->tabs().hooks().maybeAutoTitleTopic = [&](const TabPtr&) {
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return !hold; });
    return false;
  };
  auto await_runs = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  };
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  TabPtr tab = app_->tabs().activeTab();
  ASSERT_TRUE(tab && tab->Ctrl);

  // The first save is caught in the hook before the next two are asked for. Without waiting for
  // it, the requests might merge before any save had begun.
  app_->tabs().scheduleTabSnapshot(tab->ID);
  ASSERT_TRUE(await_runs(1));
  app_->tabs().scheduleTabSnapshot(tab->ID);  // two turns finish meanwhile
  app_->tabs().scheduleTabSnapshot(tab->ID);
  release();
  app_->tabs().waitForAutosaves();
  // Three requests, two runs: the one already under way may have missed the later changes, so one
  // more follows, and the two requests made meanwhile share it.
  EXPECT_EQ(runs, 2);

  {
    std::lock_guard lock(mu);
    hold = true;
  }
  app_->tabs().scheduleTabSnapshot(tab->ID);
  ASSERT_TRUE(await_runs(3));
  std::atomic<bool> quiesced{false};
  // Needs a thread of its own, because quiesceTabAutosave blocks until the held save ends and the
  // test still has to release it.
  std::thread closing([&] {
    app_->tabs().quiesceTabAutosave(tab);
    quiesced = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(quiesced.load());  // waits for the save under way
  release();
  closing.join();
  app_->tabs().scheduleTabSnapshot(tab->ID);
  app_->tabs().waitForAutosaves();
  // The request made after quiescing is dropped, so the count stays at 3. A save starting then
  // could write for a tab that is already being taken down.
  EXPECT_EQ(runs, 3);
}

TEST_F(AppTabEventsTest, AModelNoLongerConfiguredFallsBackWithANoticeInTheTab) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string id = AddTab("project", Owned("cases/model"), KeyOf(42));
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_NE(tab, nullptr);
  // Set directly on the registered tab before its build, as a tab restored with a model since
  // removed from the configuration would have it.
  tab->model = "gone/old";
  app_->tabs().startTabControllerBuild(tab);
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(tab->Ctrl) << tab->StartupErr;
  EXPECT_EQ(tab->model, "fake/m1");
  ASSERT_TRUE(AwaitKind(id, "notice"));
  // Checks each notice the tab got, so a second one with another text would fail as well.
  for (const json::Value& e : Seen()) {
    if (e.value("kind", "") != "notice") continue;
    EXPECT_EQ(e.value("text", ""), "model \"gone/old\" is no longer available; switched to fake/m1");
    EXPECT_EQ(e.value("level", ""), "warn");
  }
}

// The metadata beside a session file outranks what the tab says about itself: a tab pinning the
// session takes over scope, folder, topic and title, provided the account owns that project.
TEST_F(AppTabEventsTest, ABuildTakesTheProjectAndTopicItsPinnedSessionRecords) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  const std::string root = Owned("cases/pinned");
  const std::string session = desktopSessionDir(root) + "/pinned.jsonl";
  std::filesystem::create_directories(desktopSessionDir(root));
  std::ofstream(session) << "";
  sessionfile::BranchMeta meta;
  meta.Scope = "project";
  meta.WorkspaceRoot = root;
  meta.TopicID = "topic_pinned";
  meta.TopicTitle = "买卖合同纠纷";
  ASSERT_TRUE(sessionfile::SaveBranchMeta(session, meta, true).ok());
  // A tab saved as global that pins the project's session, as an older program left it.
  const std::string id = AddTab("global", "", KeyOf(42));
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_NE(tab, nullptr);
  // The path is the only link between the global tab and the project; the rest has to come from
  // the session's metadata.
  tab->SessionPath = session;
  app_->tabs().startTabControllerBuild(tab);
  app_->tabs().waitForBuilds();
  std::shared_lock lock(app_->tabs().mu);
  EXPECT_EQ(tab->Scope, "project");
  EXPECT_EQ(tab->WorkspaceRoot, root);
  EXPECT_EQ(tab->TopicID, "topic_pinned");
  EXPECT_EQ(tab->TopicTitle, "买卖合同纠纷");
  // Canonical on both sides, so that only the file named counts and not the spelling of its path.
  EXPECT_EQ(canonicalTabSessionPath(tab->SessionPath), canonicalTabSessionPath(session));

  // A session recording a project the account does not own leaves the tab as it was.
  const std::string stranger = MakeFolder("cases/stranger");
  // MakeFolder creates the folder without registering it for the account; Owned is the helper that
  // does that.
  const std::string foreign = desktopSessionDir(stranger) + "/f.jsonl";
  std::filesystem::create_directories(desktopSessionDir(stranger));
  std::ofstream(foreign) << "";
  meta.WorkspaceRoot = stranger;
  ASSERT_TRUE(sessionfile::SaveBranchMeta(foreign, meta, true).ok());
  // The calls below lock mu themselves, so the lock is given up here; keeping it would block the
  // test on itself.
  lock.unlock();
  TabPtr other = app_->tabs().tabByID(AddTab("global", "", KeyOf(42)));
  other->SessionPath = foreign;
  // Called directly, without a build, so that nothing but this step could have changed the tab.
  app_->tabs().reconcileTabWithPinnedSessionMeta(other);
  EXPECT_EQ(other->Scope, "global");
  EXPECT_EQ(other->SessionPath, foreign);
}

TEST_F(AppTabEventsTest, AGlobalTabWithoutATopicTakesTheFirstOneTheLegacyMigrationMade) {
  ASSERT_TRUE(SignInWithoutTabs("good").ok());
  std::vector<std::string> migrated_dirs;
  int recorders = 0;
  // Stands in for the migration and returns the same two topics for each folder, so the test can
  // tell which one a tab took and how often it was asked.
  app_->tabs().hooks().migrateLegacySessionsIntoOwnedTopics = [&](const TabPtr&, const std::string& dir) {
    migrated_dirs.push_back(dir);
    return std::vector<std::string>{"topic_legacy_1", "topic_legacy_2"};
  };
  app_->tabs().hooks().bindControllerDisplayRecorder = [&](const TabPtr&, const std::shared_ptr<control::SessionAPI>&) { ++recorders; };
  const std::string without = AddTab("global", "", KeyOf(42));
  const std::string with = AddTab("global", "", KeyOf(42));
  // This tab has a topic before its build, so the migrated ones must not replace it.
  app_->tabs().tabByID(with)->TopicID = "topic_own";
  for (const std::string& id : {without, with}) app_->tabs().startTabControllerBuild(app_->tabs().tabByID(id));
  app_->tabs().waitForBuilds();
  EXPECT_EQ(app_->tabs().tabByID(without)->TopicID, "topic_legacy_1");
  EXPECT_EQ(app_->tabs().tabByID(with)->TopicID, "topic_own");
  EXPECT_EQ(recorders, 2);
  // Two tabs with two folders each make 4 calls.
  ASSERT_EQ(migrated_dirs.size(), 4u);  // the home folder's sessions, then the controller's folder
  EXPECT_EQ(migrated_dirs[0], config::SessionDir());
  for (const auto& e : SavedTabs().tabs) {
    // The adopted topic has to be in the tabs file too, or the tab would come back without it
    // after a restart.
    if (e.id == without) EXPECT_EQ(e.topicId, "topic_legacy_1");
  }
}

// The counterpart to loading a session into an idle tab: while the tab's controller works it
// cannot be switched to another file, so it is set apart whole and the tab gets a new controller.
TEST_F(AppTabEventsTest, AnotherSessionForAWorkingTabSetsItsRuntimeApartAndBuildsANewOne) {
  provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Answer("好的。"));
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/replace");
  TabPtr tab = OpenBuilt(root, "topic_r");
  ASSERT_TRUE(tab && tab->Ctrl);
  ASSERT_TRUE(tab->Ctrl->Submit("第一条"));
  const std::string first = tab->Ctrl->SessionPath();
  (void)::vusk::testing::WaitUntil([&] { return !((tab->Ctrl->Running() || !std::filesystem::exists(first))); });
  // A copy of a finished session in the same folder: a valid session file that no tab shows. The
  // wait above makes sure there is a complete file to copy.
  const std::string other = desktopSessionDir(root) + "/other.jsonl";
  std::filesystem::copy_file(first, other);

  std::shared_ptr<control::SessionAPI> working = tab->Ctrl;
  const std::string marker = root + "/replaced-done";
  // The chat turn is over by now, so this shell command is what makes the tab count as working.
  app_->tabs().RunShellForTab(tab->ID, "sleep 2; touch " + marker);
  (void)::vusk::testing::WaitUntil([&] { return hasActiveRuntimeWork(tab.get()); });
  ASSERT_TRUE(hasActiveRuntimeWork(tab.get()));

  auto opened = AppCall("OpenTopicSession", json::Value::array({"project", root, "topic_r", other}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  // The page keeps the same tab; only the controller behind it changes.
  EXPECT_EQ((*opened)["id"], tab->ID);
  app_->tabs().waitForBuilds();
  {
    std::shared_lock lock(app_->tabs().mu);
    ASSERT_EQ(app_->tabs().detachedSessions.size(), 1u);
    const TabPtr& apart = app_->tabs().detachedSessions.begin()->second;
    // The runtime set apart gets an id derived from its session path, as the tab it left still
    // uses the original one.
    EXPECT_EQ(apart->ID, detachedRuntimeTabID(canonicalTabSessionPath(first)));
    EXPECT_EQ(apart->Ctrl, working);
    ASSERT_NE(tab->Ctrl, nullptr);
    EXPECT_NE(tab->Ctrl, working);
    EXPECT_EQ(canonicalTabSessionPath(tab->Ctrl->SessionPath()), canonicalTabSessionPath(other));
  }
  (void)::vusk::testing::WaitUntil([&] { return std::filesystem::exists(marker); });
  EXPECT_TRUE(std::filesystem::exists(marker));  // the set-apart work finished
}

TEST_F(AppTabEventsTest, NoEventOfARunningTurnReachesThePageOnceAnotherAccountSignedIn) {
  std::vector<std::string> chunks;
  // 200 chunks at 25 ms stretch the reply over about 5 s, so the other account signs in while text
  // is still arriving.
  for (int i = 0; i < 200; ++i) chunks.push_back(vusk::testing::fake::ChatContent("字"));
  chunks.push_back(vusk::testing::fake::ChatDelta("{}", "stop"));
  provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Round(chunks, 25ms));
  ASSERT_TRUE(AppSignIn("good").ok());
  TabPtr tab = OpenBuilt(Owned("cases/switch"), "topic_switch");
  ASSERT_TRUE(tab && tab->Ctrl);
  ASSERT_TRUE(tab->Ctrl->Submit("写一段"));
  ASSERT_TRUE(AwaitKind(tab->ID, "text"));

  ASSERT_TRUE(AppSignIn("other").ok());
  // Taken after the sign-in returned. Events from before the switch are legitimate; from this
  // index on, none may carry the old tab's id.
  const size_t at_switch = Seen().size();
  app_->tabs().waitForBuilds();
  std::this_thread::sleep_for(1s);  // the rest of the stream would have come by now
  const std::vector<json::Value> seen = Seen();
  for (size_t i = at_switch; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].value("tabId", ""), tab->ID) << "after the switch: " << seen[i].dump();
  }
  // Fewer text events than chunks shows that the turn was cut short, not that it had ended before
  // the switch.
  EXPECT_LT(std::count_if(seen.begin(), seen.end(), [](const json::Value& e) { return e.value("kind", "") == "text"; }),
            200);
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

// A failed call gives an empty id, so comparing it with a real one fails the check instead of
// reading a missing value.
std::string IdOf(const Result<json::Value>& meta) { return meta.ok() ? (*meta)["id"].get<std::string>() : ""; }

TEST_F(AppTabBuildTest, BlankTabsAreReusedUntilUsedAndCreatedWhenAsked) {
  provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Answer("好的。"));
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  const std::string root = Owned("cases/blank");
  const json::Value args = json::Value::array({"project", root});

  auto first = AppCall("EnsureBlankTab", args);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  app_->tabs().waitForBuilds();
  EXPECT_EQ((*first)["active"], true);
  // Nothing was sent in the tab yet, so asking again returns it and does not pile up empty tabs.
  EXPECT_EQ(IdOf(AppCall("EnsureBlankTab", args)), IdOf(first));  // still blank

  const std::string created = IdOf(AppCall("CreateBlankTab", args));
  // CreateBlankTab makes a new tab even though a blank one is open; that is its difference from
  // EnsureBlankTab.
  EXPECT_NE(created, IdOf(first));
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({created})).ok());

  // Once a message was sent the tab is no longer blank; its topic is not reused either.
  TabPtr used = app_->tabs().tabByID(IdOf(first));
  ASSERT_TRUE(used && used->Ctrl);
  ASSERT_TRUE(used->Ctrl->Submit("第一条消息"));
  // Waits for the user's message and the reply in the history, so the tab is certainly used before
  // a blank one is asked for again.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !used->Ctrl->Running() && used->Ctrl->History().size() >= 2; }));
  auto next = AppCall("EnsureBlankTab", args);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(IdOf(next), IdOf(first));
  EXPECT_NE((*next)["topicId"], (*first)["topicId"]);
  // The closed tab's blank topic, without a session and a tab, was taken up again.
  EXPECT_EQ(Listed().size(), 3u);

  // An unknown scope is the global workspace.
  auto global = AppCall("CreateBlankTab", json::Value::array({"elsewhere", ""}));
  ASSERT_TRUE(global.ok()) << global.error().Text();
  EXPECT_EQ((*global)["scope"], "global");
}

TEST_F(AppTabBuildTest, ANewBlankTabCarriesTheActiveTabsSettings) {
  ASSERT_TRUE(AppSignIn("good").ok());
  app_->tabs().waitForBuilds();
  const std::string root = Owned("cases/settings");
  {
    TabPtr active = app_->tabs().activeTab();
    ASSERT_NE(active, nullptr);
    // Tab fields are guarded by mu. The block ends before CreateBlankTab is called, since that
    // call needs the lock itself.
    std::unique_lock lock(app_->tabs().mu);
    active->tokenMode = "economy";
    active->effort = "high";
    active->goal = "起草答辩状";
  }
  auto blank = AppCall("CreateBlankTab", json::Value::array({"project", root}));
  ASSERT_TRUE(blank.ok());
  TabPtr tab = app_->tabs().tabByID(IdOf(blank));
  ASSERT_NE(tab, nullptr);
  std::shared_lock lock(app_->tabs().mu);
  EXPECT_EQ(tab->tokenMode, "economy");
  EXPECT_EQ(tab->effort, std::optional<std::string>("high"));
  EXPECT_EQ(tab->goal, "");  // the goal stays with its tab
}

// Opening a session looks first for a tab already showing it and activates that one; otherwise the
// topic's own tab is switched to the session. Either way no tab is added and no session is shown
// twice.
TEST_F(AppTabBuildTest, OpeningASessionFindsTheTabShowingItOrLoadsItIntoTheTopicsTab) {
  provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Answer("好的。"));
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/sessions");
  auto a = AppCall("OpenProjectTab", json::Value::array({root, "topic_a"}));
  auto b = AppCall("OpenProjectTab", json::Value::array({root, "topic_b"}));
  ASSERT_TRUE(a.ok() && b.ok());
  app_->tabs().waitForBuilds();
  TabPtr tab_a = app_->tabs().tabByID(IdOf(a));
  ASSERT_TRUE(tab_a && tab_a->Ctrl);
  // The session tab_a was built with; nothing has been sent in it yet, and it is still recognised
  // as shown.
  const std::string shown = tab_a->Ctrl->SessionPath();

  // The session another tab shows activates that tab, whatever topic was asked for.
  auto same = AppCall("OpenTopicSession", json::Value::array({"project", root, "topic_b", shown}));
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(IdOf(same), IdOf(a));
  EXPECT_EQ(Active(), IdOf(a));

  // Another saved session of topic_a is loaded into topic_a's tab.
  ASSERT_TRUE(tab_a->Ctrl->Submit("第一条"));
  // Waits for the turn to end and the file to exist. The copy needs the file, and only an idle tab
  // can take another session in place.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !tab_a->Ctrl->Running() && std::filesystem::exists(shown); }));
  const std::string older = desktopSessionDir(root) + "/older.jsonl";
  std::filesystem::copy_file(shown, older);
  auto rebound = AppCall("OpenTopicSession", json::Value::array({"project", root, "topic_a", older}));
  ASSERT_TRUE(rebound.ok()) << rebound.error().Text();
  EXPECT_EQ(IdOf(rebound), IdOf(a));
  // Checked without waiting for builds: an idle tab has to be on the new session by the time the
  // call returns.
  EXPECT_EQ(canonicalTabSessionPath(tab_a->Ctrl->SessionPath()), canonicalTabSessionPath(older));
  EXPECT_EQ(Listed().size(), 3u);

  // The path is a folder check as much as a lookup: the first row names a file outside the session
  // folders, the others a real session under a topic or project that cannot be opened.
  struct Refused {
    const char* name;
    json::Value args;
  } refused[] = {
      {"outside every session folder", json::Value::array({"project", root, "topic_a", "/etc/passwd"})},
      {"a global topic with no id", json::Value::array({"global", "", "", older})},
      {"a folder not owned", json::Value::array({"project", MakeFolder("cases/stranger"), "topic_a", older})},
  };
  for (const Refused& r : refused) EXPECT_FALSE(AppCall("OpenTopicSession", r.args).ok()) << r.name;
}

// These openings close the account's other tabs once the new one is in place. Tabs of other
// accounts do not count, and a refused opening must leave the existing tab alone.
TEST_F(AppTabBuildTest, TheSingleSurfaceOpeningsLeaveOneTabOfTheAccount) {
  ASSERT_TRUE(AppSignIn("good").ok());
  const std::string root = Owned("cases/single");
  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({root, "topic_1"})).ok());
  ASSERT_TRUE(AppCall("OpenGlobalTab", json::Value::array({""})).ok());
  const std::string stranger = AddTab("global", "/g", KeyOf(7));
  app_->tabs().waitForBuilds();
  ASSERT_EQ(Listed().size(), 3u);

  auto kept = AppCall("ActivateTopic", json::Value::array({"project", root, "topic_2", ""}));
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(Listed(), std::vector<std::string>{IdOf(kept)});
  EXPECT_EQ(Active(), IdOf(kept));
  {
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_TRUE(app_->tabs().tabs.contains(stranger));  // another account's tab stays
  }
  auto surface = AppCall("CreateBlankSurface", json::Value::array({"global", ""}));
  ASSERT_TRUE(surface.ok());
  EXPECT_EQ(Listed(), std::vector<std::string>{IdOf(surface)});
  EXPECT_FALSE(AppCall("ActivateTopic", json::Value::array({"project", MakeFolder("cases/no"), "t", ""})).ok());
  // The refusal has to come before any tab is closed, or the user would be left with none.
  EXPECT_EQ(Listed(), std::vector<std::string>{IdOf(surface)});  // a failed opening closes nothing

  // A topic opened without switching the view stays in the background.
  auto background = app_->tabs().openProjectTabInactive(root, "topic_5");
  ASSERT_TRUE(background.ok());
  EXPECT_EQ((*background)["active"], false);
  EXPECT_EQ(Active(), IdOf(surface));
  // Closed again so that it does not count in the listing below; the surface's tab remains, so
  // this is not the last one.
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({IdOf(background)})).ok());

  // Switching the layout to a single surface keeps the active tab.
  ASSERT_TRUE(AppCall("OpenProjectTab", json::Value::array({root, "topic_3"})).ok());
  auto active = AppCall("OpenProjectTab", json::Value::array({root, "topic_4"}));
  ASSERT_TRUE(active.ok());
  // The tab of the blank surface and the two just opened; plain openings do not apply the
  // single-surface rule themselves.
  ASSERT_EQ(Listed().size(), 3u);
  ASSERT_TRUE(app_->tabs().applySingleSurfaceTabPolicy().ok());
  EXPECT_EQ(Listed(), std::vector<std::string>{IdOf(active)});
  // Lets builds still running finish before the fixture is taken down.
  app_->tabs().waitForBuilds();
}

}  // namespace
}  // namespace vusk::desktop
