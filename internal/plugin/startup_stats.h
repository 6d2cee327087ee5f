// How long each eagerly started server took to start, kept per server beside its schema cache
// ("mcp/<slug>.stats.json", the last kMaxStartupSamples durations), and the advice drawn from
// it: a server that was at or over its budget for the last N starts is moved to background
// start for the session.
//
//   (void)plugin::RecordStartup(spec.Name, elapsed);
//   if (auto r = plugin::Recommend(spec.Name, 5s, 0); r.Demote) notice(r.Reason);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::plugin {

inline constexpr int kStatsVersion = 1;
inline constexpr size_t kMaxStartupSamples = 20;
inline constexpr int kDefaultDemoteAfter = 3;

struct StartupStats {
  int Version = 0;  // 0: none recorded (or unreadable)
  std::vector<int64_t> SamplesMs;  // oldest first
  std::string LastSeen;
};

struct Recommendation {
  bool Demote = false;
  std::chrono::milliseconds P99{0};
  std::string Reason;  // set only when demoting
};

// Appends `d` (whole milliseconds, negative as 0) to the server's samples.
Status RecordStartup(std::string_view server, std::chrono::nanoseconds d);
// Demote when each of the last `streak` samples (below 1: kDefaultDemoteAfter) reached `budget`.
Recommendation Recommend(std::string_view server, std::chrono::milliseconds budget, int streak);

StartupStats LoadStartupStats(const std::string& path);
// The 99th-percentile sample; for up to 99 samples the largest.
std::chrono::milliseconds P99(std::vector<int64_t> samples_ms);

}  // namespace vusk::plugin
