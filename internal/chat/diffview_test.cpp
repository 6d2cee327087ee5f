// The diff view's rows without colour (what a person reads), its folding and numbering, the
// highlighter's colours with colour on, and the git tag's counting and text.
#include <gtest/gtest.h>

#include "internal/chat/diffview.h"
#include "internal/chat/gitstatus.h"
#include "internal/chat/theme.h"

namespace vusk::chat {
namespace {

// Colour is a global switch, so the earlier setting is put back when the scope ends, even when a
// failed ASSERT leaves the test early. Otherwise one test's choice would carry over into the next.
class ColourSwitch {
 public:
  explicit ColourSwitch(bool on) : was_(colorEnabled()) { setColorEnabled(on); }
  ~ColourSwitch() { setColorEnabled(was_); }

 private:
  bool was_;
};

std::string Rows(int n, char sign) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(1, sign) + "line " + std::to_string(i) + "\n";
  return out;
}

// With colour off the rows hold no escapes and can be compared as plain text. In the cut case,
// width 12 less the gutter of 2 and 3 more columns gives a bar of 7, which leaves 5 for code:
// "abcde".
TEST(DiffBody, NumbersFoldsAndSeparatesAsWritten) {
  ColourSwitch plain(false);
  using Rows_ = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string diff;
    int width, max_lines;
    Rows_ want;
  } cases[] = {
      {"file headers dropped, numbers from the hunk", "--- a/x.go\n+++ b/x.go\n@@ -9,2 +9,3 @@\n ctx\n-old\n+new\n+more\n", 60, 0,
       {"   9   ctx", "  10 - old", "  10 + new", "  11 + more"}},
      {"a first line alone is a removed line", "--- a\n keep\n", 60, 0, {"   0 - -- a", "   0   keep"}},
      {"two hunks, one separator", "@@ -1 +1 @@\n-a\n+b\n@@ -120,1 +120,1 @@\n-c\n+d\n", 60, 0,
       {"    1 - a", "    1 + b", "  ⋮", "  120 - c", "  120 + d"}},
      {"no hunk header: from 0, gutter 2", " x\n+y\n", 60, 0, {"   0   x", "   1 + y"}},
      {"no final line break marker", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n", 60, 0,
       {"   1 - a", "  \\ No newline at end of file"}},
      {"tabs expand before the cut", "@@ -1 +1 @@\n+\tx\n", 60, 0, {"   1 +     x"}},
      {"the code is cut to the bar", "@@ -1 +1 @@\n+abcdefghij\n", 12, 0, {"   1 + abcde"}},
      {"escapes in code are shown, not obeyed", "@@ -1 +1 @@\n+a\x1b[2Jb\xff\n", 60, 0, {"   1 + a^[[2Jb\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(diffBody(c.diff, "x.go", c.width, c.max_lines), c.want) << c.name;

  // The last field has two uses: text with "more" in it is the expected fold row, while any other
  // text only tells the loop to build the expected row from the count.
  struct Fold {
    int rows, max_lines;
    size_t shown;
    const char* last;
  } folds[] = {{41, 40, 40, "  … +2 more lines"}, {40, 40, 40, "   1 + line 40"}, {60, 0, 60, "   1 + line 60"}};
  for (const Fold& f : folds) {
    const auto rows = diffBody("@@ -1,0 +1," + std::to_string(f.rows) + " @@\n" + Rows(f.rows, '+'), "", 40, f.max_lines);
    // This has to stop the test on a mismatch, because the checks below read the last row and row
    // 38.
    ASSERT_EQ(rows.size(), f.shown) << f.rows;
    if (std::string(f.last).find("more") == std::string::npos) {
      EXPECT_EQ(rows.back(), "  " + std::string(f.rows >= 10 ? "" : " ") + std::to_string(f.rows) + " + line " + std::to_string(f.rows));
    } else {
      EXPECT_EQ(rows.back(), f.last);
      // Index 38 is the 39th row, the last one kept before the fold.
      EXPECT_EQ(rows[38], "  39 + line 39");
    }
  }
}

TEST(DiffBlock, HeadCountsAndTheCardInstead) {
  ColourSwitch plain(false);
  event::FileDiff d{.Path = "a.txt", .Diff = "@@ -1 +1 @@\n-a\n+b\n", .Added = 1, .Removed = 1};
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"a.txt"})", d, 60, 40),
            (std::vector<std::string>{"  ● Update(a.txt)  +1 -1", "   1 - a", "   1 + b"}));
  // With both counts at 0 the head ends without a tally, and arguments that are not JSON leave it
  // without a path.
  d.Added = d.Removed = 0;
  EXPECT_EQ(diffBlock("edit_file", "not json", d, 60, 40)[0], "  ● Update");
  d.Diff.clear();
  EXPECT_TRUE(diffBlock("edit_file", R"({"path":"a.txt"})", d, 60, 40).empty());
}

TEST(HighlightCode, ColoursByFileTypeAndKeepsTheBarUnderEveryToken) {
  ColourSwitch colour(true);
  const std::string lit = highlightCode("src/terms.py", "def f(): return 1");
  // The token's colour must follow the escape directly, without the leading "00;" that would reset
  // the attributes.
  EXPECT_NE(lit.find("\x1b[38;05;171mdef"), std::string::npos) << lit;
  EXPECT_EQ(lit.find("\x1b[m"), std::string::npos) << "resets are full resets";
  // A file type the highlighter does not know gives the code back unchanged, even with colour on.
  EXPECT_EQ(highlightCode("notes.unknown-kind", "def f()"), "def f()");
  EXPECT_EQ(highlightCode("x.py", ""), "");
  // After every reset of a bar row its background comes back.
  const std::string bg = bgSGR(activeCLITheme().diffAddBG);
  const std::string row = diffBody("@@ -1 +1 @@\n+def f(): return 1\n", "x.py", 60, 0)[0];
  ASSERT_NE(row.find(bg), std::string::npos);
  // The search starts at the first background, because the reset that closes the line number comes
  // before the bar and has none after it. The reset that ends the row is exempt too.
  for (size_t at = row.find("\x1b[0m", row.find(bg)); at != std::string::npos; at = row.find("\x1b[0m", at + 1)) {
    if (at + 4 < row.size()) EXPECT_EQ(row.compare(at + 4, bg.size(), bg), 0) << at;
  }
}

TEST(GitStatus, CountsAndTag) {
  // The "-" counts of a binary file add nothing, and lines without all the fields are skipped: 3 +
  // 10 added and 1 + 0 removed.
  EXPECT_EQ(parseGitNumstat("3\t1\ta.txt\n-\t-\tlogo.png\n10\t0\tb c.txt\n\nx\n7\n"), (std::pair<int64_t, int64_t>{13, 1}));
  EXPECT_EQ(parseGitNumstat(""), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(countUntracked("?? a\n M b\n?? 案件/\n??\n?? \n\n"), 3);
  ColourSwitch plain(false);
  // Removed lines alone still show "+0", a zero untracked count is left out, and with all counts
  // at 0 the brackets go too. Control characters appear in caret form, and a missing repository or
  // blank branch gives no tag.
  struct Case {
    gitStatus st;
    std::string want;
  } cases[] = {
      {{.Repo = "vusk", .Branch = "main", .Added = 12, .Removed = 3, .Untracked = 2}, "vusk@main (+12 -3 ?2)"},
      {{.Repo = "vusk", .Branch = "main", .Removed = 3}, "vusk@main (+0 -3)"},
      {{.Repo = "vusk", .Branch = "abc1234", .Detached = true}, "vusk@abc1234"},
      {{.Repo = "x\x1b[2J", .Branch = "b\x07"}, "x^[[2J@b^G"},
      {{.Repo = "", .Branch = "main"}, ""},
      {{.Repo = "vusk", .Branch = " "}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gitTag(c.st, activeCLITheme().accent, true), c.want) << c.want;
}

}  // namespace
}  // namespace vusk::chat
