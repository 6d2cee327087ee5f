// The case activity timeline through a real App: a case created at a granted folder, its sources
// written as their writers leave them, and GetCaseActivityTimeline as the page calls it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_domain.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/format.h"
#include "tests/support/tmux.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Tests the timeline end to end and the text rules on their own. The helpers build source files as
// JSON, the fixture starts an App with a fixed clock and injected materials and task events, signs
// in and creates a case, and the tests then write into that case folder and read the timeline
// back. They cover an empty case, a merge of seven sources, one damaged source at a time, the
// record and store limits, and what an append accepts. The clock is a global that the fixture must
// restore.
constexpr char kNow[] = "2026-12-20T10:00:00.5Z";

// Repeats one character to get a value with the length of a hash or id; it is not the digest of
// anything.
std::string Hex(char c, size_t n) { return std::string(n, c); }

// Creates missing parent folders and replaces an existing file, so a test can write a source
// without preparing its directory.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What a shell pipeline printed, without its final line feed.
std::string Shell(const std::string& cmd) {
  std::string out = testing::ShellOutput(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// With `unselected`, the findings a partial apply left out (the audit detected one more than applied).
std::string Audit(const std::string& source, int64_t applied, const json::Value& counts,
                  const json::Value& unselected = nullptr) {
  // The detected count is one above the applied count, so exactly one unselected finding balances
  // it. The type counts are taken as given and not summed, which lets a row pass counts that
  // disagree with the total.
  json::Value v = json::Value{{"version", 1},
                     {"policy", "external_client"},
                     {"sourceDocument", source},
                     {"sourceSha256", Hex('a', 64)},
                     {"outputFile", "redacted-" + source},
                     {"outputSha256", Hex('b', 64)},
                     {"createdAt", "2026-12-03T08:00:00Z"},
                     {"detectedCount", applied + 1},
                     {"appliedCount", applied},
                     {"appliedTypeCounts", counts}};
  if (!unselected.is_null()) v["unselectedFindings"] = unselected;
  return v.dump();
}

json::Value Unselected(const std::string& type) { return {{"id", type + "-" + Hex('c', 12)}, {"type", type}}; }

json::Value Failure(const std::string& id, const std::string& file, const std::string& time) {
  return {{"id", id}, {"fileName", file}, {"status", "failed"}, {"errorCode", "ocr_failed"},
          {"error", "无法识别"}, {"lastTriedAt", time}};
}

// Each call uses the same deadline id, the one ScheduleEvent names, so the states built here are
// successive versions of one deadline. A completed one also gets completedAt, equal to its update
// time.
json::Value Deadline(const std::string& status, const std::string& updated) {
  json::Value d = {{"id", "deadline-" + Hex('c', 32)}, {"title", "举证期限"}, {"kind", "evidence"},
                   {"dueAt", "2027-01-10T02:00:00Z"}, {"timeZone", "Asia/Shanghai"}, {"status", status},
                   {"verificationStatus", "unverified"}, {"reminderMinutes", {60, 1440}},
                   {"acknowledgedReminderMinutes", json::Value::array()}, {"createdAt", "2026-12-04T08:00:00Z"},
                   {"updatedAt", updated}};
  if (status == "completed") d["completedAt"] = updated;
  return d;
}

// A schedule event hashed as the schedule's writer hashes it: the compact JSON of its fields in
// their order, digested by the system's own tools.
json::Value ScheduleEvent(uint64_t seq, const std::string& action, const json::Value* before, const json::Value* after,
                          const std::string& prev) {
  std::string digits = std::to_string(seq);
  // The sequence is padded to 20 digits, so 1 becomes nineteen zeros and a 1. The day is 4 plus
  // the sequence behind a literal zero, so 0 gives 4 December, 1 gives 5 December, and a sequence
  // above 5 would not form a date.
  json::Value e = {{"id", "schedule-event-" + std::string(20 - digits.size(), '0') + digits},
                   {"seq", seq},
                   {"time", "2026-12-0" + std::to_string(4 + seq) + "T08:00:00Z"},
                   {"action", action},
                   {"deadlineId", "deadline-" + Hex('c', 32)}};
  if (before) e["before"] = *before;
  if (after) e["after"] = *after;
  // The first event of a chain has no predecessor and carries no prevSha256 key at all, rather
  // than an empty one.
  if (!prev.empty()) e["prevSha256"] = prev;
  // One file per test process: ctest runs the tests of this binary side by side.
  const std::string file = ::testing::TempDir() + "/schedule-event-" + std::to_string(::getpid()) + ".json";
  Write(file, e.dump());
  // The digest is added last because it covers the event without its own sha256 field. jq's -j
  // prints no final line feed, which would otherwise be hashed too, and cut drops the file name
  // column of sha256sum.
  e["sha256"] = Shell("jq -cj . '" + file + "' | sha256sum | cut -c1-64");
  return e;
}

// A spec whose validators accept everything, so a test can store records that the reader under
// test has to refuse.
domainstore::Spec Accepting(const std::string& name, std::initializer_list<const char*> tables) {
  domainstore::Spec spec{.Name = name, .Version = 1};
  for (const char* t : tables) spec.Tables[t] = [](const std::string&, std::string_view) { return Ok(); };
  return spec;
}

// One signed-in App with one case per test. The injected readers look at the fixture's fields
// whenever they are called, so a test can change its materials, task events or task error after
// the App has started.
class CaseTimelineAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    saved_clock_ = caseActivityNow;
    // Replaced before the App starts; local events and the timeline's generatedAt then carry
    // exactly kNow.
    caseActivityNow = [] { return *ParseRFC3339(kNow); };
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    // Stands in for the folder dialog and picks the parent folder, so the grant requested below
    // covers the place where the case is created.
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    options.cases.listCompletedCaseMaterials = [this](const std::string&) -> Result<completedCaseMaterials> {
      return materials_;
    };
    options.cases.readCaseTaskEvents = [this](const std::string&) -> Result<std::vector<json::Value>> {
      // A set error wins over the events, which is how a row imitates a task log its reader
      // refuses.
      if (!task_error_.empty()) return Error::New(task_error_);
      return task_events_;
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    auto grant = AppCall("PickCaseParentFolderGrant");
    ASSERT_TRUE(grant.ok()) << grant.error().Text();
    // The grant id from the previous call is what permits creating the case at this folder; the
    // case name then becomes the folder name under parent_.
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({"张三诉李四", (*grant)["grantId"]}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    root_ = parent_ + "/张三诉李四";
    data_ = root_ + "/案件材料/领域数据";
  }
  void TearDown() override {
    // The clock is a global shared by the tests of this process, so a fixture that did not put it
    // back would leave its fixed time to the next test.
    caseActivityNow = saved_clock_;
    AppFixture::TearDown();
  }

  Result<json::Value> Timeline() { return AppCall("GetCaseActivityTimeline", json::Value::array({root_})); }
  // Records a failed call as a test failure and returns an empty object in its place.
  json::Value MustTimeline() {
    auto tl = Timeline();
    EXPECT_TRUE(tl.ok()) << tl.error().Text();
    return tl.ok() ? *tl : json::Value::object();
  }
  Status AppendOwned(const std::string& kind, const std::string& action, const std::string& entity,
                     const std::string& title, const std::string& detail) {
    // Takes a fresh access for the current session on each call, unlike the account switch test,
    // which keeps an old one on purpose.
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(app_->account().session, root_));
    return appendOwnedCaseActivityEvent(app_->account().session, access, kind, action, entity, title, detail);
  }
  Status Governance(const std::string& key, const std::string& time, const std::string& action) {
    // The scope is fixed, so the key alone decides the event id, and there is no authorisation
    // callback to refuse the append.
    return appendCollaborationGovernanceActivityRef(root_, "scope-1", key, time, action, nullptr);
  }
  // "source=reason" for each unavailable source, in order.
  static std::vector<std::string> Unavailable(const json::Value& tl) {
    std::vector<std::string> out;
    for (const json::Value& u : tl["unavailableSources"]) out.push_back(u["source"].get<std::string>() + "=" + u["reasonCode"].get<std::string>());
    return out;
  }
  // The result points into tl, which must outlive it, and is null when no record has the id.
  static const json::Value* Find(const json::Value& tl, const std::string& id) {
    for (const json::Value& r : tl["records"]) {
      if (r["id"] == id) return &r;
    }
    return nullptr;
  }
  // Stores the events and the deadline in one batch, without checking that they agree. A
  // consistent store needs the deadline as the last event left it; the rows on broken chains pass
  // something else.
  void WriteSchedule(const std::vector<json::Value>& events, const json::Value& deadline) {
    auto store = domainstore::Open(data_ + "/legal-workflow.json",
                                   Accepting("legal_workflow", {"deadlines", "schedule_events", "workflow_runs"}));
    ASSERT_TRUE(store.ok()) << store.error().Text();
    std::vector<domainstore::Mutation> batch;
    for (const json::Value& e : events) batch.push_back(domainstore::Mutation::Put("schedule_events", e["id"], e));
    batch.push_back(domainstore::Mutation::Put("deadlines", deadline["id"], deadline));
    ASSERT_TRUE(store->Apply(batch).ok());
  }

  std::function<caseActivityTime()> saved_clock_;
  completedCaseMaterials materials_;
  std::vector<json::Value> task_events_;
  std::string task_error_, parent_, root_, data_;
};

// The order in which coverage lists the sources; the tests index into it, for example 1 for tasks,
// 4 for local activity and 5 for governance.
const std::vector<std::string> kSources = {"case_domain",      "case_tasks",     "legal_schedule",
                                           "redaction_audits", "local_activity", "collaboration_governance",
                                           "material_failure_queue"};

// A source whose file does not exist yet counts as covered, not as unavailable, and reading must
// not create that file.
TEST_F(CaseTimelineAppTest, ANewCaseHasEverySourceCoveredAndNothingToShow) {
  const json::Value tl = MustTimeline();
  ASSERT_EQ(tl["coverage"].size(), kSources.size());
  for (size_t i = 0; i < kSources.size(); ++i) {
    EXPECT_EQ(tl["coverage"][i]["source"], kSources[i]);
    EXPECT_EQ(tl["coverage"][i]["status"], "covered");
    EXPECT_EQ(tl["coverage"][i]["reasonCode"], "ok");
  }
  EXPECT_TRUE(tl["records"].is_array());
  EXPECT_TRUE(tl["unavailableSources"].is_array() && tl["unavailableSources"].empty());
  EXPECT_EQ(tl["truncated"], false);
  // The key is absent when nothing was dropped, rather than present with a zero.
  EXPECT_FALSE(tl.contains("omittedCount"));
  EXPECT_EQ(tl["generatedAt"], kNow);
  // Reading created nothing.
  EXPECT_FALSE(fs::exists(data_ + "/case-activity.json"));
  EXPECT_FALSE(fs::exists(data_ + "/legal-workflow.json"));
  // Another account's folder is not read at all.
  EXPECT_EQ(AppCall("GetCaseActivityTimeline", json::Value::array({MakeFolder("not-owned")})).error().Text(),
            "本机案件当前不可用");
}

TEST_F(CaseTimelineAppTest, AllSevenSourcesAreMergedNewestFirst) {
  // The domain record, rebuilt from one completed material.
  completedCaseMaterial m;
  m.FileName = "合同";
  m.RawPath = root_ + "/案件材料/原始材料/合同.pdf";
  m.MarkdownPath = root_ + "/案件材料/解析结果/合同.md";
  m.SemanticPath = root_ + "/案件材料/解析结果/合同.semantic.json";
  m.SemanticSHA256 = Hex('d', 64);
  // The document's name is an absolute path on purpose; its record below must show the fallback
  // label instead.
  m.Semantic = {.documentId = "doc-a", .fileName = "/Users/a/合同.pdf", .documentType = "contract"};
  m.Report = {.processedAt = "2026-12-01T08:00:00Z"};
  materials_.completed = {m};
  // Asking for the snapshot makes the App build the domain record from materials_; it has to
  // happen before the timeline is read.
  ASSERT_TRUE(AppCall("GetCaseDomainSnapshot", json::Value::array({root_})).ok());
  // Task events through the task store's reader.
  Write(data_ + "/case-tasks.json", "{}");
  // The three events cover the cases of the status line: no earlier status, a changed status, and
  // a changed title with the status left alone.
  task_events_ = {
      {{"id", "task-event-00000000000000000000"}, {"seq", 0}, {"time", "2026-12-02T08:00:00Z"}, {"action", "create"},
       {"taskId", "task-1"}, {"after", {{"title", "起草起诉状"}, {"status", "pending"}}}},
      {{"id", "task-event-00000000000000000001"}, {"seq", 1}, {"time", "2026-12-02T09:00:00Z"}, {"action", "status"},
       {"taskId", "task-1"}, {"before", {{"title", "起草起诉状"}, {"status", "pending"}}},
       {"after", {{"title", "起草起诉状"}, {"status", "in_progress"}}}},
      {{"id", "task-event-00000000000000000002"}, {"seq", 2}, {"time", "2026-12-02T10:00:00Z"}, {"action", "update"},
       {"taskId", "task-1"}, {"before", {{"title", "起草起诉状"}, {"status", "in_progress"}}},
       {"after", {{"title", "起草起诉状（修订）"}, {"status", "in_progress"}}}},
  };
  // A deadline created, then completed.
  const json::Value pending = Deadline("pending", "2026-12-04T08:00:00Z");
  const json::Value done = Deadline("completed", "2026-12-05T08:00:00Z");
  const json::Value created = ScheduleEvent(0, "create", nullptr, &pending, "");
  // Chained to the first event by its hash, and its before state is exactly what that event left
  // behind.
  const json::Value changed = ScheduleEvent(1, "update", &pending, &done, created["sha256"]);
  // The stored deadline is the completed one, matching the state the replay of both events ends
  // in.
  WriteSchedule({created, changed}, done);
  // A redacted copy.
  Write(root_ + "/案件材料/脱敏副本/合同.redaction.json",
        Audit("合同.md", 3, {{"person_name", 2}, {"phone_number", 1}, {"email", 0}},
              json::Value::array({Unselected("case_number")})));
  // A progress report export, as the export records it, and a governance change.
  ASSERT_TRUE(AppendOwned("report", "exported", Hex('e', 64), "阶段报告已导出", "DOCX").ok());
  // Given without a zone and with a space, the form that is normalised to UTC; the record is
  // checked for 10:00:00Z below.
  ASSERT_TRUE(Governance("op-1:member_added", "2026-12-06 10:00:00", "member_added").ok());
  // Two materials whose import still fails.
  Write(root_ + "/案件材料/解析结果/.import-failures.json",
        json::Value::array({Failure(Hex('1', 16), "扫描件.pdf", "2026-12-07T08:00:00Z"),
                            Failure(Hex('2', 16), "照片.jpg", "2026-12-07T08:00:00Z")})
            .dump(2));

  const json::Value tl = MustTimeline();
  EXPECT_EQ(Unavailable(tl), std::vector<std::string>{});
  // In the order of kSources: matter and document, three task events, two schedule events, one
  // audit, one export, one governance change and two failures, twelve in all.
  const std::vector<int64_t> counts = {2, 3, 2, 1, 1, 1, 2};
  for (size_t i = 0; i < kSources.size(); ++i) {
    EXPECT_EQ(tl["coverage"][i]["source"], kSources[i]);
    EXPECT_EQ(tl["coverage"][i]["status"], "covered") << kSources[i];
    EXPECT_EQ(tl["coverage"][i]["recordCount"], counts[i]) << kSources[i];
  }
  std::vector<std::string> ids;
  for (const json::Value& r : tl["records"]) ids.push_back(r["id"]);
  ASSERT_EQ(ids.size(), 12u);
  // The matter was made by the rebuild just now, the export at the timeline's clock.
  EXPECT_EQ(ids[0], "case-domain:matter:created");
  // The id ends in random digits, so just its prefix can be compared.
  EXPECT_EQ(ids[1].rfind("local-activity:activity-event-", 0), 0u);
  EXPECT_EQ(ids[4].rfind("collaboration-governance:activity-event-", 0), 0u);
  // The dates run back from 7 December for the failures to 1 December for the document. The
  // governance id is a hash and is taken from the result, its prefix having been checked above.
  const std::vector<std::string> rest = {
      "material-failure:" + Hex('2', 16),  // same time: the larger sequence first
      "material-failure:" + Hex('1', 16),
      ids[4],
      "legal-schedule:schedule-event-00000000000000000001",
      "legal-schedule:schedule-event-00000000000000000000",
      "redaction-audit:合同.redaction",
      "case-task:task-event-00000000000000000002",
      "case-task:task-event-00000000000000000001",
      "case-task:task-event-00000000000000000000",
      "case-domain:document:doc-a",
  };
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()), rest);

  const json::Value& report = *Find(tl, ids[1]);
  EXPECT_EQ(report["kind"], "report");
  EXPECT_EQ(report["action"], "exported");
  EXPECT_EQ(report["title"], "阶段报告已导出");
  EXPECT_EQ(report["time"], kNow);
  const json::Value& doc = *Find(tl, "case-domain:document:doc-a");
  EXPECT_EQ(doc["detail"], "一份案件材料");  // an absolute path is never shown
  EXPECT_EQ((*Find(tl, "case-task:task-event-00000000000000000001"))["detail"], "pending → in_progress");
  // With the same status before and after, the detail names the current status instead of drawing
  // an arrow.
  EXPECT_EQ((*Find(tl, "case-task:task-event-00000000000000000002"))["detail"], "当前状态：in_progress");
  EXPECT_EQ((*Find(tl, "case-task:task-event-00000000000000000002"))["title"], "起草起诉状（修订）");
  const json::Value& deadline = *Find(tl, "legal-schedule:schedule-event-00000000000000000001");
  EXPECT_EQ(deadline["title"], "举证期限");
  EXPECT_EQ(deadline["detail"], "pending → completed");
  EXPECT_EQ(deadline["beforeStatus"], "pending");
  EXPECT_EQ(deadline["sequence"], 1);
  const json::Value& audit = *Find(tl, "redaction-audit:合同.redaction");
  // The two names and one phone number add up to the three applied; the type with a count of zero
  // is not mentioned.
  EXPECT_EQ(audit["detail"], "已应用 3 项脱敏（姓名2项、电话号码1项）");
  // The expected id is the first 16 hex digits of the SHA-256 over the source hash, a zero byte
  // and the output hash, computed here by system tools instead of the code under test.
  EXPECT_EQ(audit["entityId"], Shell("printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\0"
                                     "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb' | sha256sum | cut -c1-16"));
  const json::Value& governance = *Find(tl, ids[4]);
  EXPECT_EQ(governance["source"], "collaboration_governance");
  EXPECT_EQ(governance["time"], "2026-12-06T10:00:00Z");
  EXPECT_EQ(governance["title"], "collaboration.member_added");
  const json::Value& failure = *Find(tl, "material-failure:" + Hex('2', 16));
  EXPECT_EQ(failure["current"], true);
  // The sequence is the position in the queue, so the second failure has 1; the first has 0, which
  // is left out of the record.
  EXPECT_EQ(failure["sequence"], 1);
  EXPECT_FALSE((*Find(tl, "material-failure:" + Hex('1', 16))).contains("sequence"));
}

// Each row damages one source; only that source is reported, and the others still show.
TEST_F(CaseTimelineAppTest, ASourceThatCannotBeReadSafelyIsReportedAndTheRestStillShow) {
  const std::string copies = root_ + "/案件材料/脱敏副本", parsed = root_ + "/案件材料/解析结果";
  const std::string queue = parsed + "/.import-failures.json", activity = data_ + "/case-activity.json";
  const std::string outside = MakeFolder("outside");
  // The linked folder contains an audit file, so a reader that followed the link would find
  // something there to read.
  Write(outside + "/x.redaction.json", Audit("x.md", 0, json::Value::object()));
  const json::Value pending = Deadline("pending", "2026-12-04T08:00:00Z");
  const json::Value created = ScheduleEvent(0, "create", nullptr, &pending, "");
  const json::Value done = Deadline("completed", "2026-12-05T08:00:00Z");
  const json::Value completed = ScheduleEvent(1, "update", &pending, &done, created["sha256"]);
  // make damages the clean case, and want lists the unavailable sources with their reasons in
  // coverage order. A medium shared by several sources makes each of them unavailable.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> want;
  } cases[] = {
      {"redacted copies folder is a link", [&] { fs::remove_all(copies); fs::create_directory_symlink(outside, copies); },
       {"redaction_audits=unsafe_medium"}},
      {"redacted copies folder is a file", [&] { fs::remove_all(copies); Write(copies, "x"); },
       {"redaction_audits=unsafe_medium"}},
      {"empty audit", [&] { Write(copies + "/a.redaction.json", ""); }, {"redaction_audits=unsafe_medium"}},
      {"oversized audit",
       [&] { Write(copies + "/a.redaction.json", std::string(2097153, ' ')); }, {"redaction_audits=unsafe_medium"}},
      {"audit is a FIFO", [&] { ::mkfifo((copies + "/a.REDACTION.json").c_str(), 0600); },
       {"redaction_audits=unsafe_medium"}},
      {"audit of an unknown type",
       [&] { Write(copies + "/a.redaction.json", Audit("a.md", 1, {{"fingerprint", 1}})); },
       {"redaction_audits=json_invalid"}},
      {"audit counts that do not add up",
       [&] { Write(copies + "/a.redaction.json", Audit("a.md", 3, {{"person_name", 1}})); },
       {"redaction_audits=json_invalid"}},
      {"audit whose unselected findings do not add up",
       [&] {
         // One applied finding means two detected, so one may be left out; two are listed here.
         Write(copies + "/a.redaction.json", Audit("a.md", 1, {{"person_name", 1}},
                                                   json::Value::array({Unselected("case_number"), Unselected("email")})));
       },
       {"redaction_audits=json_invalid"}},
      {"audit leaving out a finding of an unknown type",
       [&] {
         // The number of findings adds up this time, leaving the unknown type as the reason for
         // refusal.
         Write(copies + "/a.redaction.json",
               Audit("a.md", 1, {{"person_name", 1}}, json::Value::array({Unselected("fingerprint")})));
       },
       {"redaction_audits=json_invalid"}},
      {"audit naming an absolute path",
       [&] { Write(copies + "/a.redaction.json", Audit("/home/a.md", 0, json::Value::object())); },
       {"redaction_audits=json_invalid"}},
      {"audit with invalid UTF-8",
       [&] {
         std::string text = Audit("a.md", 0, json::Value::object());
         // The bad byte goes into the finished text, so it reaches the file without passing
         // through the JSON writer.
         text.replace(text.find("a.md"), 4, "a\xff.md");
         Write(copies + "/a.redaction.json", text);
       },
       {"redaction_audits=json_invalid"}},
      {"audit with trailing data",
       [&] { Write(copies + "/a.redaction.json", Audit("a.md", 0, json::Value::object()) + "{}"); },
       {"redaction_audits=json_invalid"}},
      {"activity store is a link", [&] { fs::create_symlink("/dev/zero", activity); },
       {"local_activity=unreadable", "collaboration_governance=unreadable"}},
      {"activity store is a FIFO", [&] { ::mkfifo(activity.c_str(), 0600); },
       {"local_activity=unreadable", "collaboration_governance=unreadable"}},
      {"domain folder is a link",
       [&] {
         // The real folder is moved aside, not deleted, because the case needs it again; the
         // cleanup after the row moves it back. Every source kept in this folder is expected to be
         // unavailable.
         fs::rename(data_, root_ + "/案件材料/领域数据.moved");
         fs::create_directory_symlink(outside, data_);
       },
       {"case_domain=unsafe_medium", "case_tasks=unsafe_medium", "legal_schedule=unsafe_medium",
        "local_activity=unsafe_medium", "collaboration_governance=unsafe_medium"}},
      {"task store reader refuses a broken log",
       [&] {
         Write(data_ + "/case-tasks.json", "{}");
         task_error_ = "案件事项变更记录损坏: task event chain breaks";
       },
       {"case_tasks=unreadable"}},
      {"task store is a link", [&] { fs::create_symlink("/dev/zero", data_ + "/case-tasks.json"); },
       {"case_tasks=unreadable"}},
      {"deadline event hash edited",
       [&] {
         // The time changes while the recorded hash stays, so the digest no longer fits the event.
         json::Value bad = created;
         bad["time"] = "2026-12-04T09:00:00Z";
         WriteSchedule({bad}, pending);
       },
       {"legal_schedule=hash_chain_invalid"}},
      {"deadline event hash in upper case",
       [&] {
         // The digest has the same value but different letters; the hash has to match as
         // lower-case text.
         json::Value bad = created;
         std::string upper = bad["sha256"];
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         bad["sha256"] = upper;
         WriteSchedule({bad}, pending);
       },
       {"legal_schedule=hash_chain_invalid"}},
      {"first deadline event removed", [&] { WriteSchedule({completed}, done); }, {"legal_schedule=hash_chain_invalid"}},
      {"deadline changed without an event",
       [&] {
         // The event and its hash are intact, but replaying it yields the title 举证期限 while the
         // stored deadline says 开庭.
         json::Value edited = pending;
         edited["title"] = "开庭";
         WriteSchedule({created}, edited);
       },
       {"legal_schedule=hash_chain_invalid"}},
      {"queue record not failed",
       [&] {
         json::Value r = Failure(Hex('1', 16), "a.pdf", "2026-12-07T08:00:00Z");
         r["status"] = "pending";
         Write(queue, json::Value::array({r}).dump());
       },
       {"material_failure_queue=unreadable"}},
      {"queue of 5 MiB", [&] { Write(queue, "[" + std::string(5 << 20, ' ') + "]"); },
       {"material_failure_queue=unsafe_medium"}},
      {"queue is a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", queue); },
       {"material_failure_queue=unsafe_medium"}},
      {"queue is a FIFO", [&] { ::mkfifo(queue.c_str(), 0600); }, {"material_failure_queue=unsafe_medium"}},
      {"queue with an undeclared key",
       [&] {
         json::Value r = Failure(Hex('1', 16), "a.pdf", "2026-12-07T08:00:00Z");
         r["extra"] = 1;
         Write(queue, json::Value::array({r}).dump());
       },
       {"material_failure_queue=json_invalid"}},
      {"queue with invalid UTF-8", [&] { Write(queue, "[{\"id\":\"\xff\"}]"); }, {"material_failure_queue=json_invalid"}},
      {"queue with a path as its file name",
       [&] { Write(queue, json::Value::array({Failure(Hex('1', 16), "a/b.pdf", "2026-12-07T08:00:00Z")}).dump()); },
       {"material_failure_queue=unsafe_medium"}},
      {"queue with a repeated record",
       [&] {
         // Both entries are valid on their own; the repeated id is what makes the queue
         // unreadable.
         const json::Value r = Failure(Hex('1', 16), "a.pdf", "2026-12-07T08:00:00Z");
         Write(queue, json::Value::array({r, r}).dump());
       },
       {"material_failure_queue=unreadable"}},
      {"queue of 1001 records",
       [&] {
         json::Value list = json::Value::array();
         // These records all share one id as well, yet the expected reason differs from the
         // repeated record's, so the limit of 1000 has to be noticed before the duplicates.
         for (int i = 0; i < 1001; ++i) list.push_back(Failure(Hex('1', 16), "a.pdf", "2026-12-07T08:00:00Z"));
         Write(queue, list.dump());
       },
       {"material_failure_queue=json_invalid"}},
  };
  // The rows share one App and one case, so each must leave the folder clean, or the next row
  // would report sources it did not damage.
  for (auto& c : cases) {
    c.make();
    // A damaged source must not fail the call as a whole.
    const json::Value tl = MustTimeline();
    EXPECT_EQ(Unavailable(tl), c.want) << c.name;
    for (const json::Value& cov : tl["coverage"]) {
      // Holds in both directions: a covered source has the reason "ok", and no unavailable source
      // does.
      EXPECT_EQ(cov["status"] == "covered", cov["reasonCode"] == "ok") << c.name;
      if (cov["status"] == "unavailable") {
        EXPECT_EQ(cov["recordCount"], 0) << c.name;
      }
    }
    // Back to a clean case for the next row; the case profile in the domain folder stays.
    task_error_.clear();
    // remove_all deletes a link itself and not its target, so the outside folder survives for
    // later rows.
    for (const std::string& p : {copies, parsed}) fs::remove_all(p);
    for (const std::string& p : {copies, parsed}) fs::create_directories(p);
    // The real folder must be back before the store files are removed below; otherwise those
    // removals would go through the link into the outside folder.
    if (fs::is_symlink(data_)) {
      fs::remove(data_);
      fs::rename(root_ + "/案件材料/领域数据.moved", data_);
    }
    // Removing a file that is not there is no error, so one list serves the rows whatever they
    // created, including links and FIFOs.
    for (const char* f : {"case-activity.json", "case-tasks.json", "legal-workflow.json"}) fs::remove(data_ + "/" + f);
  }
}

TEST_F(CaseTimelineAppTest, AThousandRecordsAreShownAndTheOldestAreCounted) {
  Write(data_ + "/case-tasks.json", "{}");
  // One event more than the timeline shows, a minute apart, with sequences 0 to 1000.
  for (uint64_t i = 0; i < 1001; ++i) {
    // Two events without a usable time: they come after every timed one, larger sequence first.
    const std::string time = i == 7 ? "" : i == 8 ? "昨天" : FormatRFC3339Nano(*ParseRFC3339("2026-01-01T00:00:00Z") + std::chrono::minutes(i));
    task_events_.push_back({{"id", "task-event-" + std::to_string(100000 + i)}, {"seq", i}, {"time", time},
                            {"action", "update"}, {"taskId", "task-1"}});
  }
  const json::Value tl = MustTimeline();
  EXPECT_EQ(tl["records"].size(), 1000u);
  EXPECT_EQ(tl["truncated"], true);
  EXPECT_EQ(tl["omittedCount"], 1);
  // Coverage counts what the source returned, before the cut to 1000 records.
  EXPECT_EQ(tl["coverage"][1]["recordCount"], 1001);
  EXPECT_EQ(tl["records"][0]["sequence"], 1000);
  // 999 events have a usable time and fill positions 0 to 998, so sequence 1 is next to last among
  // them and sequence 0 comes last.
  EXPECT_EQ(tl["records"][997]["sequence"], 1);
  EXPECT_FALSE(tl["records"][998].contains("sequence"));  // 0 is left out
  EXPECT_EQ(tl["records"][998]["time"], "2026-01-01T00:00:00Z");
  // Then the untimed ones, the larger sequence first; the last of them is the one dropped.
  EXPECT_EQ(tl["records"][999]["sequence"], 8);
  // The events have neither a before nor an after state, so no task title is known and the general
  // one is shown.
  EXPECT_EQ(tl["records"][999]["title"], "案件事项发生变化");
}

// The rows run in order against one store, and the governance rows build on each other: the first
// stores the event, the second repeats it in another time format, and the third reuses its key
// with a different day.
TEST_F(CaseTimelineAppTest, LocalAndGovernanceAppendsKeepOnlySafeDistinctEvents) {
  struct Case {
    const char* name;
    std::function<Status()> append;
    std::string want;  // "" for success
  } cases[] = {
      {"empty title", [&] { return AppendOwned("report", "exported", "", "", ""); }, "案件活动记录标题不能为空"},
      {"unknown kind", [&] { return AppendOwned("collaboration_governance", "member_added", "", "t", ""); },
       "案件活动记录类型无效"},
      {"unknown action", [&] { return AppendOwned("redaction", "copied", "", "t", ""); }, "案件活动记录类型无效"},
      {"blank scope",
       [&] { return appendCollaborationGovernanceActivityRef(root_, " ", "k", "2024-03-01 10:00:00", "member_added", nullptr); },
       "协作治理活动身份或类型无效"},
      {"unreadable time", [&] { return Governance("k1", "3月1日", "member_added"); }, "协作治理活动时间无效"},
      {"action outside the governance list", [&] { return Governance("k2", "2024-03-01 10:00:00", "member_banned"); },
       "案件活动记录身份、类型或时间无效"},
      {"refused by its authorisation",
       [&] {
         // Every other argument is acceptable, so the refusal and its text come from the callback
         // alone.
         return appendCollaborationGovernanceActivityRef(root_, "s", "k3", "2024-03-01 10:00:00", "member_added",
                                                         [] { return Error::New("本机案件当前不可用"); });
       },
       "本机案件当前不可用"},
      {"folder not registered",
       [&] { return appendCaseActivityEventAuthorized(MakeFolder("loose"), "report", "exported", "", "t", "", nullptr); },
       "案件目录未在项目列表中登记"},
      {"line break in the title", [&] { return AppendOwned("redaction", "enabled", "settings", "第一行\n第二行", ""); }, ""},
      {"long title and a path as detail",
       [&] { return AppendOwned("redaction", "disabled", "settings", std::string(250, 'x'), "见 C:\\cases\\a.pdf"); }, ""},
      {"governance once", [&] { return Governance("op-9:member_added", "2024-03-01T18:00:00+08:00", "member_added"); }, ""},
      {"governance repeated", [&] { return Governance("op-9:member_added", "2024-03-01 10:00:00", "member_added"); }, ""},
      {"governance key reused with another time",
       [&] { return Governance("op-9:member_added", "2024-03-02 10:00:00", "member_added"); },
       "协作治理活动幂等标识已对应不同内容"},
  };
  for (auto& c : cases) {
    const Status got = c.append();
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want) << c.name;
  }
  const json::Value tl = MustTimeline();
  std::vector<std::string> titles, details, times;
  for (const json::Value& r : tl["records"]) {
    // Records of the case itself are skipped, leaving the events this test appended.
    if (r["kind"] == "case") continue;
    titles.push_back(r["title"]);
    details.push_back(r.value("detail", ""));
    times.push_back(r["time"]);
  }
  // Newest first: the two local events at the clock's now, then the one governance event.
  ASSERT_EQ(titles.size(), 3u) << tl.dump(1);
  // Both events carry the same time and random ids, so their order is not fixed and they are
  // compared as a set. The title with a line break became the fallback, and the 250 characters
  // were cut to 197 plus the ellipsis.
  EXPECT_EQ(std::set<std::string>(titles.begin(), titles.begin() + 2),
            (std::set<std::string>{"案件活动", std::string(197, 'x') + "…"}));
  // The detail containing a drive path was dropped altogether, not shortened or masked.
  EXPECT_EQ(details[0] + details[1], "");
  EXPECT_EQ(titles[2], "collaboration.member_added");
  // 18:00 at +08:00 is 10:00 UTC, the same instant the repeated call gave without a zone.
  EXPECT_EQ(times[2], "2024-03-01T10:00:00Z");
  // Read and write for the owner and nothing for anyone else, the mode set after each write.
  EXPECT_EQ(fs::status(data_ + "/case-activity.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An access taken before the lawyer switched account writes nothing, and the case is not shown.
  auto access = requireOwnedProject(app_->account().session, root_);
  ASSERT_TRUE(access.ok());
  const auto stored = fs::last_write_time(data_ + "/case-activity.json");
  ASSERT_TRUE(AppSignIn("other").ok());
  // Combines the new session with the access of the previous account; the ownership check on
  // append is what refuses it.
  const Status late = appendOwnedCaseActivityEvent(app_->account().session, *access, "report", "exported", "", "t", "");
  EXPECT_EQ(late.ok() ? "ok" : late.error().Text(), "本机案件当前不可用");
  // An unchanged write time shows that the refusal came before the store was touched.
  EXPECT_EQ(fs::last_write_time(data_ + "/case-activity.json"), stored);
  EXPECT_EQ(Timeline().error().Text(), "本机案件当前不可用");
}

TEST_F(CaseTimelineAppTest, TheStoreStopsAtTwoThousandEventsButARepeatStillSucceeds) {
  ASSERT_TRUE(Governance("op-1:member_added", "2024-03-01 10:00:00", "member_added").ok());
  // Opened with the real spec, so the filler events below must pass the same validator as appended
  // ones.
  auto store = domainstore::Open(data_ + "/case-activity.json", caseActivityStoreSpec());
  ASSERT_TRUE(store.ok());
  std::vector<domainstore::Mutation> batch;
  // Adds 1999 events to the one already stored, which makes exactly 2000.
  for (int i = 1; i < 2000; ++i) {
    // Room for the 47 characters of an id and its terminating zero: a prefix of 15 and a number
    // padded to 32 digits.
    char id[48];
    std::snprintf(id, sizeof id, "activity-event-%032d", i);
    batch.push_back(domainstore::Mutation::Put(
        "activity_events", id,
        json::Value{{"id", id}, {"time", "2026-01-01T00:00:00Z"}, {"kind", "report"}, {"action", "exported"},
                    {"title", "阶段报告已导出"}}));
  }
  ASSERT_TRUE(store->Apply(batch).ok());
  const Status full = AppendOwned("report", "exported", "", "阶段报告已导出", "");
  EXPECT_EQ(full.ok() ? "ok" : full.error().Text(), "案件本机活动记录已达到 2000 项安全上限");
  // The store is still full, but this event is already in it and adds nothing, so the limit does
  // not apply.
  EXPECT_TRUE(Governance("op-1:member_added", "2024-03-01 10:00:00", "member_added").ok());
  const json::Value tl = MustTimeline();
  EXPECT_EQ(tl["coverage"][4]["recordCount"], 1999);
  EXPECT_EQ(tl["coverage"][5]["recordCount"], 1);
  // Of the 2000 stored events the timeline shows 1000 and counts the rest.
  EXPECT_EQ(tl["omittedCount"], 1000);
}

TEST(CaseActivityTextTest, OnlyPlainTextWithoutLocalPathsIsSafe) {
  // Some rows differ in a single rule: "/Usersx" fails for its leading slash although it names no
  // listed folder, "see /usr/bin" passes because usr is not listed, and the slash in "3/4" follows
  // a digit and so starts no path.
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"", true},
      {"起诉状 v2.docx", true},
      {"比例 3/4，见第2页", true},
      {"a/tmp/x", true},
      {std::string(400, 'x'), true},
      {std::string(401, 'x'), false},
      {"行一\n行二", false},
      {"制表\t符", false},
      {"\xc2\x85", false},  // U+0085
      {"bad \xff byte", false},
      {"/etc/passwd", false},
      {"\\\\server\\share", false},
      {"C:\\cases", false},
      {"见 d:/cases", false},
      {"(E:\\x)", false},
      {"路径 /tmp/x", false},
      {"x=/home", false},
      {"'/Users/a'", false},
      {"/Usersx", false},
      {"see /usr/bin", true},
      {"打开 FILE://a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCaseActivityText(c.text), c.safe) << c.text;
  EXPECT_EQ(safeActivityLabel("  起诉状  ", "一份"), "起诉状");
  EXPECT_EQ(safeActivityLabel("/Users/a/b.pdf", "一份案件材料"), "一份案件材料");
  // Empty text is safe and is returned as it is; the fallback replaces unsafe text, not missing
  // text.
  EXPECT_EQ(safeActivityLabel("", "一份案件材料"), "");
  // Exactly 200 characters are kept whole; shortening begins at 201.
  EXPECT_EQ(safeActivityLabel(std::string(200, 'y'), ""), std::string(200, 'y'));
}

}  // namespace
}  // namespace vusk::desktop
