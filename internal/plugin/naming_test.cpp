#include "internal/plugin/naming.h"

#include <gtest/gtest.h>

#include <set>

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

// Provider APIs refuse a tool name past 64 characters (and with it the whole request), so a
// long name is cut, stays unique by the hash of the whole tool name, and keeps the prefix.
TEST(NamingTest, ExposedNamesFitTheProviders) {
  const std::string long_a = std::string(70, 'a') + "_one";
  const std::string long_b = std::string(70, 'a') + "_two";
  struct Case {
    std::string server, tool;
  } cases[] = {{"docs", long_a}, {"docs", long_b}, {"my server", std::string(200, 'x')},
               {"docs", std::string(50, 'y') + ".z"}, {std::string(70, 's'), long_a}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string name = ToolName(c.server, c.tool);
    EXPECT_LE(name.size(), kMaxToolNameBytes) << name;
    EXPECT_EQ(name.rfind(ToolPrefix(c.server), 0), 0u) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(ToolName("docs", long_a), "mcp__docs__" + std::string(46, 'a') + "_" + ShortNameHash(long_a));
  // A long server name is cut too, so its tools keep room for their own names; the server part
  // still never holds the separator.
  for (const std::string& server : {std::string(80, 's'), std::string(38, 's') + "_x" + std::string(30, 't')}) {
    const std::string part = NormalizeServerName(server);
    EXPECT_LE(part.size(), kMaxServerPartBytes) << part;
    EXPECT_EQ(part.find("__"), std::string::npos) << part;
    EXPECT_LE(ToolName(server, std::string(80, 'q')).size(), kMaxToolNameBytes);
    EXPECT_NE(part, NormalizeServerName(server + "2"));
  }
  const std::string fits(64 - 11, 'k');
  EXPECT_EQ(ToolName("docs", fits), "mcp__docs__" + fits);
}

}  // namespace
}  // namespace vusk::plugin
