// Global conversations made while the case registry cannot be read, through a real App: kept
// for their account, opened and listed, hidden from another account, and written into the
// registry once it reads again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/account/projects_registry.h"
#include "desktop/shell/app_test_support.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

class KeptGlobalTopicsTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    StartApp();
    app_->account().SetWindowContext(Context::Background());
  }
  void SignInAs(const std::string& token) {
    ASSERT_TRUE(AppSignIn(token).ok()) << token;
    app_->tabs().waitForBuilds();
  }
  std::string Created(const std::string& title) {
    auto made = AppCall("CreateTopic", json::Value::array({"global", "", title}));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().Text());
    return made.ok() ? (*made)["id"].get<std::string>() : "";
  }
  // The global topic ids of the tree the page lists, and whether it names the damaged file.
  std::vector<std::string> TreeTopics(bool* damaged = nullptr) {
    auto tree = AppCall("ListProjectTree");
    EXPECT_TRUE(tree.ok());
    std::vector<std::string> ids;
    for (const json::Value& node : *tree) {
      if (node["kind"] != "global_folder") continue;
      if (damaged) *damaged = node.contains("registryUnavailable");
      for (const json::Value& child : node["children"]) ids.push_back(child["topicId"].get<std::string>());
    }
    return ids;
  }
  std::vector<std::string> RegistryTopics(int64_t user) {
    auto registry = loadProjectsFileStrict();
    EXPECT_TRUE(registry.ok());
    auto it = registry->globalAccounts.find(KeyOf(user));
    return it == registry->globalAccounts.end() ? std::vector<std::string>{} : it->second.topics;
  }
  // The topic ids of the tabs the strip shows.
  std::vector<std::string> TabTopics() {
    auto tabs = AppCall("ListTabs");
    EXPECT_TRUE(tabs.ok());
    std::vector<std::string> ids;
    for (const json::Value& tab : *tabs) ids.push_back(tab["topicId"].get<std::string>());
    return ids;
  }
  static bool Has(const std::vector<std::string>& list, const std::string& id) {
    return std::count(list.begin(), list.end(), id) == 1;
  }
};

TEST_F(KeptGlobalTopicsTest, AreTheAccountsForTheRunAndWrittenOnceTheRegistryReadsAgain) {
  SignInAs("good");
  const std::string before = Created("损坏之前");
  ASSERT_EQ(::rename(RegistryPath().c_str(), (RegistryPath() + ".good").c_str()), 0);
  ASSERT_EQ(::mkfifo(RegistryPath().c_str(), 0600), 0);

  // New conversations in both ways the page makes them: kept, opened, listed with the file named.
  auto made = AppCall("CreateTopic", json::Value::array({"global", "", "损坏时新建"}));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ((*made)["registryPending"], true);
  const std::string kept = (*made)["id"].get<std::string>();
  auto tab = AppCall("OpenGlobalTab", json::Value::array({kept}));
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  EXPECT_EQ((*tab)["registryPending"], true);
  auto blank = AppCall("CreateBlankTab", json::Value::array({"global", ""}));
  ASSERT_TRUE(blank.ok()) << blank.error().Text();
  const std::string kept_blank = (*blank)["topicId"].get<std::string>();
  EXPECT_TRUE(app_->tabs().requireGlobalTopicAccess(kept).ok());
  bool damaged = false;
  const std::vector<std::string> listed = TreeTopics(&damaged);
  EXPECT_TRUE(damaged);
  EXPECT_TRUE(Has(listed, kept) && Has(listed, kept_blank)) << json::Value(listed).dump();
  const std::vector<std::string> strip = TabTopics();
  EXPECT_TRUE(Has(strip, kept) && Has(strip, kept_blank)) << json::Value(strip).dump();
  // Nothing of a kept topic is trashed while the registry cannot take its removal.
  EXPECT_FALSE(AppCall("TrashTopic", json::Value::array({kept})).ok());
  EXPECT_TRUE(app_->tabs().requireGlobalTopicAccess(kept).ok());
  EXPECT_TRUE(fs::is_fifo(RegistryPath()));

  // Another account: none of them, and its own new conversation is kept apart.
  SignInAs("other");
  EXPECT_FALSE(app_->tabs().requireGlobalTopicAccess(kept).ok());
  EXPECT_FALSE(AppCall("OpenGlobalTab", json::Value::array({kept})).ok());
  const std::string others = Created("另一个账号");
  const std::vector<std::string> other_tree = TreeTopics();
  EXPECT_FALSE(Has(other_tree, kept) || Has(other_tree, kept_blank));
  EXPECT_FALSE(Has(TabTopics(), kept));
  EXPECT_TRUE(Has(other_tree, others));

  // The registry is repaired: the next listing writes every kept topic under its own account.
  ASSERT_EQ(::unlink(RegistryPath().c_str()), 0);
  ASSERT_EQ(::rename((RegistryPath() + ".good").c_str(), RegistryPath().c_str()), 0);
  bool still_damaged = true;
  EXPECT_TRUE(Has(TreeTopics(&still_damaged), others));
  EXPECT_FALSE(still_damaged);
  const std::vector<std::string> mine = RegistryTopics(42);
  EXPECT_TRUE(Has(mine, before) && Has(mine, kept) && Has(mine, kept_blank)) << json::Value(mine).dump();
  EXPECT_FALSE(Has(mine, others));
  EXPECT_TRUE(Has(RegistryTopics(7), others));
  EXPECT_FALSE(Has(RegistryTopics(7), kept));

  // Back to the first account: listed once, and a trash now works.
  SignInAs("good");
  const std::string saved = ReadRegistry();
  const std::vector<std::string> again = TreeTopics();
  EXPECT_TRUE(Has(again, kept) && Has(again, kept_blank) && Has(again, before));
  EXPECT_EQ(ReadRegistry(), saved);  // nothing left to write
  EXPECT_TRUE(AppCall("TrashTopic", json::Value::array({kept})).ok());
  EXPECT_FALSE(app_->tabs().requireGlobalTopicAccess(kept).ok());
}

}  // namespace
}  // namespace vusk::desktop
