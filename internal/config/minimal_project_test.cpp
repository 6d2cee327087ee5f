#include "internal/config/minimal_project.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/config/filelock.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

// The check for a project file and its write happen under its lock: a file made meanwhile by
// someone holding the lock is edited, not replaced by the minimal one.
TEST(ProjectReasoningLanguage, AFileMadeMeanwhileIsEditedNotReplaced) {
  testing_support::TestHome t;
  const std::string path = t.work() + "/vusk.toml";
  std::atomic<bool> held{false};
  std::thread other([&] {
    Result<FileLock> lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock.ok());
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.Write("work/vusk.toml", "# theirs\n[agent]\nmax_steps = 7\n");
  });
  while (!held) std::this_thread::yield();
  Result<std::string> saved = SetProjectReasoningLanguage(path, "zh");
  other.join();
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(*saved, "zh");
  const std::string text = t.Read("work/vusk.toml");
  EXPECT_NE(text.find("# theirs"), std::string::npos) << text;
  EXPECT_NE(text.find("max_steps = 7"), std::string::npos) << text;
  EXPECT_NE(text.find("reasoning_language = \"zh\""), std::string::npos) << text;
  EXPECT_FALSE(SetProjectReasoningLanguage(path, "klingon").ok());
}

}  // namespace
}  // namespace vusk::config
