// The case tasks through a real App: a case created by the case creation path, its tasks read,
// saved and moved by the bound methods, remote mirrors imported under a collaboration binding,
// their sync outbox worked as the page's worker does, and the open tasks across cases.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/account/tabs.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/collaboration/collaboration_tasks.h"
#include "desktop/cases/project_claim.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/json.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Both ids have the form the import accepts, a prefix and 32 lowercase hex digits. An id such as
// "task-1" is refused by TheImportRefusesWhatDoesNotMatchExactly.
constexpr const char* kRemoteCase = "case-0123456789abcdef0123456789abcdef";
constexpr const char* kRemoteTask = "task-00112233445566778899aabbccddeeff";

// Signs an account in, creates the case root_ on disk and drives it through the bound methods, so
// a test sees the answers and error texts that the page would. The helpers split into page calls
// (Save, Move, Import, Begin, Resolve) and direct edits of the files underneath (JqInPlace, Bind).
// Tests mix the two to show what the task code does when a file changed without it.
class CaseTasksTest : public AppFixture {
 protected:
  // Starts the app itself with its own options, because the folder picker and trust home must be
  // set before StartApp takes them. The order matters to the helpers too: Scope() dereferences the
  // authenticated scope, so it needs the sign-in done here.
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    // Stands in for the folder dialog. It reads parent_ and picked_ when it is called, not when it
    // is created, so InspectCopy can choose another folder long after the app has started.
    options.cases.caseFolderGrantPicker = [this](std::string_view purpose) -> Result<std::string> {
      return purpose == kClaimExistingCase ? picked_ : parent_;
    };
    // Kept under the test's home so that what is stored there does not mix with that of another
    // run.
    options.cases.trustHome = home_->root() + "/trust";
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    root_ = NewCase("张三诉李四");
  }
  void TearDown() override {
    // The clock is replaced through a free function, not through the fixture, so it would outlive
    // the test. Without this reset a test run after one that set the year 2200 or 2030 would work
    // in that year.
    setCaseTaskClock(nullptr);
    AppFixture::TearDown();
  }

  // Creates a case in two steps, as the page does: the picker yields a grant, and the creation
  // names the case and passes the grant's id, never a path. The checks are EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value.
  std::string NewCase(const std::string& name) {
    auto grant = PageCall("PickCaseParentFolderGrant");
    EXPECT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = PageCall("CreateCaseAtWithGrant", json::Value::array({name, (*grant)["grantId"]}));
    EXPECT_TRUE(tab.ok()) << tab.error().Text();
    app_->tabs().waitForBuilds();
    return parent_ + "/" + name;
  }
  // A bound method's answer as the page receives it: written as the bridge writes it, then read.
  Result<json::Value> PageCall(const std::string& name, json::Value args = json::Value::array()) {
    // An error passes through unchanged; only a successful answer makes the trip through text. An
    // answer that cannot be written as JSON therefore fails the call here too.
    auto r = AppCall(name, std::move(args));
    if (!r.ok()) return r;
    return json::Parse(VUSK_TRY(json::Write(*r)));
  }
  // The store of one case lies inside the case folder, so copying the folder copies the tasks and
  // their log with it. InspectCopy builds on that.
  std::string StoreFile(const std::string& root) const { return root + "/案件材料/领域数据/case-tasks.json"; }
  std::string Scope() { return *app_->account().session.authenticatedAccountScope(); }

  Result<json::Value> Tasks(const std::string& root) { return PageCall("GetCaseTasks", json::Value::array({root})); }
  // Gives 0 when the tasks cannot be read. 0 is also the revision under which a case without tasks
  // takes its first save, so on a damaged store Save and Move still go out and return the store's
  // own error.
  uint64_t Revision() {
    auto tasks = Tasks(root_);
    return tasks.ok() ? (*tasks)["revision"].get<uint64_t>() : 0;
  }
  // Reads the revision just before the call, so a lone caller is never stale. With two writers
  // another save can land between the read and this one, and the refusal that follows is what the
  // writers' retry loop handles.
  Result<json::Value> Save(json::Value task) {
    return PageCall("SaveCaseTask", json::Value::array({json::Value{
                                       {"workspaceRoot", root_}, {"expectedRevision", Revision()}, {"task", task}}}));
  }
  // Like Save, asks under the revision read a moment earlier. A test of stale revisions has to
  // make the page call itself with a fixed number.
  Result<json::Value> Move(const std::string& id, const std::string& status) {
    return PageCall("UpdateCaseTaskStatus",
                   json::Value::array({json::Value{
                       {"workspaceRoot", root_}, {"expectedRevision", Revision()}, {"taskId", id}, {"status", status}}}));
  }
  // Returns a copy, so it can be used on a temporary such as *Tasks(root_) and the result outlives
  // it. A task that is not there gives a null value and no test failure.
  json::Value TaskOf(const json::Value& snapshot, const std::string& id) {
    for (const auto& t : snapshot["tasks"]) {
      if (t["id"] == id) return t;
    }
    return nullptr;
  }
  // Runs jq over a file in place.
  void JqInPlace(const std::string& filter, const std::string& file) {
    // Writes to a second file and moves it over the first only if jq succeeded: redirecting
    // straight into the input would empty it before jq reads it. The filter and path stand in
    // single quotes for the shell, so neither may contain one.
    const std::string cmd = "jq '" + filter + "' '" + file + "' > '" + file + ".new' && mv '" + file + ".new' '" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Turns success into the text "ok", so one EXPECT_EQ covers both outcomes and a call that
  // unexpectedly succeeds shows up as "ok" against the expected message.
  std::string ErrorOf(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error().Text(); }

  // The binding must carry the case's own id, so it is read from the profile in the folder. The
  // result is empty when there is no readable profile, and the EXPECT marks the test as failed.
  std::string LocalCaseID(const std::string& root) {
    auto profile = readExistingCaseProfileNoWritePinned(root, nullptr);
    EXPECT_TRUE(profile.ok() && profile->has_value());
    return profile.ok() && profile->has_value() ? (*profile)->caseId : "";
  }
  // A binding of the signed-in account's remote case to the case folder.
  void Bind(const std::string& root, json::Value extra = json::Value::object()) {
    // The file is rewritten whole with this one binding, so a second Bind replaces the first;
    // tests use that to change the binding between two steps. Without extra fields there is no
    // protocolVersion, and operations queued under such a binding carry version 1.
    json::Value b = {{"accountScope", Scope()}, {"remoteCaseId", kRemoteCase}, {"remoteAlias", "协作案"},
                     {"workspaceRoot", root},   {"localCaseId", LocalCaseID(root)},           {"projectLabel", "张三诉李四"},
                     {"boundAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-01T00:00:00Z"}};
    // Extra fields go in last, so they can replace a default as well as add a field.
    for (auto& [k, v] : extra.items()) b[k] = v;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // on disk before the next page call reads it.
    std::ofstream(desktopConfigDir() + "/collaboration-case-bindings.json")
        << *json::Write(json::Value{{"version", 2}, {"bindings", json::Value::array({b})}, {"legacyBindings", json::Value::array()}});
  }
  json::Value RemoteTask(uint64_t revision, json::Value extra = json::Value::object()) {
    // A task as the server would describe it. A reviewerId of 0 means that no reviewer is known,
    // and remoteUpdatedAt deliberately has the form with a space, not RFC 3339.
    json::Value t = {{"id", kRemoteTask},  {"title", "起草答辩状"}, {"description", ""}, {"status", "pending"},
                     {"priority", "high"}, {"plannedAt", ""},       {"outcomePath", ""}, {"assigneeName", "王律师"},
                     {"reviewerName", ""}, {"creatorId", 42},       {"assigneeId", 42},  {"reviewerId", 0},
                     {"revision", revision}, {"remoteUpdatedAt", "2026-01-02 03:04:05"}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }
  // Takes no expected revision: an import is decided by the server's revision in the task against
  // the one stored in the mirror, not by what the page last read.
  Result<json::Value> Import(const json::Value& task, const std::string& remote_case = kRemoteCase) {
    return PageCall("ImportRemoteCaseTask", json::Value::array({json::Value{
                                               {"workspaceRoot", root_}, {"remoteCaseId", remote_case}, {"task", task}}}));
  }
  // Takes the operation as the store or the listing gave it. A mirror is stored under the server's
  // task id, so remoteTaskId serves as the taskId here.
  Result<json::Value> Begin(const json::Value& op) {
    return PageCall("BeginCollaborationSyncOperation",
                   json::Value::array({json::Value{
                       {"workspaceRoot", root_}, {"taskId", op["remoteTaskId"]}, {"operationId", op["operationId"]}}}));
  }
  // The caller gives only the result and its details; the three keys that address the operation
  // are filled in here. fields is taken by value, so adding them does not touch the caller's
  // object.
  Result<json::Value> Resolve(const json::Value& op, json::Value fields) {
    fields["workspaceRoot"] = root_;
    fields["taskId"] = op["remoteTaskId"];
    fields["operationId"] = op["operationId"];
    return PageCall("ResolveCollaborationSyncOperation", json::Value::array({fields}));
  }

  // The identity inspection of a copy of the case folder, registered as an existing case.
  json::Value InspectCopy(const std::string& name) {
    // Must be set before the grant is asked for, because the picker returns picked_ at that
    // moment.
    picked_ = parent_ + "/" + name;
    // The copy includes the case's profile and task store, so it claims the same identity as
    // root_. That is what makes the registration report a conflict, whose copy options the tests
    // then check.
    EXPECT_EQ(std::system(("cp -a '" + root_ + "' '" + picked_ + "'").c_str()), 0);
    auto grant = PageCall("PickExistingCaseFolderGrant");
    EXPECT_TRUE(grant.ok()) << grant.error().Text();
    auto registered =
        PageCall("RegisterExistingCaseFolderWithGrant", json::Value::array({name, (*grant)["grantId"]}));
    EXPECT_TRUE(registered.ok()) << registered.error().Text();
    return registered.ok() ? (*registered)["inspection"]["conflict"] : json::Value();
  }

  // parent_ is the folder new cases are created in, root_ the case most helpers work on, and
  // picked_ the folder offered when an existing case is registered; picked_ is empty until
  // InspectCopy sets it.
  std::string parent_, root_, picked_;
};

// Walks one task through the workflow and reopens and edits it, seven changes in all, then checks
// that the log, the timeline and the refusal texts agree on those seven. At the end one log entry
// is changed by hand to show that the log is replayed on reading and not merely listed.
TEST_F(CaseTasksTest, ATaskMovesAlongTheWorkflowAndItsLogReplays) {
  // Asks for a new task that is already completed, has a blank priority and has spaces around its
  // title. The store must start it as pending, set the priority to normal and trim the title.
  auto created = Save({{"id", ""}, {"title", " 整理证据目录 "}, {"status", "completed"}, {"priority", ""}});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  const json::Value task = (*created)["tasks"][0];
  const std::string id = task["id"];
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["priority"], "normal");
  EXPECT_EQ(task["title"], "整理证据目录");
  EXPECT_EQ((*created)["workspaceRoot"], root_);
  struct stat st {};
  ASSERT_EQ(::stat(StoreFile(root_).c_str(), &st), 0);
  // The store is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* status : {"in_progress", "pending_review", "ready_handoff", "completed"}) {
    auto moved = Move(id, status);
    ASSERT_TRUE(moved.ok()) << status << ": " << moved.error().Text();
  }
  json::Value done = TaskOf(*Tasks(root_), id);
  EXPECT_EQ(done["status"], "completed");
  // The completion time is taken from the same change that sets the status, so the two are equal,
  // not merely close.
  EXPECT_EQ(done["completedAt"], done["updatedAt"]);
  // Moving to the status a task already has is refused like any other step that is not allowed,
  // and the text names the one way out. Refused moves write no event, so the revision stays at 5
  // here.
  EXPECT_EQ(ErrorOf(Move(id, "completed")), "案件事项不能从“已完成”直接改为“已完成”，可改为“进行中”");
  EXPECT_EQ(ErrorOf(Move(id, "pending_review")), "案件事项不能从“已完成”直接改为“待审核”，可改为“进行中”");
  ASSERT_TRUE(Move(id, "in_progress").ok());
  // Reopening removes the completion time, so the field is present only while the task is
  // completed.
  EXPECT_FALSE(TaskOf(*Tasks(root_), id).contains("completedAt"));

  // An edit keeps the stored status; a stale revision is refused with both numbers.
  auto edited = Save({{"id", id}, {"title", "整理证据目录（二）"}, {"status", "completed"}, {"priority", "urgent"}});
  ASSERT_TRUE(edited.ok()) << edited.error().Text();
  // The edit asked for "completed" while the task was in progress. Status changes go through the
  // move, where the workflow is checked, so a save cannot skip that check.
  EXPECT_EQ(TaskOf(*edited, id)["status"], "in_progress");
  auto stale = PageCall("SaveCaseTask", json::Value::array({json::Value{
                                           {"workspaceRoot", root_}, {"expectedRevision", 1}, {"task", {{"title", "x"}}}}}));
  // The count behind 7: the creation gives 1, four moves bring 5, the reopening 6 and the edit 7.
  // The refused moves in between added nothing.
  EXPECT_EQ(ErrorOf(stale), "案件事项已在其他窗口更新（期望版本 1，当前版本 7），请刷新后重试");

  const json::Value snapshot = *Tasks(root_);
  ASSERT_EQ(snapshot["events"].size(), 7u);
  std::vector<std::string> actions;
  for (const auto& e : snapshot["events"]) actions.push_back(e["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "status", "status", "status", "status", "status", "update"}));
  // Event ids count from zero with fixed width, so the seventh event ends in 6 and the ids sort as
  // text in log order.
  EXPECT_EQ(snapshot["events"][6]["id"], "task-event-00000000000000000006");
  // The case's timeline shows each change from the same log.
  auto timeline = PageCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  size_t task_records = 0;
  // Each comparison adds 0 or 1, so this counts the timeline records that come from the task log.
  for (const auto& r : (*timeline)["records"]) task_records += r["source"] == "case_tasks";
  EXPECT_EQ(task_records, 7u) << timeline->dump();
  EXPECT_TRUE((*timeline)["unavailableSources"].empty()) << timeline->dump();

  // One `before` edited by hand breaks the replay: the store is not used any more.
  JqInPlace(".tables.task_events[\"task-event-00000000000000000003\"].before.title = \"改过\"", StoreFile(root_));
  EXPECT_EQ(ErrorOf(Tasks(root_)), "案件事项变更记录损坏: task change projection is invalid at 3");
  timeline = PageCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  // The timeline still answers when one of its sources is damaged; it names that source as
  // unavailable instead of failing as a whole.
  ASSERT_EQ((*timeline)["unavailableSources"].size(), 1u) << timeline->dump();
  EXPECT_EQ((*timeline)["unavailableSources"][0]["source"], "case_tasks");
  // rfind with position 0 tests for a prefix. Revision() gave 0 for the damaged store, yet the
  // answer reports the damage and not a stale revision.
  EXPECT_EQ(ErrorOf(Move(id, "completed")).rfind("案件事项变更记录损坏: ", 0), 0u);
}

// A read after a change reuses what earlier reads of the file checked, and still refuses every
// hand edit: an event appended at the end, a task edited without its event, a record edited in
// the middle of the log; the file as it was reads again as it did.
TEST_F(CaseTasksTest, ReadsAfterAChangeCheckWhatChangedAgainstWhatWasRead) {
  // Leaves two events, the creation with sequence number 0 and the move with 1, on which the
  // forged changes below are built.
  auto created = Save({{"id", ""}, {"title", "整理证据目录"}});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  const std::string id = (*created)["tasks"][0]["id"];
  ASSERT_TRUE(Move(id, "in_progress").ok());
  // This read, and those inside the moves, give the task code something to reuse. The hand edits
  // below come after it, so a read that trusted earlier work without comparing would accept them.
  ASSERT_TRUE(Tasks(root_).ok());
  const std::string good = vusk::testing::ReadFile(StoreFile(root_));
  const std::string last = "task-event-00000000000000000001", forged = "task-event-00000000000000000002";
  // The first row continues the log with an event whose before does not match, so replay stops at
  // 2. The second leaves the log consistent, and only the comparison with the tasks table finds
  // it. The third changes what event 0 left behind, so the mismatch shows at the next event and
  // the error says 1.
  struct Case {
    const char* name;
    std::string filter;
    std::string error;
  } cases[] = {
      {"an event appended whose task state is not the stored one",
       ".tables.task_events[\"" + forged + "\"] = (.tables.task_events[\"" + last + "\"] | .id = \"" + forged +
           "\" | .seq = 2 | .before.title = \"改过\")",
       "案件事项变更记录损坏: task change projection is invalid at 2"},
      {"a task edited without its event", ".tables.tasks[\"" + id + "\"].title = \"改过\"",
       "案件事项变更记录损坏: task event projection differs for task " + id},
      {"the first event edited", ".tables.task_events[\"task-event-00000000000000000000\"].after.title = \"改过\"",
       "案件事项变更记录损坏: task change projection is invalid at 1"},
  };
  for (const Case& c : cases) {
    JqInPlace(c.filter, StoreFile(root_));
    EXPECT_EQ(ErrorOf(Tasks(root_)), c.error) << c.name;
    // Puts back the exact earlier bytes. The read after it shows that a refusal does not stick to
    // the file: the same contents are accepted again, with their two events.
    std::ofstream(StoreFile(root_), std::ios::binary | std::ios::trunc) << good;
    auto again = Tasks(root_);
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().Text();
    EXPECT_EQ((*again)["events"].size(), 2u) << c.name;
  }
  // A change through the page after all that reads as the log says.
  ASSERT_TRUE(Move(id, "completed").ok());
  auto done = Tasks(root_);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ((*done)["events"].size(), 3u);
  EXPECT_EQ(TaskOf(*done, id)["status"], "completed");
}

// The page's calls run on worker threads: two windows saving at once and a third reading all
// the while lose no change, and every read is one whole state of the log (the kept decodings
// and replays are shared by all of them).
TEST_F(CaseTasksTest, WindowsSavingAndReadingAtOnceLoseNothingAndReadWholeStates) {
  constexpr int kPerWriter = 8;
  // Counts the writers still running; the reading loop on the main thread ends when it reaches
  // zero.
  std::atomic<int> writers_left{2};
  std::vector<std::string> faults;
  std::mutex faults_mu;
  // Problems are collected as text under a lock, since both writers and the reading thread may
  // report one, and are checked once after the joins.
  const auto fault = [&](std::string text) {
    std::lock_guard lock(faults_mu);
    faults.push_back(std::move(text));
  };
  const auto writer = [&](int w) {
    for (int n = 0; n < kPerWriter; ++n) {
      // A refusal for a stale revision is normal here, as the other window saved first. Save reads
      // the revision again, so simply trying again is right. Any other error, or a stale refusal
      // after more than 50 retries, is recorded, and the writer goes on to its next title.
      for (int attempt = 0;; ++attempt) {
        auto saved = Save({{"id", ""}, {"title", "窗口 " + std::to_string(w) + " 的事项 " + std::to_string(n)}});
        if (saved.ok()) break;
        if (ErrorOf(saved).find("已在其他窗口更新") == std::string::npos || attempt > 50) {
          fault(ErrorOf(saved));
          break;
        }
      }
    }
    // Comes after the loop, so a writer that recorded faults also counts down and the reading loop
    // cannot wait forever.
    --writers_left;
  };
  std::thread first(writer, 1), second(writer, 2);
  uint64_t last_revision = 0;
  while (writers_left > 0) {
    auto read = Tasks(root_);
    if (!read.ok()) {
      fault(ErrorOf(read));
      continue;
    }
    const uint64_t revision = (*read)["revision"];
    // Each save here adds one task and one event, so in a whole state the two counts are equal; a
    // read that mixed two states could show, say, 5 tasks and 4 events. The revision must not fall
    // either, since this thread reads one state after another.
    if ((*read)["tasks"].size() != (*read)["events"].size() || revision < last_revision) fault(read->dump());
    last_revision = revision;
  }
  // After both joins no other thread touches faults, so it is read below without the lock.
  first.join();
  second.join();
  EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults.front());
  auto done = Tasks(root_);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  // Two writers with eight titles each make 16 tasks. Fewer would mean that one save overwrote
  // another.
  EXPECT_EQ((*done)["tasks"].size(), 2u * kPerWriter);
  EXPECT_EQ((*done)["events"].size(), 2u * kPerWriter);
}

// Runs rows of input through a save. Each row expects either an exact refusal text or one field in
// its cleaned form, so the table records the limits and normal forms of a local task.
TEST_F(CaseTasksTest, ASavedTaskIsNormalisedAndCheckedBeforeItIsStored) {
  // When a row saves, stored is the expected value of field; a null there means that the field
  // must be absent from the stored task, not present and empty.
  struct Case {
    const char* name;
    json::Value task;
    std::string error;  // "" when saved
    const char* field = nullptr;
    json::Value stored = nullptr;
  };
  const std::string long_title(200, 'a');
  // Worked rows: a title of 200 is kept and 201 refused; "a/.." cleans to nothing and is left out,
  // while "a/../.." climbs above the case and is refused; 09:30:00.500+08:00 is eight hours ahead
  // of UTC and is stored as 01:30:00.5Z, without the trailing zeros.
  const Case cases[] = {
      {"title of 200", {{"title", long_title}}, "", "title", long_title},
      {"title of 201", {{"title", long_title + "b"}}, "案件事项内容无效: task title is invalid"},
      {"blank title", {{"title", "   "}}, "案件事项内容无效: task title is invalid"},
      {"outcome cleaned to nothing", {{"title", "t"}, {"outcomePath", "a/.."}}, "", "outcomePath", nullptr},
      {"outcome cleaned", {{"title", "t"}, {"outcomePath", " 文书//草稿/./a.docx "}}, "", "outcomePath", "文书/草稿/a.docx"},
      {"outcome above the case", {{"title", "t"}, {"outcomePath", "a/../.."}}, "成果位置必须是本案内的相对路径"},
      {"absolute outcome", {{"title", "t"}, {"outcomePath", "/etc/passwd"}}, "成果位置必须是本案内的相对路径"},
      {"assignee with @", {{"title", "t"}, {"assigneeName", " @ 张律师"}}, "", "assigneeName", "张律师"},
      {"planned with offset", {{"title", "t"}, {"plannedAt", "2026-03-01T09:30:00.500+08:00"}}, "", "plannedAt",
       "2026-03-01T01:30:00.5Z"},
      {"planned unreadable", {{"title", "t"}, {"plannedAt", "明天"}}, "计划办理时间无效"},
      {"deadline of another form", {{"title", "t"}, {"legalDeadlineId", "deadline-1"}}, "关联的法律期限标识无效"},
      {"deadline unknown",
       {{"title", "t"}, {"legalDeadlineId", "deadline-0123456789abcdef0123456789abcdef"}},
       "关联的法律期限不存在，请刷新后重试"},
      {"unknown priority", {{"title", "t"}, {"priority", "later"}}, "案件事项内容无效: task status or priority is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value task = c.task;
    // An empty id asks for a new task, so the rows do not edit one another.
    task["id"] = "";
    auto saved = Save(task);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(saved), c.error);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    // The tasks of earlier rows remain in the case. The last event belongs to the save just made,
    // so its after is the stored form of this row's task wherever the task stands in the list.
    const json::Value stored = (*saved)["events"].back()["after"];
    if (c.stored.is_null()) {
      EXPECT_FALSE(stored.contains(c.field)) << stored.dump();
    } else {
      EXPECT_EQ(stored[c.field], c.stored);
    }
  }
}

// A save never makes a remote mirror: the collaboration fields of a new task are dropped, and
// those of an edit stay as stored, so queued operations can only come from the status change.
TEST_F(CaseTasksTest, ACreatedTaskClaimingRemoteStateIsStoredAsAPlainLocalTask) {
  // Everything a real mirror with a queued operation would hold, sent through the ordinary save.
  // If it were stored as given, the outbox would offer an operation that no status change
  // produced.
  json::Value claimed = {{"id", ""},
                         {"title", "伪造的远程事项"},
                         {"source", "remote"},
                         {"remoteCaseId", kRemoteCase},
                         {"remoteTaskId", kRemoteTask},
                         {"remoteRevision", 3},
                         {"remoteCreatorId", 42},
                         {"syncState", "pending_upload"},
                         {"accountScope", Scope()},
                         {"syncOperations",
                          json::Value::array({{{"operationId", "sync-op-00000000000000000000000000000001"},
                                               {"idempotencyKey", "sync-op-00000000000000000000000000000001"},
                                               {"accountScope", Scope()},
                                               {"kind", "task_status"},
                                               {"remoteCaseId", kRemoteCase},
                                               {"remoteTaskId", kRemoteTask},
                                               {"expectedRevision", 3},
                                               {"targetStatus", "completed"},
                                               {"state", "pending"},
                                               {"attempts", 0},
                                               {"createdAt", "2026-01-01T00:00:00Z"}}})}};
  auto saved = Save(claimed);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  json::Value task = (*saved)["tasks"][0];
  const std::string id = task["id"];
  // The task gets an id of its own, so a claimed remote id cannot take the place of the mirror
  // that a later import would store under it.
  EXPECT_NE(id, kRemoteTask);
  EXPECT_EQ(task["source"], "local");
  for (const char* field : {"remoteCaseId", "remoteTaskId", "remoteRevision", "remoteCreatorId", "syncState",
                            "accountScope", "syncOperations", "syncConflict"}) {
    EXPECT_FALSE(task.contains(field)) << field;
  }
  // The same claims again, this time as an edit of the stored task, because creation and edit must
  // both ignore them.
  claimed["id"] = id;
  ASSERT_TRUE(Save(claimed).ok());
  task = TaskOf(*Tasks(root_), id);
  EXPECT_EQ(task["source"], "local");
  EXPECT_FALSE(task.contains("syncOperations"));
  auto listed = PageCall("ListCollaborationSyncOperations");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_TRUE((*listed)["operations"].empty());
}

// Follows two queued moves from the import to their confirmation. Only the head of a task's queue
// is offered, each send needs a begin before its result, and the mirror's remote revision rises
// with each confirmed operation until the queue is empty.
TEST_F(CaseTasksTest, AMirrorsStatusChangesQueueAndTheOutboxSendsThemInOrder) {
  Bind(root_);
  // The server's id arrives in capitals and is stored in lowercase, which is why the mirror is
  // found under kRemoteTask on the next lines.
  auto imported = Import(RemoteTask(5, {{"id", "TASK-00112233445566778899AABBCCDDEEFF"}}));
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  json::Value mirror = TaskOf(*imported, kRemoteTask);
  EXPECT_EQ(mirror["source"], "remote");
  EXPECT_EQ(mirror["syncState"], "synced");
  EXPECT_EQ(mirror["remoteRevision"], 5);
  EXPECT_EQ(mirror["accountScope"], Scope());
  // The same revision again writes nothing.
  const uint64_t revision = (*imported)["revision"];
  // Imports may be repeated as often as the server is asked: equal fields under an equal revision
  // add no event, so other windows do not become stale.
  EXPECT_EQ((*Import(RemoteTask(5)))["revision"], revision);
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  auto second = Move(kRemoteTask, "completed");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Its edit waits until what is queued is sent: it would be decided on a revision not yet known.
  EXPECT_EQ(ErrorOf(Save({{"id", kRemoteTask}, {"title", "改"}})), "远程事项仍有待同步或冲突；请先完成同步确认再编辑");
  mirror = TaskOf(*second, kRemoteTask);
  ASSERT_EQ(mirror["syncOperations"].size(), 2u);
  EXPECT_EQ(mirror["syncState"], "pending_upload");
  // The mirror is at 5, so the first move is sent on 5. The second is queued on 6, the revision
  // the server will have once it has accepted the first, and for that reason the two must go out
  // in order.
  EXPECT_EQ(mirror["syncOperations"][0]["expectedRevision"], 5);
  EXPECT_EQ(mirror["syncOperations"][1]["expectedRevision"], 6);
  EXPECT_EQ(mirror["syncOperations"][0]["protocolVersion"], 1);
  EXPECT_EQ(mirror["syncOperations"][0]["accountScope"], Scope());

  auto listed = PageCall("ListCollaborationSyncOperations");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Two operations are queued but one is listed. The second depends on the revision the first
  // produces, so it stays hidden until it is the head.
  ASSERT_EQ((*listed)["operations"].size(), 1u);
  EXPECT_EQ((*listed)["operations"][0]["taskTitle"], "起草答辩状");
  json::Value head = (*listed)["operations"][0]["operation"];
  EXPECT_EQ(head["targetStatus"], "in_progress");

  // A result before the begin, or one that does not match, changes nothing.
  EXPECT_EQ(ErrorOf(Resolve(head, {{"result", "succeeded"}, {"remoteRevision", 6}, {"remoteStatus", "in_progress"}})),
            "同步操作不在发送中状态");
  auto begun = Begin(head);
  ASSERT_TRUE(begun.ok()) << begun.error().Text();
  EXPECT_EQ((*begun)["state"], "in_flight");
  EXPECT_EQ((*begun)["attempts"], 1);
  // An operation sent on revision 5 must come back as 6. An answer with 7 includes some other
  // change, so it is not taken as this operation's confirmation, and the operation stays in
  // flight.
  EXPECT_EQ(ErrorOf(Resolve(head, {{"result", "succeeded"}, {"remoteRevision", 7}, {"remoteStatus", "in_progress"}})),
            "服务器成功响应与待同步操作不一致");
  // An in-flight head whose result never came is offered and begun again.
  EXPECT_EQ((*PageCall("ListCollaborationSyncOperations"))["operations"].size(), 1u);
  // Each begin counts as an attempt, also when the earlier one had no result. After a crash
  // between sending and recording, the worker can thus take the operation up again.
  EXPECT_EQ((*Begin(head))["attempts"], 2);

  auto resolved = Resolve(head, {{"result", "succeeded"}, {"remoteRevision", 6}, {"remoteStatus", "in_progress"},
                                 {"remoteUpdatedAt", " 2026-01-03T00:00:00Z "}});
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  mirror = TaskOf(*resolved, kRemoteTask);
  // The first operation is done and removed, but the second still waits, so the mirror is not yet
  // synced.
  EXPECT_EQ(mirror["syncState"], "pending_upload");
  EXPECT_EQ(mirror["remoteRevision"], 6);
  EXPECT_EQ(mirror["remoteUpdatedAt"], "2026-01-03T00:00:00Z");
  ASSERT_EQ(mirror["syncOperations"].size(), 1u);
  head = mirror["syncOperations"][0];
  EXPECT_EQ(head["expectedRevision"], 6);

  ASSERT_TRUE(Begin(head).ok());
  resolved = Resolve(head, {{"result", "succeeded"}, {"remoteRevision", 7}, {"remoteStatus", "completed"},
                            {"remoteUpdatedAt", "2026-01-03T00:01:00Z"}});
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  mirror = TaskOf(*resolved, kRemoteTask);
  EXPECT_EQ(mirror["syncState"], "synced");
  // The last confirmation removes the queue field itself, so a synced mirror has no empty list.
  EXPECT_FALSE(mirror.contains("syncOperations"));
  EXPECT_EQ(mirror["remoteRevision"], 7);
  // Every begin and result is a "sync" event of the replayed log.
  size_t syncs = 0;
  for (const auto& e : (*resolved)["events"]) syncs += e["action"] == "sync";
  // The refused results along the way left no event, or there would be more than five.
  EXPECT_EQ(syncs, 5u);  // three begins, two results
}

// Takes one operation through a delayed retry and then into a conflict, and checks at each stage
// whether it is listed, may begin or may take a result.
TEST_F(CaseTasksTest, OutboxFailuresWaitHoldBackOrRecordAConflict) {
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  json::Value head = TaskOf(*Tasks(root_), kRemoteTask)["syncOperations"][0];

  ASSERT_TRUE(Begin(head).ok());
  // The refusal leaves the operation in flight, so the corrected result on the next line is still
  // accepted.
  EXPECT_EQ(ErrorOf(Resolve(head, {{"result", "retry_wait"}, {"nextAttemptAt", "不久"}})), "下次重试时间无效");
  // The retry time lies far beyond the real clock, so the operation is certainly not due until the
  // test moves the clock. The message names a path on the local machine, to check that such a text
  // is not stored.
  auto waiting = Resolve(head, {{"result", "retry_wait"}, {"nextAttemptAt", "2200-01-01T00:00:00Z"},
                                {"errorCode", " busy "}, {"errorMessage", "打开 C:\\Users\\张\\a.docx 失败"}});
  ASSERT_TRUE(waiting.ok()) << waiting.error().Text();
  json::Value op = TaskOf(*waiting, kRemoteTask)["syncOperations"][0];
  EXPECT_EQ(op["state"], "retry_wait");
  EXPECT_EQ(op["lastErrorCode"], "busy");
  // The whole message is replaced, not just the path in it; the trimmed error code above remains
  // to tell failures apart.
  EXPECT_EQ(op["lastError"], "同步请求失败（本机路径等详细信息未保存）");
  EXPECT_TRUE((*PageCall("ListCollaborationSyncOperations"))["operations"].empty());
  EXPECT_EQ(ErrorOf(Begin(head)), "该同步操作尚未到重试时间或需要重新登录/人工处理");

  // A result is taken only in flight. The operation is now waiting, so a second result for the
  // same send is refused.
  EXPECT_EQ(ErrorOf(Resolve(head, {{"result", "retry_wait"}})), "同步操作不在发送中状态");

  // Once due it is sent again; a conflict then holds the task back from the listing and from
  // further moves.
  setCaseTaskClock([] { return *ParseRFC3339("2200-01-02T00:00:00Z"); });
  EXPECT_EQ((*PageCall("ListCollaborationSyncOperations"))["operations"].size(), 1u);
  ASSERT_TRUE(Begin(head).ok());
  auto conflict = Resolve(head, {{"result", "conflict"}, {"remoteRevision", 9}, {"remoteStatus", "completed"},
                                 {"remoteTitle", "起草答辩状（定稿）"}, {"remoteUpdatedAt", "2026-01-04 05:06:07"}});
  ASSERT_TRUE(conflict.ok()) << conflict.error().Text();
  const json::Value task = TaskOf(*conflict, kRemoteTask);
  EXPECT_EQ(task["syncState"], "conflict");
  // The conflict names the operation that met it and keeps both sides, the local status and the
  // server's revision 9, so the lawyer can decide with both in view.
  EXPECT_EQ(task["syncConflict"]["operationId"], head["operationId"]);
  EXPECT_EQ(task["syncConflict"]["local"]["status"], "in_progress");
  EXPECT_EQ(task["syncConflict"]["remote"]["revision"], 9);
  EXPECT_TRUE((*PageCall("ListCollaborationSyncOperations"))["operations"].empty());
  EXPECT_EQ(ErrorOf(Move(kRemoteTask, "pending_review")), "该事项存在同步冲突，须显式确认后才能继续推进");
}

// An operation queued under one access of the binding is never sent under another: the begin
// sets it aside for the lawyer and leaves the binding alone (a local write never pauses a case);
// the service's refusal of the access, as the worker reports it, is what pauses the binding.
TEST_F(CaseTasksTest, AChangedBindingAccessSetsTheSendAsideAndOnlyTheServiceMarksTheBinding) {
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  // Taken while the binding has no protocol version, so this operation carries the access of that
  // older binding.
  const json::Value stale = TaskOf(*Tasks(root_), kRemoteTask)["syncOperations"][0];
  const std::string bindings = desktopConfigDir() + "/collaboration-case-bindings.json";
  // Same case, different access: the binding now has protocol 2 with access revision 4, which the
  // queued operation does not know.
  Bind(root_, {{"protocolVersion", 2}, {"caseRevision", 3}, {"accessRevision", 4}, {"role", "member"},
               {"membershipStatus", "active"}, {"pauseReason", "none"}});
  auto begun = Begin(stale);
  ASSERT_TRUE(begun.ok()) << ErrorOf(begun);
  // The begin succeeds as a call but sets the operation aside. A caller must therefore look at the
  // returned state before sending; success alone does not mean in flight. The attempts stay at 0,
  // because nothing was sent.
  EXPECT_EQ((*begun)["state"], "permanent_error");
  EXPECT_EQ((*begun)["lastErrorCode"], "access_revalidation_required");
  EXPECT_EQ((*begun)["attempts"], 0);
  auto kept = json::Parse(*fileutil::ReadRegularFile(bindings, {}));
  ASSERT_TRUE(kept.ok());
  // Neither a missing nor a false paused field counts as paused, so value() gives false for both.
  EXPECT_FALSE((*kept)["bindings"][0].value("paused", false));
  EXPECT_EQ((*kept)["bindings"][0]["pauseReason"], "none");
  EXPECT_EQ(ErrorOf(Begin(stale)), "该同步操作尚未到重试时间或需要重新登录/人工处理");
}

// The counterpart of the test above: here the operation was begun and the service itself refused
// the access. The operation ends the same way, but the binding is marked as well.
TEST_F(CaseTasksTest, TheServiceRefusingTheAccessMarksTheBindingForRevalidation) {
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  const json::Value head = TaskOf(*Tasks(root_), kRemoteTask)["syncOperations"][0];
  const std::string bindings = desktopConfigDir() + "/collaboration-case-bindings.json";
  ASSERT_TRUE(Begin(head).ok());
  auto stopped = Resolve(head, {{"result", "access_revalidation_required"}, {"errorMessage", "access changed"}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  const json::Value op = TaskOf(*stopped, kRemoteTask)["syncOperations"][0];
  EXPECT_EQ(op["state"], "permanent_error");
  EXPECT_EQ(op["lastErrorCode"], "access_revalidation_required");
  EXPECT_EQ((*json::Parse(*fileutil::ReadRegularFile(bindings, {})))["bindings"][0]["pauseReason"],
            "revalidation_required");
  // The refusal was final for this send, so a success arriving late cannot bring the operation
  // back.
  EXPECT_EQ(ErrorOf(Resolve(head, {{"result", "succeeded"}})), "同步操作不在发送中状态");
}

// An operation refused for lack of a sign-in is kept and hidden from the outbox. The resume step
// for the same account scope makes it pending again without the lawyer repeating the move.
TEST_F(CaseTasksTest, AHeadWaitingForASignInIsReleasedByTheNextOne) {
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  const json::Value head = TaskOf(*Tasks(root_), kRemoteTask)["syncOperations"][0];
  ASSERT_TRUE(Begin(head).ok());
  ASSERT_TRUE(Resolve(head, {{"result", "auth_required"}, {"errorCode", "unauthorized"}}).ok());
  EXPECT_TRUE((*PageCall("ListCollaborationSyncOperations"))["operations"].empty());
  // Called directly, as no page method is used for it here. The scope is passed in, and it is the
  // one under which the operation was queued.
  ASSERT_TRUE(resumeCaseTaskAuthOperations(app_->account(), root_, Scope()).ok());
  const json::Value task = TaskOf(*Tasks(root_), kRemoteTask);
  EXPECT_EQ(task["syncState"], "pending_upload");
  EXPECT_EQ(task["syncOperations"][0]["state"], "pending");
  // The code of the last failure stays as a record after the release; whether an operation may be
  // sent depends on its state alone.
  EXPECT_EQ(task["syncOperations"][0]["lastErrorCode"], "unauthorized");
  EXPECT_EQ((*PageCall("ListCollaborationSyncOperations"))["operations"].size(), 1u);
}

// A shared local task becomes the mirror of the server's task once the server confirms the
// frozen share; a share edited meanwhile keeps the lawyer's values and records the conflict.
TEST_F(CaseTasksTest, AConfirmedShareTurnsTheLocalTaskIntoItsMirror) {
  Bind(root_);
  auto saved = Save({{"id", ""}, {"title", "共享的事项"}, {"priority", "high"}});
  ASSERT_TRUE(saved.ok());
  const json::Value local = (*saved)["tasks"][0];
  const std::string id = local["id"];
  // The share as it was frozen when it was queued: the field values and the update time of the
  // local task at that moment. An expectedRevision of 0 says that the server has no such task yet,
  // so its confirmation must carry revision 1.
  CollaborationControlOperation op{.operationId = "sync-op-000000000000000000000000000000aa",
                                   .accountScope = Scope(),
                                   .kind = "task_save",
                                   .caseId = kRemoteCase,
                                   .expectedRevision = 0,
                                   .taskId = id,
                                   .title = "共享的事项",
                                   .priority = "high",
                                   .taskStatus = "pending",
                                   .localTaskUpdatedAt = local["updatedAt"],
                                   .state = "in_flight"};
  RemoteCaseTaskInput server{.id = id, .title = "共享的事项", .status = "pending", .priority = "high",
                             .reviewerName = "李律师", .creatorId = 42, .assigneeId = 42, .reviewerId = 7,
                             .revision = 1, .remoteUpdatedAt = "2026-01-05T00:00:00Z"};
  RemoteCaseTaskInput wrong = server;
  // 0 + 1 is 1, so a confirmation with 2 does not belong to this share and the local task must
  // stay local.
  wrong.revision = 2;
  Status refused = confirmTaskSaveControlOperation(app_->account(), op, wrong);
  ASSERT_FALSE(refused.ok());
  // The refusal carries a code besides its text, so callers can tell it from a failure that may
  // pass without comparing messages.
  EXPECT_TRUE(refused.error().Has(kTaskSaveConfirmationRefusedCode));
  EXPECT_EQ(refused.error().Text(), "服务器事项确认与本机待同步快照不一致");

  ASSERT_TRUE(confirmTaskSaveControlOperation(app_->account(), op, server).ok());
  json::Value mirror = TaskOf(*Tasks(root_), id);
  EXPECT_EQ(mirror["source"], "remote");
  EXPECT_EQ(mirror["syncState"], "synced");
  EXPECT_EQ(mirror["remoteRevision"], 1);
  // The local task had no reviewer; the mirror takes the name from the server's answer.
  EXPECT_EQ(mirror["reviewerName"], "李律师");
  const uint64_t revision = Revision();
  // A confirmation may arrive twice, for instance when its result was not recorded the first time.
  // The second changes nothing, as the unchanged revision shows.
  ASSERT_TRUE(confirmTaskSaveControlOperation(app_->account(), op, server).ok());  // applied already
  EXPECT_EQ(Revision(), revision);

  auto edited = Save({{"id", ""}, {"title", "另一件"}});
  // The case now holds several tasks, so the new one is found through the last event and not by
  // its place in the list.
  const json::Value other = TaskOf(*edited, (*edited)["events"].back()["taskId"]);
  op.taskId = other["id"];
  op.title = "另一件";
  op.priority = "normal";
  op.localTaskUpdatedAt = other["updatedAt"];
  op.expectedRevision = 3;
  // This edit comes after op took the title and update time, so the frozen share no longer matches
  // the local task when the server confirms it.
  ASSERT_TRUE(Save({{"id", other["id"]}, {"title", "另一件（改）"}}).ok());
  server.id = op.taskId;
  server.title = "另一件";
  server.priority = "normal";
  server.revision = 4;
  // Succeeds although it records a conflict: the server did accept the share, and only the later
  // local edit remains to be decided.
  ASSERT_TRUE(confirmTaskSaveControlOperation(app_->account(), op, server).ok());
  mirror = TaskOf(*Tasks(root_), op.taskId);
  EXPECT_EQ(mirror["syncState"], "conflict");
  EXPECT_EQ(mirror["title"], "另一件（改）");
  // The local side is based on revision 3, the one the share expected, and the server's is 3 + 1 =
  // 4.
  EXPECT_EQ(mirror["syncConflict"]["local"]["revision"], 3);
  EXPECT_EQ(mirror["syncConflict"]["remote"]["revision"], 4);
}

// The queued move expects revision 5 while the server already reports 6. The import must neither
// overwrite the local state nor drop it, so it stores both sides as a conflict.
TEST_F(CaseTasksTest, ANewerServerRevisionMeetingPendingStateIsKeptAsAConflict) {
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  ASSERT_TRUE(Move(kRemoteTask, "in_progress").ok());
  const std::string head = TaskOf(*Tasks(root_), kRemoteTask)["syncOperations"][0]["operationId"];
  const std::string kept = "远程事项已有更高修订，本机待同步状态已保留为冲突，需律师确认后才能继续";
  // The call returns an error and yet writes: the conflict is stored before the refusal is
  // returned. A caller that sees this text has to read the tasks again.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(6, {{"title", "服务器改名"}}))), kept);
  json::Value task = TaskOf(*Tasks(root_), kRemoteTask);
  EXPECT_EQ(task["syncState"], "conflict");
  EXPECT_EQ(task["syncConflict"]["operationId"], head);
  // The local title stays; the server's new name is not applied to the task itself.
  EXPECT_EQ(task["title"], "起草答辩状");
  const uint64_t revision = Revision();
  // The same conflict again writes nothing; different fields under that revision are refused.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(6, {{"title", "服务器改名"}}))), kept);
  EXPECT_EQ(ErrorOf(Import(RemoteTask(6, {{"title", "又一个名字"}}))),
            "服务器事项在同一修订号下返回了不同协作字段，已停止更新本机冲突");
  // Neither the repeated conflict nor the refused one added an event. The first is already
  // recorded, and the second contradicts it under the same revision 6.
  EXPECT_EQ(Revision(), revision);
}

// An unclaimed mirror (left by an older binding) whose only pending state is its sync state:
// the import claims it for the signed-in account and stores the conflict without an operation.
TEST_F(CaseTasksTest, AnImportConflictOnAMirrorWithAnEmptyQueueIsStored) {
  Bind(root_);
  {
    // The mirror is written through the store, because the page's save would drop its remote
    // fields. The block ends before the imports so that the opened store is released before the
    // page calls open it.
    auto opened = openCaseTasks(root_);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    // Two things make this an old mirror: it has no accountScope, so no account has claimed it,
    // and its syncState is "error" although no operation is queued.
    CaseTask t{.id = kRemoteTask, .title = "旧绑定事项", .status = "in_progress", .priority = "normal",
               .createdAt = "2026-01-01T00:00:00Z", .updatedAt = "2026-01-01T00:00:00Z", .source = "remote",
               .remoteCaseId = kRemoteCase, .remoteTaskId = kRemoteTask, .remoteRevision = 4,
               .remoteCreatorId = 42, .syncState = "error"};
    // The null before marks a creation. Task and event are applied together, since replay checks
    // the one against the other.
    auto event = newCaseTaskEvent(opened->snapshot, "create", t.id, nullptr, t);
    ASSERT_TRUE(event.ok()) << event.error().Text();
    auto applied = applyCaseTaskChange(opened->store, opened->snapshot.Revision, t, *event);
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
  }
  // The mirror stands at 4 and the server offers 3, so claiming it would take the task backwards;
  // it is refused and stays unclaimed.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(3))), "旧绑定中的本机事项修订高于服务器；为避免覆盖，已停止认领");
  EXPECT_EQ(ErrorOf(Import(RemoteTask(6))), "远程事项已有更高修订，本机待同步状态已保留为冲突，需律师确认后才能继续");
  const json::Value task = TaskOf(*Tasks(root_), kRemoteTask);
  EXPECT_EQ(task["syncState"], "conflict");
  EXPECT_EQ(task["accountScope"], Scope());
  // No operation caused this conflict, so its id is empty; the account scope is filled in because
  // the import claimed the mirror in the same change.
  EXPECT_EQ(task["syncConflict"]["operationId"], "");
  EXPECT_EQ(task["syncConflict"]["accountScope"], Scope());
  EXPECT_EQ(task["syncConflict"]["remote"]["revision"], 6);
  EXPECT_EQ(task["title"], "旧绑定事项");
}

// Goes through the import's refusals one by one, each with its own message, then through the two
// changes it does accept: an identity filled in under the same revision, and a newer revision.
TEST_F(CaseTasksTest, TheImportRefusesWhatDoesNotMatchExactly) {
  auto local = Save({{"id", ""}, {"title", "本机事项"}});
  ASSERT_TRUE(local.ok());
  const std::string local_id = (*local)["tasks"][0]["id"];
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5))), "远程案件尚未关联到这个本机案卷");
  Bind(root_, {{"paused", true}, {"pauseReason", "user_paused"}});
  // A paused binding gives the same answer as none at all.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5))), "远程案件尚未关联到这个本机案卷");
  Bind(root_);
  EXPECT_EQ(ErrorOf(Import(RemoteTask(0))), "远程事项标识或修订号无效");
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5, {{"id", "task-1"}}))), "远程事项标识或修订号无效");
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5, {{"reviewerId", -1}}))), "远程事项标识或修订号无效");
  // The id has the right form but belongs to a task made on this machine. Taking it over would
  // replace local work, so the import stops.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5, {{"id", local_id}}))), "远程事项标识与本机事项冲突，未覆盖任何本机数据");
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5, {{"outcomePath", "../外面"}}))), "远程成果位置不是本案安全相对路径");
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  // Same revision: a newly known reviewer is filled in; another one is refused.
  auto filled = Import(RemoteTask(5, {{"reviewerId", 9}}));
  ASSERT_TRUE(filled.ok()) << filled.error().Text();
  EXPECT_EQ(TaskOf(*filled, kRemoteTask)["remoteReviewerId"], 9);
  // Filling in the reviewer's number changes none of the task's visible fields and is logged as
  // "sync"; a newer revision is logged as "update" further down.
  EXPECT_EQ((*filled)["events"].back()["action"], "sync");
  // The mirror now knows reviewer 9. An unknown identity may be filled in, but a known one cannot
  // change while the revision stays at 5.
  EXPECT_EQ(ErrorOf(Import(RemoteTask(5, {{"reviewerId", 8}}))), "服务器事项在同一修订号下返回了不同的数值身份，已停止更新");
  // A newer revision replaces the mirror.
  auto newer = Import(RemoteTask(8, {{"status", "completed"}, {"title", "已定稿"}}));
  ASSERT_TRUE(newer.ok()) << newer.error().Text();
  const json::Value mirror = TaskOf(*newer, kRemoteTask);
  EXPECT_EQ(mirror["title"], "已定稿");
  // A task that arrives completed also gets a completion time, equal to the time of the import's
  // own change.
  EXPECT_EQ(mirror["completedAt"], mirror["updatedAt"]);
  EXPECT_EQ((*newer)["events"].back()["action"], "update");
}

// Each row imports a server task under one binding and asks for one move. The local checks cover a
// usable binding, known identities and a reviewer where review needs one; which member may make
// which move is left to the service.
TEST_F(CaseTasksTest, RightsOnARemoteTaskFollowTheBindingAndTheServerIdentities) {
  struct Case {
    const char* name;
    json::Value binding;
    json::Value task;  // fields of the server's task
    const char* from;  // moved there first as the owner would ("" none)
    const char* to;
    std::string error;
    json::Value rebind = nullptr;  // the binding as it is when the move is asked for, when it changed
  };
  // The access metadata of a protocol 2 binding. Its accessRevision of 4 must reappear in each
  // operation queued under it.
  const json::Value owner_v2 = {{"protocolVersion", 2}, {"caseRevision", 3}, {"accessRevision", 4},
                                {"role", "owner"}, {"membershipStatus", "active"}, {"pauseReason", "none"}};
  json::Value member_v2 = owner_v2;
  member_v2["role"] = "member";
  // An older entry of protocol 2 without access metadata is read as frozen for revalidation.
  const json::Value unverified = {{"protocolVersion", 2}};
  const Case cases[] = {
      {"assignee starts", {}, {}, "", "in_progress", ""},
      // Who may make which move is the service's rule: a member's move goes out, and a refusal
      // comes back from the service.
      {"not the assignee", {}, {{"assigneeId", 7}}, "", "in_progress", ""},
      {"no creator known", {}, {{"creatorId", 0}}, "", "in_progress", "远程事项缺少可验证的服务器数值身份，未修改本机状态"},
      {"review needs a reviewer", {}, {{"status", "in_progress"}}, "", "pending_review", "提交复核前必须指定复核律师，未修改本机状态"},
      {"assignee completes without reviewer", {}, {}, "", "completed", ""},
      {"assignee completes with a reviewer", {}, {{"reviewerId", 7}}, "", "completed", ""},
      {"reviewer hands off", {}, {{"status", "pending_review"}, {"assigneeId", 7}, {"reviewerId", 42}}, "", "ready_handoff", ""},
      {"a member reopens", member_v2, {{"status", "completed"}}, "", "in_progress", ""},
      {"the owner reopens", owner_v2, {{"status", "completed"}, {"assigneeId", 7}}, "", "in_progress", ""},
      {"v2 without verified access", owner_v2, {}, "", "in_progress", "该远程事项的本机案件绑定不可用，未修改状态",
       unverified},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix holds 30 hex digits and the row number fills the last two, which makes the
    // required 32. Each row thus has a mirror of its own and finds no queue left by the row
    // before.
    const std::string id = "task-00112233445566778899aabbccddee" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    ++n;
    // Rows that give {} for the binding hold a null value, not an empty object, so it is turned
    // into an object before the fields are merged. The null also marks the rows that expect
    // protocol 1 below.
    Bind(root_, c.binding.is_null() ? json::Value::object() : c.binding);
    json::Value task = RemoteTask(5, c.task.is_null() ? json::Value::object() : c.task);
    task["id"] = id;
    auto imported = Import(task);
    ASSERT_TRUE(imported.ok()) << imported.error().Text();
    // Comes after the import, which needs a usable binding; the row then tests a binding that lost
    // its verified access while the mirror was already there.
    if (!c.rebind.is_null()) Bind(root_, c.rebind);
    auto moved = Move(id, c.to);
    EXPECT_EQ(ErrorOf(moved), c.error.empty() ? "ok" : c.error);
    if (moved.ok()) {
      const json::Value op = TaskOf(*moved, id)["syncOperations"][0];
      EXPECT_EQ(op["protocolVersion"], c.binding.is_null() ? 1 : 2);
      // An operation without the field counts as 0, which is what protocol 1 rows expect; rows
      // with a binding expect the 4 from owner_v2.
      EXPECT_EQ(op.value("expectedAccessRevision", 0), c.binding.is_null() ? 0 : 4);
    }
  }
}

// The replayed log relies on times that do not run backwards. When the clock is set back, a change
// takes the time of the last event instead.
TEST_F(CaseTasksTest, TheChangeTimeNeverGoesBackBehindTheLastEvent) {
  setCaseTaskClock([] { return *ParseRFC3339("2030-01-01T10:00:00Z"); });
  auto first = Save({{"id", ""}, {"title", "t"}});
  ASSERT_TRUE(first.ok());
  // One hour before the first save. The move must be stamped 10:00, the time of the creation, and
  // not 09:00.
  setCaseTaskClock([] { return *ParseRFC3339("2030-01-01T09:00:00Z"); });
  auto moved = Move((*first)["tasks"][0]["id"], "in_progress");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ((*moved)["tasks"][0]["updatedAt"], "2030-01-01T10:00:00Z");
  EXPECT_EQ((*moved)["events"][1]["time"], "2030-01-01T10:00:00Z");
}

// The list across cases leaves out completed tasks and puts the urgent one first. A case that
// cannot be read adds to a count and does not fail the call.
TEST_F(CaseTasksTest, OpenTasksAcrossCasesCountADamagedCaseAndGoOn) {
  const std::string second = NewCase("王五案");
  // Has no task saved in it, so at first it adds neither a task nor an unavailable case.
  const std::string untouched = NewCase("赵六案");
  ASSERT_TRUE(Save({{"id", ""}, {"title", "普通"}}).ok());
  ASSERT_TRUE(Save({{"id", ""}, {"title", "紧急"}, {"priority", "urgent"}}).ok());
  auto done = Save({{"id", ""}, {"title", "已完成"}});
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(Move((*done)["events"].back()["taskId"], "completed").ok());
  // Save works on root_ only, so the call is written out for the second case. Its store has no
  // change yet, hence the expected revision 0.
  auto other = PageCall("SaveCaseTask", json::Value::array({json::Value{
                                           {"workspaceRoot", second}, {"expectedRevision", 0}, {"task", {{"title", "别案"}}}}}));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  auto listed = PageCall("ListLocalPendingCaseTasks");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Two open tasks in the first case and one in the second; the completed one is left out.
  ASSERT_EQ((*listed)["tasks"].size(), 3u);
  EXPECT_EQ((*listed)["tasks"][0]["task"]["title"], "紧急");
  EXPECT_EQ((*listed)["tasks"][0]["projectLabel"], "张三诉李四");
  EXPECT_EQ((*listed)["unavailableCaseCount"], 0);

  // Half a JSON object makes the second store unreadable, and the third case loses its whole
  // folder. Both count as unavailable, and the two open tasks of the first case are still listed.
  std::ofstream(StoreFile(second), std::ios::trunc) << "{";
  fs::remove_all(untouched);
  listed = PageCall("ListLocalPendingCaseTasks");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ((*listed)["tasks"].size(), 2u);
  EXPECT_EQ((*listed)["unavailableCaseCount"], 2);
}

// Opening a FIFO without a writer would block, and reading /dev/zero has no end, so a plain open
// and read could hang the app. The test passes only if such files are refused without waiting.
TEST_F(CaseTasksTest, HostileStoreFilesAreRefusedWithoutHanging) {
  const std::string file = StoreFile(root_);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"not JSON", [&] { std::ofstream(file) << "\xff\xfe"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. For the link this removes the link itself and not its
    // target.
    fs::remove(file);
    c.make();
    EXPECT_FALSE(Tasks(root_).ok());
    // A store that cannot be read also blocks the copy, as it is unknown whether it holds
    // collaboration state.
    EXPECT_EQ(caseTasksCopyBlockedReason(root_), "case_tasks_invalid");
  }
  fs::remove(file);
  // No store file at all is a normal case without tasks, and an empty reason means that the copy
  // is allowed.
  EXPECT_EQ(caseTasksCopyBlockedReason(root_), "");
}

// A copy may become a case of its own while it holds only local tasks. Once a mirror is in it, two
// cases would answer for the same remote task, so the choice is withdrawn and the reason given as
// a code.
TEST_F(CaseTasksTest, ACopiedCaseWithRemoteMirrorsCannotBecomeANewCase) {
  ASSERT_TRUE(Save({{"id", ""}, {"title", "本机事项"}}).ok());
  json::Value conflict = InspectCopy("本机副本");
  EXPECT_EQ(conflict["canCopy"], true);
  EXPECT_FALSE(conflict.contains("copyBlockedReasonCode"));
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  conflict = InspectCopy("协作副本");
  EXPECT_EQ(conflict["canCopy"], false);
  EXPECT_EQ(conflict["copyBlockedReasonCode"], "collaboration_state_present");
}

TEST_F(CaseTasksTest, TheCopyCheckNamesCollaborationStateAndTheReplayedEventsAreListed) {
  ASSERT_TRUE(Save({{"id", ""}, {"title", "本机事项"}}).ok());
  EXPECT_EQ(caseTasksCopyBlockedReason(root_), "");
  auto events = listCaseTaskEvents(root_);
  ASSERT_TRUE(events.ok()) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].action, "create");
  Bind(root_);
  ASSERT_TRUE(Import(RemoteTask(5)).ok());
  EXPECT_EQ(caseTasksCopyBlockedReason(root_), "collaboration_state_present");
  // Changes the titles in the tasks table without any event. The store still holds a mirror, yet
  // the damage is reported first, because the contents of a store that fails its replay are not
  // relied on.
  JqInPlace(".tables.tasks |= with_entries(.value.title = \"改\")", StoreFile(root_));
  EXPECT_EQ(caseTasksCopyBlockedReason(root_), "case_tasks_invalid");
  // A folder that does not exist has no events, and that is an answer, not an error.
  EXPECT_TRUE(listCaseTaskEvents(parent_ + "/无事项").ok());
}

}  // namespace
}  // namespace vusk::desktop

namespace vusk::desktop {
namespace {

// Stored records are decoded from their text without a parsed value: the same strictness as
// the parsed reading, and the same task.
TEST(CaseTaskRecordTest, StoredTextIsReadAsStrictlyAsParsedJSON) {
  const std::string id = "task-00112233445566778899aabbccddeeff";
  // head and tail leave a gap in an otherwise valid task, so each row adds one field or flaw and
  // the error can come from nothing else.
  const std::string head = "{\"id\":\"" + id + "\",\"title\":\"起草\",\"status\":\"pending\",\"priority\":\"normal\",";
  const std::string tail = "\"createdAt\":\"2026-01-01T00:00:00Z\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when valid
  };
  // The limits in the rows: 1.0 is refused because a revision must be written as an integer, and
  // 9223372036854775808 is one more than a signed 64-bit number holds. A null title is not a type
  // error; it reads as an empty title, which then fails the title rule.
  const Case cases[] = {
      {"plain", head + tail, ""},
      {"white space", " \n" + head + " \"source\" :\t\"local\" ,\n" + tail + "\n", ""},
      {"unknown field", head + "\"extra\":1," + tail, "case task: unknown field \"extra\""},
      {"duplicate field", head + "\"title\":\"又\"," + tail, "case task: duplicate field \"title\""},
      {"float revision", head + "\"remoteRevision\":1.0," + tail, "case task: field \"remoteRevision\" has the wrong type"},
      {"negative revision", head + "\"remoteRevision\":-1," + tail, "case task: field \"remoteRevision\" has the wrong type"},
      {"huge identity", head + "\"remoteCreatorId\":9223372036854775808," + tail,
       "case task: field \"remoteCreatorId\" has the wrong type"},
      {"number for text", head + "\"description\":5," + tail, "case task: field \"description\" has the wrong type"},
      {"invalid UTF-8", head + "\"description\":\"\xff\"," + tail, "case task: field \"description\" has the wrong type"},
      {"queue not a list", head + "\"syncOperations\":{}," + tail, "case task: field \"syncOperations\" has the wrong type"},
      {"conflict not an object", head + "\"syncConflict\":\"x\"," + tail, "task sync conflict: not an object"},
      {"unknown field in an operation", head + "\"syncOperations\":[{\"x\":1}]," + tail,
       "task sync operation: unknown field \"x\""},
      {"null title", "{\"id\":\"" + id + "\",\"title\":null,\"status\":\"pending\",\"priority\":\"normal\"," + tail,
       "task title is invalid"},
      {"not an object", "[1]", "case task: not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateCaseTask(id, c.text);
    EXPECT_EQ(s.ok() ? "" : s.error().Text(), c.error);
  }

  // Filled with values that a careless reader would change: quotes, a backslash, a line break, a
  // tab and U+2028 in the texts, and the largest 64-bit numbers, which would lose digits if they
  // passed through a double.
  CaseTask full{.id = id, .title = "「答辩」\"引号\"\\n", .description = "多行\n说明\t\u2028", .status = "completed",
                .priority = "urgent", .plannedAt = "2026-02-01T00:00:00Z", .assigneeName = "王", .reviewerName = "李",
                .outcomePath = "文书/a.docx", .createdAt = "2026-01-01T00:00:00Z", .updatedAt = "2026-01-03T00:00:00Z",
                .completedAt = "2026-01-02T00:00:00Z", .source = "remote",
                .remoteCaseId = "case-0123456789abcdef0123456789abcdef", .remoteTaskId = id, .remoteRevision = 18446744073709551615u,
                .remoteCreatorId = 9223372036854775807, .syncState = "conflict", .accountScope = "s",
                .syncConflict = CaseTaskSyncConflict{.operationId = "", .accountScope = "s",
                                                     .detectedAt = "2026-01-03T00:00:00Z",
                                                     .local = {.status = "completed", .revision = 3},
                                                     .remote = {.status = "pending", .revision = 4}}};
  // Written once compact and once indented, since the text reader has to skip white space itself.
  // Both readings must equal the same task, which ties the text reader to the one that works on
  // parsed JSON.
  for (const char* indent : {"", "  "}) {
    const std::string text = *json::Write(caseTaskToJSON(full), {.indent = indent});
    auto from_text = caseTaskFromText(text, true);
    ASSERT_TRUE(from_text.ok()) << from_text.error().Text();
    EXPECT_TRUE(*from_text == full);
    EXPECT_TRUE(*caseTaskFromJSON(*json::Parse(text), true) == full);
  }
}

}  // namespace
}  // namespace vusk::desktop
