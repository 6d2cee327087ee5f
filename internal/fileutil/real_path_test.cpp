#include "internal/fileutil/real_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::fileutil {
namespace {

std::optional<std::string> Libc(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whatever the way to a file (links to folders and files, "..", a relative name, a FIFO), the
// name is realpath's; what realpath cannot resolve (missing, dangling, a loop, a file taken for a
// folder) has none.
TEST(RealPath, GivesWhatRealpathGives) {
  testing::TempDir tmp;
  const std::string root = tmp.path().string();
  std::filesystem::create_directories(root + "/real/inner");
  std::filesystem::create_directory_symlink(root + "/real", root + "/via");
  tmp.Write("real/inner/file.txt", "x");
  std::filesystem::create_symlink("inner/file.txt", root + "/real/link");
  std::filesystem::create_symlink(root + "/missing", root + "/dangling");
  std::filesystem::create_symlink(root + "/loop", root + "/loop");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  const std::filesystem::path here = std::filesystem::current_path();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  const std::string cases[] = {
      root,
      root + "/real/inner/file.txt",
      root + "/via/inner/file.txt",
      root + "/via/link",
      root + "/via/inner/../inner/./file.txt",
      "via/inner",
      root + "/fifo",
      root + "/missing",
      root + "/dangling",
      root + "/loop",
      root + "/real/inner/file.txt/below",
  };
  for (const std::string& path : cases) EXPECT_EQ(RealPath(path), Libc(path)) << path;
  EXPECT_TRUE(RealPath(root + "/via/link").has_value());
  EXPECT_FALSE(RealPath(root + "/dangling").has_value());
  std::filesystem::current_path(here);
}

}  // namespace
}  // namespace vusk::fileutil
