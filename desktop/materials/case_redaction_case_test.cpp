// One realistic case from its picked files to its redacted copies, through a real App: Word
// documents (a party table among them), PDFs whose text layer wraps at the page, text layers
// read one glyph apart or one per line, chat exports and notes (tests/fixtures/redaction). With
// the default choice applied to every material as the page's 全部应用 does it, the copies keep
// every fact word for word, no identifier of the case stays, each party is one pseudonym in
// every copy, and the guard made from the case's register refuses and replaces every form.
#include <filesystem>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/case_materials_redaction.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "internal/outbound/outbound.h"

namespace vusk::desktop::materialstest {
namespace {

// A text with its spaces and line breaks taken out: a text layer puts them anywhere.
std::string Unbroken(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\n' || s[i] == '\t') {
      ++i;
    } else if (s.compare(i, 3, "\u3000") == 0) {
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

class CaseRedactionRealCaseTest : public CaseMaterialsAppTest {
 protected:
  void SetUp() override {
    CaseMaterialsAppTest::SetUp();
    if (HasFatalFailure()) return;
    expect_ = json::Value::parse(Read(std::string(VUSK_SOURCE_DIR) + "/tests/fixtures/redaction/expect.json"));
    const std::string made = Shell("/usr/bin/python3 '" + std::string(VUSK_SOURCE_DIR) +
                                   "/tests/fixtures/redaction/make_fixtures.py' '" + src_ + "/case' 2>&1 && echo ok");
    ASSERT_TRUE(made.ends_with("ok")) << made;
    auto grant = AppCall("PickCaseParentFolderGrant");
    ASSERT_TRUE(grant.ok()) << grant.error().Text();
    const std::string name = expect_["case"];
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({name, (*grant)["grantId"]}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    root_ = parent_ + "/" + name;
    parsed_ = root_ + "/案件材料/解析结果";
    std::vector<std::string> picked;
    for (const auto& [material, facts] : expect_["materials"].items()) picked.push_back(src_ + "/case/" + material);
    auto imported = Import(picked);
    ASSERT_TRUE(imported.ok()) << imported.error().Text();
    for (const json::Value& r : *imported) ASSERT_EQ(r.value("status", ""), "completed") << r.dump();
    auto on = AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true}));
    ASSERT_TRUE(on.ok()) << on.error().Text();
  }

  // Every material's preview first, then each applied with its default choice.
  std::map<std::string, std::string> ApplyAllDefaults() {
    std::map<std::string, json::Value> previews;
    for (const auto& [material, facts] : expect_["materials"].items()) {
      auto p = AppCall("PreviewCaseRedaction", json::Value::array({root_, material + ".md"}));
      EXPECT_TRUE(p.ok()) << material << ": " << p.error().Text();
      if (p.ok()) previews[material] = *p;
    }
    std::map<std::string, std::string> copies;
    for (const auto& [material, p] : previews) {
      json::Value ids = json::Value::array();
      for (const json::Value& f : p["findings"]) {
        if (f["defaultSelected"] == true) ids.push_back(f["id"]);
      }
      auto applied = AppCall("ApplyCaseRedaction", json::Value::array({json::Value{
                                                       {"workspaceRoot", root_}, {"documentId", material + ".md"},
                                                       {"previewHash", p["previewHash"]}, {"selectedEntityIds", ids}}}));
      EXPECT_TRUE(applied.ok()) << material << ": " << applied.error().Text();
      if (applied.ok()) copies[material] = Read(root_ + "/" + (*applied)["outputRelativePath"].get<std::string>());
    }
    return copies;
  }

  std::string PseudonymOf(const CaseRedactionRegister& reg, const std::string& name) {
    const CaseRegisterParty* p = reg.partyNamed(name);
    return p ? p->pseudonym : "<" + name + " is no party>";
  }

  json::Value expect_;
};

TEST_F(CaseRedactionRealCaseTest, TheDefaultChoiceKeepsEveryFactAndLeavesNoIdentifier) {
  const std::map<std::string, std::string> copies = ApplyAllDefaults();
  ASSERT_EQ(copies.size(), expect_["materials"].size());
  auto terms = readCaseOutboundTerms(root_);
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  const CaseRedactionRegister& reg = terms->reg;

  // Each party one pseudonym under every name it goes by; the ones only offered stay in clear.
  for (const auto& [name, want] : expect_["parties"].items()) {
    const CaseRegisterParty* p = reg.partyNamed(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->selected(), want["ticked"].get<bool>()) << name;
    for (const json::Value& form : want.value("forms", json::Value::array())) {
      EXPECT_EQ(reg.partyNamed(form.get<std::string>()), p) << form << " is " << name;
    }
  }
  for (const auto& [material, copy] : copies) {
    SCOPED_TRACE(material + ":\n" + copy);
    const std::string flat = Unbroken(copy);
    for (const json::Value& g : expect_["gone"]) EXPECT_EQ(flat.find(Unbroken(g)), std::string::npos) << g;
    for (const auto& [name, want] : expect_["parties"].items()) {
      if (want["ticked"] == true) EXPECT_EQ(flat.find(name), std::string::npos) << name;
    }
    for (const json::Value& f : expect_["materials"][material]) {
      std::string fact = f;
      for (size_t open; (open = fact.find('{')) != std::string::npos;) {
        const size_t close = fact.find('}', open);
        fact.replace(open, close + 1 - open, PseudonymOf(reg, fact.substr(open + 1, close - open - 1)));
      }
      EXPECT_NE(flat.find(Unbroken(fact)), std::string::npos) << fact;
    }
  }

  // Before the copies go, she is told what stays in clear: the case numbers, the people only
  // offered, the institutions; nothing the guard replaces anyway.
  std::string bundle;
  for (const auto& [material, copy] : copies) bundle += copy + "\n";
  const json::Value told = caseRedactionLeftInClearJSON(bundle, root_);
  std::set<std::string> items;
  for (const json::Value& item : told["leftInClear"]) items.insert(item.get<std::string>());
  for (const char* want : {"案号 （2024）浙0105民初3456号", "案号 （2025）浙民申789号", "案号 （2024）浙01民终9876号",
                           "姓名 郑海涛", "姓名 刘志强", "姓名 王某", "单位名称 全国银行间同业拆借中心",
                           "单位名称 中国工商银行杭州西湖支行", "单位名称 浙江天册律师事务所"}) {
    EXPECT_TRUE(items.count(want)) << want << " in " << told.dump();
  }
  for (const std::string& item : items) {
    EXPECT_EQ(item.find("当事人"), std::string::npos) << item;
    EXPECT_EQ(item.find("████"), std::string::npos) << item;
  }
  EXPECT_TRUE(told.value("leftInClearNotice", "").starts_with(kLeftInClearLead)) << told.dump();

  // The guard made from the register: every form she may type or a layer may give, refused on
  // the way out and replaced on the way to the model.
  const outbound::Guard guard(terms->terms);
  const std::string a = PseudonymOf(reg, "杭州恒远建材有限公司"), b = PseudonymOf(reg, "浙江宏达物流有限公司");
  const std::string lin = PseudonymOf(reg, "林晓燕");
  struct Case {
    std::string typed, sent;
  };
  const Case cases[] = {
      {"恒远建材的信用代码是多少？", a + "的信用代码是多少？"},
      {"林 晓燕的邮箱", lin + "的邮箱"},
      {"宏达物流只是承运人吗", b + "只是承运人吗"},
      {"第三人浙江\n宏达物流有限公司", "第三人" + b},
      {"杭州恒远建材有限公司（以下简称恒远公司）", a + "（以下简称" + a + "）"},
      {"统一社会信用代码91330106MA2H3K7Q5L", "统一社会信用代码██████████████████"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.Redact(c.typed), c.sent) << c.typed;
    EXPECT_FALSE(guard.Check(c.typed).ok()) << c.typed;
  }
  // The law a lookup needs passes.
  for (const char* lookup : {"《中华人民共和国公司法》第二十三条 人格混同", "承运人 货物毁损 赔偿责任", "买卖合同 逾期付款损失 LPR"}) {
    EXPECT_TRUE(guard.Check(lookup).ok()) << lookup;
  }
}

// 概况 › 当事人 of the same case: each party once with the roles its materials give it, the
// people acting for a party apart, no fragment of a name and no company twice.
TEST_F(CaseRedactionRealCaseTest, TheCasesPartiesAreListedOnceWithTheirRoles) {
  auto listed = AppCall("ListCaseParties", json::Value::array({root_}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::map<std::string, std::string> group;
  for (const json::Value& p : *listed) group[p["name"].get<std::string>()] = p["group"].get<std::string>();
  const std::map<std::string, std::string> want = {
      {"林晓燕", "party"}, {"杭州恒远建材有限公司", "party"}, {"周国栋", "party"}, {"浙江宏达物流有限公司", "party"},
      {"陈思远", "agent"}, {"黄美玲", "witness"}, {"吴志刚", "other"}, {"沈佳怡", "other"}};
  for (const auto& [name, g] : want) EXPECT_EQ(group[name], g) << name << " in " << listed->dump();
  for (const auto& [name, g] : group) {
    EXPECT_TRUE(want.count(name)) << name << " is listed: " << listed->dump();
  }
}

}  // namespace
}  // namespace vusk::desktop::materialstest
