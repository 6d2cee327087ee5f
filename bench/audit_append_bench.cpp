// Cost of one audit append at the start and at the end of a 10,000-record log. The chain state
// of the last append is kept, so the two should stay within a small factor of each other.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/sessionaudit/audit.h"

namespace {

using vusk::sessionaudit::Log;
namespace json = vusk::json;

std::string TempDirPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "audit-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// One run of 10,000 appends; reports microseconds per append over the first and last 500.
void BM_AuditAppendStartVersusEnd(benchmark::State& state) {
  constexpr int kRecords = 10000;
  constexpr int kWindow = 500;
  for (auto _ : state) {
    std::string dir = TempDirPath();
    Log log;
    if (!log.Bind(dir + "/s.jsonl").ok()) state.SkipWithError("bind failed");
    json::Value data = {{"index", 0}, {"text", "起草起诉状并核对证据清单"}};
    double first = 0, last = 0;
    for (int i = 0; i < kRecords; ++i) {
      data["index"] = i;
      auto t0 = std::chrono::steady_clock::now();
      if (!log.Append("user/message", data).ok()) state.SkipWithError("append failed");
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (i < kWindow) first += us;
      if (i >= kRecords - kWindow) last += us;
    }
    state.counters["start_us_per_append"] = first / kWindow;
    state.counters["end_us_per_append"] = last / kWindow;
    state.counters["end_over_start"] = last / first;
    (void)log.Close();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_AuditAppendStartVersusEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

// Appends to a log that already holds `range(0)` records.
void BM_AuditAppendAtLength(benchmark::State& state) {
  std::string dir = TempDirPath();
  Log log;
  if (!log.Bind(dir + "/s.jsonl").ok()) state.SkipWithError("bind failed");
  for (int64_t i = 0; i < state.range(0); ++i) (void)log.Append("seed", json::Value{{"i", i}});
  for (auto _ : state) {
    if (!log.Append("turn/end", json::Value{{"ok", true}}).ok()) state.SkipWithError("append failed");
  }
  (void)log.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditAppendAtLength)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
