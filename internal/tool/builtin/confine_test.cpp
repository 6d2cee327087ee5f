/*
 * Checks path confinement on a real directory tree built anew for each test: a root "w" and a
 * sibling "outside" that writes must not reach. Links between the two, whole, dangling or looping,
 * are made inside the tests to try each way a path can lead out. Refusals are checked for their
 * text, and several tests also look at the disk to make sure nothing was created.
 */
#include "internal/tool/builtin/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/filecas/filecas.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front, because the temporary directory may itself lie behind a link; expected
    // paths built from base_ would then differ from the real ones returned.
    base_ = *realPath(tmp_.path().string());
    w_ = base_ + "/w";
    fs::create_directories(w_);
    fs::create_directories(base_ + "/outside");
    roots_ = {w_};
  }
  // Names w_ as the only root, so it fits only checks made against roots_. The target is quoted as
  // the caller gave it, not in its resolved form.
  std::string Outside(std::string_view target) const {
    return "path " + Quote(target) + " is outside the writable roots (writes are confined to " +
           w_ +
           "); write inside the workspace or a configured allow_write root, or widen [sandbox] "
           "workspace_root / allow_write in vusk.toml";
  }

  vusk::testing::TempDir tmp_;
  std::string base_, w_;
  std::vector<std::string> roots_;
};

TEST(ConfineWithin, LexicalContainment) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  // "/w2" shares its first characters with "/w" without being inside it, and "/w/..x" is an
  // ordinary name that merely starts with two dots.
  const Case cases[] = {
      {"/w", "/w", true},       {"/w", "/w/a/b", true}, {"/w", "/w2", false},
      {"/w", "/", false},       {"/w", "/w/../w2/f", false}, {"/", "/etc", true},
      {"/w", "w/a", false},  // one absolute, one relative
      {"/w", "/w/..x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST_F(Confinement, RealPathResolvesTheExistingPrefixOnly) {
  fs::create_symlink(base_ + "/outside", w_ + "/link");
  EXPECT_EQ(*realPath(w_ + "/new/dir/f.txt"), w_ + "/new/dir/f.txt");
  EXPECT_EQ(*realPath(w_ + "/link/passwd"), base_ + "/outside/passwd");
  EXPECT_EQ(*realPath(w_ + "//a/./b/.."), w_ + "/a");
  // A dangling link is followed: a write through it would land at its target.
  fs::create_symlink(base_ + "/outside/new.txt", w_ + "/dangling");
  EXPECT_EQ(*realPath(w_ + "/dangling"), base_ + "/outside/new.txt");
  // The link points at itself, so resolution must stop with an error.
  fs::create_symlink("loop", w_ + "/loop");
  EXPECT_FALSE(realPath(w_ + "/loop").ok());
}

TEST_F(Confinement, ConfineTable) {
  fs::create_symlink(base_ + "/outside", w_ + "/link");
  fs::create_symlink(base_ + "/outside/new.txt", w_ + "/dangling-out");
  fs::create_symlink(w_ + "/inside-new.txt", w_ + "/dangling-in");
  // Its target "sub" does not exist, so this covers a dangling link with a relative destination:
  // "/relative-in/x" must come out as "sub/x" under the root.
  fs::create_symlink("sub", w_ + "/relative-in");
  struct Case {
    std::string target;
    bool ok;
  };
  // Where a link leads decides, not where it lies: both dangling links sit in the root, but only
  // the one pointing back into it is accepted.
  const Case cases[] = {
      {w_ + "/new/dir/f.txt", true},
      {w_, true},
      {w_ + "/link/passwd", false},
      {w_ + "/../w2/f", false},
      {w_ + "/dangling-out", false},
      {w_ + "/dangling-in", true},
      {w_ + "/relative-in/x", true},
      {base_ + "/outside/f", false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    Status s = confine(roots_, c.target);
    EXPECT_EQ(s.ok(), c.ok) << c.target;
    if (!s.ok()) {
      EXPECT_EQ(s.error().Text(), Outside(c.target)) << c.target;
    }
  }
}

TEST_F(Confinement, NoRootsRefuseEveryWrite) {
  Status s = confine({}, w_ + "/a.txt");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "path " + Quote(w_ + "/a.txt") +
                " is outside the writable roots (no writable roots are configured); write inside "
                "the workspace or a configured allow_write root, or widen [sandbox] "
                "workspace_root / allow_write in vusk.toml");
  Status m = mkdirParent({}, w_ + "/d/a.txt");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "parent " + Quote(w_ + "/d") + " is outside the writable roots");
  // The refusal must come before any directory is made.
  EXPECT_FALSE(fs::exists(w_ + "/d"));
}

TEST_F(Confinement, RefusalNamesRootsInTheirResolvedForm) {
  fs::create_symlink(w_, base_ + "/alias");
  // The first root is an alias and resolves to w_; the second does not exist and keeps its path.
  // The order stays the same, and the message below lists them in that order.
  std::vector<std::string> real = realRoots({base_ + "/alias", base_ + "/missing/root"});
  EXPECT_EQ(real, (std::vector<std::string>{w_, base_ + "/missing/root"}));
  Status s = confine(real, base_ + "/outside/x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("(writes are confined to " + w_ + ", " + base_ +
                                  "/missing/root)"),
            std::string::npos);
}

TEST_F(Confinement, MkdirParentCreatesThroughTheFirstContainingRoot) {
  ASSERT_TRUE(mkdirParent(roots_, w_ + "/new/dir/f.txt").ok());
  EXPECT_TRUE(fs::is_directory(w_ + "/new/dir"));
  struct stat st {};
  ASSERT_EQ(stat((w_ + "/new/dir").c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides; the rest must equal 0755.
  // That holds for a umask like 022, while one like 077 would leave 0700 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);

  // Nested roots: the outer one, listed first, creates the directories.
  fs::create_directories(w_ + "/sub");
  ASSERT_TRUE(mkdirParent({w_, w_ + "/sub"}, w_ + "/sub/a/b/f.txt").ok());
  EXPECT_TRUE(fs::is_directory(w_ + "/sub/a/b"));

  // A root that does not exist yet is created on the first write below it.
  std::string later = base_ + "/later/root";
  // Neither "later" nor "later/root" exists, so the root has to be built from base_ before "x" can
  // be made in it.
  ASSERT_TRUE(mkdirParent(realRoots({later}), later + "/x/f.txt").ok());
  EXPECT_TRUE(fs::is_directory(later + "/x"));

  EXPECT_TRUE(mkdirParent(roots_, "f.txt").ok());  // no directory part
  Status out = mkdirParent(roots_, base_ + "/outside/d/f.txt");
  // The parent lies in an existing directory beside the root, so it is the root check that refuses
  // it, not a missing path.
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "parent " + Quote(base_ + "/outside/d") + " is outside the writable roots");
  EXPECT_FALSE(fs::exists(base_ + "/outside/d"));
}

TEST_F(Confinement, MkdirParentNeverFollowsALinkOutOfTheRoot) {
  // The check resolves the link and refuses it.
  fs::create_symlink(base_ + "/outside", w_ + "/link");
  // "link/d" lies under the root by its text but resolves to "outside/d", which no root contains.
  EXPECT_FALSE(mkdirParent(roots_, w_ + "/link/d/f.txt").ok());
  EXPECT_FALSE(fs::exists(base_ + "/outside/d"));
}

TEST_F(Confinement, MkdirAllAnchoredRefusesAFileAncestor) {
  vusk::testing::TempDir other;
  other.Write("file", "x");
  std::string file = *realPath((other.path() / "file").string());
  // Looking up "file/a/b" fails because "file" is no directory; the search climbs on until it
  // reaches that file and names it in the error.
  Status s = mkdirAllAnchored(file + "/a/b");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), file + " is not a directory");
  ASSERT_TRUE(mkdirAllAnchored(w_ + "/p/q/r").ok());
  EXPECT_TRUE(fs::is_directory(w_ + "/p/q/r"));
}

TEST_F(Confinement, ConfinedContextCarriesTheRootsForTheGuard) {
  tool::CallContext ctx;
  EXPECT_TRUE(confinedContext(ctx, {}).guard.allowed_roots().empty());
  tool::CallContext confined = confinedContext(ctx, roots_);
  EXPECT_EQ(confined.guard.allowed_roots(), roots_);
  // The original context must stay without roots, which shows that the roots were put on a copy.
  EXPECT_TRUE(ctx.guard.allowed_roots().empty());

  // A link swapped in after the check cannot carry the write outside.
  fs::create_symlink(base_ + "/outside", w_ + "/swap");
  // Calls the guard directly and leaves out confine, which stands for a link that appeared after
  // the check had passed. The roots in the context alone must stop the write.
  Status s = filecas::GuardedWrite(confined.guard, w_ + "/swap/f.txt", "data", 0644);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(base_ + "/outside/f.txt"));
}

}  // namespace
}  // namespace vusk::builtin
