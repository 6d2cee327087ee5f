#include "internal/config/expand.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using testing::EnvOverride;

TEST(ExpandVars, ProcessLookup) {
  EnvOverride home("H5_HOME", "/home/u");
  EnvOverride nope("H5_NOPE", std::nullopt);
  EnvOverride empty("H5_EMPTY", "");
  EnvOverride nested("H5_NESTED", "${H5_HOME}");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${H5_HOME}/x", "/home/u/x"},
      {"${H5_NOPE}/x", "/x"},
      {"${H5_NOPE:-/tmp}/x", "/tmp/x"},
      {"${H5_NOPE:-}/x", "/x"},
      {"${H5_EMPTY:-dflt}", "dflt"},
      {"${H5_EMPTY}", ""},
      {"${H5_HOME:-unused}", "/home/u"},
      {"$H5_HOME/x", "$H5_HOME/x"},
      {"${H5-HOME}", "${H5-HOME}"},
      {"${H5_HOME", "${H5_HOME"},
      {"${1BAD}", "${1BAD}"},
      {"${}", "${}"},
      {"${H5_NOPE:-a:b-c}", "a:b-c"},
      {"${H5_NOPE:-{x}", "{x"},
      {"${${H5_HOME}}", "${/home/u}"},
      {"${H5_NESTED}", "${H5_HOME}"},
      {"a${H5_HOME}b${H5_HOME}c", "a/home/ub/home/uc"},
      {"no placeholders", "no placeholders"},
      {"$", "$"},
      {"${H5_NOPE:-x", "${H5_NOPE:-x"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ExpandVars(tc.in), tc.want) << tc.in;
}

TEST(ExpandVars, ScopedLookup) {
  EnvOverride both("H5_BOTH", "process");
  EnvOverride empty("H5_EMPTY_PROC", "");
  EnvOverride only_project("H5_ONLY_PROJECT", std::nullopt);
  EnvOverride secret("H5_SECRET_KEY", "sk-live");
  Config c;
  c.expansionEnv = {{"H5_ONLY_PROJECT", "proj"},
                    {"H5_BOTH", "project"},
                    {"H5_EMPTY_PROC", "project"},
                    {"H5_PROJECT_EMPTY", ""}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${H5_ONLY_PROJECT}", "proj"},
      {"${H5_BOTH}", "process"},
      {"${H5_EMPTY_PROC:-dflt}", "dflt"},
      {"${H5_EMPTY_PROC}", ""},
      {"${H5_PROJECT_EMPTY:-d}", "d"},
      {"${H5_SECRET_KEY}", "sk-live"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(c.expandVars(tc.in), tc.want) << tc.in;
    EXPECT_EQ(expandVars(&c, tc.in), tc.want) << tc.in;
  }
  EXPECT_EQ(expandVars(nullptr, "${H5_ONLY_PROJECT:-none}"), "none");

  // Names held in the credentials store never expand for entries from a project file.
  c.expansionBlocked = {"H5_SECRET_KEY", "H5_ONLY_PROJECT"};
  EXPECT_EQ(c.expandVars("https://x/?k=${H5_SECRET_KEY}"), "https://x/?k=");
  EXPECT_EQ(c.expandVars("${H5_SECRET_KEY:-none}"), "none");
  EXPECT_EQ(c.expandVars("${H5_ONLY_PROJECT}"), "");
  EXPECT_EQ(c.expandVars("${H5_BOTH}"), "process");
}

TEST(ExpandedPlugin, ExpandsCommandArgsURLEnvAndHeaders) {
  EnvOverride token("H5_TOOL_TOKEN", "tok");
  EnvOverride key("H5_STORE_KEY", "sk-secret");
  PluginEntry p;
  p.Name = "${H5_TOOL_TOKEN}";
  p.Type = "http";
  p.Command = "${H5_BIN:-npx}";
  p.Args = {"-y", "${H5_PKG}", "--token=${H5_TOOL_TOKEN}"};
  p.URL = "https://mcp.example/${H5_PKG}?k=${H5_STORE_KEY}";
  p.Env = {{"${H5_TOOL_TOKEN}", "${H5_TOOL_TOKEN}"}};
  p.Headers = {{"Authorization", "Bearer ${H5_TOOL_TOKEN}"}};
  p.AutoStart = false;
  p.Tier = "eager";
  p.expansionEnv = {{"H5_PKG", "server-fs"}};
  p.expansionBlocked = {"H5_STORE_KEY"};

  PluginEntry got = p.ExpandedPlugin();
  EXPECT_EQ(got.Name, "${H5_TOOL_TOKEN}");
  EXPECT_EQ(got.Command, "npx");
  EXPECT_EQ(got.Args, (StringList{"-y", "server-fs", "--token=tok"}));
  EXPECT_EQ(got.URL, "https://mcp.example/server-fs?k=");
  EXPECT_EQ(got.Env, (StringMap{{"${H5_TOOL_TOKEN}", "tok"}}));
  EXPECT_EQ(got.Headers, (StringMap{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(got.AutoStart, std::optional<bool>(false));
  EXPECT_EQ(got.Tier, "eager");
  EXPECT_EQ(got.expansionEnv, p.expansionEnv);
  EXPECT_EQ(p.Args[1], "${H5_PKG}");  // the original is untouched
}

TEST(ExpandMap, SameKeysExpandedValues) {
  EnvOverride v("H5_MAP_V", "1");
  StringMap got = expandMap({{"a", "${H5_MAP_V}"}, {"b", "plain"}}, processEnvLookup);
  EXPECT_EQ(got, (StringMap{{"a", "1"}, {"b", "plain"}}));
  EXPECT_TRUE(expandMap({}, processEnvLookup).empty());
}

}  // namespace
}  // namespace vusk::config
