#include "internal/fileutil/path.h"

#include <string>

#include <gtest/gtest.h>

namespace vusk::fileutil {
namespace {

TEST(FileutilPath, CleanDirAndBase) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a", "/a", "/", "a"},
      {"a//b/./c/..", "a/b", "a/b/c", ".."},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"/../x", "/x", "/..", "x"},
      {"../../y", "../../y", "../..", "y"},
      {"/领域数据/case.json", "/领域数据/case.json", "/领域数据", "case.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), CleanPath(c.dir)) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace vusk::fileutil
