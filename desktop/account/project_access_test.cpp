/*
 * Exercises the two-step ownership check against a real registry file and real folders:
 * requireOwnedProject captures an access record, something changes, and revalidateOwnedProject
 * must tell whether the record still holds. Further tests claim projects, read the account's own
 * view of the registry, and compare the stored bytes after a change that failed. They all work on
 * the fixture's session, registry file and home folder, so each signs in before it registers or
 * claims a project. An empty argument to SignIn serves as signing out.
 */
#include "desktop/account/project_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "desktop/account/account_test_support.h"
#include "desktop/account/project_order.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class OwnedProjectTest : public AccountFixture {};

// What happens between the first and the second check decides the second.
TEST_F(OwnedProjectTest, SecondCheckCatchesWhatChangedInBetween) {
  struct Case {
    const char* name;
    std::function<void(OwnedProjectTest&, const std::string& root)> between;
    // True only for the case that changes nothing.
    bool passes;
  } cases[] = {
      {"nothing", [](OwnedProjectTest&, const std::string&) {}, true},
      {"moved and linked back",
       [](OwnedProjectTest&, const std::string& root) {
         // The same folder is still reached through the old path, so a check that followed links
         // would see nothing new. The refusal has to come from the root itself being a link.
         ASSERT_EQ(std::system(("mv '" + root + "' '" + root + "2' && ln -s '" + root + "2' '" + root + "'").c_str()), 0);
       },
       false},
      {"re-created at the same path",
       [](OwnedProjectTest&, const std::string& root) {
         // The old folder is kept elsewhere, so the new one cannot reuse its inode number.
         fs::rename(root, root + "-old");
         fs::create_directories(root);
       },
       false},
      {"deleted and re-created",
       [](OwnedProjectTest&, const std::string& root) {
         // The old folder is really gone here, so the filesystem may give its inode number to the
         // new one. The expected refusal therefore cannot rest on that number alone.
         fs::remove_all(root);
         fs::create_directories(root);
       },
       false},
      {"signed out and in again",
       [](OwnedProjectTest& t, const std::string&) {
         // The same account ends up signed in, so its key matches again. What no longer matches is
         // the sign-in generation captured by the first check.
         ASSERT_TRUE(t.SignIn("").ok());
         ASSERT_TRUE(t.SignIn("good").ok());
       },
       false},
      {"case id given",
       [](OwnedProjectTest&, const std::string& root) {
         ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                       // Root, owner and folder stay the same; only the case id differs from the
                       // captured one.
                       f.projects[0].caseId = "case-00000000000000000000000000000009";
                       return Ok();
                     }).ok());
       },
       false},
      {"hidden",
       [](OwnedProjectTest&, const std::string&) {
         ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                       // The entry keeps its owner and folder, but a hidden project does not count
                       // as available.
                       f.projects[0].hidden = true;
                       return Ok();
                     }).ok());
       },
       false},
      {"another account",
       [](OwnedProjectTest& t, const std::string&) { ASSERT_TRUE(t.SignIn("other").ok()); },
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case, because an earlier one may have left another account signed in.
    ASSERT_TRUE(SignIn("good").ok());
    // Starting without a registry makes the project registered below the only entry, which is what
    // the cases mean by projects[0].
    fs::remove(RegistryPath());
    // Each case needs its own folder, since earlier ones leave links and renamed folders behind.
    // The second case, for instance, moves case1 to case12, a name that the indices 0 to 7 never
    // produce.
    const std::string root = MakeFolder("cases/case" + std::to_string(i++));
    ASSERT_TRUE(RegisterOwned(root).ok());
    auto access = requireOwnedProject(account_->session, root);
    ASSERT_TRUE(access.ok()) << access.error().Text();
    EXPECT_EQ(access->Root, root);
    c.between(*this, root);
    Status second = revalidateOwnedProject(account_->session, *access);
    EXPECT_EQ(second.ok(), c.passes) << (second.ok() ? "" : second.error().Text());
    if (!second.ok()) {
      // Whatever changed in between, the caller gets this one message and not the cause.
      EXPECT_EQ(second.error().Text(), "本机案件当前不可用");
    }
  }
}

TEST_F(OwnedProjectTest, FirstCheckFindsTheEntryNotThePathGiven) {
  ASSERT_TRUE(SignIn("good").ok());
  const std::string root = MakeFolder("cases/a");
  ASSERT_TRUE(RegisterOwned(root).ok());
  // Neither the link nor the trailing slash used below matches the stored root as text. The entry
  // is found through the folder they lead to, and the access reports the entry's own root.
  fs::create_symlink(root, home_->root() + "/alias");
  auto via_link = requireOwnedProject(account_->session, home_->root() + "/alias/");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->Root, root);
  // Another folder, and the entry's root replaced by a link to the same folder.
  EXPECT_FALSE(requireOwnedProject(account_->session, MakeFolder("cases/b")).ok());
  fs::rename(root, root + "-real");
  fs::create_symlink(root + "-real", root);
  // A link may lead to an entry's folder, as the alias did, but may not stand at the entry's own
  // path.
  EXPECT_FALSE(requireOwnedProject(account_->session, root).ok());
  EXPECT_FALSE(requireOwnedProject(account_->session, "").ok());
  ASSERT_TRUE(SignIn("").ok());
  EXPECT_FALSE(requireOwnedProject(account_->session, root + "-real").ok());
}

TEST_F(OwnedProjectTest, ClaimsAndTheAccountsView) {
  ASSERT_TRUE(SignIn("good").ok());
  const auto me = *account_->session.authenticatedAccountStorageSnapshot();
  const std::string mine = MakeFolder("cases/mine"), theirs = MakeFolder("cases/theirs"), gone = MakeFolder("cases/gone");
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                f.projectOwnershipVersion = 1;
                // One entry belongs to another account, one to nobody, and one to this account but
                // hidden.
                f.projects = {{.root = theirs, .ownerAccountKey = KeyOf(7)},
                              {.root = mine},
                              {.root = gone, .ownerAccountKey = me.key, .hidden = true}};
                f.pinnedProjects = {theirs, gone};
                f.sidebarOrder = {theirs, "__global__"};
                return Ok();
              }).ok());
  const std::string before = ReadRegistry();
  EXPECT_FALSE(claimFreshProjectOwnership(account_->session, theirs, "", "", me.key, me.generation).ok());
  EXPECT_EQ(ReadRegistry(), before);
  // The trailing slash and the padded title are normalised, so the claim takes over the ownerless
  // entry.
  ASSERT_TRUE(claimFreshProjectOwnership(account_->session, mine + "/", "case-00000000000000000000000000000001", " 甲案 ",
                                         me.key, me.generation)
                  .ok());
  auto view = *ownedProjectRegistrySnapshot(account_->session);
  // Only the claimed project shows: one of the others is foreign and the other is hidden. Both
  // pins name those two, so the pinned list below is empty, while the global marker stays because
  // it belongs to no account.
  ASSERT_EQ(view.registry.projects.size(), 1u);
  EXPECT_EQ(view.registry.projects[0].root, mine);
  EXPECT_EQ(view.registry.projects[0].title, "甲案");
  EXPECT_TRUE(view.registry.pinnedProjects.empty());
  EXPECT_EQ(view.registry.sidebarOrder, (std::vector<std::string>{"__global__"}));
  // A hidden entry of the account comes back by claiming it.
  ASSERT_TRUE(claimFreshProjectOwnership(account_->session, gone, "", "", me.key, me.generation).ok());
  EXPECT_EQ(ownedProjectRegistrySnapshot(account_->session)->registry.projects.size(), 2u);
  // A stale generation claims nothing.
  EXPECT_FALSE(claimFreshProjectOwnership(account_->session, mine, "", "", me.key, me.generation + 1).ok());
  // The project tab carries an empty key and passes, while the foreign one carries this account's
  // key and fails. For project tabs the owner in the registry decides, not the key in the tab.
  TabAccessView project{"project", mine, ""}, global{"global", "/g", me.key}, foreign{"project", theirs, me.key};
  const desktopProjectFile registry = *loadProjectsFileStrict();
  EXPECT_TRUE(tabAccessibleInProjectRegistry(&project, me.key, registry));
  EXPECT_TRUE(tabAccessibleInProjectRegistry(&global, me.key, registry));
  EXPECT_FALSE(tabAccessibleInProjectRegistry(&foreign, me.key, registry));
  EXPECT_FALSE(tabAccessibleInProjectRegistry(&global, "", registry));
  EXPECT_FALSE(tabAccessibleInProjectRegistry(nullptr, me.key, registry));
}

TEST_F(OwnedProjectTest, AFailedChangeLeavesTheFileAsItWas) {
  ASSERT_TRUE(SignIn("good").ok());
  const std::string root = MakeFolder("cases/a");
  ASSERT_TRUE(RegisterOwned(root).ok());
  const std::string before = ReadRegistry();
  Status st = mutateOwnedProject(account_->session, root, [](desktopProject& e, desktopProjectFile&) -> Status {
    // The title is changed before the error is returned, so saving the edited data despite the
    // failure would show in the byte comparison.
    e.title = "changed";
    return Error::New("the change's own failure");
  });
  EXPECT_EQ(st.error().Text(), "the change's own failure");
  EXPECT_EQ(ReadRegistry(), before);
  auto snap = *account_->session.authenticatedAccountStorageSnapshot();
  auto access = *requireOwnedProject(account_->session, root);
  EXPECT_TRUE(revalidateOwnedProjectIdentity(root, snap.key, snap.generation, access.CaseID, access.rootInfo).ok());
  // Folder and case id are right, but no entry of this root belongs to the other key.
  EXPECT_FALSE(revalidateOwnedProjectIdentity(root, KeyOf(7), snap.generation, access.CaseID, access.rootInfo).ok());
  EXPECT_TRUE(account_->session.withOwnedProjectGeneration(snap.generation, [] { return Ok(); }).ok());
  ASSERT_TRUE(SignIn("").ok());
  ASSERT_TRUE(SignIn("good").ok());
  // Signing in again, even to the same account, makes the earlier generation stale.
  EXPECT_FALSE(account_->session.withOwnedProjectGeneration(snap.generation, [] { return Ok(); }).ok());
}

}  // namespace
}  // namespace vusk::desktop
