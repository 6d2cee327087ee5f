// The access fence, the material bundle, the disclosure, runs, clarifications and the review
// through a real App (fixtures: red_team_app_fixture.h).
#include <ctime>

#include "desktop/redteam/red_team_app_fixture.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/research/legal_research.h"

namespace vusk::desktop {
namespace {

// A lease from Capture is tied to the active tab, and WithFence checks that tie before it calls
// the callback. The counter shows both sides of this: it rises to 1 while the case tab is active
// and stays at 1 after the switch, so the refusal comes ahead of the callback and not from its
// result.
TEST_F(RedTeamAppTest, ATabSwitchBetweenCaptureAndWriteStopsTheWrite) {
  RedTeamState& rt = app_->redTeam();
  ASSERT_FALSE(rt.ProcessNonce().empty());
  // rfind with position 0 can match at index 0 and nowhere else, so this is a prefix test that
  // does not scan the whole string.
  EXPECT_EQ(rt.ProcessNonce().rfind("process-", 0), 0u);
  auto lease = rt.Capture(root_);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  int writes = 0;
  ASSERT_TRUE(rt.WithFence(*lease, [&] {
                  ++writes;
                  return Ok();
                }).ok());
  EXPECT_EQ(writes, 1);

  // Opening a global tab moves the activity away from the case. Tabs are built in the background,
  // so the wait lets that work end before the lease is checked again.
  ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
  app_->tabs().waitForBuilds();
  // Revalidate and WithFence refuse for the same cause but word it differently, one for a run (运行)
  // and one for a single operation (操作). Both texts are pinned, so the two messages must not be
  // merged without changing this test.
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

  // A fresh lease cannot get round the switch either. Capture compares the requested root with the
  // active tab and asks for the case's tab to be activated first, which is a third message beside
  // the two above.
  auto elsewhere = rt.Capture(root_);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().Text(), "请先激活当前案件标签页");
}

TEST_F(RedTeamAppTest, AnInvalidationKillsTheLeaseAndAnUnownedFolderIsRefused) {
  auto lease = app_->redTeam().Capture(root_);
  ASSERT_TRUE(lease.ok());
  // The generation is read after Capture, so the lease belongs to this value. Any invalidation has
  // to raise it; the test asks for greater rather than exactly one more, which leaves the step
  // size open.
  const uint64_t before = app_->redTeam().ActiveGeneration();
  app_->redTeam().InvalidateActiveTab("auth_changed");
  EXPECT_GT(app_->redTeam().ActiveGeneration(), before);
  EXPECT_FALSE(app_->redTeam().Revalidate(*lease).ok());
  // The folder exists on disk, so the refusal comes from its not being a case of this account
  // rather than from a missing path.
  EXPECT_FALSE(app_->redTeam().Capture(MakeFolder("not-a-case")).ok());
}

TEST_F(RedTeamAppTest, BundleFromAuditedCopies) {
  // No settings file counts as redaction on: without copies the unredacted texts are never used.
  WriteFile(parsed_ / "起诉状.md", "原告张三诉称。");
  // Only the parsed text has been written so far. A build with no redaction setting must end in
  // this refusal and not fall back to that text.
  EXPECT_EQ(BuildText(), "红队默认使用脱敏材料，请先生成完整脱敏副本");

  std::string long_text;
  // The 300 lines hold 15 fixed characters each plus 790 digits in all, about 5,290 characters.
  // That is well past the 2,200 a segment may span, so this material has to be cut into several
  // segments.
  for (int i = 0; i < 300; ++i) long_text += "第" + std::to_string(i) + "段，被告某某应当交付设备。\n";
  Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
  // The numbers after the two texts are the report's counts: 3 findings, 2 applied, 1 left
  // unselected. They add up (3 = 2 + 1), which a copy needs to be accepted; the last count comes
  // back as UnselectedCount below.
  Pair("证据目录.md", long_text + "张三", long_text + "[姓名]", 3, 2, 1);
  // A file with an extension that is not taken and a subfolder are the two entries expected in
  // Exclusions further down. Neither makes the build fail.
  WriteFile(parsed_ / "notes.txt", "x");
  fs::create_directories(parsed_ / "附件");
  // The program's own files beside each parsed material are no exclusion of the lawyer's.
  for (const char* name : {"起诉状", "证据目录"}) Imported(name);
  auto bundle = Build();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_EQ(bundle->Sources.size(), 2u);
  EXPECT_TRUE(bundle->RedactionEnabled);
  EXPECT_EQ(bundle->Sources[0].SourceID, "M001");
  EXPECT_EQ(bundle->Sources[1].SourceID, "M002");
  // A case's first bundle numbers in file-name order (byte order of the names): 证据目录.md
  // before 起诉状.md.
  EXPECT_EQ(bundle->Sources[0].ProviderName, "材料-001");
  EXPECT_EQ(bundle->Sources[0].UnselectedCount, 1);
  EXPECT_EQ(bundle->Sources[0].PrivateLocator, "证据目录.redacted.md");
  EXPECT_EQ(bundle->Sources[1].PrivateLocator, "起诉状.redacted.md");
  EXPECT_GT(bundle->Sources[0].Segments.size(), 1u);
  // Each segment is bounded by its character span, not by its bytes. With Chinese text a character
  // takes three bytes in UTF-8, so a bound on bytes would cut far earlier.
  for (const auto& seg : bundle->Sources[0].Segments) {
    EXPECT_LE(seg.EndChar - seg.StartChar, 2200);
  }
  ASSERT_EQ(bundle->Exclusions.size(), 2u);
  // The prefix "material-" has 9 characters and 55 hex digits of the hash follow, so the ID is
  // exactly 64 long. A longer prefix would need fewer digits to keep that length.
  EXPECT_EQ(bundle->BundleID, "material-" + bundle->SHA256.substr(0, 55));
  EXPECT_EQ(bundle->BundleID.size(), 64u);
  // Nothing on disk changed, so the hash has to repeat. The confirmation step and the checks
  // during a run compare hashes of rebuilt bundles, so anything that varies from build to build
  // must stay out of the hash.
  auto again = Build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SHA256, bundle->SHA256);

  // Touching the case root changes the workspace identity and so the hash.
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  // The access time is kept and the modification time moves on by five whole seconds, so the
  // change shows even on a file system that stores times to the second. The materials themselves
  // are untouched, which leaves the folder's identity as the cause of the new hash.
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
  // The copy numbered 2 and the first one both belong to the same parsed text, so both would
  // qualify. The higher number is chosen, and the source at index 1 keeps its place.
  EXPECT_EQ(newer->Sources[1].PrivateLocator, "起诉状.redacted-2.md");
  // Both copies were made from the earlier text. Once the parsed file differs, neither matches it,
  // and an outdated copy must not stand in for the current content.
  WriteFile(parsed_ / "起诉状.md", "原告张三诉称，另补充。");
  EXPECT_EQ(BuildText(), "红队默认使用脱敏材料，请先生成完整脱敏副本");
  // With the setting written explicitly, the same gap gets another message, one that names the
  // material. With no settings file the general request to make the copies is given instead.
  RedactionSetting(true);
  EXPECT_EQ(BuildText(), "脱敏副本覆盖不完整：材料 \"起诉状.md\" 缺少与当前内容匹配的审计副本");
}

// The pair as ApplyCaseRedaction publishes it, with many findings left unselected, is read back.
TEST_F(RedTeamAppTest, BundleFromACopyThatTheApplyPublished) {
  std::string text = "原告：张三，电话13800138000。";
  // Each of the 1,000 case numbers is different, so each stays a finding of its own. The default
  // selection leaves them out, which gives the report 1,000 unselected entries.
  for (int i = 1; i <= 1000; ++i) text += "（2023）京01民初" + std::to_string(i) + "号；";
  WriteFile(parsed_ / "起诉状.md", text);
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true})).ok());
  auto preview = AppCall("PreviewCaseRedaction", json::Value::array({root_, "起诉状.md"}));
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  json::Value ids = json::Value::array();
  // The IDs are gathered as the preview marks them by default, so the apply gets the selection a
  // lawyer would send who changed nothing.
  for (const json::Value& f : (*preview)["findings"]) {
    if (f["defaultSelected"] == true) ids.push_back(f["id"]);
  }
  // The apply request carries the hash of the preview along with the chosen IDs, so the selection
  // refers to the text that was previewed.
  auto applied = AppCall("ApplyCaseRedaction", json::Value::array({json::Value{{"workspaceRoot", root_},
                                                                               {"documentId", "起诉状.md"},
                                                                               {"previewHash", (*preview)["previewHash"]},
                                                                               {"selectedEntityIds", ids}}}));
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  // 64u << 10 is 65,536 bytes. The assertion makes sure that the report really is large; with a
  // small one the build below would no longer show that a long report can be read back.
  ASSERT_GT(fs::file_size(copies_ / "起诉状.redacted.redaction.json"), 64u << 10);
  auto bundle = Build();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_EQ(bundle->Sources.size(), 1u);
  EXPECT_EQ(bundle->Sources[0].PrivateLocator, "起诉状.redacted.md");
  EXPECT_EQ(bundle->Sources[0].AppliedCount, (*applied)["appliedCount"].get<int64_t>());
  EXPECT_EQ(bundle->Sources[0].UnselectedCount, 1000);
  // Detected findings are the applied ones plus the 1,000 left over. The name and phone at the
  // start of the text are not counted by hand here; the apply's own appliedCount is used, so a
  // change in the default selection does not break the sum.
  EXPECT_EQ(bundle->Sources[0].DetectedCount, bundle->Sources[0].AppliedCount + 1000);
}

TEST_F(RedTeamAppTest, PartlyAppliedWithoutUnselectedFindingsFails) {
  // Two findings, one applied and none reported as unselected: 2 is not 1 + 0. With a third count
  // of 1, as in the bundle test above, the same copy would add up.
  Pair("起诉状.md", "原告张三诉称李四。", "原告[姓名]诉称李四。", 2, 1);
  // Its report does not account for every finding, so the material has no valid copy.
  EXPECT_EQ(BuildText(), "红队默认使用脱敏材料，请先生成完整脱敏副本");
  RedactionSetting(true);
  EXPECT_EQ(BuildText(), "脱敏副本覆盖不完整：材料 \"起诉状.md\" 缺少与当前内容匹配的审计副本");
}

// A first bundle numbers its material and its exclusions in listing order.
TEST_F(RedTeamAppTest, UnredactedBundleNumbersEntriesInNameOrder) {
  // With redaction switched off the parsed texts themselves become the sources, so this test needs
  // no copies or reports.
  RedactionSetting(false);
  WriteFile(parsed_ / ".b.md", "隐藏");
  fs::create_directories(parsed_ / "a");
  WriteFile(parsed_ / "c.txt", "文本");
  // The upper-case extension checks that the match ignores case, and the blanks around the text
  // check the trimming: the expected source hash below is that of the bare words.
  WriteFile(parsed_ / "d.MD", "  答辩状内容  \n");
  Imported("d");
  auto bundle = Build();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  EXPECT_FALSE(bundle->RedactionEnabled);
  ASSERT_EQ(bundle->Sources.size(), 1u);
  EXPECT_EQ(bundle->Sources[0].SourceID, "M001");
  EXPECT_EQ(bundle->Sources[0].SourceSHA256, redteam::SHA256Text("答辩状内容"));
  ASSERT_EQ(bundle->Exclusions.size(), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : bundle->Exclusions) got.emplace_back(e.ProviderName, e.ReasonCode);
  // In byte order the names run .b.md, a, c.txt, d.MD. The first three are left out and numbered
  // 001 to 003 in that order. The hidden file has an accepted extension, so its reason shows that
  // hiddenness is judged first. The entries give a number and a reason code, not the file's name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"未纳入项-001", "hidden"}, {"未纳入项-002", "directory"}, {"未纳入项-003", "unsupported_extension"}}));
  // A material that is blank after trimming fails the whole build. It is not turned into a fourth
  // exclusion, so the lawyer learns of it instead of getting a bundle that lacks it.
  WriteFile(parsed_ / "e.md", "   \n");
  EXPECT_EQ(BuildText(), "解析材料读取失败或内容无效");
}

// A material the lawyer deleted from 原始材料 (its file manager shows her that folder) goes in no
// later bundle, redacted copies and their leftovers included, and the prepared materials name it
// as left out; a parsed text the program did not import stays.
TEST_F(RedTeamAppTest, AMaterialDeletedFromItsOriginalsIsInNoLaterBundle) {
  // The rule has to hold for both kinds of source, the redacted copies and the parsed texts. The
  // same files serve both rounds and only the setting differs.
  for (const bool redacted : {true, false}) {
    SCOPED_TRACE(redacted ? "redacted copies" : "parsed texts");
    RedactionSetting(redacted);
    Pair("借款合同.md", "出借人张三借给李四十万元。", "出借人[姓名]借给[姓名]十万元。", 2, 2);
    // A leftover of an earlier apply, for another text of the contract.
    Pair("借款合同.md", "出借人张三借给李四五万元。", "出借人[姓名]借给[姓名]五万元。", 2, 2, 0, 2);
    WriteFile(parsed_ / "借款合同.md", "出借人张三借给李四十万元。");
    Pair("转账回单.md", "张三向李四转账十万元。", "[姓名]向[姓名]转账十万元。", 2, 2);
    // This note gets no original through Imported. It therefore stands for a text the lawyer put
    // there herself, which has no original that could be deleted.
    Pair("笔记.md", "律师手写的备忘。", "律师手写的备忘。", 0, 0);
    for (const char* name : {"借款合同", "转账回单"}) Imported(name);
    // All three materials are present before the removal, so the later count of two is the effect
    // of the deletion alone.
    ASSERT_EQ(Build()->Sources.size(), 3u);

    // Only the entry among the originals goes. The parsed text and both redacted copies of the
    // contract stay on disk, and the build has to leave them out by itself.
    fs::remove(fs::path(root_) / "案件材料/原始材料/借款合同");
    auto bundle = Build();
    ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
    std::vector<std::string> names;
    for (const auto& src : bundle->Sources) names.push_back(RedTeamMaterialName(src));
    EXPECT_EQ(names, (std::vector<std::string>{"笔记", "转账回单"}));
    // 借给 occurs in both texts of the contract and in neither of the other materials. A hit would
    // mean that the current copy or the leftover one still got into the bundle.
    EXPECT_EQ(RedTeamBundleText(*bundle).find("借给"), std::string::npos) << "no copy of it either";

    auto prepared = AppCall("PrepareRedTeamMaterials", json::Value::array({root_}));
    ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
    EXPECT_EQ((*prepared)["removedMaterials"], json::Value::array({"借款合同"}));
    EXPECT_EQ((*prepared)["fileCount"], 2);
    // The second round has to start from empty folders; files left by the first would change its
    // counts and numbers.
    for (const char* folder : {"原始材料", "解析结果", "脱敏副本"}) fs::remove_all(fs::path(root_) / "案件材料" / folder);
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Preparing a disclosure checks the policy, the materials and the endpoint, and leaves a manifest
// that is held in memory plus a receipt in the case store. Nothing goes to the model yet. The
// manifest's digest is what the lawyer later confirms, so it has to be recomputable from the
// manifest alone.
TEST_F(RedTeamDisclosureTest, ASignedPolicyGivesAManifestWhoseHashRecomputes) {
  EXPECT_EQ(PrepareText(), "尚未安装管理员签发的红队策略") << "no policy file";

  IssuePolicy(1);
  auto manifest = Prepare();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  json::Value copy = *manifest;
  // The digest cannot cover itself, so it is taken over the canonical JSON with this field empty.
  // The field must be blanked and not removed, since a missing key would give another text and
  // another hash.
  copy["sha256"] = "";
  EXPECT_EQ((*manifest)["sha256"], *redteam::CanonicalSHA256(copy));
  EXPECT_EQ((*manifest)["endpointOrigin"], server_.Url());
  EXPECT_EQ((*manifest)["endpointPath"], "/v1/chat/completions");
  EXPECT_EQ((*manifest)["vuskGatewayStatus"], "not_vusk");
  EXPECT_EQ((*manifest)["providerName"], "fake");
  EXPECT_EQ((*manifest)["modelLabel"], "fake / m-fake") << "shown, and covered by the digest";
  EXPECT_EQ((*manifest)["route"]["decision"], "direct");
  EXPECT_EQ((*manifest)["redactionAuditComplete"], true);
  EXPECT_EQ((*manifest)["sourceCount"], 1);
  // The case runs on redacted copies, so no exception for unredacted material applies, and the key
  // is left out altogether rather than set to null.
  EXPECT_FALSE(manifest->contains("unredactedExceptionExpiresAt"));
  const std::string first = (*manifest)["disclosureId"];
  ASSERT_TRUE(app_->redTeamDisclosures().Pending(first).has_value());
  EXPECT_EQ(server_.RequestCount(), 0u) << "preparing sends nothing";

  // The receipt is in the store; a second preparation of the case replaces the first.
  auto store = OpenRedTeamStore(root_);
  auto snap = store->Snapshot();
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->Tables["audit"].size(), 1u);
  EXPECT_NE(snap->Tables["audit"][0].Value.find("disclosure_prepared"), std::string::npos);
  // At most one disclosure of the case is open at a time. The first ID stops resolving as soon as
  // the second exists, so an old dialog cannot start a run with an outdated manifest.
  auto second = Prepare();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(app_->redTeamDisclosures().Pending(first).has_value());
  EXPECT_TRUE(app_->redTeamDisclosures().Pending((*second)["disclosureId"]).has_value());

  // A tab switch drops it.
  ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
  app_->tabs().waitForBuilds();
  EXPECT_FALSE(app_->redTeamDisclosures().Pending((*second)["disclosureId"]).has_value());
}

// The policy's own time as the lawyer's computer shows it.
std::string LocalMinute(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The result, such as "2027-01-10 09:05", has 16 characters and its terminator, so it fits. The
  // text is in the machine's time zone, since the refusal messages compared with it are too.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Every refusal is the one control error, and it says what refused the run: a policy out of its
// window names the date, a damaged file says so, a file whose signature does not hold says so.
// The view's control status says the same.
TEST_F(RedTeamDisclosureTest, RefusalsOfThePolicy) {
  constexpr char kOutside[] = "当前账号或模型服务不在红队策略的授权范围内";
  const auto now = std::chrono::system_clock::now();
  // The start lies 72 hours ahead and the end two hours back, so neither window can open or close
  // while the test runs. Both are cut to whole seconds, and the messages show them to the minute.
  const SystemTime starts = std::chrono::time_point_cast<std::chrono::seconds>(now + std::chrono::hours(72));
  const SystemTime ended = std::chrono::time_point_cast<std::chrono::seconds>(now - std::chrono::hours(2));
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool checked;  // signed through the administrator's checks (else by openssl alone)
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"another sourceCommit", [](json::Value& m) { m["sourceCommit"] = std::string(40, '1'); }, false,
       "红队策略不是为本程序版本签发的，请联系管理员重新签发", "other_build"},
      {"account outside participantHashes", [](json::Value& m) { m["participantHashes"] = {std::string(64, '2')}; },
       true, kOutside, "not_authorized"},
      {"a gateway policy", [](json::Value& m) { m["policies"][0]["gateway"] = true; }, false, kOutside,
       "not_authorized"},
      {"another endpoint", [](json::Value& m) { m["policies"][0]["endpointSha256"] = std::string(64, 'e'); }, true,
       kOutside, "not_authorized"},
      {"signed ahead of its window, signed as the checks allow",
       [&](json::Value& m) {
         m["notBefore"] = FormatRFC3339Nano(starts);
         m["expiresAt"] = FormatRFC3339Nano(starts + std::chrono::hours(24 * 30));
       },
       true, "红队策略自 " + LocalMinute(starts) + " 起生效，届时即可开始运行", "not_yet_valid"},
      {"past its window",
       [&](json::Value& m) {
         m["notBefore"] = FormatRFC3339Nano(ended - std::chrono::hours(24));
         m["expiresAt"] = FormatRFC3339Nano(ended);
       },
       false, "红队策略已于 " + LocalMinute(ended) + " 过期，请联系管理员签发新的策略", "expired"},
  };
  // Each policy below gets a higher revision than the last, the first being 2. An equal or lower
  // one would be refused as a rollback and would hide the reason a case is meant to show.
  uint64_t revision = 1;
  // The view itself must load even when the policy is refused; the refusal appears inside
  // controlStatus. On failure a null value is returned, so the comparisons that follow fail
  // instead of crashing.
  auto status = [&] {
    auto view = AppCall("GetRedTeamWorkspace", json::Value::array({root_}));
    EXPECT_TRUE(view.ok()) << view.error().Text();
    return view.ok() ? (*view)["controlStatus"] : json::Value();
  };
  // The refusal is checked on both roads, preparing a disclosure and reading the view. The
  // expected message is the same string for both, so a new reason has to reach the two of them.
  auto said = [&](const std::string& text, const std::string& reason) {
    EXPECT_EQ(PrepareText(), text);
    const json::Value shown = status();
    EXPECT_EQ(shown["available"], false);
    EXPECT_EQ(shown["halted"], false);
    EXPECT_EQ(shown["reason"], reason);
    EXPECT_EQ(shown["message"], text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // IssuePolicy goes through the administrator's checks, which would themselves turn down some
    // of these manifests. Those cases are signed without the checks, so that the program's own
    // refusal is what gets tested.
    if (c.checked) {
      IssuePolicy(++revision, c.edit);
    } else {
      SignUnchecked(PolicyManifest(++revision, c.edit));
    }
    said(c.text, c.reason);
  }
  // Putting back an older signed file is a rollback, which names both revisions.
  IssuePolicy(++revision);
  // Six refused cases used revisions 2 to 7, and this valid one has 8. Its success raises the
  // revision known to this machine, which the rollback below is measured against.
  EXPECT_EQ(PrepareText(), "ok");
  EXPECT_EQ(status()["available"], true);
  const std::string newest = std::to_string(revision);
  SignUnchecked(PolicyManifest(1));  // the administrator's check on this machine would refuse it
  said("红队策略的修订 1 不高于这台电脑上已使用过的修订 " + newest + "：请安装管理员最新签发的策略，或请管理员以高于 " +
           newest + " 的修订重新签发",
       "rollback");
  // The file itself: empty, cut, or its signature changed; each says what it is. So does one that
  // is no file at all, a link (also to the good file), a folder or a pipe: none is read.
  IssuePolicy(++revision);
  const std::string file = config_dir_ + "/red-team-control.json";
  const std::string signed_text = testing::ShellOutput("cat '" + file + "'");
  std::string altered = signed_text;
  // Another letter of the signature's alphabet: the file still reads, its signature no longer holds.
  char& sig = altered[altered.find("\"signature\":\"") + 13];
  // Swapping A for B, or any other letter for A, gives a character that certainly differs yet
  // belongs to the same alphabet. The file still parses, so the check of the signature is reached
  // and not the one for damage.
  sig = sig == 'A' ? 'B' : 'A';
  const std::string kept = config_dir_ + "/signed-copy.json";
  WriteFile(kept, signed_text);
  const char* not_a_file = "红队策略文件不是普通文件（是链接、文件夹或设备），程序不读取它；请把管理员签发的文件本身复制到这里";
  struct Broken {
    const char* name;
    std::function<void()> put;
    const char* text;
    const char* reason;
  };
  // The expected reasons tell apart content that is empty, cut or altered, and paths that are no
  // regular file. The pipe has no writer: an ordinary open for reading would block there, so the
  // program has to look at the kind of file before it reads.
  const std::vector<Broken> broken = {
      {"empty", [&] { WriteFile(file, ""); }, "红队策略文件是空的，请安装管理员签发的完整文件", "empty"},
      {"cut", [&] { WriteFile(file, signed_text.substr(0, signed_text.size() / 2)); },
       "红队策略文件已损坏或不完整，请重新复制管理员签发的文件", "damaged"},
      {"signature changed", [&] { WriteFile(file, altered); },
       "红队策略的签名与本程序版本的校验密钥不符：它由另一把密钥签发，或签发后被改动过，请联系管理员", "other_key"},
      {"a link to the signed file", [&] { fs::create_symlink(kept, file); }, not_a_file, "not_a_file"},
      {"a folder", [&] { fs::create_directory(file); }, not_a_file, "not_a_file"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, not_a_file, "not_a_file"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // Each round leaves another kind of entry at this path, so it is cleared first. For the link
    // this removes the link and not the signed copy it points to.
    fs::remove_all(file);
    b.put();
    said(b.text, b.reason);
  }
  auto store = OpenRedTeamStore(root_);
  // The one receipt comes from the single preparation that succeeded, with revision 8. All the
  // refusals before and after it left the store alone.
  EXPECT_EQ(store->Snapshot()->Tables["audit"].size(), 1u) << "a refused preparation writes no receipt";
}

TEST_F(RedTeamDisclosureTest, InputChecks) {
  IssuePolicy(1);
  // The workspace root is added here, so the cases below show just the fields under test. The
  // issue summary is left out of them all, which the last case relies on.
  auto call = [&](json::Value req) {
    req["workspaceRoot"] = root_;
    auto r = AppCall("PrepareRedTeamDisclosure", json::Value::array({req}));
    return r.ok() ? std::string("ok") : r.error().Text();
  };
  const std::string roles = "请填写有效的代理角色、模拟对手和一至三个争点";
  // The same role on both sides, no issue and four issues all end in one message that states the
  // whole rule: two different roles and one to three issues.
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "原告"}, {"issueIds", {"a"}}}), roles);
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "被告"}, {"issueIds", json::Value::array()}}), roles);
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "被告"}, {"issueIds", {"a", "b", "c", "d"}}}), roles);
  // The number of issues is fine in the next two cases, so the message moves on to the
  // identifiers: a repeated one and one that begins with a dash.
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "被告"}, {"issueIds", {"a", "a"}}}), "争点标识无效");
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "被告"}, {"issueIds", {"-a"}}}), "争点标识无效");
  EXPECT_EQ(call({{"currentPartyRole", "原告"}, {"opponentRole", "被告"}, {"issueIds", {"a"}}}), "ok") << "empty summary";
}

TEST_F(RedTeamAppTest, WorkspaceViewOfTheStore) {
  auto store = OpenRedTeamStore(root_);
  ASSERT_TRUE(store.ok());
  auto lease = app_->redTeam().Capture(root_);
  ASSERT_TRUE(lease.ok());
  const auto& a = lease->Access;
  auto view = ReadRedTeamWorkspace(*store, root_, a.AccountKey, a.CaseID);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  // A store without records still gives a full view at revision 0, with each list present and
  // empty. The page can loop over them without asking whether they exist; the material key is
  // absent until a bundle is current.
  EXPECT_EQ((*view)["version"], 1);
  EXPECT_EQ((*view)["revision"], 0);
  for (const char* list : {"runs", "cards", "decisions", "actions", "clarifications"}) {
    EXPECT_EQ((*view)[list], json::Value::array()) << list;
  }
  EXPECT_FALSE(view->contains("material"));

  Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
  auto material = BuildRedTeamMaterialBundle(app_->account().session, a);
  ASSERT_TRUE(material.ok());
  RedTeamCurrent current{.MaterialBundleID = material->BundleID};
  // The bundle and the pointer to it go in as one write against revision 0. Two mutations still
  // make one revision, hence the 1 below, and at no time does the pointer name a bundle that is
  // not there.
  ASSERT_TRUE(store->ApplyIfRevision(0, {domainstore::Mutation::Put("material_bundles", material->BundleID,
                                                                    redteam::MaterialBundleToJSON(*material)),
                                         domainstore::Mutation::Put("current", "current", RedTeamCurrentJSON(current))})
                  .ok());
  view = ReadRedTeamWorkspace(*store, root_, a.AccountKey, a.CaseID);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  EXPECT_EQ((*view)["revision"], 1);
  // The stored bundle holds the file's locator and identity, but the view hands both out as empty
  // strings. The page gets the lawyer's file name through materialNames, keyed by source ID.
  EXPECT_EQ((*view)["material"]["sources"][0]["privateLocator"], "");
  EXPECT_EQ((*view)["material"]["sources"][0]["fileIdentity"], "");
  EXPECT_EQ((*view)["materialNames"], (json::Value{{"M001", "起诉状"}})) << "the lawyer's name beside the bundle";

  // The pointer edited to name no stored bundle: the whole view is refused.
  const fs::path file = fs::path(root_) / "案件材料/领域数据/red-team.json";
  // This edits the file on disk behind the store's back, changing the last occurrence of the text.
  // The ASSERT inside leaves the lambda and not the test, so a missing text is recorded as a
  // failure while the later lines still run.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.rfind(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    WriteFile(file, text);
  };
  // The search text depends on how the store writes its JSON, with one space after the colon. A
  // change of that layout makes the edit fail here.
  edit("\"materialBundleId\": \"" + material->BundleID + "\"", "\"materialBundleId\": \"material-gone\"");
  view = ReadRedTeamWorkspace(*store, root_, a.AccountKey, a.CaseID);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().Text(), "红队当前材料引用损坏");
  EXPECT_EQ(TextOf(AppCall("GetRedTeamWorkspace", json::Value::array({root_}))), "红队当前材料引用损坏")
      << "the lawyer's view names the broken relation, not the retention";

  // A stored accepted card that still carries a safety flag makes the store unreadable.
  auto mat = redteam::testing::MaterialFixture();
  auto legal = redteam::testing::LegalFixture();
  auto card = redteam::testing::CardsFixture(mat, legal)[0];
  // These three states are set by hand to a combination a store accepts: passed by the machine and
  // not yet judged by the lawyer. Each of the two edits below then changes one field of this card.
  card.MachineStatus = "passed";
  card.LawyerStatus = "unreviewed";
  card.LifecycleStatus = "current";
  auto snap = store->Snapshot();
  ASSERT_TRUE(snap.ok());
  auto put = store->ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put("cards", card.RunID + "_" + card.CardID,
                                                                              redteam::AttackCardToJSON(card))});
  ASSERT_TRUE(put.ok()) << put.error().Text();
  // The pointer is still broken from the edit above, so that error is the expected one. Getting as
  // far as the pointer shows that the card was read without complaint; the later change of message
  // can then be laid to the card.
  EXPECT_EQ(ReadRedTeamWorkspace(*store, root_, a.AccountKey, a.CaseID).error().Text(), "红队当前材料引用损坏")
      << "the unreviewed card alone still loads";
  // An accepted card must carry no safety flag. The file is edited directly because this state is
  // meant to be one that only the reading side meets, and one such record makes the whole view
  // unavailable.
  edit("\"lawyerStatus\": \"unreviewed\"", "\"lawyerStatus\": \"accepted\"");
  edit("\"safetyFlags\": []", "\"safetyFlags\": [\"needs_review\"]");
  view = ReadRedTeamWorkspace(*store, root_, a.AccountKey, a.CaseID);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().Text(), "红队本地数据当前不可用");
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

TEST_F(RedTeamAppTest, OneJobPerCaseAndATabSwitchCancelsIt) {
  auto lease = app_->redTeam().Capture(root_);
  ASSERT_TRUE(lease.ok());
  RedTeamJobs& jobs = app_->redTeamJobs();
  // Neither job has work attached. They are registered and finished by hand, so the test sees the
  // bookkeeping alone and needs no model server.
  auto first = std::make_shared<RedTeamJob>("run-1", *lease, RedTeamDisclosureRecord{}, Context::Background());
  auto second = std::make_shared<RedTeamJob>("run-2", *lease, RedTeamDisclosureRecord{}, Context::Background());
  EXPECT_EQ(first->CaseKey, redteam::SHA256Text(lease->Access.CaseID));
  EXPECT_EQ(RedTeamOwnerHash(app_->redTeam()), redteam::SHA256Text(app_->redTeam().ProcessNonce()));
  // Registering happens inside WithFence, which ties it to a lease that still holds. When the slot
  // of the case is taken, the error of RegisterLocked comes back through the fence unchanged.
  ASSERT_TRUE(app_->redTeam().WithFence(*lease, [&] { return jobs.RegisterLocked(first); }).ok());
  auto again = app_->redTeam().WithFence(*lease, [&] { return jobs.RegisterLocked(second); });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), kRedTeamCaseBusy);
  EXPECT_EQ(jobs.JobFor(first->CaseKey), first);

  ASSERT_TRUE(jobs.Finish(first));
  ASSERT_TRUE(app_->redTeam().WithFence(*lease, [&] { return jobs.RegisterLocked(second); }).ok());
  // Finish takes the job itself and not just the case, so it can tell the registered job from an
  // earlier one. Otherwise a late finish of the first job would free the slot while the second is
  // at work.
  EXPECT_FALSE(jobs.Finish(first)) << "a late caller's old job is no longer registered";

  EXPECT_FALSE(second->Ctx.Done());
  // The switch itself is what cancels: the test calls nothing on the job, and its context is done
  // once the tabs have settled.
  ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
  app_->tabs().waitForBuilds();
  EXPECT_TRUE(second->Ctx.Done());
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// The whole road of one run: prepare, confirm, two model requests with tool calls in them,
// validation, and the stored result. Three records have to agree at the end, namely the run with
// its cards, the receipts in the case store, and the attempt in the separate control ledger.
TEST_F(RedTeamRunTest, ARunCompletesWithItsCardsReceiptsAndBilledAttempt) {
  ServeModel();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();

  // A wrong confirmation leaves the disclosure usable; a digest with white space is not the digest.
  json::Value request = StartRequest(*manifest);
  // Each refused request is a copy with one field changed, and the untouched original is kept. It
  // is used again after the run to show that the same disclosure cannot start a second one.
  json::Value unconfirmed = request;
  unconfirmed["confirmedExternalSend"] = false;
  EXPECT_EQ(StartText(unconfirmed), "外发披露确认不完整或不匹配");
  json::Value padded = request;
  padded["disclosureSha256"] = " " + (*manifest)["sha256"].get<std::string>();
  EXPECT_EQ(StartText(padded), "外发披露确认不完整或不匹配");
  json::Value trailing = request;
  // The path names the same folder in another spelling. The start goes through, so the root is
  // compared after it has been normalised and not as typed.
  trailing["workspaceRoot"] = root_ + "/./";
  auto started = AppCall("StartRedTeamRun", json::Value::array({trailing}));
  ASSERT_TRUE(started.ok()) << started.error().Text();

  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }));
  EXPECT_EQ(StartText(request), "外发披露凭据已被使用");
  auto run = OnlyRun();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "completed") << run->ReasonCode;
  EXPECT_EQ(run->MachineValidation.Passed, 5);
  auto snap = Snapshot();
  EXPECT_EQ(snap.Tables["cards"].size(), 5u);
  EXPECT_TRUE(snap.Tables["leases"].empty()) << "the finish deletes the lease";
  // The expected list is in alphabetical order and not in the order of events. The part after "="
  // is the receipt's count: run_finished=5 stands for the five cards. run_started carries none.
  EXPECT_EQ(Events(), (std::vector<std::string>{"disclosure_prepared=2", "run_finished=5", "run_started",
                                                "run_validating:submit_attack_cards=1", "tool_usage:list_frozen_sources=1",
                                                "tool_usage:read_frozen_legal_authority=1",
                                                "tool_usage:read_frozen_segment=1", "tool_usage:submit_attack_cards=1"}));
  auto ledger = OpenRedTeamControlLedger(app_->redTeamDisclosures().Settings());
  ASSERT_TRUE(ledger.ok());
  // The ledger is opened from the disclosure settings and not from the case folder. Its attempt is
  // found under the run's ID, the link between the two stores.
  auto attempt = ledger->Attempt(run->RunID);
  ASSERT_TRUE(attempt.ok() && attempt->has_value());
  EXPECT_EQ((*attempt)->Status, "completed");
  EXPECT_EQ((*attempt)->Requests, 2);
  // Two requests make 200 input and 20 output tokens, so the usage of each round is added up.
  // Keeping just the last answer's usage would bill too little.
  EXPECT_EQ((*attempt)->InputTokens, 200) << "both rounds' usage is billed";
  EXPECT_EQ((*attempt)->OutputTokens, 20);
  EXPECT_TRUE((*attempt)->CostKnown);
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// A redacted case's run sends the model no party's name, ID, phone or account, though the lawyer
// typed them into the issue summary and the case's own name names the parties: the requests carry
// the case's pseudonyms and masked numbers, and the run still completes.
TEST_F(RedTeamRunTest, ARedactedCaseSendsTheModelNoPartyNameIDPhoneOrAccount) {
  RedactionSetting(true);
  ServeModel();
  // The three arguments are the lawyer's role, the opponent's role and the issue summary. The
  // phone is typed with blanks, so the redaction has to recognise the spaced form as well as the
  // plain digits.
  auto manifest = Prepare("原告甲公司", "被告乙公司",
                          "张三向李四交付设备的数量，张三电话 139 1234 5678，"
                          "身份证110101199003071234，收款账号6222020200112233445");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }, std::chrono::seconds(20)));
  EXPECT_EQ(OnlyRun()->Status, "completed") << OnlyRun()->ReasonCode;
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request is searched, since the second repeats the conversation so far. The phone is
  // looked for with and without blanks, and the masked form must be there, which shows that the
  // summary was altered and not simply dropped.
  for (const auto& req : requests) {
    EXPECT_NE(req.body.find("交付设备的数量"), std::string::npos) << "the summary went out, redacted";
    EXPECT_NE(req.body.find("139****5678"), std::string::npos) << req.body.substr(0, 400);
    for (const char* raw : {"张三", "李四", "13912345678", "139 1234 5678", "110101199003071234", "6222020200112233445"}) {
      EXPECT_EQ(req.body.find(raw), std::string::npos) << raw << " in " << req.body.substr(0, 400);
    }
  }
}

// The lawyer types the parties' names into the role fields of a redacted case: the model reads
// their pseudonyms and writes its cards for those, and the run still binds them and stores her
// own words.
TEST_F(RedTeamRunTest, ARedactedCasesRolesNamedByThePartiesBindTheCardsAndKeepHerWords) {
  RedactionSetting(true);
  // This makes the model server answer with the roles it was shown instead of fixed ones. It is
  // set before ServeModel so that the server starts with it, and it forces the program to map the
  // names back.
  echoRoles_ = true;
  ServeModel();
  auto manifest = Prepare("张三", "李四", "设备交付数量与迟延责任");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }, std::chrono::seconds(20)));
  EXPECT_EQ(OnlyRun()->Status, "completed") << OnlyRun()->ReasonCode;
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The field is read from the body of the second request, where the case's data stand as the
  // model saw them. It has to hold something other than the typed name, and the check above for
  // empty keeps a missing field from passing as a pseudonym.
  const std::string shown = ShownField(requests[1].body, "CurrentPartyRole");
  EXPECT_FALSE(shown.empty()) << requests[1].body.substr(0, 400);
  EXPECT_NE(shown, "张三");
  for (const auto& req : requests) {
    for (const char* raw : {"张三", "李四"}) EXPECT_EQ(req.body.find(raw), std::string::npos) << raw;
  }
  const auto cards = Snapshot().Tables["cards"];
  ASSERT_EQ(cards.size(), 5u);
  // The cards were written for the pseudonyms, yet the store holds the words the lawyer typed. The
  // translation back must therefore happen before the cards are bound and saved.
  for (const auto& rec : cards) {
    const json::Value card = json::Value::parse(rec.Value);
    EXPECT_EQ(card["currentPartyRole"], "张三") << rec.Value.substr(0, 300);
    EXPECT_EQ(card["opponentRole"], "李四");
  }
}

// A redacted bundle that keeps its case number in clear (the default) goes only with the
// lawyer's answer to the disclosure that names it: refused without it or for another notice (the
// disclosure stays usable), sent as it is with "仍按原文发送", and with "一并脱敏" the program
// redacts the case numbers before the run, so no request holds it.
// The disclosure names every finding the send leaves in clear, as the redaction's detection
// gives them: a bank and an institution too, not only the kinds that name a person. A firm the
// case's words cover is redacted at the send, and not named.
TEST_F(RedTeamRunTest, TheDisclosureNamesEveryFindingLeftInClearCompaniesIncluded) {
  RedactionSetting(true);
  const std::string text = "原告张三于2023年5月通过中国工商银行转账十万元，按全国银行间同业拆借中心公布的利率计息。"
                           "代理人：浙江明理律师事务所。";
  // The copy differs from the text in one place, which matches the report's one finding and one
  // applied. The bank, the institution and the law firm are all still readable in it.
  std::string copy = text;
  copy.replace(copy.find("张三"), std::string("张三").size(), "[当事人1]");
  Pair("转账回单.md", text, copy, 1, 1);
  auto prepared = AppCall("PrepareRedTeamMaterials", json::Value::array({root_}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  auto confirmed = AppCall("ConfirmRedTeamMaterials", json::Value::array({{{"workspaceRoot", root_},
                                                                           {"preparationId", (*prepared)["preparationId"]},
                                                                           {"sha256", (*prepared)["sha256"]}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().Text();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  // Two items are named and the law firm is not, as the send redacts it anyway. The list would
  // mislead the lawyer if it were taken from the stored copy alone without the redaction done at
  // the send.
  EXPECT_EQ((*manifest)["leftInClear"], json::Value::array({"单位名称 中国工商银行", "单位名称 全国银行间同业拆借中心"}));
  EXPECT_EQ((*manifest)["leftInClearNotice"],
            std::string(kLeftInClearLead) + "单位名称 中国工商银行；单位名称 全国银行间同业拆借中心");
  // The material step and the disclosure compute the notice at different moments. If they
  // differed, the lawyer would be asked to answer a text she had not seen before.
  EXPECT_EQ((*manifest)["leftInClearNotice"], (*prepared)["leftInClearNotice"]) << "named the same before it is frozen";
}

TEST_F(RedTeamRunTest, ACaseNumberLeftInClearGoesOnlyWithTheLawyersAnswer) {
  const std::string number = "（2023）京01民初123号", item = "案号 " + number;
  const std::string notice = std::string(kLeftInClearLead) + item;
  RedactionSetting(true);
  // The case number stands in both texts of the pair and is not counted as a finding in the
  // report. What is left in clear thus has to be found by looking at the material, not by reading
  // the report's counts.
  Pair("起诉状.md", "原告张三诉称。本案案号" + number + "。", "原告[当事人1]诉称。本案案号" + number + "。", 1, 1);
  auto prepared = AppCall("PrepareRedTeamMaterials", json::Value::array({root_}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  EXPECT_EQ((*prepared)["leftInClearNotice"], notice) << "named before it is frozen";
  auto confirmed = AppCall("ConfirmRedTeamMaterials", json::Value::array({{{"workspaceRoot", root_},
                                                                           {"preparationId", (*prepared)["preparationId"]},
                                                                           {"sha256", (*prepared)["sha256"]}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().Text();
  // Confirming has made a new bundle current, so the fixture's own copy is loaded again from the
  // store. The pair holds the material bundle first and the legal one second.
  material_ = LoadCurrentRedTeamBundles(*OpenRedTeamStore(root_), access_.CaseID)->first;

  ServeModel();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  EXPECT_EQ((*manifest)["leftInClear"], json::Value::array({item})) << manifest->dump();
  EXPECT_EQ((*manifest)["leftInClearNotice"], notice);
  const struct {
    const char* what;
    json::Value answer;
    const char* message;
  } refusals[] = {
      {"no answer", json::Value(), "本次材料仍有未脱敏的识别项，请先选择“一并脱敏”或“仍按原文发送”"},
      {"sent as it is, for another notice",
       {{"answer", "send"}, {"notice", std::string(kLeftInClearLead) + "案号 （2020）京01民初1号"}},
       "未脱敏的识别项已变化，请重新确认后再发送"},
  };
  // Both refusals use the same manifest, and the accepted start below uses it a third time. A
  // refused answer therefore does not spend the disclosure.
  for (const auto& r : refusals) {
    json::Value request = StartRequest(*manifest);
    if (!r.answer.is_null()) request["leftInClear"] = r.answer;
    EXPECT_EQ(StartText(request), r.message) << r.what;
  }
  EXPECT_EQ(server_.RequestCount(), 0u) << "nothing went before she chose";

  json::Value send = StartRequest(*manifest);
  // The answer carries the notice it refers to. The program compares that text with the current
  // one, so a consent given for other findings does not count for this send.
  send["leftInClear"] = {{"answer", "send"}, {"notice", notice}};
  ASSERT_EQ(StartText(send), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }, std::chrono::seconds(20)));
  const std::string first = OnlyRun()->RunID;
  EXPECT_EQ(OnlyRun()->Status, "completed") << OnlyRun()->ReasonCode;
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The number is expected in the second request, where the segment read by the tool is sent back
  // to the model.
  EXPECT_NE(requests[1].body.find("本案案号" + number), std::string::npos) << "the read segment, as she accepted";

  ServeModel();
  auto again = PrepareRoles();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Sending as it is was an answer for that one run. It changed no setting, so the next disclosure
  // asks again.
  ASSERT_EQ((*again)["leftInClearNotice"], notice) << "the default still leaves it";
  json::Value redact = StartRequest(*again);
  redact["leftInClear"] = {{"answer", "redact"}, {"notice", notice}};
  auto started = AppCall("StartRedTeamRun", json::Value::array({redact}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  std::string second;
  // The returned view lists both runs, and their order is not relied on: the new one is the one
  // whose ID differs from the first.
  for (const auto& r : (*started)["runs"]) {
    if (r["runId"] != first) second = r["runId"];
  }
  ASSERT_TRUE(Ended(second));
  EXPECT_EQ(OnlyRun(second)->Status, "completed") << OnlyRun(second)->ReasonCode;
  auto settings = AppCall("GetCaseRedactionSettings", json::Value::array({root_}));
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  // The answer to redact does more than clean this one send: it switches on the case's setting for
  // case numbers, which stays on afterwards.
  EXPECT_EQ((*settings)["redactCaseNumbers"], true) << settings->dump();
  requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].body.find("本案案号"), std::string::npos) << "the segment was read";
  // The server's record was not cleared, so indexes 0 and 1 belong to the first run, which sent
  // the number with consent. The search starts at 2. It also looks for the number without the year
  // in brackets, in case just a part was masked.
  for (size_t i = 2; i < requests.size(); ++i) {
    for (const char* raw : {"（2023）京01民初123号", "京01民初123号"}) {
      EXPECT_EQ(requests[i].body.find(raw), std::string::npos) << raw << " in " << requests[i].body.substr(0, 400);
    }
  }
}

// The wire format differs from the other runs in its path and message shape, but the result has to
// be the same: five cards, one completed attempt and 200 input tokens billed over the two rounds.
TEST_F(RedTeamRunTest, TheSameRoadWithAnAnthropicMessagesModel) {
  UseAnthropic(2);
  ServeModel();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  EXPECT_EQ((*manifest)["endpointPath"], "/v1/messages");
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }));
  auto run = OnlyRun();
  EXPECT_EQ(run->Status, "completed") << run->ReasonCode;
  EXPECT_EQ(Snapshot().Tables["cards"].size(), 5u);
  auto attempt = OpenRedTeamControlLedger(app_->redTeamDisclosures().Settings())->Attempt(run->RunID);
  ASSERT_TRUE(attempt.ok() && attempt->has_value());
  EXPECT_EQ((*attempt)->Status, "completed");
  EXPECT_EQ((*attempt)->InputTokens, 200);
  for (const auto& req : server_.Requests()) EXPECT_EQ(req.path, "/v1/messages");
}

TEST_F(RedTeamRunTest, AChangeWhileTheModelAnswersEndsTheRunAtTheNextCheckpoint) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a parsed material edited", [&] { WriteFile(parsed_ / "起诉状.md", "原告张三诉称，另有补充。"); }, "stale",
       "material_changed"},
      {"the signed policy removed", [&] { fs::remove(config_dir_ + "/red-team-control.json"); }, "revoked",
       "policy_changed"},
  };
  uint64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of requests is asserted per case, so what the earlier round sent must not be in
    // it.
    server_.ClearRequests();
    // The answer is held for 300 ms. The test waits until the request has arrived and then makes
    // its change, so the change falls while the model is still answering and is met at the check
    // that follows.
    ServeModel(std::chrono::milliseconds(300));
    auto manifest = PrepareRoles();
    ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
    auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
    ASSERT_TRUE(started.ok()) << started.error().Text();
    const std::string id = (*started)["runs"][0]["runId"];
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
    c.change();
    ASSERT_TRUE(Ended(id));
    auto run = OnlyRun(id);
    EXPECT_EQ(run->Status, c.status);
    EXPECT_EQ(run->ReasonCode, c.reason);
    EXPECT_TRUE(Snapshot().Tables["cards"].empty()) << "no card is stored";
    EXPECT_TRUE(Snapshot().Tables["leases"].empty());
    // The first request was out already and cannot be called back. The run must end before a
    // second one, so the count stays at 1.
    EXPECT_EQ(server_.RequestCount(), 1u) << "nothing more is sent";
    // The next case starts from the original materials and policy.
    WriteFile(parsed_ / "起诉状.md", "原告张三诉称。");
    // The policy may have been removed, and a new one has to have a higher revision than those
    // used before, or it would be refused as a rollback.
    IssuePolicy(++revision);
  }
}

// Starts while the case's run works (the page offers none, another window may still ask) are
// refused before anything is used or counted: under maxConcurrent 2 and maxFailures 5, five of
// them leave the allocation as one run left it and the live run completes; the last disclosure
// prepared is still there to start the next run.
TEST_F(RedTeamRunTest, FiveStartsWhileARunWorksCountNothingAndTheRunCompletes) {
  // Two runs may work at once under this policy, so its limit is not what refuses the starts
  // below. With maxFailures at 5, five counted refusals would be just enough to halt the
  // allocation.
  IssuePolicy(2, [](json::Value& m) {
    m["maxConcurrent"] = 2;
    m["maxFailures"] = 5;
  });
  // Three seconds leave time for five preparations and five refused starts while the first request
  // is still open.
  ServeModel(std::chrono::seconds(3));
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  const std::string live = OnlyRun()->RunID;
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
  std::optional<json::Value> last;
  for (int click = 1; click <= 5; ++click) {
    SCOPED_TRACE(click);
    auto again = PrepareRoles();
    ASSERT_TRUE(again.ok()) << again.error().Text();
    // The refusal is the one for a busy case, the same constant that registering a second job
    // gives. It comes before the disclosure is spent, which the next line shows.
    EXPECT_EQ(StartText(StartRequest(*again)), kRedTeamCaseBusy);
    EXPECT_TRUE(app_->redTeamDisclosures().Pending((*again)["disclosureId"])) << "her disclosure stays usable";
    last = *again;
  }
  auto ledger = OpenRedTeamControlLedger(app_->redTeamDisclosures().Settings());
  auto allocation = *ledger->Allocation("alloc-1");
  ASSERT_TRUE(allocation);
  // One attempt and no failure is what the live run alone leaves. Halted is checked apart from the
  // count, because a halt would also stop the runs that come later.
  EXPECT_EQ(allocation->Attempts, 1);
  EXPECT_EQ(allocation->Failures, 0);
  EXPECT_FALSE(allocation->Halted) << allocation->Reason;
  EXPECT_EQ(Snapshot().Tables["runs"].size(), 1u);

  ASSERT_TRUE(Ended(live));
  EXPECT_EQ(OnlyRun(live)->Status, "completed") << OnlyRun(live)->ReasonCode;
  ServeModel();
  ASSERT_EQ(StartText(StartRequest(*last)), "ok");
  // Waiting for Finished alone could be satisfied by the state of the first run, so the second
  // record must be there too.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Snapshot().Tables["runs"].size() == 2 && Finished(); }));
  EXPECT_EQ((*ledger->Allocation("alloc-1"))->Failures, 0);
}

TEST(RedTeamRunChild, ChildJobRenewLease) {
  // In a normal run of the test program there are no such arguments and the test skips. As a child
  // it gets the case folder and, optionally, the path of a ledger whose lease is renewed as well.
  auto args = vusk::testing::ChildJobArgs("renew-lease");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  auto store = OpenRedTeamStore((*args)[0]);
  // Each step has its own exit code, from 2 to 6, so the parent can tell where a child stopped.
  // _exit ends the process at once without running destructors or the test framework's own ending.
  if (!store.ok()) ::_exit(2);
  std::optional<redteam::ControlLedger> ledger;
  if (args->size() > 1) {
    auto opened = redteam::OpenControlLedger((*args)[1]);
    if (!opened.ok()) ::_exit(5);
    ledger.emplace(std::move(*opened));
  }
  // The loop has no end of its own; the parent kills the process. The kill can thus fall at any
  // point of a write, which is the state the recovery has to cope with.
  for (;;) {
    auto snap = RedTeamSnapshot(*store);
    if (!snap.ok()) ::_exit(3);
    for (const auto& rec : snap->Tables["leases"]) {
      auto lease = RedTeamLeaseFromJSON(json::Value::parse(rec.Value));
      if (!lease.ok()) ::_exit(4);
      lease->HeartbeatAt = std::chrono::system_clock::now();
      if (ledger && !ledger->Renew(lease->RunID, lease->HeartbeatAt).ok()) ::_exit(6);
      // The new expiry is counted from the heartbeat just set, so the two move together. The
      // result of the write is ignored on purpose of the loop: if another writer was faster, the
      // next round takes a new snapshot and tries again.
      lease->ExpiresAt = lease->HeartbeatAt + kRedTeamLeaseLife;
      (void)store->ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put("leases", rec.Key, RedTeamLeaseJSON(*lease))});
    }
    // Far more often than a real heartbeat (30 s), yet leaving the reader under test a chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(RedTeamRunTest, AnAbandonedRunIsRecoveredOnlyAfterItsLeaseExpired) {
  // Another program's run whose heartbeat is killed with SIGKILL, mid-write or not: until 120 s
  // after its last renewal no start may take the case, then the next start recovers it.
  ServeModel();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok());
  const redteam::Run abandoned = PutAbandonedRun();
  // The revision is noted before the child starts. Five more revisions show that it is really
  // renewing the lease, so the kill does not hit a process that is still starting.
  const auto written = Snapshot().Revision;
  const pid_t heartbeat = vusk::testing::StartChildJob({"RedTeamRunChild.ChildJobRenewLease", "renew-lease", {root_}});
  ASSERT_GT(heartbeat, 0);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Snapshot().Revision >= written + 5; }));
  ::kill(heartbeat, SIGKILL);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(heartbeat, &status));
  // Ending by a signal rules out the exit codes above. Had the child stopped by itself after an
  // error, the lease would be older than the test assumes.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the heartbeat ran until it was killed";
  const auto before = Snapshot().Revision;
  const std::string refused = StartText(StartRequest(*manifest));
  // The message goes on with the time at which the lease ends, which varies, so only its beginning
  // is compared.
  EXPECT_EQ(refused.rfind("程序重新启动前的红队运行尚未关闭，将于 ", 0), 0u) << refused;
  EXPECT_EQ(Snapshot().Revision, before) << "a refused start writes nothing";
  auto allocation = OpenRedTeamControlLedger(app_->redTeamDisclosures().Settings())->Allocation("alloc-1");
  EXPECT_FALSE(allocation.ok() && *allocation && (*allocation)->Attempts > 0) << "nor counts anything";

  // The program's clock is moved 121 seconds on, one past the 120 the lease lasts after its last
  // renewal. The same disclosure is then used again, as the first refusal did not spend it.
  skew_ = std::chrono::seconds(121);
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok") << "the refused start left her disclosure usable";
  auto recovered = OnlyRun(abandoned.RunID);
  EXPECT_EQ(recovered->Status, "interrupted");
  EXPECT_EQ(recovered->ReasonCode, "lease_expired");
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "run_recovered"), 1);
  // The start both recovered the old run and began a new one, so two records are expected. Waiting
  // until no job is left keeps the new run from writing while the test is being taken down.
  ASSERT_TRUE(vusk::testing::WaitUntil(
      [&] {
        return Snapshot().Tables["runs"].size() == 2 && !app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID));
      }));
}

TEST_F(RedTeamRunTest, TheLawyersCancelIsStoredAndConfirmed) {
  ServeModel(std::chrono::seconds(5));
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok());
  auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  const std::string id = (*started)["runs"][0]["runId"];
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
  // The ID has the right form but belongs to no run. The refusal is the same as for a run that has
  // already ended, as the last check shows.
  auto other = AppCall("CancelRedTeamRun", json::Value::array({root_, "run-" + std::string(32, '0')}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "红队运行当前不可取消");
  auto canceled = AppCall("CancelRedTeamRun", json::Value::array({root_, id}));
  ASSERT_TRUE(canceled.ok()) << canceled.error().Text();
  // There is no wait here: by the time the call returns, the stored run is canceled, its lease
  // deleted and its job gone. The model's answer, held for five seconds, is not waited for.
  auto run = OnlyRun(id);
  EXPECT_EQ(run->Status, "canceled");
  EXPECT_EQ(run->ReasonCode, "canceled");
  EXPECT_TRUE(Snapshot().Tables["leases"].empty());
  EXPECT_FALSE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID)));
  auto again = AppCall("CancelRedTeamRun", json::Value::array({root_, id}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "红队运行当前不可取消");
}

TEST_F(RedTeamRunTest, QuittingEndsARunningJobInterrupted) {
  ServeModel(std::chrono::seconds(10));
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
  // The job sits in a model request held for ten seconds. The run is read right after shutdown
  // returns, so shutdown itself has to stop the job and store its end; a lease left behind would
  // block the case at the next start.
  app_->shutdown();
  auto run = OnlyRun();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "interrupted");
  EXPECT_EQ(run->ReasonCode, "normal_shutdown");
  EXPECT_TRUE(Snapshot().Tables["leases"].empty());
}

// ---- The lawyer's side: the view, retention and purge, review, actions, report, legal sources

class RedTeamReviewTest : public RedTeamRunTest {
 protected:
  // The base fixture may have failed fatally, in which case its app cannot be used and subscribing
  // is skipped. The window's events are collected by name so that the tests can count them.
  void SetUp() override {
    RedTeamRunTest::SetUp();
    if (HasFatalFailure()) return;
    app_->events().Subscribe([this](const std::string& name, const json::Value&) {
      // Events can arrive on another thread than the one that counts them, so the list is touched
      // under this lock in both places.
      std::lock_guard lock(events_mu_);
      window_events_.push_back(name);
    });
  }
  size_t WindowEvents(const std::string& name) {
    // Events are delivered in the background. Waiting until the queue is idle makes a count final;
    // without it a test could read the number before the event it caused has arrived.
    app_->account().runtimeEvents.WaitIdle();
    std::lock_guard lock(events_mu_);
    return std::count(window_events_.begin(), window_events_.end(), name);
  }
  // This serves, prepares, starts and waits, and gives the ID of the only run. It uses EXPECT
  // because an ASSERT cannot be used in a function that returns a value, so a failure inside goes
  // on to the next step.
  std::string CompleteRun() {
    ServeModel();
    auto manifest = PrepareRoles();
    EXPECT_TRUE(manifest.ok());
    auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
    EXPECT_TRUE(started.ok()) << TextOf(started);
    EXPECT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }));
    return OnlyRun()->RunID;
  }
  Result<json::Value> View() { return AppCall("GetRedTeamWorkspace", json::Value::array({root_})); }
  uint64_t Revision() { return (*View())["revision"].get<uint64_t>(); }
  // An unknown ID gives a null value, whose fields then compare unequal instead of stopping the
  // test.
  json::Value Card(const std::string& id) {
    const json::Value view = *View();
    for (const auto& c : view["cards"])
      if (c["cardId"] == id) return c;
    return {};
  }
  // Both revisions are read when the request is built, so it is valid at that moment, and any
  // later write makes it outdated. Tests that need an old request build it before the write. All
  // three verifications are set, since accepting a card asks for each of them.
  json::Value ReviewRequest(const std::string& run, const std::string& card, const std::string& status) {
    return {{"workspaceRoot", root_}, {"expectedRevision", Revision()}, {"runId", run},
            {"cardId", card},         {"cardRevision", Card(card)["cardRevision"]},
            {"status", status},       {"reason", "已核对签收单与合同。"},
            {"factVerified", true},   {"sourcesVerified", true}, {"lawVerified", true}};
  }

  std::mutex events_mu_;
  std::vector<std::string> window_events_;
};

TEST_F(RedTeamReviewTest, AcceptedCardsBecomeActionsCaseTasksAndTheReport) {
  const std::string run = CompleteRun();
  const json::Value first_view = *View();
  ASSERT_EQ(first_view["cards"].size(), 5u);
  EXPECT_EQ(first_view["controlStatus"], (json::Value{{"available", true}, {"halted", false}}));
  ASSERT_EQ(first_view["telemetry"].size(), 1u) << "the run's ledger attempt";
  EXPECT_EQ(first_view["telemetry"][0]["runId"], run);
  EXPECT_EQ(first_view["telemetry"][0]["status"], "completed");
  // Five cards passed the machine's checks, but none has been accepted by the lawyer, so there is
  // nothing a report may hold.
  EXPECT_EQ(TextOf(AppCall("BuildRedTeamReport", json::Value::array({root_, run}))), "尚无可进入报告的已接受卡片");

  // Refusals leave the store as it was.
  const uint64_t before = Revision();
  struct Refusal {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* want;
  };
  // Each entry spoils one field of a request that is otherwise valid. An empty expected text means
  // that any refusal will do and the wording is not fixed.
  const std::vector<Refusal> refusals = {
      {"two of three verifications", [](json::Value& r) { r["lawVerified"] = false; },
       "接受卡片前必须逐项确认事实、来源和法律核验"},
      {"an older revision", [&](json::Value& r) { r["expectedRevision"] = before - 1; },
       "红队数据已在其他窗口更新，请重新加载"},
      {"the card id under another run", [](json::Value& r) { r["runId"] = "run-" + std::string(32, '0'); },
       "红队运行或卡片不存在"},
      {"a revision the card never had", [](json::Value& r) { r["cardRevision"] = 7; }, "红队卡片已更新，请重新审查"},
      {"unreviewed is no decision", [](json::Value& r) { r["status"] = "unreviewed"; }, "红队审查状态或理由无效"},
      {"a blank reason", [](json::Value& r) { r["reason"] = " \n "; }, "红队审查状态或理由无效"},
      {"another folder", [&](json::Value& r) { r["workspaceRoot"] = parent_; }, ""},
  };
  for (const auto& c : refusals) {
    json::Value request = ReviewRequest(run, "card-2", "accepted");
    c.edit(request);
    const std::string got = TextOf(AppCall("ReviewRedTeamCard", json::Value::array({request})));
    EXPECT_NE(got, "ok") << c.name;
    if (*c.want) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // One comparison after the loop covers all the entries: had a single one written anything, even
  // a receipt, the revision would have risen.
  EXPECT_EQ(Revision(), before);

  const json::Value accept = ReviewRequest(run, "card-2", "accepted");
  ASSERT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({accept}))), "ok");
  // The decision raises the card's own revision from 1 to 2. This number is separate from the
  // revision of the store, and actions are bound to it.
  EXPECT_EQ(Card("card-2")["cardRevision"], 2);
  EXPECT_EQ(Card("card-2")["lawyerStatus"], "accepted");
  json::Value repeated = accept;
  // The store's revision is brought up to date and the card's is left at 1. That gets the request
  // past the check for other windows, so the refusal comes from the card having moved on.
  repeated["expectedRevision"] = Revision();
  EXPECT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({repeated}))), "红队卡片已更新，请重新审查");
  // Here both revisions are current, and what is left to refuse is that the card already has this
  // status. No empty decision is recorded, which the count of receipts at the end confirms.
  EXPECT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({ReviewRequest(run, "card-2", "accepted")}))),
            "该卡片已经处于所选审查状态");
  ASSERT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({ReviewRequest(run, "card-3", "dismissed")}))), "ok");

  // This reads the revisions at each call, as ReviewRequest does. The due date is a plain day, and
  // the parser wants two digits for month and day, as the next refusal shows.
  auto action_request = [&](const std::string& card) {
    return json::Value{{"workspaceRoot", root_}, {"expectedRevision", Revision()}, {"runId", run}, {"cardId", card},
                       {"cardRevision", Card(card)["cardRevision"]}, {"priority", "high"}, {"dueAt", "2027-01-10"}};
  };
  EXPECT_EQ(TextOf(AppCall("CreateRedTeamPreparationAction", json::Value::array({action_request("card-3")}))),
            "只有当前已接受卡片可以转为准备事项");
  json::Value bad_date = action_request("card-2");
  bad_date["dueAt"] = "2027-1-10";
  EXPECT_EQ(TextOf(AppCall("CreateRedTeamPreparationAction", json::Value::array({bad_date}))), "准备事项日期无效");
  // One action is allowed for each revision of a card. The second request is refused although its
  // store revision is current, so pressing the button twice makes no second action.
  ASSERT_EQ(TextOf(AppCall("CreateRedTeamPreparationAction", json::Value::array({action_request("card-2")}))), "ok");
  EXPECT_EQ(TextOf(AppCall("CreateRedTeamPreparationAction", json::Value::array({action_request("card-2")}))),
            "该卡片修订已创建准备事项");
  const json::Value action = (*View())["actions"][0];
  EXPECT_EQ(action["title"], "核验红队卡 card-2 的准备事项");

  // The conversion takes its title and consent from the caller and fills in the rest. It reads the
  // store's revision afresh, so a repeat is judged by its content and not turned away as outdated.
  auto convert = [&](const std::string& title, bool confirmed = true) {
    return AppCall("ConvertRedTeamPreparationAction",
                   json::Value::array({{{"workspaceRoot", root_},
                                        {"expectedRevision", Revision()},
                                        {"actionId", action["actionId"]},
                                        {"title", title},
                                        {"description", "对方可能主张迟延交付，整理签收单与物流记录。"},
                                        {"priority", ""},
                                        {"plannedAt", "2027-01-05T09:00:00+08:00"},
                                        {"assigneeName", "@王律师"},
                                        {"reviewerName", ""},
                                        {"confirmedByLawyer", confirmed}}}));
  };
  EXPECT_EQ(TextOf(convert("核对交付凭证", false)), "律师尚未确认将该红队准备事项创建为案件办理项");
  // The count is noted before the conversion, and the checks ask for one more than it. Events from
  // earlier steps thus do no harm.
  const size_t changed = WindowEvents("case-tasks:changed");
  auto first = convert("  核对交付凭证 ");
  ASSERT_TRUE(first.ok()) << TextOf(first);
  const json::Value task = (*first)["task"];
  EXPECT_TRUE(RE2::FullMatch(task["id"].get<std::string>(), "task-[0-9a-f]{32}"));
  EXPECT_EQ(task["title"], "核对交付凭证");
  EXPECT_EQ(task["priority"], "high") << "an empty priority takes the action's";
  // 09:00 at +08:00 is 01:00 in UTC. The task keeps the instant and not the offset it was typed
  // with.
  EXPECT_EQ(task["plannedAt"], "2027-01-05T01:00:00Z");
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ((*first)["workspace"]["actions"][0]["caseTaskId"], task["id"]);
  EXPECT_EQ(WindowEvents("case-tasks:changed"), changed + 1);

  // The title now lacks the blanks of the first call, but the stored one was trimmed, so the
  // content is the same. The existing task comes back, and no event is sent, as nothing was
  // written.
  auto again = convert("核对交付凭证");
  ASSERT_TRUE(again.ok()) << TextOf(again);
  EXPECT_EQ((*again)["task"]["id"], task["id"]);
  EXPECT_EQ(WindowEvents("case-tasks:changed"), changed + 1) << "the same task is not written again";
  auto tasks = AppCall("GetCaseTasks", json::Value::array({root_}));
  ASSERT_TRUE(tasks.ok()) << TextOf(tasks);
  EXPECT_EQ((*tasks)["tasks"].size(), 1u);
  // Another title for the same action is neither a repeat nor a new task. It is refused, so
  // changes the lawyer may have made to the task are not overwritten.
  EXPECT_EQ(TextOf(convert("另行核对交付凭证")), "对应案件办理项已存在且内容不同，请在案件办理中核对");

  auto report = AppCall("BuildRedTeamReport", json::Value::array({root_, run}));
  ASSERT_TRUE(report.ok()) << TextOf(report);
  // Card 3 was dismissed and the other three were left undecided, so just card 2 gets in.
  ASSERT_EQ((*report)["cards"].size(), 1u);
  EXPECT_EQ((*report)["cards"][0]["cardId"], "card-2");
  EXPECT_EQ((*report)["materialSha256"], material_.SHA256);
  EXPECT_EQ(TextOf(AppCall("BuildRedTeamReport", json::Value::array({root_, "run-" + std::string(32, '0')}))),
            "红队运行不存在");
  auto events = Events();
  // Two decisions succeeded, for cards 2 and 3, and one report was built. The refused calls and
  // the report for an unknown run left no receipt.
  EXPECT_EQ(std::count(events.begin(), events.end(), "card_reviewed=1"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "report_built=1"), 1);
}

TEST_F(RedTeamReviewTest, OnlyTheLatestAcceptanceCountsForActionsAndTheirTasks) {
  const std::string run = CompleteRun();
  auto review = [&](const std::string& status) {
    return TextOf(AppCall("ReviewRedTeamCard", json::Value::array({ReviewRequest(run, "card-1", status)})));
  };
  auto create = [&] {
    return TextOf(AppCall("CreateRedTeamPreparationAction",
                          json::Value::array({{{"workspaceRoot", root_}, {"expectedRevision", Revision()}, {"runId", run},
                                               {"cardId", "card-1"}, {"cardRevision", Card("card-1")["cardRevision"]},
                                               {"priority", "normal"}, {"dueAt", ""}}})));
  };
  ASSERT_EQ(review("accepted"), "ok");  // 1 → 2
  ASSERT_EQ(create(), "ok");            // an action of revision 2
  const json::Value early = (*View())["actions"][0];
  ASSERT_EQ(review("dismissed"), "ok");  // 2 → 3
  ASSERT_EQ(review("accepted"), "ok");   // 3 → 4
  EXPECT_EQ(Card("card-1")["cardRevision"], 4);
  // The early action belongs to revision 2 of the card, which has since been dismissed (3) and
  // accepted again (4). The card is accepted now, yet the action rests on an acceptance that was
  // withdrawn, so it cannot become a task.
  auto converted = AppCall("ConvertRedTeamPreparationAction",
                           json::Value::array({{{"workspaceRoot", root_}, {"expectedRevision", Revision()},
                                                {"actionId", early["actionId"]}, {"title", "核对"},
                                                {"confirmedByLawyer", true}}}));
  EXPECT_EQ(TextOf(converted), "只有当前已接受且已核验的红队卡片可转为案件办理项");
  // The limit of one action counts per card revision, so revision 4 may have its own beside the
  // one of revision 2. The older one stays listed.
  EXPECT_EQ(create(), "ok") << "the new acceptance allows a new action";
  EXPECT_EQ((*View())["actions"].size(), 2u);
}

TEST_F(RedTeamReviewTest, ARunStartedBeforeATabSwitchCanNoLongerBeReviewed) {
  const std::string run = CompleteRun();
  std::string case_tab;
  {
    // The ID is read under the tabs' shared lock, and the block ends that lock before the calls
    // below change the tabs.
    std::shared_lock lock(app_->tabs().mu);
    case_tab = app_->tabs().activeTabID;
  }
  ASSERT_TRUE(app_->tabs().OpenGlobalTab("").ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(app_->tabs().SetActiveTab(case_tab).ok());
  app_->tabs().waitForBuilds();
  // The same tab is active again, but the run is bound to the authorisation from before the
  // switch. Coming back does not revive that one, so both the decision and the report are refused.
  EXPECT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({ReviewRequest(run, "card-1", "accepted")}))),
            "红队运行不属于当前案件授权");
  EXPECT_EQ(TextOf(AppCall("BuildRedTeamReport", json::Value::array({root_, run}))), "红队运行不属于当前案件授权");
  EXPECT_EQ(OnlyRun(run)->Status, "completed") << "a foreign binding is refused, not marked stale";
}

TEST_F(RedTeamReviewTest, AnEditedMaterialMakesTheCompletedRunStaleAtTheNextReview) {
  const std::string run = CompleteRun();
  // The request is built first, so its revisions are those from before the edit and the decision
  // itself is the call that meets the change.
  const json::Value request = ReviewRequest(run, "card-1", "accepted");
  // The parsed text and its copy change together. The material is still validly redacted and a
  // bundle can be built, so the refusal comes from its differing from the frozen one and not from
  // a missing copy.
  Pair("起诉状.md", "原告张三诉称，另有补充。", "原告[姓名]诉称，另有补充。", 1, 1);
  EXPECT_EQ(TextOf(AppCall("ReviewRedTeamCard", json::Value::array({request}))), "冻结材料已变化，该运行已过期");
  // The refusal does write: the run and its cards are marked stale on the way. From then on the
  // view shows their state without another check.
  EXPECT_EQ(OnlyRun(run)->Status, "stale");
  EXPECT_EQ(OnlyRun(run)->ReasonCode, "material_changed");
  EXPECT_EQ(Card("card-1")["lifecycleStatus"], "stale");
}

TEST_F(RedTeamReviewTest, AViewRecoversTheRunOfAProgramKilledMidRun) {
  const redteam::Run abandoned = PutAbandonedRun();
  const auto written = Snapshot().Revision;
  const pid_t heartbeat = vusk::testing::StartChildJob({"RedTeamRunChild.ChildJobRenewLease", "renew-lease", {root_}});
  ASSERT_GT(heartbeat, 0);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Snapshot().Revision >= written + 5; }));
  ::kill(heartbeat, SIGKILL);
  int status = 0;
  ASSERT_TRUE(vusk::testing::WaitChild(heartbeat, &status));

  // The process is dead but its lease still runs, and a view cannot tell the two apart. It shows
  // the run as running and leaves it alone.
  auto live = View();
  ASSERT_TRUE(live.ok()) << TextOf(live);
  EXPECT_EQ((*live)["runs"][0]["status"], "running");
  // The purge is held back by the lease alone here, as this program has no job for the case. A job
  // of its own gives another message, which a later test checks.
  EXPECT_EQ(TextOf(AppCall("PurgeRedTeamData", json::Value::array({root_, (*live)["revision"]}))),
            "当前案件仍有有效运行租约，不能清理");

  skew_ = std::chrono::seconds(121);
  auto recovered = View();
  ASSERT_TRUE(recovered.ok()) << TextOf(recovered);
  EXPECT_EQ((*recovered)["runs"][0]["runId"], abandoned.RunID);
  EXPECT_EQ((*recovered)["runs"][0]["status"], "interrupted");
  EXPECT_EQ((*recovered)["runs"][0]["reasonCode"], "lease_expired");
  EXPECT_TRUE(Snapshot().Tables["leases"].empty());
  // A further view finds no lease and nothing to recover, so the receipt for the recovery stays a
  // single one.
  ASSERT_TRUE(View().ok());
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "run_recovered"), 1);
}

TEST_F(RedTeamReviewTest, ARunningJobHoldsThePurgeBack) {
  ServeModel(std::chrono::seconds(5));
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok());
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
  EXPECT_EQ(TextOf(AppCall("PurgeRedTeamData", json::Value::array({root_, Revision()}))),
            "当前案件仍有红队运行，不能清理");
  EXPECT_EQ(Snapshot().Tables["runs"].size(), 1u);
}

TEST_F(RedTeamDisclosureTest, DataEndOneHundredEightyDaysAfterTheNewestRecordAndAPurgeNeedsTheViewedRevision) {
  IssuePolicy(1);
  auto manifest = Prepare();
  ASSERT_TRUE(manifest.ok()) << TextOf(manifest);
  const std::string disclosure = (*manifest)["disclosureId"];
  auto prepared = AppCall("PrepareRedTeamMaterials", json::Value::array({root_}));
  ASSERT_TRUE(prepared.ok()) << TextOf(prepared);
  const std::string preparation = (*prepared)["preparationId"];
  auto store = OpenRedTeamStore(root_);
  const size_t records = 4;  // material, legal, current and the disclosure's receipt
  auto view = [&] { return AppCall("GetRedTeamWorkspace", json::Value::array({root_})); };

  // The records were written a moment ago and the clock is put one minute short of the limit,
  // which leaves room for the time the test has taken. The disclosure and the preparation held in
  // memory must survive this view too.
  skew_ = kRedTeamRetention - std::chrono::minutes(1);
  auto kept = view();
  ASSERT_TRUE(kept.ok()) << TextOf(kept);
  EXPECT_TRUE(kept->contains("material"));
  ASSERT_TRUE(app_->redTeamDisclosures().Pending(disclosure));
  ASSERT_TRUE(app_->redTeamMaterials().Pending(preparation));

  // One second past the limit is enough, as the clock is measured from now and the records are
  // slightly older. The view itself carries out the expiry, without a separate call.
  skew_ = kRedTeamRetention + std::chrono::seconds(1);
  auto expired = view();
  ASSERT_TRUE(expired.ok()) << TextOf(expired);
  EXPECT_FALSE(expired->contains("material"));
  auto snap = *store->Snapshot();
  ASSERT_EQ(snap.Tables["audit"].size(), 1u);
  for (const auto& [table, list] : snap.Tables) EXPECT_TRUE(table == "audit" || list.empty()) << table;
  const json::Value receipt = json::Value::parse(snap.Tables["audit"][0].Value);
  EXPECT_EQ(receipt["event"], "data_expired");
  EXPECT_EQ(receipt["reasonCode"], "retention_expired");
  // The receipt counts what was deleted, including the older receipt. All four records are gone,
  // and this one new entry is left in their place.
  EXPECT_EQ(receipt["count"], records);
  EXPECT_FALSE(app_->redTeamDisclosures().Pending(disclosure)) << "the case's disclosures go with its data";
  EXPECT_FALSE(app_->redTeamMaterials().Pending(preparation)) << "and its held material preparation";
  const uint64_t revision = (*view())["revision"];
  EXPECT_EQ(revision, snap.Revision) << "a store of receipts only never expires again";

  // The second value is the right revision written as a string. It is refused like the outdated
  // number, so the type counts as well and a purge cannot pass on a loose comparison.
  for (const json::Value& stale : {json::Value(revision - 1), json::Value(std::to_string(revision))}) {
    auto refused = AppCall("PurgeRedTeamData", json::Value::array({root_, stale}));
    EXPECT_EQ(TextOf(refused), "红队数据已变化，请重新加载后再清理");
  }
  EXPECT_EQ(store->Snapshot()->Revision, revision);
  auto purged = AppCall("PurgeRedTeamData", json::Value::array({root_, revision}));
  ASSERT_TRUE(purged.ok()) << TextOf(purged);
  // The one deleted record is the receipt of the expiry. The purge leaves its own receipt instead,
  // and its ID is what the caller gets back, so the store still shows that something was removed.
  EXPECT_EQ((*purged)["deletedRecordCount"], 1);
  EXPECT_EQ((*purged)["retentionPolicyDays"], 180);
  EXPECT_EQ((*purged)["caseIdHash"], redteam::SHA256Text(access_.CaseID));
  snap = *store->Snapshot();
  ASSERT_EQ(snap.Tables["audit"].size(), 1u);
  EXPECT_EQ(snap.Tables["audit"][0].Key, (*purged)["receiptId"]);
  const json::Value purge_receipt = json::Value::parse(snap.Tables["audit"][0].Value);
  EXPECT_EQ(purge_receipt["event"], "data_purged");
  EXPECT_NE(purge_receipt["bindingSha256"], receipt["bindingSha256"]);
  // Deleting the old receipt and writing the new one raise the revision by one, so they are a
  // single write.
  EXPECT_EQ((*view())["revision"], revision + 1);
}

// The national law database: an HTTPS fake on 127.0.0.1 with one statute.
class RedTeamLegalSourcesTest : public RedTeamDisclosureTest {
 protected:
  static constexpr char kArticle[] =
      "第五百七十七条 当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施或者赔偿损失等违约责任。";
  void SetUp() override {
    // The certificate is made with the command-line tool, so without it the tests are skipped and
    // not failed. The rest of this method is then not run, which TearDown has to allow for.
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    cert_ = std::make_unique<vusk::testing::TempDir>();
    const std::string d = cert_->path().string();
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    law_ = std::make_unique<httplib::SSLServer>((d + "/cert.pem").c_str(), (d + "/key.pem").c_str());
    // The counter lets a test prove that a refused query was not sent. The handlers run on the
    // server's threads, which is why it and the validity are atomic.
    law_->Post("/law-search/search/list", [this](const httplib::Request&, httplib::Response& res) {
      ++searches_;
      json::Value rows = json::Value::array({json::Value{{"bbbs", "mfd"}, {"title", "中华人民共和国民法典"}, {"flxz", "法律"},
                                                         {"sxx", 3}, {"score", 100}}});
      res.set_content(json::Value{{"code", 200}, {"msg", "ok"}, {"rows", rows}}.dump(), "application/json");
    });
    // The details differ from the clean form in several ways: markup inside the title, a date
    // without leading zeros, and the article nested two levels deep under its chapter. The adding
    // test relies on each of them.
    law_->Get("/law-search/search/flfgDetails", [this](const httplib::Request& req, httplib::Response& res) {
      json::Value content = {{"title", ""},
                             {"children", {{{"title", "第三编 合同"}, {"children", {{{"title", kArticle}}}}}}}};
      res.set_content(json::Value{{"code", 200},
                                  {"data", {{"bbbs", req.get_param_value("bbbs")}, {"title", "中华人民共和国<b>民法典</b>"},
                                            {"zdjgName", "全国人民代表大会"}, {"gbrq", "2020-05-28"}, {"sxrq", "2021-1-1"},
                                            {"sxx", validity_.load()}, {"content", content}}}}
                          .dump(),
                      "application/json");
    });
    // The server has to be listening before the base SetUp, because Configure puts its port and
    // certificate into the options the app is made with.
    port_ = StartLoopbackLawDatabase(*law_, thread_);
    ASSERT_GT(port_, 0);
    RedTeamDisclosureTest::SetUp();
  }
  void Configure(AppOptions& options) override {
    options.legalResearch = LoopbackLawDatabase(port_, cert_->path().string() + "/cert.pem");
  }
  void TearDown() override {
    // The app goes first, so that it makes no more requests to a server that is closing. After a
    // skipped SetUp there is no server and no thread, hence the two checks; a thread still
    // joinable when destroyed would end the program.
    RedTeamDisclosureTest::TearDown();
    if (law_) law_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Revision() { return (*AppCall("GetRedTeamWorkspace", json::Value::array({root_})))["revision"]; }
  // Without a revision the current one is read at the call. A test passes one itself when it wants
  // to show that an outdated revision is refused.
  Result<json::Value> Add(const std::string& pasted, std::optional<uint64_t> revision = std::nullopt,
                          const std::string& record = "mfd") {
    return AppCall("AddRedTeamOfficialLegalAuthority",
                   json::Value::array({{{"workspaceRoot", root_},
                                        {"expectedRevision", revision ? *revision : Revision()},
                                        {"officialRecordId", record},
                                        {"officialLocatorText", pasted},
                                        {"confirmedByLawyer", true}}}));
  }

  std::unique_ptr<vusk::testing::TempDir> cert_;
  std::unique_ptr<httplib::SSLServer> law_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> validity_{3};
  std::atomic<int> searches_{0};
};

TEST_F(RedTeamLegalSourcesTest, SearchAsksOnlyWithAConfirmedQueryWithinItsLimit) {
  auto search = [&](const std::string& query, bool confirmed) {
    return AppCall("SearchRedTeamOfficialLegalAuthorities",
                   json::Value::array({{{"workspaceRoot", root_}, {"query", query}, {"confirmedSafeQuery", confirmed}}}));
  };
  // The query itself is harmless, so the missing confirmation is the one cause of this refusal.
  EXPECT_EQ(TextOf(search("民法典 违约责任", false)), "请先确认检索词不含当事人、案号或案件敏感事实");
  EXPECT_EQ(TextOf(search("   ", true)), "官方法律检索词为空或超过安全上限");
  std::string long_query;
  // The loop makes 501 characters of three bytes each, so 1,503 bytes. It is refused with the same
  // message as a query of nothing but blanks.
  for (int i = 0; i < 501; ++i) long_query += "法";
  EXPECT_EQ(TextOf(search(long_query, true)), "官方法律检索词为空或超过安全上限");
  auto found = search("  民法典 违约责任 ", true);
  ASSERT_TRUE(found.ok()) << TextOf(found);
  EXPECT_EQ((*found)["query"], "民法典 违约责任");
  ASSERT_EQ((*found)["results"].size(), 1u);
  EXPECT_EQ((*found)["results"][0]["id"], "mfd");
  EXPECT_TRUE(RE2::FullMatch((*found)["searchedAt"].get<std::string>(), "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
}

TEST_F(RedTeamLegalSourcesTest, ARedactedCaseKeepsItsPartiesAndCaseNumbersOutOfTheQuery) {
  auto search = [&](const std::string& query) {
    return AppCall("SearchRedTeamOfficialLegalAuthorities",
                   json::Value::array({{{"workspaceRoot", root_}, {"query", query}, {"confirmedSafeQuery", true}}}));
  };
  // The case's own parties are refused bare too: those its name names ("张三诉李四") and those
  // its materials label; so are case numbers without brackets and numbers in their written forms.
  WriteFile(parsed_ / "起诉状.md", "民事起诉状\n原告：张三，男。\n被告：林国栋，男，住杭州市西湖区文三路1号。\n");
  // The entries cover a name with its role and bare, a name known from the case's title, one known
  // from a material, case numbers with and without the year in brackets, and phone and account
  // numbers written with blanks.
  const std::vector<std::string> identifying = {"原告张三 违约责任",          "（2024）沪0115民初5678号 民法典",
                                                "13800138000 借款合同",       "李四 民间借贷 利率上限",
                                                "张三诉李四 借款利率",        "林国栋 民间借贷 利率上限",
                                                "沪0115民初5678号 借款利率",  "139 1111 2222 借款",
                                                "6222 0202 0011 2233 446 转账"};
  RedactionSetting(true);
  for (const std::string& q : identifying) {
    EXPECT_EQ(TextOf(search(q)), kIdentifyingLawQuery) << q;
  }
  // The counter is checked after the whole loop, so not one of the nine was sent before it was
  // refused.
  EXPECT_EQ(searches_.load(), 0) << "a refused query never reaches the database";
  // An article number is a number too, and the query must still pass. This guards against a rule
  // so broad that no statute could be looked up.
  auto statute = search("民法典 第五百七十七条");
  ASSERT_TRUE(statute.ok()) << TextOf(statute);
  const int asked = searches_.load();
  EXPECT_GT(asked, 0);

  // Without redaction the lawyer's own confirmation is what holds: once the program has read the
  // settings she changed by hand (its watch of the computer's redacted cases polls them).
  RedactionSetting(false);
  // The setting file was changed from outside, so the first tries may still be refused. The search
  // is repeated every 100 ms for up to a minute, and the starting error is what gets printed if no
  // try was made.
  Result<json::Value> named = Error::New("not asked yet");
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return (named = search(identifying[0])).ok(); },
                                       std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << TextOf(named);
  EXPECT_GT(searches_.load(), asked);
}

TEST_F(RedTeamLegalSourcesTest, AnArticleJoinsTheBundleOnlyWhenTheOutlineHoldsItWordForWord) {
  // Pasted with markup, a no-break entity, a line break and doubled spaces: the same words.
  std::string pasted = kArticle;
  // The first plain blank in the article stands between its number and its words. It is replaced
  // by a mix of blanks, a line break, tags and an entity, all of which have to come down to one
  // blank before the comparison.
  pasted.replace(pasted.find(' '), 1, " \n <i>&nbsp;</i>  ");
  std::string fullwidth = kArticle;
  // The full-width comma takes three bytes in UTF-8 and is replaced by the one-byte ASCII comma.
  // To a reader the text looks the same, yet it is no longer word for word, so it has to be
  // refused.
  fullwidth.replace(fullwidth.find("，"), 3, ",");
  struct Case {
    const char* name;
    std::string text, record;
    int validity;
    const char* want;
  };
  const std::vector<Case> refusals = {
      {"one character in another form", fullwidth, "mfd", 3, "所选条文无法在官方详情中逐字定位，未加入红队法律依据"},
      {"a line that is only the chapter", "第三编 合同", "mfd", 3, "所选条文无法在官方详情中逐字定位，未加入红队法律依据"},
      {"a record id with a path", pasted, "../mfd", 3, "官方法律记录或原文定位无效"},
      {"an unknown validity", pasted, "mfd", 9, "官方详情缺少法规名称、制定机关或可识别效力状态，未加入红队法律依据"},
  };
  const uint64_t before = Revision();
  // The revision is the same in each round, because a refused entry writes nothing. Only the last
  // case needs another validity, and it is put back to 3 before the good article is added.
  for (const auto& c : refusals) {
    validity_ = c.validity;
    EXPECT_EQ(TextOf(Add(c.text, before, c.record)), c.want) << c.name;
  }
  validity_ = 3;
  // Adding authorities does not depend on a policy: the status says that none is installed, and
  // the article is still accepted further down.
  EXPECT_EQ((*AppCall("GetRedTeamWorkspace", json::Value::array({root_})))["controlStatus"],
            (json::Value{{"available", false}, {"halted", false}, {"reason", "no_policy"},
                         {"message", "尚未安装管理员签发的红队策略"}}))
      << "no signed policy here";
  EXPECT_EQ(TextOf(Add(pasted, before - 1)), "红队数据已在其他窗口更新，请重新加载");
  EXPECT_EQ(Revision(), before);

  auto added = Add(pasted);
  ASSERT_TRUE(added.ok()) << TextOf(added);
  ASSERT_EQ((*added)["legal"]["authorities"].size(), 1u);
  const json::Value a = (*added)["legal"]["authorities"][0];
  EXPECT_EQ(a["authorityId"], "L001");
  // The database gave the title with markup inside it. The stored title is plain, and the locator
  // below is made from it and the article's number.
  EXPECT_EQ(a["title"], "中华人民共和国民法典");
  EXPECT_EQ(a["locator"], "《中华人民共和国民法典》第五百七十七条");
  EXPECT_EQ(a["localLocator"], "npc-record:mfd");
  // The stored text is the official one and not what was pasted, so the hash below is that of the
  // article itself and does not depend on how the lawyer copied it.
  EXPECT_EQ(a["text"], kArticle);
  EXPECT_EQ(a["status"], "现行有效");
  EXPECT_EQ(a["publishedOn"], "2020-05-28");
  EXPECT_FALSE(a.contains("effectiveOn")) << "2021-1-1 is not a date of the official form";
  // The link shown to the provider is just the origin of the database. The record's own ID stays
  // in localLocator.
  EXPECT_EQ(a["providerSafeSourceUrl"], "https://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(a["verified"], true);
  EXPECT_EQ(a["contentSha256"], redteam::SHA256Text(kArticle));
  auto events = [&] {
    std::vector<std::string> out;
    auto snap = *RedTeamSnapshot(*OpenRedTeamStore(root_));
    for (const auto& rec : snap.Tables["audit"])
      out.push_back(json::Value::parse(rec.Value)["event"]);
    return out;
  }();
  EXPECT_EQ(std::count(events.begin(), events.end(), "legal_bundle_confirmed"), 1);
}

TEST(RedTeamLegalSourceRules, NextIDsAndOfficialDates) {
  auto with = [](std::vector<std::string> ids) {
    std::vector<redteam::FrozenLegalAuthority> out;
    for (auto& id : ids) out.push_back({.AuthorityID = id});
    return out;
  };
  EXPECT_EQ(NextRedTeamLegalAuthorityID({}), "L001");
  // The lowest free number is given, so the gap at 2 is filled before 4 is used. Material numbers
  // behave differently: a removed one is not given again.
  EXPECT_EQ(NextRedTeamLegalAuthorityID(with({"L001", "L003"})), "L002");
  std::vector<std::string> all;
  for (int i = 1; i <= 100; ++i) {
    // The longest ID is L100, four characters and a terminator, so eight bytes are enough. Three
    // digits keep the format of the IDs above.
    char id[8];
    std::snprintf(id, sizeof id, "L%03d", i);
    all.push_back(id);
  }
  // With 100 authorities no number is left, and an empty string says so. Callers have to treat it
  // as a refusal and not as an ID.
  EXPECT_EQ(NextRedTeamLegalAuthorityID(with(all)), "");
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" 2020-05-28 ", "2020-05-28"}, {"2020-1-5", ""}, {"", ""}, {"2021-02-29", ""}, {"２０２０-05-28", ""}}) {
    EXPECT_EQ(RedTeamOfficialDate(in), want) << in;
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Runs that wait for the lawyer: the heartbeat every 50 ms keeps the lease while the test moves
// the clock on.
class RedTeamClarificationTest : public RedTeamRunTest {
 protected:
  RedTeamClarificationTest() { heartbeat_ = std::chrono::milliseconds(50); }

  // Starts a run of the clarifying model and waits until it is paused; its id.
  std::string StartPaused(std::chrono::milliseconds submit_hold = {}) {
    // The failures here end in an empty ID instead of an ASSERT, since the method returns a value;
    // callers check for it before they go on. The wait looks at the stored status, so the pause is
    // on disk when the ID is returned.
    ServeClarifyingModel(submit_hold);
    auto manifest = PrepareRoles();
    EXPECT_TRUE(manifest.ok()) << manifest.error().Text();
    if (!manifest.ok()) return "";
    auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started.ok()) return "";
    const std::string id = (*started)["runs"][0]["runId"];
    EXPECT_TRUE(vusk::testing::WaitUntil(
        [&] {
          auto run = OnlyRun(id);
          return run && run->Status == "awaiting_clarification";
        }));
    return id;
  }
  Result<json::Value> Answer(const std::string& id, json::Value selections, json::Value unavailable) {
    return AppCall("AnswerRedTeamClarification",
                   json::Value::array({{{"workspaceRoot", root_},
                                        {"runId", id},
                                        {"selections", std::move(selections)},
                                        {"unavailable", std::move(unavailable)}}}));
  }
  std::string AnswerText(const std::string& id, json::Value selections, json::Value unavailable) {
    auto r = Answer(id, std::move(selections), std::move(unavailable));
    return r.ok() ? "ok" : r.error().Text();
  }
  // A missing attempt and an unreadable ledger both give nullopt, so tests check the result before
  // they use it.
  std::optional<redteam::ControlAttempt> Attempt(const std::string& id) {
    auto a = OpenRedTeamControlLedger(app_->redTeamDisclosures().Settings())->Attempt(id);
    return a.ok() ? *a : std::nullopt;
  }
};

// The pause, refused answers that change nothing, the one valid answer, a second answer refused,
// and the minutes of waiting for the lawyer not counted as latency: the next run still starts.
TEST_F(RedTeamClarificationTest, APausedRunResumesOnceWithAValidAnswer) {
  const std::string id = StartPaused(std::chrono::seconds(2));
  ASSERT_FALSE(id.empty());
  // Two requests have gone out by the time of the pause. The run asks the lawyer within a
  // conversation that has already begun and will be continued later.
  EXPECT_EQ(server_.RequestCount(), 2u);
  ASSERT_TRUE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID))) << "a paused job stays registered";

  struct Refused {
    const char* name;
    json::Value selections, unavailable;
    const char* text;
  };
  // q1 allows the material segment and the statute, q2 does not allow that segment. The entries
  // check in turn the question IDs, the selections, the allowed sources, and at last that each
  // question is either answered or marked unavailable.
  const std::vector<Refused> refused = {
      {"an unavailable question named twice", {{"q1", {"M001-S0001"}}}, {"q2", "q2"}, "澄清问题标识无效"},
      {"an unknown question unavailable", {{"q1", {"M001-S0001"}}}, {"q9"}, "澄清问题标识无效"},
      {"unavailable and answered", {{"q1", {"M001-S0001"}}, {"q2", {"L001"}}}, {"q2"}, "澄清来源选择无效"},
      {"an empty selection", {{"q1", json::Value::array()}}, {"q2"}, "澄清来源选择无效"},
      {"a frozen source the question does not allow", {{"q1", {"M001-S0001"}}, {"q2", {"M001-S0001"}}},
       json::Value::array(), "澄清只能选择当前冻结来源"},
      {"a source chosen twice", {{"q1", {"L001", "L001"}}}, {"q2"}, "澄清只能选择当前冻结来源"},
      {"a question left open", {{"q1", {"M001-S0001"}}}, json::Value::array(), "请回答全部澄清问题"},
  };
  for (const auto& c : refused) EXPECT_EQ(AnswerText(id, c.selections, c.unavailable), c.text) << c.name;
  EXPECT_EQ(AnswerText("run-" + std::string(32, '0'), {{"q1", {"L001"}}}, {"q2"}), "红队澄清运行不可恢复");
  // No refused answer wrote the run, its questions or a receipt.
  EXPECT_EQ(OnlyRun(id)->Status, "awaiting_clarification");
  EXPECT_FALSE(json::Value::parse(Snapshot().Tables["clarifications"].at(0).Value).contains("selections"));
  const auto paused = Events();
  // The receipt would carry a count of 2 for the two questions. That it is absent shows that none
  // of the refused answers was partly recorded.
  EXPECT_EQ(std::count(paused.begin(), paused.end(), "clarification_answered:request_lawyer_clarification=2"), 0);

  // Three minutes with the lawyer, renewed on the way (the latency limit is two).
  for (int minute = 1; minute <= 3; ++minute) {
    // The clock moves on in steps of one minute, and each waits for a renewal. A single jump of
    // three minutes would pass the 120 seconds a lease lasts, and the run would be taken for
    // abandoned.
    skew_ = std::chrono::minutes(minute);
    ASSERT_TRUE(RenewedAfter(std::chrono::system_clock::now() + std::chrono::minutes(minute)));
  }
  auto view = Answer(id, {{"q1", {"M001-S0001", "L001"}}}, {"q2"});
  ASSERT_TRUE(view.ok()) << view.error().Text();
  // The second answer is valid in itself, so it fails because the run is no longer waiting. Two
  // windows that answer at the same time can thus not resume it twice.
  EXPECT_EQ(AnswerText(id, {{"q1", {"L001"}}}, {"q2"}), "红队澄清运行状态已变化") << "answered once";
  ASSERT_TRUE(Ended(id));
  auto run = OnlyRun(id);
  EXPECT_EQ(run->Status, "completed") << run->ReasonCode;
  EXPECT_EQ(Snapshot().Tables["cards"].size(), 5u);
  const auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "clarification_requested:request_lawyer_clarification=2"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "clarification_answered:request_lawyer_clarification=2"), 1);
  auto stored = json::Value::parse(Snapshot().Tables["clarifications"].at(0).Value);
  // A question marked unavailable is stored with an empty list and not left out, so the record
  // shows that it was dealt with.
  EXPECT_EQ(stored["selections"], (json::Value{{"q1", {"M001-S0001", "L001"}}, {"q2", json::Value::array()}}));
  // The answer reached the model in the continuation.
  EXPECT_NE(server_.Requests().back().body.find("M001-S0001\\\",\\\"L001"), std::string::npos)
      << server_.Requests().back().body.substr(0, 200);

  auto attempt = Attempt(id);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->Status, "completed");
  // The limit is 120,000 ms and the clock was moved by 180,000, so the pause cannot have been
  // counted as latency. The lower bound of 170,000 leaves ten seconds of room for when the pause
  // was measured.
  EXPECT_LT(attempt->LatencyMs, 120000);
  EXPECT_GE(attempt->PausedMs, 170000);
  // The first run is over, and the server gets a model that asks no questions. That this start
  // succeeds is the real proof: a latency counted too high would have halted the allocation.
  server_.ClearRequests();
  ServeModel();
  auto next = PrepareRoles();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*next)}));
  ASSERT_TRUE(started.ok()) << started.error().Text() << " (the pause halted the red team)";
  std::string second;
  for (const auto& r : (*started)["runs"]) {
    if (r["runId"] != id) second = r["runId"];
  }
  ASSERT_TRUE(Ended(second));
  EXPECT_EQ(OnlyRun(second)->Status, "completed") << OnlyRun(second)->ReasonCode;
}

// A tab switch ends the paused run at once, before the switch returns; an answer after coming
// back finds no run to resume.
TEST_F(RedTeamClarificationTest, ATabSwitchEndsAPausedRunAtOnce) {
  const std::string id = StartPaused();
  ASSERT_FALSE(id.empty());
  // The callback runs while the other tab is active, and it checks without waiting. The run, its
  // lease, its job and its ledger attempt must all be closed when the switch returns.
  AwayAndBack([&] {
    auto run = OnlyRun(id);
    EXPECT_EQ(run->Status, "revoked");
    EXPECT_EQ(run->ReasonCode, "active_tab_changed");
    EXPECT_TRUE(Snapshot().Tables["leases"].empty());
    EXPECT_FALSE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID)));
    EXPECT_EQ(Attempt(id)->Status, "revoked");
  });
  // The tab is active again, but the run has been revoked and is not revived. The count of
  // requests below is still that of the pause, so nothing was sent after it.
  EXPECT_EQ(AnswerText(id, {{"q1", {"L001"}}}, {"q2"}), "红队澄清运行不可恢复");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// A heartbeat that beats faster than the lawyer's answer can be checked and saved (as every beat
// does on a machine busy enough) never makes the answer fail: the job's writers take turns.
class RedTeamFastHeartbeatTest : public RedTeamClarificationTest {
 protected:
  RedTeamFastHeartbeatTest() { heartbeat_ = std::chrono::milliseconds(1); }
};

TEST_F(RedTeamFastHeartbeatTest, TheAnswerIsSavedBetweenBeats) {
  const std::string id = StartPaused();
  ASSERT_FALSE(id.empty());
  // At one beat per millisecond the lease is written again and again while the answer is being
  // checked. If the answer had to win a race on the revision it would fail here, so its success
  // shows that the two are kept in turn.
  auto view = Answer(id, {{"q1", {"L001"}}}, {"q2"});
  ASSERT_TRUE(view.ok()) << view.error().Text();
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(OnlyRun(id)->Status, "completed") << OnlyRun(id)->ReasonCode;
}

// A finish that loses one revision race still stores the paid cards; a finish whose lease was
// taken meanwhile writes nothing.
TEST_F(RedTeamRunTest, AFinishRetriesALostRaceOnlyWhileItOwnsTheLease) {
  struct Case {
    const char* name;
    bool take_lease;  // the other write hands the lease to another owner
    const char* status;
    size_t cards;
    int tries;  // finish writes tried
  };
  // Lost, the lease is seen gone before the second try: the seam runs once.
  const std::vector<Case> cases = {{"one conflict", false, "completed", 5, 2}, {"the lease lost", true, "validating", 0, 1}};
  uint64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> writes{0};
    // The hook is called just before each try to store the result and counts the tries. It
    // interferes on the first call alone, so a second try finds the store quiet and can succeed.
    before_finish_ = [&, take = c.take_lease](const std::string& root) {
      if (writes++ != 0) return;
      auto store = OpenRedTeamStore(root);
      ASSERT_TRUE(store.ok());
      auto snap = RedTeamSnapshot(*store);
      ASSERT_TRUE(snap.ok());
      for (const auto& rec : snap->Tables["leases"]) {
        auto lease = *RedTeamLeaseFromJSON(json::Value::parse(rec.Value));
        if (take) lease.OwnerNonceHash = std::string(64, 'f');
        // The one millisecond makes the record differ even when the owner stays the same. The
        // write raises the store's revision, so the revision the finish has read is out of date by
        // the time it writes.
        lease.HeartbeatAt += std::chrono::milliseconds(1);
        ASSERT_TRUE(store->ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put("leases", rec.Key,
                                                                                       RedTeamLeaseJSON(lease))})
                        .ok());
      }
    };
    ServeModel();
    auto manifest = PrepareRoles();
    ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
    auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
    ASSERT_TRUE(started.ok()) << started.error().Text();
    const std::string id = (*started)["runs"][0]["runId"];
    // The wait is for the job to be gone and not for a finished status: in the second case the run
    // stays at "validating", as the job no longer owns the lease and may not write its end.
    ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID)); }));
    // The hook holds a reference to the counter of this round, so it must be removed before the
    // round ends.
    before_finish_ = nullptr;
    EXPECT_EQ(writes.load(), c.tries);
    auto run = OnlyRun(id);
    EXPECT_EQ(run->Status, c.status);
    size_t cards = 0;
    auto snap = Snapshot();
    // A card's key begins with the ID of its run, so the prefix test counts this run's cards and
    // leaves out those the first case stored.
    for (const auto& rec : snap.Tables["cards"]) cards += rec.Key.rfind(id, 0) == 0;
    EXPECT_EQ(cards, c.cards);
    EXPECT_EQ(Snapshot().Tables["leases"].empty(), !c.take_lease) << "another owner's lease stays";
    if (c.take_lease) {
      // The next case needs the case free again.
      auto store = OpenRedTeamStore(root_);
      // Leases are stored under the hash of the case ID, one for each case. The foreign one would
      // not go away by itself within the test, so it is deleted by hand.
      ASSERT_TRUE(store->ApplyIfRevision(store->Snapshot()->Revision,
                                         {domainstore::Mutation::Delete("leases", redteam::SHA256Text(access_.CaseID))})
                      .ok());
    }
    IssuePolicy(++revision);
  }
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Preparing and confirming the case's material bundle through the bound methods.
class RedTeamMaterialsTest : public RedTeamAppTest {
 protected:
  Result<json::Value> Prepare() { return AppCall("PrepareRedTeamMaterials", json::Value::array({root_})); }
  // By default the hash of the preparation itself is sent back, as the page would do. Passing
  // another one or leaving out the consent gives the two refusals the tests need.
  std::string ConfirmText(const json::Value& prepared, std::string sha = "", bool consent = false) {
    auto r = AppCall("ConfirmRedTeamMaterials",
                     json::Value::array({{{"workspaceRoot", root_},
                                          {"preparationId", prepared["preparationId"]},
                                          {"sha256", sha.empty() ? prepared["sha256"].get<std::string>() : sha},
                                          {"confirmedUnredacted", consent}}}));
    return r.ok() ? "ok" : r.error().Text();
  }
  // Pending looks at what the program holds in memory, while Current and Snap read the store. The
  // tests use the pair to show that preparing stores nothing and that confirming uses the
  // preparation up.
  bool Pending(const json::Value& prepared) { return app_->redTeamMaterials().Pending(prepared["preparationId"]); }
  RedTeamCurrent Current() { return *LoadRedTeamCurrent(*OpenRedTeamStore(root_)); }
  domainstore::StoreSnapshot Snap() { return *RedTeamSnapshot(*OpenRedTeamStore(root_)); }
};

TEST_F(RedTeamMaterialsTest, ABundleIsConfirmedOnceAndOnlyTheNewestPreparation) {
  Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
  auto first = Prepare();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(std::regex_match((*first)["preparationId"].get<std::string>(), std::regex("prep-[0-9a-f]{32}")));
  EXPECT_EQ((*first)["redactionEnabled"], true);
  EXPECT_EQ((*first)["fileCount"], 1);
  EXPECT_EQ((*first)["sources"][0]["sourceId"], "M001");
  EXPECT_EQ((*first)["sources"][0]["redacted"], true);
  EXPECT_EQ((*first)["bytes"], (*first)["sources"][0]["bytes"]);
  // What the opponent model will read, shown before the lawyer confirms: the redacted copy's text.
  EXPECT_EQ((*first)["sources"][0]["name"], "起诉状");
  // The page shows the segments with the same IDs and texts the bundle will freeze, so what the
  // lawyer agrees to is what the model can read.
  EXPECT_EQ((*first)["sources"][0]["segments"],
            (json::Value::array({{{"segmentId", "M001-S0001"}, {"text", "原告[姓名]诉称。"}}})));
  EXPECT_TRUE(Snap().Tables["material_bundles"].empty()) << "preparing stores nothing";

  auto second = Prepare();
  ASSERT_TRUE(second.ok());
  // The older preparation covers the same unchanged materials and would have the same content. It
  // is refused all the same, since a preparation is known by its ID and just the latest ID of the
  // case is held.
  EXPECT_EQ(ConfirmText(*first), "材料准备已失效，请重新准备") << "a second preparation replaces the first";
  EXPECT_EQ(ConfirmText(*second, std::string(64, '0')), "材料准备已失效，请重新准备");
  ASSERT_TRUE(Pending(*second)) << "a wrong hash keeps the preparation";
  ASSERT_EQ(ConfirmText(*second), "ok");
  const std::string sha = (*second)["sha256"];
  // The bundle's ID is made from the hash she confirmed, the same 55 digits as in the build test.
  // The pointer thus names exactly the content that was shown.
  EXPECT_EQ(Current().MaterialBundleID, "material-" + sha.substr(0, 55));
  EXPECT_FALSE(Current().UnredactedExceptionConfirmed);
  size_t confirmed = 0;
  auto snap = Snap();
  for (const auto& rec : snap.Tables["audit"]) confirmed += rec.Value.find("material_confirmed") != std::string::npos;
  EXPECT_EQ(confirmed, 1u);
  EXPECT_EQ(ConfirmText(*second), "材料准备已失效，请重新准备") << "used once";

  // Unredacted texts need the lawyer's consent in the very request.
  RedactionSetting(false);
  auto plain = Prepare();
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ((*plain)["redactionEnabled"], false);
  // The hash is right here, so the missing consent is the one cause. The refusal keeps the
  // preparation, and the same one goes through when the consent is sent along.
  EXPECT_EQ(ConfirmText(*plain), "未脱敏材料必须由律师当次明确确认");
  ASSERT_TRUE(Pending(*plain));
  ASSERT_EQ(ConfirmText(*plain, "", true), "ok");
  EXPECT_TRUE(Current().UnredactedExceptionConfirmed);
  EXPECT_NE(Current().UnredactedConfirmedAt, kZeroTime);

  // What changes between the two steps voids the preparation.
  struct Change {
    const char* name;
    std::function<void()> change;
    const char* text;
  };
  const std::vector<Change> changes = {
      {"a parsed material edited", [&] { WriteFile(parsed_ / "起诉状.md", "原告张三诉称，另有补充。"); },
       "案件材料或脱敏状态已变化，请重新准备"},
      {"another tab opened", [&] { AwayAndBack(); }, "材料准备已失效，请重新准备"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto prepared = Prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
    c.change();
    // The consent is given in both cases, so it cannot be the reason for the refusal. Unlike a
    // wrong hash or a missing consent, these changes use the preparation up, and the lawyer has to
    // prepare again.
    EXPECT_EQ(ConfirmText(*prepared, "", true), c.text);
    EXPECT_FALSE(Pending(*prepared));
  }
}

// Numbers follow the order materials were first frozen: a material added between two freezes
// takes the next number even when its name sorts first, the older one keeps its own in the new
// bundle and in what the opponent model is shown, a removed one's number goes to no other, and
// the stored bundles keep the numbers they were made with.
TEST_F(RedTeamMaterialsTest, AMaterialKeepsItsNumberWhenAnotherIsAdded) {
  // This runs both steps and gives the numbers by the lawyer's file name, so the expectations do
  // not depend on the order of the sources. A failed preparation gives an empty map.
  auto freeze = [&]() -> std::map<std::string, std::string> {
    auto prepared = Prepare();
    EXPECT_TRUE(prepared.ok()) << prepared.error().Text();
    if (!prepared.ok()) return {};
    EXPECT_EQ(ConfirmText(*prepared), "ok");
    std::map<std::string, std::string> got;  // name -> source id, as the lawyer confirmed it
    for (const auto& s : (*prepared)["sources"]) got[s["name"]] = s["sourceId"].get<std::string>() + " " +
                                                                  s["providerName"].get<std::string>();
    return got;
  };
  using Numbers = std::map<std::string, std::string>;
  auto lease = app_->redTeam().Capture(root_);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  // The access is copied out of the lease and used for builds throughout the test, so the later
  // steps need no second capture.
  const ownedProjectAccess access = lease->Access;
  Pair("起诉状.md", "原告张三诉称。", "原告[姓名]诉称。", 1, 1);
  EXPECT_EQ(freeze(), (Numbers{{"起诉状", "M001 材料-001"}}));
  const std::string first = Current().MaterialBundleID;

  // 补充.md sorts before 起诉状.md.
  Pair("补充.md", "补充证据：还款承诺书。", "补充证据：还款承诺书。", 0, 0);
  EXPECT_EQ(freeze(), (Numbers{{"起诉状", "M001 材料-001"}, {"补充", "M002 材料-002"}}));
  auto history = LoadRedTeamMaterialHistory(*OpenRedTeamStore(root_), access.CaseID);
  ASSERT_TRUE(history.ok()) << history.error().Text();
  ASSERT_EQ(history->size(), 2u);
  const redteam::FrozenMaterialBundle& current = history->front();
  ASSERT_EQ(current.BundleID, Current().MaterialBundleID) << "the current bundle comes first";
  // The older material is still at index 0 although the new file's name sorts first. Citations of
  // M001-S0001 in finished runs would point at another document if numbers were given anew by
  // name.
  const redteam::FrozenMaterialSource& kept = current.Sources[0];
  EXPECT_EQ(kept.SourceID, "M001");
  EXPECT_EQ(kept.Segments[0].SegmentID, "M001-S0001");
  EXPECT_EQ(kept.Segments[0].Text, "原告[姓名]诉称。") << "M001-S0001 still reads the 起诉状";
  std::vector<std::string> shown;
  // The manifest for the model uses the neutral names and not the file names. They carry the same
  // number as the source ID, so both have to stay fixed together.
  for (const auto& m : redteam::BuildSourceManifest(current, {}).Materials) shown.push_back(m.ID + " " + m.Name);
  EXPECT_EQ(shown, (std::vector<std::string>{"M001 材料-001", "M002 材料-002"}));

  // The new bundle's segments are what the old run's M001-S0001 cited; a rebuild of unchanged
  // materials is the current bundle.
  auto again = BuildRedTeamMaterialBundle(app_->account().session, access);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The rebuild takes its numbers from the stored history. Without it the two files would be
  // numbered by name again, the hash would differ, and unchanged materials would look changed.
  EXPECT_EQ(again->SHA256, current.SHA256);

  // 补充 removed, 答辩 added: M002 is not given again; a redacted copy made anew keeps its number.
  fs::remove(parsed_ / "补充.md");
  // The copy and its report are removed along with the parsed text, so no trace of the material is
  // left on disk. That its number is still not reused must therefore come from the stored bundles.
  fs::remove(copies_ / "补充.redacted.md");
  fs::remove(copies_ / "补充.redacted.redaction.json");
  Pair("答辩.md", "被告答辩称。", "被告答辩称。", 0, 0);
  Pair("起诉状.md", "原告张三诉称。", "原告[当事人]诉称。", 1, 1, 0, 2);
  EXPECT_EQ(freeze(), (Numbers{{"起诉状", "M001 材料-001"}, {"答辩", "M003 材料-003"}}));

  // Each stored bundle kept its own numbers and the view reads them all.
  auto snap = Snap();
  ASSERT_EQ(snap.Tables["material_bundles"].size(), 3u);
  for (const auto& rec : snap.Tables["material_bundles"]) {
    auto b = redteam::MaterialBundleFromJSON(json::Value::parse(rec.Value));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    // The records are stored under the bundle's ID. Each one has to parse, but the numbers are
    // looked at in the first bundle alone, which held a single source.
    if (rec.Key != first) continue;
    ASSERT_EQ(b->Sources.size(), 1u);
    EXPECT_EQ(b->Sources[0].SourceID, "M001");
  }
  EXPECT_TRUE(ReadRedTeamWorkspace(*OpenRedTeamStore(root_), root_, access.AccountKey, access.CaseID).ok());
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// A newly confirmed material bundle makes what was made with the old one stale: the completed
// run and its cards in the same write, a running job at once.
TEST_F(RedTeamRunTest, ANewMaterialBundleMakesTheOldRunsStale) {
  auto confirm = [&](int n) -> std::string {
    // The number goes into both the pseudonym and the copy's file name. A new number thus gives
    // another text and another hash, while the same number gives the same bundle again, which the
    // second half of the test uses.
    Pair("起诉状.md", "原告张三诉称。", "原告[当事人" + std::to_string(n) + "]诉称。", 1, 1, 0, n);
    auto prepared = AppCall("PrepareRedTeamMaterials", json::Value::array({root_}));
    if (!prepared.ok()) return prepared.error().Text();
    auto view = AppCall("ConfirmRedTeamMaterials", json::Value::array({{{"workspaceRoot", root_},
                                                                        {"preparationId", (*prepared)["preparationId"]},
                                                                        {"sha256", (*prepared)["sha256"]}}}));
    return view.ok() ? "ok" : view.error().Text();
  };
  ServeModel();
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  ASSERT_EQ(StartText(StartRequest(*manifest)), "ok");
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Finished(); }));
  const std::string done = OnlyRun()->RunID;
  ASSERT_EQ(OnlyRun()->Status, "completed");

  ASSERT_EQ(confirm(2), "ok");
  auto run = OnlyRun(done);
  EXPECT_EQ(run->Status, "stale");
  EXPECT_EQ(run->ReasonCode, "bundle_changed");
  auto snap = Snapshot();
  ASSERT_EQ(snap.Tables["cards"].size(), 5u);
  for (const auto& rec : snap.Tables["cards"]) {
    auto card = *redteam::AttackCardFromJSON(json::Value::parse(rec.Value));
    EXPECT_EQ(card.LifecycleStatus, "stale");
    // Marking a card as stale raises its revision from 1 to 2, like a decision does. A request
    // built on the old view is then refused as outdated.
    EXPECT_EQ(card.CardRevision, 2u);
  }
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "run_stale"), 1);
  // The replaced material's old cards still show the file and the passage they quoted, from their
  // own bundle, marked as an older version.
  auto view = AppCall("GetRedTeamWorkspace", json::Value::array({root_}));
  ASSERT_TRUE(view.ok()) << view.error().Text();
  ASSERT_EQ((*view)["cards"].size(), 5u);
  for (const auto& c : (*view)["cards"]) {
    ASSERT_FALSE(c["materialCitations"].empty());
    for (const auto& m : c["materialCitations"]) {
      // The quotes are listed under the ID of the segment. The text still has the old pseudonym,
      // though M001-S0001 of the current bundle now reads differently, so it was looked up in the
      // bundle of the card's own run.
      const json::Value& q = c["quoted"][m["segmentId"].get<std::string>()];
      EXPECT_EQ(q["name"], "起诉状");
      EXPECT_EQ(q["at"], 1);
      EXPECT_EQ(q["text"], "原告[姓名]诉称。");
      EXPECT_EQ(q["older"], true);
    }
  }

  // A job held in its model request: confirming an unchanged bundle leaves it alone, another
  // bundle ends it before the confirmation returns.
  ServeModel(std::chrono::seconds(5));
  auto second = PrepareRoles();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*second)}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  std::string live;
  for (const auto& r : (*started)["runs"]) {
    if (r["runId"] != done) live = r["runId"];
  }
  // The first run made two requests, and the record was not cleared, so the third is that of the
  // new job. Its answer is held for five seconds, during which both confirmations take place.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 3; }));
  // The same copy as before gives the same hash, so the current bundle does not change. The job
  // must go on: ending it at each confirmation would waste a paid request for nothing.
  ASSERT_EQ(confirm(2), "ok");
  EXPECT_TRUE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID))) << "the disclosed bundle again";
  ASSERT_EQ(confirm(3), "ok");
  EXPECT_FALSE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID)));
  run = OnlyRun(live);
  EXPECT_EQ(run->Status, "stale");
  EXPECT_EQ(run->ReasonCode, "bundle_changed");
  EXPECT_TRUE(Snapshot().Tables["leases"].empty());
  EXPECT_EQ(server_.RequestCount(), 3u) << "nothing more is sent";
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// The legal bundle's save: bounded, against the revision the page read, and a different bundle
// ends the job disclosed with the old one.
TEST_F(RedTeamRunTest, ANewLegalBundleEndsTheRunMadeWithTheOld) {
  auto save = [&](json::Value authorities, uint64_t revision) {
    auto r = AppCall("SaveRedTeamLegalAuthorities",
                     json::Value::array({{{"workspaceRoot", root_},
                                          {"expectedRevision", revision},
                                          {"authorities", std::move(authorities)}}}));
    return r.ok() ? std::string("ok") : r.error().Text();
  };
  const json::Value one = redteam::AuthorityToJSON(redteam::testing::AuthorityFixture());
  json::Value many = json::Value::array();
  for (int i = 0; i < 101; ++i) many.push_back(one);
  // 101 entries go past the limit. They are all the same, yet the message is the one for the
  // number, so the count is checked before the entries are looked at one by one.
  EXPECT_EQ(save(many, Snapshot().Revision), "法律来源超过安全上限");
  json::Value broken = one;
  broken["providerSafeSourceUrl"] = "javascript:alert(1)";
  EXPECT_EQ(save({broken}, Snapshot().Revision), "法律来源字段、链接或核验信息无效");
  // A revision ahead of the store is refused like one behind it. The check asks for equality and
  // not for a minimum.
  EXPECT_EQ(save({one}, Snapshot().Revision + 1), "红队数据已在其他窗口更新，请重新加载");

  ServeModel(std::chrono::seconds(5));
  auto manifest = PrepareRoles();
  ASSERT_TRUE(manifest.ok()) << manifest.error().Text();
  auto started = AppCall("StartRedTeamRun", json::Value::array({StartRequest(*manifest)}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  const std::string id = (*started)["runs"][0]["runId"];
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return server_.RequestCount() >= 1; }));
  // This is the authority the run was disclosed with, so the bundle's hash stays the same and the
  // job is left alone. The save is still recorded, which the receipt with count 1 at the end
  // shows.
  ASSERT_EQ(save({one}, Snapshot().Revision), "ok");
  EXPECT_TRUE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID))) << "the disclosed authorities again";
  // An empty list is a valid bundle and differs from the disclosed one. The job is gone when the
  // call returns, although the model's answer is still being held.
  ASSERT_EQ(save(json::Value::array(), Snapshot().Revision), "ok");
  EXPECT_FALSE(app_->redTeamJobs().JobFor(redteam::SHA256Text(access_.CaseID)));
  auto run = OnlyRun(id);
  EXPECT_EQ(run->Status, "stale");
  EXPECT_EQ(run->ReasonCode, "bundle_changed");
  EXPECT_TRUE(Snapshot().Tables["leases"].empty());
  auto bundles = LoadCurrentRedTeamBundles(*OpenRedTeamStore(root_), access_.CaseID);
  ASSERT_TRUE(bundles.ok()) << bundles.error().Text();
  EXPECT_TRUE(bundles->second.Authorities.empty());
  // "legal-" has 6 characters and 58 digits follow, 64 in all. The material IDs take 55 digits
  // after their longer prefix to reach the same length.
  EXPECT_EQ(bundles->second.BundleID, "legal-" + bundles->second.SHA256.substr(0, 58));
  const auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "legal_bundle_confirmed"), 1) << "the empty bundle: no count";
  EXPECT_EQ(std::count(events.begin(), events.end(), "legal_bundle_confirmed=1"), 1);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace vusk::desktop
