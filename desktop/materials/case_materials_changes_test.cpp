// What a lawyer does to her case folder between imports, through a real App: raw files renamed,
// deleted, edited or dropped in beside the others in the file manager, and folders picked again.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

class CaseMaterialChangesTest : public CaseMaterialsAppTest {
 protected:
  json::Value Snapshot(const char* method = "GetCaseDomainSnapshot") {
    auto snap = AppCall(method, json::Value::array({root_}));
    EXPECT_TRUE(snap.ok()) << snap.error().Text();
    return snap.ok() ? *snap : json::Value::object();
  }
  static std::set<std::string> Documents(const json::Value& snap) {
    std::set<std::string> out;
    for (const auto& d : snap["documents"]) out.insert(d["fileName"].get<std::string>());
    return out;
  }
  // name → kind (and the renamed file's name after a "→").
  static std::map<std::string, std::string> Changed(const json::Value& snap) {
    std::map<std::string, std::string> out;
    for (const auto& u : snap["unavailable"]) {
      std::string kind = u.value("kind", "");
      if (u.contains("renamedTo")) kind += "→" + u["renamedTo"].get<std::string>();
      out[u["fileName"].get<std::string>()] = kind;
    }
    return out;
  }
  std::set<std::string> Found(const std::string& query) {
    auto found = AppCall("SearchCaseMaterials", json::Value::array({root_, query, 20}));
    EXPECT_TRUE(found.ok()) << found.error().Text();
    std::set<std::string> out;
    if (found.ok()) {
      for (const auto& r : (*found)["results"]) out.insert(r["fileName"].get<std::string>());
    }
    return out;
  }
};

// One raw file renamed, one deleted, one edited, one moved into a folder she made there and a
// stray file dropped into 原始材料: the two healthy materials stay listed, searched and frozen;
// each changed one is said as what it is and mended with one click; a removed one's files go,
// its register entry stays.
TEST_F(CaseMaterialChangesTest, ChangedRawFilesLeaveTheOthersUsableAndAreMendedOneByOne) {
  const struct {
    const char* name;
    const char* text;
  } files[] = {
      {"民事起诉状.txt", "民事起诉状\n原告：周丽华\n被告：杭州恒通建材有限公司\n请求判令被告支付货款人民币386,400元。"},
      {"钢材买卖合同.txt", "钢材买卖合同\n甲方：周丽华\n乙方：杭州恒通建材有限公司\n合同金额人民币386,400元。"},
      {"催告函.txt", "催告函\n请贵司于收到本函之日起十日内支付拖欠货款。"},
      {"解除通知书.txt", "解除通知书\n本人决定解除与贵司的钢材买卖合同。"},
      {"情况说明.txt", "情况说明\n保证人王美玲当时在场。"},
      {"送达回证.txt", "送达回证\n受送达人：杭州恒通建材有限公司"},
  };
  std::vector<std::string> picked;
  for (const auto& f : files) {
    Write(src_ + "/" + f.name, f.text);
    picked.push_back(src_ + "/" + f.name);
  }
  ASSERT_TRUE(Import(picked).ok());
  // A redacted copy of the material that will be deleted, as the redaction page makes it.
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true})).ok());
  auto preview = AppCall("PreviewCaseRedaction", json::Value::array({root_, "解除通知书.txt.md"}));
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  json::Value chosen = json::Value::array();
  for (const auto& f : (*preview)["findings"]) chosen.push_back(f["id"]);
  auto applied = AppCall("ApplyCaseRedaction", json::Value::array({{{"workspaceRoot", root_},
                                                                     {"documentId", "解除通知书.txt.md"},
                                                                     {"previewHash", (*preview)["previewHash"]},
                                                                     {"selectedEntityIds", chosen},
                                                                     {"confirmedNoFindings", true}}}));
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, false})).ok());
  const std::string copies = root_ + "/案件材料/脱敏副本";
  ASSERT_EQ(Names(copies).size(), 2u);

  // In the file manager.
  fs::rename(raw_ + "/催告函.txt", raw_ + "/催告函（已送达）.txt");
  fs::remove(raw_ + "/解除通知书.txt");
  Shell("printf '\\n（已补充签名）' >> '" + raw_ + "/情况说明.txt'");
  Write(raw_ + "/备忘.txt", "下周去法院立案");
  fs::create_directory(raw_ + "/已送达");
  fs::rename(raw_ + "/送达回证.txt", raw_ + "/已送达/送达回证.txt");

  const json::Value snap = Snapshot();
  EXPECT_EQ(Documents(snap), (std::set<std::string>{"民事起诉状.txt", "钢材买卖合同.txt"}));
  EXPECT_EQ(Changed(snap), (std::map<std::string, std::string>{{"催告函.txt", "renamed→催告函（已送达）.txt"},
                                                                {"解除通知书.txt", "missing"},
                                                                {"情况说明.txt", "changed"},
                                                                {"送达回证.txt", "missing"},
                                                                {"已送达", "not_imported"},
                                                                {"备忘.txt", "not_imported"}}))
      << snap["unavailable"].dump();
  std::map<std::string, std::string> said;
  for (const auto& u : snap["unavailable"]) {
    said[u["fileName"].get<std::string>()] = u["message"].get<std::string>();
    EXPECT_EQ(u["message"].get<std::string>().find("需重新导入"), std::string::npos) << u.dump();
  }
  // Where she moved it, and her folder as what it is: never an import to retry.
  EXPECT_EQ(said["送达回证.txt"], "原件已移到原始材料中的“已送达”文件夹里；把它移回原始材料即可恢复，或移除这份材料");
  EXPECT_EQ(said["已送达"], "原始材料中的文件夹，程序不读取其中的文件；如需加入本案，请用“导入文件夹”导入");
  EXPECT_FALSE(snap["parties"].empty());
  EXPECT_TRUE(Snapshot("RebuildCaseDomain")["unavailable"].size() == 6u);
  EXPECT_EQ(Found("386,400"), (std::set<std::string>{"民事起诉状.txt", "钢材买卖合同.txt"}));
  auto frozen = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root_}));
  ASSERT_TRUE(frozen.ok()) << frozen.error().Text();
  EXPECT_EQ((*frozen)["sources"].size(), 2u);
  EXPECT_EQ((*frozen)["leftOut"].size(), 6u) << (*frozen)["leftOut"].dump();
  // Only the materials' own text: the program's reading line and extracted facts stay home.
  const std::string content = (*frozen)["content"];
  EXPECT_NE(content.find("请求判令被告支付货款人民币386,400元。"), std::string::npos);
  EXPECT_EQ(content.find("自动提取要素"), std::string::npos) << content;
  EXPECT_EQ(content.find("读取方式"), std::string::npos) << content;

  // 重新关联: the material takes the new name, searched and listed under it.
  auto relinked = AppCall("RelinkCaseMaterial", json::Value::array({root_, "催告函.txt"}));
  ASSERT_TRUE(relinked.ok()) << relinked.error().Text();
  EXPECT_EQ((*relinked)["message"], "已将“催告函.txt”重新关联为“催告函（已送达）.txt”");
  const std::set<std::string> found = Found("收到本函");
  EXPECT_TRUE(found.contains("催告函（已送达）.txt") && !found.contains("催告函.txt")) << *found.begin();
  for (const char* gone : {"催告函.txt.md", "催告函.txt.semantic.json", "催告函.txt.processing.json"}) {
    EXPECT_FALSE(fs::exists(parsed_ + "/" + gone)) << gone;
  }
  EXPECT_EQ(Read(parsed_ + "/催告函（已送达）.txt.md").substr(0, 32), "# 催告函（已送达）.txt\n\n");

  // 移除: the derived files and the redacted copy go; the register keeps the name and digest.
  const std::string digest = Sha256sum(src_ + "/解除通知书.txt");
  auto removed = AppCall("RemoveCaseMaterial", json::Value::array({root_, "解除通知书.txt"}));
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ((*removed)["message"], "已移除“解除通知书.txt”：它的解析结果已删除；原有的 1 份脱敏副本已删除，需要时请重新生成");
  EXPECT_TRUE(Names(copies).empty()) << Names(copies)[0];
  for (const auto& name : Names(parsed_)) EXPECT_FALSE(name.starts_with("解除通知书")) << name;
  auto removed_list = listRemovedCaseMaterials(root_);
  ASSERT_TRUE(removed_list.ok()) << removed_list.error().Text();
  ASSERT_EQ(removed_list->size(), 2u);
  EXPECT_EQ((*removed_list)[0].fileName, "催告函.txt");
  EXPECT_EQ((*removed_list)[0].relinkedTo, "催告函（已送达）.txt");
  EXPECT_EQ((*removed_list)[1].fileName, "解除通知书.txt");
  EXPECT_EQ((*removed_list)[1].rawSha256, digest);
  EXPECT_EQ(Mode(root_ + "/" + std::string(kRemovedCaseMaterialsFile)), "600");

  // The edited one is removed without touching her edit; a stray file is never deleted.
  ASSERT_TRUE(AppCall("RemoveCaseMaterial", json::Value::array({root_, "情况说明.txt"})).ok());
  EXPECT_NE(Read(raw_ + "/情况说明.txt").find("已补充签名"), std::string::npos);
  auto refused = AppCall("RemoveCaseMaterial", json::Value::array({root_, "备忘.txt"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "这个文件不是导入的材料，程序不会删除它");
  EXPECT_TRUE(fs::exists(raw_ + "/备忘.txt"));
  auto healthy = AppCall("RemoveCaseMaterial", json::Value::array({root_, "民事起诉状.txt"}));
  ASSERT_FALSE(healthy.ok());
  EXPECT_EQ(healthy.error().Text(), "材料“民事起诉状.txt”可以正常使用，无需处理");

  const json::Value after = Snapshot();
  EXPECT_EQ(Documents(after), (std::set<std::string>{"民事起诉状.txt", "钢材买卖合同.txt", "催告函（已送达）.txt"}));
  EXPECT_EQ(Changed(after), (std::map<std::string, std::string>{{"备忘.txt", "not_imported"},
                                                                 {"情况说明.txt", "not_imported"},
                                                                 {"送达回证.txt", "missing"},
                                                                 {"已送达", "not_imported"}}));
  // Moved back, it is a material again as it was.
  fs::rename(raw_ + "/已送达/送达回证.txt", raw_ + "/送达回证.txt");
  EXPECT_TRUE(Documents(Snapshot()).contains("送达回证.txt"));
}

// A material whose raw file was deleted comes back whole when she picks the file again: its
// original is put back, nothing is read twice, and nothing is left broken.
TEST_F(CaseMaterialChangesTest, PickingTheDeletedFileAgainPutsItsOriginalBack) {
  Write(src_ + "/借条.txt", "借条\n今借到张三人民币伍万元整。");
  ASSERT_TRUE(Import({src_ + "/借条.txt"}).ok());
  fs::remove(raw_ + "/借条.txt");
  ASSERT_EQ(Changed(Snapshot()), (std::map<std::string, std::string>{{"借条.txt", "missing"}}));
  auto again = Import({src_ + "/借条.txt"});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)[0]["status"], "completed") << again->dump();
  EXPECT_EQ((*again)[0]["warnings"][0], "已找回“借条.txt”的原件，这份材料重新可用");
  const json::Value snap = Snapshot();
  EXPECT_EQ(Documents(snap), (std::set<std::string>{"借条.txt"}));
  EXPECT_TRUE(snap["unavailable"].empty()) << snap["unavailable"].dump();
  EXPECT_EQ(Names(raw_), (std::vector<std::string>{"借条.txt"}));
  EXPECT_EQ(Mode(raw_ + "/借条.txt"), "600");
}

// A folder picked twice, with a copy of a file inside it and two files of one name in two
// folders: each content once, named with the folder it came from where a name repeats.
TEST_F(CaseMaterialChangesTest, APickedFolderBringsEachContentOnceAndKeepsWhereSameNamesCameFrom) {
  Write(src_ + "/民事起诉状.txt", "民事起诉状\n原告周丽华。");
  Write(src_ + "/副本/qisu.txt", "民事起诉状\n原告周丽华。");
  Write(src_ + "/2023年对账/对账单.txt", "2023年对账单\n应付货款 120,000 元。");
  Write(src_ + "/2024年对账/对账单.txt", "2024年对账单\n应付货款 386,400 元。");
  Write(src_ + "/.~lock.民事起诉状.txt#", "lock");
  auto folder = [&] {
    dialogs_.Answer(src_);
    return AppCall("PickAndImportCaseMaterialFolder", json::Value::array({root_}));
  };
  auto first = folder();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::map<std::string, std::string> got;
  for (const auto& r : *first) got[r["fileName"].get<std::string>()] = r["status"].get<std::string>() + " " + r.value("error", "");
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"对账单.txt", "completed "},
                     {"对账单（2024年对账）.txt", "completed "},
                     {"副本/qisu.txt", "duplicate 与本次选择的 民事起诉状.txt 内容相同，未重复导入"},
                     {"民事起诉状.txt", "completed "}}))
      << first->dump();
  EXPECT_EQ(Read(raw_ + "/对账单（2024年对账）.txt"), "2024年对账单\n应付货款 386,400 元。");
  // The first pick's end reaches the page on the account's own thread, maybe after the call
  // returned: it is awaited and set aside, so that the second's end is not taken for it.
  ASSERT_TRUE(AwaitState("completed"));
  {
    std::lock_guard lock(events_mu_);
    progress_.clear();
  }

  // Picked again, the folder and then one of its files: the case holds all of it already.
  auto second = folder();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ASSERT_EQ(second->size(), 4u);
  for (const auto& r : *second) EXPECT_EQ(r["status"], "duplicate") << r.dump();
  ASSERT_TRUE(AwaitState("completed"));
  {
    std::lock_guard lock(events_mu_);
    auto end = std::find_if(progress_.begin(), progress_.end(), [](const json::Value& e) { return e["state"] == "completed"; });
    EXPECT_EQ((*end)["message"], "案件材料处理完成：已导入 0 份，4 份与已有材料相同，未重复导入") << end->dump();
    progress_.clear();
  }
  auto file = Import({src_ + "/民事起诉状.txt"});
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ((*file)[0]["error"], "与已导入的 民事起诉状.txt 内容相同，未重复导入");
  EXPECT_EQ(Names(raw_).size(), 3u);
  EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());
}

// Files she put into 原始材料 herself, then imported: picked right there, or picked where they
// came from. Each becomes the material under the name she gave it, held once; a different file
// of a taken name is imported beside hers, which stays as she left it.
TEST_F(CaseMaterialChangesTest, AFileSheDroppedInIsImportedOnceUnderItsOwnName) {
  Write(raw_ + "/送货单.txt", "送货单\n第1005号，收货人陈建国。");
  Write(src_ + "/对账函.txt", "对账函\n截至2024年11月5日尚欠386,400元。");
  Write(raw_ + "/对账函.txt", Read(src_ + "/对账函.txt"));
  Write(raw_ + "/回执.txt", "回执\n已收到催告函。");
  Write(src_ + "/回执.txt", "回执\n已收到起诉状副本。");
  ASSERT_EQ(Changed(Snapshot()).size(), 3u);
  auto imported = Import({raw_ + "/送货单.txt", src_ + "/对账函.txt", src_ + "/回执.txt"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  std::vector<std::string> names;
  for (const auto& r : *imported) names.push_back(r["fileName"].get<std::string>() + " " + r["status"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"送货单.txt completed", "对账函.txt completed", "回执（picked）.txt completed"}));
  EXPECT_EQ(Names(raw_), (std::vector<std::string>{"回执.txt", "回执（picked）.txt", "对账函.txt", "送货单.txt"}));
  EXPECT_EQ(Read(raw_ + "/回执.txt"), "回执\n已收到催告函。");
  const json::Value snap = Snapshot();
  EXPECT_EQ(Documents(snap), (std::set<std::string>{"送货单.txt", "对账函.txt", "回执（picked）.txt"}));
  EXPECT_EQ(Changed(snap), (std::map<std::string, std::string>{{"回执.txt", "not_imported"}}));
  EXPECT_EQ(Found("1005号"), (std::set<std::string>{"送货单.txt"}));
  EXPECT_EQ(Mode(raw_ + "/送货单.txt"), "600");
}

// A name longer than the system lets a material's files carry is cut, and the import says so.
TEST_F(CaseMaterialChangesTest, ANameCutToTheSystemsLengthIsSaid) {
  std::string name;
  for (int i = 0; i < 80; ++i) name += "诉";
  name += ".txt";
  Write(src_ + "/" + name, "起诉状正文");
  auto imported = Import({src_ + "/" + name});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  const std::string stored = (*imported)[0]["fileName"];
  EXPECT_LT(stored.size(), name.size());
  EXPECT_TRUE(stored.ends_with(".txt")) << stored;
  EXPECT_EQ((*imported)[0]["warnings"][0], "文件名超过系统允许的长度，已保存为“" + stored + "”");
}

}  // namespace
}  // namespace vusk::desktop::materialstest
