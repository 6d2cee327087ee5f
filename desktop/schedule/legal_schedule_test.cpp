// The legal schedule through a real App: deadlines saved, acknowledged and deleted by the bound
// methods with an injected clock, the chain on disk checked by an outside script, hand edits
// found, the event limit, and the reminder scan's announcements.
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/schedule/legal_schedule.h"
#include "desktop/schedule/legal_schedule_engine.h"
#include "desktop/shell/app_test_support.h"
#include "desktop/shell/desktop_shell_services.h"
#include "internal/base/format.h"
#include "tests/support/child_job.h"
#include "tests/support/tmux.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A file that cannot be opened reads as an empty string, so a before-and-after comparison means
// something only once a save has made the store.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
Clock::time_point At(const char* text) { return *ParseRFC3339(text); }

// The empty id asks for a new deadline; to update one, tests send back an object taken from a
// returned view, which carries its id.
json::Value Deadline(const std::string& title, const std::string& due, json::Value reminders,
                     const std::string& status = "pending") {
  return {{"id", ""},           {"title", title},   {"kind", "filing"},
          {"dueAt", due},       {"timeZone", "Asia/Shanghai"}, {"status", status},
          {"verificationStatus", "unverified"}, {"reminderMinutes", std::move(reminders)}};
}

// Runs a signed-in app over one fresh case, with a clock the tests move by hand and a record of
// the window events. Tests change the schedule through the bound methods and pass the revision
// they expect, which starts at 0 for a new case and grows by one with each deadline change.
class LegalScheduleAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    // Set before the app starts, because scheduleClock reads now_ whenever the app asks for the
    // time.
    now_ = At("2027-01-01T00:00:00Z");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    // No case has completed materials here, which is why the presets that need them are reported
    // as blocked.
    options.cases.listCompletedCaseMaterials = [](const std::string&) -> Result<completedCaseMaterials> {
      return completedCaseMaterials{};
    };
    options.scheduleClock = [this] { return now_.load(); };
    options.services = services_;
    // Short enough for the timer test to see a background scan without a long wait.
    options.legalScheduleScanEvery = std::chrono::milliseconds(50);
    StartApp(std::move(options));
    services_->attach(*app_);
    app_->account().SetWindowContext(Context::Background());
    // Events are recorded under seen_mu_ since they may be delivered on a thread other than the
    // test's; Take locks the same mutex.
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      std::lock_guard lock(seen_mu_);
      seen_.emplace_back(name, payload);
    });
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    root_ = NewCase("张三诉李四");
    store_ = root_ + "/案件材料/领域数据/legal-workflow.json";
  }
  void TearDown() override {
    // The limit is a global that one test lowers to 2; without this reset the later tests in the
    // same process would be refused at their third change.
    legalScheduleEventLimit = kMaxLegalScheduleEvents;
    AppFixture::TearDown();
  }

  // The grant returned by the picker call must be handed to the create call. The picker is stubbed
  // to answer parent_, so the new case's folder is parent_ plus the name.
  std::string NewCase(const std::string& name) {
    auto grant = AppCall("PickCaseParentFolderGrant");
    EXPECT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({name, (*grant)["grantId"]}));
    EXPECT_TRUE(tab.ok()) << tab.error().Text();
    return parent_ + "/" + name;
  }
  Result<json::Value> Save(const std::string& root, uint64_t expected, const json::Value& deadline) {
    return AppCall("SaveLegalDeadline",
                   json::Value::array({{{"workspaceRoot", root}, {"expectedRevision", expected}, {"deadline", deadline}}}));
  }
  // On failure the test is marked failed but goes on with an empty object.
  json::Value MustSave(const std::string& root, uint64_t expected, const json::Value& deadline) {
    auto r = Save(root, expected, deadline);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : json::Value::object();
  }
  // The window events of one name delivered so far, in order; forgets them.
  std::vector<json::Value> Take(const std::string& name) {
    // Waits until queued events are delivered, so that an empty answer means nothing was sent and
    // not that it is still on its way.
    app_->account().runtimeEvents.WaitIdle();
    std::lock_guard lock(seen_mu_);
    std::vector<json::Value> out;
    std::erase_if(seen_, [&](const auto& e) {
      if (e.first != name) return false;
      out.push_back(e.second);
      return true;
    });
    return out;
  }

  std::shared_ptr<DesktopShellServices> services_ = std::make_shared<DesktopShellServices>();
  // Atomic because the test moves the clock while the scan task may be reading it.
  std::atomic<Clock::time_point> now_;
  std::string parent_, root_, store_;
  std::mutex seen_mu_;
  std::vector<std::pair<std::string, json::Value>> seen_;
};

TEST_F(LegalScheduleAppTest, SavedChainIsWhatAnOutsideScriptRecomputesAndHandEditsAreFound) {
  const json::Value empty = *AppCall("GetLegalSchedule", json::Value::array({root_}));
  EXPECT_EQ(empty["revision"], 0);
  EXPECT_EQ(empty["deadlines"], json::Value::array());
  EXPECT_EQ(empty["eventCount"], 0);
  // Reading a case that has no schedule answers revision 0 and must not create the file.
  EXPECT_FALSE(fs::exists(store_));

  // The repeated 60 is dropped, and the due time is stored in UTC: 10:00 at +08:00 becomes 02:00Z.
  json::Value view = MustSave(root_, 0, Deadline("举证期限", "2027-01-10T10:00:00+08:00", {60, 1440, 60}));
  ASSERT_EQ(view["deadlines"].size(), 1u);
  json::Value d = view["deadlines"][0];
  EXPECT_EQ(d["reminderMinutes"], json::Value({60, 1440}));
  EXPECT_EQ(d["dueAt"], "2027-01-10T02:00:00Z");
  EXPECT_EQ(d["createdAt"], "2027-01-01T00:00:00Z");
  EXPECT_EQ(view["revision"], 1);
  EXPECT_EQ(Take(kLegalScheduleChangedEvent), (std::vector<json::Value>{json::Value{{"workspaceRoot", root_}}}));
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Texts the hash input must escape, an acknowledgement, a second deadline created and deleted,
  // and a clock set back (the chain's times never regress).
  d["title"] = "开庭<准备>&\"提交\"\n\u2028第二稿";
  // The hex escape ends at the first character that is not a hex digit, so the control byte is
  // followed by the Chinese text intact.
  d["notes"] = "\t控制\x01字符";
  view = MustSave(root_, 1, d);
  // The deadline is due on 10 January at 02:00Z, so its 1440 minute reminder fired on the 9th at
  // 02:00Z, half an hour before this time. It can be acknowledged, while the 60 minute one has yet
  // to fire.
  now_ = At("2027-01-09T02:30:00Z");
  view = *AppCall("AcknowledgeLegalReminder", json::Value::array({root_, d["id"], 1440, 2}));
  EXPECT_EQ(view["deadlines"][0]["acknowledgedReminderMinutes"], json::Value({1440}));
  view = MustSave(root_, 3, Deadline("答辩期", "2027-02-01T09:00:00+08:00", json::Value::array()));
  now_ = At("2026-06-01T00:00:00Z");
  const std::string other = view["deadlines"][1]["id"];
  // A deadline saved with an empty reminder list gets a single reminder at the due time itself.
  EXPECT_EQ(view["deadlines"][1]["reminderMinutes"], json::Value({0}));
  view = *AppCall("DeleteLegalDeadline", json::Value::array({root_, other, 4}));
  // Two saves of the first deadline, one acknowledgement, one creation and one deletion make five
  // events. Deleting a deadline adds an event and removes none from the chain.
  EXPECT_EQ(view["eventCount"], 5);
  EXPECT_EQ(view["revision"], 5);
  const std::string check = std::string(VUSK_SCHEDULE_TESTS_DIR) + "/verify_schedule_chain.py";
  EXPECT_EQ(testing::ShellOutput("python3 '" + check + "' '" + store_ + "'"), "ok 5\n");

  // A stale revision names both and writes nothing.
  const std::string before = ReadAll(store_);
  auto stale = Save(root_, 1, view["deadlines"][0]);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(), "案件期限已在其他窗口更新（期望版本 1，当前版本 5），请刷新后重试");
  EXPECT_EQ(ReadAll(store_), before);

  // One stored deadline edited by hand: the schedule and the timeline refuse the store.
  json::Value doc = *json::Parse(before);
  // Only the deadlines table is changed and the events are left alone, so replaying them yields
  // the old title and the two no longer agree.
  doc["tables"]["deadlines"][d["id"].get<std::string>()]["title"] = "改过的标题";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << doc.dump(2);
  auto broken = AppCall("GetLegalSchedule", json::Value::array({root_}));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(), "法律日程变更记录损坏: schedule event projection differs for deadline " +
                                       d["id"].get<std::string>());
  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  // The timeline still answers when one of its sources cannot be read; it lists that source as
  // unavailable instead of failing as a whole.
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  bool unavailable = false;
  for (const json::Value& u : (*timeline)["unavailableSources"]) unavailable |= u["source"] == "legal_schedule";
  EXPECT_TRUE(unavailable) << timeline->dump();
}

TEST_F(LegalScheduleAppTest, AtTheEventLimitAChangeIsRefusedAndTheFileStaysAsItWas) {
  legalScheduleEventLimit = 2;
  json::Value view = MustSave(root_, 0, Deadline("立案", "2027-03-01T09:00:00+08:00", {60}));
  // Saving the deadline again unchanged still records an event, which brings the count to the
  // limit of 2.
  view = MustSave(root_, 1, view["deadlines"][0]);
  const std::string before = ReadAll(store_);
  auto refused = Save(root_, 2, view["deadlines"][0]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "案件期限变更记录已达到 2 项安全上限");
  // A deletion would add an event as well, so at the limit it is refused like a save.
  auto deleted = AppCall("DeleteLegalDeadline", json::Value::array({root_, view["deadlines"][0]["id"], 2}));
  EXPECT_EQ(deleted.error().Text(), "案件期限变更记录已达到 2 项安全上限");
  EXPECT_EQ(ReadAll(store_), before);
}

TEST_F(LegalScheduleAppTest, RefusedRequestsWriteNothing) {
  // This save leaves the revision at 1, and the changes below pass 1, so each is refused for its
  // own bad value and not as stale.
  json::Value view = MustSave(root_, 0, Deadline("立案", "2027-03-01T09:00:00+08:00", {60}));
  const std::string id = view["deadlines"][0]["id"];
  json::Value thirteen = json::Value::array();
  // All thirteen are the same value. They would shrink to one once duplicates are dropped, so the
  // refusal shows that the count is checked on the list as sent.
  for (int i = 0; i < 13; ++i) thirteen.push_back(60);
  json::Value unknown = Deadline("x", "2027-03-01T09:00:00Z", {60});
  // The id has the right shape but belongs to no deadline, so it gets past the format check and
  // reaches the lookup, unlike the "x" in the delete case.
  unknown["id"] = "deadline-" + std::string(32, 'a');
  json::Value verified = Deadline("x", "2027-03-01T09:00:00Z", {60});
  verified["verificationStatus"] = "verified";
  std::string long_title;
  // This makes 501 characters, which is 1503 bytes in UTF-8, one character over the limit named in
  // the message.
  for (int i = 0; i < 501; ++i) long_title += "期";
  // A field the store would refuse, as a caller other than the page's form may send it.
  auto with = [](const char* key, json::Value value) {
    json::Value d = Deadline("x", "2027-03-01T09:00:00Z", {60});
    d[key] = std::move(value);
    return d;
  };
  // The calls are stored as lambdas that capture by reference and run in the loop below, after the
  // contents of the store have been read for comparison.
  struct Case {
    const char* name;
    std::function<Result<json::Value>()> call;
    std::string want;
  } cases[] = {
      {"bad due time", [&] { return Save(root_, 1, Deadline("x", "明天", {60})); }, "案件期限日期和时间无效"},
      {"13 reminders", [&] { return Save(root_, 1, Deadline("x", "2027-03-01T09:00:00Z", thirteen)); },
       "案件提醒最多只能设置 12 个"},
      {"reminder out of range", [&] { return Save(root_, 1, Deadline("x", "2027-03-01T09:00:00Z", {2635201})); },
       "案件提醒时间超出安全范围"},
      {"unknown id", [&] { return Save(root_, 1, unknown); }, "要更新的案件期限不存在，请刷新后重试"},
      {"verified without source", [&] { return Save(root_, 1, verified); }, "标为已核验的期限须写明核验来源"},
      {"blank title", [&] { return Save(root_, 1, with("title", " \t ")); }, "期限名称不能为空，且不能超过 500 个字"},
      {"title of 501", [&] { return Save(root_, 1, with("title", long_title)); }, "期限名称不能为空，且不能超过 500 个字"},
      {"unknown kind", [&] { return Save(root_, 1, with("kind", "appeal")); }, "期限类型无效"},
      {"unknown status", [&] { return Save(root_, 1, with("status", "done")); }, "期限状态只能是待办或已完成"},
      {"unknown verification", [&] { return Save(root_, 1, with("verificationStatus", "checked")); },
       "期限核验状态只能是未核验或已核验"},
      {"unknown zone", [&] { return Save(root_, 1, with("timeZone", "Mars/Olympus")); }, "期限时区无效"},
      {"notes of 10001", [&] { return Save(root_, 1, with("notes", std::string(10001, 'n'))); },
       "核验来源不能超过 5000 个字，备注不能超过 10000 个字"},
      {"delete bad id", [&] { return AppCall("DeleteLegalDeadline", json::Value::array({root_, "x", 1})); },
       "案件期限标识无效"},
      {"ack not yet fired", [&] { return AppCall("AcknowledgeLegalReminder", json::Value::array({root_, id, 60, 1})); },
       "该案件提醒尚未触发或已结束"},
      {"ack unknown reminder",
       [&] { return AppCall("AcknowledgeLegalReminder", json::Value::array({root_, id, 30, 1})); },
       "待确认的案件提醒不存在"},
      {"not owned", [&] { return AppCall("GetLegalSchedule", json::Value::array({MakeFolder("elsewhere")})); },
       "本机案件当前不可用"},
  };
  const std::string before = ReadAll(store_);
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(ReadAll(store_), before);
}

TEST_F(LegalScheduleAppTest, AlertsFireAcknowledgeAndResetWhenTheDueTimeMoves) {
  // The three reminders trigger at 00:00Z on the 2nd, 23:00Z on the 1st and 00:00Z on the 1st. The
  // last equals the clock's time, so a reminder counts as fired at the very minute of its trigger.
  json::Value view = MustSave(root_, 0, Deadline("开庭", "2027-01-02T00:00:00Z", {0, 60, 1440}));
  EXPECT_EQ(view["alerts"].size(), 1u);  // the day before has begun at the clock's time
  EXPECT_EQ(view["alerts"][0]["severity"], "upcoming");
  EXPECT_EQ(view["alerts"][0]["triggerAt"], "2027-01-01T00:00:00Z");
  const std::string id = view["deadlines"][0]["id"];
  now_ = At("2027-01-02T00:00:00Z");
  view = *AppCall("GetLegalSchedule", json::Value::array({root_}));
  ASSERT_EQ(view["alerts"].size(), 3u);
  // The clock stands exactly at the due time, which already counts as overdue for all three
  // reminders.
  for (const json::Value& a : view["alerts"]) EXPECT_EQ(a["severity"], "overdue");
  view = *AppCall("AcknowledgeLegalReminder", json::Value::array({root_, id, 60, 1}));
  EXPECT_EQ(view["alerts"].size(), 2u);
  // Revision 2 is the current one, so the refusal comes from the repeated acknowledgement and not
  // from a stale page.
  auto twice = AppCall("AcknowledgeLegalReminder", json::Value::array({root_, id, 60, 2}));
  EXPECT_EQ(twice.error().Text(), "该案件提醒已经确认");
  // A new title keeps the acknowledgement; a new due time clears it.
  json::Value d = view["deadlines"][0];
  d["title"] = "开庭（改）";
  view = MustSave(root_, 2, d);
  EXPECT_EQ(view["deadlines"][0]["acknowledgedReminderMinutes"], json::Value({60}));
  d = view["deadlines"][0];
  // The due time moves one hour back, behind the clock. All three triggers have then passed, and
  // with the acknowledgement cleared three alerts are active again.
  d["dueAt"] = "2027-01-01T23:00:00Z";
  view = MustSave(root_, 3, d);
  EXPECT_EQ(view["deadlines"][0]["acknowledgedReminderMinutes"], json::Value::array());
  EXPECT_EQ(view["alerts"].size(), 3u);
  // Completed: no alerts, listed after the pending ones, completedAt kept on a second save.
  d = view["deadlines"][0];
  d["status"] = "completed";
  view = MustSave(root_, 4, d);
  const std::string completed_at = view["deadlines"][0]["completedAt"];
  // Moving the clock a day on makes the completedAt check below meaningful: a second save that
  // stamped the time anew would give another value.
  now_ = At("2027-01-03T00:00:00Z");
  view = MustSave(root_, 5, Deadline("后来的", "2027-05-01T00:00:00Z", {60}));
  // The pending deadline is due in May, long after the completed one, yet comes first: status is
  // ordered before due time.
  EXPECT_EQ(view["deadlines"][1]["id"], id);
  view = MustSave(root_, 6, view["deadlines"][1]);
  EXPECT_EQ(view["deadlines"][1]["completedAt"], completed_at);
  EXPECT_TRUE(view["alerts"].empty());
}

TEST_F(LegalScheduleAppTest, TheScanAnnouncesEachFiredDeadlineOncePerSignIn) {
  const std::string second = NewCase("王五案");
  // With the clock at midnight both reminders have fired, at 23:30Z on 31 December and at 00:30Z
  // that same day. They belong to one deadline, so a single announcement is expected.
  MustSave(root_, 0, Deadline("两次提醒", "2027-01-01T00:30:00Z", {60, 1440}));
  MustSave(second, 0, Deadline("稍后", "2027-01-01T02:00:00Z", {0}));
  legalScheduleEngine& engine = app_->legalSchedule();
  engine.scan();
  std::vector<json::Value> due = Take(kLegalScheduleDueEvent);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["workspaceRoot"], root_);
  EXPECT_EQ(due[0]["projectLabel"], "张三诉李四");
  EXPECT_EQ(due[0]["alert"]["reminderMinutes"], 60);  // the later of the two triggers
  engine.scan();
  EXPECT_TRUE(Take(kLegalScheduleDueEvent).empty());

  // The second case's reminder fires at this very time. Both reminders of the first case are still
  // active but remembered, so only the second case is announced.
  now_ = At("2027-01-01T02:00:00Z");
  engine.scan();
  due = Take(kLegalScheduleDueEvent);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["workspaceRoot"], second);

  // Another account sees none of these; signing in again announces them anew.
  ASSERT_TRUE(AppSignIn("other").ok());
  engine.scan();
  EXPECT_TRUE(Take(kLegalScheduleDueEvent).empty());
  ASSERT_TRUE(AppSignIn("good").ok());
  engine.scan();
  EXPECT_EQ(Take(kLegalScheduleDueEvent).size(), 2u);
}

TEST_F(LegalScheduleAppTest, TheScanRunsOnItsTimerAndStopsWithTheApp) {
  MustSave(root_, 0, Deadline("到期", "2027-01-01T00:00:00Z", {0}));
  // From here the background task does the scanning; the deadline is due at the clock's starting
  // time, so the first pass finds it fired.
  services_->startLegalSchedule();
  std::vector<json::Value> due;
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Take forgets what it returns, so the events of every poll are gathered in due; otherwise a
    // second announcement could slip by unnoticed.
    for (json::Value& e : Take(kLegalScheduleDueEvent)) due.push_back(std::move(e));
    return !due.empty();
  }));
  EXPECT_EQ(due.size(), 1u);
  app_->shutdown();  // waits for the scan task
  app_.reset();
}


TEST_F(LegalScheduleAppTest, TheCalendarListsEveryOwnedCaseInTimeOrderAndCountsABrokenOneAnonymously) {
  const std::string second = NewCase("王五案");
  const std::string third = NewCase("赵六案");
  MustSave(root_, 0, Deadline("晚的期限", "2027-03-01T09:00:00+08:00", {60}));
  MustSave(second, 0, Deadline("早的期限", "2027-02-01T09:00:00+08:00", {60}, "completed"));
  // The second case already holds a saved deadline, yet revision 0 is accepted here, so tasks are
  // counted by a revision apart from the schedule's.
  auto task = AppCall("SaveCaseTask", json::Value::array({json::Value{
                                          {"workspaceRoot", second},
                                          {"expectedRevision", 0},
                                          {"task", {{"id", ""}, {"title", "准备质证意见"}, {"plannedAt", "2027-02-15T01:00:00Z"}}}}}));
  ASSERT_TRUE(task.ok()) << task.error().Text();
  MustSave(third, 0, Deadline("会被改坏", "2027-01-20T09:00:00+08:00", {60}));
  // The third case's only event gets another hash: its schedule cannot be read any more.
  const std::string third_store = third + "/案件材料/领域数据/legal-workflow.json";
  json::Value doc = *json::Parse(ReadAll(third_store));
  // The replacement has the length of a real SHA-256 in hex but does not match the event's
  // content, so the chain check fails while the file still parses.
  for (auto& [key, e] : doc["tables"]["schedule_events"].items()) e["sha256"] = std::string(64, 'a');
  std::ofstream(third_store, std::ios::binary | std::ios::trunc) << doc.dump(2);

  const json::Value cal = *AppCall("GetGlobalCalendar");
  std::vector<std::string> titles;
  for (const json::Value& item : cal["items"]) titles.push_back(item["title"]);
  // Deadlines and tasks are merged by time: 1 February, 15 February, 1 March. The completed
  // deadline is listed too, and the broken case's January deadline is absent.
  EXPECT_EQ(titles, (std::vector<std::string>{"早的期限", "准备质证意见", "晚的期限"}));
  EXPECT_EQ(cal["items"][0]["kind"], "legal_deadline");
  EXPECT_EQ(cal["items"][0]["status"], "completed");
  EXPECT_EQ(cal["items"][0]["projectLabel"], "王五案");
  EXPECT_EQ(cal["items"][1]["kind"], "case_task");
  EXPECT_EQ(cal["unavailableCaseCount"], 1);
  EXPECT_EQ(cal["unavailableReasons"],
            json::Value::array({{{"source", "legal_schedule"}, {"reasonCode", "integrity_failed"}, {"caseCount", 1}}}));
  EXPECT_EQ(cal.dump().find("赵六"), std::string::npos) << "the broken case is never named";

  // An item found again, and the answers for what cannot be found.
  const json::Value& first = cal["items"][0];
  const json::Value where = *AppCall("ResolveGlobalCalendarSource",
                                     json::Value::array({{{"caseId", first["caseId"]}, {"kind", "legal_deadline"}, {"id", first["id"]}}}));
  EXPECT_EQ(where["resolved"], true);
  EXPECT_EQ(where["projectLabel"], "王五案");
  // Each request fails at a later step than the one before: an id that does not fit its kind, then
  // a well-formed but unknown case, then a known case without that deadline.
  struct Case {
    json::Value req;
    std::string want;
  } cases[] = {
      {{{"caseId", first["caseId"]}, {"kind", "case_task"}, {"id", first["id"]}}, "invalid_request"},
      {{{"caseId", "case-" + std::string(32, 'b')}, {"kind", "legal_deadline"}, {"id", first["id"]}}, "case_not_found"},
      {{{"caseId", first["caseId"]}, {"kind", "legal_deadline"}, {"id", "deadline-" + std::string(32, 'b')}},
       "source_removed"},
  };
  for (const Case& c : cases) {
    const json::Value r = *AppCall("ResolveGlobalCalendarSource", json::Value::array({c.req}));
    EXPECT_EQ(r["resolved"], false);
    EXPECT_EQ(r["reasonCode"], c.want) << c.req.dump();
  }
}

TEST_F(LegalScheduleAppTest, APreparedWorkflowIsSentOnlyAsPreparedAndWhileTheScheduleStaysPut) {
  const json::Value presets = *AppCall("ListLegalWorkflowPresets", json::Value::array({root_}));
  std::vector<std::string> rows;
  // A preset without a blockedReason can be used and is written as "ready". With no materials and
  // no deadlines, only case-intake qualifies.
  for (const json::Value& p : presets) rows.push_back(p["id"].get<std::string>() + "=" + p.value("blockedReason", "ready"));
  EXPECT_EQ(rows, (std::vector<std::string>{"case-intake=ready", "evidence-plan=materials_required",
                                            "deadline-review=deadlines_required", "hearing-prep=materials_required"}));
  // Before 08:00 in Beijing: the UTC form falls on the day before.
  MustSave(root_, 0, Deadline("举证期限", "2027-03-01T00:00:00+08:00", {60}));
  // Discards the save's own event, so the count after the preparation covers the preparation
  // alone.
  Take(kLegalScheduleChangedEvent);
  auto stale = AppCall("PrepareLegalWorkflowPreset", json::Value::array({root_, "deadline-review", 0}));
  EXPECT_EQ(stale.error().Text(), "案件期限已在其他窗口更新（期望版本 0，当前版本 1），请刷新后重试");

  const json::Value prep = *AppCall("PrepareLegalWorkflowPreset", json::Value::array({root_, "deadline-review", 1}));
  EXPECT_EQ(prep["sourceScheduleRevision"], 1);
  // Preparing writes to the same store: the prompt is built from schedule revision 1, and the
  // write itself moves the store to 2. The later save must therefore expect 2.
  EXPECT_EQ(prep["domainRevision"], 2);
  EXPECT_EQ(Take(kLegalScheduleChangedEvent).size(), 1u);
  const std::string prompt = prep["prompt"];
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 17);
  EXPECT_NE(prompt.find("\"title\":\"举证期限\""), std::string::npos);
  // Midnight on 1 March at +08:00 is 16:00Z on 28 February. The prompt gives both forms and tells
  // the reader to go by the local one, so the date is not taken a day early.
  EXPECT_NE(prompt.find("\"dueAt\":\"2027-02-28T16:00:00Z\",\"dueLocal\":\"2027-03-01 00:00（Asia/Shanghai）\""),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("日期以 dueLocal（期限所在时区的当地时间）为准"), std::string::npos);

  const std::string tab = AddTab("project", root_, KeyOf(42));
  const std::string other_tab = AddTab("project", NewCase("王五案"), KeyOf(42));
  // The preparation and the root are valid, but the tab belongs to another case, so arming it is
  // refused.
  EXPECT_EQ(AppCall("ArmLegalWorkflowSubmission", json::Value::array({other_tab, root_, prep})).error().Text(),
            "法律日程工作流会话与当前案件不匹配");
  ASSERT_TRUE(AppCall("ArmLegalWorkflowSubmission", json::Value::array({tab, root_, prep})).ok());
  auto guard = app_->submissionGuards().peek(tab);
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(app_->legalWorkflows().verifyLegalWorkflowSubmission(tab, prompt, *guard).ok());
  // The send path refuses an edited prompt, and any prompt once the schedule moved on.
  EXPECT_EQ(app_->turns().submitToTab(tab, prompt + "\n顺便起草答辩状").error().Text(),
            "法律日程工作流请求已被修改，请重新准备");
  MustSave(root_, 2, Deadline("新期限", "2027-02-10T10:00:00+08:00", {60}));
  EXPECT_EQ(app_->turns().submitToTab(tab, prompt).error().Text(), "法律日程数据已变化，请重新准备工作流");
}

// The writer's own steps in a loop, one deadline and its event per change, until it is killed.
TEST(LegalScheduleChild, ChildJobWriteForever) {
  auto args = testing::ChildJobArgs("write-forever");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  for (;;) {
    auto store = openLegalWorkflow((*args)[0]);
    if (!store.ok()) ::_exit(2);
    // The timestamp, the event and the expected revision all come from this one snapshot, so a
    // change made in between is detected by ApplyIfRevision. Its result is ignored because the
    // next turn starts from a new snapshot.
    auto snap = store->Snapshot();
    if (!snap.ok()) ::_exit(3);
    LegalDeadline d{.id = *newLegalWorkflowID("deadline-"), .title = "期限", .kind = "other",
                    .dueAt = "2027-01-01T00:00:00Z", .timeZone = "UTC", .status = "pending",
                    .verificationStatus = "unverified", .reminderMinutes = std::vector<int64_t>{0},
                    .acknowledgedReminderMinutes = std::vector<int64_t>{}};
    d.createdAt = d.updatedAt = *legalScheduleMutationTimestamp(*snap, Clock::now());
    auto e = newLegalScheduleEvent(*snap, "create", d.id, nullptr, &d, Clock::now());
    if (!e.ok()) ::_exit(4);
    (void)store->ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put("deadlines", d.id, legalDeadlineJSON(d)),
                                                  domainstore::Mutation::Put("schedule_events", e->id,
                                                                             legalScheduleEventJSON(*e))});
  }
}

TEST_F(LegalScheduleAppTest, AWriterKilledMidChangeLeavesAReadableSchedule) {
  const pid_t pid = testing::StartChildJob({"LegalScheduleChild.ChildJobWriteForever", "write-forever", {root_}});
  ASSERT_GT(pid, 0);
  // A failed read counts as not yet and is tried again. Waiting for revision 20 makes sure the
  // kill comes after a run of writes.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto view = AppCall("GetLegalSchedule", json::Value::array({root_}));
    return view.ok() && (*view)["revision"].get<uint64_t>() >= 20;
  }));
  ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped before the store is read again, so nothing writes to it during the checks
  // below.
  ASSERT_TRUE(testing::WaitChild(pid, &status));
  auto view = AppCall("GetLegalSchedule", json::Value::array({root_}));
  ASSERT_TRUE(view.ok()) << view.error().Text();
  // The child creates one deadline with one event in each change, so the counts can differ only if
  // a change was left half applied.
  EXPECT_EQ((*view)["eventCount"], (*view)["deadlines"].size());
  // The next change goes on from where the killed writer stopped.
  MustSave(root_, (*view)["revision"], Deadline("之后", "2027-02-01T00:00:00Z", {0}));
  const std::string check = std::string(VUSK_SCHEDULE_TESTS_DIR) + "/verify_schedule_chain.py";
  // How many changes the child managed varies from run to run, so only the "ok " prefix is
  // compared.
  EXPECT_EQ(testing::ShellOutput("python3 '" + check + "' '" + store_ + "'").substr(0, 3), "ok ");
}

}  // namespace
}  // namespace vusk::desktop
