// What the service answers, as the sync cycle hands it to the program: the case's tasks in one
// write, the case's names, the counts of what waits or was refused, refused invitations.
#include <gtest/gtest.h>

#include "desktop/collaboration/collaboration_test_fixture.h"

namespace vusk::desktop {
namespace {

json::Value ServiceTask(int n, uint64_t revision = 1) {
  char id[40];
  std::snprintf(id, sizeof id, "task-%032x", n);
  return {{"id", id},           {"title", "事项" + std::to_string(n)}, {"description", ""},
          {"status", "pending"}, {"priority", "normal"},               {"plannedAt", ""},
          {"outcomePath", ""},   {"assigneeName", "王律师"},          {"reviewerName", ""},
          {"creatorId", 7},      {"assigneeId", 7},                    {"reviewerId", 0},
          {"revision", revision}, {"remoteUpdatedAt", "2026-12-28T10:00:00Z"}};
}

class CollaborationSyncTest : public CollaborationOutboxTest {
 protected:
  Result<json::Value> Import(json::Value tasks, bool complete) {
    return Call1("ImportRemoteCaseTasks",
                 {{"workspaceRoot", root_}, {"remoteCaseId", kRemoteCase}, {"tasks", std::move(tasks)}, {"complete", complete}});
  }
  std::map<std::string, json::Value> Tasks() {
    std::map<std::string, json::Value> out;
    auto tasks = Page("GetCaseTasks", json::Value::array({root_}));
    EXPECT_TRUE(tasks.ok()) << ErrorOf(tasks);
    if (tasks.ok()) {
      for (const auto& t : (*tasks)["tasks"]) out[t["id"]] = t;
    }
    return out;
  }
};

// 300 tasks arrive in one call and one write; the same list again changes nothing.
TEST_F(CollaborationSyncTest, ACaseOfThreeHundredTasksIsTakenInOneWrite) {
  json::Value list = json::Value::array();
  for (int n = 1; n <= 300; ++n) list.push_back(ServiceTask(n));
  const size_t before = EventCount("case-tasks:changed");
  auto imported = Import(list, true);
  ASSERT_TRUE(imported.ok()) << ErrorOf(imported);
  EXPECT_EQ((*imported)["changed"], 300u);
  EXPECT_EQ(EventCount("case-tasks:changed"), before + 1);
  const auto tasks = Tasks();
  EXPECT_EQ(tasks.size(), 300u);
  EXPECT_EQ(tasks.at(ServiceTask(300)["id"])["source"], "remote");
  auto again = Import(list, true);
  ASSERT_TRUE(again.ok()) << ErrorOf(again);
  EXPECT_EQ((*again)["changed"], 0u);
  EXPECT_EQ(EventCount("case-tasks:changed"), before + 1);
}

// A shared task the service no longer lists (deleted there) stays as the case's own task, shared
// no more, with what the lawyer did to it; only a list read whole says so. A task the program
// refuses is named with its reason and stops none of the others.
TEST_F(CollaborationSyncTest, ATaskDeletedAtTheServiceStaysAsTheCasesOwnAndARefusedOneStopsNoOther) {
  ASSERT_TRUE(Import(json::Value::array({ServiceTask(1), ServiceTask(2), ServiceTask(3)}), true).ok());
  auto partial = Import(json::Value::array({ServiceTask(1)}), false);
  ASSERT_TRUE(partial.ok()) << ErrorOf(partial);
  EXPECT_TRUE((*partial)["detached"].empty()) << "a list not read whole deletes nothing";

  json::Value odd = ServiceTask(4);
  odd["id"] = "task-XYZ";
  json::Value renamed = ServiceTask(1, 2);
  renamed["title"] = "事项1（改）";
  auto whole = Import(json::Value::array({renamed, ServiceTask(3), odd}), true);
  ASSERT_TRUE(whole.ok()) << ErrorOf(whole);
  ASSERT_EQ((*whole)["detached"].size(), 1u);
  EXPECT_EQ((*whole)["detached"][0]["title"], "事项2");
  ASSERT_EQ((*whole)["refused"].size(), 1u);
  EXPECT_EQ((*whole)["refused"][0]["reason"], "远程事项标识或修订号无效");
  const auto tasks = Tasks();
  const json::Value& gone = tasks.at(ServiceTask(2)["id"]);
  EXPECT_EQ(gone.value("source", ""), "local");
  EXPECT_EQ(gone.value("remoteTaskId", ""), "");
  EXPECT_EQ(gone["title"], "事项2");
  EXPECT_EQ(tasks.at(ServiceTask(1)["id"])["title"], "事项1（改）");
  EXPECT_EQ(tasks.at(ServiceTask(3)["id"])["source"], "remote");
}

// A case renamed at the service reads so on the lawyer's binding; renamed on her machine, the
// binding lists it under its new name.
TEST_F(CollaborationSyncTest, ACaseRenamedOnEitherSideIsListedUnderItsNewName) {
  json::Value renamed = Snapshot(root_, 4, 3, 4);
  renamed["alias"] = "张三案（一审）";
  ASSERT_TRUE(Call1("UpdateCollaborationCaseAccess", renamed).ok());
  ASSERT_TRUE(AppCall("RenameCase", json::Value::array({root_, "张三诉李四买卖合同纠纷"})).ok());
  auto listed = AppCall("ListCollaborationCaseBindings");
  ASSERT_TRUE(listed.ok()) << ErrorOf(listed);
  ASSERT_EQ((*listed)["bindings"].size(), 1u);
  EXPECT_EQ((*listed)["bindings"][0]["remoteAlias"], "张三案（一审）");
  EXPECT_EQ((*listed)["bindings"][0]["projectLabel"], "张三诉李四买卖合同纠纷");
}

// The view counts apart what will still go by itself, what the service refused for good and the
// notices set aside that the lawyer has not yet seen: the line says each, never "waiting" for
// something refused.
TEST_F(CollaborationSyncTest, TheViewCountsWhatWaitsApartFromWhatWasRefused) {
  const json::Value refused = QueueTaskSave("调取工商档案");
  now_ += std::chrono::seconds(1);
  QueueTaskSave("起草起诉状");
  ASSERT_TRUE(Begin(refused).ok());
  ASSERT_TRUE(Resolve(refused, "permanent_error", {{"errorCode", "permission_denied"},
                                                   {"errorMessage", "协作服务拒绝了该操作：权限不足"}})
                  .ok());
  json::Value bad = Notice(1);
  bad["kind"] = "task_deadline_soon";
  ASSERT_TRUE(Persist(Lease(), 2, json::Value::array({bad, Notice(2)})).ok());
  auto snap = Page("GetCollaborationSyncSnapshot", json::Value::array());
  ASSERT_TRUE(snap.ok()) << ErrorOf(snap);
  EXPECT_EQ((*snap)["pendingOperationCount"], 2u);
  EXPECT_EQ((*snap)["waitingOperationCount"], 1u);
  EXPECT_EQ((*snap)["refusedOperationCount"], 1u);
  EXPECT_EQ((*snap)["setAsideOperationCount"], 0u);
  EXPECT_EQ((*snap)["setAsideNotificationCount"], 1u);
  const std::string seen = (*snap)["unpresented"][0]["id"];
  ASSERT_TRUE(Page("MarkCollaborationNotificationsPresented", json::Value::array({json::Value::array({seen})})).ok());
  EXPECT_EQ((*Page("GetCollaborationSyncSnapshot", json::Value::array()))["setAsideNotificationCount"], 0u);
}

// An invitation the service refused (an expiry it does not take) is listed with its reason and
// holds back none of the case's later invitations; one still on its way does.
TEST_F(CollaborationSyncTest, ARefusedInvitationNeverBlocksTheCasesNextOne) {
  const json::Value invite = {{"kind", "invitation_create"}, {"caseId", kRemoteCase}, {"userId", 43},
                              {"role", "member"}, {"expiresAt", "2027-01-08T16:00:00Z"}};
  auto first = Call1("QueueCollaborationControlOperation", invite);
  ASSERT_TRUE(first.ok()) << ErrorOf(first);
  EXPECT_EQ(ErrorOf(Call1("QueueCollaborationControlOperation",
                          {{"kind", "invitation_create"}, {"caseId", kRemoteCase}, {"userId", 44}, {"role", "member"}})),
            "本案已有治理操作等待服务器确认或人工处理；请先完成或处理该操作");
  ASSERT_TRUE(Begin(*first).ok());
  ASSERT_TRUE(Resolve(*first, "permanent_error", {{"errorCode", "invalid_expiry"}, {"errorMessage", "邀请有效期须为 1 至 31 天"}}).ok());
  auto again = Call1("QueueCollaborationControlOperation", invite);
  ASSERT_TRUE(again.ok()) << ErrorOf(again);
  EXPECT_NE((*again)["operationId"], (*first)["operationId"]);
  auto other = Call1("ListCollaborationCaseControlOperations", {{"caseId", kRemoteCase}});
  ASSERT_TRUE(other.ok()) << ErrorOf(other);
  EXPECT_EQ(other->size(), 2u) << "the refused one stays listed until she gives it up";
}

}  // namespace
}  // namespace vusk::desktop
