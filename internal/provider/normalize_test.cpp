#include "internal/provider/normalize.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/provider/schema.h"

namespace vusk::provider {
namespace {

Message Assistant(std::vector<ToolCall> calls) {
  return Message{.Role = "assistant", .ToolCalls = std::move(calls)};
}
Message Result(std::string id, std::string content, std::string name = "") {
  return Message{.Role = "tool", .Content = std::move(content), .ToolCallID = std::move(id), .Name = std::move(name)};
}
Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }

// "role:id:content" per message, for compact comparisons.
std::vector<std::string> Shape(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    std::string s = m.Role + ":" + m.ToolCallID + ":" + m.Content;
    for (const auto& c : m.ToolCalls) s += "|" + c.ID + "," + c.Name + "," + c.Arguments;
    out.push_back(s);
  }
  return out;
}

const std::string kSyn(kInterruptedToolResult);

TEST(Normalize, WellFormedListIsReturnedItself) {
  std::vector<Message> msgs = {User("hi"), Assistant({{.ID = "a", .Name = "read", .Arguments = "{}"}}),
                               Result("a", "ok")};
  std::vector<Message> storage;
  EXPECT_EQ(&NormalizeMessagesView(msgs, storage), &msgs);
  const Message* data = msgs.data();
  auto moved = NormalizeMessages(std::move(msgs));
  EXPECT_EQ(moved.data(), data);
}

TEST(Normalize, MissingAndOrphanResults) {
  std::vector<Message> msgs = {Assistant({{.ID = "A", .Name = "x"}, {.ID = "B", .Name = "y"}}), Result("B", "b"),
                               User("next"), Result("Z", "orphan")};
  EXPECT_EQ(Shape(NormalizeMessages(msgs)),
            (std::vector<std::string>{"assistant::|A,x,|B,y,", "tool:A:" + kSyn, "tool:B:b", "user::next"}));
  EXPECT_EQ(Shape(NormalizeSessionMessages(msgs)),
            (std::vector<std::string>{"assistant::|A,x,|B,y,", "tool:B:b", "tool:A:" + kSyn, "user::next",
                                      "tool:Z:orphan"}));
  auto fixed = NormalizeMessages(msgs);
  EXPECT_EQ(fixed[1].Name, "x");
  // The input is never modified.
  EXPECT_EQ(msgs.size(), 4u);
  // An assistant without calls followed by a tool message: the request form drops it.
  std::vector<Message> plain = {Message{.Role = "assistant", .Content = "hi"}, Result("q", "stray")};
  EXPECT_EQ(Shape(NormalizeMessages(plain)), (std::vector<std::string>{"assistant::hi"}));
}

TEST(Normalize, DuplicateIdsPairByPositionAndNamesBackfill) {
  std::vector<Message> msgs = {Assistant({{.ID = "s", .Name = "a"}, {.ID = "s", .Name = ""}}), Result("r1", "one"),
                               Result("r2", "two", "read_file")};
  auto out = NormalizeMessages(msgs);
  EXPECT_EQ(Shape(out), (std::vector<std::string>{"assistant::|s,a,|s,,", "tool:s:one", "tool:s:two"}));
  // Positional backfill: the first nameless call takes the first result's (empty) name.
  EXPECT_EQ(out[0].ToolCalls[1].Name, "");
  std::vector<Message> distinct = {Assistant({{.ID = "c1", .Name = ""}}), Result("c1", "x", "read_file")};
  EXPECT_EQ(NormalizeMessages(distinct)[0].ToolCalls[0].Name, "read_file");
}

TEST(Normalize, TruncatedArgumentsAreClosed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"path":"a.t)", R"({"path":"a.t"})"},
      {R"({"path":)", R"({"path":null})"},
      {"[1,2,", "[1,2]"},
      {R"({"pa)", "{}"},
      {R"({"p":"a\)", R"({"p":"a"})"},
      {R"({"a":[1,{"b":2)", R"({"a":[1,{"b":2}]})"},
      {"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseTruncatedJSON(c.in), c.want) << c.in;
  std::vector<Message> msgs = {Assistant({{.ID = "a", .Name = "w", .Arguments = R"({"path":"x)"}}), Result("a", "")};
  EXPECT_EQ(NormalizeMessages(msgs)[0].ToolCalls[0].Arguments, R"({"path":"x"})");
}

TEST(Schema, CanonicalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"({"type":"object"})"},
      {"{not json", "{not json"},
      {R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"string"},"a":{"type":"number"}}})",
       R"({"properties":{"a":{"type":"number"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {R"({"default":{"required":true},"required":true})", R"({"default":{}})"},
      {R"({"properties":{"required":{"type":"array","required":["z","y"]}}})",
       R"({"properties":{"required":{"required":["y","z"],"type":"array"}}})"},
      {R"({"dependentRequired":{"x":["z","y"],"w":"v"}})", R"({"dependentRequired":{"x":["y","z"]}})"},
      {R"({"dependentRequired":["a"]})", "{}"},
      {R"({"enum":["b","a"]})", R"({"enum":["b","a"]})"},
      {R"({"maximum":9007199254740993,"minimum":10.0,"big":1e21})",
       R"({"big":1e+21,"maximum":9007199254740992,"minimum":10})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"required":["a","B"]})", R"({"required":["B","a"]})"},
      {R"({"description":"a<b & c>d"})", R"({"description":"a\u003cb \u0026 c\u003ed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << c.in;
}

// The schemas are written straight from their text; every form must be the general writer's
// byte for byte (the request bytes and the provider's prompt cache rely on it), and what the
// text reader leaves alone must still be settled the general way.
TEST(Schema, WrittenFromTheTextAsThroughParsedValues) {
  const char* cases[] = {
      R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"string"},"a":{"type":"number"}}})",
      R"(  { "type" : "object" , "properties" : { "x" : { "type" : "array" , "items" : [ 1 , 2.50 , -3e2 ] } } } )",
      R"({"required":[{"b":1,"a":2},"z",3,null,true,["q"]],"dependentRequired":{"b":[{"y":1,"required":["d","c"]},"a"],"a":3}})",
      R"({"properties":{"required":{"required":["z","y"]},"dependentRequired":{"type":"object"}},"$defs":{"n":{"required":"x"}}})",
      R"({"patternProperties":["a",{"required":["b","a"]}],"definitions":7,"dependentSchemas":{"k":{"b":1,"a":0}}})",
      R"({"a":1,"b":{"c":1,"c":{"e":1,"d":2}},"a":[3,{"y":1,"x":2}]})",
      R"({"é":1,"e":2,"\u00e9x":3,"E":4,"":5,"\t":6})",
      R"({"description":"法律 \"引号\" \\ \/ \b\f\n\r\t \u0001 \u2028 \u2029 <&> é😀 \u4e2d\u6587"})",
      R"({"n":[0,-1,1.0,1e21,1e-7,123456789012345678901234567890,18446744073709551615,9223372036854775807,-9223372036854775808,0.1,1E+2,2.5e-3]})",
      R"({"n":-0})", R"({"n":-0.0})", R"({"n":1e400})", R"({"n":-1e400})", R"({"n":1e-400})",
      R"({"s":"\ud83d\ude00"})", R"({"s":"\ud800"})", "{\"s\":\"\xff\"}", "{\"s\":\"a\tb\"}",
      R"({"a":1,})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":tru})", R"({"a":1} x)",
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({'a':1})", R"([1,2,)", R"("just text")", "17", "null", "[]", "{}",
      "\t{ }\n", R"({"a":[]})", R"({"a":{}})", R"({"type":"object"})",
  };
  for (const char* c : cases) {
    EXPECT_EQ(CanonicalizeSchema(c), detail::CanonicalizeSchemaThroughValues(c)) << c;
  }
  std::string nested_required = R"({"required":[)";
  for (int i = 0; i < 300; ++i) nested_required += "[";
  nested_required += std::string(300, ']') + "]}";
  EXPECT_EQ(CanonicalizeSchema(nested_required), nested_required);
}

// A schema nested as deep as the JSON reader allows (a tool server's may be hostile) comes back
// as it was, on a thread's stack too, instead of overflowing it; a deep real one is still sorted.
TEST(Schema, DeeplyNestedSchemasAreKeptAsTheyCame) {
  auto nested = [](int depth, std::string_view inner) {
    std::string s;
    for (int i = 0; i < depth; i++) s += R"({"properties":{"b":1,"a":)";
    s += inner;
    for (int i = 0; i < depth; i++) s += "}}";
    return s;
  };
  std::string hostile = nested(4999, "{}");
  std::string arrays = std::string(9999, '[') + std::string(9999, ']');
  std::string out_hostile, out_arrays;
  std::thread([&] {
    out_hostile = CanonicalizeSchema(hostile);
    out_arrays = CanonicalizeSchema(arrays);
  }).join();
  EXPECT_EQ(out_hostile, hostile);
  EXPECT_EQ(out_arrays, arrays);
  std::string deep_real = CanonicalizeSchema(nested(100, "{}"));
  EXPECT_EQ(deep_real.rfind(R"({"properties":{"a":{"properties":{"a":)", 0), 0u) << deep_real.substr(0, 80);
}

}  // namespace
}  // namespace vusk::provider
