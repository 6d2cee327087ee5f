#include "internal/base/format.h"

#include <gtest/gtest.h>

#include "internal/base/utf8_blocks.h"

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

  for (const char* bad : {"2026-12-21", "2026-12-21T20:26:32", "2026-12-21T20:26:32.Z",
                          "2026-12-21T20:26:32Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Format, RFC3339RefusesWhatTheReferenceRefuses) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"2023-02-30T10:00:00Z", "day out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},  // not a leap year
      {"2023-04-31T10:00:00Z", "day out of range"},
      {"2023-00-10T10:00:00Z", "month out of range"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2023-01-00T10:00:00Z", "day out of range"},
      {"2023-01-01T24:00:00Z", "hour out of range"},
      {"2023-01-01T10:60:00Z", "minute out of range"},
      {"2023-12-31T23:59:60Z", "second out of range"},
      {"2023-01-01T10:00:00+24:00", "time zone offset out of range"},
      {"2023-01-01T10:00:00+01:60", "time zone offset out of range"},
      {"9999-12-31T23:59:59Z", "year outside what can be stored"},
      {"1500-01-01T00:00:00Z", "year outside what can be stored"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in << " -> " << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().Text(), std::string("parse time \"") + c.in + "\": " + c.why);
  }
  for (const char* ok : {"2024-02-29T10:00:00Z", "2000-02-29T00:00:00Z", "2262-01-01T00:00:00Z",
                         "1700-03-01T00:00:00-05:00"}) {
    auto t = ParseRFC3339(ok);
    ASSERT_TRUE(t.ok()) << ok << ": " << t.error().Text();
  }
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("1700-03-01T00:00:00-05:00")), "1700-03-01T05:00:00Z");
  // The zero time, in any spelling of that instant, and back.
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T08:00:00+08:00"}) {
    auto t = ParseRFC3339(zero);
    ASSERT_TRUE(t.ok()) << zero;
    EXPECT_EQ(*t, kZeroTime) << zero;
  }
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Fixed(kZeroTime, 3), "0001-01-01T00:00:00.000Z");
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:01Z").ok());
}

// Stored times hold any year of four digits, as the reference's time type does, and write
// back as they were read: nanoseconds and the offset kept.
TEST(Format, TimestampsHoldEveryYearAndWriteBackAsRead) {
  const char* round_trips[] = {
      "0001-01-01T00:00:00Z",           "0001-01-01T08:00:00+08:00",
      "0000-03-01T00:00:00Z",           "0001-12-31T23:59:59.000000001Z",
      "1600-02-29T12:00:00-05:30",      "1677-09-21T00:12:43Z",
      "1969-12-31T23:59:59.5Z",         "2026-12-27T08:00:00.12+08:00",
      "2262-04-12T00:00:00Z",           "9999-12-31T23:59:59.999999999Z",
      "9999-12-31T23:59:59-01:00",
  };
  for (const char* text : round_trips) {
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().Text();
    EXPECT_EQ(FormatTimestamp(*t), text);
  }
  // "+00:00" is UTC and writes back as "Z", as in the reference.
  EXPECT_EQ(FormatTimestamp(*ParseTimestamp("2026-01-01T00:00:00+00:00")), "2026-01-01T00:00:00Z");
  // Instants compare, whatever their offsets.
  auto at = [](const char* text) { return *ParseTimestamp(text); };
  EXPECT_EQ(at("2026-12-27T08:00:00+08:00"), at("2026-12-27T00:00:00Z"));
  EXPECT_LT(at("9999-12-31T23:59:59Z"), at("9999-12-31T23:59:59-01:00"));
  EXPECT_LT(at("0001-01-01T00:00:00Z"), at("0001-01-01T00:00:00.000000001Z"));
  EXPECT_GT(at("1969-12-31T23:59:59.5Z"), at("1969-12-31T23:59:59Z"));
  EXPECT_TRUE(at("0001-01-01T08:00:00+08:00").IsZero());
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatTimestamp(Timestamp{}), "0001-01-01T00:00:00Z");
  // The clock's value, where a time of a stored file meets one.
  EXPECT_EQ(at("0001-01-01T00:00:00Z").ToSystem(), kZeroTime);
  EXPECT_EQ(Timestamp::FromSystem(kZeroTime, 8 * 60), Timestamp{});
  EXPECT_EQ(at("9999-12-31T23:59:59Z").ToSystem(), SystemTime::max());
  EXPECT_GT(at("1500-01-01T00:00:00Z").ToSystem(), kZeroTime);
  const SystemTime now = *ParseRFC3339("2026-12-27T03:04:05.123456789Z");
  EXPECT_EQ(Timestamp::FromSystem(now).ToSystem(), now);
  EXPECT_EQ(FormatTimestamp(Timestamp::FromSystem(now, 8 * 60)), "2026-12-27T11:04:05.123456789+08:00");
  // The reference's refusals stay.
  for (const char* bad : {"9999-02-29T00:00:00Z", "10000-01-01T00:00:00Z", "0001-01-01T24:00:00Z",
                          "2026-01-01T00:00:00+24:00", "2026-01-01 00:00:00Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
}

TEST(Format, Utf8Repair) {
  EXPECT_TRUE(IsValidUtf8("中文 ok"));
  EXPECT_FALSE(IsValidUtf8("a\xffz"));
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xe4\xb8"), "\xef\xbf\xbd\xef\xbf\xbd");
}

// The fast sequence check and count agree with the full decoder on every string of four bytes drawn from
// the boundaries of the encoding (overlongs, surrogates, the last code point, cut sequences),
// alone, behind eight ASCII bytes (the word-at-a-time path) and across the edges of the blocks
// that the block checkers read.
TEST(Format, FastUtf8CheckAgreesWithTheDecoder) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
  const auto decoded_valid = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      auto [rune, n] = DecodeRune(s, i);
      if (rune < 0) return false;
      i += static_cast<size_t>(n);
    }
    return true;
  };
  const auto decoded_count = [](std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) i += static_cast<size_t>(DecodeRune(s, i).second);
    return count;
  };
  size_t mismatches = 0;
  const auto checkers = utf8blocks::Checkers();
  // The four bytes also go inside longer texts, across the edges of the 16- and 32-byte blocks
  // the block checkers read at once, behind ASCII and behind Chinese text: each a text with a
  // hole of four bytes at `at`.
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD";
  struct Holed {
    std::string text;
    size_t at;
  };
  std::vector<Holed> longer;
  for (size_t before : {13, 14, 15, 16, 29, 30}) {
    longer.push_back({std::string(before, 'a') + "...." + std::string(before < 29 ? 32 - before : 30, 'z'), before});
  }
  longer.push_back({cjk + "...." + "\xE6\x96\x87" + std::string(13, 'z'), cjk.size()});
  longer.push_back({std::string(29, 'a') + "....", 29});
  std::string four(4, '\0');
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          four = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          for (const std::string& s : {four, "abcdefgh" + four, four.substr(0, 2)}) {
            const bool want = decoded_valid(s);
            if (IsValidUtf8(s) != want || (ValidUtf8SequenceLength(s, 0) != 0) != (DecodeRune(s, 0).first >= 0) ||
                RuneCount(s) != decoded_count(s)) {
              if (++mismatches < 5) ADD_FAILURE() << "disagree on " << Quote(s);
            }
          }
          // Around the hole the text is whole characters: it is valid exactly when the four are.
          const bool want = decoded_valid(four);
          for (Holed& h : longer) {
            h.text.replace(h.at, 4, four);
            const std::string_view text = h.text;
            if (IsValidUtf8(text) != want) {
              if (++mismatches < 5) ADD_FAILURE() << "disagree on " << Quote(h.text);
            }
            // Each block checker: its prefix is valid and ends where a character ends.
            for (auto check : checkers) {
              const size_t p = check(text);
              const bool whole = p <= text.size() && decoded_valid(text.substr(0, p));
              if (!whole || (p > 0 && decoded_valid(text.substr(p)) != want)) {
                if (++mismatches < 5) ADD_FAILURE() << "a block checker is wrong on " << Quote(h.text);
              }
            }
          }
        }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vusk
