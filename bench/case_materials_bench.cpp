// listCompletedCaseMaterials over a case with 200 completed materials of 5 MiB each (1000 MiB of
// raw copies): every listing reads and hashes every artifact in full, so this is bound by the
// disk and SHA-256. Reported as bytes per second. The case is built once through the real
// transaction and commit (a short extracted text, so the raw copies dominate).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "desktop/materials/case_materials.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Imports a set of random files into a case and then times the listing of that case. AddMaterial
// takes one file through the import steps in order: begin, copy, hash, journal, commit and finish.
// The transaction keeps its own copy, so a single source path is overwritten for each new
// material.
constexpr int kMaterials = 200;
constexpr size_t kRawBytes = 5u << 20;

// VUSK_TRY returns the error of the first step that fails, so the finish is reached only after a
// successful commit.
Status AddMaterial(desktop::caseMaterialStore& store, const std::string& source, const std::string& name) {
  auto txn = VUSK_TRY(desktop::beginCaseMaterialImportTransactionStore(store, name, ""));
  // The source has exactly kRawBytes bytes, 5,242,880, so it just fits the limit passed here and
  // to the hash below.
  auto src = VUSK_TRY(desktop::openCaseMaterialRegularFile(AT_FDCWD, source, kRawBytes, false));
  VUSK_TRY(desktop::copyCaseMaterialFileToRoot(src.fd.get(), txn->root.get(), "source.txt", "导入事务", {}));
  const std::string digest = VUSK_TRY(desktop::hashCaseMaterialFile(src.fd.get(), kRawBytes));
  // The digest, the staged name and the state are all set before the journal is written, so they
  // reach the disk together.
  txn->journal.sourceSha256 = digest;
  txn->journal.stagedSource = "source.txt";
  txn->journal.state = "extracting";
  VUSK_TRY(desktop::writeCaseMaterialImportJournal(txn.get()));
  // The extraction result is supplied directly, so the random bytes need not be readable text
  // despite the .txt name.
  const desktop::caseMaterialExtraction text{.Text = "借款合同 甲方 乙方 人民币 1,000 元", .FileType = "txt",
                                             .Engine = "direct_read", .Confidence = 1};
  auto committed = desktop::commitCaseMaterialTransaction(Context::Background(), txn.get(), name, digest, {}, text);
  VUSK_TRY(std::move(committed.status));
  return desktop::finishCaseMaterialImportTransactionStore(txn.get());
}

void BM_ListCompletedMaterials(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-materials-bench-" + std::to_string(::getpid()));
  const std::string root = (dir / "case").string();
  fs::create_directories(root);
  {
    // The store lives only in this block and is released before the timed listings, which work
    // from the root path.
    auto store = desktop::openCaseMaterialStore(root, {});
    if (!store.ok()) {
      state.SkipWithError(store.error().Text().c_str());
      return;
    }
    // The fixed seed gives the same bytes in every run. The generator carries on from one material
    // to the next, so their contents differ.
    std::mt19937_64 rng(7);
    std::string bytes(kRawBytes, '\0');
    for (int i = 0; i < kMaterials; ++i) {
      // Eight bytes are filled per draw; 5,242,880 divides evenly by 8, so 655,360 draws leave no
      // tail of zeros.
      for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        const uint64_t r = rng();
        std::memcpy(bytes.data() + j, &r, 8);
      }
      const std::string source = (dir / "source.bin").string();
      // The stream is a temporary that closes at the end of this statement, so the data is flushed
      // before AddMaterial opens the file.
      std::ofstream(source, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (Status st = AddMaterial(**store, source, "证据-" + std::to_string(i) + ".txt"); !st.ok()) {
        state.SkipWithError(st.error().Text().c_str());
        fs::remove_all(dir);
        return;
      }
    }
  }
  for (auto _ : state) {
    auto listed = desktop::listCompletedCaseMaterials(Context::Background(), root, false);
    // The byte count reported below assumes that all 200 materials were read, so a partial listing
    // ends the run.
    if (!listed.ok() || listed->completed.size() != kMaterials || !listed->unavailable.empty()) {
      state.SkipWithError("the listing is incomplete");
      break;
    }
    benchmark::DoNotOptimize(listed->completed.data());
  }
  // One iteration counts 200 × 5,242,880 = 1,048,576,000 bytes; three exceed a signed 32-bit
  // integer, hence the 64-bit arithmetic.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMaterials * static_cast<int64_t>(kRawBytes));
  fs::remove_all(dir);
}
// The count is fixed at three because each pass hashes about 1 GB.
BENCHMARK(BM_ListCompletedMaterials)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
