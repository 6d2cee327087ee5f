// Test fixture for code that reads the user's places: a private home directory and working
// directory inside a temporary folder, with every variable that moves a place cleared, so no
// test ever touches the real home. Restores the working directory at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/config/stored_env.h"
#include "tests/support/temp_dir.h"

namespace vusk::config::testing_support {

class TestHome {
 public:
  TestHome() {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "work");
    Set("HOME", home());
    for (const char* name :
         {"BRIMLOW_HOME", "BRIMLOW_STATE_HOME", "BRIMLOW_CACHE_HOME", "XDG_CONFIG_HOME",
          "XDG_CACHE_HOME", "BRIMLOW_CREDENTIALS_STORE", "VUSK_GATEWAY_URL", "VUSK_GATEWAY_TOKEN",
          "DEEPSEEK_API_KEY"}) {
      Set(name, std::nullopt);
    }
    forgetStoredEnv();  // values a previous test stored
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) old_cwd_ = buf;
    if (chdir(work().c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~TestHome() {
    while (!env_.empty()) env_.pop_back();  // newest first, so repeated names restore right
    if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
  }

  std::string root() const { return dir_.path().string(); }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string work() const { return (dir_.path() / "work").string(); }
  // Writes a file relative to the temporary folder and returns its full path.
  std::string Write(const std::string& rel, const std::string& content) const {
    return dir_.Write(rel, content).string();
  }
  std::string Read(const std::string& rel) const { return dir_.Read(rel); }
  void Set(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<vusk::testing::EnvOverride>(name, std::move(value)));
  }

 private:
  vusk::testing::TempDir dir_;
  std::vector<std::unique_ptr<vusk::testing::EnvOverride>> env_;
  std::string old_cwd_;
};

}  // namespace vusk::config::testing_support
