/*
 * Runs a table of words against one fixed set of folders and compares both kind and path, then
 * blanks one folder at a time to see the answer turn to kUnknown.
 */
#include "internal/fileutil/tilde.h"

#include <pwd.h>

#include <gtest/gtest.h>

namespace vusk::fileutil {
namespace {

TEST(ExpandTilde, AsTheShellDoes) {
  // The home of root differs between systems, so the expected paths come from the same user
  // database.
  const passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  const TildeFolders folders{"/home/ann", "/work/case", "/work/old"};
  struct Case {
    std::string word;
    TildeKind kind;
    std::string path;
  };
  // The length 6 in the last row keeps the NUL inside the word; built from the plain literal it
  // would end at "~ro".
  const Case cases[] = {
      {"~", TildeKind::kFolder, "/home/ann"},
      {"~/", TildeKind::kFolder, "/home/ann/"},
      {"~/.ssh/id_rsa", TildeKind::kFolder, "/home/ann/.ssh/id_rsa"},
      {"~root", TildeKind::kFolder, root_home},
      {"~root/.bashrc", TildeKind::kFolder, root_home + "/.bashrc"},
      {"~+", TildeKind::kFolder, "/work/case"},
      {"~+/a.txt", TildeKind::kFolder, "/work/case/a.txt"},
      {"~-/x", TildeKind::kFolder, "/work/old/x"},
      {"~no-such-user-4711/x", TildeKind::kNone, ""},
      {"a~/x", TildeKind::kNone, ""},
      {"", TildeKind::kNone, ""},
      {std::string("~ro\0ot", 6), TildeKind::kNone, ""},
  };
  for (const Case& c : cases) {
    Tilde t = ExpandTilde(c.word, folders);
    EXPECT_EQ(t.kind, c.kind) << c.word;
    EXPECT_EQ(t.path, c.path) << c.word;
  }
  // A folder not known here is not guessed.
  EXPECT_EQ(ExpandTilde("~-", {"/home/ann", "/w", ""}).kind, TildeKind::kUnknown);
  EXPECT_EQ(ExpandTilde("~/x", {"", "/w", "/o"}).kind, TildeKind::kUnknown);
}

}  // namespace
}  // namespace vusk::fileutil
