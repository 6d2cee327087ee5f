#include "internal/tui/width.h"

#include <gtest/gtest.h>

namespace vusk::tui {
namespace {

TEST(Width, CountsCellsByGraphemeAndSkipsEscapes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"标题", 4},
      {"\x1b[1m\x1b[38;2;1;2;3m粗体\x1b[0m", 4},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"e\xcc\x81", 1},                  // e + combining acute
      {"\xf0\x9f\x98\x80", 2},          // 😀
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // thumbs up + skin tone: one cluster
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},  // heart + emoji presentation selector
      {"\xff\xfe", 2},                  // invalid bytes count as replacement characters
      {"a\tb", 2},
      {"\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3", 2},  // 🇨🇳: a regional-indicator pair, one flag
      {"\xf0\x9f\x87\xba\xf0\x9f\x87\xb8\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3", 4},  // two flags
      {"\xf0\x9f\x87\xa6", 2},  // a lone indicator is drawn two cells wide as well
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
}

TEST(Width, SanitizeNeutralisesEscapesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文\n\tok", "plain 中文\n\tok"},
      {"\x1b[2J\x1b]52;c;AAAA\a", "^[[2J^[]52;c;AAAA^G"},
      {"del\x7f", "del^?"},
      {"\xc2\x9b" "31m", "\xef\xbf\xbd" "31m"},  // C1 CSI
      {"bad\xe4\xb8", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"report\u202Efdp.exe", "report\\u202efdp.exe"},
      {"\u202A\u202D\u2066x\u2069", "\\u202a\\u202d\\u2066x\\u2069"},
      {"\u2029\u200F\u2065\u206A", "\u2029\u200F\u2065\u206A"},  // neighbours stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.out);
    EXPECT_EQ(Sanitize(c.in).find('\x1b'), std::string::npos);
  }
}

TEST(Width, TruncateCutsAtGraphemeBoundaries) {
  struct Case {
    std::string in;
    int width;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"中文字", 3, "中"},
      {"中文字", 4, "中文"},
      {"ab\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "c", 3, "ab"},
      {"\x1b[1mabc\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
      {"abc", 10, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateWidth(c.in, c.width), c.out) << c.in;
}

TEST(Width, WrapBreaksAtSpacesAndHyphensAndSplitsLongWords) {
  struct Case {
    std::string in;
    int limit;
    std::string out;
  } cases[] = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"well-known words", 6, "well-\nknown\nwords"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"中文中文中文", 5, "中文\n中文\n中文"},
      {"a\n\nb", 5, "a\n\nb"},
      {"\x1b[1mbold\x1b[0m text", 4, "\x1b[1mbold\x1b[0m\ntext"},
      {"x", 0, "x"},
      // A tab is the spaces to the next stop of eight, measured before the line is broken.
      {"tab\there and\tthere in", 20, "tab     here and\nthere in"},
      {"a\tb\n\tc", 20, "a       b\n        c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, c.limit), c.out) << c.in;
}

TEST(Width, WrapKeepsEveryLineWithinTheLimit) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += i % 7 ? "词语 " : "averyveryverylongword-with-hyphens ";
  std::string wrapped = Wrap(text, 13);
  size_t start = 0;
  while (start <= wrapped.size()) {
    size_t end = wrapped.find('\n', start);
    if (end == std::string::npos) end = wrapped.size();
    EXPECT_LE(StringWidth(std::string_view(wrapped).substr(start, end - start)), 13);
    start = end + 1;
  }
}

}  // namespace
}  // namespace vusk::tui
