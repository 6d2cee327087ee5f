/*
 * Turns the current configuration into metric increments, one bucket per setting, and persists
 * them. RecordSettingsMetricsSnapshot drives the two Observe functions, which feed the aggregator
 * through Inc. Model and provider settings go through a chain of helpers: a reference is resolved
 * to a provider entry, the entry is checked against the built-in names and hosts, and anything
 * else becomes a squeezed "custom_" name. The functions keep no state of their own; the counts
 * live in the aggregator passed in.
 */
#include "desktop/core/metrics_settings.h"

#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/provider_access.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {
namespace {

// The official API hosts of the built-in provider entries.
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
constexpr std::string_view kMimoAPIHost = "api.xiaomimimo.com";
constexpr std::string_view kMimoPlanHost = "token-plan-cn.xiaomimimo.com";

// Lower-case, because KnownBucket lower-cases the value but not this list.
const std::vector<std::string_view> kThemeStyles = {"linen",  "slate",    "amber",    "ember",
                                                    "aurora", "carbon",   "glacier",  "nocturne",
                                                    "graphite", "midnight", "porcelain", "sandstone"};

}  // namespace

// The empty result for an unparsable address equals none of the official hosts, so
// OfficialProviderBucket then reports no match.
std::string MetricsOfficialProviderHost(std::string_view address) {
  auto url = netclient::ParseURL(TrimSpace(address));
  if (!url.ok()) return {};
  return ToLowerASCII(url->host);
}

// Name and host must both match. An entry named "deepseek" that points to a proxy host gets no
// official bucket and is counted as "custom_deepseek".
std::string OfficialProviderBucket(const config::ProviderEntry& entry) {
  const std::string name = config::canonicalDesktopOfficialProviderName(entry.Name);
  const std::string host = MetricsOfficialProviderHost(entry.BaseURL);
  if (name == "deepseek" && host == kDeepSeekHost) return "deepseek";
  if (name == "mimo-api" && host == kMimoAPIHost) return "mimoapi";
  if (name == "mimo-token-plan" && host == kMimoPlanHost) return "mimoplan";
  return {};
}

std::string ProviderMetricsBucket(const config::ProviderEntry* entry) {
  if (entry == nullptr) return "unknown";
  if (std::string official = OfficialProviderBucket(*entry); !official.empty()) return official;
  // A name without ASCII letters or digits leaves just the prefix: "custom_" followed by Chinese
  // characters is squeezed to "custom".
  return MetricBucket("custom_" + entry->Name);
}

// A blank reference means the default model, so an unset subagent or bot model is counted under
// the model in cfg.DefaultModel. For an entry "MyProv" with the model "Qwen 2.5/Max Turbo" the
// result is "custom_myprov_qwen_2_5_max_turbo".
std::string SafeModelBucket(const config::Config& cfg, std::string_view model) {
  std::string ref(TrimSpace(model));
  if (ref.empty()) ref = cfg.DefaultModel;
  auto entry = cfg.ResolveModel(ref);
  if (!entry) return "unresolved";
  // The joined string is squeezed again because the model name is still raw; this also applies the
  // 96-character limit to the whole bucket.
  return MetricBucket(ProviderMetricsBucket(&*entry) + "_" + entry->Model);
}

std::string PlannerModelBucket(const config::Config& cfg) {
  // Must come before SafeModelBucket, which would read a blank planner model as the default model
  // and hide that the planner is off.
  if (TrimSpace(cfg.Agent.PlannerModel).empty()) return "off";
  return SafeModelBucket(cfg, cfg.Agent.PlannerModel);
}

std::string SafeProviderAccessBucket(const config::Config& cfg, std::string_view name) {
  // Compares names exactly, case included. A name on the access list with no provider entry still
  // counts, as in "gone-one" giving "custom_gone_one".
  for (const auto& p : cfg.Providers)
    if (p.Name == name) return ProviderMetricsBucket(&p);
  return MetricBucket("custom_" + std::string(name));
}

void ObserveSettingsSnapshot(MetricsAggregator& m, const config::Config& cfg, const ShellSettings& settings) {
  const std::string language = cfg.DesktopLanguage();
  m.Inc("settings_language", language.empty() ? "auto" : language);
  m.Inc("client_surface", "desktop");
  m.Inc("client_version", MetricBucket(settings.version));
  m.Inc("settings_desktop_layout", cfg.DesktopLayoutStyle());
  m.Inc("settings_theme", cfg.DesktopTheme());
  // An unlisted style is counted as "default" rather than "other", so its name does not reach the
  // counts.
  m.Inc("settings_theme_style", KnownBucket(cfg.DesktopThemeStyle(), kThemeStyles) == "other"
                                    ? "default"
                                    : cfg.DesktopThemeStyle());
  m.Inc("settings_close_behavior", cfg.DesktopCloseBehavior());
  m.Inc("settings_display_mode", cfg.DesktopDisplayMode());
  const std::string auto_plan = ToLower(TrimSpace(cfg.Agent.AutoPlan));
  // "ask" counts as on, and any other value, blank included, as off.
  m.Inc("settings_auto_plan", OnOffBucket(auto_plan == "on" || auto_plan == "ask"));
  m.Inc("settings_status_bar_style", cfg.DesktopStatusBarStyle());
  // Uses the exact number of items, such as "n_7", not the ranges of CountBucket.
  m.Inc("settings_status_bar_items_count", "n_" + std::to_string(cfg.DesktopStatusBarItems().size()));
  m.Inc("settings_check_updates", OnOffBucket(cfg.DesktopCheckUpdates()));
  m.Inc("settings_default_model", SafeModelBucket(cfg, cfg.DefaultModel));
  m.Inc("settings_planner_model", PlannerModelBucket(cfg));
  m.Inc("settings_subagent_model", SafeModelBucket(cfg, cfg.Agent.SubagentModel));
  m.Inc("settings_subagent_effort", KnownBucketDefault(cfg.Agent.SubagentEffort, "auto",
                                                       {"auto", "low", "medium", "high", "xhigh", "max", "off"}));
  m.Inc("settings_reasoning_language", config::NormalizeReasoningLanguage(cfg.Agent.ReasoningLanguage));
  m.Inc("settings_provider_count", CountBucket(static_cast<int64_t>(cfg.Providers.size())));
  m.Inc("settings_provider_access_count", CountBucket(static_cast<int64_t>(cfg.Desktop.ProviderAccess.size())));
  // One increment per listed provider, so this signal can hold several buckets or a count above 1;
  // an empty list leaves the signal out.
  for (const auto& name : cfg.Desktop.ProviderAccess)
    m.Inc("settings_provider_access", SafeProviderAccessBucket(cfg, name));
}

void ObserveBotSettingsSnapshot(MetricsAggregator& m, const config::Config& cfg) {
  const config::BotConfig& bot = cfg.Bot;
  m.Inc("settings_bot_enabled", OnOffBucket(bot.Enabled));
  m.Inc("settings_bot_model", SafeModelBucket(cfg, bot.Model));
  // A blank mode counts as "ask" here, but as "default" for a single connection below, which keeps
  // connections without a mode of their own distinguishable.
  m.Inc("settings_bot_tool_approval", KnownBucketDefault(bot.ToolApprovalMode, "ask", {"ask", "auto", "yolo"}));
  m.Inc("settings_bot_allowlist", OnOffBucket(bot.Allowlist.Enabled));
  m.Inc("settings_bot_allow_all", OnOffBucket(bot.Allowlist.AllowAll));
  m.Inc("settings_bot_qq_enabled", OnOffBucket(bot.QQ.Enabled));
  m.Inc("settings_bot_feishu_enabled", OnOffBucket(bot.Feishu.Enabled));
  m.Inc("settings_bot_weixin_enabled", OnOffBucket(bot.Weixin.Enabled));
  m.Inc("settings_bot_connection_count", CountBucket(static_cast<int64_t>(bot.Connections.size())));
  // The signals in this loop add up over the connections: one on "qq" and one on an unlisted
  // provider give {"qq": 1, "other": 1}.
  for (const auto& c : bot.Connections) {
    m.Inc("settings_bot_connection_provider", KnownBucket(c.Provider, {"qq", "feishu", "weixin"}));
    m.Inc("settings_bot_connection_enabled", OnOffBucket(c.Enabled));
    // Has no fallback, so a blank status counts as "other".
    m.Inc("settings_bot_connection_status",
          KnownBucket(c.Status, {"disconnected", "pending", "connected", "error"}));
    m.Inc("settings_bot_connection_model", SafeModelBucket(cfg, c.Model));
    m.Inc("settings_bot_connection_approval",
          KnownBucketDefault(c.ToolApprovalMode, "default", {"default", "ask", "auto", "yolo"}));
  }
}

void RecordSettingsMetricsSnapshot(MetricsAggregator& m, const config::Config& cfg, const ShellSettings& settings) {
  if (settings.DevBuild()) return;
  ObserveSettingsSnapshot(m, cfg, settings);
  ObserveBotSettingsSnapshot(m, cfg);
  // Moves everything the aggregator holds into the pending file, including counts made before the
  // snapshot.
  m.Persist();
}

}  // namespace vusk::desktop
