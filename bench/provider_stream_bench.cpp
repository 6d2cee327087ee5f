// CPU cost of the OpenAI-compatible client per streamed chunk: a 20,000-chunk reply is parsed
// from memory (the client's own work only: line reading, event decoding, think-tag splitting,
// hand-over to the consumer) and, for comparison, streamed from the loopback fake server.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "internal/provider/openai/client.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace vusk;
constexpr size_t kChunks = 20000;

std::string Body() {
  std::string body;
  for (const auto& e : testing::fake::ManyChunkEvents(kChunks)) body += e;
  return body;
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

void Consume(provider::Provider& p, benchmark::State& state) {
  provider::Request req;
  req.Messages = {{.Role = "user", .Content = "hi"}};
  auto stream = p.Stream(Context::Background(), req);
  if (!stream.ok()) {
    state.SkipWithError(stream.error().Text().c_str());
    return;
  }
  size_t n = 0;
  while (auto c = stream->Recv()) n++;
  benchmark::DoNotOptimize(n);
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks));
  state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(kChunks),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_ClientParseFromMemory(benchmark::State& state) {
  provider::Config config{.Name = "bench", .BaseURL = "http://memory.invalid", .Model = "m"};
  config.Extra["http_transport"] = std::shared_ptr<netclient::HttpClient>(std::make_shared<MemoryClient>(Body()));
  auto p = openai::New(config);
  for (auto _ : state) Consume(**p, state);
  Report(state);
}
BENCHMARK(BM_ClientParseFromMemory)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ClientStreamFromLoopback(benchmark::State& state) {
  testing::HttpTestServer server;
  // One write per event, as a provider sends them.
  server.On("POST", "/chat/completions", testing::fake::SseReply(testing::fake::ManyChunkEvents(kChunks)));
  provider::Config config{.Name = "bench", .BaseURL = server.Url(), .Model = "m"};
  config.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
  auto p = openai::New(config);
  for (auto _ : state) Consume(**p, state);
  Report(state);
}
BENCHMARK(BM_ClientStreamFromLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
