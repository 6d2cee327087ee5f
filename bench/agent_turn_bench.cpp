// The agent's own cost while a model streams: a 20,000-chunk reply with 60 registered tools runs
// through Agent::Run into a sink that encodes every event as a wire line. The provider hands its
// chunks over on the consumer's thread, so the time per chunk is the agent's (events, buffers,
// wire encoding). CaptureShape is measured per request over the same 60 schemas.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/prefix_shape.h"
#include "internal/eventwire/wire.h"

namespace {

using namespace vusk;

// Plays a scripted model reply through a complete agent turn and, apart from that, times the shape
// capture over the same set of tool schemas. The turn benchmark shares its registry, provider and
// sink across iterations, but makes a new session and agent each time, so no history from earlier
// turns adds to the cost. Every event ends in the sink, which encodes it and keeps only its size.
constexpr size_t kChunks = 20000;
constexpr int kTools = 60;

class PulledProvider : public provider::Provider {
 public:
  std::string Name() const override { return "bench"; }
  // The closure outlives this call, so its counter sits behind a shared pointer. A new counter for
  // each call makes every stream start at chunk 0. Returning true asks to be pulled again, and
  // false ends the stream.
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    auto next = std::make_shared<size_t>(0);
    return provider::ChunkStream::Pull([] {}, [next](provider::ChunkSink& sink) -> Result<bool> {
      size_t i = (*next)++;
      if (i < kChunks) {
        // The texts cycle from "词0 " to "词9 ", each 5 bytes in UTF-8, so a whole reply is 100,000
        // bytes.
        sink.Send(provider::Chunk{.Type = provider::ChunkText, .Text = "词" + std::to_string(i % 10) + " "});
        return true;
      }
      // Reached when i is 20,000, after the last text. No chunk carries a tool call, so the
      // registered tools are offered but not executed.
      sink.Send(provider::Chunk{.Type = provider::ChunkUsage,
                                .Usage = provider::Usage{.PromptTokens = 5000, .CompletionTokens = 20000,
                                                         .TotalTokens = 25000, .FinishReason = "stop"}});
      return false;
    });
  }
};

class SchemaTool : public tool::Tool {
 public:
  explicit SchemaTool(int i) : name_("tool_" + std::to_string(i)) {}
  // The name makes each description different, while the parameter schema is the same for all
  // tools.
  std::string Description() const override { return "Tool number " + name_ + " that reads case files and reports what it found."; }
  tool::CallResult Execute(const tool::CallContext&, std::string_view) const override { return "ok"; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string","description":"File path"},"limit":{"type":"integer","minimum":1}},"required":["path"]})";
  }

 private:
  std::string name_;
};

std::shared_ptr<tool::Registry> Registry() {
  auto r = std::make_shared<tool::Registry>();
  for (int i = 0; i < kTools; ++i) r->Add(std::make_shared<SchemaTool>(i));
  return r;
}

void BM_StreamTurn(benchmark::State& state) {
  auto registry = Registry();
  auto provider = std::make_shared<PulledProvider>();
  size_t bytes = 0;
  // Adding up the sizes gives the encoding a visible result, which DoNotOptimize below keeps
  // alive.
  auto sink = std::make_shared<event::FuncSink>([&bytes](const event::Event& e) { bytes += eventwire::Encode(e).size(); });
  for (auto _ : state) {
    auto session = std::make_shared<sessionfile::Session>();
    auto a = agent::Agent::New(provider, registry, session, {}, sink);
    auto st = a->Run({}, "起草答辩状");
    if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
  }
  benchmark::DoNotOptimize(bytes);
  // The rate is chunks per second, and the inversion turns it into seconds per chunk: 10
  // iterations are 200,000 chunks, so 2 s of CPU time reads as 10 µs.
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Process CPU time also counts work done on other threads, which the main thread's clock alone
// would miss.
BENCHMARK(BM_StreamTurn)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CaptureShape(benchmark::State& state) {
  // The schemas and the 20,000-byte prompt are made once, so the loop times the capture alone.
  auto schemas = Registry()->Schemas();
  std::string system(20000, 's');
  for (auto _ : state) benchmark::DoNotOptimize(agent::CaptureShape(system, schemas, 3));
}
BENCHMARK(BM_CaptureShape)->Unit(benchmark::kMicrosecond);

}  // namespace
