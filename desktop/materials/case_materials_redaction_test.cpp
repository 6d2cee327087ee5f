// The redaction workflow through a real App's bound methods: list, preview and apply over parsed
// materials on disk, the published pair checked with sha256sum and stat, the audit as the
// activity timeline reads it, and the refusals that keep a stale or foreign selection out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/case_materials_redaction.h"
#include "desktop/materials/case_redaction_outbound.h"

namespace vusk::desktop::materialstest {
namespace {

constexpr char kComplaint[] = "身份证号：110101199003071234，电话13800138000，原告：张三";

class CaseRedactionApplyTest : public CaseMaterialsAppTest {
 protected:
  void SetUp() override {
    CaseMaterialsAppTest::SetUp();
    copies_ = root_ + "/案件材料/脱敏副本";
  }
  void TurnOn() {
    auto on = AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true}));
    ASSERT_TRUE(on.ok()) << on.error().Text();
  }
  Result<json::Value> Preview(const std::string& id) {
    return AppCall("PreviewCaseRedaction", json::Value::array({root_, id}));
  }
  Result<json::Value> Apply(const std::string& id, const std::string& hash, const json::Value& ids) {
    return AppCall("ApplyCaseRedaction", json::Value::array({json::Value{
                                             {"workspaceRoot", root_}, {"documentId", id},
                                             {"previewHash", hash}, {"selectedEntityIds", ids}}}));
  }
  static json::Value Defaults(const json::Value& preview) {
    json::Value ids = json::Value::array();
    for (const json::Value& f : preview["findings"]) {
      if (f["defaultSelected"] == true) ids.push_back(f["id"]);
    }
    return ids;
  }
  // Previews and applies the defaults; the apply's result.
  json::Value ApplyDefaults(const std::string& id) {
    auto preview = Preview(id);
    EXPECT_TRUE(preview.ok()) << preview.error().Text();
    if (!preview.ok()) return {};
    auto applied = Apply(id, (*preview)["previewHash"], Defaults(*preview));
    EXPECT_TRUE(applied.ok()) << applied.error().Text();
    return applied.ok() ? *applied : json::Value();
  }
  std::string copies_;
};

TEST_F(CaseRedactionApplyTest, DefaultsPublishAnAuditedPairAndASecondApplyTheNext) {
  Write(parsed_ + "/起诉状.md", kComplaint);
  TurnOn();
  auto listed = AppCall("ListCaseRedactionDocuments", json::Value::array({root_}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "起诉状.md");
  EXPECT_EQ((*listed)[0]["size"], std::string(kComplaint).size());

  auto preview = Preview("起诉状.md");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  std::set<std::string> types;
  for (const json::Value& f : (*preview)["findings"]) types.insert(f["type"].get<std::string>());
  EXPECT_EQ(types, (std::set<std::string>{"id_number", "phone_number", "person_name"}));
  EXPECT_EQ((*preview)["truncated"], false);
  EXPECT_EQ((*preview)["sourceLength"], RuneCount(kComplaint));
  // The hash depends on the text alone.
  EXPECT_EQ((*preview)["previewHash"], Shell("printf 'halvane-redaction-v1\\0external_client\\0%s' '" +
                                             std::string(kComplaint) + "' | sha256sum | cut -c1-64"));

  auto first = Apply("起诉状.md", (*preview)["previewHash"], Defaults(*preview));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)["outputRelativePath"], "案件材料/脱敏副本/起诉状.redacted.md");
  EXPECT_EQ((*first)["reportRelativePath"], "案件材料/脱敏副本/起诉状.redacted.redaction.json");
  EXPECT_EQ((*first)["appliedCount"], 3);

  const std::string copy = copies_ + "/起诉状.redacted.md";
  const std::string text = Read(copy);
  EXPECT_NE(text.find("138****8000"), std::string::npos) << text;
  EXPECT_NE(text.find("当事人甲"), std::string::npos) << text;
  EXPECT_EQ(text.find("13800138000"), std::string::npos) << text;
  const json::Value audit = json::Value::parse(Read(copies_ + "/起诉状.redacted.redaction.json"));
  EXPECT_EQ(audit["outputSha256"], Sha256sum(copy));
  EXPECT_EQ(audit["sourceSha256"], Sha256sum(parsed_ + "/起诉状.md"));
  EXPECT_EQ(audit["outputFile"], "起诉状.redacted.md");
  EXPECT_EQ(audit["sourceDocument"], "起诉状.md");
  EXPECT_EQ(audit["createdAt"], (*first)["createdAt"]);
  EXPECT_EQ(audit["detectedCount"], 3);
  EXPECT_EQ(audit["appliedTypeCounts"], json::Value::parse(R"({"id_number":1,"person_name":1,"phone_number":1})"));
  EXPECT_EQ(audit["unselectedFindings"], json::Value::array());
  std::vector<std::string> keys;
  for (auto& [k, v] : audit.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "policy", "sourceDocument", "sourceSha256", "outputFile",
                                            "outputSha256", "createdAt", "detectedCount", "appliedCount",
                                            "appliedTypeCounts", "unselectedFindings", "parties"}));
  EXPECT_EQ(audit["parties"].size(), 1u) << audit.dump();
  EXPECT_EQ(Mode(copy), "600");
  EXPECT_EQ(Mode(copies_), "700");

  const json::Value second = ApplyDefaults("起诉状.md");
  EXPECT_EQ(second["outputRelativePath"], "案件材料/脱敏副本/起诉状.redacted-2.md");
  EXPECT_EQ(second["reportRelativePath"], "案件材料/脱敏副本/起诉状.redacted-2.redaction.json");
  // Nothing but the two pairs: no temporary file is left behind.
  EXPECT_EQ(Names(copies_), (std::vector<std::string>{"起诉状.redacted-2.md", "起诉状.redacted-2.redaction.json",
                                                      "起诉状.redacted.md", "起诉状.redacted.redaction.json"}));

  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  int audits = 0;
  for (const json::Value& r : (*timeline)["records"]) {
    if (r["id"].get<std::string>().starts_with("redaction-audit:")) ++audits;
  }
  EXPECT_EQ(audits, 2) << timeline->dump();
}

TEST_F(CaseRedactionApplyTest, FindingsLeftUnselectedAreRecordedInTextOrder) {
  Write(parsed_ + "/判决.md", std::string("（2023）京01民初123号 ") + kComplaint + " 另见（2024）京01民终9号");
  TurnOn();
  auto preview = Preview("判决.md");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  std::vector<std::string> case_numbers;
  for (const json::Value& f : (*preview)["findings"]) {
    if (f["type"] == "case_number") case_numbers.push_back(f["id"]);
  }
  ASSERT_EQ(case_numbers.size(), 2u);
  // The same identifier twice counts once.
  json::Value ids = Defaults(*preview);
  ids.push_back(ids[0]);
  auto applied = Apply("判决.md", (*preview)["previewHash"], ids);
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  EXPECT_EQ((*applied)["appliedCount"], 3);
  const json::Value audit = json::Value::parse(Read(copies_ + "/判决.redacted.redaction.json"));
  EXPECT_EQ(audit["unselectedFindings"],
            json::Value::array({{{"id", case_numbers[0]}, {"type", "case_number"}},
                                {{"id", case_numbers[1]}, {"type", "case_number"}}}));
  EXPECT_EQ(audit["detectedCount"], 5);
  EXPECT_NE(Read(copies_ + "/判决.redacted.md").find("（2023）京01民初123号"), std::string::npos);
  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  EXPECT_NE(timeline->dump().find("redaction-audit:判决.redacted.redaction"), std::string::npos) << timeline->dump();
}

// Her own choice is the case's from then on: a name she ticked is guarded in her next message
// and ticked in every later preview, a party she unticked leaves in clear, is named in the
// notice before anything goes, and a later apply-all does not tick it again.
TEST_F(CaseRedactionApplyTest, HerTicksAndUnticksStandForEveryLaterDefault) {
  Write(parsed_ + "/起诉状.md", "民事起诉状\n原告：张三丰，男。\n被告：李小红，女。\n");
  Write(parsed_ + "/情况说明.md", "原告的朋友郑海涛曾陪同原告前往被告处催款。\n");
  TurnOn();
  auto choose = [&](const std::string& id, const std::string& tick, const std::string& untick) {
    auto preview = Preview(id);
    ASSERT_TRUE(preview.ok()) << preview.error().Text();
    json::Value ids = json::Value::array();
    for (const json::Value& f : (*preview)["findings"]) {
      const bool on = (f["defaultSelected"] == true || f["original"] == tick) && f["original"] != untick;
      if (on) ids.push_back(f["id"]);
    }
    auto applied = Apply(id, (*preview)["previewHash"], ids);
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
  };
  auto ticked = [&](const std::string& id, const std::string& name) {
    auto preview = Preview(id);
    EXPECT_TRUE(preview.ok());
    std::optional<bool> on;
    for (const json::Value& f : (*preview)["findings"]) {
      if (f["original"] == name) on = f["defaultSelected"].get<bool>();
    }
    return on;
  };
  EXPECT_EQ(ticked("情况说明.md", "郑海涛"), false) << "offered only, until she ticks it";
  choose("情况说明.md", "郑海涛", "");
  choose("起诉状.md", "", "李小红");

  auto terms = readCaseOutboundTerms(root_);
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  const outbound::Guard guard(terms->terms);
  EXPECT_FALSE(guard.Check("郑海涛能否出庭作证？").ok());
  EXPECT_EQ(guard.Redact("郑海涛能否出庭作证？").find("郑海涛"), std::string::npos);
  EXPECT_TRUE(guard.Check("李小红的责任").ok()) << "she left 李小红 in clear";
  EXPECT_FALSE(guard.Check("张三丰的责任").ok());

  // A material added later: the same choices by default, in an apply-all as in a preview.
  Write(parsed_ + "/补充.md", "补充说明\n郑海涛与李小红系同事。\n被告：李小红\n原告：张三丰\n");
  EXPECT_EQ(ticked("补充.md", "郑海涛"), true);
  EXPECT_EQ(ticked("补充.md", "李小红"), false);
  EXPECT_EQ(ticked("补充.md", "张三丰"), true);
  // What stays in clear is said before it goes.
  const json::Value told = caseRedactionLeftInClearJSON("当事人乙与李小红系同事。", root_);
  EXPECT_EQ(told["leftInClear"], json::Value::array({"姓名 李小红"})) << told.dump();
}

TEST_F(CaseRedactionApplyTest, MaterialWithoutFindingsGivesAnIdenticalCopyAndTakenNamesAreSkipped) {
  Write(parsed_ + "/a.b.md", "本合同无任何个人信息。");
  TurnOn();
  // A stray report without its copy takes the first name: that pair is skipped whole.
  Write(copies_ + "/a.b.redacted.redaction.json", "{}");
  auto preview = Preview("a.b.md");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  EXPECT_EQ((*preview)["findings"], json::Value::array());
  EXPECT_EQ((*preview)["typeCounts"], json::Value::object());
  auto applied = Apply("a.b.md", (*preview)["previewHash"], json::Value::array());
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  EXPECT_EQ((*applied)["outputRelativePath"], "案件材料/脱敏副本/a.b.redacted-2.md");
  EXPECT_EQ(Read(copies_ + "/a.b.redacted-2.md"), "本合同无任何个人信息。");
  EXPECT_EQ(Read(copies_ + "/a.b.redacted.redaction.json"), "{}");
  EXPECT_EQ(json::Value::parse(Read(copies_ + "/a.b.redacted-2.redaction.json"))["appliedTypeCounts"],
            json::Value::object());
  EXPECT_EQ(Names(copies_), (std::vector<std::string>{"a.b.redacted-2.md", "a.b.redacted-2.redaction.json",
                                                      "a.b.redacted.redaction.json"}));
}

// A long material in which nothing was found (a text layer read wrongly finds nothing) is only
// copied once the lawyer said she checked it.
TEST_F(CaseRedactionApplyTest, ALongMaterialWithNothingFoundNeedsTheLawyersConfirmation) {
  std::string quiet;
  while (quiet.size() < 3 * kCaseRedactionQuietLength) quiet += "本院认为，当事人应当遵循诚信原则，全面履行合同义务。";
  Write(parsed_ + "/判决书.md", quiet);
  TurnOn();
  auto preview = Preview("判决书.md");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  EXPECT_EQ((*preview)["noFindingsWarning"], true);
  auto refused = Apply("判决书.md", (*preview)["previewHash"], json::Value::array());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), kCaseRedactionNoFindingsText);
  EXPECT_EQ(Names(copies_), std::vector<std::string>{});
  auto confirmed = AppCall("ApplyCaseRedaction", json::Value::array({json::Value{
                                                     {"workspaceRoot", root_}, {"documentId", "判决书.md"},
                                                     {"previewHash", (*preview)["previewHash"]},
                                                     {"selectedEntityIds", json::Value::array()},
                                                     {"confirmedNoFindings", true}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().Text();
  EXPECT_EQ(Read(copies_ + "/判决书.redacted.md"), quiet);
  // A short one needs no confirmation.
  Write(parsed_ + "/便条.md", "本合同无任何个人信息。");
  auto note = Preview("便条.md");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ((*note)["noFindingsWarning"], false);
}

// The header the import wrote above a material's text (its title, the reading line, the facts
// it extracted) is the machine's: its findings are neither counted nor offered, so a long text
// with nothing of its own found still asks for her confirmation, and the copy's header carries
// no party's name whatever she chose.
TEST_F(CaseRedactionApplyTest, TheMachinesHeaderGoesRedactedWithoutCountingAsTheDocuments) {
  const std::string header =
      "# 张三诉北京某某科技有限公司起诉状.docx\n\n> 读取方式：读取 DOCX 文字；文书类型：诉讼文书\n\n"
      "## 自动提取要素\n\n- 当事人：张三（原告）、北京某某科技有限公司（被告）\n\n## 解析正文\n\n";
  std::string quiet;
  while (quiet.size() < 3 * kCaseRedactionQuietLength) quiet += "本院认为，当事人应当遵循诚信原则，全面履行合同义务。";
  const std::string own = "原告：张三，电话13800138000。\n";
  Write(parsed_ + "/起诉状.docx.md", header + quiet);
  Write(parsed_ + "/证据.docx.md", header + own);
  TurnOn();

  auto preview = Preview("起诉状.docx.md");
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  EXPECT_EQ((*preview)["findings"], json::Value::array()) << preview->dump();
  EXPECT_EQ((*preview)["typeCounts"], json::Value::object());
  EXPECT_EQ((*preview)["noFindingsWarning"], true);
  auto refused = Apply("起诉状.docx.md", (*preview)["previewHash"], json::Value::array());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), kCaseRedactionNoFindingsText);
  auto confirmed = AppCall("ApplyCaseRedaction", json::Value::array({json::Value{
                                                     {"workspaceRoot", root_}, {"documentId", "起诉状.docx.md"},
                                                     {"previewHash", (*preview)["previewHash"]},
                                                     {"selectedEntityIds", json::Value::array()},
                                                     {"confirmedNoFindings", true}}}));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().Text();
  EXPECT_EQ((*confirmed)["appliedCount"], 0);
  const std::string copy = Read(copies_ + "/起诉状.docx.redacted.md");
  EXPECT_TRUE(copy.ends_with("## 解析正文\n\n" + quiet)) << "the document's text is as it was";
  for (const char* raw : {"张三", "北京某某科技有限公司"}) EXPECT_EQ(copy.find(raw), std::string::npos) << raw << "\n" << copy;
  const json::Value report = json::Value::parse(Read(copies_ + "/起诉状.docx.redacted.redaction.json"));
  EXPECT_EQ(report["detectedCount"], 0);
  EXPECT_EQ(report["appliedCount"], 0);

  // A document of its own findings: those are counted, offered and audited, the header's not.
  auto second = Preview("证据.docx.md");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)["typeCounts"], (json::Value{{"person_name", 1}, {"phone_number", 1}})) << second->dump();
  EXPECT_EQ((*second)["findings"].size(), 2u);
  for (const json::Value& f : (*second)["findings"]) {
    EXPECT_EQ(f["context"].get<std::string>().find("自动提取要素"), std::string::npos) << f.dump();
  }
  const json::Value applied = ApplyDefaults("证据.docx.md");
  EXPECT_EQ(applied["appliedCount"], 2);
  const std::string evidence = Read(copies_ + "/证据.docx.redacted.md");
  for (const char* raw : {"张三", "北京某某科技有限公司", "13800138000"}) EXPECT_EQ(evidence.find(raw), std::string::npos) << raw;
  const json::Value audit = json::Value::parse(Read(copies_ + "/证据.docx.redacted.redaction.json"));
  EXPECT_EQ(audit["detectedCount"], 2);
  EXPECT_EQ(audit["appliedCount"], 2);
}

// The copies of one case name each party alike, and a party labelled in one material is
// redacted in another that names it without a party word.
TEST_F(CaseRedactionApplyTest, EveryCopyOfTheCaseUsesTheCasesPseudonyms) {
  Write(parsed_ + "/起诉状.md", "民事起诉状\n原告：张三丰，男。\n被告：北京某某科技有限公司。\n被告：王小红，女。\n");
  Write(parsed_ + "/合同.md", "设备买卖合同\n保证人：王小红\n买受人：张三丰\n出卖人：北京某某科技有限公司\n");
  Write(parsed_ + "/情况说明.md", "经查，王小红曾出具担保函，张三丰多次电话催款未果。\n");
  // Imported in this order: the parties are numbered as the complaint names them.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(parsed_ + "/起诉状.md", now - std::chrono::hours(3));
  std::filesystem::last_write_time(parsed_ + "/合同.md", now - std::chrono::hours(2));
  std::filesystem::last_write_time(parsed_ + "/情况说明.md", now - std::chrono::hours(1));
  TurnOn();
  std::map<std::string, std::string> copies;
  for (const char* id : {"起诉状.md", "合同.md", "情况说明.md"}) {
    const json::Value applied = ApplyDefaults(id);
    copies[id] = Read(root_ + "/" + applied["outputRelativePath"].get<std::string>());
  }
  // The case's own name ("张三诉李四") gave its parties the first pseudonyms.
  EXPECT_NE(copies["起诉状.md"].find("原告：当事人丙"), std::string::npos) << copies["起诉状.md"];
  EXPECT_NE(copies["起诉状.md"].find("被告：当事人丁"), std::string::npos) << copies["起诉状.md"];
  EXPECT_NE(copies["合同.md"].find("保证人：当事人丁\n买受人：当事人丙\n出卖人：A公司"), std::string::npos) << copies["合同.md"];
  EXPECT_EQ(copies["情况说明.md"], "经查，当事人丁曾出具担保函，当事人丙多次电话催款未果。\n");
  // The register is kept with the case's settings: with the complaint gone, a later material
  // still names each party as the published copies do.
  EXPECT_TRUE(fs::exists(root_ + "/案件材料/.redaction-register.json"));
  EXPECT_EQ(Mode(root_ + "/案件材料/.redaction-register.json"), "600");
  fs::remove(parsed_ + "/起诉状.md");
  Write(parsed_ + "/补充.md", "补充意见\n被告：王小红\n原告：张三丰\n");
  const json::Value later = ApplyDefaults("补充.md");
  EXPECT_EQ(Read(root_ + "/" + later["outputRelativePath"].get<std::string>()), "补充意见\n被告：当事人丁\n原告：当事人丙\n");
}

// A copy is current while the parties it shows are the register's under its pseudonyms. The
// copies of a case redacted before the register (one company under three pseudonyms, 驳回
// gone) and a copy whose party has since joined another are no copies to write or review from:
// the bundle asks for new ones, and the new ones keep each party's first pseudonym.
TEST_F(CaseRedactionApplyTest, ACopyWhosePseudonymsTheRegisterNoLongerGivesIsMadeAgain) {
  auto prepare = [&] {
    auto r = AppCall("PrepareDocumentWritingRedactedMaterials", json::Value::array({root_}));
    return r.ok() ? std::string("ok") : r.error().Text();
  };
  const std::string ruling =
      "民事裁定书\n再审申请人：杭州恒远建材有限公司（以下简称恒远公司）。\n被申请人：张三。\n"
      "恒远公司的再审申请不能成立。裁定如下：驳回杭州恒远建材有限公司的再审申请。\n";
  Write(parsed_ + "/裁定书.md", ruling);
  // As the program wrote them before it kept a register: the table and the copy with its audit.
  Write(root_ + "/案件材料/.redaction-pseudonyms.json",
        R"({"version":1,"entries":[)"
        R"({"type":"company_name","original":"下简称恒远公司","pseudonym":"E公司","ticked":true},)"
        R"({"type":"company_name","original":"杭州恒远建材有限公司","pseudonym":"A公司","ticked":true},)"
        R"({"type":"company_name","original":"驳回杭州恒远建材有限公司","pseudonym":"N公司","ticked":true},)"
        R"({"type":"person_name","original":"张三","pseudonym":"当事人甲","ticked":true}],)"
        R"("counts":{"company_name":14,"person_name":1}})");
  const std::string old_copy =
      "民事裁定书\n再审申请人：A公司（以E公司）。\n被申请人：当事人甲。\nE公司的再审申请不能成立。裁定如下：N公司的再审申请。\n";
  Write(copies_ + "/裁定书.redacted.md", old_copy);
  Write(copies_ + "/裁定书.redacted.redaction.json",
        json::Value{{"version", 1}, {"policy", "external_client"}, {"sourceDocument", "裁定书.md"},
                    {"sourceSha256", Sha256sum(parsed_ + "/裁定书.md")}, {"outputFile", "裁定书.redacted.md"},
                    {"outputSha256", Sha256sum(copies_ + "/裁定书.redacted.md")},
                    {"createdAt", "2026-12-20T10:00:00+08:00"}, {"detectedCount", 3}, {"appliedCount", 3},
                    {"appliedTypeCounts", {{"company_name", 2}, {"person_name", 1}}},
                    {"unselectedFindings", json::Value::array()}}
            .dump(2));
  TurnOn();
  EXPECT_EQ(prepare(), "脱敏副本覆盖不完整：材料 \"裁定书.md\" 缺少与当前内容匹配的审计副本");
  const json::Value remade = ApplyDefaults("裁定书.md");
  EXPECT_EQ(Read(root_ + "/" + remade["outputRelativePath"].get<std::string>()),
            "民事裁定书\n再审申请人：A公司（以下简称A公司）。\n被申请人：当事人甲。\n"
            "A公司的再审申请不能成立。裁定如下：驳回A公司的再审申请。\n");
  EXPECT_EQ(prepare(), "ok");

  // A short form she applied alone, then a material that defines it: the company it names.
  Write(parsed_ + "/催款函.md", "催款函\n被告：北京星河科技有限公司。\n原告已多次向北星公司催款。\n");
  const json::Value letter = ApplyDefaults("催款函.md");
  const std::string letter_copy = Read(root_ + "/" + letter["outputRelativePath"].get<std::string>());
  // The numbers the older table gave stay given.
  ASSERT_EQ(letter_copy, "催款函\n被告：O公司。\n原告已多次向P公司催款。\n");
  Write(parsed_ + "/判决书.md", "民事判决书\n被告北京星河科技有限公司（以下简称北星公司）未付货款。\n");
  ApplyDefaults("判决书.md");
  EXPECT_EQ(prepare(), "脱敏副本覆盖不完整：材料 \"催款函.md\" 缺少与当前内容匹配的审计副本");
  const json::Value again = ApplyDefaults("催款函.md");
  EXPECT_EQ(Read(root_ + "/" + again["outputRelativePath"].get<std::string>()),
            "催款函\n被告：O公司。\n原告已多次向O公司催款。\n");
  EXPECT_EQ(prepare(), "ok");
}

// A register a hand edit damaged is said as such, in Chinese, and is never written over by a
// preview or an apply; her rebuild keeps it beside the new one and reads the parties in again.
TEST_F(CaseRedactionApplyTest, ADamagedRegisterIsSaidAndRebuiltOnlyByHerChoice) {
  Write(parsed_ + "/起诉状.md", "民事起诉状\n原告：张三丰，男，电话13911112222。\n被告：李小红，女。\n");
  TurnOn();
  ApplyDefaults("起诉状.md");
  const std::string file = root_ + "/案件材料/.redaction-register.json";
  const std::string damaged = Read(file).substr(0, 40);
  Write(file, damaged);
  auto state = [&] {
    auto s = AppCall("GetCaseRedactionRegisterState", json::Value::array({root_}));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? (*s)["damaged"].get<bool>() : false;
  };
  EXPECT_TRUE(state());
  auto preview = Preview("起诉状.md");
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.error().Text(), kCaseRedactionRegisterUnreadable);
  EXPECT_FALSE(Apply("起诉状.md", std::string(64, 'a'), json::Value::array()).ok());
  EXPECT_EQ(Read(file), damaged);

  auto rebuilt = AppCall("RebuildCaseRedactionRegister", json::Value::array({root_}));
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
  EXPECT_FALSE((*rebuilt)["damaged"].get<bool>());
  EXPECT_FALSE(state());
  EXPECT_EQ(Read(root_ + "/案件材料/.redaction-register.damaged.json"), damaged);
  const json::Value again = ApplyDefaults("起诉状.md");
  EXPECT_EQ(Read(root_ + "/" + again["outputRelativePath"].get<std::string>()),
            "民事起诉状\n原告：当事人丙，男，电话139****2222。\n被告：当事人丁，女。\n");
  // A register that reads is left as it is.
  const std::string kept = Read(file);
  ASSERT_TRUE(AppCall("RebuildCaseRedactionRegister", json::Value::array({root_})).ok());
  EXPECT_EQ(Read(file), kept);
}

TEST_F(CaseRedactionApplyTest, StaleForeignOrUnsafeRequestsAreRefusedAndPublishNothing) {
  Write(parsed_ + "/起诉状.md", kComplaint);
  Write(parsed_ + "/其他.md", "联系电话13900139000");
  // While redaction is off, listing works and the rest refuses.
  auto listed = AppCall("ListCaseRedactionDocuments", json::Value::array({root_}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(Preview("起诉状.md").error().Text(), "请先开启程序化脱敏");
  EXPECT_EQ(Apply("起诉状.md", "x", json::Value::array()).error().Text(), "程序化脱敏未开启");
  TurnOn();

  const json::Value preview = *Preview("起诉状.md");
  const json::Value other = *Preview("其他.md");
  const std::string hash = preview["previewHash"];
  struct Case {
    std::string name, id, hash;
    json::Value ids;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty hash", "起诉状.md", "", Defaults(preview), "材料在预览后已变化，请重新预览"},
      {"other material's hash", "起诉状.md", other["previewHash"], Defaults(preview), "材料在预览后已变化，请重新预览"},
      {"foreign finding", "起诉状.md", hash, Defaults(other), "脱敏预览已失效，请重新预览"},
      {"empty selection", "起诉状.md", hash, json::Value::array(), "请至少选择一个脱敏项"},
      {"directory part", "../起诉状.md", hash, Defaults(preview), "非法的解析材料标识"},
      {"not markdown", "起诉状.txt", hash, Defaults(preview), "非法的解析材料标识"},
      {"missing", "无此材料.md", hash, Defaults(preview), "解析材料必须是可安全读取的普通文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.id, c.hash, c.ids);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Past the finding cap the preview warns and apply refuses.
  std::string many;
  for (int i = 0; i < 5001; ++i) many += "10.0.0.1 ";
  Write(parsed_ + "/多.md", many);
  const json::Value capped = *Preview("多.md");
  EXPECT_EQ(capped["truncated"], true);
  EXPECT_EQ(capped["truncationLimit"], 5000);
  EXPECT_EQ(Apply("多.md", capped["previewHash"], Defaults(capped)).error().Text(),
            "脱敏项超过安全上限，请拆分材料并重新扫描后再生成副本");
  // Edited after the preview.
  Write(parsed_ + "/起诉状.md", std::string(kComplaint) + "。");
  EXPECT_EQ(Apply("起诉状.md", hash, Defaults(preview)).error().Text(), "材料在预览后已变化，请重新预览");
  EXPECT_EQ(Names(copies_), std::vector<std::string>{});

  // Upper-case ending is a material too; invalid UTF-8 and over-size are refused.
  Write(parsed_ + "/X.MD", "电话13800138000");
  EXPECT_TRUE(Preview("X.MD").ok());
  Write(parsed_ + "/坏.md", "\xff\xfe");
  EXPECT_EQ(Preview("坏.md").error().Text(), "解析材料不是有效的 UTF-8 文本");
  Shell("truncate -s 20971520 '" + parsed_ + "/大.md'");
  EXPECT_TRUE(Preview("大.md").ok());
  Shell("truncate -s 20971521 '" + parsed_ + "/大.md'");
  EXPECT_EQ(Preview("大.md").error().Text(), "解析材料超过 20MB 限制");
  Shell("rm '" + parsed_ + "/大.md' '" + parsed_ + "/坏.md'");

  // Anything but a regular file named like a material fails the listing without being opened.
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"ln -s /etc/passwd '" + parsed_ + "/x.md'", "解析材料 \"x.md\" 是符号链接，无法安全脱敏"},
      {"mkdir '" + parsed_ + "/x.md'", "解析材料 \"x.md\" 是目录，无法安全脱敏"},
      {"mkfifo '" + parsed_ + "/x.md'", "解析材料 \"x.md\" 不是普通文件，无法安全脱敏"},
  };
  for (const auto& [make, error] : unsafe) {
    SCOPED_TRACE(make);
    Shell(make);
    auto got = AppCall("ListCaseRedactionDocuments", json::Value::array({root_}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), error);
    EXPECT_FALSE(Preview("x.md").ok());
    Shell("rm -rf '" + parsed_ + "/x.md'");
  }

  // A link in place of the copies' folder: nothing is written through it.
  Shell("rm -rf '" + copies_ + "' && mkdir '" + root_ + "/elsewhere' && ln -s '" + root_ + "/elsewhere' '" +
        copies_ + "'");
  const json::Value fresh = *Preview("起诉状.md");
  EXPECT_FALSE(Apply("起诉状.md", fresh["previewHash"], Defaults(fresh)).ok());
  EXPECT_EQ(Names(root_ + "/elsewhere"), std::vector<std::string>{});
}

TEST_F(CaseRedactionApplyTest, RemovingAPublishedPairTouchesOnlyTheCopiesFolder) {
  Write(copies_ + "/x.redacted.md", "c");
  Write(copies_ + "/x.redacted.redaction.json", "r");
  Write(parsed_ + "/x.md", "p");
  auto pinned = pinCaseMaterialRoot(root_);
  ASSERT_TRUE(pinned.ok()) << pinned.error().Text();
  removeCaseRedactionPublishedPair(*pinned, "案件材料/解析结果/x.md", "案件材料/脱敏副本/../解析结果/x.md");
  EXPECT_EQ(Read(parsed_ + "/x.md"), "p");
  removeCaseRedactionPublishedPair(*pinned, "案件材料/脱敏副本/x.redacted.md", "案件材料/脱敏副本/x.redacted.redaction.json");
  EXPECT_EQ(Names(copies_), std::vector<std::string>{});
  // Through a link in place of the folder nothing is removed.
  Write(root_ + "/elsewhere/x.redacted.md", "c");
  Shell("rm -rf '" + copies_ + "' && ln -s '" + root_ + "/elsewhere' '" + copies_ + "'");
  removeCaseRedactionPublishedPair(*pinned, "案件材料/脱敏副本/x.redacted.md", "案件材料/脱敏副本/x.redacted.redaction.json");
  EXPECT_EQ(Names(root_ + "/elsewhere"), std::vector<std::string>{"x.redacted.md"});
}

TEST_F(CaseRedactionApplyTest, ConcurrentAppliesEachPublishTheirOwnPair) {
  Write(parsed_ + "/起诉状.md", kComplaint);
  TurnOn();
  const json::Value preview = *Preview("起诉状.md");
  std::vector<std::future<Result<json::Value>>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&] { return Apply("起诉状.md", preview["previewHash"], Defaults(preview)); }));
  }
  std::set<std::string> outputs;
  for (auto& r : runs) {
    auto got = r.get();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    outputs.insert((*got)["outputRelativePath"].get<std::string>());
  }
  EXPECT_EQ(outputs.size(), 4u);
  EXPECT_EQ(Names(copies_).size(), 8u);  // four whole pairs, no temporary file
  for (int n = 1; n <= 4; ++n) {
    const std::string stem = copies_ + "/起诉状.redacted" + (n > 1 ? "-" + std::to_string(n) : "");
    EXPECT_EQ(json::Value::parse(Read(stem + ".redaction.json"))["outputSha256"], Sha256sum(stem + ".md"));
  }
}

TEST_F(CaseRedactionApplyTest, ListingCreatesTheFolderAndSortsNewestFirst) {
  Shell("rm -rf '" + parsed_ + "'");
  auto empty = AppCall("ListCaseRedactionDocuments", json::Value::array({root_}));
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(*empty, json::Value::array());
  EXPECT_EQ(Mode(parsed_), "700");
  Write(parsed_ + "/b.md", "b");
  Write(parsed_ + "/a.md", "a");
  Write(parsed_ + "/new.md", "n");
  Write(parsed_ + "/a.semantic.json", "{}");
  Shell("touch -d '2020-01-01 00:00:00' '" + parsed_ + "/a.md' '" + parsed_ + "/b.md'");
  auto listed = AppCall("ListCaseRedactionDocuments", json::Value::array({root_}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::vector<std::string> names;
  for (const json::Value& d : *listed) names.push_back(d["fileName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"new.md", "a.md", "b.md"}));
}

}  // namespace
}  // namespace vusk::desktop::materialstest
