/*
 * Exercises the raw JSON functions through their public interface, mostly with tables of input and
 * expected text. The tests share no state. Scanner errors are checked through Compact, which
 * validates before it writes.
 */
#include "internal/base/json_raw.h"

#include <string>

#include <gtest/gtest.h>

namespace vusk::json {
namespace {

// Each input is compacted with and without markup escaping. Number spellings such as 1.0, 1e2 and
// -0 must survive, as must existing escapes; only raw markup and U+2028 change in the second form.
TEST(RawJson, CompactKeepsSpellingAndEscapesMarkup) {
  struct Case {
    std::string in;
    std::string plain;
    std::string html;
  } cases[] = {
      {" { \"a\" : [ 1.0 , 1e2, -0 ] ,\n \"b\":{ } } ", "{\"a\":[1.0,1e2,-0],\"b\":{}}",
       "{\"a\":[1.0,1e2,-0],\"b\":{}}"},
      {"\"<a> & \\\"q\\\" \xe2\x80\xa8\"", "\"<a> & \\\"q\\\" \xe2\x80\xa8\"",
       "\"\\u003ca\\u003e \\u0026 \\\"q\\\" \\u2028\""},
      {"\"\\u00e9 \\\\ /\"", "\"\\u00e9 \\\\ /\"", "\"\\u00e9 \\\\ /\""},
  };
  for (const auto& c : cases) {
    auto plain = Compact(c.in, false);
    ASSERT_TRUE(plain.ok()) << c.in << ": " << plain.error().Text();
    EXPECT_EQ(*plain, c.plain);
    EXPECT_EQ(*Compact(c.in, true), c.html);
  }
}

// Pins the exact error texts, including which byte is blamed: "01" is faulted at the '1' after a
// complete 0, and "1." at the end of input.
TEST(RawJson, InvalidTextIsRefused) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"1.", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {std::string(10001, '['), "exceeded max depth"},
      {"[\xff]", "invalid character '\u00ff' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto got = Compact(c.in, false);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

// Starting at depth 1 with two spaces, members get four spaces and the final brace two, while the
// first line gets none. The string "x,{:}" shows that punctuation inside strings triggers no
// layout.
TEST(RawJson, IndentKeepsEmptyContainersCompact) {
  std::string out;
  AppendIndented(out, "{\"a\":[],\"b\":{\"c\":[1,{}]},\"s\":\"x,{:}\"}", "", "  ", 1);
  EXPECT_EQ(out,
            "{\n"
            "    \"a\": [],\n"
            "    \"b\": {\n"
            "      \"c\": [\n"
            "        1,\n"
            "        {}\n"
            "      ]\n"
            "    },\n"
            "    \"s\": \"x,{:}\"\n"
            "  }");
}

TEST(RawJson, EqualityIgnoresOnlyWhiteSpace) {
  EXPECT_TRUE(EqualJSON("{\"a\": 1,\n \"b\": 2}", "{\"a\":1,\"b\":2}"));
  EXPECT_FALSE(EqualJSON("{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}"));
  EXPECT_FALSE(EqualJSON("1", "1.0"));
  // Identical texts still compare unequal here, because Compact fails on them.
  EXPECT_FALSE(EqualJSON("{bad", "{bad"));
}

TEST(RawJson, DecodeStringHandlesEscapesAndBrokenText) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\\n\\u00e9\\ud83d\\ude00\"", "a\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\\ud800x\"", "\xef\xbf\xbdx"},
      {"\"\xff\"", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto got = DecodeString(c.in, pos);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
    // The offset must end just past the closing quote, whatever the decoded length.
    EXPECT_EQ(pos, c.in.size());
  }
}

}  // namespace
}  // namespace vusk::json
