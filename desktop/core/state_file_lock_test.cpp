// The state-file lock against a real second holder, flock(1), and the safe open of a lock file.
#include "desktop/core/state_file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// flock(1) holds `path` for `seconds`; returns once it holds it.
pid_t HoldWithFlock(const std::string& path, const std::string& ready, const char* seconds) {
  // The shell starts only after flock has the lock, so the ready file's existence proves that the
  // lock is held.
  testing::SpawnSpec spec{.argv = {"flock", "-x", path, "sh", "-c", "touch '" + ready + "'; sleep " + seconds},
                          .search_path = true};
  for (char** e = environ; *e != nullptr; ++e) spec.env.push_back(*e);
  const pid_t pid = testing::SpawnChild(spec);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  return pid;
}

TEST(StateFileLock, WaitsForAShortHolderAndGivesUpOnALongOne) {
  testing::TempDir dir;
  const std::string path = dir.path().string() + "/state.lock";
  auto fd = openPkulawLockFile(path);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct Case {
    const char* hold;
    bool obtained;
    std::chrono::milliseconds at_least, below;
  };
  // The first holder sleeps 1 s, within the 3 s limit, so the lock is obtained; the lower bound of
  // 800 ms allows for time lost between the touch and the start of the clock. The second holds for
  // 5 s: a wait between 2950 and 4900 ms shows that the call gave up by itself and not because the
  // holder ended.
  const Case cases[] = {{"1", true, std::chrono::milliseconds(800), std::chrono::milliseconds(2900)},
                        {"5", false, std::chrono::milliseconds(2950), std::chrono::milliseconds(4900)}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    // Each case needs its own ready file: one left from the previous case would end the wait
    // before the new holder has the lock.
    pid_t holder = HoldWithFlock(path, dir.path().string() + "/ready" + std::to_string(n++), c.hold);
    const auto start = std::chrono::steady_clock::now();
    Status st = lockPkulawStateFile(fd->get());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.ok(), c.obtained) << (st.ok() ? "" : st.error().Text());
    if (!c.obtained) {
      EXPECT_EQ(st.error().Text(), kStateFileLockTimeout);
    }
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
    // Both cases use the same descriptor. Still locked, it would keep the next flock(1) waiting,
    // and its ready file would not appear in time.
    if (st.ok()) {
      EXPECT_TRUE(unlockPkulawStateFile(fd->get()).ok());
    }
    testing::TerminateChild(holder, std::chrono::seconds(10));
  }
  releasePkulawStateLock(std::move(*fd));
  // An empty descriptor must be accepted without any effect.
  releasePkulawStateLock(fileutil::UniqueFd());
}

TEST(StateFileLock, AnExistingLockFileIsOpenedOnlyAsASmallRegularFile) {
  testing::TempDir dir;
  const std::string target = dir.path().string() + "/target";
  std::ofstream(target) << "x";
  // The target is a small regular file that would pass on its own, so the refusal can only come
  // from the link.
  ASSERT_EQ(::symlink(target.c_str(), (dir.path().string() + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path().string() + "/nowhere").c_str(), (dir.path().string() + "/dangling").c_str()), 0);
  fs::create_directory(dir.path().string() + "/folder");
  std::ofstream(dir.path().string() + "/big") << std::string(4097, 'x');
  std::ofstream(dir.path().string() + "/small") << std::string(4096, 'x');
  EXPECT_FALSE(openPkulawLockFile(dir.path().string() + "/link").ok());
  EXPECT_FALSE(openPkulawLockFile(dir.path().string() + "/dangling").ok());
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir.path().string() + "/nowhere"));
  // Both exist, so creation fails with EEXIST and the regular-file check gives the error: the
  // folder by its type, "big" by being one byte over the 4096 limit. "small" below sits exactly on
  // the limit and passes.
  for (const char* name : {"/folder", "/big"}) {
    auto r = openPkulawLockFile(dir.path().string() + name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Text(), kStateFileNotRegular) << name;
  }
  EXPECT_TRUE(openPkulawLockFile(dir.path().string() + "/small").ok());
}

}  // namespace
}  // namespace vusk::desktop
