// The case operations through a real App: its bound methods, its tabs and their reload request.
#include <filesystem>
#include <fstream>

#include "desktop/account_test_support.h"
#include "desktop/app.h"
#include "desktop/case_ai_context.h"
#include "desktop/project_access.h"

namespace vusk::desktop {
namespace {

// Runs each test against a real App built on the account fixture's home folder, so calls pass
// through the bound methods by name, as AppCall does.
class CaseAppTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The base SetUp has to run first, because the support folder is placed under its home_ root.
    app_.reset(App::NewApp({.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}}));
    app_->account().SetWindowContext(Context::Background());
  }
  // Shuts the App down and destroys it before the base fixture tears down the home folder it was
  // built on.
  void TearDown() override {
    app_->shutdown();
    app_.reset();
    AccountFixture::TearDown();
  }
  Result<json::Value> AppCall(const std::string& name, json::Value args = json::Value::array()) {
    return app_->methods().Call(name, args);
  }
  // Makes a folder, lists it as a project and claims it for the signed-in account under `title`.
  // Sign in first: the claim takes its key and generation from the authenticated storage snapshot.
  std::string Owned(const std::string& rel, const std::string& title) {
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  f.projects.push_back({.root = root});
                  return Ok();
                }).ok());
    auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
    EXPECT_TRUE(snap.ok());
    EXPECT_TRUE(
        claimFreshProjectOwnership(app_->account().session, root, "", title, snap->key, snap->generation).ok());
    return root;
  }

  std::unique_ptr<App> app_;
};

TEST_F(CaseAppTest, AProjectTabsReloadRequestNamesItsCase) {
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({"good"})).ok());
  app_->tabs().waitForBuilds();
  const std::string root = Owned("cases/one", "张三<诉>李四");
  auto tab = AppCall("OpenProjectTab", json::Value::array({root, "topic_one"}));
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  app_->tabs().waitForBuilds();
  const std::string id = (*tab)["id"].get<std::string>();
  const json::Value request = app_->tabServe().reloadRequestForTab(id);
  const std::string block = request.value("hostContextPrompt", "");
  EXPECT_NE(block.find("- 案件名称：\"张三\\u003c诉\\u003e李四\"\n"), std::string::npos) << block;
  EXPECT_EQ(block, caseHostContextPrompt("project", root, app_->tabs().tabByID(id)->TopicTitle));
  // The global tab the sign-in opened gets none.
  const json::Value tabs = *AppCall("ListTabs");
  for (const auto& meta : tabs) {
    if (meta["scope"] != "global") continue;
    EXPECT_FALSE(app_->tabServe().reloadRequestForTab(meta["id"].get<std::string>()).contains("hostContextPrompt"));
  }
}

}  // namespace
}  // namespace vusk::desktop
