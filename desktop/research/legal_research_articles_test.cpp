// The articles a research question cites, read from the question and checked through a real
// App against the project's stand-in of the law database (desktop/tests/fake_law_database.py)
// over HTTPS on 127.0.0.1: its civil code carries all 1,260 articles, its contract law is
// repealed, its company law gives no article text.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/research/law_database_test_fake.h"
#include "desktop/research/legal_research_articles.h"
#include "tests/support/spawn.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using materialstest::CaseMaterialsAppTest;

// One table drives the number parser, the next the extraction from a question. Zero is the
// parser's answer both for 〇 and for what it refuses, such as the empty string, the mixed 十a or
// the ten-digit 9999999999, so 0 can never stand for a real article.
TEST(LegalResearchCitedArticles, NumbersActsAndOrder) {
  struct Number {
    const char* text;
    int64_t want;
  } numbers[] = {{"一", 1}, {"十", 10}, {"十一", 11}, {"二十", 20}, {"一百零七", 107}, {"一百一十", 110},
                 {"五百七十七", 577}, {"一千二百六十", 1260}, {"一千三百零一", 1301}, {"两百", 200},
                 {"1301", 1301}, {"〇", 0}, {"", 0}, {"十a", 0}, {"9999999999", 0}};
  for (const Number& n : numbers) EXPECT_EQ(parseLegalArticleNumber(n.text), n.want) << n.text;

  struct Case {
    const char* question;
    std::vector<std::string> want;  // act|article|number|sub
  } cases[] = {
      {"请帮我查询《民法典》第五百七十七条", {"民法典|第五百七十七条|577|0"}},
      {"《中华人民共和国民法典》第 一千三百零一 条", {"中华人民共和国民法典|第一千三百零一条|1301|0"}},
      {"合同法第一百零七条规定了什么", {"合同法|第一百零七条|107|0"}},
      {"请帮我查询合同法第一百零七条", {"合同法|第一百零七条|107|0"}},
      // The second article takes the act of the first; a new act starts again.
      {"民法典第五百七十七条、第五百八十四条和《公司法》第5条",
       {"民法典|第五百七十七条|577|0", "民法典|第五百八十四条|584|0", "公司法|第5条|5|0"}},
      {"刑法第一百二十条之一", {"刑法|第一百二十条之一|120|1"}},
      {"第五百七十七条 违约责任", {"|第五百七十七条|577|0"}},
      {"民法典第五百七十七条与民法典第五百七十七条", {"民法典|第五百七十七条|577|0"}},
      {"违约责任怎么认定", {}},
  };
  for (const Case& c : cases) {
    // Each article is flattened to one string and the whole list compared at once, so a single
    // equality covers the order, the dropped repeat of 第五百七十七条 and the empty result for a question
    // that cites nothing.
    std::vector<std::string> got;
    for (const legalCitedArticle& a : legalResearchCitedArticles(c.question)) {
      got.push_back(a.act + "|" + a.article + "|" + std::to_string(a.number) + "|" + std::to_string(a.sub));
    }
    EXPECT_EQ(got, c.want) << c.question;
  }
}

TEST(LegalResearchCitedArticles, TheDetailsArticlesAndItsOutline) {
  // Headings and articles sit at different depths and carry nothing but a title and children, so
  // both collectors have to tell them apart by the wording of the title.
  const npcContentNode root{"", {{"第一编 总则", {{"第一条 为了保护民事主体的合法权益，制定本法。", {}},
                                                 {"第一百二十条之一 <b>补充</b>条文", {}}}},
                                 {"第三编 合同", {{"第八章 违约责任", {{"第五百七十七条", {}},
                                                                       {"第五百七十八条\u3000当事人一方明确表示。", {}},
                                                                       {"第五百七十九条【金钱债务】当事人一方未支付价款。", {}},
                                                                       {"第五百八十条\u3000", {}}}}}}}};
  const npcArticleIndex articles = collectNPCArticles(root);
  // The keys pair the article number with its 之 suffix: (1,0), (120,1), (577,0), (578,0), (579,0)
  // and (580,0).
  ASSERT_EQ(articles.size(), 6u);
  // Set apart by an ideographic space or a bracketed title, as statute text usually is.
  EXPECT_EQ(articles.at({578, 0}), "当事人一方明确表示。");
  EXPECT_EQ(articles.at({579, 0}), "【金钱债务】当事人一方未支付价款。");
  EXPECT_EQ(articles.at({580, 0}), "");
  EXPECT_TRUE(npcArticleTitle("第五百七十八条\u3000当事人一方明确表示。"));
  EXPECT_TRUE(npcArticleTitle("第五百七十七条【违约责任】"));
  // Here 条 belongs to the word 条款, so a number followed by 条 is not enough to make a title an
  // article.
  EXPECT_FALSE(npcArticleTitle("第五百七十七条款"));
  EXPECT_EQ(articles.at({1, 0}), "为了保护民事主体的合法权益，制定本法。");
  EXPECT_EQ(articles.at({120, 1}), "补充条文");
  EXPECT_EQ(articles.at({577, 0}), "");
  // With the flag set the six articles drop out and three headings remain. Without it the same
  // tree gives 3 + 6 = 9, since the untitled root is not listed.
  EXPECT_EQ(collectNPCOutline(root, 24, true), (std::vector<std::string>{"第一编 总则", "第三编 合同", "第八章 违约责任"}));
  // Without skipping, the articles stay: the red team finds a pasted article in it.
  EXPECT_EQ(collectNPCOutline(root, 24).size(), 9u);
  EXPECT_FALSE(npcArticleTitle("第八章 违约责任"));
  EXPECT_TRUE(npcArticleTitle("第五百七十七条"));
}

class LegalResearchArticleCheckTest : public CaseMaterialsAppTest {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "openssl or python3 missing";
    }
    dir_ = std::make_unique<vusk::testing::TempDir>();
    const std::string d = dir_->path().string();
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    log_ = d + "/law.log";
    const std::string ready = d + "/law.ready";
    fake_ = vusk::testing::SpawnChild({.argv = {"python3", "-B", VUSK_FAKE_LAW_DATABASE, "0", d + "/cert.pem",
                                                d + "/key.pem", log_, ready},
                                       .env = {"PATH=/usr/bin:/bin"},
                                       .search_path = true});
    ASSERT_GT(fake_, 0);
    std::string line;
    // Polls until the ready file yields a full line; the port is what follows the first space in
    // it, so nothing below may use port_ before this has succeeded.
    ASSERT_TRUE(vusk::testing::WaitUntil([&] {
      std::ifstream in(ready);
      return static_cast<bool>(std::getline(in, line));
    }, 30s)) << "the fake law database never became ready";
    port_ = std::stoi(line.substr(line.find(' ') + 1));
    // Configure reads port_ and the certificate path, so the base fixture is set up only after
    // both hold their final values.
    CaseMaterialsAppTest::SetUp();
  }
  void Configure(AppOptions& options) override {
    options.legalResearch = LoopbackLawDatabase(port_, dir_->path().string() + "/cert.pem");
  }
  // Undoes SetUp in reverse: the base fixture goes first, then the database its options point to.
  void TearDown() override {
    CaseMaterialsAppTest::TearDown();
    vusk::testing::TerminateChild(fake_, 5s);
  }
  std::string Log() {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<vusk::testing::TempDir> dir_;
  std::string log_;
  pid_t fake_ = -1;
  int port_ = 0;
};

TEST_F(LegalResearchArticleCheckTest, EachCitedArticleIsCheckedAgainstTheStatutesOwnText) {
  // An empty message is not compared at all, and an empty text accepts any article text; status,
  // article, title and validity are compared in every case, even when empty.
  struct Want {
    std::string status, article, lawTitle, validity, message, text;
  };
  struct Case {
    const char* question;
    std::vector<Want> checks;
  } cases[] = {
      {"请帮我查询《民法典》第五百七十七条",
       {{"verified", "第五百七十七条", "中华人民共和国民法典", "现行有效",
         "第五百七十七条见于《中华人民共和国民法典》的官方文本", "当事人一方不履行合同义务"}}},
      // A code with 1,260 articles has no 1,301st: the statute is current, the citation is not.
      {"《中华人民共和国民法典》第一千三百零一条",
       {{"article_not_found", "第一千三百零一条", "中华人民共和国民法典", "现行有效",
         "《中华人民共和国民法典》中没有第一千三百零一条（官方文本共 1260 条）", ""}}},
      // Not among the current statutes: found by a search over every validity, and repealed.
      {"合同法第一百零七条",
       {{"repealed", "第一百零七条", "中华人民共和国合同法", "已废止",
         "《中华人民共和国合同法》已废止，不能作为现行依据；第一百零七条见于其废止前的文本", "当事人一方"}}},
      {"公司法第五条",
       {{"article_unchecked", "第五条", "中华人民共和国公司法", "现行有效",
         "官方来源未提供《中华人民共和国公司法》的条文原文，第五条未逐条核对", ""}}},
      {"民法典第五百七十七条、第一千二百六十条和第一千二百六十一条",
       {{"verified", "第五百七十七条", "中华人民共和国民法典", "现行有效", "", ""},
        {"verified", "第一千二百六十条", "中华人民共和国民法典", "现行有效", "", "本法自2021年1月1日起施行。"},
        {"article_not_found", "第一千二百六十一条", "中华人民共和国民法典", "现行有效", "", ""}}},
      {"著作权法第十条", {{"act_not_found", "第十条", "", "", "官方来源未找到《著作权法》，请核对法规名称", ""}}},
      {"违约金过高怎么调整", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    auto r = AppCall("SearchLegalResearch", json::Value::array({root_, c.question}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const json::Value& checks = (*r)["articleChecks"];
    // Asserted rather than expected, because the loop below indexes checks by the positions of the
    // expected list.
    ASSERT_EQ(checks.size(), c.checks.size()) << checks.dump();
    for (size_t i = 0; i < c.checks.size(); ++i) {
      const Want& w = c.checks[i];
      EXPECT_EQ(checks[i]["status"], w.status) << checks[i].dump();
      EXPECT_EQ(checks[i]["article"], w.article);
      EXPECT_EQ(checks[i]["lawTitle"], w.lawTitle);
      EXPECT_EQ(checks[i]["validity"], w.validity);
      if (!w.message.empty()) {
        EXPECT_EQ(checks[i]["message"], w.message);
      }
      // rfind with position 0 is a starts-with test, so the table needs only the opening words of
      // an article.
      EXPECT_EQ(checks[i]["articleText"].get<std::string>().rfind(w.text, 0), 0u) << checks[i].dump();
    }
  }
  // The repealed act was found by a search without the validity filter, and only for it.
  const std::string log = Log();
  // This positive search also proves that the log was written and read. Without it, the absence
  // checked next would hold for an empty log too.
  EXPECT_NE(log.find(R"("searchContent":"合同法","searchRange":1,"searchType":2,"sxrq":[],"sxx":[])"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(R"("searchContent":"民法典","searchRange":1,"searchType":2,"sxrq":[],"sxx":[])"), std::string::npos)
      << log;
}

TEST_F(LegalResearchArticleCheckTest, WithoutTheDatabaseTheCitedArticlesSayTheyWereNotChecked) {
  vusk::testing::TerminateChild(fake_, 5s);
  // The running database would answer article_not_found for this article. With the process gone,
  // the check must say that it could not be made and must not pass a verdict on the citation.
  auto r = AppCall("SearchLegalResearch", json::Value::array({root_, "《民法典》第一千三百零一条"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The search call itself still succeeds; the outage shows up as the failed status of the second
  // source and in the article check.
  EXPECT_EQ((*r)["sources"][1]["status"], "failed");
  EXPECT_EQ((*r)["sources"][1]["message"], "官方法规源暂时不可用：无法连接官方法规源");
  ASSERT_EQ((*r)["articleChecks"].size(), 1u);
  EXPECT_EQ((*r)["articleChecks"][0]["status"], "check_failed");
  EXPECT_EQ((*r)["articleChecks"][0]["message"], "官方法规源不可用，所引条文未核对");
}

}  // namespace
}  // namespace vusk::desktop
