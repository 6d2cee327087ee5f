// A load of a case's legal-case.json holding 20 saved analyses (each an evidence catalogue of 40
// rows over 20 sources): the store is opened and its snapshot read, as every reader does, and each
// read checks every stored analysis by projecting its Markdown again.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/cases/case_analysis.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Fills one case store with evidence catalogues and times opening it and reading it back. The
// Markdown made here is projected into columns, rows and sections, and each record stores these
// beside the text and its hash, so the saved fields agree with what a later projection of the same
// text gives. Every catalogue has its own digest, which keeps the record keys distinct.
std::string Catalog(const std::string& digest, int sources) {
  std::string md = "<!-- halvane-case-analysis mode=evidence-catalog snapshot=" + digest + " -->\n# 证据目录\n\n"
                   "| 序号 | 证据名称 | 证据种类 | 来源/提交方 | 内容摘要 | 初步证明目的 | 来源定位 | 原件状态 | 待核事项 |\n"
                   "|---|---|---|---|---|---|---|---|---|\n";
  for (int r = 0; r < 40; ++r) {
    char id[16];
    // With 20 sources the ids run from M001 to M020 and then repeat: rows 0 and 20 both cite M001,
    // so 40 rows cite each source twice.
    std::snprintf(id, sizeof id, "M%03d", r % sources + 1);
    md += "| " + std::to_string(r + 1) + " | 借款合同第" + std::to_string(r) + "份 | 书证 | 原告 | 约定借款十万元，按月付息，" +
          "逾期违约金按日万分之五计算 | 证明借贷合意 | " + id + " 第" + std::to_string(r % 9 + 1) +
          "页 | 原件 | 核对签名 |\n";
  }
  return md + "\n## 证据链覆盖情况\n覆盖借贷合意、交付与催收。\n\n## 重复/冲突材料\n无\n\n## 缺失证据建议\n银行流水\n\n"
              "## 提交前检查清单\n核对原件与复印件\n";
}

void BM_LoadOfTwentySavedAnalyses(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-analysis-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "case");
  const std::string root = (dir / "case").string();
  auto store = desktop::openCaseDomain(root);
  if (!store.ok()) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  std::vector<domainstore::Mutation> puts;
  for (int a = 0; a < 20; ++a) {
    const std::string digest = Sha256Hex("snapshot " + std::to_string(a));
    const std::string md = Catalog(digest, 20);
    // The stored fields come from the projection itself and are not written by hand, so they
    // cannot drift from the Markdown if the table above changes.
    auto p = desktop::projectCaseDomainAnalysis("evidence-catalog", md);
    if (!p.ok()) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    json::Value sources = json::Value::array();
    // One source record is made for each id the projection returned, so the two lists in the saved
    // analysis match.
    for (const auto& id : p->sourceIds) {
      sources.push_back({{"id", id}, {"name", id.get<std::string>() + ".md"}, {"sha256", digest}, {"bytes", 4000},
                         {"redacted", false}});
    }
    // The key joins mode and digest, and the record repeats it as its id along with both parts, so
    // the three fields must change together.
    const std::string key = "evidence-catalog:" + digest;
    puts.push_back(domainstore::Mutation::Put(
        "analyses", key,
        {{"id", key}, {"mode", "evidence-catalog"}, {"snapshotSha256", digest}, {"markdownSha256", Sha256Hex(md)},
         {"markdown", md}, {"columns", p->columns}, {"rows", p->rows}, {"sections", p->sections},
         {"sourceIds", p->sourceIds}, {"sources", sources},
         {"savedAt", FormatRFC3339Nano(std::chrono::system_clock::now())}}));
  }
  // All 20 records go in as one batch before timing starts.
  if (auto st = store->Apply(puts); !st.ok()) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    // The store is opened again in each iteration, although the one used for writing is still in
    // scope, so the load from disk is part of the measured time.
    auto opened = desktop::openCaseDomain(root);
    // Both branches must have the same type, so an open error is wrapped in a snapshot result and
    // caught by the check below.
    auto snapshot = opened.ok() ? desktop::readCaseDomainSnapshot(*opened) : Result<desktop::CaseDomainSnapshot>(opened.error());
    // Without the count, a load that dropped records would pass as a fast one.
    if (!snapshot.ok() || snapshot->analyses.size() != 20) {
      state.SkipWithError("the store did not load its 20 analyses");
      break;
    }
    benchmark::DoNotOptimize(snapshot->analyses.size());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadOfTwentySavedAnalyses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
