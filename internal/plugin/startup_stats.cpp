/*
 * Keeps a bounded history of startup times per server in a small JSON file and judges from it
 * whether the server is persistently slow. RecordStartup reads the file, appends one sample, trims
 * the oldest and replaces the file; Recommend only reads it. No state is held in memory between
 * calls, so the order of samples on disk carries the history.
 */
#include "internal/plugin/startup_stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"
#include "internal/plugin/cache.h"

namespace vusk::plugin {
namespace {

constexpr size_t kMaxStatsBytes = 64 << 10;

std::string LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // tm_gmtoff is in seconds and the formatter is given minutes: UTC+8 is 28800 / 60 = 480.
  localtime_r(&t, &tm);
  return FormatRFC3339Nano(now, static_cast<int>(tm.tm_gmtoff / 60));
}

}  // namespace

StartupStats LoadStartupStats(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kMaxStatsBytes});
  if (!text.ok()) {
    // A missing file is normal before the first recorded start, so it is not logged.
    if (fileutil::ErrnoOf(text.error()) != ENOENT) {
      log::Warn("plugin", "plugin: read startup stats failed", {{"path", path}, {"err", text.error().Text()}});
    }
    return {};
  }
  auto doc = json::Parse(*text, {.max_bytes = kMaxStatsBytes, .allow_duplicate_keys = true});
  if (!doc.ok()) {
    log::Warn("plugin", "plugin: parse startup stats failed", {{"path", path}, {"err", doc.error().Text()}});
    return {};
  }
  StartupStats s;
  try {
    s.Version = doc->value("version", 0);
    if (auto it = doc->find("samples_ms"); it != doc->end() && !it->is_null()) {
      s.SamplesMs = it->get<std::vector<int64_t>>();
    }
    s.LastSeen = doc->value("last_seen", "");
  } catch (const json::Value::exception& e) {
    // A field of the wrong type discards the whole record, including fields already read, so
    // callers see version 0.
    log::Warn("plugin", "plugin: parse startup stats failed", {{"path", path}, {"err", e.what()}});
    return {};
  }
  return s;
}

Status RecordStartup(std::string_view server, std::chrono::nanoseconds d) {
  const std::string path = StatsPath(server);
  if (path.empty()) return Ok();
  StartupStats s = LoadStartupStats(path);
  // A file that was missing, unreadable or of another version starts over here, and the write
  // below replaces it.
  if (s.Version != kStatsVersion) s = StartupStats{.Version = kStatsVersion};
  s.SamplesMs.push_back(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  if (s.SamplesMs.size() > kMaxStartupSamples) {
    s.SamplesMs.erase(s.SamplesMs.begin(), s.SamplesMs.end() - kMaxStartupSamples);
  }
  json::Value doc = {{"version", kStatsVersion}, {"samples_ms", s.SamplesMs}, {"last_seen", LocalNow()}};
  // The lambda gives VUSK_TRY a scope to return from, so a failed encoding and a failed write both
  // reach the one warning below.
  Status st = [&]() -> Status {
    std::string text = VUSK_TRY(json::Write(doc));
    return fileutil::AtomicWriteFile(path, text, 0600);
  }();
  if (!st.ok()) {
    log::Warn("plugin", "plugin: record startup stats failed",
              {{"server", std::string(server)}, {"err", st.error().Text()}});
  }
  return st;
}

// Takes a copy because it sorts: Recommend still needs its samples in time order afterwards.
std::chrono::milliseconds P99(std::vector<int64_t> samples) {
  if (samples.empty()) return std::chrono::milliseconds(0);
  std::sort(samples.begin(), samples.end());
  const auto n = static_cast<int64_t>(samples.size());
  // Rounds 0.99 * n up, then makes it zero-based: 20 samples give index 19, 100 give index 98.
  int64_t idx = static_cast<int64_t>(std::trunc(std::fma(0.99, static_cast<double>(n), 0.9999999))) - 1;
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return std::chrono::milliseconds(samples[static_cast<size_t>(idx)]);
}

Recommendation Recommend(std::string_view server, std::chrono::milliseconds budget, int streak) {
  // Samples are stored as 0 or more, so a zero budget would count every start as slow.
  if (budget.count() <= 0) return {};
  if (streak < 1) streak = kDefaultDemoteAfter;
  const std::string path = StatsPath(server);
  if (path.empty()) return {};
  StartupStats s = LoadStartupStats(path);
  if (s.Version != kStatsVersion || s.SamplesMs.empty()) return {};
  Recommendation r{.P99 = P99(s.SamplesMs)};
  const size_t n = static_cast<size_t>(streak);
  if (s.SamplesMs.size() < n) return r;
  for (size_t i = s.SamplesMs.size() - n; i < s.SamplesMs.size(); ++i) {
    // One start under budget breaks the streak: with budget 5000 and streak 3, 4000, 5000, 7000
    // does not demote, while 5000, 6000, 7000 does. The percentile is returned either way.
    if (s.SamplesMs[i] < budget.count()) return r;
  }
  r.Demote = true;
  r.Reason = "plugin " + Quote(server) + " has been slow " + std::to_string(streak) +
             " startups in a row (last " + std::to_string(s.SamplesMs.back()) + "ms, budget " +
             std::to_string(budget.count()) + "ms); demoting to background startup this session";
  return r;
}

}  // namespace vusk::plugin
