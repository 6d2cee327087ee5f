// The settings snapshot that metrics count once per start and at each metrics switch-on: one
// increment per setting, each a bucket of a fixed vocabulary. Provider and model names become
// the official buckets ("deepseek", "mimoapi", "mimoplan") or "custom_" and the squeezed name.
#pragma once

#include <string>
#include <string_view>

#include "desktop/core/metrics_app.h"
#include "internal/config/config.h"

namespace vusk::desktop {

// The host of the trimmed address, lower-cased, without port; empty when it does not parse.
std::string MetricsOfficialProviderHost(std::string_view address);
// "deepseek", "mimoapi" or "mimoplan" for a built-in name on its official host, else empty.
std::string OfficialProviderBucket(const config::ProviderEntry& entry);
// The official bucket, else the squeezed "custom_" name; "unknown" without an entry.
std::string ProviderMetricsBucket(const config::ProviderEntry* entry);
std::string SafeModelBucket(const config::Config& cfg, std::string_view model);
std::string PlannerModelBucket(const config::Config& cfg);
std::string SafeProviderAccessBucket(const config::Config& cfg, std::string_view name);

void ObserveSettingsSnapshot(MetricsAggregator& m, const config::Config& cfg, const ShellSettings& settings);
void ObserveBotSettingsSnapshot(MetricsAggregator& m, const config::Config& cfg);
// Both snapshots, then Persist; nothing in a development build.
void RecordSettingsMetricsSnapshot(MetricsAggregator& m, const config::Config& cfg, const ShellSettings& settings);

}  // namespace vusk::desktop
