/*
 * Exercises whole-file replacement, the sweep of leftover temporaries and the directory flush
 * against a real file system, inside temporary directories. The tests check the refusals as
 * closely as the successes: the error's text or errno, the old content still in place and no stray
 * temporary beside it. Small helpers read a mode, list leftovers and backdate an entry, so that
 * age can be tested without waiting.
 */
#include "internal/fileutil/atomic.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fileutil/oserror.h"
#include "tests/support/temp_dir.h"

namespace vusk::fileutil {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode, and keeps the set-id and sticky bits, so an
// unexpected one breaks the comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir` that a write could have left behind.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so "x.atomic-1" is not
    // counted.
    if (name.rfind(".atomic-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(AtomicWriteFile, CreatesParentsWithModeFollowingPerm) {
  struct Case {
    mode_t perm;
    mode_t dir_mode;
  } cases[] = {{0600, 0700}, {0644, 0755}, {0640, 0755}};
  for (const auto& c : cases) {
    // Each case needs a new root. An existing directory keeps its mode, so the 0700 folders of the
    // first case would otherwise stay and also satisfy the checks of the 0755 cases.
    testing::TempDir tmp;
    fs::path target = tmp / "a/b/file.toml";
    ASSERT_TRUE(AtomicWriteFile(target.string(), "x = 1\n", c.perm).ok());
    EXPECT_EQ(testing::ReadFile(target), "x = 1\n");
    EXPECT_EQ(ModeOf(target), c.perm) << std::oct << c.perm;
    // The umask may narrow the created directories but never widen them.
    EXPECT_EQ(ModeOf(tmp / "a") & ~c.dir_mode, 0u) << std::oct << c.perm;
    EXPECT_EQ(ModeOf(tmp / "a/b") & ~c.dir_mode, 0u) << std::oct << c.perm;
    // The mask checks alone would accept mode 0, so the owner's full rights are required
    // separately. With a umask of 077, 0755 becomes 0700 and passes both.
    EXPECT_EQ(ModeOf(tmp / "a/b") & 0700, 0700u);
    EXPECT_TRUE(Leftovers(tmp / "a/b").empty());
  }
}

TEST(AtomicWriteFile, ReplacesContentAndModeOfExistingFile) {
  testing::TempDir tmp;
  // The old content is far longer than the new three bytes, so a write in place without truncation
  // would leave a visible tail.
  fs::path target = tmp.Write("cfg/config.toml", std::string(4096, 'o'));
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  // 0751 is neither 0700 nor 0755, the two modes given to created directories, so resetting an
  // existing directory to either would show.
  ASSERT_EQ(chmod((tmp / "cfg").c_str(), 0751), 0);

  ASSERT_TRUE(AtomicWriteFile(target.string(), "new", 0600).ok());
  EXPECT_EQ(testing::ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(tmp / "cfg"), 0751u) << "an existing directory keeps its mode";

  // Empty data is a valid write and yields an empty file. The mode goes from 0600 back to 0644,
  // which shows that it follows the argument and not the file being replaced.
  ASSERT_TRUE(AtomicWriteFile(target.string(), "", 0644).ok());
  EXPECT_EQ(testing::ReadFile(target), "");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_TRUE(Leftovers(tmp / "cfg").empty());
}

TEST(AtomicWriteFile, FailedRenameKeepsOldAndLeavesNoTemporary) {
  testing::TempDir tmp;
  // A non-empty directory at the target refuses the rename.
  tmp.Write("d/target/keep.txt", "kept");
  std::string target = (tmp / "d/target").string();
  auto st = AtomicWriteFile(target, "data", 0600);
  ASSERT_FALSE(st.ok());
  const std::string text = st.error().Text();
  // The middle of the temporary's name is not fixed, so the message is checked in two pieces: up
  // to ".atomic-" and from ".tmp" on.
  EXPECT_EQ(text.rfind("rename " + (tmp / "d").string() + "/.atomic-", 0), 0u) << text;
  EXPECT_NE(text.find(".tmp " + target + ": is a directory"), std::string::npos) << text;
  EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
  EXPECT_EQ(testing::ReadFile(tmp / "d/target/keep.txt"), "kept");
  EXPECT_TRUE(Leftovers(tmp / "d").empty());
}

TEST(AtomicWriteFile, DirectoryFailureNamesTheTarget) {
  testing::TempDir tmp;
  tmp.Write("plain", "i am a file");
  std::string target = (tmp / "plain/sub/file").string();
  auto st = AtomicWriteFile(target, "data", 0600);
  ASSERT_FALSE(st.ok());
  // The message starts with the file the caller asked for and then names the component where mkdir
  // stopped, here a regular file in the middle of the path.
  EXPECT_EQ(st.error().Text(), "create dir for " + target + ": mkdir " +
                                   (tmp / "plain").string() + ": not a directory");
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  EXPECT_EQ(testing::ReadFile(tmp / "plain"), "i am a file");
}

TEST(AtomicWriteFile, ConcurrentWritersNeverTearTheFile) {
  testing::TempDir tmp;
  std::string target = (tmp / "shared.json").string();
  // Each content is one letter repeated 65536 times, so a short read or any mixture of the two
  // equals neither string.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  {
    // The threads join when the block closes, so the final read and the search for leftovers run
    // after all 60 writes are done.
    std::jthread ta([&] {
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(AtomicWriteFile(target, a, 0600).ok());
    });
    std::jthread tb([&] {
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(AtomicWriteFile(target, b, 0600).ok());
    });
    std::jthread reader([&] {
      for (int i = 0; i < 60; ++i) {
        std::error_code ec;
        // The reader may start before the first rename, when there is no target yet; such a round
        // is skipped, not counted as a torn read.
        if (!fs::exists(target, ec)) continue;
        std::string got = testing::ReadFile(target);
        EXPECT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
      }
    });
  }
  std::string last = testing::ReadFile(target);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_TRUE(Leftovers(tmp.path()).empty());
}

void SetAge(const fs::path& p, int seconds) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds;
  ts[1] = ts[0];
  // The link itself is aged, not its target. Otherwise a link in the sweep test could survive
  // merely for being new.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Only a dead writer's leftover goes: its own prefix, a regular file, older than a minute.
// A link is never followed, so its target survives.
TEST(SweepStaleTemps, RemovesOnlyOldRegularFilesOfItsOwnPrefix) {
  testing::TempDir tmp;
  const fs::path outside = tmp.Write("outside/keep.txt", "client");
  fs::create_directories(tmp.path() / "d");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int age;
    bool removed;
  };
  // Ages 120 and 10 lie on either side of the 60 second default. Each surviving row differs from
  // the first in one respect: age, file type, prefix or suffix.
  const Case cases[] = {
      {".atomic-1.tmp", [](const fs::path& p) { std::ofstream(p) << "x"; }, 120, true},
      {".atomic-2.tmp", [](const fs::path& p) { std::ofstream(p) << "x"; }, 10, false},
      {".atomic-3.tmp", [&](const fs::path& p) { fs::create_symlink(outside, p); }, 120, false},
      {".atomic-4.tmp", [](const fs::path& p) { fs::create_directory(p); }, 120, false},
      {".atomic-5.tmp", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 120, false},
      {".session.6.tmp", [](const fs::path& p) { std::ofstream(p) << "x"; }, 120, false},
      {".atomic-7.json", [](const fs::path& p) { std::ofstream(p) << "x"; }, 120, false},
  };
  for (const auto& c : cases) {
    c.make(tmp.path() / "d" / c.name);
    // Ageing comes after creation, because creating and writing an entry stamps it with the
    // current time.
    SetAge(tmp.path() / "d" / c.name, c.age);
  }
  EXPECT_EQ(SweepStaleTemps((tmp.path() / "d").string(), ".atomic-"), 1);
  for (const auto& c : cases) {
    // symlink_status examines the entry itself, so the link row does not depend on its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp.path() / "d" / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(testing::ReadFile(outside), "client");

  // A process's first publication in a folder sweeps what earlier writers left; later ones do
  // not read the folder again, so a write costs the same in a folder of a thousand files.
  SetAge(tmp.path() / "d" / ".atomic-2.tmp", 120);
  // The direct sweep above must not count as this folder's periodic one, or the newly aged file 2
  // would survive this write.
  ASSERT_TRUE(AtomicWriteFile((tmp.path() / "d" / "config.toml").string(), "a = 1\n", 0600).ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "d" / ".atomic-2.tmp"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.path() / "d" / ".atomic-3.tmp")));
  std::ofstream(tmp.path() / "d" / ".atomic-8.tmp") << "x";
  SetAge(tmp.path() / "d" / ".atomic-8.tmp", 120);
  ASSERT_TRUE(AtomicWriteFile((tmp.path() / "d" / "config.toml").string(), "a = 2\n", 0600).ok());
  // File 8 has everything a sweep looks for, so its survival shows that the second write skipped
  // the sweep. This holds while both writes fall within kSweepInterval.
  EXPECT_TRUE(fs::exists(tmp.path() / "d" / ".atomic-8.tmp"));
}

TEST(ReplaceFile, MovesTemporaryOntoDestination) {
  testing::TempDir tmp;
  fs::path src = tmp.Write("t.tmp", "fresh");
  fs::path dest = tmp.Write("dest", "stale");
  ASSERT_TRUE(ReplaceFile(src.string(), dest.string()).ok());
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(testing::ReadFile(dest), "fresh");
}

TEST(ReplaceFile, MissingTemporaryFailsAndKeepsDestination) {
  testing::TempDir tmp;
  fs::path dest = tmp.Write("dest", "stale");
  std::string src = (tmp / "gone.tmp").string();
  auto st = ReplaceFile(src, dest.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "rename " + src + " " + dest.string() + ": no such file or directory");
  EXPECT_EQ(testing::ReadFile(dest), "stale");
}

TEST(ReplaceFile, RefusedRenameLeavesTemporaryInPlace) {
  testing::TempDir tmp;
  fs::path src = tmp.Write("t.tmp", "fresh");
  tmp.Write("dest/inner", "kept");
  auto st = ReplaceFile(src.string(), (tmp / "dest").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
  EXPECT_EQ(testing::ReadFile(src), "fresh");
  EXPECT_EQ(testing::ReadFile(tmp / "dest/inner"), "kept");
}

// A device node where a file is to be written (a state path naming /dev/null, as root) stays the
// device: both ways of replacing refuse it and leave no temporary beside it.
TEST(ReplaceFile, ADeviceIsNeverReplaced) {
  testing::TempDir tmp;
  const fs::path device = tmp / "null";
  // The node is made in the test's own directory, so no system device is at stake. Without the
  // right to make one, the test is skipped, not failed.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "making a device node needs root";
  fs::create_symlink(device, tmp / "link");
  const std::string refused = "replace " + device.string() + ": is a device, not a regular file";
  Status st = AtomicWriteFile(device.string(), "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), refused);
  fs::path src = tmp.Write("t.tmp", "fresh");
  st = ReplaceFile(src.string(), device.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), refused);
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
  EXPECT_EQ(testing::ReadFile(src), "fresh");
  // A link to the device is itself what stands at the path, and is replaced as links are.
  ASSERT_TRUE(AtomicWriteFile((tmp / "link").string(), "x", 0600).ok());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "link")));
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
  // Counting every entry catches a temporary under whatever name, where Leftovers would see only
  // its one prefix.
  size_t entries = 0;
  for (auto it = fs::directory_iterator(tmp.path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 3u);  // null, link, t.tmp
}

TEST(SyncDirectory, FlushesExistingAndReportsMissing) {
  testing::TempDir tmp;
  EXPECT_TRUE(SyncDirectory(tmp.path().string()).ok());
  auto st = SyncDirectory((tmp / "nope").string());
  ASSERT_FALSE(st.ok());
  // The errno must survive on the error, so that callers can tell a missing directory from a
  // failed flush.
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
}

}  // namespace
}  // namespace vusk::fileutil
