/*
 * Checks the three text predicates and the neutralizer against tables of literal strings, then
 * caps one very long text. Each row prints its text on failure.
 */
#include "internal/base/display_text.h"

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(DisplayText, TellsHiddenAndReorderingTextApart) {
  struct Case {
    std::string text;
    // The three answers are independent: a lone isolate is both invisible and bidirectional, and
    // the C1 next line is invisible yet breaks a line.
    bool invisible, bidi, breaking;
  } cases[] = {
      {"张三诉李四", false, false, false},
      {"", true, false, false},
      {"   ", true, false, false},
      {"\u200b", true, false, false},             // zero-width space, a format character
      {"\u200b\u2060\ufeff", true, false, false},  // joiners and the byte-order mark
      {"\u3000", true, false, false},             // ideographic space
      {"\u202etxt.exe", false, true, false},      // right-to-left override
      {"\u2067", true, true, false},              // an isolate alone
      {"案件\u2028换行", false, false, true},     // line separator
      {"a\x1b[2Jb", false, false, true},
      {"\xc2\x85", true, false, true},            // C1 next line
      {"\xff\xfe", true, false, false},           // invalid UTF-8 shows nothing
      {"-rf", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlyInvisibleRunes(c.text), c.invisible) << c.text;
    EXPECT_EQ(HasBidiControl(c.text), c.bidi) << c.text;
    EXPECT_EQ(HasLineBreakingControl(c.text), c.breaking) << c.text;
  }
}

TEST(DisplayText, NeutralizedTextIsPlainTrimmedAndCapped) {
  // In "a\x1b[2Jb\x07" both controls become spaces and the last is trimmed, giving "a [2Jb". A hex
  // escape runs on while hex digits follow, so the character after one must not be a hex digit.
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"  起诉状草稿 ", 200, "起诉状草稿"},
      {"\u202e反转文字abc", 200, "反转文字abc"},
      {"a\x1b[2Jb\x07", 200, "a [2Jb"},
      {"第一行\n第二行\u2029第三行", 200, "第一行 第二行 第三行"},
      {"bad\xffutf8", 200, "bad\ufffdutf8"},
      {"案案案案", 4, "案案案案"},
      {"案案案案案", 4, "案案案…"},
      {"\u202e\u200f", 200, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutralizeDisplayText(c.text, c.max), c.want) << c.text;
  std::string huge;
  for (int i = 0; i < 720000; ++i) huge += "案";
  const std::string capped = NeutralizeDisplayText(huge, 200);
  // Counts bytes, not code points: 199 characters of three bytes each plus the three-byte "…" make
  // 600.
  EXPECT_EQ(capped.size(), 199 * 3 + 3);
}

}  // namespace
}  // namespace vusk
