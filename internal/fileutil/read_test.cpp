/*
 * Exercises the reader against real files, links, FIFOs, sockets and devices in temporary folders.
 * Most tests go through ReadRegularFile and check the error code, and in places the exact text,
 * because callers tell refusals apart by code. The ReadBeneath fixture builds one tree of inward
 * and outward links for the root and link rules. ReadAllCapped and OpenBeneath are also called
 * directly, with descriptors that the path-based entry would not yield.
 */
#include "internal/fileutil/read.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/fileutil/oserror.h"
#include "tests/support/temp_dir.h"

namespace vusk::fileutil {
namespace {

namespace fs = std::filesystem;

// Covers both sides of the cap: 100 bytes pass at 100 and fail at 99, and an empty file passes
// even at 0.
TEST(ReadRegularFile, ReadsRegularFilesUpToTheCap) {
  testing::TempDir dir;
  dir.Write("exact", std::string(100, 'x'));
  dir.Write("empty", "");
  struct Case {
    const char* name;
    std::size_t cap;
    bool ok;
  } cases[] = {{"exact", 100, true}, {"exact", 99, false}, {"exact", 1 << 20, true},
               {"empty", 0, true}, {"empty", 1, true}};
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    auto got = ReadRegularFile(path, {.max_bytes = c.cap});
    ASSERT_EQ(got.ok(), c.ok) << c.name << " cap " << c.cap;
    if (c.ok) {
      EXPECT_EQ(*got, testing::ReadFile(path));
    } else {
      EXPECT_TRUE(got.error().Has(kFileTooLarge));
      // The number is fixed because just one row, "exact" with cap 99, is meant to fail.
      EXPECT_EQ(got.error().Text(), "read " + path + ": larger than 99 bytes");
    }
  }
}

TEST(ReadRegularFile, RefusesAHugeSparseFileBeforeReading) {
  testing::TempDir dir;
  std::string path = dir / "huge";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Sets the size to 8 GiB without writing data, so the file takes almost no disk space. The size
  // from fstat is already over the 1 MiB cap, so the refusal comes before the first read.
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
  ::close(fd);
  auto got = ReadRegularFile(path, {.max_bytes = 1 << 20});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Has(kFileTooLarge));
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = dir / "sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed address keeps a terminating NUL after the copied path.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Links are followed by default, so this must be reported as the device it leads to, not as a
  // link.
  fs::create_symlink("/dev/zero", dir / "zero-link");
  struct Case {
    std::string path;
    std::string kind;
  } cases[] = {{fifo, "a FIFO"},
               {sock, "a socket"},
               {"/dev/zero", "a character device"},
               {dir / "zero-link", "a character device"},
               {dir.path().string(), "a directory"}};
  for (const Case& c : cases) {
    // A FIFO without a writer would block a plain open forever; this must return at once.
    auto got = ReadRegularFile(c.path, {.max_bytes = 1 << 20});
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(got.error().Has(kNotRegularFile)) << got.error().Text();
    // Opening a socket file for reading fails with ENXIO, so the "a socket" text shows that the
    // kind was found through the O_PATH probe first.
    EXPECT_EQ(got.error().Text(), "open " + c.path + ": is " + c.kind + ", not a regular file");
  }
  ::close(s);
}

TEST(ReadRegularFile, MissingFileKeepsItsErrno) {
  testing::TempDir dir;
  auto got = ReadRegularFile(dir / "absent", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);
  // Same check with a root set, which takes the openat2 route; both routes must keep ENOENT.
  auto beneath = ReadRegularFile("absent", {.beneath = dir.path().string()});
  ASSERT_FALSE(beneath.ok());
  EXPECT_EQ(ErrnoOf(beneath.error()), ENOENT);
}

// root/
//   in.txt
//   sub/deep.txt
//   link-in -> in.txt          (a link that stays inside)
//   link-out -> ../outside.txt (a link that leaves)
//   linkdir -> sub
// outside.txt
class ReadBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content "secret" marks the file outside the root; a successful read must not return it.
    dir_.Write("outside.txt", "secret");
    dir_.Write("root/in.txt", "inside");
    dir_.Write("root/sub/deep.txt", "deep");
    fs::create_symlink("in.txt", dir_ / "root/link-in");
    fs::create_symlink("../outside.txt", dir_ / "root/link-out");
    fs::create_symlink("sub", dir_ / "root/linkdir");
    root_ = (dir_ / "root").string();
  }
  testing::TempDir dir_;
  std::string root_;
};

// The same link gives different errors by option: "link-out" is outside the root when links are
// followed, but a refused link when they are not, since the walk stops at the link itself. The
// absolute path root/../outside.txt begins with the root's text, so it is the kernel that refuses
// it, while the plain absolute outside path fails on text alone.
TEST_F(ReadBeneath, ResolvesOnlyBeneathTheRoot) {
  enum Want { kOk, kLink, kOutside };
  struct Case {
    std::string path;
    bool follow_links;
    Want want;
  } cases[] = {
      {"in.txt", false, kOk},
      {"sub/deep.txt", false, kOk},
      {"sub/../in.txt", false, kOk},
      {root_ + "/in.txt", false, kOk},
      {root_ + "//sub/./deep.txt", false, kOk},
      {"link-in", true, kOk},
      {"linkdir/deep.txt", true, kOk},
      {"link-in", false, kLink},
      {"linkdir/deep.txt", false, kLink},
      {"link-out", true, kOutside},
      {"link-out", false, kLink},
      {"../outside.txt", true, kOutside},
      {"sub/../../outside.txt", false, kOutside},
      {dir_.path().string() + "/outside.txt", true, kOutside},
      {root_ + "/../outside.txt", true, kOutside},
  };
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, {.follow_links = c.follow_links, .beneath = root_});
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(got.ok()) << c.path << ": " << (got.ok() ? "" : got.error().Text());
        if (got.ok()) {
          // Guards against a read that succeeds but lands on the outside file.
          EXPECT_NE(*got, "secret");
        }
        break;
      case kLink:
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_TRUE(got.error().Has(kLinkRefused)) << c.path << ": " << got.error().Text();
        break;
      case kOutside:
        ASSERT_FALSE(got.ok()) << c.path;
        EXPECT_TRUE(got.error().Has(kOutsideRoot)) << c.path << ": " << got.error().Text();
        break;
    }
  }
}

TEST_F(ReadBeneath, ARelativeRootCountsFromTheWorkingFolder) {
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  auto inside = ReadRegularFile(root_ + "/sub/deep.txt", {.beneath = "."});
  // An absolute path with a relative root makes the reader join the root to the working folder
  // before comparing.
  auto outside = ReadRegularFile(dir_.path().string() + "/outside.txt", {.beneath = "."});
  // The root "sub/.." cleans to ".", so the relative path is found from the working folder.
  auto relative = ReadRegularFile("sub/deep.txt", {.beneath = "sub/.."});
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in a folder that is about to be removed.
  std::filesystem::current_path(old);
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(*inside, "deep");
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().Has(kOutsideRoot));
  ASSERT_TRUE(relative.ok()) << relative.error().Text();
}

// With no root given, the link rule alone must still cover the last element and a folder in the
// middle of the path. The path without links shows that the temporary folder itself does not
// trigger the refusal.
TEST_F(ReadBeneath, NoLinksWithoutARootRefusesAnyLinkOnThePath) {
  auto direct = ReadRegularFile(root_ + "/link-in", {.follow_links = false});
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Has(kLinkRefused));
  auto through_dir = ReadRegularFile(root_ + "/linkdir/deep.txt", {.follow_links = false});
  ASSERT_FALSE(through_dir.ok());
  EXPECT_TRUE(through_dir.error().Has(kLinkRefused));
  auto plain = ReadRegularFile(root_ + "/sub/deep.txt", {.follow_links = false});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, "deep");
}

// The device is opened directly, bypassing the kind check. It is not a regular file, so no size
// check applies and the loop alone must stop at the cap.
TEST(ReadAllCapped, StopsAtTheCapOnAnEndlessStream) {
  int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = ReadAllCapped(fd, 1 << 20, "/dev/zero");
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Has(kFileTooLarge));
  EXPECT_EQ(got.error().Text(), "read /dev/zero: larger than 1048576 bytes");
}

TEST(ReadAllCapped, TheLargestCapStillReads) {
  testing::TempDir dir;
  std::string path = dir.Write("f", "abc").string();
  // Adding one to this cap would wrap to 0, so the test fails if the read size is computed without
  // care.
  auto got = ReadRegularFile(path, {.max_bytes = SIZE_MAX});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "abc");
}

TEST(ReadAllCapped, AnEmptyPipeIsAnErrorNotAWait) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // The write end is still open, so the read reports EAGAIN; with it closed, the read would return
  // 0 and count as a normal end.
  auto got = ReadAllCapped(p[0], 100, "pipe");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(ErrnoOf(got.error()), EAGAIN);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(OpenBeneath, ReachesNothingOutsideTheRootNorThroughLinks) {
  testing::TempDir root;
  testing::TempDir outside;
  root.Write("sub/a.txt", "a");
  fs::create_symlink(outside.path(), root / "out");
  // Points at a file inside the root and is still refused, since OpenBeneath follows no link
  // whatever its target.
  fs::create_symlink(root / "sub/a.txt", root / "in");
  int root_fd = ::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  // Closes the root when the test ends. OpenBeneath only borrows the number, so one root serves
  // every row.
  UniqueFd owner(root_fd);
  struct Case {
    const char* rel;
    int flags;
    bool ok;
  };
  const Case cases[] = {
      {"sub/a.txt", O_PATH, true},
      {"sub/a.txt", O_RDONLY | O_NONBLOCK, true},
      {".", O_RDONLY | O_DIRECTORY, true},
      {"sub", O_RDONLY | O_DIRECTORY, true},
      {"../x", O_PATH, false},
      {"out", O_PATH, false},
      {"in", O_PATH, false},
      {"missing", O_PATH, false},
  };
  for (const Case& c : cases) {
    auto fd = OpenBeneath(root_fd, c.rel, c.flags, c.rel);
    EXPECT_EQ(fd.ok(), c.ok) << c.rel << (fd.ok() ? "" : ": " + fd.error().Text());
  }
  // Pins the reason as well: the refusal is due to the link, not to a missing file.
  EXPECT_TRUE(OpenBeneath(root_fd, "in", O_PATH, "in").error().Has(kLinkRefused));
}

}  // namespace
}  // namespace vusk::fileutil
