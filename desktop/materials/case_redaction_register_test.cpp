// The register of a case's parties on disk: the older pseudonym table a stored case has is read
// into it with each party's first pseudonym kept, the file is private and read strictly, and the
// forms a company's name is typed in belong to that company.
#include "desktop/materials/case_redaction_register.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/materials/case_materials_redaction_detect.h"
#include "desktop/materials/case_redaction_outbound.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class CaseRedactionRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vusk-register-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ + "/案件材料");
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteFile(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }
  Result<CaseRedactionRegister> Read() {
    pinnedCaseMaterialRoot pinned = VUSK_TRY(pinCaseMaterialRoot(root_));
    return readCaseRedactionRegisterPinned(pinned);
  }
  Status Save(const CaseRedactionRegister& reg) {
    pinnedCaseMaterialRoot pinned = VUSK_TRY(pinCaseMaterialRoot(root_));
    return saveCaseRedactionRegisterPinned(pinned, reg);
  }
  std::string root_;
};

// The table the copies were made with gave one company five pseudonyms (its short form, the
// verbs before its name, the definition's words). The register keeps the first, joins the short
// form to it and leaves the fragments out; every number given stays used.
TEST_F(CaseRedactionRegisterTest, TheOlderTableIsReadWithEachPartysFirstPseudonym) {
  WriteFile("案件材料/.redaction-pseudonyms.json", R"({"version":1,"entries":[
    {"type":"company_name","original":"下简称恒远公司","pseudonym":"E公司","ticked":true},
    {"type":"company_name","original":"杭州恒远建材有限公司","pseudonym":"A公司","ticked":true},
    {"type":"company_name","original":"恒远公司","pseudonym":"F公司","ticked":true},
    {"type":"company_name","original":"驳回杭州恒远建材有限公司","pseudonym":"N公司","ticked":true},
    {"type":"company_name","original":"国公司","pseudonym":"H公司","ticked":true},
    {"type":"person_name","original":"周国栋","pseudonym":"当事人乙","ticked":true},
    {"type":"person_name","original":"林晓燕","pseudonym":"当事人甲","ticked":true},
    {"type":"person_name","original":"郑海涛","pseudonym":"当事人戊","ticked":false}],
    "counts":{"company_name":15,"person_name":5}})");
  auto reg = Read();
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  std::string got;
  for (const CaseRegisterParty& p : reg->parties) {
    got += p.pseudonym + "=";
    for (const CaseRegisterName& n : p.names) got += n.text + ",";
    got += p.selected() ? "ticked;" : "offered;";
  }
  EXPECT_EQ(got, "A公司=杭州恒远建材有限公司,ticked;当事人甲=林晓燕,ticked;当事人乙=周国栋,ticked;当事人戊=郑海涛,offered;");
  EXPECT_EQ(reg->partyNamed("恒远公司"), reg->partyNamed("杭州恒远建材有限公司"));
  // A party new to the case continues after the numbers the older copies used.
  CaseRedactionRegister r = *reg;
  EXPECT_EQ(r.addParty("company_name", "浙江宏达物流有限公司", kNameFound).pseudonym, "P公司");
  EXPECT_EQ(r.addParty("person_name", "黄美玲", kNameFound).pseudonym, "当事人己");

  // Saved, the register is what is read from then on: private, and its own reader takes it.
  ASSERT_TRUE(Save(r).ok());
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/" + std::string(kCaseRedactionRegisterFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = Read();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(caseRedactionRegisterJSON(*again), caseRedactionRegisterJSON(r));
}

TEST_F(CaseRedactionRegisterTest, ADamagedRegisterIsRefusedNeverReadAsEmpty) {
  CaseRedactionRegister reg;
  reg.addParty("person_name", "林晓燕", kNameFound);
  ASSERT_TRUE(Save(reg).ok());
  const std::string file = root_ + "/" + std::string(kCaseRedactionRegisterFile);
  const std::string good = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string damaged[] = {
      R"({"version":2,"parties":[],"identifiers":[],"counts":{}})",
      R"({"version":1,"parties":[],"identifiers":[],"counts":{},"extra":1})",
      R"({"version":1,"parties":[{"id":"p1","type":"person_name","pseudonym":"当事人甲","names":[]}],"identifiers":[],"counts":{}})",
      R"({"version":1,"parties":[],"identifiers":[{"type":"not_a_type","value":"x","replacement":"█"}],"counts":{}})",
      R"({"version":1,"parties":[],"identifiers":[{"type":"id_number","value":"1","replacement":"█","party":"p9"}],"counts":{}})",
      good.substr(0, good.size() / 2),
      std::string(kMaxCaseRedactionRegisterBytes + 1, ' '),
  };
  for (const std::string& text : damaged) {
    WriteFile(std::string(kCaseRedactionRegisterFile), text);
    auto read = Read();
    ASSERT_FALSE(read.ok()) << text.substr(0, 120);
    EXPECT_EQ(read.error().Text(), kCaseRedactionRegisterUnreadable);
  }
  // A link where the register should be is not followed.
  fs::remove(file);
  WriteFile("elsewhere.json", good);
  fs::create_symlink(root_ + "/elsewhere.json", file);
  EXPECT_FALSE(Read().ok());
}

// What the guard holds of a party's address reaches a door: a judgment gives a party's district
// only ("住上海市闵行区"), and that district is the court's too.
TEST(CaseRedactionRegisterForms, TheGuardHoldsAnAddressThatReachesADoor) {
  CaseRedactionRegister reg;
  feedCaseRedactionRegister(reg, detectCaseRedactionsWithStatus(
                                     "被告：陈思雨，女，住上海市闵行区。\n被告：欧阳明轩，住浙江省嘉兴市南湖区中环南路1099号。\n"
                                     "法定代表人：沈建平，住所地江苏省苏州市吴江区盛泽镇市场路168号。\n"));
  std::string addresses;
  for (const CaseRegisterIdentifier& i : reg.identifiers) addresses += i.type == "address" ? i.value + ";" : "";
  ASSERT_NE(addresses.find("上海市闵行区;"), std::string::npos) << addresses;
  const outbound::Guard guard(caseRedactionRegisterTerms(reg, false), false);
  EXPECT_EQ(guard.Redact("向上海市闵行区人民法院起诉，送达至中环南路1099号"), "向上海市闵行区人民法院起诉，送达至中环南路1099号");
  EXPECT_EQ(guard.Redact("浙江省嘉兴市南湖区中环南路1099号、江苏省苏州市吴江区盛泽镇市场路168号"), "浙江省嘉兴市……、江苏省苏州市……");
  // Nor is the court's district named as an address left in clear.
  const caseOutboundTerms terms{.redacted = true, .terms = caseRedactionRegisterTerms(reg, false), .reg = reg};
  EXPECT_EQ(caseRedactionLeftInClear("此致\n上海市闵行区人民法院\n", terms), std::vector<std::string>{});
}

TEST(CaseRedactionRegisterForms, ACompanysNameIsTypedWithoutItsPlaceOrLegalForm) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"杭州恒远建材有限公司", {"杭州恒远建材", "恒远建材", "恒远建材有限公司", "恒远建材公司", "恒远公司"}},
      {"浙江宏达物流有限公司", {"浙江宏达物流", "宏达物流", "宏达物流有限公司", "宏达物流公司", "宏达公司"}},
      {"北京市朝阳区瑞丰贸易有限责任公司", {"北京市朝阳区瑞丰贸易", "瑞丰贸易", "瑞丰贸易有限责任公司", "瑞丰贸易公司", "瑞丰公司"}},
      {"中国工商银行杭州西湖支行", {}},  // a bank's branch is written in full
      {"北京科技发展有限公司", {"北京科技发展"}},  // trades alone: "科技公司" is nobody's name
      {"恒远公司", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(caseRegisterDerivedNames("company_name", c.name), c.want) << c.name;
  EXPECT_TRUE(caseRegisterDerivedNames("person_name", "林晓燕").empty());
}

}  // namespace
}  // namespace vusk::desktop
