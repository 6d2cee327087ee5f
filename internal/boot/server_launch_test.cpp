/*
 * Checks the start grouping, the notice about failed servers and the language-server merge. Most
 * inputs are built in memory. One test instead loads a vusk.toml from a temporary home, because
 * the tier written in a file does not survive loading and PartitionByTier alone could not show
 * that.
 */
#include "internal/boot/server_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/config/load.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Strings = std::vector<std::string>;

TEST(PluginSpecTest, PartitionByTierKeepsOrder) {
  // " Eager " tests trimming and case folding; a missing tier and "lazy" both count as background.
  std::vector<config::PluginEntry> in = {
      {.Name = "a", .Tier = " Eager "}, {.Name = "b"}, {.Name = "c", .Tier = "eager"},
      {.Name = "d", .Tier = "lazy"}};
  auto [eager, background] = PartitionByTier(in);
  Strings e, b;
  for (auto& p : eager) e.push_back(p.Name);
  for (auto& p : background) b.push_back(p.Name);
  EXPECT_EQ(e, (Strings{"a", "c"}));
  EXPECT_EQ(b, (Strings{"b", "d"}));
}

// The loader clears the tier of every entry a file gives, so configured servers start lazily.
TEST(PluginSpecTest, TierFromAFileLandsInTheBackgroundGroup) {
  config::testing_support::TestHome home;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the load reads the file.
  std::ofstream(home.work() + "/vusk.toml")
      << "[[plugins]]\nname = \"docs\"\ncommand = \"docs-server\"\ntier = \"eager\"\n";
  auto cfg = config::LoadForRoot(home.work(), true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto [eager, background] = PartitionByTier(cfg->Plugins);
  EXPECT_TRUE(eager.empty());
  // Shows that the eager group is empty because the entry moved, not because it was dropped.
  ASSERT_EQ(background.size(), 1u);
  EXPECT_EQ(background[0].Name, "docs");
}

TEST(PluginSpecTest, StartupNotice) {
  auto fail = [](std::vector<std::string> names) {
    std::vector<plugin::Failure> out;
    for (auto& n : names) out.push_back({.Name = n, .Transport = "stdio", .Error = "x"});
    return out;
  };
  EXPECT_EQ(MCPStartupNotice({}), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(MCPStartupNotice(fail({"a", "b"})),
            (std::pair<std::string, bool>{
                "2 MCP server(s) failed to start: a, b — run /mcp for details", true}));
  EXPECT_EQ(MCPStartupNotice(fail({"a", "b", "c", "d", "e"})),
            (std::pair<std::string, bool>{
                "5 MCP server(s) failed to start: a, b, c (+2 more) — run /mcp for details", true}));
}

TEST(PluginSpecTest, LanguageServerTableOverlaysConfiguredEntries) {
  const auto defaults = lsp::DefaultSpecs();
  ASSERT_FALSE(defaults.empty());
  // Taking whichever default comes first keeps the test independent of the table's contents.
  const std::string known = defaults.begin()->first;
  config::LSPConfig cfg;
  cfg.Servers["vusk-test-lang"] = {.Command = "vtl"};
  cfg.Servers[known] = {.InstallHint = "install it"};
  auto got = LSPSpecs(cfg);
  EXPECT_EQ(got.at("vusk-test-lang").Command, "vtl");
  // No LanguageID was configured, so the table key fills it.
  EXPECT_EQ(got.at("vusk-test-lang").LanguageID, "vusk-test-lang");
  // The configured entry sets just a hint, so the default command must survive: entries merge
  // field by field.
  EXPECT_EQ(got.at(known).Command, defaults.at(known).Command);
  EXPECT_EQ(got.at(known).InstallHint, "install it");
  // The known key overlays an existing entry, so two configured servers add one.
  EXPECT_EQ(got.size(), defaults.size() + 1);
}

}  // namespace
}  // namespace vusk::boot
