// One case material search over 200 completed materials whose Markdown copies hold 60 MB of
// legal text in all (articles of about 2000 characters): the listing with its hashes, the
// careful reads, chunking along the headings, scoring and reranking. The search must stay well
// inside its 15-second limit; reported as time per MB of Markdown searched. The case is built
// once through the real transaction and commit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_search.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// 200 x 300 KB = 60 MB; 10 x 30 KB in a smoke run (VUSK_BENCH_SMOKE set).
const bool kSmoke = std::getenv("VUSK_BENCH_SMOKE") != nullptr;
const int kMaterials = kSmoke ? 10 : 200;
const size_t kTextBytes = kSmoke ? 30000 : 300000;  // per material

// Articles of varied sentences; some speak of the penalty the query looks for.
std::string LegalText(std::mt19937_64& rng, int material) {
  static const char* sentences[] = {
      "甲乙双方经平等协商，就房屋租赁事宜达成如下协议。", "承租人应按月支付租金，不得无故拖欠。",
      "出租人应保证房屋符合约定的使用条件。", "任何一方违约的，应向守约方支付违约金。",
      "违约金不足以弥补损失的，守约方有权要求赔偿。", "本合同未尽事宜，双方可另行签订补充协议。",
      "因不可抗力导致合同无法履行的，双方互不承担责任。", "争议由合同签订地人民法院管辖。",
      "原告诉称被告未按期交付货物，请求判令被告承担责任。", "本院认为，当事人应当按照约定全面履行自己的义务。"};
  std::string text = "第一章 总则\n";
  int article = 1;
  while (text.size() < kTextBytes) {
    text += "第" + std::to_string(article++) + "条 条款" + std::to_string(material) + "\n";
    size_t section = 0;
    while (section < 5400 && text.size() < kTextBytes) {  // about 1800 characters
      const std::string s = sentences[rng() % std::size(sentences)];
      text += s;
      section += s.size();
      if (rng() % 6 == 0) text += "\n";
    }
    text += "\n";
  }
  return text;
}

Status AddMaterial(desktop::caseMaterialStore& store, const std::string& source, const std::string& name,
                   const std::string& body) {
  auto txn = VUSK_TRY(desktop::beginCaseMaterialImportTransactionStore(store, name, ""));
  auto src = VUSK_TRY(desktop::openCaseMaterialRegularFile(AT_FDCWD, source, 1 << 20, false));
  VUSK_TRY(desktop::copyCaseMaterialFileToRoot(src.fd.get(), txn->root.get(), "source.txt", "导入事务", {}));
  const std::string digest = VUSK_TRY(desktop::hashCaseMaterialFile(src.fd.get(), 1 << 20));
  txn->journal.sourceSha256 = digest;
  txn->journal.stagedSource = "source.txt";
  txn->journal.state = "extracting";
  VUSK_TRY(desktop::writeCaseMaterialImportJournal(txn.get()));
  const desktop::caseMaterialExtraction text{.Text = body, .FileType = "txt", .Engine = "direct_read", .Confidence = 1};
  auto committed = desktop::commitCaseMaterialTransaction(Context::Background(), txn.get(), name, digest, {}, text);
  VUSK_TRY(std::move(committed.status));
  return desktop::finishCaseMaterialImportTransactionStore(txn.get());
}

void BM_SearchCaseMaterials(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-search-bench-" + std::to_string(::getpid()));
  const std::string root = (dir / "case").string();
  fs::create_directories(root);
  {
    auto store = desktop::openCaseMaterialStore(root, {});
    if (!store.ok()) {
      state.SkipWithError(store.error().Text().c_str());
      return;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < kMaterials; ++i) {
      const std::string body = LegalText(rng, i);
      const std::string source = (dir / "source.txt").string();
      std::ofstream(source, std::ios::binary | std::ios::trunc) << "租赁合同 " << i;
      if (Status st = AddMaterial(**store, source, "合同-" + std::to_string(i) + ".txt", body); !st.ok()) {
        state.SkipWithError(st.error().Text().c_str());
        fs::remove_all(dir);
        return;
      }
    }
  }
  uint64_t markdown = 0;
  for (const auto& e : fs::directory_iterator(root + "/案件材料/解析结果")) {
    if (e.path().extension() == ".md") markdown += e.file_size();
  }
  for (auto _ : state) {
    auto found = desktop::searchCaseMaterialsContext(Context::Background(), root, "违约金的赔偿责任", 20);
    if (!found.ok() || found->documentCount != kMaterials || found->truncated || found->results.empty()) {
      state.SkipWithError(found.ok() ? "the search did not cover every material" : found.error().Text().c_str());
      break;
    }
    state.counters["chunks"] = static_cast<double>(found->chunkCount);
    benchmark::DoNotOptimize(found->results.data());
  }
  const double mb = static_cast<double>(markdown) / 1e6;
  state.counters["MB"] = mb;
  // Seconds of search per MB of Markdown.
  state.counters["s_per_MB"] = benchmark::Counter(static_cast<double>(state.iterations()) * mb,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(markdown));
  fs::remove_all(dir);
}
BENCHMARK(BM_SearchCaseMaterials)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
