// The material store's rules that need no App: the safe name, the quarantine name check, the
// semantic record's entities and the staging check of a case folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_party_list.h"
#include "internal/base/strings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

TEST(CaseMaterialNames, SafeNamesAlwaysPassTheNameCheck) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  合同<草稿>.pdf ", "合同_草稿_.pdf"},
      {"/tmp/", "tmp"},
      {"...", "案件材料"},
      {"", "案件材料"},
      {".env", "env"},
      {"a\x7f" "b.txt", "a_b.txt"},
      {"证据\xe3\x80\x80", "证据"},          // trailing U+3000
      {"\xc2\xa0" "报告.md\xc2\xa0", "报告.md"},  // U+00A0 at both ends
      {"x\xff.txt", "x\xef\xbf\xbd.txt"},   // invalid UTF-8
      {"a\tb|c?.txt", "a_b_c_.txt"},
      {"目录/子目录/文件.txt", "文件.txt"},
      {"C:\\x\\y.doc", "C__x_y.doc"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = safeMaterialFileName(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_TRUE(validCompletedCaseMaterialName(got)) << in;
  }
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", " a", "a\x7f", "a\x01"}) {
    EXPECT_FALSE(validCompletedCaseMaterialName(bad)) << bad;
  }
}

TEST(CaseMaterialNames, QuarantinePathsMustNameADigestInTheQuarantineFolder) {
  const std::string digest(64, 'a');
  EXPECT_EQ(*caseMaterialQuarantineName("案件材料/.import-quarantine/" + digest + "-合同.pdf"), digest + "-合同.pdf");
  for (const std::string& bad : {"案件材料/.import-quarantine/../x/" + digest + "-a", "案件材料//.import-quarantine/" + digest + "-a",
                                 "案件材料/原始材料/" + digest + "-a", std::string("/etc/passwd")}) {
    auto r = caseMaterialQuarantineName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "失败记录没有可信的本机隔离来源，请重新选择材料");
  }
  for (const std::string& bad : {"案件材料/.import-quarantine/" + digest + "-", "案件材料/.import-quarantine/" + std::string(64, 'g') + "-a"}) {
    auto r = caseMaterialQuarantineName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "隔离材料标识无效");
  }
}

TEST(CaseMaterialSemantic, EntitiesPartiesAndTypeFollowThePatterns) {
  const json::Value s = buildCaseMaterialSemantic(
      "合同.txt", "合同.txt", "租赁合同\n甲方：北京某某科技有限公司\n租金人民币3.5万元，签订于2024年3月5日，违约金 5%\n第三条 违约责任\n如有争议提交北京仲裁委员会");
  EXPECT_EQ(s["documentType"], "contract");
  EXPECT_EQ(s["subtype"], "lease_contract");
  ASSERT_EQ(s["keyAmounts"].size(), 1u);
  EXPECT_EQ(s["keyAmounts"][0]["normalized"], "3.5万元");
  ASSERT_EQ(s["keyDates"].size(), 1u);
  EXPECT_EQ(s["keyDates"][0]["normalized"], "2024年3月5日");
  std::vector<std::string> terms;
  for (const auto& t : s["keyTerms"]) terms.push_back(t["normalized"].get<std::string>());
  EXPECT_EQ(terms, (std::vector<std::string>{"2024年", "3月", "5日"}));
  ASSERT_EQ(s["parties"].size(), 1u) << s["parties"].dump();
  EXPECT_EQ(s["parties"][0]["name"], "北京某某科技有限公司");
  EXPECT_EQ(s["parties"][0]["role"], "甲方");
  bool location = false;
  for (const auto& e : s["entities"]) location |= e["type"] == "location";
  EXPECT_TRUE(location);
  ASSERT_EQ(s["chunks"].size(), 2u);
  EXPECT_EQ(s["chunks"][1]["title"], "第三条 违约责任");
  const json::Value empty = buildCaseMaterialSemantic("a", "a", "\n\n");
  EXPECT_TRUE(empty["entities"].is_array() && empty["entities"].empty());
  EXPECT_TRUE(empty["chunks"].empty());
}

// The parties of real pleadings and judgments are names with their roles, persons included;
// a bank in an account line or the rate publisher of an interest clause is no party.
TEST(CaseMaterialSemantic, PartiesAreNamesWithTheirRoles) {
  const struct {
    std::string text;
    std::vector<std::pair<std::string, std::string>> parties;
  } cases[] = {
      {"民事起诉状\n原告：张三丰，男，1980年5月12日出生，汉族。\n被告：北京某某科技有限公司，住所地北京市海淀区。\n"
       "法定代表人：李明，总经理。\n被告：王小红，女，1985年3月2日出生。\n诉讼请求：\n"
       "一、请求判令被告北京某某科技有限公司支付货款人民币125,000元及利息（以125,000元为基数，自2023年3月1日起按"
       "全国银行间同业拆借中心公布的一年期贷款市场报价利率计算至实际付清之日止）；\n"
       "二、请求判令被告王小红对上述债务承担连带清偿责任。\n原告的收款账户为中国工商银行北京朝阳支行，账号6222020200112233446。\n"
       "经原告的朋友介绍，证人陈大文可以证明交货经过。",
       {{"张三丰", "原告"}, {"北京某某科技有限公司", "被告"}, {"李明", "法定代表人"}, {"王小红", "被告"}, {"陈大文", "证人"}}},
      {"借款合同\n出借人：王五\n借款人：赵六、钱七\n保证人：王五", {{"王五", "出借人、保证人"}, {"赵六", "借款人"}, {"钱七", "借款人"}}},
      {"经查，付款已于2023年3月2日通过银行转账完成。", {}},
      // A name never takes the sentence's next character, and a signature the layer cut is read
      // whole; a company's defined short form is the company.
      {"情况说明\n保证人王美玲当时在场，被告杭州恒通建材有限公司（以下简称恒通公司）的法定代表人陈建国也在。\n"
       "被告恒通公司至今未付款。",
       {{"王美玲", "保证人"}, {"杭州恒通建材有限公司", "被告"}, {"陈建国", "法定代表人"}}},
      {"保证合同\n丙方（保证人）：王美\n玲\n丙方（签 字 ）：王美\n玲", {{"王美玲", "保证人"}}},
  };
  for (const auto& c : cases) {
    const json::Value parties = caseMaterialParties(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : parties) got.emplace_back(p["name"].get<std::string>(), p["role"].get<std::string>());
    EXPECT_EQ(got, c.parties) << c.text << "\n" << parties.dump();
  }
}

// 概况 › 当事人 over a case's materials (the rows of the finding that listed 13 for 5 parties):
// each party once with all its roles, a name a character longer or shorter than a party's that
// more materials name is that party, a misread one character off another or a name read from
// one scan alone is 需复核, and agents and witnesses stand apart.
TEST(CaseMaterialPartyList, EachPartyOnceWithItsRolesAndGuessesMarkedForReview) {
  const std::vector<casePartyMention> mentions = {
      {"周丽华", "原告", "起诉状.docx", false},           {"杭州恒通建材有限公司", "被告", "起诉状.docx", false},
      {"陈建国", "法定代表人、被告", "起诉状.docx", false}, {"王美玲", "保证人、被告", "起诉状.docx", false},
      {"李志强", "委托诉讼代理人", "起诉状.docx", false},   {"周丽华", "原告、卖方", "合同.pdf", false},
      {"杭州恒通建材有限公司", "买方", "合同.pdf", false},  {"王美", "丙方", "合同.pdf", false},
      {"王美玲当", "保证人", "情况说明.txt", false},        {"陈建", "法定代表人", "照片.jpg", true},
      {"周明华", "原告", "扫描卷宗.pdf", true},             {"周帅华", "原告", "扫描卷宗.pdf", true},
      {"杭州但通建材有限公司", "被告", "扫描卷宗.pdf", true}, {"浙江中联物流有限公司", "第三人", "扫描卷宗.pdf", true},
      {"浙江中联物流有限公司", "第三人", "起诉状.docx", false}, {"黄美玲", "证人", "情况说明.txt", false},
  };
  std::string got;
  for (const casePartyRow& r : listCaseParties(mentions, nullptr)) {
    got += r.group + ":" + r.name + "·" + Join(r.roles, "、") + (r.review ? "·需复核" : "") +
           (r.similarTo.empty() ? "" : "≈" + r.similarTo) + "\n";
  }
  EXPECT_EQ(got,
            "party:周丽华·原告、卖方\n"
            "party:杭州恒通建材有限公司·被告、买方\n"
            "party:陈建国·法定代表人、被告\n"
            "party:王美玲·保证人、被告、丙方\n"
            "party:周明华·原告·需复核≈周丽华\n"
            "party:周帅华·原告·需复核≈周丽华\n"
            "party:杭州但通建材有限公司·被告·需复核≈杭州恒通建材有限公司\n"
            "party:浙江中联物流有限公司·第三人\n"
            "agent:李志强·委托诉讼代理人\n"
            "witness:黄美玲·证人\n");
  // A variant she confirmed belongs to its party from then on.
  CaseRedactionRegister reg;
  CaseRegisterParty& p = reg.addParty("person_name", "周丽华", kNameFound);
  reg.addName(p, "周明华", kNameConfirmed);
  const std::vector<casePartyRow> rows = listCaseParties(mentions, &reg);
  EXPECT_EQ(rows.front().name, "周丽华");
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const casePartyRow& r) { return r.name == "周明华"; }));
}

// A job's time is its base unless a file's engine reports pages: then at least what those pages
// are allowed. Past its time the job is ended once and says it timed out.
TEST(CaseMaterialJobClock, TheJobsTimeFollowsThePagesItsFilesReport) {
  std::atomic<int> ended{0};
  {
    caseMaterialJobClock clock(std::chrono::milliseconds(300), [&] { ++ended; });
    EXPECT_FALSE(clock.Expired());
    EXPECT_TRUE(testing::WaitUntil([&] { return clock.Expired(); }, std::chrono::seconds(30)));
    EXPECT_EQ(ended.load(), 1);
  }
  ended = 0;
  caseMaterialJobClock long_scan(std::chrono::milliseconds(300), [&] { ++ended; });
  // A 300-page scan begun now: its allowance (180 s + 15 s a page) is far past the base.
  long_scan.AllowPages(std::chrono::steady_clock::now(), 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_FALSE(long_scan.Expired());
  EXPECT_EQ(ended.load(), 0);
}

TEST(CaseMaterialStaging, AStrayEntryBlocksTheCase) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  auto store = openCaseMaterialStore(root, {});
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_TRUE(checkCaseMaterialImportStagingStore(**store).ok());
  std::ofstream(root + "/案件材料/.import-staging/.DS_Store") << "x";
  auto blocked = checkCaseMaterialImportStagingStore(**store);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text(), "导入暂存目录包含未知项目 \".DS_Store\"，已停止导入");
  fs::remove(root + "/案件材料/.import-staging/.DS_Store");
  fs::create_directory(root + "/案件材料/.import-staging/txn-abc");
  std::ofstream(root + "/案件材料/.import-staging/txn-abc/journal.json")
      << R"({"version":2,"transactionId":"txn-abc","state":"committing","sourceFile":"a.txt","updatedAt":"2026-12-01T00:00:00Z","extra":1})";
  blocked = checkCaseMaterialImportStagingStore(**store);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Text().starts_with("导入记录 \"txn-abc\" 已损坏，已停止导入: ")) << blocked.error().Text();
  std::ofstream(root + "/案件材料/.import-staging/txn-abc/journal.json", std::ios::trunc)
      << R"({"version":2,"transactionId":"txn-abc","state":"committing","sourceFile":"a.txt","updatedAt":"2026-12-01T00:00:00Z"})";
  blocked = checkCaseMaterialImportStagingStore(**store);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Text(), "发现未完成的材料导入 \"txn-abc\"，请先处理材料页上的恢复提示");
  auto listed = listCompletedCaseMaterials(Context::Background(), root, false);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  fs::remove_all(root + "/案件材料/.import-staging/txn-abc");
  std::ofstream(root + "/案件材料/.import-staging/notes") << "x";
  listed = listCompletedCaseMaterials(Context::Background(), root, false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Text(), "检查未完成的材料导入: 导入暂存目录包含未知项目 \"notes\"");
}

}  // namespace
}  // namespace vusk::desktop
