// The collaboration fixtures: a real App signed in with one case made by the case creation path;
// the inbox fixture adds a test clock, the outbox fixture binds the case with protocol-2 access.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/json.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

inline constexpr const char* kRemoteCase = "case-0123456789abcdef0123456789abcdef";
inline constexpr const char* kOtherRemote = "case-fedcba9876543210fedcba9876543210";

class CollaborationTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    parent_ = MakeFolder("parent");
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.cases.caseFolderGrantPicker = [this](std::string_view) -> Result<std::string> { return parent_; };
    options.cases.trustHome = home_->root() + "/trust";
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    app_->events().Subscribe([this](const std::string& name, const json::Value&) {
      std::lock_guard lock(mu_);
      events_.push_back(name);
    });
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    root_ = NewCase("张三诉李四");
  }
  void TearDown() override {
    setCollaborationBindingsAfterReadHookForTest(nullptr);
    AppFixture::TearDown();
  }

  std::string NewCase(const std::string& name) {
    auto grant = AppCall("PickCaseParentFolderGrant");
    EXPECT_TRUE(grant.ok()) << grant.error().Text();
    auto tab = AppCall("CreateCaseAtWithGrant", json::Value::array({name, (*grant)["grantId"]}));
    EXPECT_TRUE(tab.ok()) << tab.error().Text();
    app_->tabs().waitForBuilds();
    return parent_ + "/" + name;
  }
  // A bound method's answer as the page receives it: written as the bridge writes it, then read.
  Result<json::Value> Page(const std::string& name, json::Value args) {
    auto r = AppCall(name, std::move(args));
    if (!r.ok()) return r;
    return json::Parse(VUSK_TRY(json::Write(*r)));
  }
  Result<json::Value> Call1(const std::string& name, json::Value request) {
    return Page(name, json::Value::array({std::move(request)}));
  }
  std::string ErrorOf(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error().Text(); }
  Result<json::Value> Bind(const std::string& root, const std::string& remote = kRemoteCase,
                           const std::string& alias = "协作案") {
    return Call1("BindCollaborationCase", {{"remoteCaseId", remote}, {"remoteAlias", alias}, {"workspaceRoot", root}});
  }
  std::string LocalCaseID(const std::string& root) {
    auto profile = readExistingCaseProfileNoWritePinned(root, nullptr);
    return profile.ok() && profile->has_value() ? (*profile)->caseId : "";
  }
  json::Value Snapshot(const std::string& root, uint64_t expected, uint64_t case_rev, uint64_t access_rev,
                       const std::string& role = "owner") {
    return {{"remoteCaseId", kRemoteCase}, {"workspaceRoot", root},    {"localCaseId", LocalCaseID(root)},
            {"expectedAccessRevision", expected}, {"protocolVersion", 2}, {"caseRevision", case_rev},
            {"accessRevision", access_rev}, {"role", role},          {"membershipStatus", "active"}};
  }
  std::string BindingsPath() const { return desktop_dir_ + "/collaboration-case-bindings.json"; }
  std::string BindingsBytes() const {
    auto r = fileutil::ReadRegularFile(BindingsPath(), {});
    return r.ok() ? *r : "";
  }
  json::Value StoredOperations() {
    auto text = fileutil::ReadRegularFile(desktop_dir_ + "/collaboration-sync.json", {});
    if (!text.ok()) return json::Value::object();
    auto doc = json::Parse(*text);
    return doc.ok() && (*doc).contains("tables") ? (*doc)["tables"].value("operations", json::Value::object())
                                                 : json::Value::object();
  }
  size_t EventCount(const std::string& name) {
    app_->account().runtimeEvents.WaitIdle();
    std::lock_guard lock(mu_);
    return std::count(events_.begin(), events_.end(), name);
  }

  std::string parent_, root_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

class CollaborationInboxTest : public CollaborationTest {
 protected:
  void SetUp() override {
    CollaborationTest::SetUp();
    now_ = std::chrono::system_clock::now();
    setCollaborationClockForTests([this] { return now_; });
  }
  void TearDown() override {
    setCollaborationClockForTests(nullptr);
    setCollaborationInboxCapForTests(0);
    CollaborationTest::TearDown();
  }
  static json::Value Notice(uint64_t seq, std::string id = "") {
    if (id.empty()) id = "notice-" + std::to_string(seq);
    return {{"id", id},       {"deliverySeq", seq},   {"kind", "case_activity"},
            {"caseId", kRemoteCase}, {"taskId", ""}, {"actorId", 7},
            {"actorName", "王律师"}, {"payload", json::Value::object()},
            {"createdAt", "2026-12-28T10:00:00Z"}, {"readAt", ""}};
  }
  static json::Value Notices(std::initializer_list<uint64_t> seqs) {
    json::Value out = json::Value::array();
    for (uint64_t s : seqs) out.push_back(Notice(s));
    return out;
  }
  json::Value Lease() {
    auto lease = Page("BeginCollaborationNotificationPoll", json::Value::array());
    EXPECT_TRUE(lease.ok()) << ErrorOf(lease);
    return lease.ok() ? *lease : json::Value::object();
  }
  Result<json::Value> Persist(const json::Value& lease, uint64_t next, json::Value notices) {
    return Call1("PersistCollaborationNotificationPage", {{"leaseId", lease["leaseId"]},
                                                          {"previousCursor", lease["afterCursor"]},
                                                          {"nextCursor", next},
                                                          {"notifications", std::move(notices)}});
  }
  json::Value Table(const std::string& name) {
    auto text = fileutil::ReadRegularFile(desktop_dir_ + "/collaboration-sync.json", {});
    if (!text.ok()) return json::Value::object();
    auto doc = json::Parse(*text);
    return doc.ok() && (*doc).contains("tables") ? (*doc)["tables"].value(name, json::Value::object())
                                                 : json::Value::object();
  }
  json::Value AccountRecord() {
    json::Value accounts = Table("accounts");
    return accounts.empty() ? json::Value::object() : accounts.begin().value();
  }
  SystemTime now_;
};

class CollaborationOutboxTest : public CollaborationInboxTest {
 protected:
  // A local task of the bound case and its queued save.
  json::Value QueueTaskSave(const std::string& title) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    EXPECT_TRUE(tasks.ok()) << ErrorOf(tasks);
    auto saved = Page("SaveCaseTask", json::Value::array({json::Value{
                                             {"workspaceRoot", root_}, {"expectedRevision", (*tasks)["revision"]},
                                             {"task", json::Value{{"id", ""}, {"title", title}, {"priority", "high"}}}}}));
    EXPECT_TRUE(saved.ok()) << ErrorOf(saved);
    json::Value task;
    for (const auto& t : (*saved)["tasks"]) {
      if (t["title"] == title) task = t;
    }
    auto op = Call1("QueueCollaborationControlOperation",
                    {{"kind", "task_save"}, {"caseId", kRemoteCase}, {"taskId", task["id"]}, {"title", title},
                     {"priority", "high"}, {"taskStatus", "pending"}, {"localTaskUpdatedAt", task["updatedAt"]}});
    EXPECT_TRUE(op.ok()) << ErrorOf(op);
    return op.ok() ? *op : json::Value::object();
  }
  std::vector<std::string> Listed() {
    auto listed = Page("ListCollaborationControlOperations", json::Value::array());
    EXPECT_TRUE(listed.ok()) << ErrorOf(listed);
    std::vector<std::string> ids;
    if (listed.ok()) {
      for (const auto& op : *listed) ids.push_back(op["operationId"]);
    }
    return ids;
  }
  Result<json::Value> Begin(const json::Value& op) {
    return Page("BeginCollaborationControlOperation", json::Value::array({op["operationId"]}));
  }
  Result<json::Value> Resolve(const json::Value& op, const std::string& result, json::Value extra = json::Value::object()) {
    extra["operationId"] = op["operationId"];
    extra["result"] = result;
    return Call1("ResolveCollaborationControlOperation", std::move(extra));
  }
  static json::Value RemoteTask(const json::Value& op) {
    return {{"id", op["taskId"]},       {"title", op["title"]},         {"description", ""},
            {"status", op["taskStatus"]}, {"priority", op["priority"]}, {"plannedAt", ""},
            {"outcomePath", ""},          {"assigneeName", ""},         {"reviewerName", ""},
            {"creatorId", 7},             {"assigneeId", 0},            {"reviewerId", 0},
            {"revision", op.value("expectedRevision", 0) + 1},          {"remoteUpdatedAt", "2026-12-28T10:00:00Z"}};
  }
  json::Value TaskOf(const std::string& id) {
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    if (tasks.ok()) {
      for (const auto& t : (*tasks)["tasks"]) {
        if (t["id"] == id) return t;
      }
    }
    return json::Value::object();
  }
  void SetUp() override {
    CollaborationInboxTest::SetUp();
    ASSERT_TRUE(Bind(root_).ok());
    ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", Snapshot(root_, 0, 3, 4)).ok());
    ASSERT_TRUE(Call1("SaveCaseCollaborationSettings",
                      {{"workspaceRoot", root_}, {"settings", json::Value{{"enabled", true}, {"alias", "张三案"}}}})
                    .ok());
  }
};

}  // namespace vusk::desktop
