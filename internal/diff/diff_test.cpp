#include "internal/diff/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::diff {
namespace {

std::string NumberedLines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(DiffTest, BuildCases) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    int added;
    int removed;
    std::string diff;
  };
  const Case cases[] = {
      {"create two lines", "", "a\nb\n", 2, 0,
       "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"one line without newline replaced", "old", "new", 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n\\ No newline at end of file\n+new\n"
       "\\ No newline at end of file\n"},
      {"only the final newline differs", "a\nb", "a\nb\n", 0, 0, ""},
      {"equal texts", "same\n", "same\n", 0, 0, ""},
      {"everything removed", "a\nb\n", "", 0, 2,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"replace in the middle with context", NumberedLines(1, 9),
       NumberedLines(1, 4) + "changed\n" + NumberedLines(6, 9), 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n"
       "+changed\n line 6\n line 7\n line 8\n"},
      {"carriage returns stay in the line", "a\r\nb\r\n", "a\r\nc\r\n", 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
      {"two trailing newlines end in an empty line", "a\n", "a\n\n", 1, 0,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,2 @@\n a\n+\n"},
  };
  for (const auto& c : cases) {
    Change change = Build("f.txt", c.old_text, c.new_text, kKindModify);
    EXPECT_EQ(change.Added, c.added) << c.name;
    EXPECT_EQ(change.Removed, c.removed) << c.name;
    EXPECT_EQ(change.Diff, c.diff) << c.name;
    EXPECT_FALSE(change.Binary) << c.name;
    EXPECT_EQ(change.OldText, c.old_text) << c.name;
    EXPECT_EQ(change.NewText, c.new_text) << c.name;
    EXPECT_EQ(change.Kind, "modify") << c.name;
  }
}

TEST(DiffTest, NulByteMakesBinary) {
  Change change = Build("b.bin", std::string("a\0b", 3), "a\n", kKindModify);
  EXPECT_TRUE(change.Binary);
  EXPECT_EQ(change.Added, 0);
  EXPECT_EQ(change.Removed, 0);
  EXPECT_EQ(change.Diff, "");
}

TEST(DiffTest, ChangesFarApartGetSeparateHunks) {
  struct Case {
    int equal_between;
    size_t hunks;
  };
  for (const Case c : {Case{6, 1}, Case{7, 2}}) {
    std::string old_text = "x\n" + NumberedLines(1, c.equal_between) + "y\n";
    std::string new_text = "X\n" + NumberedLines(1, c.equal_between) + "Y\n";
    Change change = Build("f", old_text, new_text, kKindModify);
    size_t count = 0;
    for (size_t pos = 0; (pos = change.Diff.find("\n@@ ", pos)) != std::string::npos; ++pos) {
      ++count;
    }
    EXPECT_EQ(count, c.hunks) << c.equal_between << " equal lines between";
  }
}

TEST(DiffTest, TooLargeChangeIsOmitted) {
  Change change =
      Build("big.txt", NumberedLines(1, 1500, "old "), NumberedLines(1, 1500, "new "), kKindModify);
  EXPECT_EQ(change.Added, 1500);
  EXPECT_EQ(change.Removed, 1500);
  EXPECT_EQ(change.Diff, "(diff omitted: change too large to render — +1500 / -1500 lines)");
  // Within the limit a large file with a small edit still gets a real diff.
  Change small = Build("big.txt", NumberedLines(1, 5000),
                       NumberedLines(1, 2499) + "edited\n" + NumberedLines(2501, 5000),
                       kKindModify);
  EXPECT_EQ(small.Added, 1);
  EXPECT_EQ(small.Removed, 1);
  EXPECT_NE(small.Diff.find("@@ -2497,7 +2497,7 @@\n"), std::string::npos) << small.Diff;
}

TEST(DiffTest, AbsolutePathIsWrittenAsGiven) {
  Change change = Build("/tmp/case/a.md", "a\n", "b\n", kKindCreate);
  EXPECT_EQ(change.Diff.substr(0, 42), "--- a//tmp/case/a.md\n+++ b//tmp/case/a.md\n");
  EXPECT_EQ(change.Kind, "create");
}

TEST(DiffTest, JsonFormKeepsEveryFieldInOrder) {
  Change change = Build("a.txt", "", "x\n", kKindCreate);
  EXPECT_EQ(json::Write(ToJson(change)),
            R"({"path":"a.txt","kind":"create","old_text":"","new_text":"x\n","added":1,)"
            R"("removed":0,"diff":"--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1 @@\n+x\n","binary":false})");
  auto back = ChangeFromJson(ToJson(change));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Diff, change.Diff);
  EXPECT_EQ(back->Added, 1);
  EXPECT_FALSE(ChangeFromJson(json::Value::array()).ok());
}

// The diffs must be usable as patches: GNU patch applied to the old text gives the new text.
TEST(DiffTest, GnuPatchReproducesTheNewText) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
  };
  const std::string doc = NumberedLines(1, 30);
  const Case cases[] = {
      {"create from empty", "", "first\nsecond\n"},
      {"empty the file", "first\nsecond\n", ""},
      {"append a line", doc, doc + "appended\n"},
      {"prepend a line", doc, "prepended\n" + doc},
      {"change first and last", doc,
       "LINE 1\n" + NumberedLines(2, 29) + "LINE 30\n"},
      {"several separate edits", doc,
       NumberedLines(1, 3) + "x\n" + NumberedLines(5, 15) + NumberedLines(18, 26) + "y\nz\n" +
           NumberedLines(27, 30)},
      {"old without final newline, last line changed", "a\nb\nc", "a\nb\nC"},
      {"new without final newline", "a\nb\nc\n", "a\nb\nC"},
      {"old without final newline gains one with the last line changed", "a\nb", "a\nB\n"},
      {"both without final newline, middle changed", "a\nb\nc\nd\ne\nf", "a\nB\nc\nd\ne\nf"},
      {"crlf lines", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\nfour\r\n"},
      {"crlf to lf", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"chinese text", "第一条 合同\n第二条 违约\n", "第一条 合同\n第二条 违约责任\n第三条 争议\n"},
      {"blank lines", "\n\n\n", "\nx\n\n"},
      {"single line to nothing without newline", "only", ""},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string sub = "case" + std::to_string(n++);
    std::filesystem::create_directories(dir / sub);
    auto target = dir.Write(sub + "/f.txt", c.old_text);
    Change change = Build("f.txt", c.old_text, c.new_text, kKindModify);
    ASSERT_FALSE(change.Diff.empty()) << c.name;
    auto patch_file = dir.Write(sub + ".patch", change.Diff);
    std::string cmd = "patch --batch --binary --silent --no-backup-if-mismatch -p1 -d '" +
                      (dir / sub).string() + "' -i '" + patch_file.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.name << "\n" << change.Diff;
    std::string result =
        std::filesystem::exists(target) ? testing::ReadFile(target) : std::string();
    EXPECT_EQ(result, c.new_text) << c.name << "\n" << change.Diff;
  }
}

}  // namespace
}  // namespace vusk::diff
