// The guard over the texts a redacted case might send out: the forms lawyers and models write
// identifying data in are refused, the law questions a lookup needs pass.
#include "internal/outbound/outbound.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/provider/provider.h"

namespace vusk::outbound {
namespace {

TEST(OutboundGuard, RefusesTheCasesOwnWordsAndIdentifyingNumbersInEveryForm) {
  const Guard guard({{"黄志明", "当事人甲"}, {"林国栋", "当事人乙"}, {"北京某某科技有限公司", "A公司"}, {"张", "x"}});
  const char* refused[] = {
      "林国栋 民间借贷 利率上限",              // a bare party name
      "黄志明诉林国栋 借款利率",               // the case's own name
      "被告林 国栋 借款",                      // spaced apart
      "https://h.example/q?who=%E6%9E%97%E5%9B%BD%E6%A0%8B",  // escaped in a URL
      "https://h.example/q?who=%25E6%259E%2597%25E5%259B%25BD%25E6%25A0%258B",  // escaped twice
      "北京某某科技有限公司 违约金",
      "浙0106民初3321号 借款利率",             // a case number without brackets
      "（2024）浙0106民初3321号",
      "(2023)京01民终123号 上诉",
      "2024京0108民初12345号",
      "电话13912345678",
      "139 1111 2222",
      "139-1111-2222",
      "+86 139 1111 2222",
      "＋８６１３９１１１１２２２２",
      "010-62345678",
      "身份证110105198005121231",
      "11010519800512123X",
      "账号6222 0202 0011 2233 446",
      "6217-0000-0012-3456-786",
      "11050161360000000123",
      "联系 zhang.san@example.com",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const Status st = guard.Check(text);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), kRefusedText);
  }
  const char* passed[] = {
      "民间借贷 利率上限",
      "民法典第577条 违约责任",
      "最高人民法院关于审理民间借贷案件适用法律若干问题的规定 第二十五条",
      "2020年8月20日修正 一年期贷款市场报价利率 四倍",
      "2023年5月10号 送达",
      "https://flk.npc.gov.cn/api/?type=flfg&searchType=title&page=1&size=10",
      "公司法 第二十条 股东滥用",  // "张" alone is no term: it would match everywhere
      "",
  };
  for (const char* text : passed) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(guard.Check(text).ok());
  }
}

TEST(OutboundGuard, ReadsEveryStringOfAToolsArgumentsWithEscapesUndone) {
  const Guard guard(std::vector<Term>{{"张三", "当事人甲"}});
  EXPECT_FALSE(guard.CheckArguments(R"({"query":"\u5f20\u4e09 民间借贷"})").ok());
  EXPECT_FALSE(guard.CheckArguments(R"({"q":{"parts":["民间借贷","13912345678"]}})").ok());
  EXPECT_FALSE(guard.CheckArguments(R"({"url":"https://x.example/a?tel=139%201111%202222"})").ok());
  EXPECT_FALSE(guard.CheckArguments(R"({"phone":13912345678})").ok());
  EXPECT_FALSE(guard.CheckArguments("not json 张三").ok());
  EXPECT_TRUE(guard.CheckArguments(R"({"query":"民间借贷 利率","limit":5})").ok());
}

TEST(OutboundGuard, TheProcessGuardIsSwappedSafelyWhileReadersRun) {
  InstallProcessGuard(nullptr);
  EXPECT_EQ(ProcessGuard(), nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (auto g = ProcessGuard()) (void)g->Check("张三");
    }
  });
  for (int i = 0; i < 200; ++i) InstallProcessGuard(std::make_shared<Guard>(std::vector<Term>{{"张三", "当事人甲"}}));
  stop = true;
  reader.join();
  ASSERT_NE(ProcessGuard(), nullptr);
  EXPECT_FALSE(ProcessGuard()->Check("原告张三").ok());
  InstallProcessGuard(nullptr);
}

// What the model is sent: the case's words as their pseudonyms, numbers masked as the redacted
// copies mask them, everything else word for word.
TEST(OutboundGuard, RedactsTheCasesWordsAndNumbersOutOfModelText) {
  const Guard guard({{"张三", "当事人甲"}, {"张三丰", "当事人乙"}, {"北京某某科技有限公司", "A公司"}});
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"原告张三丰诉被告北京某某科技有限公司，张三作证。", "原告当事人乙诉被告A公司，当事人甲作证。"},
      {"电话13912345678，或139 1111 2222，或+86-139-1111-2222", "电话139****5678，或139****2222，或139****2222"},
      {"身份证110105198005121231，卡号6222 0202 0011 2233 446，账号11050161360000000123",
       "身份证██████████████████，卡号████████████████████，账号████████████████████"},
      {"座机010-62345678，邮箱 zs@example.com", "座机████████████，邮箱 ██████████████"},
      {"（2022）京0105民初6789号 判决于2023年3月1日作出，本金125,000元", "（2022）京0105民初6789号 判决于2023年3月1日作出，本金125,000元"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.Redact(c.text), c.want) << c.text;
}

// A client that keeps what it was asked to send.
class Recorder final : public provider::Provider {
 public:
  explicit Recorder(std::vector<provider::Message>* seen) : seen_(seen) {}
  std::string Name() const override { return "recorder"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request& request) override {
    *seen_ = request.Messages.Get();
    return Error::New("recorded");
  }

 private:
  std::vector<provider::Message>* seen_;
};

TEST(OutboundGuard, AnInstalledGuardRewritesEveryModelRequestOfTheProcess) {
  static std::vector<provider::Message> seen;
  provider::Register("outbound-recorder", [](const provider::Config&) -> Result<std::shared_ptr<provider::Provider>> {
    return std::shared_ptr<provider::Provider>(std::make_shared<Recorder>(&seen));
  });
  auto client = provider::New("outbound-recorder", {});
  ASSERT_TRUE(client.ok());
  provider::Request request;
  request.Messages = provider::MessageList(std::vector<provider::Message>{
      {.Role = provider::kRoleSystem, .Content = "案件名称：张三诉李四民间借贷纠纷"},
      {.Role = provider::kRoleUser, .Content = "原告张三 电话13912345678"},
      {.Role = provider::kRoleAssistant, .ToolCalls = {{.ID = "1", .Name = "read_file", .Arguments = R"({"path":"张三.md"})"}}},
  });
  InstallProcessGuard(std::make_shared<Guard>(std::vector<Term>{{"张三", "当事人甲"}, {"李四", "当事人乙"}}));
  (void)(*client)->Stream(Context::Background(), request);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Content, "案件名称：当事人甲诉当事人乙民间借贷纠纷");
  EXPECT_EQ(seen[1].Content, "原告当事人甲 电话139****5678");
  EXPECT_EQ(seen[2].ToolCalls.at(0).Arguments, R"({"path":"当事人甲.md"})");
  // Without a guard the request goes as it is.
  InstallProcessGuard(nullptr);
  (void)(*client)->Stream(Context::Background(), request);
  EXPECT_EQ(seen[1].Content, "原告张三 电话13912345678");
}

}  // namespace
}  // namespace vusk::outbound
