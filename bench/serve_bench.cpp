// The HTTP mode's hot paths: one event fanned out to eight event-stream subscribers, a turn's
// burst (3,000 progress lines and 2,000 text chunks) to three stream threads that take what is
// queued at each wake-up while a fourth never reads, and the unchanged-history reply that a
// polling client gets as a 304 (against a changed one). The whole process under bursts:
// bench/serve_burst.py.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/serve/broadcaster.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/views.h"

namespace {

using vusk::serve::Broadcaster;

void BM_FanOut20kEventsTo8(benchmark::State& state) {
  Broadcaster bc;
  bc.SetSessionPathFn([] { return std::string("/sessions/case-2026-001.jsonl"); });
  std::vector<std::unique_ptr<Broadcaster::Subscription>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(bc.Subscribe());
  vusk::event::Event ev;
  ev.Kind = vusk::event::Kind::Text;
  ev.Text = "根据《民法典》第五百七十七条，当事人一方不履行合同义务的，应当承担违约责任。";
  for (auto _ : state) {
    for (int i = 0; i < 20000; ++i) {
      bc.Emit(ev);
      if (i % 32 == 31) {
        for (auto& sub : subs) benchmark::DoNotOptimize(sub->TakeAll(std::chrono::milliseconds(0)));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_FanOut20kEventsTo8)->Unit(benchmark::kMillisecond);

// Until every reading stream thread has the turn's end; counters: the writes each made.
void BM_TurnBurstTo3Readers(benchmark::State& state) {
  using vusk::event::Event;
  using vusk::event::Kind;
  double writes = 0;
  for (auto _ : state) {
    Broadcaster bc;
    bc.SetSessionPathFn([] { return std::string("/sessions/case-2026-001.jsonl"); });
    auto stalled = bc.Subscribe();
    std::atomic<int> done{0};
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&, sub = bc.Subscribe()] {
        for (;;) {
          auto items = sub->TakeAll(std::chrono::milliseconds(50));
          if (items.empty()) continue;
          std::string frames;
          for (const auto& item : items) frames += "data: " + *item + "\n\n";
          ++taken;
          if (frames.find("\"kind\":\"turn_done\"") != std::string::npos) break;
        }
        ++done;
      });
    }
    Event progress{.Kind = Kind::ToolProgress};
    progress.Tool.ID = "call_1";
    for (int i = 1; i <= 3000; ++i) {
      progress.Tool.Output = "line " + std::to_string(i) + "\n";
      bc.Emit(progress);
    }
    Event text{.Kind = Kind::Text, .Text = "根据合同第三条，"};
    for (int i = 0; i < 2000; ++i) bc.Emit(text);
    bc.Emit(Event{.Kind = Kind::TurnDone});
    for (auto& t : readers) t.join();
    if (done != 3) state.SkipWithError("a reader missed the end");
    writes += static_cast<double>(taken.load()) / 3;
  }
  state.counters["writes_per_reader"] = benchmark::Counter(writes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TurnBurstTo3Readers)->Unit(benchmark::kMillisecond);

// A conversation of 2,000 messages.
std::vector<vusk::provider::Message> History2000() {
  std::vector<vusk::provider::Message> history;
  for (int i = 0; i < 2000; ++i) {
    history.push_back({.Role = i % 2 ? "assistant" : "user",
                       .Content = "第" + std::to_string(i) + "条：请核对合同第三条的付款期限与违约金比例。"});
  }
  return history;
}

// The whole reply of an unchanged /history: the view's version compared with the kept one and
// answered with a 304 (the handler's path; the view of 2,000 messages is built once).
void BM_UnchangedHistory304(benchmark::State& state) {
  const std::vector<vusk::provider::Message> history = History2000();
  std::map<int64_t, vusk::messagefeedback::Identity> ids;
  for (int i = 1; i < 2000; i += 2) ids[i] = {.MessageID = "m" + std::to_string(i), .MessageIndex = i, .MessageSHA256 = "ab"};
  vusk::serve::VersionedTag kept;
  const std::string version = "2001:4000:/sessions/case-2026-001.jsonl.auditlog";
  httplib::Request first;
  httplib::Response res;
  vusk::serve::WriteJSONCached(first, res, vusk::serve::HistoryJSON(history, ids));
  kept.Keep(version, first, res);
  httplib::Request again;
  again.set_header("If-None-Match", res.get_header_value("ETag"));
  for (auto _ : state) {
    httplib::Response r;
    if (!kept.AnswerUnchanged(again, r, version)) {
      vusk::serve::WriteJSONCached(again, r, vusk::serve::HistoryJSON(history, ids));
      kept.Keep(version, again, r);
    }
    if (r.status != 304) state.SkipWithError("not a 304");
  }
}

// The same view when it changed: built, encoded and hashed again.
void BM_ChangedHistory(benchmark::State& state) {
  const std::vector<vusk::provider::Message> history = History2000();
  std::map<int64_t, vusk::messagefeedback::Identity> ids;
  httplib::Request req;
  for (auto _ : state) {
    httplib::Response r;
    vusk::serve::WriteJSONCached(req, r, vusk::serve::HistoryJSON(history, ids));
    if (r.status != 200) state.SkipWithError("not a 200");
  }
}
BENCHMARK(BM_ChangedHistory)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_UnchangedHistory304)->Unit(benchmark::kMicrosecond);

}  // namespace
