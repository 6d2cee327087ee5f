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

TEST(CaseRedactionDetect, FindingsAndReplacementsOfTypicalTexts) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"身份证号：110101199003071234，电话13800138000，原告：张三",
       "id_number=110101199003071234→██████████████████;phone_number=13800138000→138****8000;"
       "person_name=张三→当事人甲;"},
      {"原告：张三，被告：李四", "person_name=张三→当事人甲;person_name=李四→当事人乙;"},
      {"原告北京某某科技有限公司", "company_name=北京某某科技有限公司→A公司;"},
      {"住址：北京市朝阳区建国路1号，联系电话13800138000",
       "address=北京市朝阳区建国路1号→北京市……;phone_number=13800138000→138****8000;"},
      {"住址：北京市朝阳区建国路1号联系电话13800138000",
       "address=北京市朝阳区建国路1号→北京市……;phone_number=13800138000→138****8000;"},
      {"服务器 256.1.1.1 与 10.0.0.1", "ip_address=10.0.0.1→████████;"},
      {"微信号：zhangsan_01", "wechat_id=zhangsan_01→███████████;"},
      {"（2023）京01民初123号", "case_number=（2023）京01民初123号→[案号已脱敏];"},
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

TEST(CaseRedactionDetect, RenderingCoversRepeatsAndSkipsTheUnselected) {
  const std::string text = "原告：张三，案号（2023）京01民初123号。张三于次日还款，电话13800138000。";
  const auto d = detectCaseRedactionsWithStatus(text);
  EXPECT_EQ(renderCaseRedaction(text, d.findings, Defaults(d)),
            "原告：当事人甲，案号（2023）京01民初123号。当事人甲于次日还款，电话138****8000。");
  EXPECT_EQ(renderCaseRedaction(text, d.findings, {}), text);
  // A finding whose offsets no longer fit is still applied wherever its text occurs.
  std::vector<CaseRedactionFinding> moved = d.findings;
  for (auto& f : moved) f.Start += 1000, f.End += 1000;
  EXPECT_EQ(renderCaseRedaction(text, moved, Defaults(d)), renderCaseRedaction(text, d.findings, Defaults(d)));
}

TEST(CaseRedactionDetect, AReplacedCandidateNeverDropsOneThatOverlapsNoFinding) {
  // The company span first beats the name at its start, then loses to the identity number inside
  // it; the name overlaps only the company, which is gone, so the name stays.
  const auto d = detectCaseRedactionsWithStatus("被告张三某某科技110101199003071234有限公司");
  EXPECT_EQ(Summary(d), "person_name=张三某某科技→当事人甲;id_number=110101199003071234→██████████████████;");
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
