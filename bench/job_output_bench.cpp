// A background job's output path against plain write(2): the same bytes in 4 KiB pieces, once
// through a job's writer (tail, log and activity time under the job's lock) and once straight
// to a file. The job path should stay within twice the plain time. The 256 MiB case passes the
// log's cap (the rest is kept only as the tail); the 48 MiB case goes to disk whole.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/jobs/manager.h"

namespace {

constexpr size_t kPiece = 4096;

void BM_JobWriter(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const std::string piece(kPiece, 'x');
  for (auto _ : state) {
    auto m = vusk::jobs::NewManager(nullptr);
    auto job = m->Start("bash", "", [&](const vusk::Context&, vusk::tool::JobWriter& out) {
      for (size_t done = 0; done < total; done += kPiece) out.Write(piece);
      return vusk::Result<std::string>(std::string());
    });
    (void)m->Wait(vusk::Context::Background(), {job.ID}, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_PlainWrite(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const std::string piece(kPiece, 'x');
  std::string dir = (std::filesystem::temp_directory_path() / "vusk-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = dir + "/plain.log";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (size_t done = 0; done < total; done += kPiece) {
      if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
    close(fd);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

BENCHMARK(BM_JobWriter)->Arg(256)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(256)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
