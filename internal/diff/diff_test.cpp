/*
 * Checks the diffs in two ways: by exact text, counts and hunk headers, and by running real patch
 * tools on them. The table tests fix the format for small inputs, and others cover binary input,
 * hunk merging, the edit limit and the JSON form. The last test writes old texts and diffs into a
 * temporary directory, applies them through ApplyWith and compares the outcome with the new text,
 * so it needs patch and git on the PATH.
 */
#include "internal/diff/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vusk::diff {
namespace {

// Both ends are included, and a range with from above to gives an empty string. Each line ends in
// a newline.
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
      {"only the final newline differs", "a\nb", "a\nb\n", 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"final newline dropped", "a\nb\n", "a\nb", 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"appended after a last line without newline", "l1\nl2", "l1\nl2\nl3", 2, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,3 @@\n l1\n-l2\n\\ No newline at end of file\n+l2\n"
       "+l3\n\\ No newline at end of file\n"},
      {"unchanged last line without newline is context", "a\nb\nc", "A\nb\nc", 1, 1,
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n"},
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
    // The path is f.txt throughout, to match the headers in the table.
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
  // The explicit length 3 keeps the bytes after the NUL; without it the string would end at "a".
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
  // Six equal lines are the most that still join two changes: three lines of context after the
  // first meet three before the second. A seventh leaves a line that belongs to neither hunk.
  for (const Case c : {Case{6, 1}, Case{7, 2}}) {
    std::string old_text = "x\n" + NumberedLines(1, c.equal_between) + "y\n";
    std::string new_text = "X\n" + NumberedLines(1, c.equal_between) + "Y\n";
    Change change = Build("f", old_text, new_text, kKindModify);
    size_t count = 0;
    // Diff lines start with a mark, so only a hunk header can follow a newline with "@@ ". The
    // first header is counted too, as it comes after the "+++" line.
    for (size_t pos = 0; (pos = change.Diff.find("\n@@ ", pos)) != std::string::npos; ++pos) {
      ++count;
    }
    EXPECT_EQ(count, c.hunks) << c.equal_between << " equal lines between";
  }
}

TEST(DiffTest, TooLargeChangeIsOmitted) {
  // The two texts share no line, so the script would need 1500 deletes and 1500 inserts, 3000 in
  // all and over the limit of 2000. With nothing shared, the approximate counts are exact.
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
  // Each header line is 21 characters with its newline, so 42 covers both. The double slash comes
  // from the "a/" or "b/" prefix in front of the leading slash.
  EXPECT_EQ(change.Diff.substr(0, 42), "--- a//tmp/case/a.md\n+++ b//tmp/case/a.md\n");
  EXPECT_EQ(change.Kind, "create");
}

TEST(DiffTest, JsonFormKeepsEveryFieldInOrder) {
  Change change = Build("a.txt", "", "x\n", kKindCreate);
  // Comparing the serialized string also checks the order of the keys, which a comparison of
  // values might not.
  EXPECT_EQ(json::Write(ToJson(change)).value(),
            R"({"path":"a.txt","kind":"create","old_text":"","new_text":"x\n","added":1,)"
            R"("removed":0,"diff":"--- a/a.txt\n+++ b/a.txt\n@@ -0,0 +1 @@\n+x\n","binary":false})");
  auto back = ChangeFromJson(ToJson(change));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Diff, change.Diff);
  EXPECT_EQ(back->Added, 1);
  EXPECT_FALSE(ChangeFromJson(json::Value::array()).ok());
}

// Applies `diff` to a copy of `old_text` with `tool` ("patch" or "git") and returns the result.
std::string ApplyWith(const std::string& tool, testing::TempDir& dir, const std::string& sub,
                      const std::string& old_text, const std::string& diff) {
  // Each call needs its own sub, or a file from an earlier run could affect the result.
  std::filesystem::create_directories(dir / sub);
  auto target = dir.Write(sub + "/f.txt", old_text);
  auto patch_file = dir.Write(sub + ".patch", diff);
  // -p1 strips the "a/" and "b/" prefixes, so the header path becomes f.txt inside the directory.
  // --binary keeps carriage returns as they are, --batch stops patch from asking questions, and
  // nowarn silences git about trailing blanks. The paths stand in single quotes and so must not
  // contain one.
  std::string cmd =
      tool == "patch"
          ? "patch --batch --binary --silent --no-backup-if-mismatch -p1 -d '" +
                (dir / sub).string() + "' -i '" + patch_file.string() + "'"
          : "cd '" + (dir / sub).string() + "' && git apply --whitespace=nowarn '" +
                patch_file.string() + "'";
  // A refusal comes back as a text that matches no expected result, so the failed comparison names
  // the tool.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return "<" + tool + " refused>";
  // A tool may delete a file that it has emptied, so a missing target counts as empty text.
  return std::filesystem::exists(target) ? testing::ReadFile(target) : std::string();
}

// The diffs must be usable as patches: GNU patch and git apply, given the old text, give the new
// text, whichever side lacks its final newline.
TEST(DiffTest, PatchToolsReproduceTheNewText) {
  struct Case {
    const char* name;
    std::string old_body;  // each side is tried with and without its final newline
    std::string new_body;
  };
  const std::string doc = NumberedLines(1, 30);
  const std::string body = doc.substr(0, doc.size() - 1);
  const Case cases[] = {
      {"only the final newline", "a\nb\nc", "a\nb\nc"},
      {"append lines", "l1\nl2\nl3\nl4\nl5", "l1\nl2\nl3\nl4\nl5\nl6\nl7"},
      {"delete the last line", "a\nb\nc", "a\nb"},
      {"change the last line", "a\nb\nc", "a\nb\nC"},
      {"change the first line", "a\nb\nc\nd\ne\nf", "A\nb\nc\nd\ne\nf"},
      {"change the middle", body, NumberedLines(1, 14) + "changed\n" + NumberedLines(16, 29) +
                                      "line 30"},
      {"prepend a line", body, "prepended\n" + body},
      {"several separate edits", body,
       NumberedLines(1, 3) + "x\n" + NumberedLines(5, 15) + NumberedLines(18, 26) + "y\nz\n" +
           NumberedLines(27, 29) + "line 30"},
      {"single line replaced", "only", "other"},
      {"crlf lines", "one\r\ntwo\r\nthree\r", "one\r\n2\r\nthree\r\nfour\r"},
      {"chinese text", "第一条 合同\n第二条 违约", "第一条 合同\n第二条 违约责任\n第三条 争议"},
      {"blank lines", "\n\n", "\nx\n"},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Bit 0 gives the old text its final newline and bit 1 the new text, so sides 1 is old with
    // and new without.
    for (int sides = 0; sides < 4; ++sides) {
      const std::string old_text = c.old_body + (sides & 1 ? "\n" : "");
      const std::string new_text = c.new_body + (sides & 2 ? "\n" : "");
      // Equal texts have an empty diff, which leaves nothing to apply. The first case gets here
      // with sides 0 and 3.
      if (old_text == new_text) continue;
      Change change = Build("f.txt", old_text, new_text, kKindModify);
      ASSERT_FALSE(change.Diff.empty()) << c.name << " sides " << sides;
      for (const std::string tool : {"patch", "git"}) {
        // The counter grows with every application, so each tool starts from a fresh copy of the
        // old text.
        EXPECT_EQ(ApplyWith(tool, dir, "case" + std::to_string(n++), old_text, change.Diff),
                  new_text)
            << tool << ": " << c.name << " sides " << sides << "\n" << change.Diff;
      }
    }
  }
  // Creating and emptying a file.
  for (const auto& [old_text, new_text] :
       {std::pair<std::string, std::string>{"", "first\nsecond\n"}, {"", "no newline"},
        {"first\nsecond\n", ""}, {"only", ""}}) {
    // Only patch runs here. The target exists beforehand even when the old text is empty, because
    // ApplyWith always writes it.
    Change change = Build("f.txt", old_text, new_text, kKindModify);
    EXPECT_EQ(ApplyWith("patch", dir, "case" + std::to_string(n++), old_text, change.Diff),
              new_text)
        << change.Diff;
  }
}

}  // namespace
}  // namespace vusk::diff
