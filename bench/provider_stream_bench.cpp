// CPU cost of the OpenAI-compatible client per streamed chunk (release build; goals: under 30 µs
// per chunk on a paced stream, under 5 µs back to back).
//  - From memory: line reading, event decoding, think-tag splitting and hand-over only.
//  - Over loopback from a fake server in a child process, so that the CPU time of this process
//    (every thread of it: getrusage RUSAGE_SELF) is the client's alone. Paced: chunks 5 ms
//    apart, as a model writes them (2,000 chunks, three turns each of the client and of curl,
//    medians); back to back: 200,000 chunks as fast as the socket goes.
// The counter "cpu_us_per_chunk" is the figure to compare with the goals; on the paced stream,
// "vs_curl" divides it by the CPU time per chunk of `curl -N` reading the same stream (goal: at
// most 1.0), counted without curl's own start-up (a one-chunk run of curl is taken off), as the
// client's clock starts after its set-up. bench/stream_end_to_end.py compares whole `vusk run`
// processes with curl on both wires.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/provider/openai/client.h"
#include "tests/support/child_http_server.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace vusk;
using std::chrono::milliseconds;

std::string Body(size_t chunks) {
  std::string body;
  for (const auto& e : testing::fake::ManyChunkEvents(chunks)) body += e;
  return body;
}

double ProcessCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

extern "C" char** environ;

// The CPU time of `curl -N` reading the stream of `url` (its whole process).
double CurlMicros(const std::string& url) {
  std::vector<std::string> args = {"/usr/bin/curl", "-N", "-s", "-o", "/dev/null", "-X", "POST",
                                   "-H", "Content-Type: application/json", "-d", "{}", url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// A response that hands out a prepared body in 16 KiB reads, as a socket would.
class MemoryResponse : public netclient::HttpResponse {
 public:
  explicit MemoryResponse(const std::string& body) : body_(body) {}
  int Status() const override { return 200; }
  const netclient::HeaderList& Headers() const override { return headers_; }
  Result<bool> Read(std::string& out, std::optional<std::chrono::steady_clock::time_point>) override {
    if (pos_ >= body_.size()) return false;
    size_t n = std::min<size_t>(16384, body_.size() - pos_);
    out.append(body_, pos_, n);
    pos_ += n;
    return true;
  }
  void Close() override { pos_ = body_.size(); }

 private:
  const std::string& body_;
  netclient::HeaderList headers_;
  size_t pos_ = 0;
};

class MemoryClient : public netclient::HttpClient {
 public:
  explicit MemoryClient(std::string body) : body_(std::move(body)) {}
  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context&, const netclient::HttpRequest&) override {
    return std::unique_ptr<netclient::HttpResponse>(std::make_unique<MemoryResponse>(body_));
  }

 private:
  std::string body_;
};

size_t Consume(provider::Provider& p, benchmark::State& state) {
  provider::Request req;
  req.Messages = {{.Role = "user", .Content = "hi"}};
  auto stream = p.Stream(Context::Background(), req);
  if (!stream.ok()) {
    state.SkipWithError(stream.error().Text().c_str());
    return 0;
  }
  size_t n = 0;
  while (auto c = stream->Recv()) {
    if (c->Type == provider::ChunkError) state.SkipWithError(c->Err->Text().c_str());
    n++;
  }
  return n;
}

// Streams the reply once per iteration and reports the process's CPU time per chunk.
void Run(provider::Provider& p, benchmark::State& state, size_t chunks) {
  double cpu_us = 0;
  for (auto _ : state) {
    double before = ProcessCpuMicros();
    benchmark::DoNotOptimize(Consume(p, state));
    cpu_us += ProcessCpuMicros() - before;
  }
  double total = static_cast<double>(state.iterations()) * static_cast<double>(chunks);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["cpu_us_per_chunk"] = cpu_us / total;
}

void BM_ClientParseFromMemory(benchmark::State& state) {
  constexpr size_t kChunks = 20000;
  provider::Config config{.Name = "bench", .BaseURL = "http://memory.invalid", .Model = "m"};
  config.Extra["http_transport"] =
      std::shared_ptr<netclient::HttpClient>(std::make_shared<MemoryClient>(Body(kChunks)));
  auto p = openai::New(config);
  Run(**p, state, kChunks);
}
BENCHMARK(BM_ClientParseFromMemory)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ClientStreamFromLoopback(benchmark::State& state) {
  const auto chunks = static_cast<size_t>(state.range(0));
  const milliseconds delay(state.range(1));
  // The fake model server, in a process of its own: one SSE reply of `chunks` one-word deltas,
  // each written `delay` after the one before.
  testing::ChildHttpServer server([&](testing::HttpTestServer& s) {
    s.On("POST", "/chat/completions",
         testing::StreamedResponse::Sse(testing::fake::ManyChunkEvents(chunks), delay));
    // For curl's start-up: the same reply with one chunk.
    s.On("POST", "/one/chat/completions", testing::StreamedResponse::Sse(testing::fake::ManyChunkEvents(1), delay));
  });
  if (server.Port() == 0) {
    state.SkipWithError("fake server did not start");
    return;
  }
  provider::Config config{.Name = "bench", .BaseURL = "http://127.0.0.1:" + std::to_string(server.Port()),
                          .Model = "m"};
  config.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
  auto p = openai::New(config);
  if (delay.count() == 0) return Run(**p, state, chunks);
  // Paced: a chunk costs each reader about one wake-up, whose price on a shared machine drifts
  // from one second to the next, so the client and curl take turns and the medians are compared.
  constexpr int kTurns = 3;
  std::vector<double> client, curl;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const double before = ProcessCpuMicros();
      benchmark::DoNotOptimize(Consume(**p, state));
      client.push_back((ProcessCpuMicros() - before) / static_cast<double>(chunks));
      const double start_up = CurlMicros(config.BaseURL + "/one/chat/completions");
      const double whole = CurlMicros(config.BaseURL + "/chat/completions");
      if (start_up > 0 && whole > 0) curl.push_back((whole - start_up) / static_cast<double>(chunks - 1));
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.SetItemsProcessed(static_cast<int64_t>(client.size() * chunks));
  state.counters["cpu_us_per_chunk"] = median(client);
  if (curl.empty()) return state.SkipWithError("curl failed");
  state.counters["curl_us_per_chunk"] = median(curl);
  if (median(curl) > 0) state.counters["vs_curl"] = median(client) / median(curl);
}
// Paced like a model: 2,000 chunks, 5 ms apart, three turns of the client and of curl (60 s).
BENCHMARK(BM_ClientStreamFromLoopback)
    ->Name("BM_ClientStreamPaced")
    ->Args({2000, 5})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
// Back to back: 200,000 chunks as fast as they come.
BENCHMARK(BM_ClientStreamFromLoopback)
    ->Name("BM_ClientStreamBackToBack")
    ->Args({200000, 0})
    ->Iterations(2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
