// The detectors over the texts a lawyer's documents hold: which findings come out, what replaces
// them, and the overlaps between detectors that share digits or a span.
#include "desktop/materials/case_materials_redaction_detect.h"

#include <gtest/gtest.h>

#include <thread>

namespace vusk::desktop {
namespace {

std::string Summary(const caseRedactionDetection& d) {
  std::string out;
  for (const CaseRedactionFinding& f : d.findings) out += f.type + "=" + f.original + "→" + f.redacted + ";";
  return out;
}

std::set<std::string> Defaults(const caseRedactionDetection& d) {
  std::set<std::string> ids;
  for (const CaseRedactionFinding& f : d.findings) {
    if (f.defaultSelected) ids.insert(f.id);
  }
  return ids;
}

std::string Rendered(std::string_view text) {
  const auto d = detectCaseRedactionsWithStatus(text);
  return renderCaseRedaction(text, d.findings, Defaults(d));
}

TEST(CaseRedactionDetect, FindingsAndReplacementsOfTypicalTexts) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"身份证号：110101199003071234，电话13800138000，原告：张三",
       "id_number=110101199003071234→██████████████████;phone_number=13800138000→138****8000;"
       "person_name=张三→当事人甲;"},
      {"原告：张三，被告：李四", "person_name=张三→当事人甲;person_name=李四→当事人乙;"},
      {"出借人（甲方）：张三，借款人（乙方）：王五、赵六",
       "person_name=张三→当事人甲;person_name=王五→当事人乙;person_name=赵六→当事人丙;"},
      {"被告：向某某，女，住上海市浦东新区世纪大道100号。",
       "person_name=向某某→当事人甲;address=上海市浦东新区世纪大道100号→上海市浦东……;"},
      {"原告北京某某科技有限公司", "company_name=北京某某科技有限公司→A公司;"},
      {"住址：北京市朝阳区建国路1号，联系电话13800138000",
       "address=北京市朝阳区建国路1号→北京市……;phone_number=13800138000→138****8000;"},
      {"住址：北京市朝阳区建国路1号联系电话13800138000",
       "address=北京市朝阳区建国路1号→北京市……;phone_number=13800138000→138****8000;"},
      {"服务器 256.1.1.1 与 10.0.0.1", "ip_address=10.0.0.1→████████;"},
      {"微信号：zhangsan_01", "wechat_id=zhangsan_01→███████████;"},
      {"（2023）京01民初123号", "case_number=（2023）京01民初123号→[案号已脱敏];"},
      // Words that only look like the patterns: a date, a hospital stay, a bank in a sentence.
      {"2023年5月10号签收，原告住院治疗，已于2023年3月2日通过银行转账", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Summary(detectCaseRedactionsWithStatus(c.text)), c.want);
  }
  const auto number = detectCaseRedactionsWithStatus("（2023）京01民初123号").findings.at(0);
  EXPECT_FALSE(number.defaultSelected);
  EXPECT_TRUE(number.reviewRequired);
  EXPECT_EQ(number.id.substr(0, 12), "case_number-");
  EXPECT_EQ(number.id.size(), 24u);
}

// Whole documents of running text: with the default choice the parties' names and their
// addresses go, while every claim, amount and date a lawyer or a model needs stays word for word.
TEST(CaseRedactionDetect, TheDefaultChoiceKeepsTheFactsOfRunningText) {
  struct Case {
    std::string name, text;
    std::vector<std::string> kept, gone;
  };
  const std::vector<Case> cases = {
      {"complaint",
       "民事起诉状\n"
       "原告：张三，男，1985年3月2日出生，汉族，住北京市朝阳区建国路88号，联系电话13800138000。\n"
       "被告：李四，男，1980年6月5日出生，汉族，住北京市海淀区中关村大街1号。\n"
       "诉讼请求：\n一、判令被告偿还借款本金人民币伍万元整（¥50,000.00）及逾期利息；\n"
       "二、判令被告支付违约金人民币五千元；\n三、本案诉讼费用由被告承担。\n"
       "事实与理由：\n2023年3月1日，被告李四向原告借款人民币伍万元，约定于2023年9月1日前归还。借款到期后，"
       "被告未按约定还款，经原告多次催讨，被告仍拒不履行。\n此致\n北京市朝阳区人民法院\n具状人：张三\n2023年10月1日\n",
       {"1985年3月2日出生", "判令被告偿还借款本金人民币伍万元整（¥50,000.00）及逾期利息", "判令被告支付违约金人民币五千元",
        "本案诉讼费用由被告承担", "2023年3月1日，被告当事人乙向原告借款人民币伍万元，约定于2023年9月1日前归还",
        "被告未按约定还款，经原告多次催讨，被告仍拒不履行", "北京市朝阳区人民法院", "具状人：当事人甲", "2023年10月1日"},
       {"张三", "李四", "建国路88号", "中关村大街1号", "13800138000"}},
      {"judgment",
       "北京市朝阳区人民法院\n民事判决书\n（2023）京0105民初12345号\n"
       "原告张三，男，1985年3月2日出生，住北京市朝阳区建国路88号。\n"
       "被告李四，男，1980年6月5日出生，住北京市海淀区中关村大街1号。\n"
       "原告张三与被告李四民间借贷纠纷一案，本院于2023年10月8日立案后，依法适用简易程序，公开开庭进行了审理。"
       "原告张三、被告李四到庭参加诉讼。\n本院认为，原告与被告之间的借贷关系合法有效。被告未按约定偿还借款，应承担还款责任。\n"
       "判决如下：\n被告李四应于本判决生效之日起十日内偿还原告张三借款本金伍万元整。\n"
       "案件受理费1050元，减半收取计525元，由被告李四负担。\n",
       {"（2023）京0105民初12345号", "民间借贷纠纷一案，本院于2023年10月8日立案后", "原告与被告之间的借贷关系合法有效",
        "被告未按约定偿还借款，应承担还款责任", "应于本判决生效之日起十日内偿还原告当事人甲借款本金伍万元整",
        "案件受理费1050元，减半收取计525元，由被告当事人乙负担。"},
       {"张三", "李四", "建国路88号", "中关村大街1号"}},
      {"contract",
       "借款合同\n出借人（甲方）：张三\n身份证号：110101198503021234\n借款人（乙方）：王五\n"
       "住所：北京市海淀区中关村大街1号\n担保人：赵六\n"
       "第一条 甲方同意向乙方出借人民币伍万元整，借款期限自2023年3月1日起至2023年9月1日止。\n"
       "第二条 乙方应于借款到期之日一次性归还本金，逾期还款的，按日万分之五支付违约金，由担保人赵六承担连带责任。\n",
       {"甲方同意向乙方出借人民币伍万元整，借款期限自2023年3月1日起至2023年9月1日止",
        "乙方应于借款到期之日一次性归还本金，逾期还款的，按日万分之五支付违约金", "由担保人当事人丙承担连带责任"},
       {"张三", "王五", "赵六", "110101198503021234", "中关村大街1号"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = Rendered(c.text);
    for (const std::string& k : c.kept) EXPECT_NE(copy.find(k), std::string::npos) << k << "\n" << copy;
    for (const std::string& g : c.gone) EXPECT_EQ(copy.find(g), std::string::npos) << g << "\n" << copy;
  }
}

// A name seen only in running text is offered for review, never ticked: nothing of the sentence
// changes unless the lawyer chooses it.
TEST(CaseRedactionDetect, ANameOnlyInRunningTextIsOfferedUnticked) {
  const std::string text =
      "第一条 被告李四于2023年3月1日向原告借款人民币五万元，约定2023年9月1日前归还。 "
      "第二条 原告已于2023年3月2日通过银行转账交付借款。";
  const auto d = detectCaseRedactionsWithStatus(text);
  EXPECT_EQ(Summary(d), "person_name=李四→当事人甲;");
  ASSERT_EQ(d.findings.size(), 1u);
  EXPECT_FALSE(d.findings[0].defaultSelected);
  EXPECT_TRUE(d.findings[0].reviewRequired);
  EXPECT_EQ(Rendered(text), text);
}

TEST(CaseRedactionDetect, RenderingReplacesExactlyTheChosenFindings) {
  const std::string text = "原告：张三，案号（2023）京01民初123号。张三于次日还款，电话13800138000。诉讼费由张三负担。";
  const auto d = detectCaseRedactionsWithStatus(text);
  // Every occurrence of a labelled party's name is a finding of its own, ticked.
  EXPECT_EQ(renderCaseRedaction(text, d.findings, Defaults(d)),
            "原告：当事人甲，案号（2023）京01民初123号。当事人甲于次日还款，电话138****8000。诉讼费由当事人甲负担。");
  EXPECT_EQ(renderCaseRedaction(text, d.findings, {}), text);
  ASSERT_EQ(d.findings[0].original, "张三");
  EXPECT_EQ(renderCaseRedaction(text, d.findings, {d.findings[0].id}),
            "原告：当事人甲，案号（2023）京01民初123号。张三于次日还款，电话13800138000。诉讼费由张三负担。");
  // A finding whose offsets no longer hold its text is left, never applied somewhere else.
  std::vector<CaseRedactionFinding> moved = d.findings;
  for (auto& f : moved) f.Start += 1, f.End += 1;
  EXPECT_EQ(renderCaseRedaction(text, moved, Defaults(d)), text);
}

TEST(CaseRedactionDetect, CapsMarkTheResultTruncated) {
  std::string text;
  for (int i = 0; i < 5001; ++i) text += "10.0.0.1 ";
  const auto d = detectCaseRedactionsWithStatus(text);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.findings.size(), 5000u);
  EXPECT_FALSE(detectCaseRedactionsWithStatus("原告：张三").truncated);
}

TEST(CaseRedactionDetect, SharedPatternsServeSeveralThreadsAtOnce) {
  const std::string text = "身份证号：110101199003071234，电话13800138000，原告：张三";
  const std::string want = Summary(detectCaseRedactionsWithStatus(text));
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) got[i] = Summary(detectCaseRedactionsWithStatus(text));
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace vusk::desktop
