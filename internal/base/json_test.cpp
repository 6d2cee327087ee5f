#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/json_quote.h"
#include "internal/base/json_raw.h"

namespace vusk::json {
namespace {

// The written text, or the error's text marked so that it never equals an expected document.
template <typename J>
std::string W(const J& v, const WriteOptions& o = {}) {
  auto out = Write(v, o);
  return out.ok() ? *out : "<error: " + out.error().Text() + ">";
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Value NestedValue(size_t depth) {
  Value v = Value::array();
  for (size_t i = 1; i < depth; ++i) v = Value::array({std::move(v)});
  return v;
}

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
      // Well-formed characters of two, three and four bytes go out as they are; the forms that
      // only look like them (overlong, surrogate, cut off, stray continuation) are replaced.
      {"é€𝄞合\xc2\xa0", "\"é€𝄞合\xc2\xa0\""},
      {"\xe0\x9f\xbf|\xc1\xbf|\xed\xa0\x80", R"("\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
      {"合\xe5\x90", R"("合\ufffd\ufffd")"},
      {"\x80合\xe5", R"("\ufffd合\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa7", "\"\\u2028\xe2\x80\xa7\""},
      {"条<款>&\"\\", R"("条\u003c款\u003e\u0026\"\\")"},
      // Runs of three-byte characters: what ends a run is still found inside it.
      {"合同合同\xe2\x80\xa8条款\xe2\x80\xa9。", R"("合同合同\u2028条款\u2029。")"},
      {"合同\xed\xa0\x80条\xe0\x9f\xbf款\xed\x9f\xbf\xe0\xa0\x80", "\"合同\\ufffd\\ufffd\\ufffd条\\ufffd\\ufffd\\ufffd款\xed\x9f\xbf\xe0\xa0\x80\""},
      {"合同\xe5\x90<合\xe5", R"("合同\ufffd\ufffd\u003c合\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(W(Value(c.in)), c.want) << c.in;
  EXPECT_EQ(W(Value("<&>"), {.escape_html = false}), R"("<&>")");
}

// Long plain runs are scanned several bytes at a time: a byte that needs an escape is found
// at every offset of such a run, with or without the HTML escapes.
TEST(JsonWrite, EscapesFoundAtEveryOffsetOfALongPlainRun) {
  struct Case {
    std::string byte, escaped, plain;  // plain: its form without the HTML escapes
  } cases[] = {
      {"\"", R"(\")", R"(\")"},      {"\\", R"(\\)", R"(\\)"},       {"\n", R"(\n)", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)", R"(\u0000)"}, {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"<", R"(\u003c)", "<"},         {">", R"(\u003e)", ">"},             {"&", R"(\u0026)", "&"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"}, {"合", "合", "合"},               {"\x7f", "\x7f", "\x7f"},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 24; ++at) {
      const std::string left(at, 'a'), right(23 - at, 'b');
      EXPECT_EQ(W(Value(left + c.byte + right)), "\"" + left + c.escaped + right + "\"") << at << " " << c.escaped;
      EXPECT_EQ(W(Value(left + c.byte + right), {.escape_html = false}), "\"" + left + c.plain + right + "\"")
          << at << " " << c.plain;
    }
  }
}

// A body sized by counting is sent as written: the count must agree with the written literal
// for every byte and pair of bytes (escapes, cut-off and stray UTF-8 sequences) in both modes.
TEST(JsonWrite, CountedLengthIsTheWrittenLength) {
  std::vector<std::string> texts = {"", "纯文本 plain", "条<款>&\"\\\n\xe2\x80\xa8\xff\xed\xa0\x80𝄞合\xe5\x90"};
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Valid text is counted sixteen bytes a step: each ASCII byte, the line separators and other
  // characters led by E2, at every offset of a longer text of Chinese and ASCII.
  std::vector<std::string> pieces = {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\x9c", "\xe2\x80", "合", "𝄞"};
  for (int c = 0; c < 128; ++c) pieces.push_back(std::string(1, static_cast<char>(c)));
  for (const std::string& piece : pieces) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string around = "条款 terms 违约金 damages 合同 contract 判例 cases";
      texts.push_back(around.substr(0, at) + piece + around.substr(at));
    }
  }
  for (const std::string& text : texts) {
    for (bool html : {true, false}) {
      const std::string want = QuoteString(text, html);
      ASSERT_EQ(QuotedSize(text, html), want.size()) << text;
      std::string out = "x";
      AppendQuoted(out, text, html);
      ASSERT_EQ(out, "x" + want);
    }
  }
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
  for (const auto& c : cases) EXPECT_EQ(W(c.in), c.want) << c.in.dump();
  for (double odd : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(FormatNumber(odd), "null");
}

TEST(JsonWrite, RecordOrderMapOrderAndIndent) {
  Value rec;
  rec["zeta"] = 1;
  rec["alpha"] = Value::array({true, nullptr});
  rec["empty_list"] = Value::array();
  rec["empty_map"] = Value::object();
  EXPECT_EQ(W(rec), R"({"zeta":1,"alpha":[true,null],"empty_list":[],"empty_map":{}})");

  Map m = {{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}};
  EXPECT_EQ(W(m), R"({"B":3,"a":2,"b":1,"é":4})");

  EXPECT_EQ(W(rec, {.indent = "  "}),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n"
            "  \"empty_list\": [],\n  \"empty_map\": {}\n}");
  EXPECT_EQ(W(Value::array({1}), {.prefix = ">", .indent = "\t", .trailing_newline = true}),
            "[\n>\t1\n>]\n");
  Value with_raw = {{"raw", Raw(R"({"keep":1.50})")}};
  EXPECT_EQ(W(with_raw), R"({"raw":{"keep":1.50}})");
}

TEST(JsonWrite, RawIsCompactedEscapedAndIndentedWithTheDocument) {
  Value doc = {{"a", Raw(R"( {"x": [1, 2.50], "h":"<b>", "e":{ }} )")}};
  EXPECT_EQ(W(doc), R"({"a":{"x":[1,2.50],"h":"\u003cb\u003e","e":{}}})");
  EXPECT_EQ(W(doc, {.escape_html = false}), R"({"a":{"x":[1,2.50],"h":"<b>","e":{}}})");
  EXPECT_EQ(W(doc, {.indent = "  "}),
            "{\n  \"a\": {\n    \"x\": [\n      1,\n      2.50\n    ],\n"
            "    \"h\": \"\\u003cb\\u003e\",\n    \"e\": {}\n  }\n}");
  for (const char* bad : {"not json {}", "", "{\"a\":1} x", "[1,]"}) {
    auto out = Write(Value{{"a", Raw(bad)}});
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_TRUE(out.error().Has(kSyntaxCode)) << bad;
  }
}

TEST(JsonWrite, RefusesWhatTheReferenceRefuses) {
  struct Case {
    const char* name;
    Value in;
    std::string_view code;
    std::string text;
  } cases[] = {
      {"nan", Value{{"temperature", std::nan("")}}, kUnsupportedValueCode, "json: unsupported value: NaN"},
      {"+inf", Value::array({1, INFINITY}), kUnsupportedValueCode, "json: unsupported value: +Inf"},
      {"-inf", Value(-INFINITY), kUnsupportedValueCode, "json: unsupported value: -Inf"},
      {"too deep", NestedValue(100'000), kTooDeepCode, "json: value nested deeper than 10000 levels"},
      {"just too deep", NestedValue(kMaxDepth + 1), kTooDeepCode, "json: value nested deeper than 10000 levels"},
  };
  for (const auto& c : cases) {
    auto out = Write(c.in);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.error().Has(c.code)) << c.name;
    EXPECT_EQ(out.error().Text(), c.text) << c.name;
  }
  auto deepest = Write(NestedValue(kMaxDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error().Text();
  EXPECT_EQ(*deepest, Nested(kMaxDepth));
  EXPECT_EQ(W(Map{{"x", NAN}}), "<error: json: unsupported value: NaN>");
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
      // Plain stretches between escapes, with broken bytes at their ends and inside them.
      {"合同\\n条款\\t\\u4e2d文", "合同\n条款\t中文"},
      {"合\xe5\\n\xff合同\\\"\xed\xa0\x80", "合\xef\xbf\xbd\n\xef\xbf\xbd合同\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"abcdefgh\\\\ijklmnop\xe2\x80\xa8\\/", "abcdefgh\\ijklmnop\xe2\x80\xa8/"},
      {"违约金条款的约定过分高于损失\\n当事人可请求调整\\\"适当减少\\\" C:\\\\cases\\\\3.docx\\t𝄞",
       "违约金条款的约定过分高于损失\n当事人可请求调整\"适当减少\" C:\\cases\\3.docx\t𝄞"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeStringBody(c.body), c.want) << c.body;
    // A literal in text known to be valid UTF-8 decodes the same without its text checked again.
    const std::string literal = "\"" + c.body + "\"";
    if (IsValidUtf8(c.body) && ScanValue(literal, 0).ok()) EXPECT_EQ(DecodeValidStringBody(c.body), c.want) << c.body;
  }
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
      // The parser's lexer ends the document at a NUL byte: what follows must not be dropped.
      {std::string("{\"allow\":false}\0{\"allow\":true}", 31), kSyntaxCode},
      {std::string("123\0garbage", 11), kSyntaxCode},
      {std::string("{\"a\":1} \0 ", 11), kSyntaxCode},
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

// Text from peers reads as their own decoder reads it: a byte of broken UTF-8 or a lone
// surrogate becomes U+FFFD; stored text stays strict.
TEST(JsonRead, PeerTextTakesBrokenCharactersAsReplacements) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"(["\ud800"])", r},
      {R"(["\udc00x"])", r + "x"},
      {R"(["\ude00\ud83d"])", r + r},
      {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, no escape
      {"[\"\xff\xfe\"]", r + r},
      {"[\"\xc0\xaf\"]", r + r},
      {"[\"\xed\xa0\x80\"]", r + r + r},
      {"[\"\xe4\xb8\"]", r + r},  // cut inside a character
      {"[\"\xe4\xb8\xad\xf0\x9f\x98\x80\"]", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(c.text).ok() && c.want.find(r) != std::string::npos) << c.text;
    auto v = ParsePeer(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Text();
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.text;
  }
  // Structure stays strict, and so does the NUL rule.
  EXPECT_FALSE(ParsePeer("[\"a\"]\xff").ok());
  EXPECT_FALSE(ParsePeer(std::string("[1]\0[2]", 7)).ok());
  auto keys = ParsePeer("{\"k\xff\":1,\"k\":2}");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 2u);
}

TEST(JsonRead, ErrorsGiveOffsetAndKindButNoContent) {
  struct Case {
    std::string text;
    std::string_view code;
    std::string want;
  } cases[] = {
      {R"({"a":1,"a":2})", kDuplicateKeyCode, "json: duplicate key at byte offset 7"},
      {"{\"a\":{\"b\" : 1,\n \"b\":[]}}", kDuplicateKeyCode, "json: duplicate key at byte offset 16"},
      {"[1e999]", kSyntaxCode, "json: number out of range at byte offset 1"},
      {"[" + Nested(kMaxDepth) + "]", kTooDeepCode, "json: nesting deeper than 10000 levels at byte offset 10000"},
      {"[1,]", kSyntaxCode, "json: syntax error at byte offset 3: while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"{\"k\":tru}", kSyntaxCode, "json: syntax error at byte offset 8: while parsing value - invalid literal"},
      {"", kSyntaxCode, "json: syntax error at byte offset 0: while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().Has(c.code)) << c.text << " -> " << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
  const std::string secrets[] = {
      "{\"config\":{\"apikey\":\"sk-live-0123456789abcdef\n\"}}",
      "{\"apikey\":\"sk-live-0123\\q\"}",
      "{\"apikey\":sk-live-0123}",
      "{\"sk-live-0123\":1,\"sk-live-0123\":2}",
      "{\"apikey\":\"sk-live-0123\xff\"}",
  };
  for (const auto& text : secrets) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text().find("sk-live"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("byte offset"), std::string::npos) << r.error().Text();
  }
}

TEST(JsonRead, DeepAndWideDocuments) {
  auto deep = Parse(Nested(100'000));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().Has(kTooDeepCode));
  auto deepest = Parse(Nested(kMaxDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error().Text();
  EXPECT_EQ(W(*deepest), Nested(kMaxDepth));

  // A reader's own depth: 12 containers pass, a 13th inside them is refused.
  EXPECT_TRUE(ParseStrict(Nested(12), 1 << 10, 12).ok());
  auto thirteen = ParseStrict("{\"a\":" + Nested(12) + "}", 1 << 10, 12);
  ASSERT_FALSE(thirteen.ok());
  EXPECT_EQ(thirteen.error().Text(), "json: nesting deeper than 12 levels at byte offset 16");

  std::string wide = "{";
  for (int i = 0; i < 60'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(59'999 - i) + "\":" + std::to_string(i);
  wide += "}";
  auto v = Parse(wide);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_EQ(v->size(), 60'000u);
  EXPECT_EQ(v->begin().key(), "k59999");  // document order kept
  EXPECT_EQ((*v)["k0"], 59'999);
  auto dup = Parse(wide.substr(0, wide.size() - 1) + ",\"k5\":0}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "json: duplicate key at byte offset " + std::to_string(wide.size()));
  auto last_wins = Parse(R"({"a":1,"b":2,"a":3})", {.allow_duplicate_keys = true});
  ASSERT_TRUE(last_wins.ok());
  EXPECT_EQ(W(*last_wins), R"({"a":3,"b":2})");
  // A wide object finds its repeats when it closes: the same answers as a narrow one.
  const std::string many = R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"a":9,"i":{"x":1},"b":10,"a":11})";
  auto wide_last = Parse(many, {.allow_duplicate_keys = true});
  ASSERT_TRUE(wide_last.ok());
  EXPECT_EQ(W(*wide_last), R"({"a":11,"b":10,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":{"x":1}})");
  auto wide_dup = Parse(many);
  ASSERT_FALSE(wide_dup.ok());
  EXPECT_EQ(wide_dup.error().Text(), "json: duplicate key at byte offset " + std::to_string(many.find("\"a\":9")));
  // A wide object's key is looked up one event late: a repeat whose value is a container, and
  // one followed by a fault, answer as at once.
  const std::string head = R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,)";
  struct Case {
    std::string text;
    std::string allowed;  // what a reader that allows repeats gives ("" an error)
    std::string strict;   // the error of one that does not
  } cases[] = {
      {head + R"("b":{"x":[1]},"j":0})", R"({"a":1,"b":{"x":[1]},"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0})",
       "json: duplicate key at byte offset " + std::to_string(head.size())},
      {head + R"("c":[2,3]})", R"({"a":1,"b":2,"c":[2,3],"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})",
       "json: duplicate key at byte offset " + std::to_string(head.size())},
      {head + R"("d":1 x})", "", "json: duplicate key at byte offset " + std::to_string(head.size())},
  };
  for (const Case& c : cases) {
    auto allowed = Parse(c.text, {.allow_duplicate_keys = true});
    EXPECT_EQ(allowed.ok() ? W(*allowed) : "", c.allowed) << c.text;
    auto strict = Parse(c.text);
    EXPECT_EQ(strict.ok() ? "" : strict.error().Text(), c.strict) << c.text;
  }
}

TEST(JsonRead, UnknownFieldsAndOrderKept) {
  auto v = ParseStrict(R"({"b":1,"a":2})", 1024);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(W(*v), R"({"b":1,"a":2})");
  EXPECT_TRUE(CheckKnownKeys(*v, {"a", "b"}, "record").ok());
  auto bad = CheckKnownKeys(*v, {"a"}, "record");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "record: unknown field \"b\"");
  EXPECT_TRUE(bad.error().Has(kUnknownFieldCode));
  EXPECT_FALSE(CheckKnownKeys(Value::array(), {"a"}, "record").ok());
}

}  // namespace
}  // namespace vusk::json
