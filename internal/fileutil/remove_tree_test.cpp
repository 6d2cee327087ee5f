/*
 * Removes a tree holding links, a link to a folder and a missing path, then checks that the link
 * target survived.
 */
#include "internal/fileutil/remove_tree.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::fileutil {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesLinksButNeverWhatTheyPointAt) {
  testing::TempDir dir;
  dir.Write("outside/keep.txt", "precious");
  dir.Write("tree/a/b/file", "x");
  dir.Write("tree/top", "y");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link-to-dir");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/link-to-file");
  fs::create_directory_symlink(dir / "outside", dir / "root-link");

  struct Case {
    std::string path;
  };
  const Case cases[] = {{(dir / "tree").string()}, {(dir / "root-link").string()},
                        {(dir / "missing").string()}};
  for (const Case& c : cases) {
    ASSERT_TRUE(RemoveTree(c.path).ok()) << c.path;
    // symlink_status looks at the link itself; plain exists would follow "root-link" and find the
    // folder that is meant to stay.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.path;
  }
  EXPECT_EQ(dir.Read("outside/keep.txt"), "precious");
}

}  // namespace
}  // namespace vusk::fileutil
