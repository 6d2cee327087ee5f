/*
 * Compares FileSHA256 with the sha256sum tool on real files, then checks that a missing path, a
 * FIFO and a folder each give an error.
 */
#include "internal/fileutil/file_sha256.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/fileutil/oserror.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::fileutil {
namespace {

TEST(FileSHA256, DigestsWholeFilesThroughLinksAndRefusesWhatIsNoFile) {
  testing::TempDir dir;
  // Larger than one read, so the digest spans several chunks.
  const std::string big = dir.Write("big", std::string(200000, 'a') + "尾").string();
  const std::string empty = dir.Write("empty", "").string();
  std::filesystem::create_symlink(big, dir / "link");
  // The big file has 200003 bytes, three full buffers of 65536 and a rest of 3395; the empty one
  // ends the read loop at once.
  for (const std::string& path : {big, empty, (dir / "link").string()}) {
    auto digest = FileSHA256(path);
    ASSERT_TRUE(digest.ok()) << digest.error().Text();
    // Cutting to 64 columns drops the file name column but keeps the line end, hence the added
    // newline.
    EXPECT_EQ(*digest + "\n", testing::ShellOutput("sha256sum < '" + path + "' | cut -c1-64")) << path;
  }
  auto missing = FileSHA256((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(FileSHA256((dir / "fifo").string()).ok());  // refused at once, never a blocked open
  EXPECT_FALSE(FileSHA256(dir.path().string()).ok());
}

}  // namespace
}  // namespace vusk::fileutil
