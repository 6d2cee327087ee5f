/*
 * Exercises the case identity code on real folders and a real project registry: an identity is
 * made once, restored from the registry, and refused when damaged, duplicated or in conflict. The
 * fixture adds registry entries under the projects file lock and reads back the identifier stored
 * for a folder. Several tests save the text of the profile file or the registry before a call and
 * compare it afterwards, which catches a rewrite that the returned value wouldn't show. The last
 * two tests need no files, as they call the registry and label rules on values in memory.
 */
#include "desktop/cases/case_profile.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/account/account_test_support.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the exact bytes for comparison; a file that can't be opened reads as an empty
// string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CaseProfileTest : public AccountFixture {
 protected:
  // Appends without looking for an existing entry. The default empty identifier stands for a
  // folder that is registered but has no identity yet.
  Status Register(const std::string& root, const std::string& case_id = "") {
    return withProjectsFileLock([&]() -> Status {
      desktopProjectFile f = VUSK_TRY(loadProjectsFileStrict());
      f.projects.push_back({.root = root, .caseId = case_id});
      return saveProjectsFileLocked(f);
    });
  }
  // Tells two cases apart: an empty string means registered without an identifier, "(none)" means
  // not registered at all.
  std::string RegisteredID(const std::string& root) {
    for (const auto& p : loadProjectsFile().projects) {
      if (sameCaseProfileRoot(p.root, root)) return p.caseId;
    }
    return "(none)";
  }
};

TEST_F(CaseProfileTest, AFolderGetsOneStableIdentityWrittenBeforeTheRegistry) {
  const std::string dir = MakeFolder("张三诉李四");
  ASSERT_TRUE(Register(dir).ok());
  auto first = ensureCaseProjectIdentity(dir, "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(validStableCaseID(first->caseId));
  EXPECT_EQ(first->createdAt, first->updatedAt);
  // The entry was registered without a title, so the label comes from the folder's name.
  EXPECT_EQ(first->displayLabel, "张三诉李四");
  EXPECT_EQ(first->workspaceRoot, dir);
  EXPECT_EQ(RegisteredID(dir), first->caseId);
  const std::string stored = Slurp(caseProfilePath(dir));
  EXPECT_EQ(stored.find("workspaceRoot"), std::string::npos);
  const std::string registry = ReadRegistry();

  auto second = ensureCaseProjectIdentity(dir, "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->caseId, first->caseId);
  EXPECT_EQ(Slurp(caseProfilePath(dir)), stored);
  EXPECT_EQ(ReadRegistry(), registry);

  // A lost profile gives the registered identifier back.
  fs::remove(caseProfilePath(dir));
  auto again = ensureCaseProjectIdentity(dir, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->caseId, first->caseId);
}

// Each body breaks one rule: another version, upper-case hex digits, a blank creation time, an
// unknown key. The first three parse and then fail the identity rules; the fourth already fails in
// the read, hence its different message.
TEST_F(CaseProfileTest, ADamagedProfileIsNeverReplaced) {
  const std::string dir = MakeFolder("case");
  ASSERT_TRUE(Register(dir).ok());
  // The test writes the profile itself, and an output stream doesn't create missing folders.
  fs::create_directories(dir + "/案件材料/领域数据");
  const std::string id = "case-0123456789abcdef0123456789abcdef";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"version":2,"caseId":")" + id + R"(","createdAt":"t"})",
       "案件身份文件损坏；为避免生成第二个案件标识，已停止协作，请先修复 case-profile.json"},
      {R"({"version":1,"caseId":"case-0123456789ABCDEF0123456789ABCDEF","createdAt":"t"})",
       "案件身份文件损坏；为避免生成第二个案件标识，已停止协作，请先修复 case-profile.json"},
      {R"({"version":1,"caseId":")" + id + R"(","createdAt":"  "})",
       "案件身份文件损坏；为避免生成第二个案件标识，已停止协作，请先修复 case-profile.json"},
      {R"({"version":1,"caseId":")" + id + R"(","createdAt":"t","extra":1})", "读取案件身份: 案件私有数据 JSON 损坏"},
  };
  // The inner block closes the stream, so the bytes are in the file before the call reads it.
  for (const auto& c : cases) {
    { std::ofstream(caseProfilePath(dir)) << c.body; }
    auto got = ensureCaseProjectIdentity(dir, "");
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.body;
    EXPECT_EQ(Slurp(caseProfilePath(dir)), c.body);
    EXPECT_EQ(RegisteredID(dir), "");
  }
}

// Copying the materials folder carries the identifier along while the registry still ties it to
// the original folder.
TEST_F(CaseProfileTest, ACopiedProfileIsRefusedAsADuplicateIdentity) {
  const std::string original = MakeFolder("原案");
  ASSERT_TRUE(Register(original).ok());
  auto profile = ensureCaseProjectIdentity(original, "");
  ASSERT_TRUE(profile.ok());
  const std::string copy = MakeFolder("复制件");
  fs::copy(original + "/案件材料", copy + "/案件材料", fs::copy_options::recursive);
  const std::string registry = ReadRegistry();
  auto got = ensureCaseProjectIdentity(copy, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "登记已有案件身份失败: 检测到重复案件身份：案件“原案”的原登记目录仍然存在；当前目录可能是移动或复制件，已停止打开，请由律师确认后处理");
  // The typed error is found beneath the wrapping text, so a caller can get the identifier without
  // parsing the message.
  ASSERT_NE(got.error().Find<DuplicateCaseIdentityError>(), nullptr);
  EXPECT_EQ(got.error().Find<DuplicateCaseIdentityError>()->caseId, profile->caseId);
  EXPECT_EQ(ReadRegistry(), registry);
  // Deleting the original doesn't free the identifier: its registry entry remains, and only the
  // wording of the refusal changes.
  fs::remove_all(original);
  got = ensureCaseProjectIdentity(copy, "");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("原登记目录当前不可用"), std::string::npos);
}

// The first identifier is well formed but differs from the registered one. The second, "case-1",
// differs too but is reported as invalid, so the format is checked before the conflict.
TEST_F(CaseProfileTest, AFolderRegisteredUnderTwoIdentifiersStops) {
  const std::string dir = MakeFolder("case");
  desktopProjectFile f;
  f.projects = {{.root = dir, .caseId = "case-00000000000000000000000000000001"}};
  auto changed = projectFileWithCaseIdentity(dir, "case-00000000000000000000000000000002", "", f);
  EXPECT_EQ(changed.ok() ? "ok" : changed.error().Text(), "案件目录与本机登记的案件标识不一致");
  changed = projectFileWithCaseIdentity(dir, "case-1", "", f);
  EXPECT_EQ(changed.ok() ? "ok" : changed.error().Text(), "案件目录或本机案件标识无效");
}

// A title of control characters alone gives the fallback label, not the folder name "a". A hundred
// letters are cut to 80 and an ellipsis is added, 81 characters in all.
TEST(CaseIdentityLabel, ControlCharactersAndLengthAreTamed) {
  struct Case {
    desktopProject entry;
    std::string want;
  } cases[] = {
      {{.root = "/x/甲\t乙"}, "甲乙"},
      {{.root = "/x/a", .title = "\x01\x02"}, "未命名案件"},
      {{.root = "/x/a", .title = std::string(100, 'a')}, std::string(80, 'a') + "…"},
      {{.root = "/x/a", .title = " 案 "}, "案"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeCaseIdentityProjectLabel(c.entry), c.want) << c.entry.title;
}

}  // namespace
}  // namespace vusk::desktop
