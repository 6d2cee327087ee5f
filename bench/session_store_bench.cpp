// The session stores at size: resuming a generated 300 MB session (goal: within 10 s and 600 MB
// of peak memory, reported as peak_rss_mb), and a history search over a session of 2,000
// messages once its index is warm (goal: under 100 ms). The whole `vusk run --resume` of such a
// session (load, audit log, request, save) is measured by bench/resume_bench.py.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/history/history.h"
#include "internal/sessionfile/session.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vusk-session-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "sessions");
    return d;
  }();
  return dir;
}

// A case file's worth of text: ~`bytes` of Chinese and ASCII prose.
std::string Prose(size_t bytes, int seed) {
  std::string out;
  while (out.size() < bytes) {
    out += "第" + std::to_string(seed) + "条 合同约定的违约金过分高于造成的损失的，当事人可以请求予以适当减少。";
    out += " clause " + std::to_string(seed++) + " liquidated damages reduced on request.\n";
  }
  return out;
}

// Writes `count` messages of about `bytes` each: user, assistant with a tool call, tool result.
void WriteSession(const fs::path& path, int count, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    provider::Message m;
    switch (i % 3) {
      case 0: m = {.Role = "user", .Content = Prose(bytes, i)}; break;
      case 1:
        m = {.Role = "assistant", .Content = Prose(bytes, i),
             .ToolCalls = {{.ID = "c" + std::to_string(i), .Name = "read_file", .Arguments = R"({"path":"a.txt"})"}}};
        break;
      default: m = {.Role = "tool", .Content = Prose(bytes, i), .ToolCallID = "c" + std::to_string(i - 1), .Name = "read_file"};
    }
    out << sessionfile::SessionLine(m) << "\n";
  }
}

double PeakRSSMegabytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_Resume300MBSession(benchmark::State& state) {
  const fs::path path = BenchDir() / "sessions" / "big.jsonl";
  WriteSession(path, 3000, 100 * 1024);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / 1048576.0;
  for (auto _ : state) {
    auto session = sessionfile::LoadSession(path.string());
    if (!session.ok()) state.SkipWithError(session.error().Text().c_str());
    benchmark::DoNotOptimize(session);
  }
  state.counters["peak_rss_mb"] = PeakRSSMegabytes();
  fs::remove(path);
}
BENCHMARK(BM_Resume300MBSession)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HistorySearchWarm(benchmark::State& state) {
  const fs::path dir = BenchDir() / "history";
  fs::create_directories(dir);
  WriteSession(dir / "case.jsonl", 2000, 600);
  auto searcher = history::NewSearcher({dir.string(), "", ""});
  const history::SearchRequest req{.Query = "违约金 liquidated damages", .Scope = "project"};
  (void)searcher->Search(Context::Background(), req);  // builds the index
  for (auto _ : state) {
    auto hits = searcher->Search(Context::Background(), req);
    if (!hits.ok()) state.SkipWithError(hits.error().Text().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_HistorySearchWarm)->Unit(benchmark::kMillisecond);

}  // namespace
