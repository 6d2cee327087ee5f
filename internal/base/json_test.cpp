#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace vusk::json {
namespace {

// Expected bytes are what the reference encoder (Marshal / MarshalIndent) produces.
TEST(JsonWrite, EscapesLikeReferenceEncoder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", R"("sep\u2028para\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"中文/slash", R"("中文/slash")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(Value(c.in)), c.want) << c.in;
  EXPECT_EQ(Write(Value("<&>"), {.escape_html = false}), R"("<&>")");
}

TEST(JsonWrite, NumbersLikeReferenceEncoder) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value(1.0), "1"},           {Value(3.14), "3.14"},       {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"}, {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},      {Value(-0.5), "-0.5"},       {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(int64_t{-42}), "-42"}, {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.5e-10), "1.5e-10"}, {Value(123456789012.0), "123456789012"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want) << c.in.dump();
}

TEST(JsonWrite, RecordOrderMapOrderAndIndent) {
  Value rec;
  rec["zeta"] = 1;
  rec["alpha"] = Value::array({true, nullptr});
  rec["empty_list"] = Value::array();
  rec["empty_map"] = Value::object();
  EXPECT_EQ(Write(rec), R"({"zeta":1,"alpha":[true,null],"empty_list":[],"empty_map":{}})");

  Map m = {{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}};
  EXPECT_EQ(Write(m), R"({"B":3,"a":2,"b":1,"é":4})");

  EXPECT_EQ(Write(rec, {.indent = "  "}),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n"
            "  \"empty_list\": [],\n  \"empty_map\": {}\n}");
  EXPECT_EQ(Write(Value::array({1}), {.prefix = ">", .indent = "\t", .trailing_newline = true}),
            "[\n>\t1\n>]\n");
  Value with_raw = {{"raw", Raw(R"({"keep":1.50})")}};
  EXPECT_EQ(Write(with_raw), R"({"raw":{"keep":1.50}})");
}

TEST(JsonRead, DecodeStringBodyLikeReferenceDecoder) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u4e2d\u6587)", "中文"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},        // surrogate pair
      {R"(\ud83dx)", "\xef\xbf\xbdx"},                  // lone high surrogate
      {R"(\ude00)", "\xef\xbf\xbd"},                    // lone low surrogate
      {R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},         // high surrogate before a non-low
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStringBody(c.body), c.want) << c.body;
}

TEST(JsonRead, StrictRefusals) {
  struct Case {
    std::string text;
    std::string_view code;
  } cases[] = {
      {R"({"a":1,"a":2})", kDuplicateKeyCode},
      {R"({"outer":{"k":1,"k":1}})", kDuplicateKeyCode},
      {R"({"a":1} {"b":2})", kSyntaxCode},
      {R"({"a":1}x)", kSyntaxCode},
      {R"({"a":)", kSyntaxCode},
      {std::string(100, ' ') + "{}", kTooLargeCode},
  };
  for (const auto& c : cases) {
    auto r = ParseStrict(c.text, 64);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().Has(c.code)) << c.text << " -> " << r.error().Text();
  }
  // Sibling objects may reuse a key; whitespace around the document is fine.
  auto ok = ParseStrict(" [{\"k\":1},{\"k\":2}]\n", 64);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  auto dup_ok = Parse(R"({"a":1,"a":2})", {.allow_duplicate_keys = true});
  ASSERT_TRUE(dup_ok.ok());
  EXPECT_EQ((*dup_ok)["a"], 2);
}

TEST(JsonRead, UnknownFieldsAndOrderKept) {
  auto v = ParseStrict(R"({"b":1,"a":2})", 1024);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Write(*v), R"({"b":1,"a":2})");
  EXPECT_TRUE(CheckKnownKeys(*v, {"a", "b"}, "record").ok());
  auto bad = CheckKnownKeys(*v, {"a"}, "record");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "record: unknown field \"b\"");
  EXPECT_TRUE(bad.error().Has(kUnknownFieldCode));
  EXPECT_FALSE(CheckKnownKeys(Value::array(), {"a"}, "record").ok());
}

}  // namespace
}  // namespace vusk::json
