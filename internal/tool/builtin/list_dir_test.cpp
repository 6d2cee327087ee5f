/*
 * Pins the exact text of the flat and the recursive listing of one small tree, along with the
 * messages for missing paths, plain files and arguments of the wrong type. A second test builds a
 * chain of nested folders to check the depth limit at its boundary.
 */
#include "internal/tool/builtin/list_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tool/builtin/ignore_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;

using testutil::CallText;

TEST(ListDir, FlatAndRecursiveListings) {
  testing::TempDir tmp;
  tmp.Write("ws/b.txt", "abc");
  tmp.Write("ws/.env", "k");
  tmp.Write("ws/a/x.md", "12345");
  // A file named .git, not a folder, so the tree must keep it; its text with the newline is 18
  // bytes.
  tmp.Write("ws/a/.git", "gitdir: elsewhere\n");
  tmp.Write("ws/.git/HEAD", "ref");
  tmp.Write("ws/node_modules/m.js", "m");
  tmp.Write("ws/.vscode/s.json", "{}");
  tmp.Write("ws/__pycache__", "a file keeps its name");
  fs::create_directories(tmp.path() / "ws/empty");
  // The expected size is 5, the length of the text "b.txt", and not the 3 bytes of the file it
  // leads to.
  fs::create_symlink("b.txt", tmp.path() / "ws/link");
  const std::string ws = (tmp.path() / "ws").string();
  const tool::ToolPtr ls = NewListDir(ws);
  // Sorted by byte value: "." comes before "_", and "_" before the small letters. The folders that
  // the tree skips do appear here.
  const std::string flat =
      ".env\t1\n.git/\n.vscode/\n__pycache__\t21\na/\nb.txt\t3\nempty/\nlink\t5\nnode_modules/\n";
  const std::string tree =
      ".env\t1\n__pycache__\t21\na/\na/.git\t18\na/x.md\t5\nb.txt\t3\nempty/\nlink\t5\n";
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", flat},
      {"{}", flat},
      {R"({"path":""})", flat},
      {R"({"path":"a"})", ".git\t18\nx.md\t5\n"},
      {R"({"path":"empty"})", "(empty directory)"},
      {R"({"recursive":true})", tree},
      {R"({"path":"empty","recursive":true})", "(empty directory tree)"},
      {R"({"path":"b.txt","recursive":true})", "(empty directory tree)"},
      {R"({"path":"nope"})", "ERR ls " + ws + "/nope: open " + ws + "/nope: no such file or directory"},
      {R"({"path":"b.txt"})", "ERR ls " + ws + "/b.txt: readdirent " + ws + "/b.txt: not a directory"},
      {R"({"path":"nope","recursive":true})",
       "ERR ls -R " + ws + "/nope: lstat " + ws + "/nope: no such file or directory"},
      {R"({"recursive":"yes"})", "ERR invalid args: field \"recursive\" must be a boolean"},
      {R"({"path":1})", "ERR invalid args: field \"path\" must be a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallText(ls, c.args), c.want) << c.args;
}

TEST(ListDir, RecursiveDepthBound) {
  testing::TempDir tmp;
  std::string rel;
  // Gives 51 folders in a chain, so the file below them has 51 separators in its path, one over
  // the limit.
  for (int i = 0; i < 51; ++i) rel += "d/";
  // 50 separators: listed; 51: not.
  tmp.Write("t/" + rel + "f", "x");
  auto got = listRecursive((tmp.path() / "t").string());
  ASSERT_TRUE(got.ok());
  std::string deepest_dir = rel;             // "d/" x51: 51 separators with the slash shown
  deepest_dir.pop_back();                    // 50 separators inside the path
  // The newline in front and the slash and newline behind tie the match to one whole line; a bare
  // search could also match inside a longer path.
  EXPECT_NE(got->find("\n" + deepest_dir + "/\n"), std::string::npos);
  EXPECT_EQ(got->find(rel + "f"), std::string::npos);
  EXPECT_EQ(got->find(rel + "d"), std::string::npos);
}

}  // namespace
}  // namespace vusk::builtin
