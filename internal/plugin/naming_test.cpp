#include "internal/plugin/naming.h"

#include <gtest/gtest.h>

namespace vusk::plugin {
namespace {

TEST(NamingTest, NormalizeName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"github", "github"},       {"file-system", "file-system"}, {"my server", "my_server_809ef0"},
      {"a.b", "a_b_108bf5"},      {"__x__", "x_d48d7a"},          {"", "unnamed_811c9d"},
      {"法律", "unnamed_8beab5"}, {"unnamed", "unnamed"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
}

TEST(NamingTest, ServerPartNeverHoldsTheSeparator) {
  EXPECT_EQ(ToolPrefix("my server"), "mcp__my_server_809ef0__");
  EXPECT_EQ(ToolName("my server", "search"), "mcp__my_server_809ef0__search");
  // Server "a" with tool "b__c" and server "a__b" with tool "c" must not meet.
  EXPECT_EQ(ToolName("a", "b__c"), "mcp__a__b__c");
  std::string other = ToolName("a__b", "c");
  EXPECT_NE(other, "mcp__a__b__c");
  EXPECT_EQ(other.rfind("mcp__a_b_", 0), 0u) << other;
  // Removing "github" by prefix cannot reach the tools of "github__x".
  EXPECT_NE(ToolName("github__x", "y").rfind(ToolPrefix("github"), 0), 0u);
  for (const char* s : {"a__b", "x___y", "__", "a_ _b"}) {
    std::string part = NormalizeServerName(s);
    EXPECT_EQ(part.find("__"), std::string::npos) << s << " -> " << part;
  }
}

}  // namespace
}  // namespace vusk::plugin
