/*
 * Table-driven checks of the lexical path helpers. One table feeds CleanPath, Dir and Base with
 * the same input, the other feeds RelPath and hands its result to IsBelow. No row needs a file to
 * exist.
 */
#include "internal/fileutil/path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vusk::fileutil {
namespace {

TEST(FileutilPath, CleanDirAndBase) {
  struct Case {
    // `dir` holds the uncleaned split, so it goes through CleanPath before the comparison: for
    // "/../x" it is "/..", which cleans to "/". `base` is compared as written, because Base does
    // not resolve "..": "a/b/.." gives "..".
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
      {".", ".", ".", "."},
      {"./a", "a", ".", "a"},
      {"a/.", "a", "a", "."},
      {"//a", "/a", "/", "a"},
      {"a/b/..", "a", "a/b", ".."},
      {"a/../..", "..", "a/..", ".."},
      {"..", "..", ".", ".."},
      {"/a.b/.c/..d", "/a.b/.c/..d", "/a.b/.c", "..d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), CleanPath(c.dir)) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
}

TEST(FileutilPath, RelPathNamesTargetFromBase) {
  struct Case {
    std::string base, target;
    std::optional<std::string> rel;
    // Read only when `rel` has a value; in the nullopt rows it is a filler.
    bool below;
  } cases[] = {
      {"/a/b", "/a/b", ".", true},
      {"/a/b", "/a/b/c/d", "c/d", true},
      {"/a/b/", "/a/b/./c", "c", true},
      {"/", "/x/y", "x/y", true},
      {"/a/b", "/a/x", "../x", false},
      {"/a/b", "/a", "..", false},
      {"/a/bc", "/a/b", "../b", false},
      {"/a/b", "/a/bc", "../bc", false},
      {"a", "b", "../b", false},
      {".", "x/y", "x/y", true},
      {"x", ".", "..", false},
      {"../x", "y", std::nullopt, false},
      {"/a", "b", std::nullopt, false},
      {"a", "/b", std::nullopt, false},
      {"/案件/卷宗", "/案件/卷宗/证据.txt", "证据.txt", true},
  };
  for (const auto& c : cases) {
    auto rel = RelPath(c.base, c.target);
    // "/a/bc" against "/a/b" must give "../b": elements are compared whole, not as a character
    // prefix.
    EXPECT_EQ(rel, c.rel) << c.base << " -> " << c.target;
    if (rel) {
      EXPECT_EQ(IsBelow(*rel), c.below) << c.base << " -> " << c.target;
    }
  }
}

}  // namespace
}  // namespace vusk::fileutil
