// The chat screen's text routines where their edges matter: the stable prefix of a streamed
// answer, the short token counts and the chunks printed into the native scrollback.
#include <gtest/gtest.h>

#include "internal/cli/chat_tui.h"

namespace vusk::cli {
namespace {

// The prefix leaves out the blank line it ends at. A line of spaces counts as blank, and so does
// the empty rest after a final line break. Inside an open fence blank lines do not count, so the
// cut stays at "a" until the fence closes.
TEST(FlushableMarkdownPrefix, EndsBeforeTheLastBlankLineOutsideAFence) {
  struct Case {
    std::string buffer, prefix;
  } cases[] = {
      {"one paragraph", ""},
      {"first\n\nsecond", "first"},
      {"first\n\nsecond\n", "first\n\nsecond"},
      {"a\n\n```\ncode\n\nmore\n", "a"},
      {"a\n\n```\ncode\n\n```\n", "a\n\n```\ncode\n\n```"},
      {"a\n\n````\nx\n\ny", "a"},
      {"\nlead", ""},
      {"a\n   \nb", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(flushableMarkdownPrefix(c.buffer), c.prefix) << c.buffer;
}

// One boundary object is fed the growing buffer, so its kept state must match a fresh scan at each
// byte, including moments when a fence marker has only partly arrived.
TEST(FlushableMarkdownPrefix, FedDeltaByDeltaAgreesWithTheWholeBuffer) {
  const std::string answer = "Intro line\n\n```cpp\nint x;\n\nint y;\n```\n\nDone.\n\n- item\n";
  markdownBoundary b;
  std::string buffer;
  for (char c : answer) {
    buffer += c;
    EXPECT_EQ(buffer.substr(0, b.feed(buffer)), flushableMarkdownPrefix(buffer)) << buffer;
  }
}

// 999949 is 999.949 thousand and shows as 999.9K; one more would round to 1000.0K, so the unit
// changes at 999950.
TEST(ShortTokens, SwitchesUnitsWithoutShowingAThousandK) {
  EXPECT_EQ(shortTokens(999), "999");
  EXPECT_EQ(shortTokens(1000), "1.0K");
  EXPECT_EQ(shortTokens(999949), "999.9K");
  EXPECT_EQ(shortTokens(999950), "1.0M");
}

TEST(ChunkLines, GroupsOfAtMostNLines) {
  EXPECT_EQ(chunkLines("a\nb", 5), (std::vector<std::string>{"a\nb"}));
  EXPECT_EQ(chunkLines("a\nb\nc", 2), (std::vector<std::string>{"a\nb", "c"}));
  // A limit of 0 behaves like 1: each line becomes its own chunk.
  EXPECT_EQ(chunkLines("a\nb", 0), (std::vector<std::string>{"a", "b"}));
}

TEST(FuzzyFilterSlash, PrefixMatchesFirstThenSubsequencesIgnoringCase) {
  const std::vector<compItem> items = {{"/tree", "", ""}, {"/Resume", "", ""}, {"/clear", "", ""}, {"/审查", "", ""}, {"/rename", "", ""}};
  auto labels = [](const std::vector<compItem>& v) {
    std::vector<std::string> out;
    for (const auto& it : v) out.push_back(it.label);
    return out;
  };
  // "/tree" matches because "/", "r" and "e" appear in that order; "/clear" has no "e" after its
  // "r". Prefix matches keep their input order.
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "/re")), (std::vector<std::string>{"/Resume", "/rename", "/tree"}));
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "")), labels(items));
  EXPECT_EQ(labels(fuzzyFilterSlash(items, "/查")), (std::vector<std::string>{"/审查"}));
  EXPECT_TRUE(fuzzyFilterSlash(items, "/zz").empty());
}

// The count is the line breaks plus one, so four breaks give 5; empty text is the exception with
// 0.
TEST(PastedLineCount, CountsATrailingBreakAsAnotherLine) {
  EXPECT_EQ(pastedLineCount(""), 0);
  EXPECT_EQ(pastedLineCount("one"), 1);
  EXPECT_EQ(pastedLineCount("a\nb\nc\nd\n"), 5);
}

}  // namespace
}  // namespace vusk::cli
