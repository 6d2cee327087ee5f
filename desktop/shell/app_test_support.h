// A real App over the account fixture: its bound methods, the sign-in, owned projects, and tabs
// registered directly as a restore would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "desktop/account/account_test_support.h"
#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"
#include "desktop/shell/app.h"

namespace vusk::desktop {

class AppFixture : public AccountFixture {
 protected:
  // Options without settings get a development build's, with support files in the home.
  void StartApp(AppOptions options = {}) {
    if (options.settings.supportDir.empty()) {
      options.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"};
    }
    app_.reset(App::NewApp(std::move(options)));
  }
  void TearDown() override {
    if (app_) app_->shutdown();
    app_.reset();
    AccountFixture::TearDown();
  }

  Result<json::Value> AppCall(const std::string& name, json::Value args = json::Value::array()) {
    return app_->methods().Call(name, args);
  }
  Status AppSignIn(const std::string& token) {
    auto r = AppCall("SyncGatewayToken", json::Value::array({token}));
    return r.ok() ? Ok() : Status(r.error());
  }
  // Closes every tab (the blank global one the sign-in opens, too), for tests that register
  // their own.
  void DropAllTabs() {
    app_->tabs().waitForBuilds();
    app_->tabs().snapshotAndCloseAllTabs();
    TabRegistry& r = app_->tabs();
    std::unique_lock lock(r.mu);
    r.tabs.clear();
    r.tabOrder.clear();
    r.activeTabID.clear();
  }
  // A folder registered and claimed for the signed-in account.
  std::string Owned(const std::string& rel, const std::string& title = "") {
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  desktopProject p;
                  p.root = root;
                  f.projects.push_back(p);
                  return Ok();
                }).ok());
    auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
    EXPECT_TRUE(snap.ok());
    EXPECT_TRUE(
        claimFreshProjectOwnership(app_->account().session, root, "", title, snap->key, snap->generation).ok());
    return root;
  }
  // Registers a tab directly, as a restore would; the first one becomes active.
  std::string AddTab(const std::string& scope, const std::string& root, const std::string& key) {
    TabRegistry& r = app_->tabs();
    std::unique_lock lock(r.mu);
    auto tab = std::make_shared<WorkspaceTab>();
    tab->ID = r.freshTabIDLocked();
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->AccountKey = key;
    r.tabs[tab->ID] = tab;
    r.tabOrder.push_back(tab->ID);
    if (r.activeTabID.empty()) r.activeTabID = tab->ID;
    return tab->ID;
  }

  std::unique_ptr<App> app_;
};

}  // namespace vusk::desktop
