#include "internal/config/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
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

// The temporary folder is the state folder: files in it are the program's own and keep their
// lock beside them.
class FileLockTest : public ::testing::Test {
 protected:
  vusk::testing::TempDir dir;
  vusk::testing::EnvOverride state_{"BRIMLOW_STATE_HOME", dir.path().string()};
};

TEST_F(FileLockTest, SerialisesProcessesThroughTheSiblingFile) {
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

TEST_F(FileLockTest, OwnerMayLockAgainOthersWait) {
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

TEST_F(FileLockTest, WaitsForAnotherHolderUntilTheTimeOut) {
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

TEST_F(FileLockTest, ReportsALockFileThatCannotBeMade) {
  dir.Write("blocker", "a file where a folder should be");
  const std::string target = (dir / "blocker" / "config.toml").string();
  Result<FileLock> lock = FileLock::Acquire(target, 10ms);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Text().rfind("lock " + target + ".lock: ", 0), 0u) << lock.error().Text();
}

// A file of the user's (a project's vusk.toml) gets no lock beside it, where `git status` would
// list it: the lock is in the state folder, and still keeps two holders apart.
TEST_F(FileLockTest, AProjectFilesLockLivesInTheStateFolder) {
  vusk::testing::TempDir project;
  const std::string target = (project / "repo" / "vusk.toml").string();
  {
    Result<FileLock> lock = FileLock::Acquire(target, 1000ms, 0755);
    ASSERT_TRUE(lock.ok()) << lock.error().Text();
    EXPECT_EQ(lock->lock_path(), lockPathFor(target));
    EXPECT_EQ(lock->lock_path().rfind((dir / "locks").string() + "/", 0), 0u) << lock->lock_path();
    EXPECT_TRUE(std::filesystem::is_directory(project / "repo"));  // the file's folder is made as before
    EXPECT_FALSE(OtherProcessCanLock(lock->lock_path()));
  }
  EXPECT_FALSE(std::filesystem::exists(target + ".lock"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project / "repo"), std::filesystem::directory_iterator()), 0);
  EXPECT_NE(lockPathFor(target), lockPathFor((project / "other" / "vusk.toml").string()));
}

}  // namespace
}  // namespace vusk::config
