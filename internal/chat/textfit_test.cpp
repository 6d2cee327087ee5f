// Shortening and one-line forms, and the view helpers built on them.
#include "internal/chat/textfit.h"

#include <gtest/gtest.h>

#include "internal/chat/theme.h"
#include "internal/chat/view_helpers.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

// One table checks both cuts on the same inputs, so each row shows how they differ. The limits 0,
// 1 and 3 cover the special branches: no cut at all, the ellipsis alone, and the middle cut
// handing over to the end cut.
TEST(TextFitTest, ShortensAtTheEndAndInTheMiddle) {
  struct Case {
    const char* text;
    int max;
    const char* end;
    const char* middle;
  } cases[] = {
      {"abcdefghij", 0, "abcdefghij", "abcdefghij"},
      {"abcdefghij", 10, "abcdefghij", "abcdefghij"},
      {"abcdefghij", 1, "…", "…"},
      {"abcdefghij", 3, "ab…", "ab…"},
      {"abcdefghij", 6, "abcde…", "ab…hij"},
      {"/home/user/case/files/a.pdf", 10, "/home/use…", "/hom…a.pdf"},
      {"中文中文中文", 5, "中文…", "中…文"},  // a wide character never straddles the cut
      {"abcdef", 4, "abc…", "a…ef"},
      {"abc", 3, "abc", "abc"},
      {"abcdefghij", 7, "abcdef…", "abc…hij"},
      {"abcdefghij", 5, "abcd…", "ab…ij"},
      {"法律服务", 5, "法律…", "法…务"},
      // The right part may hold 3 cells; a second wide character would need 4.
      {"法律服务条款", 6, "法律…", "法…款"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactEnd(c.text, c.max), c.end) << c.text << " " << c.max;
    EXPECT_EQ(compactMiddle(c.text, c.max), c.middle) << c.text << " " << c.max;
    // A limit of 0 returns the text whole, so a width check would fail for that row.
    if (c.max > 0) {
      EXPECT_LE(tui::StringWidth(compactEnd(c.text, c.max)), c.max);
      EXPECT_LE(tui::StringWidth(compactMiddle(c.text, c.max)), c.max);
    }
  }
}

TEST(TextFitTest, OneLineAndWords) {
  EXPECT_EQ(oneLineText("  a\n\tb   c \r\n"), "a b c");
  EXPECT_EQ(oneLineText("  a\n\tb  "), "a b");
  // The ideographic space and the no-break space count as white space too, and each becomes one
  // plain space.
  EXPECT_EQ(oneLineText("甲\u3000乙\u00a0丙"), "甲 乙 丙");
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/theme  light", {"/theme", "light"}},
      {"/mcp add \"my server\" 'a b'", {"/mcp", "add", "my server", "a b"}},
      {"/x \"\" ''", {"/x", "", ""}},
      {"/x a\"b c\"d", {"/x", "ab cd"}},
      {"/x \"unclosed rest", {"/x", "unclosed rest"}},
      {"a \"b c\"d 'e' ''", {"a", "b cd", "e", ""}},
      {"x\ty \"it's\" 'say \"hi\"' a\\b", {"x", "y", "it's", "say \"hi\"", "a\\b"}},  // no escape character
      {"a\nb c", {"a\nb", "c"}},  // a line feed belongs to its word
      {"", {}},
  };
  // The line is printed on failure, since the loop gives no other sign of which row broke.
  for (const Case& c : cases) EXPECT_EQ(tokenizeArgs(c.line), c.words) << c.line;
}

TEST(ViewHelpersTest, PartsEdgeCases) {
  // Colour is process-wide state, so it is set here instead of relying on what ran before; the
  // strings expected below contain no escapes.
  setColorEnabled(false);
  EXPECT_EQ(viewMore(0, "files"), "");
  EXPECT_EQ(viewMore(-2, "files"), "");
  EXPECT_EQ(viewMore(3, "files"), "  +3 more files");
  EXPECT_EQ(viewBodyPreview("a\nb\nc", 3), std::make_pair(std::string("a\nb\nc"), 0));
  // The final line break does not start a fourth line: two of three are shown and one is left.
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 2), std::make_pair(std::string("a\nb"), 1));
  // A body of nothing but line breaks gives an empty preview with nothing left over.
  EXPECT_EQ(viewBodyPreview("\n\n\n", 2), std::make_pair(std::string(""), 0));
  // The line break and tab fall in the part that is cut out; ten cells keep 4 of the head and 5 of
  // the tail.
  EXPECT_EQ(viewCompactPath("/srv/cases/\n2026\tmaterials/a.pdf", 10), "/srv…a.pdf");
  EXPECT_EQ(viewCompactText("line one\nline two", 9), "line one…");
  EXPECT_EQ(viewCompactText("abc", 1), "…");
  // Width 0 falls back to 80: the long line becomes 79 cells and the ellipsis, and the short line
  // after it is left as it is.
  EXPECT_EQ(viewProtectLines(std::string(100, 'x') + "\nshort", 0),
            std::string(79, 'x') + "…\nshort");
  // Text wider than its column keeps its own width: two wide characters take 4 cells in a column
  // of 3.
  EXPECT_EQ(viewPadWidth("中文", 3), 4);
  EXPECT_EQ(viewPadWidth("ab", 5), 5);
  EXPECT_EQ(viewHeader("%d skills in %s", 3, "legal"), "3 skills in legal");
  EXPECT_EQ(viewSubhead("x"), "  x");
  EXPECT_EQ(viewHint("x"), "  x");
  // Colour off: panels keep their rule and padding and write no escape.
  EXPECT_EQ(managerContentPanelStyle(4).Render("ab"), "────\n ab ");
  // The footer draws its rule below the text, where the content panel draws it above.
  EXPECT_EQ(managerFooterPanelStyle(4).Render("ab"), " ab \n────");
}

TEST(ViewHelpersTest, ColourComesFromThePalette) {
  setColorEnabled(true);
  configureCLIThemeWithStyle("dark", "graphite");
  // Expected values are built from the active palette and fgSGR, so the test holds with 24-bit or
  // indexed colour and whatever theme the environment forces.
  const std::string accent = fgSGR(activeCLITheme().accent);
  EXPECT_EQ(viewStatus("ok"), accent + "ok\x1b[0m");
  EXPECT_EQ(viewMeta("m"), fgSGR(activeCLITheme().faint) + "m\x1b[0m");
  EXPECT_EQ(managerContentPanelStyle(2).Render("a"), accent + "──\x1b[0m\n a");
  // Turns colour off again, because the setting outlives this test.
  setColorEnabled(false);
}

}  // namespace
}  // namespace vusk::chat
