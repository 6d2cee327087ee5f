// The speech relay's throughput and memory: one upload of 64 MiB streamed from a client through
// the relay to an engine on 127.0.0.1 that counts and drops it. The relay holds at most its
// pipes' bytes per forward, so the peak resident size stays flat as the upload grows; the
// counter "peak_rss_mib" shows it beside the bytes per second.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "desktop/speech/asr_relay.h"

namespace {

constexpr size_t kUpload = size_t{64} << 20;
constexpr size_t kPiece = 256 * 1024;

void BM_RelayUpload(benchmark::State& state) {
  httplib::Server engine;
  std::atomic<size_t> received{0};
  engine.Post("/asr", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    size_t n = 0;
    reader([&](const char*, size_t len) {
      n += len;
      return true;
    });
    received = n;
    res.set_content("{\"text\":\"ok\"}", "application/json");
  });
  const int engine_port = engine.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { engine.listen_after_bind(); });
  while (!engine.is_running()) std::this_thread::yield();

  vusk::desktop::AsrRelay relay({.token = [] { return std::string("bench-token"); },
                                 .engineEndpoint = [engine_port] { return "http://127.0.0.1:" + std::to_string(engine_port); }});
  const std::string addr = relay.ensure();
  const std::string chunk(kPiece, 'a');
  for (auto _ : state) {
    httplib::Client cli(addr);
    cli.set_read_timeout(std::chrono::seconds(60));
    auto res = cli.Post(
        "/asr", {{"X-VUSK-ASR-Token", "bench-token"}}, kUpload,
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(chunk.data(), std::min({length, kPiece, kUpload - offset}));
        },
        "application/octet-stream");
    if (!res || res->status != 200 || received != kUpload) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  relay.stop();
  engine.stop();
  serving.join();
}
BENCHMARK(BM_RelayUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
