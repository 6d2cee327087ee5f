// Knowledge index speed: a sync of an unchanged 5,000-file folder (goal: under 0.5 s, no file
// content read), a full-text and a LIKE-fallback search over a folder of 50,000 chunks, and the
// chunker's throughput. Searches rescan the folder first, as every real search does; each
// iteration uses another result limit so that no answer comes from the cache.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/knowledgeindex/chunker.h"
#include "internal/knowledgeindex/index.h"
#include "internal/knowledgeindex/search.h"

namespace {

namespace fs = std::filesystem;
using namespace vusk;
using namespace vusk::knowledgeindex;

// A folder of statute-like documents and a private support directory, removed at exit.
struct Folder {
  fs::path base;
  IndexSettings settings;

  Folder(int documents, int articles_per_document) {
    char tmpl[] = "/tmp/vusk-knowledge-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    settings.SupportDir = (base / "support").string();
    for (int d = 0; d < documents; ++d) {
      const fs::path dir = base / "kb" / fmt::format("第{}编", d % 50);
      fs::create_directories(dir);
      std::ofstream out(dir / fmt::format("法规{}.md", d));
      out << fmt::format("第{}章 合同的履行\n", d % 30 + 1);
      for (int a = 1; a <= articles_per_document; ++a) {
        out << fmt::format("第{}条 当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、采取补救措施"
                           "或者赔偿损失等违约责任。约定违约金的，按照约定支付违约金并承担赔偿责任。编号{}-{}。\n",
                           a, d, a);
      }
    }
  }
  ~Folder() { fs::remove_all(base); }
  std::string root() const { return (base / "kb").string(); }
};

void BM_UnchangedSync(benchmark::State& state) {
  Folder folder(5000, 1);
  auto built = Rebuild(Context::Background(), folder.root(), folder.settings);
  if (!built.ok()) {
    state.SkipWithError(built.error().Text().c_str());
    return;
  }
  const std::string canonical = *CanonicalRoot(folder.root());
  int64_t changed = 0;
  for (auto _ : state) {
    auto index = OpenIndexAt(Context::Background(), folder.settings, canonical);
    if (!index.ok()) {
      state.SkipWithError(index.error().Text().c_str());
      return;
    }
    auto synced = SyncIndex(Context::Background(), index->db(), canonical, false);
    if (!synced.ok()) {
      state.SkipWithError(synced.error().Text().c_str());
      return;
    }
    changed += synced->Diagnostics.ChangedCount;
  }
  state.counters["documents"] = static_cast<double>(built->DocumentCount);
  state.counters["changed"] = static_cast<double>(changed);  // 0: nothing re-read
}
BENCHMARK(BM_UnchangedSync)->Unit(benchmark::kMillisecond)->Iterations(10);

Folder& LargeFolder() {
  // 2,500 documents of 20 articles: every article is a chunk of its own.
  static Folder* folder = [] {
    auto* f = new Folder(2500, 20);
    auto built = Rebuild(Context::Background(), f->root(), f->settings);
    if (!built.ok()) std::fprintf(stderr, "rebuild: %s\n", built.error().Text().c_str());
    return f;
  }();
  return *folder;
}

void RunSearch(benchmark::State& state, const std::string& query, const char* want_backend) {
  Folder& folder = LargeFolder();
  int64_t limit = 1;
  for (auto _ : state) {
    auto got = Search(Context::Background(), folder.root(), query, {.Limit = limit++}, folder.settings);
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    if (got->Backend != want_backend || got->CacheHit) {
      state.SkipWithError("unexpected backend or cache hit");
      return;
    }
    state.counters["chunks"] = static_cast<double>(got->Diagnostics.ChunkCount);
  }
}

void BM_SearchFullText(benchmark::State& state) { RunSearch(state, "违约金 赔偿责任", kBackendFTS); }
BENCHMARK(BM_SearchFullText)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SearchLikeFallback(benchmark::State& state) { RunSearch(state, "合同 违约金", kBackendLike); }
BENCHMARK(BM_SearchLikeFallback)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Chunker(benchmark::State& state) {
  std::string text = "第一编 总则\n第一章 基本规定\n";
  for (int a = 1; text.size() < (size_t{2} << 20); ++a) {
    text += fmt::format("第{}条 当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金，也可以约定因违约"
                        "产生的损失赔偿额的计算方法。约定的违约金低于造成的损失的，人民法院或者仲裁机构可以根据当事人"
                        "的请求予以增加。\n",
                        a);
    if (a % 40 == 0) text += fmt::format("第{}章 合同的履行\n", a / 40 + 1);
  }
  for (auto _ : state) {
    auto chunks = ChunkDocument(Context::Background(), "民法典.md", "民法典", text, "hash");
    if (!chunks.ok()) {
      state.SkipWithError(chunks.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(chunks->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Chunker)->Unit(benchmark::kMillisecond);

}  // namespace
