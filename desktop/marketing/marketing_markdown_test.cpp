/*
 * Checks the Markdown parsers and the edits with small Chinese samples, calling the functions
 * straight on strings with no files involved. The first two tests cover reading: positioning, plan
 * and goals, then the ledger. The third runs the edits and feeds one edited ledger back through
 * parseLedger, so escaping and unescaping are tested as a pair.
 */
#include "desktop/marketing/marketing_markdown.h"

#include <gtest/gtest.h>

namespace vusk::desktop {
namespace {

TEST(MarketingMarkdownTest, PositioningPlanAndGoalsReadAsTheLawyerWroteThem) {
  const std::string positioning =
      "# 品牌定位\n\n## 一句话定位\n\n  专注建设工程纠纷的律师  \n更多\n## 其他\n"
      "- 案由领域：建设工程（含分包）\n行业： 房地产\n- 执业城市：\n- 执业城市：杭州\n";
  EXPECT_EQ(sectionFirstLine(positioning, "一句话定位"), "专注建设工程纠纷的律师");
  // The next heading ends the section, so 正文 below it is not picked up and the result is empty.
  EXPECT_EQ(sectionFirstLine("# 一句话定位\n## 下一节\n正文\n", "一句话定位"), "");
  // The first matching line decides, even with an empty value.
  EXPECT_EQ(positioningSubtitle(positioning), "建设工程 · 房地产");

  // "#标题" has no space after the mark and is passed over as a title, "- [X]" counts as an item
  // with empty text, and "- [y]" is no checkbox.
  const auto [title, items] = parsePlan("#标题\n# 本周计划\r\n- [ ] 写文章\r\n  - [x] 缩进的子项  \n- [X]\n- [y] 不是\n");
  EXPECT_EQ(title, "本周计划");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "写文章");
  EXPECT_FALSE(items[0].done);
  EXPECT_EQ(items[1].text, "缩进的子项");
  EXPECT_TRUE(items[1].done);
  EXPECT_EQ(items[2].index, 2);
  EXPECT_EQ(items[2].text, "");

  MarketingOverviewData goals;
  // Of the four rows after the header only 咨询 yields a target: zero, a number written as 三 and a
  // separator-like first cell are all dropped.
  parseGoals("> 周期：2026 Q1 ｜ 每周复盘\n> 周期： 2026-12 | 旧\n| 指标 | 目标 |\n|---|---|\n"
             "| 咨询 | 12 |\n| 面谈 | 0 |\n| 委托 | 三 |\n| :-: | 5 |\n",
             goals);
  EXPECT_EQ(goals.goalPeriod, "2026-12");
  EXPECT_EQ(goals.goalTargets, (std::map<std::string, int64_t>{{"咨询", 12}}));
  EXPECT_TRUE(goals.hasGoals);
  MarketingOverviewData none;
  parseGoals("| 咨询 | 0 |\n", none);
  EXPECT_FALSE(none.hasGoals);
}

TEST(MarketingMarkdownTest, LedgerRowsCountAndTheNewestEightComeFirst) {
  // Neither of these two rows is a lead: one has only three cells, the other an empty date. They
  // take no row number either, so the loop's i equals the row.
  std::string ledger = "# 案源台账\n\n| 日期 | 来源 | 事项 | 阶段 | 备注 |\n|---|---|---|---|---|\n"
                       "| 2026-11-30 | a | b |\n|  | 空 | 首格 | 咨询 |\n";
  for (int i = 0; i < 11; ++i) {
    ledger += "| 2026-12-0" + std::to_string(i % 9 + 1) + " | " + (i % 2 ? "转介绍（王律师）" : "文章") + " | 事项" +
              std::to_string(i) + " | " + (i < 3 ? "委托" : "咨询") + " | |\n";
  }
  MarketingOverviewData d;
  parseLedger(ledger, "2026-12", d);
  EXPECT_EQ(d.leadsTotal, 11);
  EXPECT_EQ(d.leadsThisMonth, 11);
  EXPECT_EQ(d.leadsBySource, (std::map<std::string, int64_t>{{"文章", 6}, {"转介绍", 5}}));
  EXPECT_EQ(d.leadsByStage, (std::map<std::string, int64_t>{{"委托", 3}, {"咨询", 8}}));
  ASSERT_EQ(d.recentLeads.size(), 8u);
  // Newest means last in the file, not latest by date: row 10 is dated 2026-12-02, while row 8
  // carries 2026-12-09.
  EXPECT_EQ(d.recentLeads.front().row, 10);
  EXPECT_EQ(d.recentLeads.back().row, 3);
  EXPECT_EQ(d.recentLeads.front().matter, "事项10");

  // After C++ escaping the third cell is d\x and the last ends in a lone backslash; both keep it,
  // since only an escaped bar or backslash is unescaped.
  EXPECT_EQ(splitTableRow("| a \\| b | c\\\\ | d\\x | e\\"), (std::vector<std::string>{"a | b", "c\\", "d\\x", "e\\"}));
  EXPECT_EQ(leadSourceKey(" 讲座(律协) "), "讲座");
}

TEST(MarketingMarkdownTest, EditsRewriteOnlyTheirLineAndSurviveAReadBack) {
  auto toggled = togglePlanItem("# 计划\r\n- [ ] 一\r\n\t- [ ] 二   \r\n", 1, true);
  ASSERT_TRUE(toggled.ok());
  // Line endings become LF throughout, the tab indent stays, and the trailing spaces of the
  // toggled item go.
  EXPECT_EQ(*toggled, "# 计划\n- [ ] 一\n\t- [x] 二\n");
  for (int64_t bad : {int64_t{-1}, int64_t{2}}) {
    auto missing = togglePlanItem("- [ ] 一\n- [ ] 二\n", bad, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Text(), "plan item " + std::to_string(bad) + " not found");
  }

  struct Field {
    std::string text;
    bool source;
    std::string want;
  } fields[] = {
      {"  ", true, "其他"},
      {std::string(41, 'x'), true, "案源来源无效: 内容过长"},
      {"带\t制表符", false, "案源事项无效: 不允许控制字符"},
      {"甲|乙\\", false, "甲\\|乙\\\\"},
  };
  for (const Field& f : fields) {
    auto v = f.source ? leadSourceValue(f.text) : leadMatterValue(f.text);
    EXPECT_EQ(v.ok() ? *v : v.error().Text(), f.want) << f.text;
  }

  // appendLead takes values that are already escaped and writes them as they are.
  const std::string created = appendLead("", false, "文章", "甲\\|乙\\\\", "2026-12-28");
  EXPECT_EQ(created, "# 案源台账\n\n| 日期 | 来源 | 事项 | 阶段 | 备注 |\n|---|---|---|---|---|\n"
                     "| 2026-12-28 | 文章 | 甲\\|乙\\\\ | 咨询 | |\n");
  // An existing but empty ledger gets no heading or header, and in the next case a missing final
  // newline is supplied first.
  EXPECT_EQ(appendLead("", true, "a", "b", "2026-12-28"), "| 2026-12-28 | a | b | 咨询 | |\n");
  EXPECT_EQ(appendLead("x", true, "a", "b", "2026-12-28"), "x\n| 2026-12-28 | a | b | 咨询 | |\n");

  auto advanced = advanceLead(created, 0, "面谈");
  ASSERT_TRUE(advanced.ok());
  // The row is rebuilt from its cells, so the empty note cell now shows two spaces instead of one.
  EXPECT_NE(advanced->find("| 2026-12-28 | 文章 | 甲\\|乙\\\\ | 面谈 |  |"), std::string::npos) << *advanced;
  MarketingOverviewData d;
  parseLedger(*advanced, "2026-12", d);
  ASSERT_EQ(d.recentLeads.size(), 1u);
  EXPECT_EQ(d.recentLeads[0].matter, "甲|乙\\");  // the bar and the trailing backslash came back as typed
  EXPECT_EQ(d.recentLeads[0].stage, "面谈");
  auto missing = advanceLead(created, 1, "面谈");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "lead row 1 not found");

  const json::Value empty = marketingOverviewJSON({});
  EXPECT_TRUE(empty["planItems"].is_null());
  EXPECT_TRUE(empty["recentLeads"].is_null());
  EXPECT_TRUE(empty["assetNames"].is_null());
  EXPECT_TRUE(empty["goalTargets"].is_object() && empty["leadsByStage"].is_object());
}

}  // namespace
}  // namespace vusk::desktop
