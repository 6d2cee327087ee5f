/*
 * Pins the Markdown renderer's terminal text, byte for byte where the output is short and by
 * properties where the input is large, hostile or random. The fixture fixes theme and background
 * before each test, and tests then switch colour on or off themselves, since the colour setting is
 * shared state that the renderer reads. Exact cases compare whole strings, while the width cases
 * measure lines in terminal cells. A second group scans output for control bytes, feeding it
 * character references, raw escapes and fuzzed documents.
 */
#include "internal/chat/md.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/format.h"
#include "internal/chat/theme.h"
#include "internal/chat/theme_env_test.h"
#include "internal/tui/width.h"
#include "tests/support/temp_dir.h"

namespace vusk::chat {
namespace {

using vusk::testing::EnvOverride;

// The expected strings are put together from these three, so they hold only for the dark graphite
// theme that SetUp selects and with true colour off.
constexpr const char* A = "\x1b[38;5;173m";  // graphite accent, 256 colours
constexpr const char* F = "\x1b[38;5;245m";  // dark faint
constexpr const char* R = "\x1b[0m";

// The member below is constructed with the fixture, before SetUp runs, so the environment is
// already in place when the theme is configured.
class Markdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers the background query with no colour, so that the terminal the tests run in cannot
    // influence them.
    setTerminalBackgroundQuery([] { return std::optional<terminalRGB>(); });
    configureCLIThemeWithStyle("dark", "graphite");
  }
  NeutralThemeEnv env_;
};

// Joins constants and literals into one expected string. The constants are pointers, so the
// compiler cannot merge them with neighbouring literals by itself.
std::string S(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Each row is source, width, colour switch and exact output. Some rows pin less obvious rules: an
// ordered list is numbered from 1 whatever its source says, so "3. x, 4. y" gives 1 and 2, and a
// dollar sign followed by a digit after the closing one leaves "$x$5" as plain text.
TEST_F(Markdown, RendersBlocksToExactBytes) {
  struct Case {
    std::string in;
    int width;
    bool color;
    std::string out;
  } cases[] = {
      {" \n \t\n", 80, true, ""},
      {"a\nb", 80, false, "a b\n"},
      {"a  \nb", 80, false, "a\nb\n"},
      {"3. x\n4. y", 80, false, "1. x\n2. y\n"},
      {"1) x", 80, true, S({A, "1.", R, " x\n"})},
      {"# 标题", 80, false, "标题\n────\n"},
      {"# 标题", 80, true, S({"\x1b[1m", A, "标题", R, R, "\n", A, "────", R, "\n"})},
      {"## Sub", 80, false, "Sub\n"},
      {"## a heading longer than ten", 10, false, "a heading longer than ten\n"},
      {"$5 and $6", 80, false, "$5 and $6\n"},
      {"$ x $", 80, false, "$ x $\n"},
      {"$x$5", 80, false, "$x$5\n"},
      {"$$x^2$$", 80, true, "\x1b[3mx²\x1b[0m\n"},
      // Only a "$" opens a formula: a run that starts elsewhere keeps its first character.
      {"设变量$x$的值为1，则$y=2x$。", 80, false, "设变量x的值为1，则y=2x。\n"},
      {"**注意**：第$n$条规定", 80, true, "\x1b[1m注意\x1b[0m：第\x1b[3mn\x1b[0m条规定\n"},
      {"abc$d", 80, false, "abc$d\n"},
      {"ab cd$ef", 80, false, "ab cd$ef\n"},
      {"Header Bearer$TOKEN ok", 80, false, "Header Bearer$TOKEN ok\n"},
      {"$50 and $60", 80, false, "$50 and $60\n"},
      {"\\(\\alpha\\) 与 $\\beta$", 80, false, "α 与 β\n"},
      {"**重点，**后文", 80, true, "\x1b[1m重点，\x1b[0m 后文\n"},
      {"`**重点，**后文`", 80, false, "**重点，**后文\n"},
      {"```\n**重点，**后文\n```", 80, false, "│ **重点，**后文\n"},
      {"```go\n\tx := 1\n\n```", 80, true, S({F, "│ ", R, A, "\tx := 1", R, "\n", F, "│ ", R, A, R, "\n"})},
      {"<div>\nhidden\n</div>\n\nshown <b>x</b>", 80, false, "shown x\n"},
      {"![alt text](a.png)", 80, false, "alt text\n"},
      {"[docs](guide.md)", 80, false, "docs (guide.md)\n"},
      {"[docs](guide.md)", 80, true, S({"docs", F, " (guide.md)", R, "\n"})},
      {"<https://x.cn/a>", 80, false, "https://x.cn/a\n"},
      {"snake\\_case &amp; co", 80, false, "snake_case & co\n"},
      {"~~gone~~ www.x.com - [ ] box", 80, false, "~~gone~~ www.x.com - [ ] box\n"},
      {"*it* **b**", 80, true, "\x1b[3mit\x1b[0m \x1b[1mb\x1b[0m\n"},
      {"> q1\n>\n> q2", 80, false, "▎ q1\n▎ \n▎ q2\n"},
      {"> q", 80, true, S({F, "▎ ", R, F, "q", R, "\n"})},
      {"---", 10, false, "──────────\n"},
      {"- a\n  - b\n- c", 80, false, "• a\n  • b\n\n• c\n"},
      {"- one two three four", 8, false, "• one\n  two\n  three\n  four\n"},
      {"- ```\n  code\n  ```", 80, false, "• \n  │ code\n"},
      {"para one\n\npara two", 80, false, "para one\n\npara two\n"},
      {"| h1 | h2 |\n|---|--:|", 80, false, "h1 │ h2\n───┼───\n"},
      {"| h1 | h2 |\n|---|---|\n| a | bb |", 80, true,
       S({"\x1b[1mh1\x1b[0m", F, " │ ", R, "\x1b[1mh2\x1b[0m\n", F, "───┼───", R, "\n", "a ", F,
          " │ ", R, "bb\n"})},
      {"x \x1b[2J\x1b]52;c;AA\a y", 80, false, "x ^[[2J^[]52;c;AA^G y\n"},
  };
  // The colour switch outlives a case, so it is set anew for every row instead of relying on the
  // row before.
  for (const auto& c : cases) {
    setColorEnabled(c.color);
    EXPECT_EQ(newMarkdownRenderer(c.width).Render(c.in), c.out) << c.in;
  }
}

// The expected 30 and 6 agree with shares in proportion to the natural widths, rounded down: 37 ×
// 50 / 60 is 30.8 and 37 × 10 / 60 is 6.2. With the three-cell separator the row takes 39 of the
// 40 cells.
TEST_F(Markdown, NarrowsWideTableColumns) {
  setColorEnabled(false);
  // Natural widths 50 and 10 at width 40: 37 columns available, so 30 and 6.
  std::string row = "| " + std::string(50, 'a') + " | " + std::string(10, 'b') + " |\n";
  // The long row serves as the header and there is no body, so the rule is the last line of the
  // output.
  std::string table = row + "|---|---|\n";
  std::string out = newMarkdownRenderer(40).Render(table);
  std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first, std::string(30, 'a') + " │ " + std::string(6, 'b'));
  // Drops the final line feed first; the text after the last one that remains is then the rule.
  std::string rule = out.substr(0, out.rfind('\n'));
  rule = rule.substr(rule.rfind('\n') + 1);
  // Built in a loop because the line character is three bytes in UTF-8, which the repeating string
  // constructor cannot take as one char.
  std::string want_rule;
  for (int i = 0; i < 30; ++i) want_rule += "─";
  want_rule += "─┼─";
  for (int i = 0; i < 6; ++i) want_rule += "─";
  EXPECT_EQ(rule, want_rule);
  // A table that fits keeps its natural widths: one-cell columns stay one cell wide, and the rule
  // is 1 + 3 + 1 = 5 cells.
  std::string body = newMarkdownRenderer(40).Render("|a|b|\n|-|-|\n|c|d|");
  EXPECT_EQ(body, "a │ b\n──┼──\nc │ d\n");
}

// Narrow columns floored at three cells, and cells of wide characters: no row of the table is
// wider than the renderer's width, so the transcript never wraps a row's end onto a line of its own.
TEST_F(Markdown, TableRowsFitTheWidthWhenColumnsAreFloored) {
  setColorEnabled(false);
  // 36 Chinese characters of two cells each make 72 cells, more than the widest renderer below.
  const std::string longCell = "很长的列内容很长的列内容很长的列内容很长的列内容很长的列内容很长的列内容";
  struct Case {
    int width;
    std::string table;
  } cases[] = {
      {59, "| 列 | " + longCell + " |\n|---|---|\n| 甲 | 乙" + longCell + " |\n"},
      {40, "| a | b | " + std::string(80, 'c') + " |\n|-|-|-|\n| 1 | 2 | 3 |\n"},
      {24, "| 当事人 | 诉讼请求 |\n|---|---|\n| 原告 | " + longCell + " |\n"},
  };
  for (const Case& c : cases) {
    const std::string out = newMarkdownRenderer(c.width).Render(c.table);
    for (std::string_view line : tui::SplitLines(out)) {
      // Measured in cells and not in bytes: a Chinese character here takes three bytes but two
      // cells, so a byte count would reject rows that fit.
      EXPECT_LE(tui::StringWidth(line), c.width) << "[" << line << "]\n" << out;
    }
  }
}

// Input that nests deeply, never closes, is very long or is not valid UTF-8 must still give
// non-empty output that ends in a line feed and keeps to the width.
TEST_F(Markdown, HostileInputStaysWithinTheWidth) {
  setColorEnabled(true);
  std::string nested_quotes(200, '>');
  std::string nested_lists;
  // Item i is indented by 2 × i spaces, so each one can nest in the item before, with the last
  // indented by 398.
  for (int i = 0; i < 200; ++i) nested_lists += std::string(i * 2, ' ') + "- item\n";
  std::string emphasis;
  for (int i = 0; i < 200; ++i) emphasis += "*a **b ";
  std::string long_line;
  while (long_line.size() < (1 << 20)) long_line += "长文本 word-with-hyphen ";
  // In the last row the byte 9b and "2J" are separate literals because a hex escape takes every
  // hex digit after it, and the 2 would be swallowed.
  struct Case {
    std::string name, in;
  } cases[] = {
      {"unclosed fence", "```\ncode\nmore"},
      {"nested quotes", nested_quotes + " deep"},
      {"nested lists", nested_lists},
      {"nested emphasis", emphasis},
      {"nested brackets", std::string(5000, '[') + "x" + std::string(5000, ']')},
      {"long line", long_line},
      {"invalid utf-8", "abc\xff\xfe\xe4\xb8 **x\xc3**"},
      {"escapes", "\x1b[31mred\x1b[0m \x9b" "2J"},
  };
  for (const auto& c : cases) {
    std::string out = newMarkdownRenderer(60).Render(c.in);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.back(), '\n') << c.name;
    size_t start = 0;
    // Walks the output line by line; each step takes the text up to the next line feed and starts
    // again just past it.
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string_view line = std::string_view(out).substr(start, end - start);
      // A quote's bar may stand two columns past the width.
      EXPECT_LE(tui::StringWidth(line), 62) << c.name;
      start = end + 1;
    }
    // Only SGR escapes of our own may appear: never a screen clear or an OSC.
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << c.name;
    EXPECT_EQ(out.find("\x1b]"), std::string::npos) << c.name;
  }
}

// Headings, emphasis, code, a link, a formula, a quote, a table and a rule share one document, so
// an escape written by any of them fails the test. The two later checks show that content still
// came out, which an empty result would not satisfy.
TEST_F(Markdown, ColourOffWritesNoEscapes) {
  setColorEnabled(false);
  std::string out = newMarkdownRenderer(40).Render(
      "# T\n\n**b** *i* `c` [l](u) $x^2$\n\n> q\n\n```\ncode\n```\n\n|a|b|\n|-|-|\n|c|d|\n\n---");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("l (u)"), std::string::npos);
  EXPECT_NE(out.find("│ code"), std::string::npos);
}

TEST_F(Markdown, FollowsTheActiveTheme) {
  setColorEnabled(true);
  // The renderer stores only its width, so a style changed after SetUp has to be picked up while
  // rendering.
  setCLIThemeStyle("ember");
  EXPECT_EQ(newMarkdownRenderer(80).Render("`c`"), "\x1b[38;5;209mc\x1b[0m\n");
  // The same accent is now expected as a 24-bit sequence instead of a palette index.
  setTrueColor(true);
  EXPECT_EQ(newMarkdownRenderer(80).Render("`c`"), "\x1b[38;2;240;109;56mc\x1b[0m\n");
  // Put back because the other tests expect 256-colour codes.
  setTrueColor(false);
}

}  // namespace
}  // namespace vusk::chat

namespace vusk::chat {
namespace {

// Where the output is unsafe for a terminal: a control byte other than tab and line feed, DEL,
// a C1 control, or an escape that is not one of the renderer's own colour sequences. Empty when
// the output is safe.
std::string UnsafeAt(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      size_t j = i + 1;
      bool sgr = j < out.size() && out[j] == '[';
      // Steps over the parameters, digits and semicolons, and stops at the final byte. For
      // "[38;5;173m" that is the m, which is accepted; for "[2J" it is the J, which falls through
      // to the report.
      for (++j; sgr && j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';'); ++j) {
      }
      if (sgr && j < out.size() && out[j] == 'm') {
        // Moves to the final m; the loop's own increment then goes on with the byte after the
        // sequence.
        i = j;
        continue;
      }
    } else if ((c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n') {
      // The code points U+0080 to U+009F are written in UTF-8 as c2 followed by 80 to 9f, so c2
      // passes only when the next byte is above 9f. For example c2 9b is reported, while c2 a0, a
      // no-break space, is not.
      if (c != 0xc2 || i + 1 >= out.size() || static_cast<unsigned char>(out[i + 1]) > 0x9f) continue;
    }
    // Shows up to 20 bytes before the offending one and 60 in total; near the start the excerpt
    // begins at 0, which keeps the subtraction from wrapping.
    return "byte " + std::to_string(c) + " at " + std::to_string(i) + " in " + Quote(out.substr(i > 20 ? i - 20 : 0, 60));
  }
  return "";
}

// A reference such as &#27; is harmless ASCII in the source and becomes a control character only
// when decoded, so neutralising the raw input alone would not catch it.
TEST_F(Markdown, DecodedReferencesNeverReachTheTerminal) {
  struct Case {
    const char* name;
    const char* in;
  } cases[] = {
      {"text", "Hello &#27;[2J&#27;]0;PWNED&#7; and &#x1b;[31mred"},
      {"carriage return", "line&#13;OVERWRITE"},
      {"backspaces", "&#8;&#8;&#8;bs"},
      {"8-bit CSI", "&#155;2J &#x85; &#127;"},
      {"link target", "[click](&#27;[5mblink&#27;)"},
      {"heading", "# T&#27;]0;x&#7;"},
      {"table cell", "|a|b|\n|-|-|\n|&#27;[2J|&#x9b;|"},
      {"math", "$x^{\x1b[2J}$ and $$\\text{\x07}$$"},
      {"fenced code", "```\n\x1b]0;t\x07\r\x08\n```"},
  };
  for (bool color : {false, true}) {
    setColorEnabled(color);
    for (const Case& c : cases) {
      std::string out = newMarkdownRenderer(60).Render(c.in);
      EXPECT_EQ(UnsafeAt(out), "") << c.name << " colour " << color;
    }
  }
  setColorEnabled(false);
  // The scan above would also pass if controls were dropped. This pins that they are shown in
  // caret form, ESC as ^[ and BEL as ^G, in a link target as well as in text.
  EXPECT_EQ(newMarkdownRenderer(60).Render("a&#27;b [x](&#7;)"), "a^[b x (^G)\n");
}

TEST_F(Markdown, CarriageReturnLineEndsRenderAsLineFeeds) {
  setColorEnabled(false);
  std::string lf = "# Title\n\nA paragraph\nwith CRLF.\n\n- item one\n- item two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  std::string crlf, cr;
  for (char c : lf) {
    // Builds the same document twice more, once with CR LF and once with a lone CR at each line
    // end, so that the LF rendering can serve as the expected result for both.
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  const std::string want = newMarkdownRenderer(60).Render(lf);
  EXPECT_EQ(newMarkdownRenderer(60).Render(crlf), want);
  EXPECT_EQ(newMarkdownRenderer(60).Render(cr), want);
  EXPECT_EQ(want.find("^M"), std::string::npos);
}

// Formulas nested past any sensible depth, and lines full of prices, render (as text) instead
// of exhausting the stack.
TEST_F(Markdown, DeepFormulasAndDollarLinesRender) {
  setColorEnabled(false);
  std::string frac = "$", sqrt = "$", sup = "$x";
  // Each pass opens one brace in each formula, and the 20000 closing braces added afterwards match
  // them, so the input is well formed and only its depth is unusual.
  for (int i = 0; i < 20000; ++i) {
    frac += "\\frac{1}{";
    sqrt += "\\sqrt{";
    sup += "^{x";
  }
  frac += "2" + std::string(20000, '}') + "$";
  sqrt += "2" + std::string(20000, '}') + "$";
  sup += std::string(20000, '}') + "$";
  for (const std::string* in : {&frac, &sqrt, &sup}) {
    std::string out = newMarkdownRenderer(80).Render(*in);
    // Asks only for some output, since what matters at this depth is that Render returns.
    EXPECT_FALSE(out.empty());
  }
  // At an ordinary depth the formula is still converted, and the inner fraction gets brackets so
  // that 1/2 over 3 does not read as 1/2/3.
  std::string shallow = newMarkdownRenderer(80).Render("$\\frac{\\frac{1}{2}}{3}$");
  EXPECT_EQ(shallow, "(1/2)/3\n");
  // In a table cell too (the cell once refused the formula's node, which was lost).
  EXPECT_EQ(newMarkdownRenderer(80).Render("|a|b|\n|-|-|\n|$x^2$|$\\alpha$|"), "a  │ b\n───┼──\nx² │ α\n");
  std::string prices;
  // Puts 2000 dollar signs in one paragraph, each a possible formula start with many later ones to
  // try as its end.
  for (int i = 0; i < 2000; ++i) prices += "The fee is $100 per hour and the cap is 5% of the total value. ";
  std::string out = newMarkdownRenderer(80).Render(prices);
  EXPECT_NE(out.find("The fee is $100 per hour"), std::string::npos);
}

// Random documents made of the pieces that decode into controls, with colour on and off.
TEST_F(Markdown, FuzzedDocumentsStaySafe) {
  const std::vector<std::string> atoms = {
      "&#27;", "&#x1b;[31m", "&#7;", "&#13;", "&#8;", "&#155;", "&#x9b;", "&#127;", "&#x85;",
      "&#0;", "&amp;", "&#x202e;", "&#12288;", "\r\n", "\r", "\n", "\n\n", "\t", " ", "word",
      "中文", "🇨🇳", "[a](&#27;x)", "<http://x&#27;y>", "`&#27;`", "```\n&#27;\x1b[2J\n```\n",
      "$x^{&#27;}$", "$$\\frac{a}{\\sqrt{b}}$$", "$5 and $6", "**", "*", "_", "# ", "- ", "1. ",
      "> ", "| a | b |\n|-|-|\n| &#7; | c |\n", "\x1b]0;t\x07", "\x9b", "\xc2\x9b", "\x7f",
      "\x00", "![i](&#7; \"&#27;\")", "<b>&#27;</b>", "\\(", "\\)", "\\[x\\]", "\\",
      "&#x1F1E8;", "&#xD800;", "&#1114112;", "&#65535;"};
  // The seed is fixed, so a failing document number leads to the same document when the test is
  // run again with the same standard library.
  std::mt19937 rng(20261227);
  std::uniform_int_distribution<size_t> pick(0, atoms.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int doc = 0; doc < 20000; ++doc) {
    std::string in;
    for (int n = length(rng); n > 0; --n) in += atoms[pick(rng)];
    // Colour alternates by 2 and width by 3, so the four combinations come round every six
    // documents: 0 has colour at width 20, 1 none at 60, 2 colour at 60, 3 none at 20.
    setColorEnabled(doc % 2 == 0);
    std::string out = newMarkdownRenderer(doc % 3 == 0 ? 20 : 60).Render(in);
    std::string bad = UnsafeAt(out);
    ASSERT_EQ(bad, "") << "document " << doc << ": " << Quote(in);
  }
}

}  // namespace
}  // namespace vusk::chat
