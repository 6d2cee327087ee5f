// The access fence and the material bundle through a real App: a case created at a granted
// folder in a temporary home and open in the active tab, audited redacted copies written here in
// the redaction workflow's published form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "desktop/redteam/red_team_materials.h"
#include "desktop/shell/app_test_support.h"
#include "internal/redteam/domain.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RedTeamAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    auto grant = AppCall("PickCaseParentFolderGrant");
    ASSERT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({"张三诉李四", (*grant)["grantId"]}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    app_->tabs().waitForBuilds();
    root_ = parent_ + "/张三诉李四";
    parsed_ = fs::path(root_) / "案件材料/解析结果";
    copies_ = fs::path(root_) / "案件材料/脱敏副本";
  }

  // A parsed material and its published pair (copy and audit) of number `n`.
  void Pair(const std::string& name, const std::string& parsed, const std::string& copy, int detected, int applied,
            int unselected = 0, int n = 1) {
    WriteFile(parsed_ / name, parsed);
    const std::string base = name.substr(0, name.size() - 3);
    const std::string out = base + ".redacted" + (n > 1 ? "-" + std::to_string(n) : "") + ".md";
    WriteFile(copies_ / out, copy);
    json::Value audit = {{"version", 1},
                         {"policy", "external_client"},
                         {"sourceDocument", name},
                         {"sourceSha256", redteam::SHA256Text(parsed)},
                         {"outputFile", out},
                         {"outputSha256", redteam::SHA256Text(copy)},
                         {"createdAt", "2026-12-28T10:00:00+08:00"},
                         {"detectedCount", detected},
                         {"appliedCount", applied},
                         {"appliedTypeCounts", {{"person_name", applied}}}};
    if (unselected) audit["unselectedFindings"] = unselected;
    WriteFile(copies_ / (out.substr(0, out.size() - 3) + ".redaction.json"), audit.dump(2) + "\n");
  }
  void RedactionSetting(bool enabled) {
    WriteFile(fs::path(root_) / "案件材料/.redaction-settings.json",
              json::Value{{"enabled", enabled}, {"policy", "external_client"}, {"revision", 1}}.dump());
  }
  Result<redteam::FrozenMaterialBundle> Build() {
    auto lease = app_->redTeam().Capture(root_);
    if (!lease.ok()) return lease.error();
    return BuildRedTeamMaterialBundle(app_->account().session, lease->Access);
  }
  std::string BuildText() {
    auto b = Build();
    return b.ok() ? "ok" : b.error().Text();
  }

  std::string parent_, root_;
  fs::path parsed_, copies_;
};

TEST_F(RedTeamAppTest, ATabSwitchBetweenCaptureAndWriteStopsTheWrite) {
  RedTeamState& rt = app_->redTeam();
  ASSERT_FALSE(rt.ProcessNonce().empty());
  EXPECT_EQ(rt.ProcessNonce().rfind("process-", 0), 0u);
  auto lease = rt.Capture(root_);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  int writes = 0;
  ASSERT_TRUE(rt.WithFence(*lease, [&] {
                  ++writes;
                  return Ok();
                }).ok());
  EXPECT_EQ(writes, 1);

  ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
  app_->tabs().waitForBuilds();
  auto revalidated = rt.Revalidate(*lease);
  ASSERT_FALSE(revalidated.ok());
  EXPECT_EQ(revalidated.error().Text(), "活动案件已变化，红队运行已停止");
  auto fenced = rt.WithFence(*lease, [&] {
    ++writes;
    return Ok();
  });
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().Text(), "活动案件已变化，红队操作已停止");
  EXPECT_EQ(writes, 1) << "the write never ran";

  auto elsewhere = rt.Capture(root_);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().Text(), "请先激活当前案件标签页");
}

TEST_F(RedTeamAppTest, AnInvalidationKillsTheLeaseAndAnUnownedFolderIsRefused) {
  auto lease = app_->redTeam().Capture(root_);
  ASSERT_TRUE(lease.ok());
  const uint64_t before = app_->redTeam().ActiveGeneration();
  app_->redTeam().InvalidateActiveTab("auth_changed");
  EXPECT_GT(app_->redTeam().ActiveGeneration(), before);
  EXPECT_FALSE(app_->redTeam().Revalidate(*lease).ok());
  EXPECT_FALSE(app_->redTeam().Capture(MakeFolder("not-a-case")).ok());
}

TEST_F(RedTeamAppTest, BundleFromAuditedCopies) {
  // No settings file counts as redaction on: without copies the unredacted texts are never used.
  WriteFile(parsed_ / "起诉状.md", "原告张三诉称。");
  EXPECT_EQ(BuildText(), "红队默认使用脱敏材料，请先生成完整脱敏副本");

  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "第" + std::to_string(i) + "段，被告某某应当交付设备。\n";
  Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
  Pair("证据目录.md", long_text + "张三", long_text + "[姓名]", 3, 2, 1);
  WriteFile(parsed_ / "notes.txt", "x");
  fs::create_directories(parsed_ / "附件");
  auto bundle = Build();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_EQ(bundle->Sources.size(), 2u);
  EXPECT_TRUE(bundle->RedactionEnabled);
  EXPECT_EQ(bundle->Sources[0].SourceID, "M001");
  EXPECT_EQ(bundle->Sources[1].SourceID, "M002");
  // File-name order (byte order of the names): 证据目录.md before 起诉状.md.
  EXPECT_EQ(bundle->Sources[0].ProviderName, "材料-001");
  EXPECT_EQ(bundle->Sources[0].UnselectedCount, 1);
  EXPECT_EQ(bundle->Sources[0].PrivateLocator, "证据目录.redacted.md");
  EXPECT_EQ(bundle->Sources[1].PrivateLocator, "起诉状.redacted.md");
  EXPECT_GT(bundle->Sources[0].Segments.size(), 1u);
  for (const auto& seg : bundle->Sources[0].Segments) {
    EXPECT_LE(seg.EndChar - seg.StartChar, 2200);
  }
  ASSERT_EQ(bundle->Exclusions.size(), 2u);
  EXPECT_EQ(bundle->BundleID, "material-" + bundle->SHA256.substr(0, 55));
  EXPECT_EQ(bundle->BundleID.size(), 64u);
  auto again = Build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SHA256, bundle->SHA256);

  // Touching the case root changes the workspace identity and so the hash.
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), times, 0), 0);
  auto touched = Build();
  ASSERT_TRUE(touched.ok()) << touched.error().Text();
  EXPECT_NE(touched->WorkspaceIdentity, bundle->WorkspaceIdentity);
  EXPECT_NE(touched->SHA256, bundle->SHA256);

  // A newer pair wins; a parsed text changed after its copy was made has no matching copy.
  Pair("起诉状.md", "原告张三诉称。", "原告[当事人]诉称。", 1, 1, 0, 2);
  auto newer = Build();
  ASSERT_TRUE(newer.ok());
  EXPECT_EQ(newer->Sources[1].PrivateLocator, "起诉状.redacted-2.md");
  WriteFile(parsed_ / "起诉状.md", "原告张三诉称，另补充。");
  EXPECT_EQ(BuildText(), "红队默认使用脱敏材料，请先生成完整脱敏副本");
  RedactionSetting(true);
  EXPECT_EQ(BuildText(), "脱敏副本覆盖不完整：材料 \"起诉状.md\" 缺少与当前内容匹配的审计副本");
}

TEST_F(RedTeamAppTest, PartlyAppliedWithoutUnselectedFindingsFails) {
  Pair("起诉状.md", "原告张三诉称李四。", "原告[姓名]诉称李四。", 2, 1);
  EXPECT_EQ(BuildText(), "incomplete redaction coverage");
}

TEST_F(RedTeamAppTest, UnredactedBundleNumbersEntriesInNameOrder) {
  RedactionSetting(false);
  WriteFile(parsed_ / ".b.md", "隐藏");
  fs::create_directories(parsed_ / "a");
  WriteFile(parsed_ / "c.txt", "文本");
  WriteFile(parsed_ / "d.MD", "  答辩状内容  \n");
  auto bundle = Build();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  EXPECT_FALSE(bundle->RedactionEnabled);
  ASSERT_EQ(bundle->Sources.size(), 1u);
  EXPECT_EQ(bundle->Sources[0].SourceID, "M001");
  EXPECT_EQ(bundle->Sources[0].SourceSHA256, redteam::SHA256Text("答辩状内容"));
  ASSERT_EQ(bundle->Exclusions.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : bundle->Exclusions) got.emplace_back(e.ProviderName, e.ReasonCode);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"未纳入项-001", "hidden"}, {"未纳入项-002", "directory"}, {"未纳入项-003", "unsupported_extension"}}));
  WriteFile(parsed_ / "e.md", "   \n");
  EXPECT_EQ(BuildText(), "解析材料读取失败或内容无效");
}

}  // namespace
}  // namespace vusk::desktop
