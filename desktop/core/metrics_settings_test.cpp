/*
 * Checks how provider, model and settings values map to buckets, using configurations built in
 * memory. The first test calls the naming helpers directly; the second runs both snapshot
 * functions into one aggregator and inspects its Snapshot. No test here persists, so the pending
 * file plays no part.
 */
#include "desktop/core/metrics_settings.h"

#include <gtest/gtest.h>

namespace vusk::desktop {
namespace {

config::ProviderEntry Entry(std::string name, std::string base_url, std::string model) {
  config::ProviderEntry e;
  e.Name = std::move(name);
  e.BaseURL = std::move(base_url);
  e.Model = std::move(model);
  return e;
}

TEST(DesktopMetricsSettings, ProviderAndModelBuckets) {
  config::Config cfg;
  // The entries cover a plain custom name, a name with no ASCII letters, an alias on the official
  // host with a port and capitals, an official name on a foreign host, and an exact official
  // match.
  cfg.Providers = {Entry("MyProv", "https://llm.example/v1", "Qwen 2.5/Max Turbo"),
                   Entry("中文模型", "https://cn.example/v1", "m1"),
                   Entry("deepseek-pro", "https://API.deepseek.com:443/v1", "deepseek-chat"),
                   Entry("deepseek", "https://proxy.example/v1", "deepseek-chat"),
                   Entry("mimo-api", "https://api.xiaomimimo.com/v1", "mimo-v2")};
  EXPECT_EQ(SafeModelBucket(cfg, "MyProv"), "custom_myprov_qwen_2_5_max_turbo");
  EXPECT_EQ(ProviderMetricsBucket(&cfg.Providers[1]), "custom");
  EXPECT_EQ(SafeProviderAccessBucket(cfg, "deepseek-pro"), "deepseek");
  EXPECT_EQ(SafeProviderAccessBucket(cfg, "deepseek"), "custom_deepseek") << "an official name on another host";
  EXPECT_EQ(SafeProviderAccessBucket(cfg, "mimo-api"), "mimoapi");
  // No entry has this name, so the result is built from the name alone.
  EXPECT_EQ(SafeProviderAccessBucket(cfg, "gone-one"), "custom_gone_one");
  EXPECT_EQ(ProviderMetricsBucket(nullptr), "unknown");
  EXPECT_EQ(SafeModelBucket(cfg, "nothing-like-it"), "unresolved");
  EXPECT_EQ(PlannerModelBucket(cfg), "off");
  EXPECT_EQ(MetricsOfficialProviderHost(" https://API.deepseek.com:8443/x "), "api.deepseek.com");
  EXPECT_EQ(MetricsOfficialProviderHost("::not a url"), "");
}

TEST(DesktopMetricsSettings, SnapshotCountsOneBucketPerSetting) {
  config::Config cfg;
  cfg.Providers = {Entry("a", "https://a.example", "m"), Entry("b", "https://b.example", "m"),
                   Entry("c", "https://c.example", "m")};
  cfg.DefaultModel = "a";
  cfg.Desktop.Language = "EN";
  cfg.Desktop.LayoutStyle = "workspace";
  cfg.Desktop.ThemeStyle = "no-such-style";
  cfg.Agent.AutoPlan = " Ask ";
  cfg.Bot.Connections.resize(2);
  cfg.Bot.Connections[0].Provider = "QQ";
  cfg.Bot.Connections[1].Provider = "slack";
  // The folder need not exist, because the path is used by Persist alone.
  MetricsAggregator m("/nonexistent/metrics-pending.json");
  ObserveSettingsSnapshot(m, cfg, {.version = "v0.11.30"});
  ObserveBotSettingsSnapshot(m, cfg);
  const Counters c = m.Snapshot();
  // Returns the bucket only if the signal has exactly one, and "?" otherwise, so a missing signal
  // and one spread over two buckets both fail the comparison below.
  auto one = [&](const std::string& signal) {
    auto it = c.find(signal);
    return it == c.end() || it->second.size() != 1 ? std::string("?") : it->second.begin()->first;
  };
  // Several inputs differ from their buckets: " Ask " becomes "on", "no-such-style" becomes
  // "default", the layout "workspace" is reported as "workbench", and three providers fall into
  // "n_2_3".
  const std::pair<const char*, const char*> cases[] = {
      {"settings_language", "en"},          {"client_surface", "desktop"},
      {"client_version", "v0_11_30"},       {"settings_desktop_layout", "workbench"},
      {"settings_theme", "light"},          {"settings_theme_style", "default"},
      {"settings_auto_plan", "on"},         {"settings_check_updates", "off"},
      {"settings_default_model", "custom_a_m"}, {"settings_planner_model", "off"},
      {"settings_subagent_effort", "auto"}, {"settings_provider_count", "n_2_3"},
      {"settings_provider_access_count", "n_0"}, {"settings_bot_connection_count", "n_2_3"},
      {"settings_bot_tool_approval", "ask"},
  };
  for (const auto& [signal, bucket] : cases) EXPECT_EQ(one(signal), bucket) << signal;
  EXPECT_EQ(c.at("settings_bot_connection_provider"), (std::map<std::string, int64_t>{{"qq", 1}, {"other", 1}}));
  // Neither connection sets a mode, so both add to the same bucket and the count is 2.
  EXPECT_EQ(c.at("settings_bot_connection_approval"), (std::map<std::string, int64_t>{{"default", 2}}));
  // An empty access list yields a count of "n_0" above but no per-provider signal.
  EXPECT_FALSE(c.contains("settings_provider_access"));
}

}  // namespace
}  // namespace vusk::desktop
