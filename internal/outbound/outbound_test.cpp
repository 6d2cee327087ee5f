// The guard over the texts a redacted case might send out: the forms lawyers and models write
// identifying data in are refused, the law questions a lookup needs pass.
#include "internal/outbound/outbound.h"
#include "internal/outbound/redacted_cases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/provider/provider.h"
#include "tests/support/temp_dir.h"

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

// One reading of a word both ways: every form in which a case's word may stand in a text is
// refused on the way out and replaced on the way to the model, and nothing else is touched.
TEST(OutboundGuard, WhatTheGuardRefusesOutwardItReplacesInwardInEveryForm) {
  const Guard guard({{"林晓燕", "当事人甲"}, {"浙江宏达物流有限公司", "B公司"}, {"文三路138号", "杭州市……"},
                     {"恒远建材", "A公司"}});
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"原告林晓燕的邮箱", "原告当事人甲的邮箱"},
      {"林 晓燕的邮箱", "当事人甲的邮箱"},                           // typed with a space
      {"林\u3000晓燕、林\t晓\n燕", "当事人甲、当事人甲"},            // ideographic space, tab, break
      {"林\u200b晓燕", "当事人甲"},                                  // a zero-width space
      {"第三人浙江\n宏达物流有限公司（以下简称宏达公司）", "第三人B公司（以下简称宏达公司）"},
      {"住杭州市西湖区文三路138\n号东方大厦", "住杭州市西湖区杭州市……东方大厦"},
      {"住文三路１３８号", "住杭州市……"},                              // full-width digits
      {"恒远建材的信用代码", "A公司的信用代码"},
      {"林晓 \n", "林晓 \n"},                                        // a part of a word is no word
      // A link she pastes from a browser's search, the name in its escapes, once or twice.
      {"https://s.example/s?wd=%E6%9E%97%E6%99%93%E7%87%95&ie=utf-8", "https://s.example/s?wd=%E5%BD%93%E4%BA%8B%E4%BA%BA%E7%94%B2&ie=utf-8"},
      {"q=%25E6%259E%2597%25E6%2599%2593%25E7%2587%2595", "q=%E5%BD%93%E4%BA%8B%E4%BA%BA%E7%94%B2"},
      {"https://s.example/s?wd=%E8%B4%A7%E6%AC%BE", "https://s.example/s?wd=%E8%B4%A7%E6%AC%BE"},  // 货款 stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    EXPECT_EQ(guard.Redact(text), c.want);
    EXPECT_EQ(guard.Check(text).ok(), guard.Redact(text) == text);
  }
}

// The identifiers of Chinese case files as they are written: each is refused outward and masked
// in what the model reads, so a copy the detectors missed still reaches it masked.
TEST(OutboundGuard, IdentifiersInTheFormsLawyersWriteThemAreRefusedAndMasked) {
  const Guard guard;
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"统一社会信用代码91330106MA2H3K7Q5L", "统一社会信用代码██████████████████"},
      {"信用代码：91110105MA01ABCD2X。", "信用代码：██████████████████。"},
      {"电话（0571）87901234", "电话██████████████"},
      {"座机(0571)8812 3456 转 8008", "座机████████████████████"},
      {"0571-8812 3456", "██████████████"},
      {"身份证号330106 19850312 462X", "身份证号████████████████████"},
      {"3 1 0 1 0 5 1 9 7 7 0 4 0 3 1 2 1 8", "████████████████████"},  // a text layer's spaced digits
      {"车牌浙A·12345的货车", "车牌浙A·****的货车"},
      {"QQ：123456789", "QQ：█████████"},
      {"+86 138 5716 2093", "138****2093"},
      {"13857162093@163.com", "███████████████████"},
      // As an input method in full-width mode types them, or Word spaces them.
      {"手机１３８１２３４５６７８", "手机138****5678"},
      {"电话：０５１２－６３５２１１８８", "电话：█████████████"},
      {"身份证号３３０４０２１９８７１１０３１２１７", "身份证号██████████████████"},
      {"卡号6222－0000－1111－2222－333", "卡号████████████████████"},
      {"手机138　1234　5678", "手机138****5678"},
      {"邮箱chensiyu＠163.com", "邮箱████████████████"},
      {"统一社会信用代码：91320509 MA1N8KXU3R", "统一社会信用代码：███████████████████"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(guard.Redact(c.text), c.want);
    EXPECT_FALSE(guard.Check(c.text).ok());
  }
  // The facts around them stay: amounts, dates, articles, a rate.
  for (const char* kept : {"货款人民币286,500元及逾期付款损失", "自2024年1月1日起按一年期贷款市场报价利率计算",
                           "《中华人民共和国民法典》第五百七十七条", "共计 3 笔，100 200 300 元"}) {
    EXPECT_EQ(guard.Redact(kept), kept);
    EXPECT_TRUE(guard.Check(kept).ok()) << kept;
  }
}

// A listing reaches the model with pseudonyms; the names it builds from them open the real
// files, folder by folder, and a new file gets the party's first name.
TEST(OutboundGuard, APathTheModelBuiltFromWhatItWasShownOpensTheRealFile) {
  testing::TempDir dir;
  const std::string root = (dir.path() / "林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案").string();
  dir.Write("林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案/原始材料/林晓燕身份证.txt", "x");
  dir.Write("林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案/原始材料/与周国栋微信聊天记录.txt", "x");
  dir.Write("林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案/原始材料/恒远公司送货单.pdf", "x");
  dir.Write("林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案/原始材料/A公司说明.txt", "x");
  dir.Write("林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案/原始材料/杭州恒远建材有限公司说明.txt", "x");
  const Guard guard({{"林晓燕", "当事人甲"}, {"杭州恒远建材有限公司", "A公司"}, {"恒远公司", "A公司"},
                     {"周国栋", "当事人乙"}, {"13857162093", "138****2093"}});
  const PathExists exists = [](const std::string& p) { return std::filesystem::exists(p); };
  const std::string shown = guard.Redact(root);
  ASSERT_EQ(shown, (dir.path() / "当事人甲诉A公司、当事人乙买卖合同纠纷案").string());
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {shown + "/原始材料/当事人甲身份证.txt", root + "/原始材料/林晓燕身份证.txt"},
      {shown + "/原始材料/与当事人乙微信聊天记录.txt", root + "/原始材料/与周国栋微信聊天记录.txt"},
      {shown + "/原始材料/A公司送货单.pdf", root + "/原始材料/恒远公司送货单.pdf"},  // the form it stands in
      {shown + "/原始材料", root + "/原始材料"},
      {shown + "/原始材料/当事人乙代理词.md", root + "/原始材料/周国栋代理词.md"},  // a file not there yet
      {"原始材料/说明.txt", "原始材料/说明.txt"},                                   // no pseudonym
      {"", ""},
  };
  for (const Case& c : cases) {
    auto restored = guard.RestorePath(c.path, exists);
    ASSERT_TRUE(restored.ok()) << c.path << ": " << restored.error().Text();
    EXPECT_EQ(*restored, c.want) << c.path;
  }
  // "A公司说明.txt" exists as written and as the company's name: no guess.
  auto both = guard.RestorePath(shown + "/原始材料/A公司说明.txt", exists);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), kAmbiguousPathText);
  EXPECT_EQ(guard.OriginalsOf("A公司"), (std::vector<std::string>{"杭州恒远建材有限公司", "恒远公司"}));
  EXPECT_TRUE(guard.OriginalsOf("138****2093").empty()) << "a mask stands for no file name";

  // A tool call's path arguments, nested ones and lists included; other strings stay.
  auto args = guard.RestorePathArguments(
      R"({"path":")" + shown + R"(/原始材料/当事人甲身份证.txt","content":"当事人甲","edits":[{"file_path":"原始材料/当事人甲.md"}],"paths":["当事人乙.md"]})",
      [](const std::string&) { return false; });
  ASSERT_TRUE(args.ok()) << args.error().Text();
  EXPECT_EQ(*args, R"({"path":")" + root + R"(/原始材料/林晓燕身份证.txt","content":"当事人甲","edits":[{"file_path":"原始材料/林晓燕.md"}],"paths":["周国栋.md"]})");
  for (const char* unchanged : {R"({"query":"当事人甲"})", "not json 当事人甲", R"(["当事人甲.md"])"}) {
    EXPECT_EQ(guard.RestorePathArguments(unchanged, exists).value_or(""), unchanged);
  }
}

// What the model writes in pseudonyms is written in the names that are true; an old text it
// copied from what it was shown is found as the file holds it, in whichever form each name stood.
TEST(OutboundGuard, WhatTheModelWritesInPseudonymsIsWrittenInTheTrueNames) {
  const Guard guard({{"林晓燕", "当事人甲"}, {"杭州恒远建材有限公司", "A公司"}, {"恒远公司", "A公司"},
                     {"周国栋", "当事人乙"}, {"13857162093", "138****2093"}});
  const std::string file =
      "原告：林晓燕，联系电话13857162093。\n被告：杭州恒远建材有限公司（以下简称恒远公司）。\n恒远公司至今未付货款。\n";
  ASSERT_EQ(guard.Redact(file),
            "原告：当事人甲，联系电话138****2093。\n被告：A公司（以下简称A公司）。\nA公司至今未付货款。\n");
  struct Case {
    const char* name;
    std::string shown, want;
  };
  const Case cases[] = {
      {"each form as it stands", "被告：A公司（以下简称A公司）。\nA公司至今", "被告：杭州恒远建材有限公司（以下简称恒远公司）。\n恒远公司至今"},
      {"a short form alone", "A公司至今未付货款", "恒远公司至今未付货款"},
      {"a person", "原告：当事人甲，", "原告：林晓燕，"},
      {"no pseudonym", "至今未付货款", "至今未付货款"},
      {"not in the file: the first names", "当事人乙与A公司", "周国栋与杭州恒远建材有限公司"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.RestoreFound(c.shown, file), c.want) << c.name;
  EXPECT_EQ(guard.RestoreText("当事人甲诉A公司、当事人乙，电话138****2093"), "林晓燕诉杭州恒远建材有限公司、周国栋，电话138****2093");
  const Guard numbers(std::vector<Term>{{"（2024）浙0105民初3456号", "[案号已脱敏]"}});
  for (const char* masked : {"电话138****2093", "公民身份号码██████", "[案号已脱敏]"}) {
    EXPECT_TRUE(numbers.HoldsMask(masked)) << masked;
  }
  EXPECT_FALSE(guard.HoldsMask(file));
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
  // The model called read_file with the name it was shown; the tool ran on the file it stands
  // for, and the call is kept as the tool ran it.
  testing::TempDir dir;
  dir.Write("张三.md", "x");
  const auto guard = std::make_shared<Guard>(std::vector<Term>{{"张三", "当事人甲"}, {"李四", "当事人乙"}});
  auto ran = guard->RestorePathArguments(R"({"path":")" + (dir.path() / "当事人甲.md").string() + R"("})",
                                         [](const std::string& p) { return std::filesystem::exists(p); });
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  ASSERT_EQ(*ran, R"({"path":")" + (dir.path() / "张三.md").string() + R"("})");
  provider::Request request;
  request.Messages = provider::MessageList(std::vector<provider::Message>{
      {.Role = provider::kRoleSystem, .Content = "案件名称：张三诉李四民间借贷纠纷"},
      {.Role = provider::kRoleUser, .Content = "原告张 三 电话13912345678"},
      {.Role = provider::kRoleAssistant, .ToolCalls = {{.ID = "1", .Name = "read_file", .Arguments = *ran}}},
  });
  InstallProcessGuard(guard);
  (void)(*client)->Stream(Context::Background(), request);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Content, "案件名称：当事人甲诉当事人乙民间借贷纠纷");
  EXPECT_EQ(seen[1].Content, "原告当事人甲 电话139****5678");
  // The model reads its call in the names it knows, and the same name opens the file again.
  EXPECT_EQ(seen[2].ToolCalls.at(0).Arguments, R"({"path":")" + (dir.path() / "当事人甲.md").string() + R"("})");
  EXPECT_EQ(guard->RestorePathArguments(seen[2].ToolCalls.at(0).Arguments,
                                        [](const std::string& p) { return std::filesystem::exists(p); })
                .value_or(""),
            *ran);
  // Without a guard the request goes as it is.
  InstallProcessGuard(nullptr);
  (void)(*client)->Stream(Context::Background(), request);
  EXPECT_EQ(seen[1].Content, "原告张 三 电话13912345678");
}

// Every request of the process: the other cases' words as pseudonyms, whoever's conversation it
// is; the own case's guard besides, and then no image, since no image can be redacted.
TEST(RedactedCases, EveryRequestOfTheProcessLosesTheCasesWordsAndARedactedCasesImages) {
  static std::vector<provider::Message> seen;
  provider::Register("redacted-cases-recorder", [](const provider::Config&) -> Result<std::shared_ptr<provider::Provider>> {
    return std::shared_ptr<provider::Provider>(std::make_shared<Recorder>(&seen));
  });
  auto client = provider::New("redacted-cases-recorder", {});
  ASSERT_TRUE(client.ok());
  provider::Request request;
  request.Messages = provider::MessageList(std::vector<provider::Message>{
      {.Role = provider::kRoleUser, .Content = "林晓燕的电话13857162093，王五呢？", .Images = {"data:image/png;base64,AAAA"}},
  });
  InstallRedactedCases(std::make_shared<RedactedCases>(std::vector<RedactedCase>{
      {.name = "甲案", .roots = {"/cases/甲案"}, .guard = std::make_shared<const Guard>(std::vector<Term>{{"林晓燕", "当事人甲"}})}}));
  (void)(*client)->Stream(Context::Background(), request);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Content, "当事人甲的电话13857162093，王五呢？");
  EXPECT_EQ(seen[0].Images.size(), 1u);  // the global conversation's own screenshot

  InstallProcessGuard(std::make_shared<const Guard>(std::vector<Term>{{"王五", "当事人丙"}}));
  (void)(*client)->Stream(Context::Background(), request);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Content, std::string("当事人甲的电话138****2093，当事人丙呢？\n") + std::string(kImageWithheld));
  EXPECT_TRUE(seen[0].Images.empty());

  InstallProcessGuard(nullptr);
  InstallRedactedCases(nullptr);
  (void)(*client)->Stream(Context::Background(), request);
  EXPECT_EQ(seen[0].Content, "林晓燕的电话13857162093，王五呢？");
}

}  // namespace
}  // namespace vusk::outbound
