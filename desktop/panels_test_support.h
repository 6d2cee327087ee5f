// A real App with a signed-in account and one active project tab, for the tab panels' bound
// methods; helpers for files and scripted outside programs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "desktop/account_test_support.h"
#include "desktop/app.h"
#include "desktop/projects_registry.h"
#include "desktop/project_access.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {

// Puts a signed-in App on the home made by AccountFixture, empties its tab registry and leaves one
// "project" tab on a folder the account owns. SetUp goes from sign-in to Owned to AddTab, because
// the ownership claim needs the session's snapshot and the tab needs the folder. Tests reach bound
// methods through AppCall. Put writes below root_, and FakeProgram puts scripts ahead of the
// system's programs on PATH.
class PanelsFixture : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    app_.reset(App::NewApp({.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}}));
    ASSERT_TRUE(app_->methods().Call("SyncGatewayToken", json::Value::array({"good"})).ok());
    app_->tabs().waitForBuilds();
    app_->tabs().snapshotAndCloseAllTabs();
    {
      TabRegistry& r = app_->tabs();
      // The three fields change together under r.mu, so activeTabID does not name a removed tab.
      // The block ends the lock before AddTab takes the same mutex.
      std::unique_lock lock(r.mu);
      r.tabs.clear();
      r.tabOrder.clear();
      r.activeTabID.clear();
    }
    root_ = Owned("cases/甲案");
    tab_ = AddTab("project", root_);
  }
  void TearDown() override {
    // The app stops before AccountFixture takes down what it runs on.
    app_->shutdown();
    app_.reset();
    AccountFixture::TearDown();
  }

  Result<json::Value> AppCall(const std::string& name, json::Value args = json::Value::array()) {
    return app_->methods().Call(name, args);
  }
  std::string Owned(const std::string& rel) {
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  desktopProject p;
                  p.root = root;
                  f.projects.push_back(p);
                  return Ok();
                }).ok());
    auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
    EXPECT_TRUE(snap.ok());
    // The claim carries the key and generation of the snapshot just read, so sign-in must come
    // first.
    EXPECT_TRUE(claimFreshProjectOwnership(app_->account().session, root, "", "", snap->key, snap->generation).ok());
    return root;
  }
  std::string AddTab(const std::string& scope, const std::string& root) {
    TabRegistry& r = app_->tabs();
    std::unique_lock lock(r.mu);
    auto tab = std::make_shared<WorkspaceTab>();
    tab->ID = r.freshTabIDLocked();
    tab->Scope = scope;
    tab->WorkspaceRoot = root;
    tab->AccountKey = KeyOf(42);
    r.tabs[tab->ID] = tab;
    r.tabOrder.push_back(tab->ID);
    // Only the first tab becomes active; later calls leave the choice alone.
    if (r.activeTabID.empty()) r.activeTabID = tab->ID;
    return tab->ID;
  }
  std::string Put(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // An executable script named `name` in a folder put first on PATH.
  void FakeProgram(const std::string& name, const std::string& body) {
    BinDir();
    const auto p = bin_->Write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // The folder of the scripted programs, first on PATH from now on.
  std::string BinDir() {
    // Made once: a second call must not prefix PATH again.
    if (!bin_) {
      bin_ = std::make_unique<vusk::testing::TempDir>();
      const char* old = std::getenv("PATH");
      path_env_ = std::make_unique<vusk::testing::EnvOverride>("PATH", bin_->path().string() + ":" + (old ? old : ""));
    }
    return bin_->path().string();
  }
  // The file's text once it exists (up to 10 s), else empty.
  static std::string AwaitFile(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        // The file can exist before its writer is done; this pause gives it 50 ms more.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return vusk::testing::ReadFile(path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  std::unique_ptr<App> app_;
  std::string root_;
  std::string tab_;
  std::unique_ptr<vusk::testing::TempDir> bin_;
  // Declared after bin_, so it is destroyed first, while the folder still exists.
  std::unique_ptr<vusk::testing::EnvOverride> path_env_;
};

}  // namespace vusk::desktop
