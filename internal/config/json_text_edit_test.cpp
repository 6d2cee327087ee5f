#include "internal/config/json_text_edit.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(JSONTextEdit, ChangesOnlyWhatDiffers) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the value wanted
    const char* out;
  } cases[] = {
      {"nothing differs", "{ \"a\" :1.0e0 ,\"b\":[ 1,2 ] }\n", R"({"b":[1,2],"a":1})",
       "{ \"a\" :1.0e0 ,\"b\":[ 1,2 ] }\n"},
      {"last member removed, Windows line ends", "{\"a\": 1,\r\n  \"b\": 2\r\n}", R"({"a":1})",
       "{\"a\": 1\r\n}"},
      {"first member removed", "{\n  \"a\": 1,\n  \"b\": 2\n}", R"({"b":2})", "{\n  \"b\": 2\n}"},
      {"key written with an escape", R"({"f\u0073": {"x": 1}})", R"({"fs":{"x":2}})",
       R"({"f\u0073": {"x": 2}})"},
      {"array in an indented file", "{\n  \"args\": [\"a\"]\n}", R"({"args":["a","b"]})",
       "{\n  \"args\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
      {"member added in the object's layout", "{\n\t\"a\": {\n\t\t\"x\": 1\n\t}\n}",
       R"({"a":{"x":1,"y":{"z":true}}})",
       "{\n\t\"a\": {\n\t\t\"x\": 1,\n\t\t\"y\": {\n\t\t\t\"z\": true\n\t\t}\n\t}\n}"},
      {"everything removed", "{ \"a\": 1, \"b\": 2 }", "{}", "{}"},
      {"a plain value", "  3  ", "4", "  4  "},
      {"a twice-named key in an object that stays", R"({"keep": {"k": 1, "k": 2}, "x": 1})",
       R"({"keep":{"k":2},"x":2})", R"({"keep": {"k": 1, "k": 2}, "x": 2})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = editJSONText(c.text, J(c.want));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(JSONTextEdit, RefusesWhatItCannotEditInPlace) {
  struct Case {
    const char* text;
    const char* want;
    const char* error;
  } cases[] = {
      {R"({"k": 1, "k": 2})", R"({"k":3})",
       "cannot edit in place: key \"k\" appears twice in one object"},
      {"{\"a\": 1", R"({"a":2})", "cannot edit in place: "},
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"a":2})", "cannot edit in place: "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = editJSONText(c.text, J(c.want));
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
  }
}

}  // namespace
}  // namespace vusk::config
