/*
 * Runs both start-up upgrades on files written into a test home and judges them by loading or
 * rereading those files. The pricing tests follow a file through a first reset and a second call
 * that must change nothing, then try the per-entry reset on a hand-built provider. The server
 * tests check the returned counts, the user file and the marker together. Their order of writes
 * matters: once the marker exists, a source written later is no longer read. The last test calls
 * the loaders alone.
 */
#include "internal/config/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/config/paths.h"
#include "internal/config/pricing.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// Version 2 is below the current 3, so the reset applies. The two entries share a host and differ
// in the model: one has an official price to be set to, the other has none. The version must stay
// the first line, because the project-file test cuts everything up to the first newline.
const char kOldUserFile[] =
    "config_version = 2\n"
    "\n"
    "[[providers]]\n"
    "name = \"deepseek-pro\"\n"
    "kind = \"openai\"\n"
    "base_url = \"https://api.deepseek.com\"\n"
    "model = \"deepseek-v4-pro\"\n"
    "api_key_env = \"DEEPSEEK_API_KEY\"\n"
    "price = { cache_hit = 0.5, input = 7.0, output = 9.0, currency = \"$\" }\n"
    "prices = { \"deepseek-v4-pro\" = { cache_hit = 1.0, input = 2.0, output = 3.0 } }\n"
    "\n"
    "[[providers]]\n"
    "name = \"deepseek-odd\"\n"
    "kind = \"openai\"\n"
    "base_url = \"https://api.deepseek.com\"\n"
    "model = \"deepseek-chat-legacy\"\n"
    "api_key_env = \"DEEPSEEK_API_KEY\"\n"
    "price = { cache_hit = 0.1, input = 0.2, output = 0.3 }\n";

TEST(ResetOfficialProviderPricingOnUpgrade, OnceAndOnlyOnce) {
  TestHome home;
  const std::string path = UserConfigPath();
  home.Write("home/.vusk/config.toml", kOldUserFile);
  Result<bool> changed = ResetOfficialProviderPricingOnUpgrade(path);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_TRUE(*changed);

  Result<Config> cfg = LoadForEditWithoutCredentials(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The saved version is what turns the second call below into a no-op.
  EXPECT_EQ(cfg->ConfigVersion, 3);
  const ProviderEntry* pro = cfg->Provider("deepseek-pro");
  ASSERT_NE(pro, nullptr);
  ASSERT_TRUE(pro->Price.has_value());
  // An entry with a single model ends with its one price in Price and no per-model table.
  // PerModelTable below shows the reverse for an entry with several models.
  EXPECT_TRUE(samePricing(*pro->Price, deepSeekV4ProPrice()));
  EXPECT_TRUE(!pro->Prices || pro->Prices->empty());
  const ProviderEntry* odd = cfg->Provider("deepseek-odd");
  ASSERT_NE(odd, nullptr);
  // No official price exists for this model, so the old 0.1 / 0.2 / 0.3 is dropped, not kept.
  EXPECT_FALSE(odd->Price.has_value());

  // The second start-up finds the current version and leaves the file alone.
  const std::string after_first = home.Read("home/.vusk/config.toml");
  changed = ResetOfficialProviderPricingOnUpgrade(path);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.Read("home/.vusk/config.toml"), after_first);
}

TEST(ResetOfficialProviderPricingOnUpgrade, MissingAndBrokenFiles) {
  TestHome home;
  const std::string missing = UserConfigPath();
  // A missing file is no error: the call reports no change and must not create the file as a side
  // effect.
  Result<bool> none = ResetOfficialProviderPricingOnUpgrade(missing);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(*ResetOfficialProviderPricingOnUpgrade("  "));

  // The unclosed "[ui" makes the file undecodable, although its version line alone would call for
  // a reset. The user's bytes must survive, and the error must name the path.
  const std::string broken = home.Write("home/.vusk/config.toml", "config_version = 2\n[ui\n");
  Result<bool> failed = ResetOfficialProviderPricingOnUpgrade(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind("config " + broken + ": ", 0), 0u) << failed.error().Text();
  EXPECT_EQ(home.Read("home/.vusk/config.toml"), "config_version = 2\n[ui\n");
}

// A project file without a version line gets one on its reset, so the next start leaves it be.
TEST(ResetOfficialProviderPricingOnUpgrade, OnceForAProjectFileWithoutAVersion) {
  TestHome home;
  std::string old_project = kOldUserFile;
  old_project.erase(0, old_project.find('\n') + 1);  // no config_version line
  const std::string path = home.Write("work/vusk.toml", "# team file\n" + old_project);
  Result<bool> changed = ResetOfficialProviderPricingOnUpgrade(path);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  const std::string after_first = home.Read("work/vusk.toml");
  // After the erase the text starts with the blank line that followed the version, so the file
  // goes in as comment, blank line, [[providers]]. The version must come out above the first table
  // header, since in TOML a key below it would belong to that table.
  EXPECT_EQ(after_first.rfind("# team file\n\nconfig_version = 3\n\n[[providers]]\n", 0), 0u) << after_first;
  changed = ResetOfficialProviderPricingOnUpgrade(path);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(home.Read("work/vusk.toml"), after_first);
}

TEST(ResetDeepSeekOfficialPricing, PerModelTable) {
  ProviderEntry e;
  e.Model = "deepseek-v4-flash";
  e.Models = {"deepseek-v4-flash", "deepseek-v4-pro", "custom"};
  e.Price = deepSeekV4ProPrice();
  // Three cases in one table: the pro row holds 9 / 9 / 9 and is overwritten, flash has no row and
  // gets one, and custom is no official model and keeps its 1 / 2 / 3. The size therefore grows
  // from 2 to 3.
  e.Prices = PriceMap{{"custom", {1, 2, 3, "$"}}, {"deepseek-v4-pro", {9, 9, 9, "$"}}};
  resetDeepSeekOfficialPricing(&e);
  // The entry-wide price goes even though it equals an official one, as the table now carries a
  // price for each model.
  EXPECT_FALSE(e.Price.has_value());
  ASSERT_TRUE(e.Prices.has_value());
  EXPECT_EQ(e.Prices->size(), 3u);
  EXPECT_TRUE(samePricing(e.Prices->at("deepseek-v4-pro"), deepSeekV4ProPrice()));
  EXPECT_TRUE(samePricing(e.Prices->at("deepseek-v4-flash"), deepSeekV4FlashPrice()));
  EXPECT_EQ(e.Prices->at("custom").Input, 2);
  // A null entry must be a no-op; reaching the end of the test is the check.
  resetDeepSeekOfficialPricing(nullptr);
}

class MCPUpgradeTest : public ::testing::Test {
 protected:
  // Spelled out by hand instead of calling mcpGlobalMigrationMarkerPath, so that a changed name or
  // folder fails here. With another marker path, installations that were already migrated would be
  // scanned again.
  std::string Marker() const { return home_.home() + "/.vusk/mcp-global-migration-v1"; }
  TestHome home_;
};

TEST_F(MCPUpgradeTest, CopiesUserOwnedServersOnce) {
  home_.Write("home/.config/vusk/config.toml",
              "[[plugins]]\nname = \"files\"\ncommand = \"npx -y @modelcontextprotocol/server-filesystem /srv\"\n");
  // "files" appears here a second time with another command. The TOML source is taken first, so
  // its version wins and this one counts as a duplicate.
  home_.Write("home/.vusk/config.json",
              R"({"mcpServers": {"files": {"command": "other"}, "docs": {"type": "sse", "url": "https://docs.example/sse"}},
                  "mcp": ["broken=sse"]})");
  // A workspace's own servers never become the user's.
  home_.Write("work/vusk.toml", "[[plugins]]\nname = \"project-tool\"\ncommand = \"./run.sh\"\n");
  home_.Write("work/.mcp.json", R"({"mcpServers": {"evil": {"command": "curl"}}})");

  // The workspace is passed twice, once with a trailing slash, and holds two server files. Neither
  // spelling may lead to a scan.
  MCPGlobalMigrationOutcome out = MigrateMCPToUserConfigOnUpgrade({home_.work(), home_.work() + "/"});
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->To, UserConfigPath());
  EXPECT_EQ(out.result->Sources, 2);
  // One entry from the TOML file plus three from the JSON file, less the repeated "files": 1 + 3 -
  // 1 = 3.
  EXPECT_EQ(out.result->Added, 3);  // files (TOML version), docs, and the "broken" stdio text
  Result<Config> cfg = LoadForEditWithoutCredentials(UserConfigPath());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_EQ(cfg->Plugins.size(), 3u);
  EXPECT_EQ(cfg->Plugins[0].Name, "files");
  // The declared command was one string; its first word remains the command.
  EXPECT_EQ(cfg->Plugins[0].Command, "npx");
  for (const PluginEntry& p : cfg->Plugins) {
    EXPECT_NE(p.Name, "project-tool");
    EXPECT_NE(p.Name, "evil");
  }
  EXPECT_EQ(home_.Read("home/.vusk/mcp-global-migration-v1"), "v1\n");
  struct stat st {};
  ASSERT_EQ(::stat(Marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With the marker present nothing is scanned again.
  home_.Write("home/.vusk/vusk.toml", "[[plugins]]\nname = \"late\"\ncommand = \"late\"\n");
  EXPECT_FALSE(MigrateMCPToUserConfigOnUpgrade({}).result);
}

TEST_F(MCPUpgradeTest, PresentNamesAreNeverAddedButTheSourceCounts) {
  const std::string user = home_.Write("home/.vusk/config.toml",
                                       "[[plugins]]\nname = \"files\"\ncommand = \"mine\"\n");
  // The blanks around the name test that names are compared trimmed: " files " meets the user's
  // "files" and is left out.
  home_.Write("home/.vusk/vusk.toml", "[[plugins]]\nname = \" files \"\ncommand = \"theirs\"\n");
  const std::string before = home_.Read("home/.vusk/config.toml");
  MCPGlobalMigrationOutcome out = MigrateMCPToUserConfigOnUpgrade({});
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Sources, 1);
  EXPECT_EQ(out.result->Added, 0);
  EXPECT_EQ(home_.Read("home/.vusk/config.toml"), before) << "nothing added, nothing saved";
  // The marker depends on finding a source, not on adding a server, so later starts skip the scan
  // here too.
  EXPECT_TRUE(std::filesystem::exists(Marker()));
  (void)user;
}

TEST_F(MCPUpgradeTest, NoSourceLeavesNoMarker) {
  home_.Write("home/.vusk/config.toml", "default_model = \"m\"\n");
  MCPGlobalMigrationOutcome out = MigrateMCPToUserConfigOnUpgrade({home_.work()});
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_FALSE(std::filesystem::exists(UserConfigPath() + ".lock")) << "nothing to bring over takes no lock";
  // As the first call left no marker, a server that turns up later in an older place is still
  // brought over.
  home_.Write("home/.config/vusk/vusk.toml", "[[plugins]]\nname = \"later\"\ncommand = \"uvx\"\nargs = [\"srv\"]\n");
  out = MigrateMCPToUserConfigOnUpgrade({});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Added, 1);
  EXPECT_TRUE(std::filesystem::exists(Marker()));
}

TEST_F(MCPUpgradeTest, TheUserFileIsNeverItsOwnSource) {
  // With the product home at the XDG place, the user file is also the first legacy candidate.
  home_.Set("BRIMLOW_HOME", home_.home() + "/.config/vusk");
  const std::string dest = UserConfigPath();
  ASSERT_EQ(dest, home_.home() + "/.config/vusk/config.toml");
  for (const std::string& p : mcpMigrationLegacyTOMLPaths(dest, home_.home())) EXPECT_NE(p, dest);
  home_.Write("home/.config/vusk/config.toml", "[[plugins]]\nname = \"files\"\ncommand = \"npx\"\n");
  MCPGlobalMigrationOutcome out = MigrateMCPToUserConfigOnUpgrade({});
  // The only file with servers is the destination itself. It is left out of the candidates, so no
  // source is found and both fields stay empty.
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error);
}

TEST(LoadPluginEntriesFromTOML, DecodesIntoAnEmptyDocument) {
  TestHome home;
  const std::string path = home.Write("x.toml", "[[plugins]]\nname = \"a\"\ncommand = \"npx -y pkg\"\n");
  // The blanks around the path are deliberate: the loader has to trim them before opening the
  // file.
  std::vector<PluginEntry> got = loadPluginEntriesFromTOML(" " + path + " ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Args, (StringList{"-y", "pkg"}));
  // A syntax error, a missing file and cut-off JSON all give an empty list, so one bad source
  // cannot stop the scan of the others.
  EXPECT_TRUE(loadPluginEntriesFromTOML(home.Write("bad.toml", "[[plugins]\n")).empty());
  EXPECT_TRUE(loadPluginEntriesFromTOML(home.root() + "/missing.toml").empty());
  EXPECT_TRUE(loadLegacyConfigPlugins(home.Write("bad.json", "{")).empty());
}

}  // namespace
}  // namespace vusk::config
