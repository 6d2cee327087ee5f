/*
 * Builds real folder trees on disk and runs Search over them. Where hits are expected, they pass
 * through Paths, which folds path and kind into one string, so a single comparison covers
 * membership, order and the folder flag. File contents are filler, since Search judges entries by
 * name, path and type and never opens a file.
 */
#include "internal/fileref/fileref.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vusk::fileref {
namespace {

using testing::TempDir;

// Search returns folder paths without a trailing slash; the one added here tells a folder hit from
// a file hit.
std::vector<std::string> Paths(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Path + (r.IsDir ? "/" : ""));
  return out;
}

// " REA " is trimmed and lowercased to "rea" before matching. notes.txt lacks it in its own name
// and comes last, as a path hit through "areas".
TEST(FilerefSearchTest, RanksFoldersThenNameHitsThenPathHits) {
  TempDir root;
  std::filesystem::create_directories(root / "docs/readme-assets");
  root.Write("README.md", "x");
  root.Write("src/areas/notes.txt", "x");
  // "areas" holds the query too, so it is a folder hit of its own.
  EXPECT_EQ(Paths(Search(root.path(), " REA ", 20)),
            (std::vector<std::string>{"docs/readme-assets/", "src/areas/", "README.md",
                                      "src/areas/notes.txt"}));
}

TEST(FilerefSearchTest, QueriesThatAreNotSearched) {
  TempDir root;
  root.Write("ab/abc.txt", "x");
  struct Case {
    const char* query;
    int limit;
  };
  // "  a " has four bytes but trims to one, below kMinQueryLen, so the length is checked after
  // trimming.
  const Case cases[] = {{"a", 20}, {"  a ", 20}, {"ab/", 20}, {"ab\\c", 20}, {"ab", 0},
                        {"ab", -1}};
  for (const auto& c : cases) {
    EXPECT_TRUE(Search(root.path(), c.query, c.limit).empty()) << c.query << " " << c.limit;
  }
  // A root that cannot be read counts as an empty folder, not as an error.
  EXPECT_TRUE(Search(root / "missing", "ab", 20).empty());
}

TEST(FilerefSearchTest, SkippedFolders) {
  TempDir root;
  for (const char* p :
       {"node_modules/x/hit.js", "a/b/node_modules/hit.js", ".git/hit", "build/hit.o",
        "src/dist/hit.js", "bin/hit", "tmp/hit", "stage/hit", "npm/.stage/hit", "site/.astro/hit",
        "desktop/frontend/bindings/hit.ts", "src/.DS_Store", "x/Thumbs.db"}) {
    root.Write(p, "x");
  }
  root.Write("src/tmp/hit.txt", "x");   // tmp below the root level is searched
  root.Write("src/bin/hit.sh", "x");
  root.Write("build.hit", "x");  // "build" is skipped as a folder only
  EXPECT_EQ(Paths(Search(root.path(), "hit", 20)),
            (std::vector<std::string>{"build.hit", "src/bin/hit.sh", "src/tmp/hit.txt"}));
  // Two rules hide .DS_Store here: the skip list, and the leading dot with a query that has none.
  EXPECT_TRUE(Search(root.path(), "ds_store", 20).empty());
  // Thumbs.db has no leading dot, so the skip list alone keeps it out.
  EXPECT_TRUE(Search(root.path(), "thumbs", 20).empty());
}

TEST(FilerefSearchTest, HiddenNamesOnlyForDotQueries) {
  TempDir root;
  root.Write(".env", "KEY=1");
  root.Write(".config/env.txt", "x");
  root.Write("app/env.go", "x");
  // The dot query does enter .config, but neither "env.txt" nor the folder name contains ".env".
  EXPECT_EQ(Paths(Search(root.path(), ".env", 20)), (std::vector<std::string>{".env"}));
  EXPECT_EQ(Paths(Search(root.path(), "env", 20)), (std::vector<std::string>{"app/env.go"}));
}

TEST(FilerefSearchTest, AtMostFiveFoldersAndTheLimit) {
  TempDir root;
  // Created from 6 down to 1, so the ascending result cannot come from creation order. The sixth
  // folder falls to the cap of five, yet its doc.txt is still listed as a path hit.
  for (int i = 6; i >= 1; --i) root.Write("case" + std::to_string(i) + "/doc.txt", "x");
  root.Write("case-notes.md", "x");
  root.Write("案件/case.txt", "x");
  auto all = Paths(Search(root.path(), "case", 20));
  EXPECT_EQ(all, (std::vector<std::string>{"case1/", "case2/", "case3/", "case4/", "case5/",
                                           "case-notes.md", "案件/case.txt", "case1/doc.txt",
                                           "case2/doc.txt", "case3/doc.txt", "case4/doc.txt",
                                           "case5/doc.txt", "case6/doc.txt"}));
  // Five folders use up most of the seven places, leaving two for name hits and none for path
  // hits.
  EXPECT_EQ(Paths(Search(root.path(), "case", 7)),
            (std::vector<std::string>(all.begin(), all.begin() + 7)));
  EXPECT_EQ(Paths(Search(root.path(), "case", 3)),
            (std::vector<std::string>{"case1/", "case2/", "case3/"}));
  EXPECT_EQ(Paths(Search(root.path(), "案件", 20)), (std::vector<std::string>{"案件/", "案件/case.txt"}));
}

TEST(FilerefSearchTest, OnlyRegularFilesAndNoLinksFollowed) {
  TempDir root;
  TempDir outside;
  outside.Write("secret-match.txt", "x");
  root.Write("real-match.txt", "x");
  // Entries are typed without following links, so both links are neither regular file nor folder.
  // Were linkdir entered, secret-match.txt would show up below it.
  std::filesystem::create_symlink(outside / "secret-match.txt", root / "link-match.txt");
  std::filesystem::create_directory_symlink(outside.path(), root / "linkdir");
  ASSERT_EQ(mkfifo((root / "fifo-match").c_str(), 0600), 0);
  EXPECT_EQ(Paths(Search(root.path(), "match", 20)), (std::vector<std::string>{"real-match.txt"}));
}

TEST(FilerefSearchTest, StopsAfterTheEntryBudget) {
  TempDir root;
  // "a/" and its entries come first in the walk; "b/late.txt" lies beyond the budget.
  std::filesystem::create_directories(root / "a");
  // "a" is entry 1 and its files would be entries 2 to 10001, so the walk stops at the last of
  // them.
  for (size_t i = 0; i < kMaxWalkEntries; ++i) {
    int fd = ::creat((root / "a" / ("f" + std::to_string(i))).c_str(), 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  root.Write("b/late.txt", "x");
  // Sorts right after "a" in the root, but the depth-first walk takes everything inside "a" before
  // it.
  root.Write("a0-late.txt", "x");
  EXPECT_TRUE(Search(root.path(), "late", 20).empty());
  // Entries met within the budget are found: "a/f0" is the second entry walked.
  EXPECT_EQ(Paths(Search(root.path(), "f0", 1)), (std::vector<std::string>{"a/f0"}));
}

}  // namespace
}  // namespace vusk::fileref
