/*
 * Runs the migration of old configuration files, credentials and support folders against private
 * homes, then compares the outcome, the notice text, the written files and their modes. The
 * fixture tests swap the keychain lookup for a table, while the keyring tests go to a real, absent
 * or silent D-Bus. A migration ends in one of three ways that the tests tell apart: a result, an
 * error, or neither when there was nothing to do. The copy, plugin and notice helpers are also
 * called directly, with inputs that are awkward to reach through a whole migration.
 */
#include "internal/config/migrate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"
#include "internal/i18n/language.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// A private home whose keychain answers from a fixed table.
class MigrateTest : public ::testing::Test {
 protected:
  // The table is read at lookup time through this fixture, so a test may fill or change keychain_
  // after SetUp. An empty value counts as not found, and unavailable keeps its default, so the
  // fake reports no unreachable keychain.
  void SetUp() override {
    setLegacyKeyringCredentialValueLookup([this](const std::string& name) {
      KeyringAnswer a;
      if (auto it = keychain_.find(name); it != keychain_.end()) {
        a.value = it->second;
        a.found = !a.value.empty();
      }
      return a;
    });
  }
  // The installed function captures this fixture, so it has to be dropped before the fixture is
  // destroyed.
  void TearDown() override { setLegacyKeyringCredentialValueLookup({}); }

  std::string Credentials() const { return home_.Read("home/.vusk/.env"); }
  // Gives 0 when stat fails, so a missing file cannot pass for one with mode 0600. The file type
  // bits are masked off to leave the permissions alone.
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  TestHome home_;
  std::map<std::string, std::string> keychain_;
};

TEST_F(MigrateTest, OldJSONConfigurationWithByteOrderMark) {
  // One file gathers the tolerated oddities: a byte order mark, a key in another case (APIKEY),
  // padded values and an unknown member holding an array. The servers come in both old forms, a
  // text line under mcp and an object under mcpServers.
  const std::string json_path = home_.Write(
      "home/.vusk/config.json",
      "\xEF\xBB\xBF{\"APIKEY\": \" sk-legacy \", \"baseUrl\": \"https://api.other.example/v1\","
      " \"model\": \"deepseek-pro\", \"unknown\": [1, 2],"
      " \"mcp\": [\"files=npx -y @modelcontextprotocol/server-filesystem /srv\"],"
      " \"mcpServers\": {\"docs\": {\"type\": \"streamable-http\", \"url\": \"https://docs.example/mcp\"}},"
      " \"qq\": {\"appId\": \" 1024 \", \"appSecret\": \"qq-secret\", \"ownerOpenId\": \"owner\","
      " \"allowlist\": [\" owner \", \"friend\"]}}");
  ::chmod(json_path.c_str(), 0644);
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_TRUE(out.result);
  const std::string dest = home_.home() + "/.vusk/config.toml";
  // The count of 2 is files from the mcp text plus docs from the mcpServers object. The address
  // note appears here because an API key came along with the address; the test with an address
  // alone expects no warning.
  EXPECT_EQ(out.result->Notice(),
            "migrated your previous configuration: " + json_path + " → " + dest +
                " (2 MCP server(s)); API key saved to vusk's credentials store. The old files "
                "were left in place; those holding keys were set to mode 0600, readable by you "
                "alone.\n"
                "  note: your previous base_url was https://api.other.example/v1 — it was applied "
                "to the built-in DeepSeek providers; verify models if this endpoint is not "
                "DeepSeek-compatible\n"
                "  note: your previous QQ Bot App Secret was saved to vusk's credentials store");
  // Both secrets land in the credentials file without the padding they had in the JSON, while the
  // new config.toml only names the variables that hold them.
  EXPECT_EQ(Credentials(), "DEEPSEEK_API_KEY=sk-legacy\nQQ_BOT_APP_SECRET=qq-secret\n");
  EXPECT_EQ(Mode(dest), 0600u);
  EXPECT_EQ(Mode(json_path), 0600u) << "the old file keeps a secret and must not stay readable";

  // Reading the destination back checks what was written to disk, not just what the outcome
  // claims.
  Result<Config> cfg = LoadForEditWithoutCredentials(dest);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The old file held a bare model name; after the migration it is a provider/model reference.
  EXPECT_EQ(cfg->DefaultModel, "deepseek-pro/deepseek-v4-pro");
  for (const ProviderEntry& p : cfg->Providers) {
    // The JSON had a single address, so it is expected on each provider that takes its key from
    // DEEPSEEK_API_KEY.
    if (p.APIKeyEnv == "DEEPSEEK_API_KEY") EXPECT_EQ(p.BaseURL, "https://api.other.example/v1");
  }
  ASSERT_EQ(cfg->Plugins.size(), 2u);
  EXPECT_EQ(cfg->Plugins[0].Name, "files");
  EXPECT_EQ(cfg->Plugins[0].Command, "npx");
  // The old spelling streamable-http is stored as http.
  EXPECT_EQ(cfg->Plugins[1].Type, "http");
  EXPECT_EQ(cfg->Bot.QQ.AppID, "1024");
  EXPECT_EQ(cfg->Bot.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET");
  EXPECT_TRUE(cfg->Bot.Allowlist.Enabled);
  // The owner id and the allowlist are merged after trimming: "owner" plus " owner " and "friend"
  // gives two users, not three.
  EXPECT_EQ(cfg->Bot.Allowlist.QQUsers, (StringList{"owner", "friend"}));

  // Once config.toml exists, only the credential import runs.
  EXPECT_FALSE(MigrateLegacyIfNeededForRoot(".").result);
}

// The old address is still applied when no key was stored, but it yields neither a note nor the
// KeyToEnv flag that puts the key sentence in the notice.
TEST_F(MigrateTest, BaseAddressWithoutKeyGivesNoWarning) {
  home_.Write("home/.vusk/config.json", R"({"baseUrl": "https://proxy.example/v1", "lang": "zh"})");
  MigrationOutcome out = MigrateLegacyIfNeeded();
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->Warnings.empty());
  EXPECT_FALSE(out.result->KeyToEnv);
  Result<Config> cfg = LoadForEditWithoutCredentials(UserConfigPath());
  ASSERT_TRUE(cfg.ok());
  // The single old lang value feeds both the general and the desktop language.
  EXPECT_EQ(cfg->Language, "zh");
  EXPECT_EQ(cfg->Desktop.Language, "zh");
  EXPECT_EQ(cfg->Provider("deepseek-flash")->BaseURL, "https://proxy.example/v1");
}

TEST_F(MigrateTest, UndecodableJSONStopsTheMigration) {
  // The text is valid JSON, but a number stands where a string is needed, so decoding fails rather
  // than parsing.
  const std::string path = home_.Write("home/.vusk/config.json", "{\"apiKey\": 42}");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  EXPECT_FALSE(out.result);
  ASSERT_TRUE(out.error);
  // rfind with position 0 is a starts-with check: the path and prefix are fixed, the decoder's own
  // wording after them is left open.
  EXPECT_EQ(out.error->Text().rfind("parse legacy config " + path + ": ", 0), 0u) << out.error->Text();
  // An existing config.toml would make later starts skip the configuration migration, so a failed
  // run must not leave one behind.
  EXPECT_FALSE(std::filesystem::exists(UserConfigPath()));
}

TEST_F(MigrateTest, NothingToMigrate) {
  // Neither a result nor an error is the third outcome, and callers must not read a missing result
  // as a failure.
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(std::filesystem::exists(UserConfigPath()));
  EXPECT_FALSE(std::filesystem::exists(VUSKHomeDir())) << "a start-up without legacy files leaves no trace";
}

TEST_F(MigrateTest, FirstLegacyTOMLWithItsSupportData) {
  // Two candidates lie in the same old folder. config.toml is taken first, so the default_model in
  // vusk.toml must have no effect on the result.
  const std::string first = home_.Write(
      "home/.config/vusk/config.toml",
      "[ui]\nclose_behavior = \"exit\"\n\n[[plugins]]\nname = \"files\"\ncommand = \"npx\"\n");
  home_.Write("home/.config/vusk/vusk.toml", "default_model = \"deepseek-pro\"\n");
  home_.Write("home/.config/vusk/sessions/a/one.jsonl", "{}\n");
  home_.Write("home/.config/vusk/hooks.json", "[]");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->From, first);
  EXPECT_EQ(out.result->Plugins, 1);
  // Warnings also carries the success messages for support data, so a filled list does not mean
  // trouble. The folder is listed before the file.
  EXPECT_EQ(out.result->Warnings,
            (StringList{"successfully migrated directory sessions", "successfully migrated file hooks.json"}));
  EXPECT_EQ(home_.Read("home/.vusk/sessions/a/one.jsonl"), "{}\n");
  EXPECT_EQ(home_.Read("home/.config/vusk/sessions/a/one.jsonl"), "{}\n") << "copied, not moved";
  Result<Config> cfg = LoadForEditWithoutCredentials(UserConfigPath());
  ASSERT_TRUE(cfg.ok());
  // The old value "exit" is rewritten to "quit" on the way.
  EXPECT_EQ(cfg->Desktop.CloseBehavior, "quit");
  EXPECT_EQ(cfg->DefaultModel, Default().DefaultModel) << "only the first candidate is migrated";
  // The old file names no version, and the migrated one carries the current default.
  EXPECT_EQ(cfg->ConfigVersion, Default().ConfigVersion);
}

TEST_F(MigrateTest, LegacyTOMLBesideTheDestinationCopiesNoSupportData) {
  // Here the old file already sits in the destination folder, so its sessions are where they
  // belong. Copying them would mean copying a folder onto itself, hence no support data messages.
  home_.Write("home/.vusk/vusk.toml", "[sandbox]\nbash = \"off\"\n");
  home_.Write("home/.vusk/sessions/x.jsonl", "{}\n");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->Warnings.empty());
}

TEST_F(MigrateTest, BrokenLegacyTOMLIsReported) {
  // The table header is never closed, so the TOML parser rejects the file.
  const std::string path = home_.Write("home/.config/vusk/config.toml", "[ui\n");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text().rfind("parse legacy config " + path + ": ", 0), 0u) << out.error->Text();
}

// Across sources the first to offer a key wins: the keychain, then the credentials files in the
// order of legacyCredentialsPaths. The second half removes a key and imports again with both
// sources still offering it.
TEST_F(MigrateTest, CredentialImportOrderAndTombstones) {
  home_.Write("home/.vusk/config.toml", "");  // the configuration migration is not needed
  keychain_["DEEPSEEK_API_KEY"] = "sk-keychain";
  // This file competes on two keys and loses both: DEEPSEEK_API_KEY to the keychain and TAVILY_KEY
  // to the file under XDG_CONFIG_HOME. ONLY_HERE appears twice to show that within one file the
  // last line wins, giving b.
  const std::string later = home_.Write(
      "home/.config/vusk/credentials",
      "DEEPSEEK_API_KEY=sk-file\nTAVILY_KEY=later\nONLY_HERE=a\nONLY_HERE=b\n");
  ::chmod(later.c_str(), 0644);
  // With XDG_CONFIG_HOME set, the platform configuration place comes first.
  home_.Set("XDG_CONFIG_HOME", home_.root() + "/xdg");
  const std::string first = home_.Write("xdg/vusk/credentials", "TAVILY_KEY=first\nOTHER=\"quoted\"\n");
  // The list holds candidates, whether or not they exist: the middle path is never written in this
  // test.
  EXPECT_EQ(legacyCredentialsPaths(),
            (StringList{first, home_.home() + "/.vusk/credentials", later}));

  ASSERT_TRUE(MigrateLegacyCredentialsForRoot(".").ok());
  // The keys come out in name order, not in import order: ONLY_HERE comes from the last file yet
  // stands before OTHER and TAVILY_KEY. The quotes around OTHER's value are gone.
  EXPECT_EQ(Credentials(),
            "DEEPSEEK_API_KEY=sk-keychain\nONLY_HERE=b\nOTHER=quoted\nTAVILY_KEY=first\n");
  // The file was set to 0644 above, and importing from it tightens the mode.
  EXPECT_EQ(Mode(later), 0600u);

  // A key the user removed never comes back; a stored key is never overwritten.
  ASSERT_TRUE(RemoveCredential("DEEPSEEK_API_KEY").ok());
  // The removed key is on offer again from the keychain with a new value and from the old file as
  // sk-file, so both strings have to be absent afterwards.
  keychain_["DEEPSEEK_API_KEY"] = "sk-again";
  ASSERT_TRUE(MigrateLegacyCredentialsForRoot(".").ok());
  const std::string after = Credentials();
  EXPECT_EQ(after.find("sk-again"), std::string::npos) << after;
  EXPECT_EQ(after.find("sk-file"), std::string::npos) << after;
  EXPECT_NE(after.find("TAVILY_KEY=first"), std::string::npos) << after;
}

// copyDir merges into an existing folder: files with the same name are replaced, and files known
// only to the destination stay.
TEST(MigrateCopy, ModesAndOverwrites) {
  TestHome home;
  const std::string src = home.root() + "/old";
  const std::string dst = home.root() + "/new";
  home.Write("old/skills/brief/SKILL.md", "# brief\n");
  home.Write("old/skills/top.txt", "top");
  ::chmod((src + "/skills/top.txt").c_str(), 0640);
  ::chmod((src + "/skills/brief").c_str(), 0750);
  home.Write("new/skills/top.txt", "older copy that is replaced");
  home.Write("new/skills/mine.txt", "stays");
  ASSERT_TRUE(copyDir(src + "/skills", dst + "/skills").ok());
  EXPECT_EQ(home.Read("new/skills/top.txt"), "top");
  EXPECT_EQ(home.Read("new/skills/mine.txt"), "stays");
  EXPECT_EQ(home.Read("new/skills/brief/SKILL.md"), "# brief\n");
  struct stat st {};
  ASSERT_EQ(::stat((dst + "/skills/top.txt").c_str(), &st), 0);
  // Modes of skills are carried over as they are, 0640 for the file and 0750 for the folder,
  // unlike those of sessions and archive, which the next test expects to be narrowed.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dst + "/skills/brief").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A private file gets a private new folder.
  home.Write("old/hooks.json", "[]");
  ::chmod((src + "/hooks.json").c_str(), 0600);
  // The folder fresh does not exist yet, so copyFile has to create it. The source mode 0600 gives
  // nobody but the owner access, and the new folder follows with 0700.
  ASSERT_TRUE(copyFile(src + "/hooks.json", home.root() + "/fresh/hooks.json").ok());
  ASSERT_EQ(::stat((home.root() + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing source comes back as an error that names the step, the path and the system's reason.
  EXPECT_EQ(copyFile(src + "/none", dst + "/none").error().Text(),
            "stat " + src + "/none: no such file or directory");
  // The skills folder is already in place from the copy above and is still reported, since
  // existing files are overwritten rather than skipped.
  EXPECT_EQ(migrateSupportData(src, dst),
            (StringList{"successfully migrated directory skills", "successfully migrated file hooks.json"}));
}

// A link back up the tree, a pipe and a loose mode in the old support folder: everything is
// copied once, links and pipes are left behind, and case material comes out private.
TEST(MigrateCopy, LinkLoopCopiesOncePrivately) {
  TestHome home;
  const std::string src = home.root() + "/old";
  const std::string dst = home.root() + "/new";
  home.Write("old/sessions/a/s.jsonl", "{\"role\":\"user\"}\n");
  home.Write("old/archive/2024/case.md", "# 卷宗\n");
  home.Write("old/skills/brief/SKILL.md", "# brief\n");
  home.Write("old/config.toml", "[ui]\n");
  for (const char* p : {"/sessions", "/sessions/a", "/archive", "/archive/2024"}) ::chmod((src + p).c_str(), 0755);
  ::chmod((src + "/sessions/a/s.jsonl").c_str(), 0644);
  ::chmod((src + "/archive/2024/case.md").c_str(), 0664);
  // The target is relative to the folder holding the link, so this leads back to old itself.
  // Following it would copy old into its own skills copy again and again.
  ASSERT_EQ(::symlink("..", (src + "/skills/loop").c_str()), 0);
  // From sessions/a, two levels up is again old, so this loop starts one folder deeper.
  ASSERT_EQ(::symlink("../..", (src + "/sessions/a/up").c_str()), 0);
  // Opening a pipe for reading blocks until a writer turns up, so a copy that treated it as a file
  // would hang the test here.
  ASSERT_EQ(::mkfifo((src + "/sessions/pipe").c_str(), 0600), 0);
  // An existing copy is replaced whole; a link in its place is replaced, not followed.
  home.Write("new/archive/2024/case.md", "older text that is longer than the new one");
  home.Write("outside.txt", "not to be touched");
  std::filesystem::create_directories(dst + "/sessions/a");
  // The destination name is a link to outside.txt. Writing through it would change that file,
  // which is why its text is compared after the migration.
  ASSERT_EQ(::symlink((home.root() + "/outside.txt").c_str(), (dst + "/sessions/a/s.jsonl").c_str()), 0);

  // The order is that of the migration's own list, not of the alphabet: archive comes last.
  // config.toml is not support data, so it is neither reported nor copied.
  EXPECT_EQ(migrateSupportData(src, dst),
            (StringList{"successfully migrated directory sessions", "successfully migrated directory skills",
                        "successfully migrated directory archive"}));
  EXPECT_EQ(home.Read("new/sessions/a/s.jsonl"), "{\"role\":\"user\"}\n");
  EXPECT_EQ(home.Read("new/archive/2024/case.md"), "# 卷宗\n");
  EXPECT_EQ(home.Read("outside.txt"), "not to be touched");
  size_t files = 0;
  // The iterator does not descend into linked folders by default, so a wrongly copied loop shows
  // up as a failed check instead of an endless walk.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dst)) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 3u);  // s.jsonl, case.md, SKILL.md: once each
  struct Want {
    const char* path;
    // The sources were 0755 for folders and 0644 or 0664 for files. Under sessions and archive
    // they are expected as 0700 and 0600.
    mode_t mode;
  } modes[] = {{"/sessions", 0700},    {"/sessions/a", 0700},          {"/sessions/a/s.jsonl", 0600},
               {"/archive/2024", 0700}, {"/archive/2024/case.md", 0600}};
  for (const Want& w : modes) {
    struct stat st {};
    // lstat looks at the entry itself, so a link left at one of these paths would show its own
    // mode and not that of its target.
    ASSERT_EQ(::lstat((dst + w.path).c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 0777, w.mode) << w.path;
  }
}

// Feeds legacyPlugins a filled struct, skipping the JSON step. Four text specs and two server
// objects become four plugins: the unclosed quote drops one spec, and docs occurs in both forms
// but counts once.
TEST(MigrateLegacyPlugins, SpecsServersAndTransports) {
  legacyConfig legacy;
  legacy.mcp = {"files=npx -y pkg", "bad \"unclosed", "uvx other", "docs=https://old.example/sse"};
  // These variables are laid over the server's own: db has A and B set to "server", and B ends up
  // as "env" while A stays.
  legacy.mcpEnv = {{"files", {{"ROOT", "/srv"}}}, {"db", {{"B", "env"}}}};
  legacy.mcpDisabled = {"files"};
  // The transport may be given as type, as here, or as transport, as for db below; the mixed case
  // has to be folded before it is recognised.
  legacy.mcpServers["docs"].type = "Streamable-HTTP";
  legacy.mcpServers["docs"].url = "https://new.example/mcp";
  legacy.mcpServers["db"].transport = "stdio";
  legacy.mcpServers["db"].command = "db-server";
  legacy.mcpServers["db"].env = {{"A", "server"}, {"B", "server"}};
  // The disabled flag of a server and a name in mcpDisabled have the same effect: AutoStart is set
  // to false.
  legacy.mcpServers["db"].disabled = true;
  std::vector<PluginEntry> got = legacyPlugins(legacy);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "files");
  EXPECT_EQ(got[0].Command, "npx");
  EXPECT_EQ(got[0].Env, (StringMap{{"ROOT", "/srv"}}));
  EXPECT_EQ(got[0].AutoStart, std::optional<bool>(false));
  // A spec without a name is numbered by its place in the old list counted from 1. The rejected
  // second spec still takes up its number, so "uvx other" is mcp-3 and not mcp-2.
  EXPECT_EQ(got[1].Name, "mcp-3");
  EXPECT_EQ(got[2].Name, "docs");  // the server object replaces the text in its place
  EXPECT_EQ(got[2].Type, "http");
  EXPECT_EQ(got[2].URL, "https://new.example/mcp");
  EXPECT_EQ(got[3].Name, "db");
  // stdio is stored as an empty type.
  EXPECT_EQ(got[3].Type, "");
  EXPECT_EQ(got[3].Env, (StringMap{{"A", "server"}, {"B", "env"}}));
  EXPECT_EQ(got[3].AutoStart, std::optional<bool>(false));
  EXPECT_EQ(normalizeTransport(" SSE "), "sse");
  // An unknown transport also gives an empty string, which by itself cannot be told from stdio.
  EXPECT_EQ(normalizeTransport("websocket"), "");
  // Entries are compared after trimming, so " a" and "a " are one. Empty ones are dropped, and the
  // order is that of first appearance.
  EXPECT_EQ(mergeUniqueTrimmed({" a", "b"}, {"a ", "", "c"}), (StringList{"a", "b", "c"}));
}

// The result is filled by hand with one plugin, a stored key and one warning, so each optional
// part of the notice shows up in all three languages. The texts are compared whole, punctuation
// and line break included.
TEST(MigrationNotice, EveryLanguageSaysWhatHappenedToTheOldFiles) {
  MigrationResult r;
  r.From = "/old/config.toml";
  r.To = "/new/config.toml";
  r.Plugins = 1;
  r.KeyToEnv = true;
  r.Warnings = {"x"};
  EXPECT_EQ(r.Notice(i18n::English()),
            "migrated your previous configuration: /old/config.toml → /new/config.toml (1 MCP "
            "server(s)); API key saved to vusk's credentials store. The old files were left in "
            "place; those holding keys were set to mode 0600, readable by you alone.\n  note: x");
  EXPECT_EQ(r.Notice(i18n::Chinese()),
            "已迁移之前的配置：/old/config.toml → /new/config.toml（1 个 MCP 服务器）；API 密钥已保存到 "
            "vusk 的凭据存储。旧文件保留在原处；其中存有密钥的文件权限已设为 0600，仅你本人可读。\n  注意：x");
  EXPECT_EQ(r.Notice(i18n::ChineseTraditional()),
            "已遷移先前的設定：/old/config.toml → /new/config.toml（1 個 MCP 伺服器）；API 金鑰已儲存到 "
            "vusk 的憑證存放區。舊檔案保留在原處；其中存有金鑰的檔案權限已設為 0600，僅你本人可讀。\n  注意：x");
}

TEST(LegacyKeyring, NoSecretServiceMeansNothingFound) {
  TestHome home;
  // No socket exists at this path, so the connection fails at once: the answer is unavailable,
  // which differs from a keychain that was asked and lacks the key.
  home.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
  KeyringAnswer a = legacyKeyringCredentialValue("DEEPSEEK_API_KEY");
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(a.unavailable);
  home.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // With no bus address set, the runtime folder is pointed at a place that holds no bus, and the
  // lookup has to report the same result.
  home.Set("XDG_RUNTIME_DIR", home.root());
  a = legacyKeyringCredentialValue("DEEPSEEK_API_KEY");
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(a.unavailable);
  // A blank name is turned away before a bus is tried. That is why unavailable stays false
  // although no bus can be reached.
  EXPECT_FALSE(legacyKeyringCredentialValue("  ").unavailable);

  // The migration goes on and says why no keychain key came along.
  home.Write("home/.vusk/config.json", R"({"model": "deepseek-flash"})");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  ASSERT_FALSE(out.error) << out.error->Text();
  ASSERT_TRUE(out.result);
  // An unreachable keychain is only a warning, and the rest of the configuration still comes
  // across.
  EXPECT_EQ(out.result->Warnings,
            (StringList{"no system keychain (Secret Service) could be reached, so no keys were "
                        "imported from it"}));
}

// A bus that takes the connection and never says a word: the lookup gives up and says so.
TEST(LegacyKeyring, SilentBusTimesOut) {
  TestHome home;
  const std::string socket_path = home.root() + "/silent-bus";
  // The socket listens but accept is never called. The kernel completes the connection from the
  // backlog, so the client gets through and then waits for a reply that does not come.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size. The strict comparison leaves room for the terminating zero byte
  // that the copy below includes.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  home.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path);
  // The short limit of 200 ms keeps the test quick. A timeout sets unavailable as well as
  // timed_out, so code that checks just the former still works.
  KeyringAnswer a = legacyKeyringCredentialValue("DEEPSEEK_API_KEY", std::chrono::milliseconds(200));
  EXPECT_FALSE(a.found);
  EXPECT_TRUE(a.unavailable);
  EXPECT_TRUE(a.timed_out);

  // The second half needs the timed-out answer, not the wait, so a fake returns it at once.
  setLegacyKeyringCredentialValueLookup([](const std::string&) {
    KeyringAnswer slow;
    slow.unavailable = slow.timed_out = true;
    return slow;
  });
  home.Write("home/.vusk/config.json", R"({"model": "deepseek-flash"})");
  MigrationOutcome out = MigrateLegacyIfNeededForRoot(".");
  // The fake is removed before the assertions, because a failing ASSERT leaves the function and
  // would keep it installed for later tests.
  setLegacyKeyringCredentialValueLookup(nullptr);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Warnings,
            (StringList{"the system keychain (Secret Service) did not answer in time, so no keys "
                        "were imported from it"}));
  ::close(listener);
}

// Runs inside a private D-Bus session with gnome-keyring (started by the test below).
TEST(LegacyKeyring, ChildReadsTheSecretService) {
  // RealSecretService sets this variable before it starts the test binary again; an ordinary run
  // has no prepared keyring and skips.
  if (std::getenv("VUSK_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "runs inside the session";
  // The name is padded on purpose: it has to be trimmed to match the account stored by the script.
  KeyringAnswer a = legacyKeyringCredentialValue(" DEEPSEEK_API_KEY ");
  EXPECT_TRUE(a.found);
  EXPECT_FALSE(a.unavailable);
  EXPECT_EQ(a.value, "sk-from-keychain");
  EXPECT_FALSE(legacyKeyringCredentialValue("NOT_STORED_KEY").found);
  // No fake is installed in this process, so the import takes its key from the real service.
  ASSERT_TRUE(MigrateLegacyCredentialsForRoot(".").ok());
  EXPECT_TRUE(CredentialStored("DEEPSEEK_API_KEY"));
}

TEST(LegacyKeyring, RealSecretService) {
  // command -v exits with a nonzero status for a tool that is not found, and one absent tool is
  // enough to skip.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  TestHome home;
  home.Set("XDG_DATA_HOME", home.home() + "/.local/share");
  // A private runtime folder, so parallel runs never meet each other's keyring daemon.
  const std::string runtime = home.root() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  home.Set("XDG_RUNTIME_DIR", runtime);
  // An inherited address would point at the session of whoever runs the tests; dbus-run-session
  // sets a new one for its children.
  home.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  home.Set("VUSK_KEYRING_CHILD", "1");
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not end its result with a zero byte. The buffer size passed above is one less
  // than the array, which keeps a place for it.
  self[n] = '\0';
  const std::string log = home.root() + "/child.log";
  // The daemon may take a moment to own its bus name: store until the item reads back.
  const std::string script =
      "printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; i=0; "
      "until printf %s sk-from-keychain | secret-tool store --label=old service vusk account "
      "DEEPSEEK_API_KEY && [ \"$(secret-tool lookup service vusk account DEEPSEEK_API_KEY)\" = "
      "sk-from-keychain ]; do i=$((i+1)); [ $i -ge 50 ] && exit 3; sleep 0.1; done; exec \"" +
      std::string(self) + "\" --gtest_filter=LegacyKeyring.ChildReadsTheSecretService";
  // The script is wrapped in single quotes here, so its own text may use double quotes only. It
  // tries up to 50 times with 0.1 s pauses, about five seconds, then gives up with status 3; exec
  // makes the test's exit status that of the shell.
  const std::string cmd = "dbus-run-session -- sh -c '" + script + "' >'" + log + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = home.Read("child.log");
  ASSERT_EQ(rc, 0) << out;
  // A skipped test also ends with status 0, so the log has to show that one test passed and that
  // none was skipped.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
}  // namespace vusk::config
