// Test fixture for the shell's outbound services: a private home and working directory, a
// support folder, a fake crash and metrics service on 127.0.0.1 and settings that point at them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/core/shell_settings.h"
#include "internal/config/paths.h"
#include "internal/config/test_home.h"
#include "tests/support/http_test_server.h"

namespace vusk::desktop {

class ShellServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = home_.root() + "/support";
    std::filesystem::create_directories(support_);
    settings_ = {.version = "v0.11.30", .channel = "qa", .serviceOrigin = server_.Url(), .supportDir = support_};
  }
  // Replaces the user's configuration file.
  void WriteUserConfig(const std::string& toml) {
    const std::string path = config::userConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << toml;
  }

  config::testing_support::TestHome home_;
  vusk::testing::HttpTestServer server_;
  std::string support_;
  ShellSettings settings_;
};

}  // namespace vusk::desktop
