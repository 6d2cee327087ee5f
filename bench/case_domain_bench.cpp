// GetCaseDomainSnapshot's rebuild of a case with 500 completed materials (three parties and four
// entities each) when nothing changed: the derivation, one domain store load and the comparison
// of every record, with no write. The revision must stay across iterations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/cases/case_domain.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Makes the list of completed materials in memory, rebuilds the case domain from it once to fill
// the store, then times further rebuilds from the same list. The lister returns that list
// directly, so no files are created here for the paths the materials name. The revision of the
// first rebuild is the reference that every later one must match.
desktop::completedCaseMaterials FiveHundred(const std::string& root) {
  desktop::completedCaseMaterials out;
  for (int i = 0; i < 500; ++i) {
    const std::string id = "doc-" + std::to_string(i);
    desktop::completedCaseMaterial m;
    m.FileName = id + ".pdf";
    m.RawPath = root + "/案件材料/原始材料/" + id + ".pdf";
    m.MarkdownPath = root + "/案件材料/解析结果/" + id + ".md";
    m.SemanticPath = root + "/案件材料/解析结果/" + id + ".semantic.json";
    m.ReportPath = root + "/案件材料/解析结果/" + id + ".processing.json";
    m.SemanticBytes = 20000;
    m.SemanticSHA256 = std::string(64, 'b');
    m.Semantic = {.documentId = id, .fileName = m.FileName, .documentType = "判决书", .chunkCount = 12};
    // Every material names the same three parties, so 1,500 mentions come down to three distinct
    // names.
    for (const char* name : {"张三", "李四", "某某有限公司"}) m.Semantic.parties.push_back({name, "当事人", 0.9});
    for (int e = 0; e < 4; ++e) {
      // Entity ids repeat in every material, so e0 to e3 are unique only within one document. The
      // spans are 0–3, 10–13, 20–23 and 30–33: each as long as the three characters of the text,
      // and none overlapping.
      m.Semantic.entities.push_back({.id = "e" + std::to_string(e), .type = "amount", .text = "十万元",
                                     .normalized = "100000", .unit = "CNY", .confidence = 0.8, .start = e * 10,
                                     .end = e * 10 + 3});
    }
    // A fixed time keeps the input identical from one run to the next.
    m.Report = {.processedAt = "2026-12-01T08:00:00Z", .engine = "text", .confidence = 0.9};
    out.completed.push_back(std::move(m));
  }
  return out;
}

void BM_UnchangedRebuildOf500Materials(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-domain-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "desktop");
  fs::create_directories(dir / "case");
  ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
  const std::string root = (dir / "case").string();
  const desktop::completedCaseMaterials materials = FiveHundred(root);
  // The lambda returns a copy, so a rebuild cannot alter the shared list; the cost of copying 500
  // materials is therefore inside the timed loop.
  const desktop::completedCaseMaterialsLister list = [&](const std::string&) { return materials; };
  // This untimed rebuild does the writing. Without it the first iteration would fill the store and
  // there would be no revision to compare with.
  auto first = desktop::rebuildCaseDomainAuthorized(root, list, nullptr);
  if (!first.ok()) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto again = desktop::rebuildCaseDomainAuthorized(root, list, nullptr);
    if (!again.ok() || again->revision != first->revision) {
      state.SkipWithError("an unchanged rebuild wrote the store");
      // Breaking out, and not returning, lets the cleanup after the loop remove the directory.
      break;
    }
    benchmark::DoNotOptimize(again->documents.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UnchangedRebuildOf500Materials)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
