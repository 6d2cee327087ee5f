#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace vusk {
namespace {

TEST(Format, QuoteMatchesGoQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"中文é", "\"中文é\""},
      {"\xc2\xa0", "\"\\u00a0\""},           // no-break space is not printable
      {"\xe2\x80\x8b", "\"\\u200b\""},       // zero-width space
      {"\xff", "\"\\xff\""},                 // invalid UTF-8 byte
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, FloatMatchesGoV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},          {2.5, "2.5"},        {0.1 + 0.2, "0.30000000000000004"},
      {1e-05, "1e-05"},  {0.0001, "0.0001"},  {1.5e6, "1.5e+06"},
      {100000, "100000"}, {123456789, "1.23456789e+08"}, {-0.27, "-0.27"},
      {1e21, "1e+21"},   {1e100, "1e+100"},   {0.14, "0.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(Format, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2026-12-21T20:26:32.123456789Z");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-21T20:26:32.123456789Z");
  EXPECT_EQ(FormatRFC3339Fixed(*t, 3), "2026-12-21T20:26:32.123Z");
  EXPECT_EQ(FormatRFC3339Nano(*t, 8 * 60), "2026-12-22T04:26:32.123456789+08:00");

  auto whole = ParseRFC3339("2026-12-22T04:26:32+08:00");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(FormatRFC3339Nano(*whole), "2026-12-21T20:26:32Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-01-01T00:00:00.500Z")),
            "2026-01-01T00:00:00.5Z");

  for (const char* bad : {"2026-12-21", "2026-12-21T20:26:32", "2026-13-01T00:00:00Z",
                          "2026-12-21T20:26:32.Z", "2026-12-21T20:26:32Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Format, Utf8Repair) {
  EXPECT_TRUE(IsValidUtf8("中文 ok"));
  EXPECT_FALSE(IsValidUtf8("a\xffz"));
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xe4\xb8"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vusk
