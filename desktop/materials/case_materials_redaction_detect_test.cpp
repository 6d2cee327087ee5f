// The detectors over the texts a lawyer's documents hold: which findings come out, what replaces
// them, and the overlaps between detectors that share digits or a span.
#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_outbound.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
      {"案号浙0106民初3321号，另案2024京0108民初12345号",
       "case_number=浙0106民初3321号→[案号已脱敏];case_number=2024京0108民初12345号→[案号已脱敏];"},
      // A company party keeps its party word: the cut never starts inside "被告".
      {"请求判令被告北京某某科技有限公司支付货款", "company_name=北京某某科技有限公司→A公司;"},
      {"由被告北京某某科技有限公司负担", "company_name=北京某某科技有限公司→A公司;"},
      // Phones and accounts as lawyers write them.
      {"联系电话：139 1111 2222", "phone_number=139 1111 2222→139****2222;"},
      {"手机139-1111-2222", "phone_number=139-1111-2222→139****2222;"},
      {"电话+86 139 1111 2222", "phone_number=+86 139 1111 2222→139****2222;"},
      {"账号：6222 0202 0011 2233 446", "bank_account=6222 0202 0011 2233 446→████████████████████;"},
      {"卡号6217-0000-0012-3456-786", "bank_account=6217-0000-0012-3456-786→████████████████████;"},
      {"中国建设银行北京分行，账号11050161360000000123",
       "company_name=中国建设银行北京分行→A公司;bank_account=11050161360000000123→████████████████████;"},
      // An address the text layer wrapped: its tail goes with it.
      {"原告：张三丰，住北京市朝阳区建国路88号院3号楼1单\n元502室。",
       "person_name=张三丰→当事人甲;address=北京市朝阳区建国路88号院3号楼1单\n元502室→北京市朝阳区……;"},
      // A PDF's layer sets a blank between digits and characters: the wrapped tail is longer.
      {"住所地上海市闵行区七莘路\n3588 号 2 幢 301 室。", "address=上海市闵行区七莘路\n3588 号 2 幢 301 室→上海市闵行区……;"},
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

// A paragraph as a PDF's text layer gives it: a line break after every `width` glyphs.
std::string TextLayer(std::string_view text, size_t width) {
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = (static_cast<unsigned char>(text[i]) < 0x80) ? 1 : (static_cast<unsigned char>(text[i]) < 0xE0) ? 2
                       : (static_cast<unsigned char>(text[i]) < 0xF0) ? 3 : 4;
    if (text[i] == '\n') {
      n = 0;
    } else if (n == width) {
      out += '\n';
      n = 0;
    }
    out.append(text.substr(i, len));
    n += text[i] == '\n' ? 0 : 1;
    i += len;
  }
  return out;
}

// Wherever the text layer breaks a labelled field's value, the value is found whole, as in the
// text the layer was made from: every width from one that breaks inside the shortest values to
// one that breaks inside none. A short labelled line ("法定代表人：李明") ended where its value
// did, and the name on the next line is another person.
TEST(CaseRedactionDetect, ALabelledFieldTheTextLayerWrappedIsFoundWhole) {
  const std::string page =
      "北京市朝阳区人民法院民事判决书，本院依法适用简易程序公开开庭进行了审理，现已审理终结。\n"
      "原告：张三丰，男，1980年5月12日出生，汉族，公民身份号码110105198005121231，联系电话13911112222，"
      "住北京市朝阳区建国路88号院3号楼1单元502室。\n"
      "被告：北京某某科技有限公司，住所地北京市海淀区中关村大街1号，开户行中国工商银行北京朝阳支行，"
      "账号6222020200112233446，微信号：zhangsan_01。\n"
      "法定代表人：李明\n"
      "王小红系被告员工，本院认为原告的诉讼请求有事实和法律依据，本院予以支持，判决如下所述各项内容。\n";
  auto summary = [](std::string_view text) {
    std::string out;
    for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(text).findings) {
      std::string value = f.original;
      std::erase(value, '\n');
      out += f.type + "=" + value + "→" + f.redacted + ";";
    }
    return out;
  };
  const std::string want = summary(page);
  for (const char* value : {"张三丰", "110105198005121231", "13911112222", "北京某某科技有限公司", "6222020200112233446",
                            "zhangsan_01", "=李明→", "建国路88号院3号楼1单元502室→"}) {
    ASSERT_NE(want.find(value), std::string::npos) << value << " in " << want;
  }
  for (size_t width = 14; width <= 40; ++width) {
    SCOPED_TRACE(TextLayer(page, width));
    EXPECT_EQ(summary(TextLayer(page, width)), want) << "width " << width;
  }
  // Lines that are not a layer's: a short note, and a long paragraph before a short field. The
  // name that ends a line stays a name of its own.
  for (const char* text : {"身份证号：110101199003071234，电话13800138000，原告：张三\n案号：（2023）京01民初123号\n",
                           "北京市朝阳区人民法院\n民事判决书\n审判长 王某\n审判员 李某\n书记员 赵某\n二〇二四年五月\n"
                           "原告：张三，男，1980年5月12日出生，汉族，住北京市朝阳区，联系电话13911112222，原告：张三\n"
                           "案号：（2023）京01民初123号\n"}) {
    const std::string found = summary(text);
    size_t names = 0, said = 0;
    for (size_t at = 0; (at = found.find("person_name=张三→", at)) != std::string::npos; ++at) ++names;
    for (size_t at = 0; (at = std::string_view(text).find("张三", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(names, said) << text << " gave " << found;
  }
}

// Whole documents of running text: with the default choice the parties' names and their
// addresses go, while every claim, amount and date a lawyer or a model needs stays word for word.
TEST(CaseRedactionDetect, TheDefaultChoiceKeepsTheFactsOfRunningText) {
  struct Case {
    std::string name, text;
    std::vector<std::string> kept, gone;
  };
  std::vector<Case> cases = {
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
  // A company party, the LPR clause's institution, the bank of an account and the agent's law
  // firm: only the parties go.
  cases.push_back(
      {"company judgment",
       "北京市朝阳区人民法院\n民事判决书\n（2023）京0105民初12345号\n"
       "原告：张三丰，男，1980年5月12日出生，住北京市朝阳区建国路88号院3号楼1单\n元502室，联系电话139 1111 2222。\n"
       "被告：北京某某科技有限公司，住所地北京市海淀区中关村大街1号。\n法定代表人：李明，总经理。\n"
       "被告：王小红，女，1985年3月2日出生。\n委托诉讼代理人：赵六，北京市某某律师事务所律师。\n"
       "原告张三丰与被告北京某某科技有限公司、王小红买卖合同纠纷一案，本院依法适用简易程序进行了审理。\n"
       "原告的收款账户为中国工商银行北京朝阳支行，账号6222 0202 0011 2233 446。\n"
       "判决如下：\n一、被告北京某某科技有限公司于本判决生效之日起十日内支付原告张三丰货款125,000元及利息"
       "（以125,000元为基数，自2023年3月1日起按全国银行间同业拆借中心公布的一年期贷款市场报价利率计算至实际付清之日止）；\n"
       "二、被告王小红对上述债务承担连带清偿责任。\n"
       "案件受理费2800元，减半收取计1400元，由被告北京某某科技有限公司、王小红负担。\n",
       {"原告当事人甲与被告A公司、当事人丙买卖合同纠纷一案",
        "一、被告A公司于本判决生效之日起十日内支付原告当事人甲货款125,000元及利息",
        "自2023年3月1日起按全国银行间同业拆借中心公布的一年期贷款市场报价利率计算至实际付清之日止",
        "原告的收款账户为中国工商银行北京朝阳支行，账号", "北京市某某律师事务所律师",
        "由被告A公司、当事人丙负担。", "（2023）京0105民初12345号", "二、被告当事人丙对上述债务承担连带清偿责任"},
       {"张三丰", "北京某某科技有限公司", "王小红", "李明", "赵六", "139 1111 2222", "6222 0202 0011 2233 446",
        "元502室", "被B公司", "C公司"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = Rendered(c.text);
    for (const std::string& k : c.kept) EXPECT_NE(copy.find(k), std::string::npos) << k << "\n" << copy;
    for (const std::string& g : c.gone) EXPECT_EQ(copy.find(g), std::string::npos) << g << "\n" << copy;
  }
}

// The phrasing of nearly every company judgment, ruling and complaint: the copy reads as the
// original apart from the parties, and each company is one pseudonym under all its names.
TEST(CaseRedactionDetect, CompanyPhrasingOfJudgmentsKeepsTheFactsAndOnePseudonymPerCompany) {
  struct Case {
    std::string name, text;
    std::vector<std::string> kept, gone;
  };
  const std::vector<Case> cases = {
      {"short form defined",
       "原告林晓燕与被告杭州恒远建材有限公司（以下简称恒远公司）签订《建材买卖合同》，约定原告向恒远公司购买建材。"
       "恒远公司未按期交货。第三人浙江\n宏达物流有限公司（以下简称“宏达公司”）仅为承运人，宏达公司不承担责任。",
       {"（以下简称A公司）签订《建材买卖合同》，约定原告向A公司购买建材。A公司未按期交货。",
        "（以下简称“B公司”）仅为承运人，B公司不承担责任。", "第三人B公司"},
       {"恒远", "宏达", "E公司", "C公司"}},
      {"statute", "依照《中华人民共和国公司法》第二十三条、《中华人民共和国民法典》第五百七十七条的规定，被告杭州恒远建材有限公司应当承担责任。",
       {"依照《中华人民共和国公司法》第二十三条、《中华人民共和国民法典》第五百七十七条的规定，被告A公司应当承担责任。"},
       {"杭州恒远"}},
      {"verbs before the name",
       "裁定如下：驳回杭州恒远建材有限公司的再审申请。原告的朋友郑海涛曾陪同原告前往恒远公司仓库催货。",
       {"驳回A公司的再审申请", "陪同原告前往A公司仓库催货"}, {"恒远"}},
      {"a list of companies", "判令被告浙江宏达物流有限公司和杭州恒远建材有限公司共同支付货款。",
       {"判令被告A公司和B公司共同支付货款。"}, {"宏达", "恒远"}},
      {"credit codes and landlines",
       "被告：杭州恒远建材有限公司，统一社会信用代码91330106MA2H3K7Q5L，电话（0571）87901234，"
       "联系人周国栋，(0571)8812 3456 转 8008，车牌浙A·12345，QQ：123456789。",
       {"被告：A公司，统一社会信用代码", "，电话", "车牌浙A·****"},
       {"91330106MA2H3K7Q5L", "87901234", "8812 3456", "8008", "12345", "123456789"}},
      {"a short form the name does not give, used alone as well",
       "原告苏州瑞丰纺织品有限公司（下称瑞丰公司）与被告陈思雨买卖合同纠纷一案。原告瑞丰公司的委托诉讼代理人到庭。"
       "被告北京字节跳动科技有限公司（下称“字节公司”）辩称，字节公司已付清。",
       {"原告A公司（下称A公司）与被告", "原告A公司的委托诉讼代理人", "被告B公司（下称“B公司”）辩称，B公司已付清"},
       {"瑞丰", "字节", "C公司", "D公司"}},
      {"holdings and errands before the name",
       "准许深圳市鹏程电子科技有限公司撤回起诉。责令广州天河明珠贸易有限公司于十日内履行。判决杭州西湖文化传媒有限公司败诉。"
       "下周我让孙丽去北京华夏建设工程有限公司对账。",
       {"准许A公司撤回起诉。责令B公司于十日内履行。判决C公司败诉。", "下周我让孙丽去D公司对账。"}, {"鹏程", "明珠", "西湖文化", "华夏"}},
      {"identifiers typed full-width",
       "法定代表人：沈建平，联系电话：０５１２－６３５２１１８８，手机１８６２１７７３０４５，邮箱chensiyu＠163.com，"
       "卡号6222－0000－1111－2222－333，身份证号３３０４０２１９８７１１０３１２１７。",
       {"法定代表人：当事人甲，联系电话：", "手机186****3045，邮箱"}, {"６３５２", "１７７３", "chensiyu", "1111", "１９８７"}},
      {"institutions only offered",
       "按全国银行间同业拆借中心公布的一年期贷款市场报价利率计算；原告开户行中国工商银行杭州西湖支行；"
       "委托诉讼代理人陈思远，浙江天册律师事务所律师。杭州市西湖区人民法院",
       {"全国银行间同业拆借中心公布的一年期贷款市场报价利率", "中国工商银行杭州西湖支行", "浙江天册律师事务所律师",
        "杭州市西湖区人民法院"},
       {"陈思远"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = detectCaseRedactionsWithStatus(c.text);
    const std::string copy = renderCaseRedaction(c.text, d.findings, Defaults(d));
    for (const std::string& k : c.kept) EXPECT_NE(copy.find(k), std::string::npos) << k << "\n" << copy;
    for (const std::string& g : c.gone) EXPECT_EQ(copy.find(g), std::string::npos) << g << "\n" << copy;
  }
}

// People in running text after the words around a party are offered, never ticked, and are
// found as the name alone: not the next character, not a four-character run.
TEST(CaseRedactionDetect, PersonsAfterOrdinaryRoleWordsAreOfferedAsTheNameAlone) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"恒远公司的仓库管理员刘志强曾向原告出具收条。", "刘志强"},
      {"被告的司机王某亦可证明。", "王某"},
      {"会计张丽华、经办人赵强均在场。", "张丽华;赵强"},
      {"保证人王美玲当时在场。", "王美玲"},
      {"财务李娜签收了货物。", "李娜"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(c.text).findings) {
      if (f.type != "person_name") continue;
      got += (got.empty() ? "" : ";") + f.original;
      if (std::string_view(c.text).find("保证人") == std::string_view::npos) {
        EXPECT_FALSE(f.defaultSelected) << c.text;
      }
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Parties as pleadings and rulings label them when there are several, with the roles of every
// instance, or set glyph by glyph to align the names: each is found as the name alone, labelled.
TEST(CaseRedactionDetect, LabelledPersonsAreFoundAsPleadingsNumberRoleAndSpaceThem) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"被告一：王建军，男，1975年2月1日出生。", "王建军"},
      {"原告一：张志远；原告二：刘芳。", "张志远;刘芳"},
      {"第三人（一）：孙立新，住上海市。", "孙立新"},
      {"被申请人（一审原告、二审被上诉人）：赵丽华，女，1968年出生。", "赵丽华"},
      {"上诉人（原审被告、反诉原告）：钱国强，男。", "钱国强"},
      {"申请人：周  杰，男。", "周  杰"},
      {"担保人：李\u3000娜\n", "李\u3000娜"},
      {"被执行人：吴 敏 华，女。", "吴 敏 华"},
      {"被告二\t陈思雨\t310112199005123426\n", "陈思雨"},
      {"原告：张三 男，汉族。", "张三"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const CaseRedactionFinding& f : detectCaseRedactionsWithStatus(c.text).findings) {
      if (f.type != "person_name") continue;
      got += (got.empty() ? "" : ";") + f.original;
      EXPECT_TRUE(f.defaultSelected) << c.text;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A spaced name is that person wherever the text names her unspaced.
  const auto d = detectCaseRedactionsWithStatus("担保人：李\u3000娜\n李娜承担连带责任。");
  EXPECT_EQ(renderCaseRedaction("担保人：李\u3000娜\n李娜承担连带责任。", d.findings, Defaults(d)),
            "担保人：当事人甲\n当事人甲承担连带责任。");
}

// One table for the case: a party labelled in one material is the same pseudonym in every
// other, and is found there even without a party word beside it.
TEST(CaseRedactionDetect, OneCaseTableNamesEachPartyAlikeInEveryMaterial) {
  const std::vector<std::string> materials = {
      "民事起诉状\n原告：张三丰，男。\n被告：北京某某科技有限公司。\n被告：王小红，女。\n",
      "设备买卖合同\n出卖人（甲方）：北京某某科技有限公司\n法定代表人：李明\n保证人：王小红\n买受人（乙方）：张三丰\n",
      "情况说明\n经查，王小红曾于2022年10月8日出具担保函，张三丰多次电话催款未果。\n",
  };
  CaseRedactionRegister reg;
  std::vector<caseRedactionDetection> found;
  for (const std::string& m : materials) {
    found.push_back(detectCaseRedactionsWithStatus(m, &reg));
    feedCaseRedactionRegister(reg, found.back());
  }
  const std::string want[] = {
      "person_name=张三丰→当事人甲;company_name=北京某某科技有限公司→A公司;person_name=王小红→当事人乙;",
      "company_name=北京某某科技有限公司→A公司;person_name=李明→当事人丙;person_name=王小红→当事人乙;"
      "person_name=张三丰→当事人甲;",
      "person_name=王小红→当事人乙;person_name=张三丰→当事人甲;",
  };
  for (size_t i = 0; i < materials.size(); ++i) EXPECT_EQ(Summary(found[i]), want[i]) << materials[i];
  // The names found through the table are ticked like the labelled ones.
  EXPECT_EQ(renderCaseRedaction(materials[2], found[2].findings, Defaults(found[2])),
            "情况说明\n经查，当事人乙曾于2022年10月8日出具担保函，当事人甲多次电话催款未果。\n");
}

// A company's short form met alone in a material before the one that defines it, and the words
// of a sentence the pattern reads into a known company's name: one party, one pseudonym.
TEST(CaseRedactionDetect, AShortFormMetBeforeItsDefinitionIsTheSameParty) {
  CaseRedactionRegister reg;
  feedCaseNameParties(reg, "苏州瑞丰纺织品有限公司诉上海华信供应链管理有限公司等买卖合同纠纷");
  const std::vector<std::string> materials = {
      "聊天记录\n沈建平：瑞丰公司的货款请尽快安排。下周安排孙丽核对华信公司的账目。\n",
      "民事判决书\n原告苏州瑞丰纺织品有限公司（下称瑞丰公司）与被告上海华信供应链管理有限公司（下称华信公司）买卖合同纠纷一案。\n",
  };
  for (const std::string& m : materials) feedCaseRedactionRegister(reg, detectCaseRedactionsWithStatus(m, &reg));
  std::vector<std::string> companies;
  for (const CaseRegisterParty& p : reg.parties) {
    if (p.type == "company_name") companies.push_back(p.pseudonym + "=" + p.names.front().text);
  }
  EXPECT_EQ(companies, (std::vector<std::string>{"A公司=苏州瑞丰纺织品有限公司", "B公司=上海华信供应链管理有限公司"}));
  const auto d = detectCaseRedactionsWithStatus(materials[0], &reg);
  EXPECT_EQ(renderCaseRedaction(materials[0], d.findings, Defaults(d)),
            "聊天记录\n沈建平：A公司的货款请尽快安排。下周安排孙丽核对B公司的账目。\n");
}

// The text layer PyMuPDF reads from a PDF that sets each glyph on its own (tests/fixtures/
// redaction/make_fixtures.py): glyphs one space apart ("邵 丽 君", "3 1 0 1 0 5 …") or one per
// line. Either is read joined, alone, with no other material to know the names by, and the copy
// holds none of the party's data in any of its glyphs.
std::string PyMuPDFLayer(const std::string& text, double spacing) {
  char dir[] = "/tmp/vusk-glyphs-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return "";
  const std::string d = dir;
  { std::ofstream(d + "/layer.txt") << text; }
  const std::string cmd = "cd '" + d + "' && /usr/bin/python3 -c \"import sys, fitz; sys.path.insert(0, '" +
                          std::string(VUSK_SOURCE_DIR) + "/tests/fixtures/redaction'); import make_fixtures; "
                          "make_fixtures.glyphs('layer.txt', '.', " + std::to_string(spacing) + "); "
                          "doc = fitz.open('layer.pdf'); sys.stdout.write(doc[0].get_text('text'))\"";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(d);
  return out;
}

TEST(CaseRedactionDetect, APyMuPDFLayerOfSeparateGlyphsIsReadJoined) {
  const std::string page =
      "当事人身份信息\n被告：邵丽君，女，1977年4月3日出生，汉族，\n公民身份号码310105197704031218，\n"
      "住上海市徐汇区漕溪北路88号5单元601室，\n联系电话13917654321。\n";
  for (double spacing : {1.6, 2.5}) {
    const std::string layer = PyMuPDFLayer(page, spacing);
    ASSERT_NE(layer.find("邵"), std::string::npos) << "no layer read at " << spacing;
    SCOPED_TRACE(layer);
    const auto d = detectCaseRedactionsWithStatus(layer);
    const std::string copy = renderCaseRedaction(layer, d.findings, Defaults(d));
    std::string flat;
    for (char c : copy) {
      if (c != ' ' && c != '\n') flat += c;
    }
    for (const char* gone : {"邵", "丽君", "310105", "1218", "13917654321", "漕溪北路"}) {
      EXPECT_EQ(flat.find(gone), std::string::npos) << gone << " at " << spacing << "\n" << copy;
    }
    for (const char* kept : {"被告：当事人甲", "1977年4月3日出生", "当事人身份信息"}) {
      EXPECT_NE(flat.find(kept), std::string::npos) << kept << " at " << spacing << "\n" << copy;
    }
  }
}

// What the lawyer reads beside a finding is the material's words, not its Markdown.
TEST(CaseRedactionDetect, ContextLinesHoldNoMarkdownScaffolding) {
  const std::string text = "> 读取方式：读取 DOCX 文字\n## 自动提取要素\n- 当事人：张三\n## 解析正文\n原告：张三，男。";
  const auto d = detectCaseRedactionsWithStatus(text);
  ASSERT_FALSE(d.findings.empty());
  for (const CaseRedactionFinding& f : d.findings) {
    EXPECT_EQ(f.context.find("##"), std::string::npos) << f.context;
    EXPECT_EQ(f.context.find("\n"), std::string::npos) << f.context;
    EXPECT_EQ(f.context.find("- "), std::string::npos) << f.context;
  }
}

// The case's own name names its parties: each is a labelled party of the register, with the
// pseudonym the register gives it (or the next one), whatever joins them.
TEST(CaseRedactionDetect, TheCasesNameGivesItsPartiesToTheRegister) {
  CaseRedactionRegister reg;
  feedCaseRedactionRegister(reg, detectCaseRedactionsWithStatus("原告：张三丰，男。\n被告：北京某某科技有限公司。", &reg));
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"张三丰诉北京某某科技有限公司买卖合同纠纷", "张三丰=当事人甲;北京某某科技有限公司=A公司;"},
      {"黄志明诉林国栋民间借贷纠纷一审案（2024京0108民初12345号）", "黄志明=当事人乙;林国栋=当事人丙;"},
      {"王秀英与李四民间借贷纠纷", "王秀英=当事人乙;李四=当事人丙;"},
      {"张三丰、李明诉王五", "张三丰=当事人甲;李明=当事人乙;王五=当事人丙;"},
      {"王建华诉上海瑞丰贸易有限公司、李梅买卖合同纠纷案", "王建华=当事人乙;上海瑞丰贸易有限公司=B公司;李梅=当事人丙;"},
      {"（2024）沪0101民初123号 王建华买卖合同纠纷", "王建华=当事人乙;"},
      {"林晓燕诉杭州恒远建材有限公司、周国栋买卖合同纠纷案", "林晓燕=当事人乙;杭州恒远建材有限公司=B公司;周国栋=当事人丙;"},
      {"民间借贷纠纷咨询", ""},
      // The cause after a space is no party: "房屋" would stand for a party in every material.
      {"周杰 房屋租赁合同纠纷", "周杰=当事人乙;"},
      {"刘德华 劳动争议", "刘德华=当事人乙;"},
      {"林峰 商标侵权 二审", "林峰=当事人乙;"},
  };
  for (const Case& c : cases) {
    CaseRedactionRegister r = reg;
    feedCaseNameParties(r, c.name);
    std::string got;
    for (const CaseRegisterParty& p : r.parties) {
      if (std::string_view(c.name).find(p.names.front().text) != std::string_view::npos) {
        got += p.names.front().text + "=" + p.pseudonym + ";";
        EXPECT_TRUE(p.selected()) << p.names.front().text;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A case number in the name is kept to be named, not ticked unless she asks for it.
  CaseRedactionRegister r;
  feedCaseNameParties(r, "（2024）沪0101民初123号 王建华买卖合同纠纷");
  ASSERT_NE(r.identifier("case_number", "（2024）沪0101民初123号"), nullptr);
  std::string terms;
  for (const outbound::Term& t : caseRedactionRegisterTerms(r, false)) terms += t.text + ";";
  EXPECT_EQ(terms, "王建华;");
  terms.clear();
  for (const outbound::Term& t : caseRedactionRegisterTerms(r, true)) terms += t.text + ";";
  EXPECT_EQ(terms, "王建华;（2024）沪0101民初123号;");

  // What a bundle still holds in clear, unless the guard covers it.
  const std::string bundle = "案号：（2022）京0105民初6789号\n原告：当事人甲，电话139****2222。\n证人：陈大文";
  caseOutboundTerms terms_of{.redacted = true};
  EXPECT_EQ(caseRedactionLeftInClear(bundle, terms_of),
            (std::vector<std::string>{"案号 （2022）京0105民初6789号", "姓名 陈大文"}));
  terms_of.terms.push_back({"（2022）京0105民初6789号", "[案号已脱敏]"});
  EXPECT_EQ(caseRedactionLeftInClear(bundle, terms_of), std::vector<std::string>{"姓名 陈大文"});
}

// A person met in running text beside the people around a party, or as a witness, is offered.
TEST(CaseRedactionDetect, APersonInRunningTextIsOfferedWithoutAPartyWordBeforeIt) {
  const std::string text = "经原告的朋友刘德华介绍，证人陈大文可以证明交货经过。";
  const auto d = detectCaseRedactionsWithStatus(text);
  EXPECT_EQ(Summary(d), "person_name=刘德华→当事人甲;person_name=陈大文→当事人乙;");
  for (const CaseRedactionFinding& f : d.findings) EXPECT_FALSE(f.defaultSelected) << f.original;
  EXPECT_EQ(Rendered(text), text);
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
