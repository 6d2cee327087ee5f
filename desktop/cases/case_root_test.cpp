/*
 * Exercises the case folder calls on real folders, links and a pipe made through the account
 * fixture, comparing exact error texts so that each refusal is tied to its own cause. The tests go
 * from pinning a folder and rechecking the pin, to finding it in the project registry, to working
 * out paths inside it and making subfolders. They share no state beyond what the fixture provides;
 * each makes the folders it needs.
 */
#include "desktop/cases/case_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/account/account_test_support.h"
#include "desktop/account/projects_registry.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class CaseRootTest : public AccountFixture {
 protected:
  // Load, append and save run under one file lock, so no other writer taking that lock can slip in
  // between and have its change overwritten.
  Status Register(const std::string& root) {
    return withProjectsFileLock([&]() -> Status {
      desktopProjectFile f = VUSK_TRY(loadProjectsFileStrict());
      f.projects.push_back({.root = root});
      return saveProjectsFileLocked(f);
    });
  }
};

std::string ErrorText(const Status& s) { return s.ok() ? "ok" : s.error().Text(); }
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

// Each refused path must fail with its own message; blanks and a trailing slash around a good path
// are accepted.
TEST_F(CaseRootTest, PinRefusesWhatIsNotAPlainFolder) {
  const std::string dir = MakeFolder("case");
  const std::string file = MakeFolder("other") + "/file";
  { std::ofstream(file) << "x"; }
  fs::create_symlink(dir, MakeFolder("links") + "/to-case");
  // A read-only open of a pipe without a writer blocks by default, so a pin that opened it that
  // way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((MakeFolder("fifo") + "/pipe").c_str(), 0600), 0);
  // The pipe's path is reached from `other/file` by going up two levels, which relies on
  // `MakeFolder` putting its folders side by side.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"   ", "案件目录不能为空"},
      {dir + "/missing", "案件根路径无法解析"},
      {file, "案件根不是安全的普通目录"},
      {fs::path(file).parent_path().parent_path().string() + "/fifo/pipe", "案件根不是安全的普通目录"},
      {"  " + dir + "/  ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(pinCaseMaterialRoot(c.path)), c.want) << c.path;
  // A link to the folder pins the folder itself.
  auto via_link = pinCaseMaterialRoot(fs::path(dir).parent_path().string() + "/links/to-case");
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->path(), fs::canonical(dir).string());
}

TEST_F(CaseRootTest, RecheckNoticesAFolderMovedOrSwappedForALink) {
  const std::string dir = MakeFolder("case");
  auto pinned = pinCaseMaterialRoot(dir);
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned->validateCurrentPath().ok());
  // Now nothing stands at the pinned path, though the folder itself lives on under another name.
  fs::rename(dir, dir + "-moved");
  EXPECT_EQ(ErrorText(pinned->validateCurrentPath()), "案件根路径在操作期间发生变化");
  fs::create_symlink(dir + "-moved", dir);  // same folder, but now behind a link
  EXPECT_EQ(ErrorText(pinned->validateCurrentPath()), "案件根路径在操作期间发生变化");
  pinned->close();
  // A second close must be harmless. The path is still a link here, yet the error names the
  // handle, so a closed handle is reported ahead of a changed path.
  pinned->close();
  EXPECT_EQ(ErrorText(pinned->validateCurrentPath()), "案件根句柄不可用");
}

TEST_F(CaseRootTest, RegisteredCaseIsRecognisedByIdentityNotByPathText) {
  const std::string dir = MakeFolder("case");
  const std::string link = MakeFolder("elsewhere") + "/alias";
  fs::create_symlink(dir, link);
  EXPECT_EQ(ErrorText(openValidatedCaseMaterialRoot(dir)), "案件目录未在项目列表中登记");
  // Only the plain path is registered; the lookup below comes in through the alias and must still
  // answer with the real path.
  ASSERT_TRUE(Register(dir).ok());
  auto via_link = validateCaseMaterialRoot(link);
  ASSERT_TRUE(via_link.ok()) << ErrorText(via_link);
  EXPECT_EQ(*via_link, fs::canonical(dir).string());
  { std::ofstream(RegistryPath()) << "{not json"; }
  // The folder was registered a moment ago, so a damaged registry must give its own error and not
  // pass for "not registered".
  EXPECT_EQ(ErrorText(openValidatedCaseMaterialRoot(dir)), "本机案件注册表不可安全读取");
}

TEST_F(CaseRootTest, RelativePathsStayStrictlyInsideTheCase) {
  // `/cd/x` begins with the text `/c` but lies outside it, so a bare prefix test would wrongly
  // accept it. The root itself is refused too.
  struct Case {
    std::string root, target, want;
  } cases[] = {
      {"/c", "/c/a//b/./d", "a/b/d"}, {"c", "/c/a", "案件材料路径必须在案卷内"},
      {"/c", "/c", "案件材料路径超出案卷范围"}, {"/c", "/c/../d", "案件材料路径超出案卷范围"},
      {"/c", "/cd/x", "案件材料路径超出案卷范围"}, {"/c", "/c/a\\b", "案件材料相对路径无效"},
  };
  for (const auto& c : cases) {
    auto rel = caseMaterialRelativePath(c.root, c.target);
    EXPECT_EQ(rel.ok() ? *rel : rel.error().Text(), c.want) << c.target;
  }
  EXPECT_TRUE(sameMaterialPath("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(sameMaterialPath("/a/b", "/a/B"));
}

TEST_F(CaseRootTest, PrivateFoldersAreMadeOneLevelAtATimeAndNeverThroughALink) {
  const std::string dir = MakeFolder("case");
  auto made = ensureCaseMaterialDirectories(dir + "/", {"案件材料", "领域数据"});
  ASSERT_TRUE(made.ok()) << ErrorText(made);
  EXPECT_EQ(*made, dir + "/案件材料/领域数据");
  for (const std::string p : {dir + "/案件材料", dir + "/案件材料/领域数据"}) {
    // The mask keeps the nine permission bits, which must be exactly 0700.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  // An existing folder with wider modes is narrowed.
  fs::permissions(dir + "/案件材料", fs::perms::all);
  ASSERT_TRUE(ensureCaseMaterialDirectories(dir, {"案件材料"}).ok());
  EXPECT_EQ(fs::status(dir + "/案件材料").permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string other = MakeFolder("other");
  const std::string outside = MakeFolder("outside");
  fs::create_symlink(outside, other + "/案件材料");
  // The first name is a link to a real folder, so following it would succeed; the next check shows
  // nothing was made behind it.
  EXPECT_EQ(ErrorText(ensureCaseMaterialDirectories(other, {"案件材料", "领域数据"})), "案件材料不是安全的普通目录");
  EXPECT_FALSE(fs::exists(outside + "/领域数据"));
  EXPECT_EQ(ErrorText(ensureCaseMaterialDirectories(other, {".."})), "非法案件材料目录名");
}

TEST_F(CaseRootTest, AFailedParentFlushRemovesTheNewFolder) {
  const std::string dir = MakeFolder("case");
  auto pinned = pinCaseMaterialRoot(dir);
  ASSERT_TRUE(pinned.ok());
  caseMaterialImportHooks hooks;
  std::vector<std::string> labels;
  // The hook stands in for a failing flush and records its label, proving it ran once and for the
  // parent folder.
  hooks.beforeDirectorySync = [&](std::string_view label) -> Status {
    labels.emplace_back(label);
    return Error::New("disk gone");
  };
  auto made = ensurePinnedCaseMaterialDirectory(pinned->root(), pinned->path(), "", "原始材料", "原始材料", hooks);
  EXPECT_EQ(ErrorText(made), "同步原始材料的父级目录: disk gone");
  EXPECT_EQ(labels, std::vector<std::string>{"原始材料的父级"});
  EXPECT_FALSE(fs::exists(dir + "/原始材料"));
  // A refusing authorisation stops before anything is made.
  hooks = {};
  hooks.authorizeMutation = [] { return Status(Error::New("本机案件当前不可用")); };
  EXPECT_EQ(ErrorText(ensurePinnedCaseMaterialDirectory(pinned->root(), pinned->path(), "", "x", "x", hooks)),
            "本机案件当前不可用");
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

}  // namespace
}  // namespace vusk::desktop
