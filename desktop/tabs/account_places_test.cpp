#include "desktop/tabs/account_places.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/tool/builtin/knowledge_base.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

// The sign-in and the page ask for an account's knowledge base at once: the first account here
// keeps the computer's folder whichever call is first, and the next account gets a numbered one.
TEST(AccountKnowledgeBase, TheFirstAccountKeepsTheComputersFolderWhenAskedAtOnce) {
  vusk::testing::TempDir dir;
  vusk::testing::EnvOverride home("HOME", (dir.path() / "home").string());
  const std::string deployment = (dir.path() / "desktop").string();
  const std::string first = "acct_" + std::string(64, 'a'), second = "acct_" + std::string(64, 'b');
  constexpr int kAskers = 32;
  std::latch start(kAskers);
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(ensureAccountKnowledgeBase(deployment, first).ok());
    });
  }
  for (std::thread& t : askers) t.join();
  const std::string computers = builtin::knowledgeBaseRoot();
  EXPECT_EQ(builtin::knowledgeBaseRoot(accountKnowledgeBaseSettings(deployment, first)), computers);
  ASSERT_TRUE(ensureAccountKnowledgeBase(deployment, second).ok());
  const std::string numbered = builtin::knowledgeBaseRoot(accountKnowledgeBaseSettings(deployment, second));
  EXPECT_NE(numbered, computers);
  EXPECT_TRUE(numbered.ends_with(" 2")) << numbered;
}

}  // namespace
}  // namespace vusk::desktop
