/*
 * Checks the configuration readers first, then the remembering of chats at two levels. The
 * bindings tests and the mapping test work on a Config in memory, so they need no files. The
 * mapping test passes its own time texts ("T1", "T2") to rememberInConfig, which makes whole
 * mappings comparable. The last test runs the same change through RememberInbound on a config.toml
 * in a test home, where the kept text and the failure on a broken file can be seen.
 */
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/botruntime/bindings.h"
#include "internal/botruntime/remember.h"
#include "internal/config/test_home.h"

namespace vusk::botruntime {
namespace {

// The id comes first here, and enabled can be turned off to test connections that must be passed
// over.
config::BotConnectionConfig Conn(std::string id, std::string provider, std::string domain = "", bool enabled = true) {
  config::BotConnectionConfig c;
  c.ID = std::move(id);
  c.Provider = std::move(provider);
  c.Domain = std::move(domain);
  c.Enabled = enabled;
  return c;
}

TEST(Bindings, PlatformsIdsAndModels) {
  config::Config cfg;
  cfg.Bot.Connections = {Conn("", "QQ"), Conn("", "lark")};
  // Enabled connections whose providers are spelled "QQ" and "lark" do not make qq or feishu count
  // as configured.
  EXPECT_FALSE(PlatformConfigured(cfg, "qq"));
  EXPECT_FALSE(PlatformConfigured(cfg, "feishu"));
  cfg.Bot.Feishu.Enabled = true;
  // "lark" is marked under the key "feishu", " x " is trimmed and reported as a warning, and the
  // blank name gives neither a mark nor a warning.
  PlatformMarks marks = EnabledPlatforms(cfg, {"lark", " x ", " "});
  EXPECT_EQ(marks.enabled, (std::map<std::string, bool>{{"feishu", true}}));
  EXPECT_EQ(marks.warnings, std::vector<std::string>{"x"});
  EXPECT_EQ(EnabledPlatforms(cfg, {}).enabled.size(), 3u);

  // Without an id the runtime id is provider-domain, then the provider alone, then empty. A given
  // id wins and is trimmed.
  EXPECT_EQ(ConnectionRuntimeID(Conn("", "feishu", "lark")), "feishu-lark");
  EXPECT_EQ(ConnectionRuntimeID(Conn("", "feishu")), "feishu");
  EXPECT_EQ(ConnectionRuntimeID(Conn("", "")), "");
  EXPECT_EQ(ConnectionRuntimeID(Conn(" c1 ", "qq")), "c1");
  // The text is trimmed and matched without regard to case. A word that is no known mode, such as
  // "allow", gives an empty string.
  EXPECT_EQ(normalizeToolApprovalMode("  Full-Access "), "yolo");
  EXPECT_EQ(normalizeToolApprovalMode("Auto"), "auto");
  EXPECT_EQ(normalizeToolApprovalMode("allow"), "");

  config::Config m;
  // The model is taken from the override, then Bot.Model, then DefaultModel. Blank texts are
  // passed over, so the override " " still yields "flash", and the result is trimmed.
  m.DefaultModel = " flash ";
  EXPECT_EQ(ModelName(m, " "), "flash");
  m.Bot.Model = " pro";
  EXPECT_EQ(ModelName(m, ""), "pro");
  EXPECT_EQ(ModelName(m, " mine "), "mine");
}

TEST(Bindings, ChannelConfigs) {
  // Both connections are on qq. The later one brings model "b" and root "/w" but no approval mode,
  // so the mode of the first survives, with "bypass" normalised to "yolo". The disabled third
  // connection adds nothing.
  auto a = Conn("a", "qq");
  a.Model = "a";
  a.ToolApprovalMode = "bypass";
  auto b = Conn("b", "qq");
  b.Model = "b";
  b.WorkspaceRoot = " /w ";
  auto off = Conn("c", "qq", "", false);
  off.Model = "c";
  std::optional<ChannelMap> by_platform = ChannelConfigs({a, b, off}, true, true);
  ASSERT_TRUE(by_platform);
  EXPECT_EQ((*by_platform)["qq"], (bot::ChannelConfig{"b", "yolo", "/w"}));
  EXPECT_EQ((*ChannelConfigs({a, b}, false, false))["qq"].Model, "");
  EXPECT_FALSE(ChannelConfigs({}, true, true));
  // The connection with neither id nor provider has an empty runtime id and gets no entry, which
  // leaves "a" and "b". The root of "b" stays out because include_workspace_root is false.
  std::optional<ChannelMap> by_id = ConnectionChannelConfigs({a, b, Conn("", "")}, true, false);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->size(), 2u);
  EXPECT_EQ((*by_id)["b"], (bot::ChannelConfig{"b", "", ""}));
}

TEST(Bindings, QQSectionAndConnections) {
  config::Config cfg;
  cfg.Bot.QQ = {true, "sect-app", "SECT_ENV", false};
  // With no connections the section itself is bound, under the platform name as its id. Once a qq
  // connection exists below, it takes the place of the section, so there is still one binding.
  std::vector<bot::AdapterBinding> only_section = AdapterBindings(cfg, {{"qq", true}}, std::nullopt);
  ASSERT_EQ(only_section.size(), 1u);
  EXPECT_EQ(only_section[0].ID, "qq");
  cfg.Bot.Connections = {Conn("q-main", "qq", " d ")};
  std::vector<bot::AdapterBinding> with_conn = AdapterBindings(cfg, {{"qq", true}}, std::nullopt);
  ASSERT_EQ(with_conn.size(), 1u);
  EXPECT_EQ(with_conn[0].ID, "q-main");
  EXPECT_EQ(with_conn[0].Domain, "d");
  EXPECT_EQ(with_conn[0].Adapter->Platform(), "qq");
  EXPECT_TRUE(AdapterBindings(cfg, {{"qq", false}}, std::nullopt).empty());
}

// The default connection id matches the "c1" connection of the Remember tests; another id must
// match no connection there.
bot::InboundMessage Inbound(std::string chat_type, std::string chat, std::string user, std::string conn = "c1") {
  bot::InboundMessage m;
  m.Platform = "qq";
  m.ConnectionID = std::move(conn);
  m.ChatType = std::move(chat_type);
  m.ChatID = std::move(chat);
  m.UserID = std::move(user);
  return m;
}

TEST(Remember, MappingsPerChatMemberAndThread) {
  config::Config cfg;
  cfg.Bot.Connections = {Conn("c1", "qq")};
  cfg.Bot.Allowlist.Enabled = true;
  const config::BotAllowlist before = cfg.Bot.Allowlist;
  // The chat id is stored trimmed, which is why the next call with "u1" finds this mapping and
  // changes nothing.
  EXPECT_TRUE(rememberInConfig(&cfg, Inbound("dm", " u1 ", "u1"), "", "", "T1"));
  EXPECT_FALSE(rememberInConfig(&cfg, Inbound("dm", "u1", "u1"), "", "", "T2"));  // already there
  auto& maps = cfg.Bot.Connections[0].SessionMappings;
  ASSERT_EQ(maps.size(), 1u);
  // A direct chat leaves chat type, user and thread empty, and without any workspace root the
  // scope is "global".
  EXPECT_EQ(maps[0], (config::BotConnectionSessionMapping{"u1", "", "", "", "", "", "global", "", "T1"}));
  EXPECT_TRUE(rememberInConfig(&cfg, Inbound("dm", "u1", "u1"), "path:/s/a", "", "T3"));
  EXPECT_EQ(maps[0].SessionSource, "auto");
  // The stored session was set automatically, so a newer one may replace it.
  EXPECT_TRUE(rememberInConfig(&cfg, Inbound("dm", "u1", "u1"), "path:/s/b", "", "T4"));
  EXPECT_EQ(maps[0].SessionID, "path:/s/b");
  maps[0].SessionSource = "";  // the user chose this session
  EXPECT_FALSE(rememberInConfig(&cfg, Inbound("dm", "u1", "u1"), "path:/s/c", "", "T5"));

  // Group mappings are kept per member, so "a" and "b" in the chat "g" get one each. The root
  // "/desk" turns the first into a "project" mapping.
  EXPECT_TRUE(rememberInConfig(&cfg, Inbound("group", "g", "a"), "", "/desk", "T6"));
  EXPECT_TRUE(rememberInConfig(&cfg, Inbound("group", "g", "b"), "", "", "T7"));
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[1].UserID, "a");
  EXPECT_EQ(maps[1].Scope, "project");
  EXPECT_EQ(maps[1].WorkspaceRoot, "/desk");
  EXPECT_EQ(maps[2].UserID, "b");
  // No ThreadID is set, so the chat id stands in for it. The user "x" is not part of a thread's
  // identity.
  bot::InboundMessage thread = Inbound("thread", "t-chat", "x");
  thread.Platform = "qq";
  EXPECT_TRUE(rememberInConfig(&cfg, thread, "", "", "T8"));
  EXPECT_EQ(maps[3].ThreadID, "t-chat");
  EXPECT_FALSE(rememberInConfig(&cfg, Inbound("dm", "u9", "u9", "other"), "", "", "T9"));
  EXPECT_EQ(cfg.Bot.Allowlist, before);  // nobody is added to the allowlist
}

TEST(Remember, WritesThroughTheLockedEditAndNeverOverAnUnreadableFile) {
  config::testing_support::TestHome home;
  log::SetLevel(log::Level::kOff);
  const std::string text =
      "# mine\n[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nqq_users = [\"u1\"]\n"
      "[[bot.connections]]\nid = \"c1\"\nprovider = \"qq\"\nenabled = true\n";
  const std::string path = home.Write("home/.vusk/config.toml", text);
  int calls = 0;
  // The wrapper counts the calls that get past the rememberer's own checks. The repeated message
  // stops at its set of seen keys and the blank chat id returns even earlier, hence one call.
  auto remember = NewRemoteRememberer([&](const bot::InboundMessage& m) {
    ++calls;
    return RememberInbound(m);
  });
  remember(Inbound("dm", "u2", "u2"));
  remember(Inbound("dm", "u2", "u2"));
  remember(Inbound("dm", " ", "u2"));
  EXPECT_EQ(calls, 1);
  std::string after = home.Read("home/.vusk/config.toml");
  EXPECT_TRUE(after.starts_with("# mine\n")) << after;
  EXPECT_NE(after.find("remote_id = \"u2\""), std::string::npos) << after;
  EXPECT_NE(after.find("qq_users = [\"u1\"]"), std::string::npos) << after;
  // The text "u2"] would be the end of qq_users had the sender been added to the allowlist.
  EXPECT_EQ(after.find("\"u2\"]"), std::string::npos) << after;
  // The mapping for u2 exists but has no session yet, so this call fills it in and marks the
  // source "auto".
  ASSERT_TRUE(RememberInboundSessionWorkspace(Inbound("dm", "u2", "u2"), " path:/s/x ", "").ok());
  EXPECT_NE(home.Read("home/.vusk/config.toml").find("session_source = \"auto\""), std::string::npos);

  const std::string broken = "[bot\nenabled = tru";
  home.Write("home/.vusk/config.toml", broken);
  // The edit fails on text that does not parse, and this error must reach the caller, unlike the
  // internal "unchanged" one. The file must keep its exact bytes.
  EXPECT_FALSE(RememberInbound(Inbound("dm", "u3", "u3")).ok());
  EXPECT_EQ(home.Read("home/.vusk/config.toml"), broken);
  log::SetLevel(log::Level::kInfo);
}

}  // namespace
}  // namespace vusk::botruntime
