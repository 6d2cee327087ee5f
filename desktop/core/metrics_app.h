// Coarse usage counts: how turns end, how well the prompt cache hits, which kinds of tool and
// provider errors occur. Every value is a bucket from a fixed vocabulary or a name squeezed into
// lower-case letters, digits and "_": no conversation text is ever counted. Counts move from
// memory (Inc) to metrics-pending.json (Persist, after each finished turn) and, once per start,
// through metrics-pending.json.sending to the service's "/v1/metrics" (FlushMetrics); a failed
// upload merges them back. Both files are private and replaced atomically.
//
//   desktop::MetricsAggregator metrics(desktop::MetricsPendingPath(settings));
//   metrics.Observe(event);
//   if (event.Kind == event::Kind::TurnDone) metrics.Persist();
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/shell_settings.h"
#include "internal/base/context.h"
#include "internal/event/event.h"

namespace vusk::desktop {

// signal -> bucket -> count
using Counters = std::map<std::string, std::map<std::string, int64_t>>;

std::string MetricsPendingPath(const ShellSettings& settings);
std::string InstallIDPath(const ShellSettings& settings);

// Empty when the file is missing or does not decode.
Counters ReadCounters(const std::string& path);
// One compact JSON object, keys sorted; private, replaced atomically with the folder flushed.
Status WriteCounters(const std::string& path, const Counters& counters);

class MetricsAggregator {
 public:
  explicit MetricsAggregator(std::string path) : path_(std::move(path)) {}
  void Inc(std::string_view signal, std::string_view bucket);
  void Observe(const event::Event& e);
  // Moves the counts into the pending file; the lock is not held while the file is written.
  void Persist();
  Counters Snapshot() const;

 private:
  std::string path_;
  mutable std::mutex mu_;  // guards c_
  Counters c_;
};

// ---- Buckets ------------------------------------------------------------------------------
std::string MetricBucket(std::string_view value);
std::string KnownBucket(std::string_view value, const std::vector<std::string_view>& known);
std::string KnownBucketDefault(std::string_view value, std::string_view fallback,
                               const std::vector<std::string_view>& known);
std::string CountBucket(int64_t n);
std::string OnOffBucket(bool on);
std::string ErrorClass(std::string_view text);
std::string ToolErrorClass(std::string_view text);
// Share of cache hits in per cent, bucketed; empty when there were no cache tokens.
std::string CacheHitBucket(int64_t hit, int64_t miss);

// ---- Upload -------------------------------------------------------------------------------
struct MetricCounter {
  std::string signal;
  std::string bucket;
  int64_t count = 0;
};

// The installation's anonymous identifier (32 lower-case hex digits), made once.
Result<std::string> InstallID(const ShellSettings& settings);

// One upload; true on a status below 300.
bool PostMetrics(const ShellSettings& settings, const Context& ctx, std::string_view install_id,
                 const std::vector<MetricCounter>& counters);

enum class MetricsFlushOutcome { kSkipped, kNothingPending, kEmpty, kSent, kMergedBack };
// Uploads the pending counts once at start (nothing in a development build or with
// desktop.metrics false).
MetricsFlushOutcome FlushMetrics(const ShellSettings& settings, const Context& ctx);

}  // namespace vusk::desktop
