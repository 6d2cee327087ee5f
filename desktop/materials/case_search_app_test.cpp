// The case material search and the parsed-material digest through a real App: materials imported
// through the page's dialog, searched with the bound methods, the skipped list, the process-wide
// admission of two searches, and the digest over the Markdown copies on disk.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/case_privacy_snapshot.h"
#include "desktop/materials/case_search.h"
#include "internal/base/sha256.h"
#include "tests/support/wait.h"

namespace vusk::desktop::materialstest {
namespace {

constexpr char kContract[] =
    "甲乙双方经协商订立本合同。\n"
    "第一章 总则\n"
    "第一条 合同目的\n为明确双方的权利义务。\n"
    "第三条 违约责任\n任何一方违约的，应向对方支付合同总额百分之五的违约金。\n"
    "第二章 附则\n本合同一式两份。\n";

class CaseSearchAppTest : public CaseMaterialsAppTest {
 protected:
  // The product's 15 s is no promise these tests check: a sanitizer build on a loaded machine
  // may take longer over a 9 MiB import's listing.
  void Configure(AppOptions& options) override { options.caseSearchLimit = std::chrono::minutes(10); }
  Result<json::Value> Search(const std::string& query, int limit = 20, const std::string& root = "") {
    return AppCall("SearchCaseMaterials", json::Value::array({root.empty() ? root_ : root, query, limit}));
  }
  void ImportText(const std::string& name, const std::string& text) {
    Write(src_ + "/" + name, text);
    auto imported = Import({src_ + "/" + name});
    ASSERT_TRUE(imported.ok()) << imported.error().Text();
    ASSERT_EQ((*imported)[0]["status"], "completed") << imported->dump();
  }
  // Hides or shows the case in the account's project list: hidden, it fails every re-check.
  void SetHidden(bool hidden) {
    ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  for (auto& p : f.projects) {
                    if (p.root.ends_with("/张三诉李四")) p.hidden = hidden;
                  }
                  return Ok();
                }).ok());
  }
  // Takes both slots of the admission, as two running searches would.
  static bool HoldBothSlots() {
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    caseSearchAdmission& slots = caseSearchSlots();
    const bool held = slots.Acquire(ctx) && slots.Acquire(ctx);
    stop();
    return held;
  }
  std::string Digest() {
    auto digest = caseParsedMaterialSnapshotSHA256(root_);
    EXPECT_TRUE(digest.ok()) << digest.error().Text();
    return digest.ok() ? *digest : "";
  }
};

TEST_F(CaseSearchAppTest, FindsTheArticleUnderItsHeadings) {
  ImportText("合同.txt", kContract);
  ImportText("备忘录.txt", "会议记录：双方讨论了付款安排。\n");
  auto found = Search("  违约金 ");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  const json::Value& r = *found;
  EXPECT_EQ(r["query"], "违约金");
  ASSERT_EQ(r["results"].size(), 1u) << r.dump();
  const json::Value& hit = r["results"][0];
  EXPECT_EQ(hit["fileName"], "合同.txt");
  EXPECT_EQ(hit["headingPath"], json::Value::array({"第一章 总则", "第三条 违约责任"}));
  EXPECT_EQ(hit["articleNumber"], "第三条");
  EXPECT_NE(hit["snippet"].get<std::string>().find("百分之五的违约金"), std::string::npos) << hit.dump();
  EXPECT_EQ(hit["sourceKind"], "original");
  EXPECT_EQ(hit["sourceRelativePath"], "案件材料/原始材料/合同.txt");
  EXPECT_EQ(hit["parsedRelativePath"], "案件材料/解析结果/合同.txt.md");
  EXPECT_EQ(hit["documentId"], caseSearchHash("合同.txt"));
  EXPECT_FALSE(hit.contains("redacted"));
  // The chunk's offsets name its text in the Markdown copy, counted in characters.
  const std::u32string md = [&] {
    std::u32string out;
    const std::string bytes = Read(parsed_ + "/合同.txt.md");
    for (size_t i = 0; i < bytes.size();) {
      auto [rune, n] = DecodeRune(bytes, i);
      out.push_back(static_cast<char32_t>(rune));
      i += static_cast<size_t>(n);
    }
    return out;
  }();
  const auto start = hit["charStart"].get<size_t>(), end = hit["charEnd"].get<size_t>();
  EXPECT_EQ(md.substr(start, 8), U"第三条 违约责任");
  EXPECT_LE(end, md.size());
  EXPECT_EQ(r["documentCount"], 2);
  EXPECT_EQ(r["skippedCount"], 0);
  EXPECT_EQ(r["skipped"], json::Value::array());
  EXPECT_EQ(r["truncated"], false);
  EXPECT_TRUE(ParseRFC3339(r["searchedAt"].get<std::string>()).ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "documentCount", "chunkCount", "skippedCount", "skipped",
                                            "truncated", "searchedAt"}));

  // A hit in a body without headings has no path (never the copy's title or "解析正文"); an
  // article a Markdown heading names numbers its hit; stop words find nothing without failing.
  ImportText("笔记.md", "违约金的计算方式待定。");
  auto plain = Search("计算方式");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_FALSE((*plain)["results"].empty());
  EXPECT_EQ((*plain)["results"][0]["fileName"], "笔记.md");
  EXPECT_TRUE((*plain)["results"][0]["headingPath"].is_null()) << plain->dump();
  ImportText("借款合同.md", "# 借款合同\n\n## 第三条 违约责任\n\n逾期按日万分之五计付。\n");
  auto marked = Search("万分之五");
  ASSERT_TRUE(marked.ok()) << marked.error().Text();
  ASSERT_FALSE((*marked)["results"].empty());
  EXPECT_EQ((*marked)["results"][0]["fileName"], "借款合同.md");
  EXPECT_EQ((*marked)["results"][0]["articleNumber"], "第三条") << marked->dump();
  EXPECT_EQ((*marked)["results"][0]["headingPath"], json::Value::array({"借款合同", "第三条 违约责任"}));
  auto none = Search("材料");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ((*none)["results"], json::Value::array());

  // Queries: blank and over 500 characters refused, 500 accepted; a folder not owned refused.
  std::string q500;
  for (int i = 0; i < 500; ++i) q500 += "款";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {" \u3000 ", "请输入检索内容"}, {q500 + "款", "检索内容不能超过 500 个字符"}};
  for (const auto& [query, message] : refusals) {
    auto refused = Search(query);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), message);
  }
  EXPECT_TRUE(Search(q500).ok());
  auto foreign = Search("违约金", 20, MakeFolder("not-a-case"));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "本机案件当前不可用");
}

TEST_F(CaseSearchAppTest, LimitsClampAndResultsSpreadOverMaterials) {
  // 30 materials each with one matching article: limit 0 gives 20, 100 gives 30 (all of them).
  for (int i = 0; i < 30; ++i) {
    Write(src_ + "/条款" + std::to_string(i) + ".txt", "第" + std::to_string(i + 1) + "条 违约\n违约金条款" + std::to_string(i) + "。\n");
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) paths.push_back(src_ + "/条款" + std::to_string(i) + ".txt");
  ASSERT_TRUE(Import(paths).ok());
  const std::vector<std::pair<int, size_t>> rows = {{0, 20}, {-3, 20}, {5, 5}, {100, 30}};
  for (const auto& [limit, want] : rows) {
    auto found = Search("违约金", limit);
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ((*found)["results"].size(), want) << limit;
  }
}

TEST_F(CaseSearchAppTest, OversizeAndUnavailableMaterialsAreSkipped) {
  // A Markdown copy of about 9 MiB: no results, skipped as too large, not truncated. Its text is
  // a few long paragraphs: 150,000 short ones made the import alone half a minute of a sanitizer
  // build on a busy machine.
  std::string paragraph;
  while (paragraph.size() < (1u << 20)) paragraph += "违约金条款的说明文字，用于测试大型材料。";
  std::string big;
  while (big.size() < (9u << 20)) big += paragraph + "\n\n";
  ImportText("大材料.txt", big);
  ASSERT_GT(fs::file_size(parsed_ + "/大材料.txt.md"), 8u << 20);
  auto found = Search("违约金");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ((*found)["results"], json::Value::array());
  EXPECT_EQ((*found)["skippedCount"], 1);
  EXPECT_EQ((*found)["skipped"], json::Value::array({json::Value{{"fileName", "大材料.txt"}, {"reason", "file_too_large"}}}));
  EXPECT_EQ((*found)["truncated"], false);

  // A copy edited by hand no longer matches its manifest: skipped with the listing's reason while
  // the others are searched. The oversize material is skipped by its size before any of its
  // files is read: a damaged record of it changes nothing.
  ImportText("合同.txt", kContract);
  ImportText("改动.txt", "违约金另行约定。\n");
  {
    std::ofstream(parsed_ + "/改动.txt.md", std::ios::app) << "追加的违约金文字\n";
    std::ofstream(parsed_ + "/大材料.txt.semantic.json", std::ios::trunc) << "{";
  }
  auto mixed = Search("违约金");
  ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
  EXPECT_EQ((*mixed)["skippedCount"], 2);
  EXPECT_EQ((*mixed)["skipped"],
            json::Value::array({json::Value{{"fileName", "改动.txt"}, {"reason", "committed_artifact_hash_mismatch"}},
                                json::Value{{"fileName", "大材料.txt"}, {"reason", "file_too_large"}}}));
  ASSERT_EQ((*mixed)["results"].size(), 1u);
  EXPECT_EQ((*mixed)["results"][0]["fileName"], "合同.txt");

  // Renamed and deleted in 原始材料 as she does in the file manager: skipped with what she did,
  // never with a code's advice to import it again.
  ImportText("催告函.txt", "违约金催告。\n");
  ImportText("送货单.txt", "违约金按日计算。\n");
  fs::rename(raw_ + "/催告函.txt", raw_ + "/催告函（已送达）.txt");
  fs::remove(raw_ + "/送货单.txt");
  auto changed = Search("违约金");
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  std::map<std::string, std::string> said;
  for (const auto& s : (*changed)["skipped"]) said[s["fileName"]] = s.value("message", "");
  EXPECT_EQ(said["催告函.txt"], "原件已在原始材料中改名为“催告函（已送达）.txt”") << changed->dump();
  EXPECT_EQ(said["送货单.txt"], "原件已从原始材料中删除或移走") << changed->dump();
  EXPECT_EQ(said["大材料.txt"], "");
  EXPECT_EQ((*changed)["results"][0]["fileName"], "合同.txt");
}

TEST_F(CaseSearchAppTest, RefusedReChecksGiveTheAdmissionBack) {
  ImportText("合同.txt", kContract);
  caseSearchAdmission& slots = caseSearchSlots();
  ASSERT_EQ(slots.Available(), 2u);
  // Three rounds of a search admitted only after the case was hidden: each refused re-check must
  // hand its slot back, or fewer than two would remain.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(HoldBothSlots());
    auto a = std::async(std::launch::async, [&] { return Search("违约金"); });
    ASSERT_TRUE(testing::WaitUntil([&] { return slots.Waiting() == 1; }));
    SetHidden(true);
    slots.Release();
    slots.Release();
    auto refused = a.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "本机案件当前不可用");
    SetHidden(false);
    ASSERT_EQ(slots.Available(), 2u);
  }
  // Two searches still run at once: with both slots free, two cases searched together finish.
  const std::string other = Owned("另一案");
  auto first = std::async(std::launch::async, [&] { return Search("违约金"); });
  auto second = std::async(std::launch::async, [&] { return Search("违约金", 20, other); });
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_EQ((*one)["results"].size(), 1u);
  EXPECT_EQ(slots.Available(), 2u);
}

TEST_F(CaseSearchAppTest, WaitingSearchesEndByCancelNewerSearchOrTimeOut) {
  ImportText("合同.txt", kContract);
  caseSearchAdmission& slots = caseSearchSlots();
  ASSERT_TRUE(HoldBothSlots());
  // A newer search of the same case ends the older one; CancelCaseSearch ends the newer.
  auto older = std::async(std::launch::async, [&] { return Search("违约金"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.Waiting() == 1; }));
  auto newer = std::async(std::launch::async, [&] { return Search("合同"); });
  auto ended = older.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Text(), "案件检索已取消");
  ASSERT_TRUE(testing::WaitUntil([&] { return slots.Waiting() == 1; }));
  auto cancelled = AppCall("CancelCaseSearch", json::Value::array({root_}));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Text();
  EXPECT_EQ(*cancelled, true);
  auto second = newer.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "案件检索已取消");
  EXPECT_EQ(*AppCall("CancelCaseSearch", json::Value::array({root_})), false);
  // The time limit ends a search waiting for admission with the time-out text (here the
  // window's context ends first, as the App's shutdown would).
  auto [short_ctx, stop] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  app_->account().SetWindowContext(short_ctx);
  auto late = Search("违约金");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "案件检索超时，请缩短检索内容或减少案件材料后重试");
  stop();
  app_->account().SetWindowContext(Context::Background());
  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.Waiting(), 0u);
  EXPECT_TRUE(Search("违约金").ok());
}

TEST(CaseSearchAudited, RedactedTextsAreLabelledAndCheckedWhole) {
  const Context bg = Context::Background();
  auto found = searchAuditedCaseMaterialsContext(bg, "违约金", 8, {"第三条 违约责任\n当事人甲支付违约金。", "违约金另计。"});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->results.size(), 2u);
  std::set<std::string> names;
  for (const auto& r : found->results) {
    names.insert(r.fileName);
    EXPECT_TRUE(r.redacted);
    EXPECT_EQ(r.sourceKind, "redacted");
    const json::Value v = caseSearchResultJSON(r);
    EXPECT_EQ(v["redacted"], true);
    EXPECT_FALSE(v.contains("sourceRelativePath"));
    EXPECT_FALSE(v.contains("parsedRelativePath"));
  }
  EXPECT_EQ(names, (std::set<std::string>{"脱敏材料 1", "脱敏材料 2"}));
  // A text without headings: a null path and no article.
  for (const auto& r : found->results) {
    const json::Value v = caseSearchResultJSON(r);
    if (r.fileName == "脱敏材料 2") {
      EXPECT_TRUE(v["headingPath"].is_null());
      EXPECT_FALSE(v.contains("articleNumber"));
    } else {
      EXPECT_EQ(v["articleNumber"], "第三条");
    }
  }
  EXPECT_EQ(found->documentCount, 2);

  // One oversize copy is skipped as its original would be; the others are still searched.
  std::string big;
  while (big.size() <= kMaxCaseSearchTextBytes) big += "违约金说明。\n";
  auto skipped = searchAuditedCaseMaterialsContext(bg, "违约金", 8, {big, "违约金另计。"});
  ASSERT_TRUE(skipped.ok()) << skipped.error().Text();
  EXPECT_EQ(skipped->skippedCount, 1);
  ASSERT_EQ(skipped->skipped.size(), 1u);
  EXPECT_EQ(skipped->skipped[0].fileName, "脱敏材料 1");
  EXPECT_EQ(skipped->skipped[0].reason, "file_too_large");
  ASSERT_EQ(skipped->results.size(), 1u);
  EXPECT_EQ(skipped->results[0].fileName, "脱敏材料 2");

  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{}, "脱敏副本覆盖为空，无法继续法律调研"},
      {{"违约金", " \n "}, "第 2 份脱敏副本内容无效"},
      {{std::string("违约\0金", 7)}, "第 1 份脱敏副本内容无效"},
      {{"\xff\xfe"}, "第 1 份脱敏副本内容无效"},
  };
  for (const auto& [texts, message] : failures) {
    auto failed = searchAuditedCaseMaterialsContext(bg, "违约金", 8, texts);
    ASSERT_FALSE(failed.ok()) << message;
    EXPECT_EQ(failed.error().Text(), message);
  }
}

TEST_F(CaseSearchAppTest, DigestFollowsTheMarkdownCopiesOnly) {
  // Nothing parsed yet: the SHA-256 of "count:0", and the folders are made.
  EXPECT_EQ(Digest(), Shell("printf 'count:0' | sha256sum | cut -c1-64"));
  ImportText("合同.txt", kContract);
  ImportText("备忘录.txt", "会议记录。\n");
  // The hashed text, rebuilt with the system's tools.
  const std::string expected = Shell(
      "cd '" + parsed_ + "' && { for f in 合同.txt.md 备忘录.txt.md; do printf '%s' \"$f\" | wc -c | tr -d '\\n'; "
      "printf ':%s:%s\\n' \"$f\" \"$(sha256sum \"$f\" | cut -c1-64)\"; done | LC_ALL=C sort -t: -k2,2; printf 'count:2'; } "
      "| sha256sum | cut -c1-64");
  const std::string base = Digest();
  EXPECT_EQ(base, expected);
  EXPECT_EQ(Digest(), base);

  // Touching or rewriting a semantic record or report, or adding hidden or non-Markdown entries,
  // leaves it.
  Shell("touch '" + parsed_ + "/合同.txt.semantic.json' '" + parsed_ + "/合同.txt.processing.json'");
  { std::ofstream(parsed_ + "/合同.txt.semantic.json", std::ios::app) << " "; }
  Write(parsed_ + "/.hidden.md", "隐藏");
  fs::create_directory(parsed_ + "/目录.md");
  Write(parsed_ + "/notes.txt", "x");
  EXPECT_EQ(Digest(), base);

  // Renaming, editing one byte or adding a copy changes it; back as it was, it is the same again.
  fs::rename(parsed_ + "/备忘录.txt.md", parsed_ + "/备忘.txt.md");
  const std::string renamed = Digest();
  EXPECT_NE(renamed, base);
  fs::rename(parsed_ + "/备忘.txt.md", parsed_ + "/备忘录.txt.md");
  EXPECT_EQ(Digest(), base);
  const std::string original = Read(parsed_ + "/备忘录.txt.md");
  std::string edited = original;
  edited[0] = '!';
  Write(parsed_ + "/备忘录.txt.md", edited);
  EXPECT_NE(Digest(), base);
  Write(parsed_ + "/备忘录.txt.md", original);
  EXPECT_EQ(Digest(), base);
  Write(parsed_ + "/附加.MD", "附加材料");
  EXPECT_NE(Digest(), base);
  fs::remove(parsed_ + "/附加.MD");

  // A 12 MiB copy does not stop it; 20 MiB is the most a copy may hold.
  std::string large;
  while (large.size() < (12u << 20)) large += "大型材料的文字。\n";
  Write(parsed_ + "/大.md", large);
  EXPECT_NE(Digest(), base);
  Write(parsed_ + "/大.md", std::string(20u << 20, 'a'));
  EXPECT_FALSE(Digest().empty());
  fs::remove(parsed_ + "/大.md");

  // Copies that cannot be hashed fail it, each with its text.
  const std::string unsafe = "解析材料 \"坏.md\" 不是可建立快照的普通文件", unreadable = "解析材料 \"坏.md\" 无法建立快照";
  const std::vector<std::pair<std::function<void()>, std::string>> rows = {
      {[&] { Write(parsed_ + "/坏.md", ""); }, unsafe},
      {[&] { Shell("truncate -s " + std::to_string((20u << 20) + 1) + " '" + parsed_ + "/坏.md'"); }, unsafe},
      {[&] { fs::create_symlink(parsed_ + "/合同.txt.md", parsed_ + "/坏.md"); }, unsafe},
      {[&] { Shell("mkfifo '" + parsed_ + "/坏.md'"); }, unsafe},
      {[&] { Write(parsed_ + "/坏.md", " \n\u3000\t"); }, unreadable},
      {[&] { Write(parsed_ + "/坏.md", "文字\xff"); }, unreadable},
      {[&] { Write(parsed_ + "/坏.md", std::string("文\0字", 5)); }, unreadable},
  };
  for (const auto& [make, message] : rows) {
    make();
    auto digest = caseParsedMaterialSnapshotSHA256(root_);
    ASSERT_FALSE(digest.ok()) << message;
    EXPECT_EQ(digest.error().Text(), message);
    fs::remove(parsed_ + "/坏.md");
  }
  EXPECT_EQ(Digest(), base);
}

}  // namespace
}  // namespace vusk::desktop::materialstest
