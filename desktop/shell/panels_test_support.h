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

#include "desktop/shell/app_test_support.h"
#include "desktop/account/projects_registry.h"
#include "desktop/account/project_access.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {

// The entry of the named tool server in a listing; null when it is not listed.
inline json::Value ServerNamed(const json::Value& list, const std::string& name) {
  for (const auto& v : list) {
    if (v["name"] == name) return v;
  }
  return json::Value();
}

class PanelsFixture : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    StartApp();
    ASSERT_TRUE(AppSignIn("good").ok());
    DropAllTabs();
    root_ = Owned("cases/甲案");
    tab_ = AddTab("project", root_);
  }
  std::string AddTab(const std::string& scope, const std::string& root) {
    return AppFixture::AddTab(scope, root, KeyOf(42));
  }
  std::string Put(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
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
    if (!bin_) {
      bin_ = std::make_unique<vusk::testing::TempDir>();
      const char* old = std::getenv("PATH");
      path_env_ = std::make_unique<vusk::testing::EnvOverride>("PATH", bin_->path().string() + ":" + (old ? old : ""));
    }
    return bin_->path().string();
  }
  // The file's text once a whole line of it holds `needle` (up to 60 s), else what it holds.
  static std::string AwaitLine(const std::string& path, const std::string& needle) {
    std::string text;
    (void)vusk::testing::WaitUntil([&] {
      text = vusk::testing::ReadFile(path);
      const size_t at = text.find(needle);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    });
    return text;
  }

  std::string root_;
  std::string tab_;
  std::unique_ptr<vusk::testing::TempDir> bin_;
  std::unique_ptr<vusk::testing::EnvOverride> path_env_;
};

}  // namespace vusk::desktop
