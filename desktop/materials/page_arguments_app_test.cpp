// Bound methods called by the page with members of the wrong kind, through a real App: each is
// refused with a Chinese error, nothing in the case changes, and the program answers on.
#include "desktop/core/bridge.h"
#include "desktop/core/page_request.h"
#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

TEST_F(CaseMaterialsAppTest, AMemberOfTheWrongKindIsRefusedWithoutChangingTheCase) {
  // The case's own records; the tab's conversation files beside them are written in the
  // background and are no part of what these methods may change.
  app_->tabs().waitForBuilds();
  const std::string everything = "cd '" + root_ + "/案件材料' && find . -type f | sort | xargs -d '\\n' sha256sum";
  const std::string before = Shell(everything);
  const json::Value arr = json::Value::array();
  struct Case {
    const char* method;
    json::Value request;
  } cases[] = {
      {"SaveCaseTask", {{"workspaceRoot", 5}}},
      {"SaveCaseTask", {{"workspaceRoot", root_}, {"task", "标题"}}},
      {"UpdateCaseTaskStatus", {{"workspaceRoot", arr}}},
      {"UpdateCaseTaskStatus", {{"workspaceRoot", root_}, {"taskId", 7}, {"status", "completed"}}},
      {"ImportRemoteCaseTask", {{"workspaceRoot", 5}, {"remoteCaseId", arr}}},
      {"ImportRemoteCaseTask", {{"workspaceRoot", root_}, {"remoteCaseId", 12}}},
      {"SaveCaseCollaborationSettings", {{"workspaceRoot", 5}}},
      {"SaveCaseCollaborationSettings", {{"workspaceRoot", root_}, {"settings", {{"alias", 1}, {"enabled", true}}}}},
      {"SaveCaseCollaborationSettings", {{"workspaceRoot", root_}, {"settings", {{"alias", "甲"}, {"enabled", "yes"}}}}},
      {"SaveCaseCollaborationSettings", {{"workspaceRoot", root_}, {"expectedUpdatedAt", 0}}},
      {"ConfirmAction", {{"title", 5}, {"message", "删除?"}}},
      {"ConfirmAction", {{"message", "删除?"}, {"destructive", "true"}}},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.request.dump();
    Result<json::Value> answer = Error::New("not called");
    ASSERT_NO_THROW(answer = AppCall(c.method, json::Value::array({c.request}))) << what;
    ASSERT_FALSE(answer.ok()) << what;
    EXPECT_EQ(answer.error().Text(), kPageRequestInvalid) << what;
  }
  EXPECT_TRUE(dialogs_.asked().empty());
  EXPECT_EQ(Shell(everything), before);
  // The same calls with members of the right kind still do their work.
  auto saved = AppCall("SaveCaseTask", json::Value::array({json::Value{
                                           {"workspaceRoot", root_}, {"task", {{"title", "准备证据目录"}}}}}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_NE(Read(root_ + "/案件材料/领域数据/case-tasks.json").find("准备证据目录"), std::string::npos);
}

}  // namespace
}  // namespace vusk::desktop::materialstest
