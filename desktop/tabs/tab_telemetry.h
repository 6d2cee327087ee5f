// What a tab's in-process controller has done so far: the files the agent read and the tokens,
// time and cost of its turns, kept in memory per tab and saved beside the session file as
// `<session>.telemetry.json`, so the context panel shows the same figures after a restart. Also
// the page's record of an agent event of a tab and the tab's activity status in the project tree.
//
//   tab->telemetry->recordUsage(event);
//   (void)saveTelemetry(session_path, tab->telemetry->snapshot(NowMs()));
//   TabTelemetrySnapshot saved = loadTelemetry(session_path);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/event/event.h"

namespace vusk::control {
class SessionAPI;
}

namespace vusk::desktop {

struct ReadFileRecord {
  std::string path;
  int64_t turn = 0;
  int64_t time = 0;  // milliseconds since 1970 (UTC)
  int64_t offset = 0;
  int64_t limit = 0;
  bool truncated = false;

  friend bool operator==(const ReadFileRecord&, const ReadFileRecord&) = default;
};

struct UsageSourceStats {
  int64_t promptTokens = 0, completionTokens = 0, totalTokens = 0, reasoningTokens = 0;
  int64_t cacheHitTokens = 0, cacheMissTokens = 0, requestCount = 0;
  double sessionCost = 0;
  std::string sessionCurrency;
  double sessionCostUsd = 0;  // the same figure as sessionCost: nothing is converted

  friend bool operator==(const UsageSourceStats&, const UsageSourceStats&) = default;
};

struct SessionUsageStats : UsageSourceStats {
  int64_t elapsedMs = 0;
  std::map<std::string, UsageSourceStats> sources;  // "executor" is the main agent
  // Never written: the running turn's start and the main agent's session cache counters last
  // seen, from which the cache figures of the next usage are told apart.
  int64_t activeTurnStartMs = 0;
  int64_t lastExecutorSessionHit = 0;
  int64_t lastExecutorSessionMiss = 0;

  friend bool operator==(const SessionUsageStats&, const SessionUsageStats&) = default;
};

inline constexpr int kTelemetryVersion = 2;

struct TabTelemetrySnapshot {
  int version = kTelemetryVersion;  // 1: read from the legacy form, a bare list of reads
  std::vector<ReadFileRecord> readFiles;
  SessionUsageStats usage;
};

// A tab's telemetry; every member takes the one lock.
class TabTelemetry {
 public:
  void recordReadFile(ReadFileRecord record);
  void recordTurnStarted(int64_t now_ms);
  void recordTurnDone(int64_t now_ms);
  // Nothing for an event without usage.
  void recordUsage(const event::Event& ev);
  // A copy with the running turn's time so far and the private fields cleared.
  TabTelemetrySnapshot snapshot(int64_t now_ms) const;
  void reset();
  // Takes the saved reads and usage (a restored session's sidecar).
  void restore(const TabTelemetrySnapshot& saved);
  // The reads and usage of `other` (a runtime moving to another tab), private fields included.
  void copyFrom(const TabTelemetry& other);

 private:
  mutable std::mutex mu_;  // telemMu
  std::vector<ReadFileRecord> reads_;
  SessionUsageStats usage_;
};

int64_t NowMs();

// `<session>.telemetry.json`.
std::string telemetryPath(const std::string& session_path);
json::Value telemetryJSON(const TabTelemetrySnapshot& snapshot);
// Writes the sidecar of the session through a temporary file and a rename, so a reader (or a
// crash mid-write) finds the old content or the new one, never a torn file.
Status saveTelemetry(const std::string& session_path, TabTelemetrySnapshot snapshot);
// Never fails: unreadable gives empty version 2, not the current form empty version 1, the
// legacy list its reads (version 1).
TabTelemetrySnapshot loadTelemetry(const std::string& session_path);

// The path, offset and limit a read_file call asked for; arguments that are not a record with a
// path are kept whole as the path.
ReadFileRecord readRecordOfTool(const event::Tool& tool);

// The wire form of the event with the tab's id and the event's session cache counters.
json::Value toWireTab(const std::string& tab_id, const event::Event& ev);

inline constexpr std::string_view kActivityStreaming = "streaming";
inline constexpr std::string_view kActivityThinking = "thinking";
inline constexpr std::string_view kActivityWaiting = "waiting_confirmation";
inline constexpr std::string_view kActivityError = "error";
inline constexpr std::string_view kActivityPaused = "paused";
inline constexpr std::string_view kActivityBackgroundJob = "background_job";

// (status, whether the event sets one at all).
std::pair<std::string, bool> topicActivityStatusFromEvent(const event::Event& ev);
// "background … started: / finished: / failed: / killed: …" notices of background jobs.
bool isBackgroundJobLifecycleNotice(const event::Event& ev);
// The status the project tree shows: the stored one, corrected by the controller's own state.
std::string activityStatusForTab(const std::string& stored, const control::SessionAPI* ctrl);

}  // namespace vusk::desktop
