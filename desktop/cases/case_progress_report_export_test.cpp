// The progress report export through a real App: its bound method, the save dialog scripted,
// the file checked by the tools a reader would use (unzip, pdftotext, sha256sum).
#include "desktop/cases/case_progress_report_export.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_delivery_test_support.h"
#include "desktop/shell/app_test_support.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using testing::RunTool;

// A request that passes every rule, so a test can change one field and know which rule caused the
// refusal. The body doesn't contain the title's words.
CaseProgressReportExportRequest Request(std::string root, std::string format = "docx") {
  return {.workspaceRoot = std::move(root),
          .markdown = "一、本阶段工作\n\n本所已向法院提交证据目录，并与对方当事人沟通和解方案。\n\n律师：张三\n",
          .format = std::move(format),
          .lawFirm = "华东律师事务所",
          .lawyer = "张三",
          .title = "案件阶段工作报告"};
}

// Counts chunks, not bytes: 160 repeats of one Chinese character make 480 bytes, which shows that
// the limits count characters.
std::string Repeat(std::string_view chunk, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += chunk;
  return out;
}

// Nearly every case breaks a single rule, and the expected message names it. The valid cases fix
// the edges: a padded upper-case format, tabs and line breaks in the body, and a firm name of
// exactly 160 characters, next to the 161 that fails.
TEST(CaseProgressReportRequest, ValidationRulesInOrder) {
  // Each call starts from a fresh request, so one case's change can't leak into the next.
  auto with = [](auto change) {
    CaseProgressReportExportRequest r = Request("/cases/a");
    change(r);
    return r;
  };
  using R = CaseProgressReportExportRequest;
  // Some inputs are less plain than they look. U+3000 is a full-width space, so that lawyer is
  // trimmed to nothing and reported as empty. The byte FF isn't valid UTF-8 and is reported as a
  // control character.
  struct Case {
    R request;
    std::string want;  // empty: valid
  } cases[] = {
      {with([](R& r) { r.format = " PDF "; }), ""},
      {with([](R& r) { r.markdown = "正文\t制表\r\n下一行"; }), ""},
      {with([](R& r) { r.lawFirm = Repeat("所", 160); }), ""},
      {with([](R& r) { r.workspaceRoot = "  "; }), "当前案件身份不可用，不能归档阶段报告活动"},
      {with([](R& r) { r.workspaceRoot = "/cases/\x01"; }), "当前案件身份不可用，不能归档阶段报告活动"},
      {with([](R& r) { r.format = "doc"; }), "阶段报告仅支持导出 DOCX 或 PDF"},
      {with([](R& r) { r.lawyer = "\u3000"; }), "经办律师不能为空"},
      {with([](R& r) { r.lawFirm = "律\u0085所"; }), "律师事务所包含不允许的控制字符"},
      {with([](R& r) { r.title = "标题\xff"; }), "报告标题包含不允许的控制字符"},
      {with([](R& r) { r.lawFirm = Repeat("所", 161); }), "律师事务所名称过长"},
      {with([](R& r) { r.lawyer = Repeat("张", 81); }), "经办律师姓名过长"},
      {with([](R& r) { r.title = Repeat("题", 101); }), "报告标题过长"},
      {with([](R& r) { r.markdown = " \n "; }), "报告正文不能为空"},
      {with([](R& r) { r.markdown = Repeat("字", 200001); }), "报告正文过长"},
      {with([](R& r) { r.markdown = "正文\f分页"; }), "报告正文包含不允许的控制字符"},
      {with([](R& r) { r.markdown = "由 vUsK 生成"; }), "客户阶段报告不得包含产品品牌字样"},
      {with([](R& r) { r.lawFirm = "VUSK 律所"; }), "客户阶段报告不得包含产品品牌字样"},
      {with([](R& r) { r.lawyer = "vusk"; }), "客户阶段报告不得包含产品品牌字样"},
      {with([](R& r) { r.title = "Vusk 报告"; }), "客户阶段报告不得包含产品品牌字样"},
  };
  for (const Case& c : cases) {
    auto got = validateCaseProgressReportExportRequest(c.request);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // The table checks only success or message; this confirms that the returned copy carries the
  // normalised format.
  EXPECT_EQ(validateCaseProgressReportExportRequest(with([](R& r) { r.format = " PDF "; }))->format, "pdf");
}

// The dialog the page's save opens, blocking until the test lets it answer.
class HeldDialogs : public ScriptedDialogs {
 public:
  // The first promise tells the test that the export has reached the dialog and so holds the
  // delivery lock; the second keeps it there. A promise can be fulfilled once, so one object
  // serves one dialog.
  Result<std::string> ChooseSaveFile(const FileDialogOptions& options) override {
    opened.set_value();
    release.get_future().wait();
    return ScriptedDialogs::ChooseSaveFile(options);
  }
  std::promise<void> opened, release;
};

class CaseProgressReportExportTest : public AppFixture {
 protected:
  // Calls the account fixture's setup directly and starts the App itself, because the recording
  // hook must be in the options before the App starts.
  void SetUp() override {
    AccountFixture::SetUp();
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    // Keeps a copy of the event and of the root it came with, for the tests to inspect.
    options.caseReports.appendCaseActivity = [this](const ownedProjectAccess& access, const CaseActivityEventDraft& event) -> Status {
      recorded_root_ = access.Root;
      events_.push_back(event);
      if (!record_error_.empty()) return Error::New(record_error_);
      // Recorded where the App records it without this hook: the case's activity store.
      return appendOwnedCaseActivityEvent(app_->account().session, access, event.kind, event.action, event.entityId,
                                          event.title, event.detail);
    };
    StartApp(std::move(options));
    // Without a window context each export would return as canceled before reaching the dialog.
    app_->account().SetWindowContext(Context::Background());
    app_->setDialogs(&dialogs_);
    ASSERT_TRUE(AppSignIn("good").ok());
    root_ = Owned("cases/张三诉李四");
    out_ = MakeFolder("exports");
  }
  // The App holds a pointer to this fixture's dialogs, so it is cleared before the App is taken
  // down. The App may be missing if the setup stopped early.
  void TearDown() override {
    if (app_) app_->setDialogs(nullptr);
    AppFixture::TearDown();
  }

  // Goes through the bound method with the JSON a page would send, so the key names and the
  // conversion both ways are tested too.
  Result<json::Value> Export(const CaseProgressReportExportRequest& r) {
    return AppCall("ExportCaseProgressReport", json::Value::array({json::Value{{"workspaceRoot", r.workspaceRoot},
                                                                               {"markdown", r.markdown},
                                                                               {"format", r.format},
                                                                               {"lawFirm", r.lawFirm},
                                                                               {"lawyer", r.lawyer},
                                                                               {"title", r.title}}}));
  }
  bool FontsInstalled() { return legalDeliveryFonts().ok(); }

  ScriptedDialogs dialogs_;
  std::string root_, out_, recorded_root_, record_error_;
  std::vector<CaseActivityEventDraft> events_;
};

// One export per format, followed from the dialog to the timeline. The first name has no extension
// and gains ".docx"; the second keeps its upper-case ".PDF", while the format in the result comes
// back as "pdf".
TEST_F(CaseProgressReportExportTest, BothFormatsAreWrittenDigestedAndRecorded) {
  if (!FontsInstalled()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  struct Case {
    std::string format, chosen, file, filter;
  } cases[] = {
      {"docx", out_ + "/报告", out_ + "/报告.docx", "Word 文档 (*.docx)"},
      {"PDF", out_ + "/报告.PDF", out_ + "/报告.PDF", "PDF (*.pdf)"},
  };
  for (const Case& c : cases) {
    // Emptied for each format, so a count of one below means this export recorded exactly one
    // event.
    events_.clear();
    dialogs_.Answer(c.chosen);
    auto result = Export(Request(root_, c.format));
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_EQ((*result)["canceled"], false);
    EXPECT_EQ((*result)["path"], c.file);
    // On success the key is missing altogether, not present with an empty text.
    EXPECT_FALSE(result->contains("activityWarning")) << result->dump();
    const std::string format = (*result)["format"].get<std::string>();
    EXPECT_EQ(format, c.format == "PDF" ? "pdf" : "docx");
    EXPECT_EQ((*result)["bytes"].get<int64_t>(), static_cast<int64_t>(fs::file_size(c.file)));

    const std::string digest = (*result)["snapshotSha256"].get<std::string>();
    // The tool prints 64 hex digits before the file name, so this compares the reported digest
    // with one computed separately from the file on disk.
    EXPECT_EQ(RunTool({"sha256sum", c.file}, out_).out.substr(0, 64), digest);
    struct stat st {};
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    // The mask keeps the permission bits alone: the report may be read and written by its owner
    // and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A DOCX is a zip archive with its text in word/document.xml; the dash makes pdftotext print
    // to standard output.
    const std::string text = format == "docx" ? RunTool({"unzip", "-p", c.file, "word/document.xml"}, out_).out
                                              : RunTool({"pdftotext", c.file, "-"}, out_).out;
    // The body sent doesn't hold these words, so finding them shows that the title reached the
    // page.
    EXPECT_NE(text.find("案件阶段工作报告"), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find("本所已向法院提交证据目录"), std::string::npos);

    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, "report");
    EXPECT_EQ(events_[0].action, "exported");
    EXPECT_EQ(events_[0].entityId, digest);
    EXPECT_EQ(events_[0].title, "案件阶段工作报告已导出");
    EXPECT_EQ(events_[0].detail, (format == "docx" ? "DOCX" : "PDF") + std::string(" · 快照 ") + digest.substr(0, 12));
    EXPECT_EQ(recorded_root_, root_);
    // The case's timeline shows the export.
    auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
    ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
    bool shown = false;
    for (const json::Value& r : (*timeline)["records"]) {
      // Read with a default, as a record of another kind may have no such key.
      shown = shown || (r["kind"] == "report" && r["action"] == "exported" && r.value("entityId", "") == digest &&
                        r["title"] == "案件阶段工作报告已导出");
    }
    EXPECT_TRUE(shown) << timeline->dump();
    const auto asked = dialogs_.asked();
    // The last request made is this export's. Its filter is lower-case even for "PDF", since it is
    // built from the validated format.
    EXPECT_EQ(asked.back().title, "导出案件阶段工作报告");
    EXPECT_EQ(asked.back().filter, c.filter);
  }
}

// The refusals come from different stages: the brand from validation, the unknown folder from the
// ownership check, the placeholder from parsing, and the wrong extension after the dialog has
// answered.
TEST_F(CaseProgressReportExportTest, RefusalsWriteAndRecordNothing) {
  struct Case {
    std::string name;
    CaseProgressReportExportRequest request;
    std::string answer;
    std::string want;
  } cases[] = {
      {"brand", [&] { auto r = Request(root_); r.markdown += "\n本报告由 VuSk 辅助生成。"; return r; }(), "",
       "客户阶段报告不得包含产品品牌字样"},
      {"not owned", Request(MakeFolder("stranger")), "", "本机案件当前不可用"},
      {"wrong extension", Request(root_), out_ + "/a.pdf", "保存文件必须使用 .docx 扩展名"},
      {"placeholder", [&] { auto r = Request(root_); r.markdown += "\n[cache hygiene: turns omitted]"; return r; }(),
       "", "文书包含被省略的历史占位提示，请先取得完整正文再导出"},
  };
  for (const Case& c : cases) {
    if (!c.answer.empty()) dialogs_.Answer(c.answer);  // only a refusal after the dialog reaches it
    auto result = Export(c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    // Looks for the message within the text, so an error that gains a prefix on its way up still
    // matches.
    EXPECT_NE(result.error().Text().find(c.want), std::string::npos) << c.name << ": " << result.error().Text();
  }
  // Checked once after all the cases, so a file or event left by any of them fails the test.
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(events_.empty());

  // Cancelling the dialog, or an App without its window, writes nothing and says so.
  auto canceled = Export(Request(root_));
  ASSERT_TRUE(canceled.ok()) << canceled.error().Text();
  // Comparing the whole text shows that a canceled reply carries no path, size or digest.
  EXPECT_EQ(canceled->dump(), R"({"canceled":true})");
  // The window context stays set, so this takes the branch for missing dialogs, after the delivery
  // lock has been acquired.
  app_->setDialogs(nullptr);
  auto windowless = Export(Request(root_));
  ASSERT_TRUE(windowless.ok());
  EXPECT_EQ((*windowless)["canceled"], true);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_TRUE(events_.empty());
}

// Runs twice, once with each kind of export holding the dialog, and tries both kinds against it
// each time.
TEST_F(CaseProgressReportExportTest, ASecondExportWhileTheDialogIsOpenIsRefused) {
  // The report and the answer export share one delivery: whichever holds the dialog, both others wait.
  const std::function<Result<json::Value>()> report = [&] { return Export(Request(root_)); };
  const std::function<Result<json::Value>()> answer = [&] {
    return AppCall("ExportLegalDocument", json::Value::array({"答辩状\n\n正文", "docx"}));
  };
  for (const auto& opener : {report, answer}) {
    HeldDialogs held;
    app_->setDialogs(&held);
    // An empty answer ends the held export as canceled, so no file is written and no fonts are
    // needed.
    held.Answer("");
    // Needs a thread of its own because it blocks in the dialog; a deferred launch wouldn't start
    // until its result was asked for.
    auto first = std::async(std::launch::async, opener);
    // Waiting for the dialog makes the order certain: the first export holds the lock before the
    // others try for it.
    ASSERT_EQ(held.opened.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Both run on the test's own thread while the dialog is still held, so they must be refused at
    // once. An export that waited for the lock would hang here.
    auto second = report();
    auto third = answer();
    // Released before the assertions: a failed one returns from the test, and the future's
    // destructor would then wait for a thread still blocked in the dialog.
    held.release.set_value();
    for (const auto* refused : {&second, &third}) {
      ASSERT_FALSE(refused->ok());
      EXPECT_EQ(refused->error().Text(), "已有文书正在导出，请完成当前保存窗口后再试");
    }
    auto done = first.get();
    ASSERT_TRUE(done.ok()) << done.error().Text();
    EXPECT_EQ((*done)["canceled"], true);
    // The held dialogs end with this round, so the App is pointed back at the fixture's before
    // they are destroyed.
    app_->setDialogs(&dialogs_);
  }
}

// Calls the export step directly, with a short text in place of the built document and the real
// file writer, so authorisation and recording can fail at chosen moments.
TEST_F(CaseProgressReportExportTest, TheFileStandsWhenItsRecordFails) {
  CaseProgressReportExportOptions options;
  options.buildPayload = [](const LegalDocument& doc, const CaseProgressReportExportRequest&) -> Result<std::string> {
    return "bytes of " + doc.title;
  };
  // Parsed without the report's own step, so the document keeps the title "报告" and not the
  // request's longer one. That is why the files below read "bytes of 报告".
  const LegalDocument doc = *parseLegalDocument("报告\n\n正文");
  const CaseProgressReportExportRequest request = *validateCaseProgressReportExportRequest(Request(root_));
  // Counts the authorisation calls: the first comes before the write, the second after it, the
  // third after the record. Failing from the second skips the record; failing from the third lets
  // the record be tried, and its failure is then covered by the later warning.
  int authorizations = 0;
  struct Case {
    std::string name;
    std::function<Status()> authorize;
    std::function<Status(const CaseActivityEventDraft&)> record;
    std::string warning;
  } cases[] = {
      {"recorded", [] { return Ok(); }, [](const CaseActivityEventDraft&) { return Ok(); }, ""},
      {"store full", [] { return Ok(); }, [](const CaseActivityEventDraft&) { return Status(Error::New("full")); },
       kCaseReportActivityFailedWarning},
      {"no store", [] { return Ok(); }, nullptr, kCaseReportActivityFailedWarning},
      {"signed out after the write", [&] { return ++authorizations >= 2 ? Status(Error::New("gone")) : Ok(); },
       [](const CaseActivityEventDraft&) { return Ok(); }, kCaseReportActivityUnauthorizedWarning},
      {"signed out after the record", [&] { return ++authorizations >= 3 ? Status(Error::New("gone")) : Ok(); },
       [](const CaseActivityEventDraft&) { return Status(Error::New("full")); }, kCaseReportActivityUnconfirmedWarning},
  };
  for (const Case& c : cases) {
    // Two cases share the counter, so each must start from zero for its threshold to mean the same
    // call.
    authorizations = 0;
    const std::string path = out_ + "/" + c.name + ".docx";
    auto result = exportCaseProgressReportToPathWithActivity(root_, path, doc, request, c.authorize, c.record, options);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->activityWarning, c.warning) << c.name;
    // The file is complete in every case, whichever warning comes with it.
    EXPECT_EQ(testing::RunTool({"cat", path}, out_).out, "bytes of 报告") << c.name;
  }

  // Refused before the write: nothing is left at the target, and a write failure is returned.
  auto refused = exportCaseProgressReportToPathWithActivity(
      root_, out_ + "/refused.docx", doc, request, [] { return Status(Error::New("本机案件当前不可用")); }, nullptr, options);
  ASSERT_FALSE(refused.ok());
  // The refusal comes after the build but before the write, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(out_ + "/refused.docx"));
  // A folder already at the target path makes the write itself fail, and that is returned as an
  // error, not as a warning.
  fs::create_directory(out_ + "/folder.docx");
  auto unwritable = exportCaseProgressReportToPathWithActivity(root_, out_ + "/folder.docx", doc, request,
                                                               [] { return Ok(); }, nullptr, options);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_TRUE(unwritable.error().Text().starts_with("保存交付文件: ")) << unwritable.error().Text();
}

}  // namespace
}  // namespace vusk::desktop
