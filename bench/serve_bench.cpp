// The HTTP mode's hot paths: one event fanned out to eight event-stream subscribers, and the
// unchanged-history reply that a polling client gets as a 304.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "internal/serve/broadcaster.h"
#include "internal/serve/json_reply.h"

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
        for (auto& sub : subs) {
          while (auto item = sub->Next(std::chrono::milliseconds(0))) benchmark::DoNotOptimize(item);
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_FanOut20kEventsTo8)->Unit(benchmark::kMillisecond);

void BM_UnchangedHistory304(benchmark::State& state) {
  vusk::json::Value messages = vusk::json::Value::array();
  for (int i = 0; i < 2000; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "第" + std::to_string(i) + "条：请核对合同第三条的付款期限与违约金比例。"}});
  }
  vusk::json::Value history = {{"messages", messages}};
  httplib::Request first;
  httplib::Response res;
  vusk::serve::WriteJSONCached(first, res, history);
  httplib::Request again;
  again.set_header("If-None-Match", res.get_header_value("ETag"));
  for (auto _ : state) {
    httplib::Response r;
    vusk::serve::WriteJSONCached(again, r, history);
    if (r.status != 304) state.SkipWithError("not a 304");
  }
}
BENCHMARK(BM_UnchangedHistory304)->Unit(benchmark::kMicrosecond);

}  // namespace
