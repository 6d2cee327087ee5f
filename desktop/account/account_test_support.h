// Test fixture for the account side of `App`: a private home, a desktop configuration folder of
// its own, a fake identity service on 127.0.0.1 ("Bearer good" is user 42, "Bearer other" user
// 7, anything else 401), an `Account` with its bound methods in a table, and case folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/account/auth_secure_store.h"
#include "desktop/account/projects_registry.h"
#include "desktop/core/bridge.h"
#include "internal/config/test_home.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {

// The keychain in memory.
class MemoryAuthStore : public AuthSecureStore {
 public:
  struct State {
    std::mutex mu;
    std::optional<std::string> record;
    bool fail = false;
    int deletes = 0;
  };
  explicit MemoryAuthStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<std::string> Get() override;
  Status Set(const std::string& record) override;
  Status Delete() override;

 private:
  std::shared_ptr<State> state_;
};

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:  // table cases act on the fixture
  // A fresh Account (a restart of the program), registered in `methods_`.
  void Restart(Account::Options options = {});
  Result<json::Value> Call(const std::string& name, json::Value args = json::Value::array());
  Status SignIn(const std::string& token);
  std::string KeyOf(int64_t user) const;  // the storage key of the fake service's user
  // A new folder below the fixture's root (parents made).
  std::string MakeFolder(const std::string& rel) const;
  // Registers `root` unowned, then claims it for the signed-in account.
  Status RegisterOwned(const std::string& root, const std::string& case_id = "");
  std::string RegistryPath() const { return desktop_dir_ + "/desktop-projects.json"; }
  std::string ReadRegistry() const;
  std::vector<std::string> EventNames();

  std::unique_ptr<config::testing_support::TestHome> home_;
  std::unique_ptr<vusk::testing::EnvOverride> desktop_env_;
  std::unique_ptr<vusk::testing::EnvOverride> auth_env_;
  vusk::testing::HttpTestServer identity_;
  std::string desktop_dir_;
  WindowEvents window_;
  std::unique_ptr<BoundMethods> methods_;
  std::unique_ptr<Account> account_;
  std::shared_ptr<MemoryAuthStore::State> keychain_ = std::make_shared<MemoryAuthStore::State>();

  std::mutex events_mu_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace vusk::desktop
