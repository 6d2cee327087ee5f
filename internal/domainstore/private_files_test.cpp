/*
 * Drives a store through its public calls while the directories, links and modes around its domain
 * file are changed on the real file system. Most tests open a store, alter the disk behind its
 * back, then check both the exact error text and what is left on disk: link targets untouched, no
 * temporary files, no file where none belongs. The texts are compared whole, so rewording a
 * message in the store breaks these tests. Changes that must land between load and publication go
 * through the SetBeforePublish hook.
 */
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/domainstore/domainstore.h"
#include "internal/domainstore/store_test_support.h"

namespace vusk::domainstore {
namespace {

namespace fs = std::filesystem;
using testing::CaseSpec;
using testing::DomainDir;
using testing::ModeOf;

using DomainPrivateFilesTest = DomainDir;

TEST_F(DomainPrivateFilesTest, LinkedDirectoryIsResolvedOnceAtOpen) {
  fs::path link = tmp_.path() / "via-link";
  fs::path other = tmp_.path() / "other";
  fs::create_directory(other);
  fs::create_directory_symlink(dir_, link);
  auto opened = Open((link / "case.json").string(), CaseSpec());
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  // Path() gives the canonical path, so "via-link/case.json" has already become the file inside
  // dir_.
  EXPECT_EQ(opened->Path(), FilePath());

  fs::remove(link);
  fs::create_directory_symlink(other, link);
  // The pinned ancestors were captured from the canonical path, so the link is not among them and
  // retargeting it neither fails the write nor diverts it to `other`.
  ASSERT_TRUE(opened->Apply({Mutation::Put("notes", "n", 1)}).ok());
  EXPECT_TRUE(fs::exists(FilePath()));
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(DomainPrivateFilesTest, MissingTailOfThePathIsKept) {
  // Components below the deepest existing directory stay as given, after that directory's links
  // are resolved; the directory must exist before the store can read.
  fs::create_directory_symlink(dir_, tmp_.path() / "l");
  auto opened = Open((tmp_.path() / "l/new/case.json").string(), CaseSpec());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Text(), "domain ancestor is unsafe: " + (dir_ / "new").string());

  tmp_.Write("plain", "x");
  // A regular file in the middle of the path makes lstat fail with ENOTDIR, which is reported as a
  // failed inspection and not as the unsafe ancestor of a missing directory.
  auto under_file = Open((tmp_.path() / "plain/sub/case.json").string(), CaseSpec());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text(), "inspect domain ancestor: lstat " +
                                           (tmp_.path() / "plain/sub").string() +
                                           ": not a directory");
}

TEST_F(DomainPrivateFilesTest, ReplacedAncestorIsNoticed) {
  struct Case {
    std::string name;
    bool as_link;
    bool grandparent;
  } cases[] = {{"dir replaced by a directory", false, false},
               {"dir replaced by a link", true, false},
               {"ancestor replaced by a link", true, true}};
  for (const auto& c : cases) {
    vusk::testing::TempDir tmp;
    fs::path top = tmp.path() / "top";
    fs::path dir = top / "d";
    fs::create_directories(dir);
    auto opened = Open((dir / "case.json").string(), CaseSpec());
    ASSERT_TRUE(opened.ok()) << c.name;
    ASSERT_TRUE(opened->Apply({Mutation::Put("notes", "n", 1)}).ok()) << c.name;

    // In the last row `top` is replaced by a link while "d" beneath it is still the same inode, so
    // only a check of the higher ancestor can notice.
    fs::path moved = c.grandparent ? top : dir;
    fs::path aside = tmp.path() / "aside";
    // Renaming instead of deleting keeps the old inode in use, so the new directory cannot be
    // given the same number and pass for the pinned one.
    fs::rename(moved, aside);
    if (c.as_link) {
      fs::create_directory_symlink(aside, moved);  // same content, reached through a link
    } else {
      fs::create_directory(moved);
    }
    auto snap = opened->Snapshot();
    ASSERT_FALSE(snap.ok()) << c.name;
    EXPECT_EQ(snap.error().Text(), "domain ancestor changed: " + moved.string()) << c.name;
    auto rev = opened->Apply({Mutation::Put("notes", "n", 2)});
    ASSERT_FALSE(rev.ok()) << c.name;
    EXPECT_EQ(rev.error().Text(), "domain ancestor changed: " + moved.string()) << c.name;
  }
}

TEST_F(DomainPrivateFilesTest, LinkAtTheDomainFileIsRefused) {
  Store store = OpenStore();
  fs::path victim = tmp_.Write("victim.json", "secret");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, FilePath());
  auto snap = store.Snapshot();
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().Text(), "domain \"legal_case\" medium is not a regular file");
  // Apply loads the file under the lock before it changes anything, so the refusal comes from that
  // read and carries no "publish domain" prefix.
  auto rev = store.Apply({Mutation::Put("notes", "n", 1)});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Text(), "domain \"legal_case\" medium is not a regular file");
  EXPECT_EQ(vusk::testing::ReadFile(victim), "secret");
  // Reading sets the domain file to 0600; a mode still at 0644 shows that this chmod did not reach
  // the link's target.
  EXPECT_EQ(ModeOf(victim), 0644u);
}

TEST_F(DomainPrivateFilesTest, LinkPlantedJustBeforePublishingIsRefused) {
  Store store = OpenStore();
  fs::path victim = tmp_.Write("victim.json", "secret");
  // The hook runs after the load found no file and after the preparatory checks, so the link can
  // only be met by the publication step itself.
  store.SetBeforePublish([&] { fs::create_symlink(victim, FilePath()); });
  auto rev = store.Apply({Mutation::Put("notes", "n", 1)});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Text(), "publish domain \"legal_case\": domain target is not a regular file");
  // The published code is attached only when the new file is already in place; without it the
  // caller knows that revision 1 was not stored.
  EXPECT_FALSE(rev.error().Has(kPublishedCode));
  EXPECT_EQ(vusk::testing::ReadFile(victim), "secret");
  EXPECT_TRUE(fs::is_symlink(FilePath()));
  EXPECT_EQ(testing::TempFilesIn(dir_), 0);
}

TEST_F(DomainPrivateFilesTest, DirectorySwappedJustBeforePublishingIsRefused) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", 1)}).ok());
  fs::path aside = tmp_.path() / "aside";
  // The swap keeps the path but changes the directory's identity, which publication compares with
  // the one captured at Open.
  store.SetBeforePublish([&] {
    fs::rename(dir_, aside);
    fs::create_directory(dir_);
  });
  auto rev = store.Apply({Mutation::Put("notes", "n", 2)});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.error().Text(), "publish domain \"legal_case\": domain parent changed before publish");
  EXPECT_TRUE(fs::is_empty(dir_)) << "nothing may be written into the impostor directory";
  // The original directory, now called "aside", must still hold revision 1, as the second change
  // was refused.
  EXPECT_NE(vusk::testing::ReadFile(aside / "case.json").find("\"revision\": 1,"),
            std::string::npos);
  EXPECT_EQ(testing::TempFilesIn(aside), 0);
}

TEST_F(DomainPrivateFilesTest, LinkAtTheLockFileIsRefused) {
  Store store = OpenStore();
  fs::path victim = tmp_.Write("victim.lock", "keep");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, FilePath() + ".lock");
  // Both writing calls take the lock before they load. The expected revision 0 matches a missing
  // file, so the second call could not fail with a revision conflict instead.
  for (int i = 0; i < 2; ++i) {
    auto rev = i == 0 ? store.Apply({Mutation::Put("notes", "n", 1)})
                      : store.ApplyIfRevision(0, {Mutation::Put("notes", "n", 1)});
    ASSERT_FALSE(rev.ok());
    EXPECT_EQ(rev.error().Text(), "domain mutation lock is not a regular file");
  }
  EXPECT_EQ(vusk::testing::ReadFile(victim), "keep");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_FALSE(fs::exists(FilePath()));
}

TEST_F(DomainPrivateFilesTest, ModesAreTightenedOnUse) {
  Store store = OpenStore();
  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", 1)}).ok());
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(FilePath().c_str(), 0644), 0);
  ASSERT_EQ(::chmod((FilePath() + ".lock").c_str(), 0666), 0);

  // The chmod to 0600 is part of fetching the bytes and precedes the comparison with the cached
  // ones, so even an unchanged file is tightened.
  ASSERT_TRUE(store.Snapshot().ok());
  EXPECT_EQ(ModeOf(FilePath()), 0600u) << "a read secures the file";
  EXPECT_EQ(ModeOf(dir_), 0755u) << "a read leaves the directory alone";

  ASSERT_TRUE(store.Apply({Mutation::Put("notes", "n", 2)}).ok());
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(FilePath()), 0600u);
  EXPECT_EQ(ModeOf(FilePath() + ".lock"), 0600u);
  EXPECT_EQ(testing::TempFilesIn(dir_), 0);
}

TEST_F(DomainPrivateFilesTest, DomainFileThatIsADirectoryIsRefused) {
  // Open accepts a missing file but loads whatever stands at the path, so the refusal comes at
  // Open and not at the first Snapshot.
  fs::create_directory(dir_ / "case.json");
  auto opened = Open(FilePath(), CaseSpec());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Text(), "domain \"legal_case\" medium is not a regular file");
}

}  // namespace
}  // namespace vusk::domainstore
