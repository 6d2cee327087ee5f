// Bindings of the Feishu/Lark and WeChat connections and sections.
#include <gtest/gtest.h>

#include "internal/botruntime/bindings.h"

namespace vusk::botruntime {
namespace {

// An empty id leaves ConnectionRuntimeID to build one from provider and domain, so ("feishu",
// "lark") is expected as "feishu-lark".
config::BotConnectionConfig Conn(const std::string& provider, const std::string& domain, const std::string& id = "") {
  config::BotConnectionConfig c;
  c.ID = id;
  c.Provider = provider;
  c.Domain = domain;
  c.Enabled = true;
  return c;
}

// Flattens each binding to platform/id/domain/adapter name, so one comparison checks content and
// order. An empty domain shows as two slashes in a row, as in "weixin/wx-1//weixin".
std::vector<std::string> Ids(const std::vector<bot::AdapterBinding>& bs) {
  std::vector<std::string> out;
  for (const bot::AdapterBinding& b : bs) out.push_back(b.Platform + "/" + b.ID + "/" + b.Domain + "/" + b.Adapter->Name());
  return out;
}

TEST(PlatformBindings, FeishuDomainsAndWeixinSections) {
  config::Config cfg = config::Default();
  cfg.Bot.Weixin.Enabled = true;
  EXPECT_EQ(Ids(AdapterBindings(cfg, EnabledPlatforms(cfg, {}).enabled, std::nullopt)),
            (std::vector<std::string>{"weixin/weixin/weixin/weixin"}));

  cfg.Bot.Connections = {Conn("feishu", "feishu"), Conn("feishu", "lark"), Conn("weixin", "", "wx-1")};
  const auto enabled = EnabledPlatforms(cfg, {}).enabled;
  // Asking for "lark" drops the connection with domain "feishu". The domain set filters Feishu
  // connections only, so the Weixin one stays although its domain is empty.
  EXPECT_EQ(Ids(AdapterBindings(cfg, enabled, std::set<std::string>{"lark"})),
            (std::vector<std::string>{"feishu/feishu-lark/lark/feishu", "weixin/wx-1//weixin"}));
  // The only Feishu connection passed over: the section serves when its domain is asked for.
  cfg.Bot.Connections = {Conn("feishu", "feishu")};
  cfg.Bot.Feishu.Domain = "lark";
  EXPECT_EQ(Ids(AdapterBindings(cfg, EnabledPlatforms(cfg, {"lark"}).enabled, std::set<std::string>{"lark"})),
            (std::vector<std::string>{"feishu/feishu/lark/feishu"}));
  // Now both the connection and the section have a domain outside the asked set, so nothing is
  // left to bind.
  cfg.Bot.Feishu.Domain = "feishu";
  EXPECT_TRUE(AdapterBindings(cfg, EnabledPlatforms(cfg, {"lark"}).enabled, std::set<std::string>{"lark"}).empty());
}

}  // namespace
}  // namespace vusk::botruntime
