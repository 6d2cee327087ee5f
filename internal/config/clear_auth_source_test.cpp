// Clearing a tool server's stored authentication in the file that defines it.
#include <gtest/gtest.h>

#include "internal/config/edit.h"
#include "internal/config/mcpjson.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

TEST(ClearAuthInSource, MCPJSONLosesOnlyTheCredentialMembers) {
  TestHome t;
  // Hand-written layout, an unknown key and a second server: all of it must stay byte for byte.
  const std::string before =
      "{\n"
      "    \"mcpServers\": {\n"
      "        \"zeta\": {\"command\": \"z\"},\n"
      "        \"api\": {\n"
      "            \"type\": \"http\",\n"
      "            \"url\": \"https://api.example.com/mcp\",\n"
      "            \"headers\": {\"Authorization\": \"Bearer secret\"},\n"
      "            \"note\": \"kept\"\n"
      "        }\n"
      "    },\n"
      "    \"other\": [1, 2]\n"
      "}\n";
  const std::string after =
      "{\n"
      "    \"mcpServers\": {\n"
      "        \"zeta\": {\"command\": \"z\"},\n"
      "        \"api\": {\n"
      "            \"type\": \"http\",\n"
      "            \"url\": \"https://api.example.com/mcp\",\n"
      "            \"note\": \"kept\"\n"
      "        }\n"
      "    },\n"
      "    \"other\": [1, 2]\n"
      "}\n";
  t.Write("work/.mcp.json", before);
  Result<ClearedPluginSource> got = ClearPluginAuthenticationInSource("api");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->path, ".mcp.json");
  EXPECT_TRUE(got->entry.Headers.empty());
  EXPECT_EQ(t.Read("work/.mcp.json"), after);
  // Nothing left to clear: unchanged, and the file is not rewritten.
  got = ClearPluginAuthenticationInSource("api");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(t.Read("work/.mcp.json"), after);
  EXPECT_EQ(ClearPluginAuthenticationInSource("nope").error().Text(), "clear plugin authentication: no plugin \"nope\"");
}

TEST(ClearAuthInSource, URLTokensGoAndTheDefiningTOMLFileIsTheOneEdited) {
  TestHome t;
  const std::string user = "[[plugins]]\nname = \"api\"\ntype = \"http\"\nurl = \"https://user.example.com/mcp?key=u\"\n";
  t.Write("home/.vusk/config.toml", user);
  t.Write("work/vusk.toml", "[[plugins]]\nname = \"api\"\ntype = \"http\"\nurl = \"https://p.example.com/mcp?key=abc&page=2\"\n\n"
                            "[[plugins]]\nname = \"plain\"\ntype = \"http\"\nurl = \"https://p.example.com/mcp?page=2\"\n");
  Result<ClearedPluginSource> got = ClearPluginAuthenticationInSource("api");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->path, "vusk.toml");
  EXPECT_EQ(got->entry.URL, "https://p.example.com/mcp?page=2");
  const std::string project = t.Read("work/vusk.toml");
  EXPECT_NE(project.find("url = \"https://p.example.com/mcp?page=2\"\n"), std::string::npos) << project;
  EXPECT_EQ(project.find("key=abc"), std::string::npos) << project;
  EXPECT_EQ(t.Read("home/.vusk/config.toml"), user);  // defined here too, but the project file holds it first
  // A URL without credentials stays as it is.
  const std::string projectBefore = t.Read("work/vusk.toml");
  got = ClearPluginAuthenticationInSource("plain");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(t.Read("work/vusk.toml"), projectBefore);
  // Neither a TOML file nor a .mcp.json defines it.
  got = ClearPluginAuthenticationInSource("ghost");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "clear plugin authentication: no plugin \"ghost\"");
}

}  // namespace
}  // namespace vusk::config
