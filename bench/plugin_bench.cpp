// Cost of the tool-server client (release build).
//  - BM_StdioToolCalls: 10,000 sequential tools/call round trips to a minimal standard-I/O
//    server (python3, a process of its own). The counter "cpu_us_per_call" is this process's CPU
//    time (every thread: getrusage RUSAGE_SELF) per call, the client's share alone.
//  - BM_HttpEventStream: one tools/call whose answer comes after an event stream of progress
//    notifications that fills the 16 MiB stream bound, from a fake server in a child process.
//    The counter "MiB_per_s" is the stream rate; "cpu_ms" the client's CPU time per stream.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "internal/base/json.h"
#include "internal/plugin/client.h"
#include "tests/support/child_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vusk;

double ProcessCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

constexpr const char* kMinimalServer = R"PY(
import json, sys
out = sys.stdout
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m: continue
    meth = m["method"]
    if meth == "initialize": r = {"capabilities": {"tools": {}}}
    elif meth == "tools/list": r = {"tools": [{"name": "echo"}]}
    else: r = {"content": [{"type": "text", "text": "ok"}]}
    out.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n"); out.flush()
)PY";

void BM_StdioToolCalls(benchmark::State& state) {
  constexpr int kCalls = 10000;
  testing::TempDir dir;
  const auto script = dir.Write("server.py", kMinimalServer);
  plugin::Spec spec{.Name = "bench", .Command = "python3", .Args = {script.string()}};
  auto client = plugin::Client::Start(Context::Background(), Context::Background(), spec);
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  double cpu_us = 0;
  for (auto _ : state) {
    const double before = ProcessCpuMicros();
    for (int i = 0; i < kCalls; ++i) {
      auto r = (*client)->CallTool(Context::Background(), "echo", R"({"message":"合同"})", nullptr);
      if (!r.ok()) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    cpu_us += ProcessCpuMicros() - before;
  }
  (*client)->Close();
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
  state.counters["cpu_us_per_call"] = cpu_us / calls;
}
BENCHMARK(BM_StdioToolCalls)->Iterations(3)->Unit(benchmark::kMillisecond);

// Progress notifications of about 1 KiB each up to just under the stream bound, then the answer
// (the id of the first call after the set-up is 2).
std::vector<std::string> StreamEvents(size_t* total) {
  const std::string note = R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"message":")" +
                           std::string(960, 'x') + "\"}}\n\n";
  const std::string answer = R"(data: {"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"done"}]}})"
                             "\n\n";
  std::vector<std::string> events;
  *total = answer.size();
  while (*total + note.size() < plugin::kMaxMessageBytes - 4096) {
    events.push_back(note);
    *total += note.size();
  }
  events.push_back(answer);
  return events;
}

void BM_HttpEventStream(benchmark::State& state) {
  size_t bytes = 0;
  const std::vector<std::string> events = StreamEvents(&bytes);
  // JSON for the session set-up; for tools/call the event stream.
  testing::ChildHttpServer server([&](testing::HttpTestServer& s) {
    s.On("POST", "/mcp", [&](const testing::CapturedRequest& req) -> testing::Reply {
      auto m = json::Parse(req.body);
      const std::string method = m.ok() ? m->value("method", "") : "";
      if (method == "tools/call") return testing::StreamedResponse::Sse(events);
      if (method != "initialize") return testing::HttpResponse{.status = 202, .body = ""};
      return testing::HttpResponse::Json(R"({"jsonrpc":"2.0","id":)" + std::to_string(m->value("id", 0)) +
                                         R"(,"result":{"capabilities":{"tools":{}}}})");
    });
  });
  if (server.Port() == 0) {
    state.SkipWithError("fake server did not start");
    return;
  }
  plugin::Spec spec{.Name = "bench", .Type = "http",
                    .URL = "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp"};
  double cpu_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = plugin::Client::Start(Context::Background(), Context::Background(), spec);
    if (!client.ok()) {
      state.SkipWithError(client.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    const double before = ProcessCpuMicros();
    auto r = (*client)->CallTool(Context::Background(), "echo", "{}", nullptr);
    cpu_us += ProcessCpuMicros() - before;
    if (!r.ok() || *r != "done") {
      state.SkipWithError(r.ok() ? ("answer: " + *r).c_str() : r.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    (*client)->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 20),
      benchmark::Counter::kIsRate);
  state.counters["cpu_ms"] = cpu_us / 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HttpEventStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
