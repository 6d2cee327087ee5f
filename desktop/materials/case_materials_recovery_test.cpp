// Recovery of killed imports and the retry of failures through a real App: imports killed by
// SIGKILL at chosen steps in a child process, then inspected, finalized or rolled back, repeated,
// and retried as the page calls the bound methods; what is left on disk is read back.
#include <future>

#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

// The helpers call the app's bound methods by name with a JSON array of positional arguments, the
// case root first in each, so these tests go through the same argument handling as the page.
class CaseMaterialRecoveryTest : public CaseMaterialsAppTest {
 protected:
  Result<json::Value> Inspect() { return AppCall("InspectCaseMaterialImportRecovery", json::Value::array({root_})); }
  Result<json::Value> Recover(const std::string& id, const std::string& action) {
    return AppCall("RecoverCaseMaterialImport", json::Value::array({root_, id, action}));
  }
  // Flattens the outcome to one string so that a refusal is checked in one line. A success comes
  // back as "ok: " plus the result, which matches none of the expected refusals and prints what
  // was wrongly accepted.
  std::string RecoverError(const std::string& id, const std::string& action) {
    auto r = Recover(id, action);
    return r.ok() ? "ok: " + r->dump() : r.error().Text();
  }
  // Uses EXPECT rather than ASSERT because a fatal assertion needs a function that returns void.
  // After a failed snapshot the set is empty, so the caller's comparison with an expected name
  // fails as well.
  std::set<std::string> DomainDocuments() {
    auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().Text();
    std::set<std::string> out;
    if (snapshot.ok()) {
      for (const auto& d : (*snapshot)["documents"]) out.insert(d["fileName"].get<std::string>());
    }
    return out;
  }
  // Holds one folder per pending transaction, named by the transaction's id. An empty listing here
  // therefore means that nothing is left to recover, and a name read from it can be passed to
  // Recover.
  std::string Staging() { return root_ + "/案件材料/.import-staging"; }
};

TEST_F(CaseMaterialRecoveryTest, AFullyPublishedKilledImportIsFinalizedOnceAndThenAnsweredFromItsReceipt) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同\n甲方：北京某某科技有限公司\n");
  // Killed once the journal records the last published row, before it says "committed".
  const std::string txn = ImportKilled(src_ + "/合同.txt", "after-last-journal-row");
  ASSERT_FALSE(txn.empty());
  // The files are all in place, yet the material is not listed as completed while its transaction
  // is unsettled. Only the finalize below makes it appear.
  EXPECT_TRUE(Listed().completed.empty());

  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u) << inspected->dump();
  // Compares the whole object, so an added, renamed or missing field fails the test too, not just
  // a changed value.
  EXPECT_EQ((*inspected)[0], json::Value({{"transactionId", txn},
                                          {"state", "committing"},
                                          {"sourceLabel", "合同.txt"},
                                          {"recommendedAction", "finalize"},
                                          {"message", "这份材料的全部文件已写好并核对无误，可完成导入"}}));
  // Quarantine is refused for files already placed and leaves everything as it was; the finalize
  // that follows depends on that.
  EXPECT_EQ(RecoverError(txn, "quarantine"), "无法确认这些文件属于本次导入，未做任何改动");

  // Both arguments carry stray whitespace on purpose. They are trimmed before use, and the answer
  // below holds the id without its spaces.
  auto finalized = Recover(" " + txn + " ", " finalize\n");
  ASSERT_TRUE(finalized.ok()) << finalized.error().Text();
  EXPECT_EQ(*finalized, json::Value({{"transactionId", txn}, {"outcome", "finalized"}, {"message", "材料已完成导入"}}));
  EXPECT_TRUE(Names(Staging()).empty());
  const completedCaseMaterials listed = Listed();
  ASSERT_EQ(listed.completed.size(), 1u);
  EXPECT_EQ(listed.completed[0].FileName, "合同.txt");
  EXPECT_EQ(DomainDocuments(), std::set<std::string>{"合同.txt"});
  // The receipt is kept outside the staging folder, under the transaction's id, so it outlives the
  // transaction that finalize clears away.
  const std::string receipt_path = root_ + "/案件材料/.import-recovery/" + txn + ".json";
  const json::Value receipt = json::Value::parse(Read(receipt_path));
  EXPECT_EQ(receipt["action"], "finalize");
  EXPECT_EQ(receipt["outcome"], "finalized");
  // A failure id belongs only to a recovery that put the material on the failure list. A finalize
  // receipt that has one is refused further down.
  EXPECT_FALSE(receipt.contains("failureId"));
  EXPECT_EQ(Mode(receipt_path), "600");

  // The staging folder is already gone, so this answer can come only from the receipt. The same
  // action repeats its outcome with a different message, and another action is refused rather than
  // carried out.
  auto again = Recover(txn, "finalize");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["message"], "这项恢复已经完成");
  EXPECT_EQ((*again)["outcome"], "finalized");
  EXPECT_EQ(RecoverError(txn, "rollback"), "这次导入已用另一种方式恢复");
  EXPECT_EQ(Inspect()->size(), 0u);

  // A hand-edited receipt is refused, never acted on.
  const std::vector<std::pair<std::string, std::string>> receipts = {
      {"{", "材料恢复回执损坏"},
      {receipt.dump() + " {}", "材料恢复回执字段无效"},
      {json::Value({{"version", 2}, {"transactionId", txn}, {"action", "finalize"}, {"outcome", "finalized"},
                    {"recoveredAt", "2026-12-01T00:00:00Z"}}).dump(),
       "材料恢复回执字段无效"},
      {json::Value({{"version", 1}, {"transactionId", txn}, {"action", "finalize"}, {"outcome", "finalized"},
                    {"failureId", "0123456789abcdef"}, {"recoveredAt", "2026-12-01T00:00:00Z"}}).dump(),
       "材料恢复回执失败标识无效"},
      {json::Value({{"version", 1}, {"transactionId", txn}, {"action", "finalize"}, {"outcome", "finalized"},
                    {"recoveredAt", "昨天"}}).dump(),
       "材料恢复回执时间无效"},
  };
  // Each text replaces the receipt before the request is repeated. The cases separate text that
  // does not parse, trailing content after a valid object, an unknown version, a failure id on a
  // finalize, and a time that is not a timestamp; each has its own refusal.
  for (const auto& [text, want] : receipts) {
    Write(receipt_path, text);
    EXPECT_EQ(RecoverError(txn, "finalize"), want) << text;
  }
}

// Killed after the semantic record, the last artifact, was placed and before the journal noted
// it: the record's own commit manifest proves the material this transaction's, so the case is
// not blocked for good. Either action leaves a case that imports again, and a rollback leaves no
// stray semantic record behind.
class UnnotedSemanticRecordTest : public CaseMaterialRecoveryTest,
                                  public ::testing::WithParamInterface<std::string> {};

// Runs once per action from the same crash point, so finalize and rollback are both shown to
// settle a transaction whose last row the journal never marked as published.
TEST_P(UnnotedSemanticRecordTest, IsProvenByItsManifest) {
  const std::string action = GetParam();
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同\n甲方：北京某某科技有限公司\n");
  const std::string txn = ImportKilled(src_ + "/合同.txt", "after-semantic-record");
  ASSERT_FALSE(txn.empty());
  const std::string semantic = root_ + "/案件材料/解析结果/合同.txt.semantic.json";
  ASSERT_TRUE(fs::exists(semantic));

  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u) << inspected->dump();
  // Finalize is offered although one row is unmarked, because the recommendation rests on what is
  // proven to be in place and not on the journal's marks alone.
  EXPECT_EQ((*inspected)[0]["recommendedAction"], "finalize") << inspected->dump();
  EXPECT_EQ(RecoverError(txn, "quarantine"), "无法确认这些文件属于本次导入，未做任何改动");

  auto recovered = Recover(txn, action);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_TRUE(Names(Staging()).empty());
  const completedCaseMaterials listed = Listed();
  // Nothing may be left half there: after either action the listing must not report a material it
  // cannot open or match.
  EXPECT_TRUE(listed.unavailable.empty());
  if (action == "finalize") {
    ASSERT_EQ(listed.completed.size(), 1u);
    EXPECT_EQ(listed.completed[0].FileName, "合同.txt");
  } else {
    EXPECT_EQ((*recovered)["outcome"], "rolled_back");
    EXPECT_TRUE(listed.completed.empty());
    EXPECT_FALSE(fs::exists(semantic));
  }
  // A pending transaction makes the next import come back with an error code, so a clean import of
  // a second file shows that the recovery really released the case.
  Write(src_ + "/后续.txt", "补充协议");
  auto later = Import({src_ + "/后续.txt"});
  ASSERT_TRUE(later.ok()) << later.error().Text();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_FALSE((*later)[0].contains("errorCode")) << later->dump();
}

// Killed in "committing" once a row's file is in place, whether or not the journal noted it:
// the journal holds every row's digest before any file is placed and placing is whole and
// exclusive, so a file with its row's bytes is this import's. Until all four are in place the
// page offers the rollback (a finalize is refused); once they are, either action mends the case.
// Either way the case imports again, and a rolled-back file is retried from the failure list.
struct committingKill {
  // The first two fields join into the kill point, so when "placed" and row "markdown" give
  // "placed:markdown". The action is the one to try; it is replaced by a rollback where the files
  // are incomplete.
  std::string row, when, action;
};
class CommittingKillTest : public CaseMaterialRecoveryTest, public ::testing::WithParamInterface<committingKill> {};

TEST_P(CommittingKillTest, LeavesAStateOneActionMends) {
  const committingKill& k = GetParam();
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同\n甲方：北京某某科技有限公司\n第三条 违约责任\n");
  const std::string txn = ImportKilled(src_ + "/合同.txt", k.when + ":" + k.row);
  ASSERT_FALSE(txn.empty());
  // The journal has to be read before any recovery, since a successful one removes the
  // transaction's folder and the journal with it.
  const json::Value journal = json::Value::parse(Read(Staging() + "/" + txn + "/journal.json"));
  EXPECT_EQ(journal["state"], "committing") << journal.dump();
  const std::map<std::string, std::string> places = {{"raw", raw_ + "/合同.txt"},
                                                     {"markdown", parsed_ + "/合同.txt.md"},
                                                     {"report", parsed_ + "/合同.txt.processing.json"},
                                                     {"semantic", parsed_ + "/合同.txt.semantic.json"}};
  // The rows before the killed one are noted, the killed one is in place, none after it is.
  bool before = true;
  // The loop relies on the journal listing its rows in the order they are placed. For
  // "placed:markdown", raw is published and on disk, markdown is on disk but not published, and
  // report and semantic are neither. For "noted:markdown" the only change is that markdown is
  // published too.
  for (const json::Value& row : journal["artifacts"]) {
    const std::string kind = row["kind"].get<std::string>();
    const bool killed = kind == k.row;
    EXPECT_EQ(row["published"].get<bool>(), before && (!killed || k.when == "noted")) << kind << journal.dump();
    EXPECT_EQ(fs::exists(places.at(kind)), before) << kind;
    if (killed) before = false;
  }
  // Semantic is the last row placed, so a kill at that row leaves all four files on disk, whether
  // or not the journal marked it.
  const bool whole = k.row == "semantic";
  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u) << inspected->dump();
  EXPECT_EQ((*inspected)[0]["recommendedAction"], whole ? "finalize" : "rollback") << inspected->dump();
  if (!whole) {
    EXPECT_EQ((*inspected)[0]["message"], "导入在写入文件时中断，已核对本次写入的文件，可撤回它们并把材料加入失败列表");
    // The refused finalize must leave the transaction in staging, because the rollback below still
    // needs its journal and files.
    if (k.action == "finalize") {
      EXPECT_EQ(RecoverError(txn, "finalize"), "这次导入的文件不完整或与记录不符，不能完成导入");
      EXPECT_EQ(Names(Staging()), std::vector<std::string>{txn});
    }
  }
  EXPECT_EQ(RecoverError(txn, "quarantine"), "无法确认这些文件属于本次导入，未做任何改动");

  // Of the 16 combinations, the 12 with an incomplete set end in a rollback whatever their action
  // says. The 4 killed at the semantic row follow their action, so 14 cases roll back and 2
  // finalize.
  const std::string action = whole ? k.action : "rollback";
  auto recovered = Recover(txn, action);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_TRUE(Names(Staging()).empty());
  EXPECT_TRUE(Listed().unavailable.empty());
  if (action == "finalize") {
    ASSERT_EQ(Listed().completed.size(), 1u);
    EXPECT_EQ(Sha256sum(raw_ + "/合同.txt"), Sha256sum(src_ + "/合同.txt"));
  } else {
    EXPECT_EQ((*recovered)["outcome"], "rolled_back");
    EXPECT_TRUE(Names(raw_).empty()) << "nothing of the import is left in 原始材料";
    // The failure list is the one file a rollback may leave among the parsed results. The listing
    // includes dot files, so a forgotten hidden temporary file would fail here as well.
    EXPECT_EQ(Names(parsed_), std::vector<std::string>{".import-failures.json"});
    // The retry is given only the failure id from the rollback's answer, not a source path, so it
    // must work from the copy the rollback kept.
    auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, (*recovered)["failureId"]}));
    ASSERT_TRUE(retried.ok()) << retried.error().Text();
    EXPECT_EQ((*retried)["status"], "completed") << retried->dump();
    EXPECT_EQ((*retried)["fileName"], "合同.txt");
    EXPECT_EQ(Sha256sum(raw_ + "/合同.txt"), Sha256sum(src_ + "/合同.txt"));
    EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());
  }
  // Both branches meet here: finalized directly or rolled back and retried, the case ends with the
  // document exactly once, under its original name.
  EXPECT_EQ(DomainDocuments(), std::set<std::string>{"合同.txt"});
  Write(src_ + "/后续.txt", "补充协议");
  auto later = Import({src_ + "/后续.txt"});
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_EQ((*later)[0]["status"], "completed") << later->dump();
}

// Builds the full product, 4 rows by 2 moments by 2 actions, which gives 16 cases.
std::vector<committingKill> CommittingKills() {
  std::vector<committingKill> out;
  for (const char* row : {"raw", "markdown", "report", "semantic"}) {
    for (const char* when : {"noted", "placed"}) {
      for (const char* action : {"rollback", "finalize"}) out.push_back({row, when, action});
    }
  }
  return out;
}

// The name generator yields names such as raw_noted_rollback. GoogleTest needs them unique and
// made of letters, digits and underscores, which holds while the three parts are plain words.
INSTANTIATE_TEST_SUITE_P(Rows, CommittingKillTest, ::testing::ValuesIn(CommittingKills()),
                         [](const ::testing::TestParamInfo<committingKill>& p) {
                           return p.param.row + "_" + p.param.when + "_" + p.param.action;
                         });

// Every kind of material, killed while it is read or as its files are placed, is mended by the
// one action the banner offers, and what was rolled back imports from the failure list's 重试.
struct killedKind {
  // The extension of the file name decides what Make writes. The point goes to ImportKilled
  // unchanged.
  std::string file, point;
};
class KilledKindTest : public CaseMaterialRecoveryTest, public ::testing::WithParamInterface<killedKind> {
 protected:
  // Writes a small source file of the kind its extension names; a name that is not .txt, .md or
  // .docx is drawn as an image. An ASSERT in here ends only this function, not the test that
  // called it.
  void Make(const std::string& name) {
    if (name.ends_with(".txt")) return Write(src_ + "/" + name, "借款合同\n出借人：王五\n第三条 违约责任\n");
    if (name.ends_with(".md")) return Write(src_ + "/" + name, "# 借款合同\n\n## 第三条 违约责任\n\n逾期按日万分之五计付。\n");
    if (name.ends_with(".docx")) {
      // The XML is written outside the source folder, so that folder holds nothing but the
      // finished document.
      Write(home_->root() + "/document.xml",
            "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
            "<w:body><w:p><w:r><w:t>民事起诉状</w:t></w:r></w:p><w:p><w:r><w:t>原告：张三丰</w:t></w:r></w:p>"
            "</w:body></w:document>");
      // A .docx is a zip archive, and this one has just the main text part, stored under
      // word/document.xml whatever the path on disk. The final echo runs only if Python succeeds,
      // so "ok" stands for the exit status.
      ASSERT_EQ(Shell("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                      "z.write(sys.argv[2], 'word/document.xml'); z.close()\" '" + src_ + "/" + name + "' '" +
                      home_->root() + "/document.xml' && echo ok"),
                "ok");
      return;
    }
    // Renders the caption with ImageMagick. The width is fixed and the height follows the text:
    // 2080 pixels plus a 200 pixel border on both sides is 2480, the width of an A4 page at 300
    // dots per inch. Error output is merged in, so even a warning makes the result differ from
    // "ok".
    ASSERT_EQ(Shell("convert -density 300 -background white -fill black -font Noto-Serif-CJK-SC -pointsize 12 -size 2080x "
                    "caption:'证据目录 一、借条一份' -bordercolor white -border 200x300 -type Grayscale '" + src_ + "/" +
                    name + "' 2>&1 && echo ok"),
              "ok");
  }
};

TEST_P(KilledKindTest, IsMendedWithOneActionAndImportsOnce) {
  const killedKind& k = GetParam();
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Make(k.file);
  const std::string txn = ImportKilled(src_ + "/" + k.file, k.point);
  ASSERT_FALSE(txn.empty());
  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u) << inspected->dump();
  // Takes whatever action the inspection recommends instead of naming one, because the right
  // action differs by kill point. This checks that following the banner is enough to get out.
  const std::string action = (*inspected)[0]["recommendedAction"].get<std::string>();
  ASSERT_NE(action, "blocked") << inspected->dump();
  if (k.point == "before-artifact-write") {
    EXPECT_EQ((*inspected)[0]["message"], "导入在读取材料内容时中断，尚未写入任何材料，可撤回并把材料加入失败列表后重试");
  }
  auto recovered = Recover(txn, action);
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  // The outcome decides what remains to be done. A rollback kept a copy that is retried by its
  // failure id, a discard kept nothing so the source is imported again, and a finalize has already
  // completed the import and needs neither branch.
  if ((*recovered)["outcome"] == "rolled_back") {
    auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, (*recovered)["failureId"]}));
    ASSERT_TRUE(retried.ok()) << retried.error().Text();
    EXPECT_EQ((*retried)["status"], "completed") << retried->dump();
    // The published copy is the client's file; the kept one is gone with its entry.
    EXPECT_TRUE(Names(root_ + "/案件材料/.import-quarantine").empty());
  } else if ((*recovered)["outcome"] == "discarded") {
    auto again = Import({src_ + "/" + k.file});
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ((*again)[0]["status"], "completed") << again->dump();
  }
  // All three routes must end in the same state. Finding only the original name also shows that
  // the retry or the second import did not have to step aside to a numbered name because of a
  // leftover file.
  EXPECT_EQ(Names(raw_), std::vector<std::string>{k.file});
  EXPECT_EQ(Sha256sum(raw_ + "/" + k.file), Sha256sum(src_ + "/" + k.file));
  EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());
  EXPECT_EQ(DomainDocuments(), std::set<std::string>{k.file});
  EXPECT_TRUE(Names(Staging()).empty());
}

// Four kinds by six kill points make 24 cases, from a kill during the copy to one after the last
// file is placed.
std::vector<killedKind> KilledKinds() {
  std::vector<killedKind> out;
  for (const char* file : {"借款合同.txt", "借款合同.md", "起诉状.docx", "证据目录.png"}) {
    for (const char* point : {"while-copying-in", "before-artifact-write", "placed:raw", "placed:markdown", "noted:report",
                              "placed:semantic"}) {
      out.push_back({file, point});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledKindTest, ::testing::ValuesIn(KilledKinds()),
                         [](const ::testing::TestParamInfo<killedKind>& p) {
                           // Only the extension goes into the test name, since the Chinese base
                           // names are not valid there. Hyphens and colons become underscores, so
                           // "placed:raw" on the .docx gives docx_placed_raw. The names stay
                           // unique only while no two files share an extension.
                           const std::string& f = p.param.file;
                           std::string name = f.substr(f.rfind('.') + 1) + "_" + p.param.point;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A semantic record in the unnoted row's place that is not the bytes this transaction wrote
// proves nothing: the transaction stays blocked and no action touches it.
TEST_F(CaseMaterialRecoveryTest, AnUnnotedSemanticRecordOfOtherBytesStaysBlocked) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同\n甲方：北京某某科技有限公司\n");
  const std::string txn = ImportKilled(src_ + "/合同.txt", "after-semantic-record");
  ASSERT_FALSE(txn.empty());
  const std::string semantic = root_ + "/案件材料/解析结果/合同.txt.semantic.json";
  // One trailing space leaves the JSON's meaning unchanged but alters its bytes, so the proof has
  // to compare content exactly and not just parse the record.
  Write(semantic, Read(semantic) + " ");
  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u);
  EXPECT_EQ((*inspected)[0]["recommendedAction"], "blocked") << inspected->dump();
  EXPECT_EQ(RecoverError(txn, "finalize"), "这次导入的文件不完整或与记录不符，不能完成导入");
  EXPECT_EQ(RecoverError(txn, "rollback"), "无法确认这些文件属于本次导入，未做任何改动");
  EXPECT_TRUE(fs::exists(semantic));
  // After both refusals the transaction folder is still there, next to the changed record, so a
  // person can still examine them.
  EXPECT_EQ(Names(Staging()), std::vector<std::string>{txn});
}

INSTANTIATE_TEST_SUITE_P(Actions, UnnotedSemanticRecordTest, ::testing::Values("finalize", "rollback"));

TEST_F(CaseMaterialRecoveryTest, AnExtractingCrashRollsBackIntoOneRetryableFailure) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/借款合同.txt", "借款合同\n出借人：王五\n");
  const std::string txn = ImportKilled(src_ + "/借款合同.txt", "before-artifact-write");
  ASSERT_FALSE(txn.empty());
  // Strays that no import made: a plain file, an old journal and a running transaction.
  Write(Staging() + "/junk", "x");
  // This journal names a state and a source file but has no artifact rows, so there are no digests
  // to tell which files on disk would belong to it.
  Write(Staging() + "/txn-old/journal.json",
        R"({"version":1,"transactionId":"txn-old","state":"committing","sourceFile":"旧.txt","updatedAt":"2026-12-01T00:00:00Z"})");
  // An entry that is not a transaction is reported under "invalid-" plus the first 8 hex digits of
  // the SHA-256 of its name. Using printf without a newline matters, as an extra byte would change
  // the digest.
  const std::string junk_id = "invalid-" + Shell("printf %s junk | sha256sum | cut -c1-8");

  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  std::map<std::string, json::Value> by_id;
  // Keyed by id so that the checks do not depend on the order in which the entries are reported.
  for (const auto& item : *inspected) by_id[item["transactionId"].get<std::string>()] = item;
  ASSERT_EQ(by_id.size(), 3u) << inspected->dump();
  EXPECT_EQ(by_id[junk_id], json::Value({{"transactionId", junk_id},
                                         {"state", "corrupt"},
                                         {"recommendedAction", "blocked"},
                                         {"message", "导入记录已损坏或来历不明，需要人工检查"}}));
  EXPECT_EQ(by_id["txn-old"]["recommendedAction"], "blocked");
  EXPECT_EQ(by_id["txn-old"]["message"], "无法确认这次导入留下的文件，需要人工检查");
  EXPECT_EQ(by_id[txn]["state"], "extracting");
  EXPECT_EQ(by_id[txn]["recommendedAction"], "rollback");
  EXPECT_EQ(by_id[txn]["message"], "导入在读取材料内容时中断，尚未写入任何材料，可撤回并把材料加入失败列表后重试");

  // Each refusal has a different cause: an old journal, an id made up for a stray, a bare stray
  // name, an unknown action, files that were never written, and a well-formed id with no record.
  // None may change anything, since the rollback of the real transaction comes after them.
  EXPECT_EQ(RecoverError("txn-old", "rollback"), "旧版程序留下的导入记录无法自动处理，需要人工检查");
  EXPECT_EQ(RecoverError(junk_id, "rollback"), "材料恢复请求无效");
  EXPECT_EQ(RecoverError("junk", "rollback"), "材料恢复请求无效");
  EXPECT_EQ(RecoverError(txn, "delete"), "材料恢复请求无效");
  EXPECT_EQ(RecoverError(txn, "finalize"), "这次导入的文件不完整或与记录不符，不能完成导入");
  EXPECT_EQ(RecoverError("txn-missing", "rollback"), "这次导入的记录不存在或已损坏");

  // The strays make the case's records unreadable, so the rollback ends short of the rebuild;
  // its receipt lets the repeated request finish.
  EXPECT_EQ(RecoverError(txn, "quarantine"), "材料已回滚，但案件索引刷新失败");
  // The call returned an error, yet the transaction itself is gone and only the strays remain. The
  // refresh that failed comes after the files are settled.
  EXPECT_EQ(Names(Staging()), (std::vector<std::string>{"junk", "txn-old"}));
  auto failures = AppCall("ListCaseMaterialFailures", json::Value::array({root_}));
  ASSERT_TRUE(failures.ok()) << failures.error().Text();
  ASSERT_EQ(failures->size(), 1u) << failures->dump();
  const std::string failure_id = (*failures)[0]["id"].get<std::string>();
  EXPECT_EQ((*failures)[0]["errorCode"], "recovered_interrupted_import");
  EXPECT_EQ((*failures)[0]["error"], "材料导入曾异常中断，已撤回，可重试");
  EXPECT_EQ((*failures)[0]["fileName"], "借款合同.txt");
  EXPECT_EQ(failures->dump().find(home_->root()), std::string::npos) << "no local path leaves the process";
  // The failure entry gives its path relative to the case root, so the root is put back in front
  // to reach the kept copy.
  const std::string quarantined = root_ + "/" + (*failures)[0]["rawRelativePath"].get<std::string>();
  EXPECT_EQ(Sha256sum(quarantined), Sha256sum(src_ + "/借款合同.txt"));

  const json::Value receipt = json::Value::parse(Read(root_ + "/案件材料/.import-recovery/" + txn + ".json"));
  // The receipt stores the action as it was asked for, and the outcome separately. A quarantine
  // therefore reads as "rolled_back", but later requests are matched against the action.
  EXPECT_EQ(receipt["action"], "quarantine");
  EXPECT_EQ(receipt["outcome"], "rolled_back");
  EXPECT_EQ(receipt["failureId"], failure_id);
  auto again = Recover(txn, "quarantine");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["message"], "这项恢复已经完成");
  EXPECT_EQ((*again)["failureId"], failure_id);
  // A receipt answers only its own action, and a rollback's also a quarantine.
  EXPECT_EQ(RecoverError(txn, "rollback"), "这次导入已用另一种方式恢复");
  EXPECT_EQ(RecoverError(txn, "finalize"), "这次导入已用另一种方式恢复");

  // Once the strays are gone, a rollback of a new crash completes whole, and failures retry.
  fs::remove(Staging() + "/junk");
  fs::remove_all(Staging() + "/txn-old");
  Write(src_ + "/证据.txt", "证据目录");
  const std::string second = ImportKilled(src_ + "/证据.txt", "before-artifact-write");
  auto rolled = Recover(second, "rollback");
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  EXPECT_EQ((*rolled)["outcome"], "rolled_back");
  EXPECT_EQ((*rolled)["message"], "已撤回中断的导入，材料已加入失败列表，可重试");
  EXPECT_EQ(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->size(), 2u);
  auto as_quarantine = Recover(second, "quarantine");
  ASSERT_TRUE(as_quarantine.ok()) << as_quarantine.error().Text();
  EXPECT_EQ((*as_quarantine)["message"], "这项恢复已经完成");
  // The failure id is padded here to show that the retry trims its argument as the recovery call
  // does.
  auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, " " + failure_id + " "}));
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ((*retried)["status"], "completed") << retried->dump();
  EXPECT_EQ((*retried)["fileName"], "借款合同.txt");
  // A successful retry removes only its own entry. The second crash stays on the list and, as the
  // next check shows, is not yet a document of the case.
  failures = AppCall("ListCaseMaterialFailures", json::Value::array({root_}));
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0]["id"], (*rolled)["failureId"]);
  EXPECT_EQ(DomainDocuments(), std::set<std::string>{"借款合同.txt"});
  // A used failure id is an error of the call itself, unlike a retry that runs and fails, which
  // returns a result with an error code.
  auto gone = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, failure_id}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "待重试材料不存在");
}

// Killed while the source is copied in (or before the journal was first written): nothing
// outside the transaction's folder was written, so the one action the page offers clears it, the
// lawyer is asked to pick the file again, and imports go on.
class InterruptedCopyTest : public CaseMaterialRecoveryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(InterruptedCopyTest, IsClearedWithOneActionAndImportsGoOn) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/聊天记录.txt", std::string(300000, 'a') + "\n借款五万元\n");
  const std::string txn = ImportKilled(src_ + "/聊天记录.txt", GetParam());
  ASSERT_FALSE(txn.empty());

  Write(src_ + "/证据.txt", "证据目录");
  // The call succeeds and the refusal sits in the result for the file. The refused import must
  // also leave no folder of its own, since the inspection below still finds exactly one
  // transaction.
  auto refused = Import({src_ + "/证据.txt"});
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  EXPECT_EQ((*refused)[0]["errorCode"], "incomplete_transaction") << refused->dump();
  EXPECT_EQ((*refused)[0]["error"], "发现未完成的材料导入，请先处理本页的恢复提示");

  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u) << inspected->dump();
  EXPECT_EQ((*inspected)[0]["transactionId"], txn);
  EXPECT_EQ((*inspected)[0]["state"], "staging");
  EXPECT_EQ((*inspected)[0]["recommendedAction"], "rollback");
  EXPECT_EQ((*inspected)[0]["message"], "导入在复制文件时中断，没有留下任何材料，可清除后重新选择该文件");
  EXPECT_EQ(RecoverError(txn, "finalize"), "导入在复制文件时中断，没有可完成的材料");

  auto cleared = Recover(txn, "rollback");
  ASSERT_TRUE(cleared.ok()) << cleared.error().Text();
  // There is no failure id in this answer: an interrupted copy cannot be relied on as the source,
  // so nothing is quarantined or listed for retry.
  EXPECT_EQ(*cleared, json::Value({{"transactionId", txn}, {"outcome", "discarded"}, {"message", "已清除中断的导入，请重新选择该文件"}}));
  EXPECT_TRUE(Names(Staging()).empty());
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-quarantine").empty());
  EXPECT_TRUE(Names(raw_).empty());
  EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());
  // Discarding writes a receipt as well, so a repeated click gets the earlier outcome instead of
  // an error about a missing record.
  auto again = Recover(txn, "rollback");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["message"], "这项恢复已经完成");
  EXPECT_EQ(Inspect()->size(), 0u);

  auto later = Import({src_ + "/聊天记录.txt"});
  ASSERT_TRUE(later.ok()) << later.error().Text();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0]["status"], "completed") << later->dump();
  EXPECT_EQ(Sha256sum(raw_ + "/聊天记录.txt"), Sha256sum(src_ + "/聊天记录.txt"));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, InterruptedCopyTest, ::testing::Values("while-copying-in", "before-first-journal"));

// A folder with anything else in it, or a journal that says more than "staging", is not an
// interrupted copy: it stays blocked and nothing is removed.
TEST_F(CaseMaterialRecoveryTest, AFolderThatHoldsMoreThanACopyIsNeverCleared) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "买卖合同");
  const std::string txn = ImportKilled(src_ + "/合同.txt", "before-first-journal");
  ASSERT_FALSE(txn.empty());
  // With one foreign file added, the folder no longer matches what an interrupted copy leaves.
  // Clearing it would delete something the import did not write.
  Write(Staging() + "/" + txn + "/别人的文件.txt", "x");
  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  ASSERT_EQ(inspected->size(), 1u);
  EXPECT_EQ((*inspected)[0]["recommendedAction"], "blocked") << inspected->dump();
  EXPECT_EQ(RecoverError(txn, "rollback"), "这次导入的记录不存在或已损坏");
  EXPECT_TRUE(fs::exists(Staging() + "/" + txn + "/别人的文件.txt"));
}

TEST_F(CaseMaterialRecoveryTest, ATamperedQuarantineCopyIsNeverRetriedAsTheOriginal) {
  // Neither Pillow nor tesseract decodes it: the engine's own failure, which a retry may change.
  Write(src_ + "/扫描.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4096, '\x5a'));
  auto imported = Import({src_ + "/扫描.jpg"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  const std::string id = (*imported)[0]["id"].get<std::string>();
  const std::string rel = (*imported)[0]["rawRelativePath"].get<std::string>();
  // Appends a single byte to the kept copy, so that its digest no longer matches the one recorded
  // with the failure.
  Shell("printf X >> '" + root_ + "/" + rel + "'");
  auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, id}));
  ASSERT_TRUE(retried.ok()) << retried.error().Text();
  EXPECT_EQ((*retried)["errorCode"], "quarantine_hash_mismatch") << retried->dump();
  // The copy as it is now is set aside under its own digest; the old entry stays.
  auto failures = AppCall("ListCaseMaterialFailures", json::Value::array({root_}));
  ASSERT_TRUE(failures.ok()) << failures.error().Text();
  std::set<std::string> ids;
  for (const auto& f : *failures) ids.insert(f["id"].get<std::string>());
  // The count of two is the original entry plus a new one for the altered copy. The changed bytes
  // are never imported under the old entry.
  EXPECT_EQ(ids.size(), 2u) << failures->dump();
  EXPECT_TRUE(ids.contains(id));

  const json::Value legacy = json::Value::array({{{"fileName", "旧.pdf"}, {"sourcePath", "/home/l/旧.pdf"},
                                                  {"status", "failed"}, {"error", "x"}, {"lastTriedAt", "2024-01-01T10:00:00Z"}}});
  // Replaces the whole failure list with one entry in the older form, which has no id and holds an
  // absolute source path. That is why the next listing has a single item.
  Write(parsed_ + "/.import-failures.json", legacy.dump());
  failures = AppCall("ListCaseMaterialFailures", json::Value::array({root_}));
  ASSERT_TRUE(failures.ok()) << failures.error().Text();
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0]["errorCode"], "legacy_reselect_required");
  // Reading the list also rewrote the file: the absolute path has gone from disk, not merely from
  // the answer given to the page.
  EXPECT_EQ(Read(parsed_ + "/.import-failures.json").find("/home/l"), std::string::npos);
  auto refused = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, (*failures)[0]["id"]}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "旧版失败记录不能安全重试，请重新选择材料");
}

// Here the import is alive in the same process, held in a hook on another thread while the test
// inspects it. Its folder looks like that of a crashed import, so recovery has to tell the two
// apart.
TEST_F(CaseMaterialRecoveryTest, ARunningImportsTransactionIsLeftAlone) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "买卖合同");
  std::promise<void> staged, go;
  std::shared_future<void> released = go.get_future().share();
  caseMaterialImportHooks hooks;
  // The hook can be called more than once, and setting the same promise twice would throw, so the
  // flag limits the signal and the wait to the first call. It captures locals by reference, so
  // they must outlive the import.
  hooks.beforeArtifactWrite = [&, once = false](std::string_view) mutable -> Status {
    if (!once) {
      once = true;
      staged.set_value();
      released.wait();
    }
    return Ok();
  };
  auto running = std::async(std::launch::async, [&] {
    return importCaseMaterialsWithProgressAndHooks(Context::Background(), root_, {src_ + "/合同.txt"}, hooks, nullptr);
  });
  // Lets the import go on whichever way the test ends. It must be declared after the future,
  // because locals are destroyed in reverse order and the destructor of a std::async future waits
  // for its thread. The other way round, a failed assertion would hang the test.
  struct releaseImport {
    std::promise<void>& go;
    ~releaseImport() { go.set_value(); }
  } release{go};
  // The timeout turns an import that stops before reaching the hook into a failed test instead of
  // an endless wait.
  ASSERT_EQ(staged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto names = Names(Staging());
  ASSERT_EQ(names.size(), 1u);
  auto inspected = Inspect();
  ASSERT_TRUE(inspected.ok()) << inspected.error().Text();
  // A running import is left out of the list altogether, so the page has nothing to offer for it.
  // The direct request by id below must be refused separately.
  EXPECT_TRUE(inspected->empty()) << inspected->dump();
  EXPECT_EQ(RecoverError(names[0], "rollback"), "这次导入仍在进行，不能恢复");
}

TEST_F(CaseMaterialRecoveryTest, ANameTakenWhileTheImportStagesGetsTheNextNameAndLeavesTheOtherFile) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "买卖合同");
  caseMaterialImportHooks hooks;
  // The hook runs after the import has staged its source but before it places any file, so the
  // name is taken at the last moment, when an earlier check for a free name would already have
  // passed.
  hooks.beforeArtifactWrite = [&, once = false](std::string_view) mutable -> Status {
    if (!once) {
      once = true;
      Write(raw_ + "/合同.txt", "另一位写入者的文件");
    }
    return Ok();
  };
  auto run = importCaseMaterialsWithProgressAndHooks(Context::Background(), root_, {src_ + "/合同.txt"}, hooks, nullptr);
  ASSERT_EQ(run.results.size(), 1u);
  ASSERT_TRUE(run.results[0].completed()) << run.results[0].Error;
  // The number goes before the extension, so 合同.txt becomes 合同-2.txt and keeps its type.
  EXPECT_EQ(run.results[0].FileName, "合同-2.txt");
  EXPECT_EQ(Read(raw_ + "/合同.txt"), "另一位写入者的文件");
  EXPECT_EQ(Read(raw_ + "/合同-2.txt"), "买卖合同");
  // The derived files must follow the new name. One left under the old name would appear to
  // describe the other writer's file.
  EXPECT_FALSE(fs::exists(parsed_ + "/合同.txt.md"));
  EXPECT_TRUE(fs::exists(parsed_ + "/合同-2.txt.md"));
  EXPECT_TRUE(Names(Staging()).empty());
}

}  // namespace
}  // namespace vusk::desktop::materialstest
