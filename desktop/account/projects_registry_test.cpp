/*
 * Puts registries on disk or in memory and checks what the loader, the savers and the helper
 * functions make of them. File tests run inside a fixture's desktop folder: WriteFile lays down
 * raw bytes, or an update saves them, and the tests then look at the error code, the decoded
 * registry or the bytes left behind. Normalisation and folder comparison are called directly,
 * without the registry file. Refusals are proved by comparing the file with a copy, which has to
 * be taken again after each accepted change. The concurrent test opens its pinned registry before
 * starting two writers and a reader, and checks the final contents once all have been joined.
 */
#include "desktop/account/projects_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/account/account_test_support.h"
#include "desktop/account/project_access.h"
#include "desktop/account/projects_pinned.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
// The prefix and exactly 64 hex digits make a valid account key; a short one such as acct_short is
// refused in the fixtures below.
const std::string kKeyA = "acct_" + std::string(64, 'a');
const std::string kKeyB = "acct_" + std::string(64, 'B');  // either hex case is valid in the file

// Success gives "ok", so that one expected string per case covers both accepted and refused files.
std::string Code(const Result<desktopProjectFile>& r) { return r.ok() ? "ok" : r.error().FirstCode(); }

class RegistryTest : public AccountFixture {
 protected:
  // Writes the bytes as they are, without the checks of a save, so a test can set up files that a
  // save would refuse. The temporary stream closes at the end of its statement, so the next load
  // sees the whole content.
  void WriteFile(const std::string& bytes) {
    fs::create_directories(desktop_dir_);
    std::ofstream(RegistryPath(), std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(RegistryTest, FixturesGiveTheirCodes) {
  const std::string dir = MakeFolder("cases/a");
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  const std::string owned = R"({"root":")" + dir + R"(","ownerAccountKey":")" + kKeyA + R"("})";
  // Builds a registry with n empty global accounts, for the cases on both sides of the limit of
  // 128.
  auto accounts = [](int n) {
    std::string s = R"({"globalAccountsVersion":1,"globalAccounts":{)";
    for (int i = 0; i < n; ++i) {
      char hex[65];
      // Padding to 64 digits makes each key valid and distinct: 10 becomes 63 zeros and an a. The
      // buffer's 65th byte is for the terminator.
      std::snprintf(hex, sizeof hex, "%064x", i);
      s += std::string(i ? "," : "") + "\"acct_" + hex + "\":{}";
    }
    return s + R"(},"projects":null})";
  };
  // Neighbouring cases differ in one respect, which pins down the cause. The same owned project is
  // refused without projectOwnershipVersion 1 and accepted with it. Two spellings of one folder,
  // with and without a trailing slash, clash when their case ids differ, but pass when one of them
  // has no case id.
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {R"({"projects":null})", "ok"},
      {"null", "invalid_json"},
      {"[]", "invalid_json"},
      {R"({"projects":[)", "invalid_json"},
      {R"({"projects":null} x)", "invalid_json"},
      {R"({"projects":3})", "invalid_structure"},
      {R"({"title":"x"})", "invalid_structure"},
      {R"({"projects":[{"root":"  "}]})", "invalid_structure"},
      {R"({"projects":[{"root":"/x","hidden":"yes"}]})", "invalid_structure"},
      {R"({"version":2,"projects":null})", "unsupported_version"},
      {R"({"version":1,"projects":null})", "ok"},
      {R"({"projectOwnershipVersion":2,"projects":null})", "unsupported_project_ownership_version"},
      {R"({"projectOwnershipVersion":-1,"projects":null})", "unsupported_project_ownership_version"},
      {R"({"projects":[)" + owned + "]}", "invalid_project_owner"},
      {R"({"projectOwnershipVersion":1,"projects":[)" + owned + "]}", "ok"},
      {R"({"projectOwnershipVersion":1,"projects":[{"root":"/x","ownerAccountKey":")" + kKeyB + R"("}]})", "ok"},
      {R"({"projectOwnershipVersion":1,"projects":[{"root":"/x","ownerAccountKey":"acct_short"}]})",
       "invalid_project_owner"},
      {R"({"projects":[{"root":"/x","hidden":true}]})", "invalid_project_owner"},
      {R"({"projectOwnershipVersion":1,"projects":[)" + owned + R"(,{"root":")" + dir + R"(/"}]})",
       "ambiguous_project_owner"},
      {R"({"projects":[{"root":")" + dir + R"(","caseId":"case-1"},{"root":")" + dir + R"(/","caseId":"case-2"}]})",
       "ambiguous_case_identity"},
      {R"({"projects":[{"root":")" + dir + R"(","caseId":"case-1"},{"root":")" + dir + R"(/"}]})", "ok"},
      {R"({"globalTopics":["t1"],"globalAccountsVersion":1,"globalAccounts":{")" + kKeyA +
           R"(":{"topics":["t1"]}},"projects":null})",
       "invalid_global_accounts"},
      {R"({"globalTopics":[")" + std::string(257, 't') + R"("],"projects":null})", "invalid_global_accounts"},
      {R"({"globalTopics":["a\tb"],"projects":null})", "invalid_global_accounts"},
      {R"({"globalTopics":[" t"],"projects":null})", "invalid_global_accounts"},
      {R"({"globalAccountsVersion":2,"projects":null})", "unsupported_global_accounts_version"},
      {accounts(128), "ok"},
      {accounts(129), "invalid_global_accounts"},
  };
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    // The message is cut to 120 bytes because the account cases run to thousands of characters.
    EXPECT_EQ(Code(loadProjectsFileStrict()), c.want) << c.bytes.substr(0, 120);
  }
}

TEST_F(RegistryTest, SizeLimitAndLinks) {
  const std::string head = R"({"projects":null,"globalTitle":")";
  const std::string tail = "\"}";
  // Fills the title until the file is exactly at the limit: 32 bytes of head and 2 of tail leave
  // 2097118 for the padding.
  const std::string exact = head + std::string(kMaxDesktopProjectsFileBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), 2097152u);
  WriteFile(exact);
  EXPECT_EQ(Code(loadProjectsFileStrict()), "ok");
  // One byte over the limit and still valid JSON, so the size alone is the reason for the refusal.
  WriteFile(head + std::string(kMaxDesktopProjectsFileBytes + 1 - head.size() - tail.size(), 'x') + tail);
  EXPECT_EQ(Code(loadProjectsFileStrict()), "safety_limit");
  // The file as a link, then the folder as a link.
  WriteFile(R"({"projects":null})");
  // The link's target stays a valid registry, so the refusal comes from the link and not from the
  // content.
  fs::rename(RegistryPath(), desktop_dir_ + "/real.json");
  fs::create_symlink(desktop_dir_ + "/real.json", RegistryPath());
  EXPECT_EQ(Code(loadProjectsFileStrict()), "unsafe_medium");
  fs::remove(RegistryPath());
  // The regular file goes back first, so that the folder is the only link in the second check.
  fs::rename(desktop_dir_ + "/real.json", RegistryPath());
  fs::rename(desktop_dir_, desktop_dir_ + "-real");
  fs::create_symlink(desktop_dir_ + "-real", desktop_dir_);
  EXPECT_EQ(Code(loadProjectsFileStrict()), "unsafe_medium");
  // Removes the link and not the folder it points to, which leaves nothing at the registry's
  // folder path.
  fs::remove(desktop_dir_);
  EXPECT_EQ(Code(loadProjectsFileStrict()), "ok");  // no folder: the empty registry
}

TEST(RegistryNormalisation, CanonicalForm) {
  // These folders need not exist, since normalising a root cleans the path without resolving
  // links.
  desktopProjectFile in;
  in.globalColor = " RED ";
  // Expected to shrink to one entry: /nowhere names no project, and /p/a/ cleans to the /p/a
  // already listed.
  in.pinnedProjects = {"/p/a", "/nowhere", "/p/a/"};
  // The global marker survives although it is no project root; /gone and the repeated /p/b are
  // dropped.
  in.sidebarOrder = {"/p/b", "__global__", "/gone", "/p/b"};
  // The first and third entries share a root once cleaned, so they merge at the first one's place.
  // Title and colour come from the first, the case id from the third, and the topics join as t1,
  // t2 after trimming and removing blanks and repeats. The main topic t9 is in neither list and
  // comes out empty.
  in.projects = {{.root = "/p/a", .title = " A ", .color = "Teal ", .mainTopicId = "t9", .topics = {" t1", "t1", ""}},
                 {.root = "/p/b", .color = "beige"},
                 {.root = "/p/a/", .caseId = "case-x", .topics = {"t2"}}};
  desktopProjectFile out = normalizeProjectsFile(in);
  EXPECT_EQ(out.globalColor, "red");
  ASSERT_EQ(out.projects.size(), 2u);
  EXPECT_EQ(out.projects[0].title, "A");
  EXPECT_EQ(out.projects[0].color, "teal");
  EXPECT_EQ(out.projects[0].caseId, "case-x");
  EXPECT_EQ(out.projects[0].mainTopicId, "");
  EXPECT_EQ(out.projects[0].topics, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(out.projects[1].color, "");
  EXPECT_EQ(out.pinnedProjects, (std::vector<std::string>{"/p/a"}));
  EXPECT_EQ(out.sidebarOrder, (std::vector<std::string>{"/p/b", "__global__"}));
  const std::string bytes = *encodeProjectsFile(out);
  // Project /p/b has no topics, yet its list is written as an empty array. The opening quote in
  // the search keeps globalTopics from matching.
  EXPECT_NE(bytes.find("\"topics\": []"), std::string::npos) << bytes;
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(prependUniqueString({"b", "a", "b"}, " a "), (std::vector<std::string>{"a", "b"}));
  // Even when the value is absent, the list that comes back is trimmed and free of repeats.
  EXPECT_EQ(removeString({"a", " b", "a"}, "x"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(containsDesktopString({" a "}, "a "));
  EXPECT_FALSE(containsDesktopString({"a"}, " "));
}

TEST(RegistryFolders, SameCaseProfileRoot) {
  vusk::testing::TempDir dir;
  const std::string real = (dir / "case").string();
  fs::create_directories(real);
  fs::create_symlink(real, dir / "link");
  EXPECT_TRUE(sameCaseProfileRoot(real, (dir / "link").string()));
  EXPECT_TRUE(sameCaseProfileRoot(real, real + "/"));
  EXPECT_TRUE(sameCaseProfileRoot(" " + real, real + "/./"));
  // Two blank paths are equal as text but name no folder, so entries without a root do not match
  // each other.
  EXPECT_FALSE(sameCaseProfileRoot("", ""));
  EXPECT_FALSE(sameCaseProfileRoot(real, (dir / "other").string()));
}

// A change the strict loader would refuse is refused, and the file keeps its bytes.
TEST_F(RegistryTest, RefusedChangesLeaveTheFileByteIdentical) {
  ASSERT_TRUE(SignIn("good").ok());
  const std::string dir = MakeFolder("cases/a");
  ASSERT_TRUE(RegisterOwned(dir, "case-00000000000000000000000000000001").ok());
  const std::string saved = home_->root() + "/saved.json";
  fs::copy_file(RegistryPath(), saved);
  // cmp exits with 0 only when both files are byte-identical, so a difference or a missing file
  // fails the check.
  const std::string cmp = "cmp -s '" + saved + "' '" + RegistryPath() + "'";
  // Another entry for the same folder with another case id: ambiguous.
  EXPECT_EQ(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
              // The trailing slash makes the root differ as text while naming the stored folder,
              // so comparing plain strings would miss the clash.
              f.projects.push_back({.root = dir + "/", .caseId = "case-2", .ownerAccountKey = KeyOf(42)});
              return Ok();
            }).error().Text(),
            "本机案件当前不可用");
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  // A lenient edit cannot take an owned project from its owner, nor drop it.
  EXPECT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> Status {
                 f.projects[0].ownerAccountKey = kKeyA;
                 return Ok();
               }).ok());
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  ASSERT_TRUE(updateProjectsFile([&](desktopProjectFile& f) -> Status {
                // The edit is accepted, but the stored ownership is merged back before saving: the
                // owned project returns while the new title is kept.
                f.projects.clear();
                f.globalTitle = "案件";
                return Ok();
              }).ok());
  auto back = *loadProjectsFileStrict();
  ASSERT_EQ(back.projects.size(), 1u);
  EXPECT_EQ(back.projects[0].ownerAccountKey, KeyOf(42));
  EXPECT_EQ(back.globalTitle, "案件");
  // A global topic list the strict loader refuses is never written.
  fs::copy_file(RegistryPath(), saved, fs::copy_options::overwrite_existing);
  EXPECT_FALSE(updateProjectsFile([&](desktopProjectFile& f) -> Status {
                 // The hex escape ends before the i, which is no hex digit, so the topic id
                 // contains a control character.
                 f.globalTopics = {"bad\x01id"};
                 return Ok();
               }).ok());
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  // A damaged registry is never saved over.
  WriteFile("{damaged");
  fs::copy_file(RegistryPath(), saved, fs::copy_options::overwrite_existing);
  // The strict load under the lock fails first, so there is no registry for the change to be
  // applied to.
  EXPECT_FALSE(updateProjectsFile([](desktopProjectFile& f) -> Status {
                 f.globalTitle = "x";
                 return Ok();
               }).ok());
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(desktop_dir_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Lenient global-topic edits and strict claims running together lose nothing, and strict
// readers beside them (the ownership checks of every case operation) never see a file that
// a writer is replacing as an unsafe one.
TEST_F(RegistryTest, ConcurrentLenientAndStrictWritersLoseNothing) {
  ASSERT_TRUE(SignIn("good").ok());
  const auto snap = *account_->session.authenticatedAccountStorageSnapshot();
  constexpr int kRounds = 200;
  std::vector<std::string> roots;
  // Made before the threads start, so that roots is only read while they run.
  for (int i = 0; i < kRounds; ++i) roots.push_back(MakeFolder("cases/c" + std::to_string(i)));
  std::atomic<int> failures{0};
  // Changes nothing but goes through a save, so the registry folder is in place for the pinned
  // registry to open.
  ASSERT_TRUE(updateProjectsFile([](desktopProjectFile&) { return Ok(); }).ok());
  auto pinned = openPinnedDesktopProjectRegistry();
  ASSERT_TRUE(pinned.ok());
  std::thread lenient([&] {
    for (int i = 0; i < kRounds; ++i) {
      Status st = updateProjectsFile([&](desktopProjectFile& f) -> Status {
        // Each round adds a distinct topic, so an edit based on an outdated registry would show up
        // as a final count below 200.
        f.globalTopics.push_back("topic_" + std::to_string(i));
        return Ok();
      });
      if (!st.ok()) ++failures;
    }
  });
  std::thread strict([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Adding and claiming are two separate changes, so a lenient edit can land between them and
      // must keep the project as well as any owner already recorded.
      Status added = mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
        f.projects.push_back({.root = roots[i]});
        return Ok();
      });
      Status claimed = claimFreshProjectOwnership(account_->session, roots[i], "", "", snap.key, snap.generation);
      if (!added.ok() || !claimed.ok()) ++failures;
    }
  });
  std::atomic<bool> writing{true};
  std::atomic<int> refused_reads{0};
  std::thread reader([&] {
    while (writing) {
      if (!loadProjectsFileStrict().ok()) ++refused_reads;
      if (!loadPinnedDesktopProjectsFile(*pinned).ok()) ++refused_reads;
    }
  });
  // The writers are joined before the flag is cleared, so the reader keeps loading until the last
  // save. It is joined in turn before the counters are read.
  lenient.join();
  strict.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(refused_reads.load(), 0);
  auto f = *loadProjectsFileStrict();
  EXPECT_EQ(f.globalTopics.size(), static_cast<size_t>(kRounds));
  ASSERT_EQ(f.projects.size(), static_cast<size_t>(kRounds));
  for (const desktopProject& p : f.projects) EXPECT_EQ(p.ownerAccountKey, snap.key);
  // The file began without owners; recording them needs version 1, as the strict loader refuses an
  // owner under version 0.
  EXPECT_EQ(f.projectOwnershipVersion, 1);
}

TEST_F(RegistryTest, PinnedRegistryStaysInTheFolderItOpened) {
  EXPECT_EQ(openPinnedDesktopProjectRegistry().error().Text(), "本机案件当前不可用");  // never created
  fs::create_directories(desktop_dir_);
  WriteFile(R"({"globalTitle":"old","projects":null})");
  auto pinned = openPinnedDesktopProjectRegistry();
  ASSERT_TRUE(pinned.ok());
  desktopProjectFile f = *loadPinnedDesktopProjectsFile(*pinned);
  EXPECT_EQ(f.globalTitle, "old");
  f.globalTitle = "new";
  ASSERT_TRUE(savePinnedDesktopProjectsFile(*pinned, f).ok());
  // Reading back by path shows that the pinned save reached the folder which the path still names.
  EXPECT_EQ(loadProjectsFile().globalTitle, "new");
  for (const auto& entry : fs::directory_iterator(desktop_dir_)) {
    // Searching backwards from position 0 tests for a prefix; no temporary file may remain after
    // the save.
    EXPECT_NE(entry.path().filename().string().rfind(".desktop-projects.json.tmp-", 0), 0u);
  }
  // A hidden project without owner is refused before anything is written.
  desktopProjectFile hidden = f;
  hidden.projects.push_back({.root = "/x", .hidden = true});
  EXPECT_FALSE(savePinnedDesktopProjectsFile(*pinned, hidden).ok());
  // The folder replaced by another of the same name: the save fails, the new folder untouched.
  fs::rename(desktop_dir_, desktop_dir_ + "-moved");
  // The pinned registry still refers to the moved folder, while the path now names a new, empty
  // one.
  fs::create_directories(desktop_dir_);
  EXPECT_EQ(savePinnedDesktopProjectsFile(*pinned, f).error().Text(), "本机案件当前不可用");
  EXPECT_TRUE(fs::is_empty(desktop_dir_));
  // Reading is refused as well, although the moved folder still holds the registry.
  EXPECT_FALSE(loadPinnedDesktopProjectsFile(*pinned).ok());
  pinned->close();
  EXPECT_FALSE(pinned->validateCurrentPath().ok());
}

}  // namespace
}  // namespace vusk::desktop
