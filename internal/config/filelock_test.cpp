#include "internal/config/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using namespace std::chrono_literals;

// flock(1) from util-linux, a second process asking for the same lock without waiting.
bool OtherProcessCanLock(const std::string& lock_path) {
  std::string cmd = "flock -n '" + lock_path + "' true";
  return std::system(cmd.c_str()) == 0;
}

TEST(FileLock, SerialisesProcessesThroughTheSiblingFile) {
  vusk::testing::TempDir dir;
  const std::string target = (dir / "config.toml").string();
  {
    Result<FileLock> lock = FileLock::Acquire(target);
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    EXPECT_EQ(lock->lock_path(), target + ".lock");
    struct stat st {};
    ASSERT_EQ(::stat(lock->lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(OtherProcessCanLock(target + ".lock"));
  }
  EXPECT_TRUE(OtherProcessCanLock(target + ".lock"));
  // The lock file stays, so every later holder locks the same file.
  EXPECT_EQ(::access((target + ".lock").c_str(), F_OK), 0);
}

TEST(FileLock, OwnerMayLockAgainOthersWait) {
  vusk::testing::TempDir dir;
  const std::string target = (dir / "sub" / "vusk.toml").string();
  Result<FileLock> outer = FileLock::Acquire(target, 1000ms, 0755);
  ASSERT_TRUE(outer.ok()) << outer.error().Text();
  {
    Result<FileLock> inner = FileLock::Acquire(dir.path().string() + "/sub/./vusk.toml", 0ms);
    ASSERT_TRUE(inner.ok()) << "the owner must not wait for itself";
  }
  EXPECT_FALSE(OtherProcessCanLock(target + ".lock")) << "the inner release must keep the lock";

  std::string other_error;
  std::thread([&] {
    Result<FileLock> other = FileLock::Acquire(target, 20ms);
    if (!other.ok()) other_error = other.error().Text();
  }).join();
  EXPECT_EQ(other_error, "lock " + target + ".lock: timed out after 20ms");

  outer->Release();
  bool got = false;
  std::thread([&] { got = FileLock::Acquire(target, 1000ms).ok(); }).join();
  EXPECT_TRUE(got);
}

TEST(FileLock, WaitsForAnotherHolderUntilTheTimeOut) {
  vusk::testing::TempDir dir;
  const std::string target = (dir / ".env").string();
  // A holder outside this process's bookkeeping, as another program would be.
  int fd = ::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Result<FileLock> lock = FileLock::Acquire(target, 30ms);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Text(), "lock " + target + ".lock: timed out after 30ms");
  ::close(fd);
  EXPECT_TRUE(FileLock::Acquire(target, 1000ms).ok());
}

TEST(FileLock, ReportsALockFileThatCannotBeMade) {
  vusk::testing::TempDir dir;
  dir.Write("blocker", "a file where a folder should be");
  const std::string target = (dir / "blocker" / "config.toml").string();
  Result<FileLock> lock = FileLock::Acquire(target, 10ms);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Text().rfind("lock " + target + ".lock: ", 0), 0u) << lock.error().Text();
}

}  // namespace
}  // namespace vusk::config
