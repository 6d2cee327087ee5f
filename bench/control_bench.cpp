// Time per call of the two controller operations that read a lot: listing message ratings,
// which replays the whole audit log (here 100,000 records), and scaling a 4000 × 3000 JPEG
// photo of a document for a vision model.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/agent/agent_test_support.h"
#include "internal/control/attachments.h"
#include "internal/control/controller.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// tmpfs when there is one: the set-up appends 100,000 flushed records.
std::string TempDirPath() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "control-bench-XXXXXX").string();
  // mkdtemp fills in the X's within tmpl's own buffer and returns a pointer to it; the returned
  // string copies the name before tmpl is gone.
  return mkdtemp(tmpl.data());
}

void BM_MessageFeedbackReplay100k(benchmark::State& state) {
  const std::string dir = TempDirPath();
  auto session = std::make_shared<sessionfile::Session>(std::vector<provider::Message>{
      {.Role = "user", .Content = "审查这份租赁合同"}, {.Role = "assistant", .Content = "合同第七条有风险。"}});
  // No replies are scripted, since no turn is run: the agent is here only because the controller
  // needs a runner and an executor.
  auto provider = std::make_shared<agent::testpeer::ScriptedProvider>(std::vector<agent::testpeer::Reply>{});
  auto sink = event::Discard();
  auto a = agent::Agent::New(provider, std::make_shared<tool::Registry>(), session, {}, sink);
  control::Options o;
  o.Runner = a;
  o.Executor = a;
  o.Sink = sink;
  o.SessionDir = dir;
  o.SessionPath = dir + "/20260101-000000.000000000-bench.jsonl";
  o.WorkspaceRoot = dir;
  o.Audit = std::make_shared<sessionaudit::Log>();
  auto c = control::Controller::New(std::move(o));
  // Only these filler records are appended, never a rating, so the time is that of going through
  // the log and not of building a long list.
  json::Value filler = {{"turn", 0}, {"text", "起草起诉状并核对证据清单"}};
  for (int i = 0; i < 100000; ++i) {
    // One object is reused for all the records; only the turn number changes, from 0 to 99,999.
    filler["turn"] = i;
    if (!session->AppendAudit("turn/filler", filler).ok()) {
      state.SkipWithError("append failed");
      return;
    }
  }
  for (auto _ : state) {
    auto list = c->MessageFeedback();
    if (!list.ok()) state.SkipWithError(list.error().Text().c_str());
    benchmark::DoNotOptimize(list);
  }
  // The controller is closed before the directory holding its session files is removed.
  c->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_MessageFeedbackReplay100k)->Unit(benchmark::kMillisecond);

void BM_VisionScale4000x3000Jpeg(benchmark::State& state) {
  const std::string dir = TempDirPath();
  const std::string file = dir + "/a.jpg";
  // The plasma image varies in colour all over, so the JPEG has more to decode than a flat picture
  // of the same size would. A nonzero exit, as when convert is not installed, skips the benchmark.
  if (std::system(("convert -size 4000x3000 plasma: " + file + " >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError("convert (ImageMagick) is needed");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // Read into memory once, before the loop, so no file access of this benchmark is timed. The
  // empty braces are the end-of-stream iterator.
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  for (auto _ : state) {
    auto out = control::CompressForVision(bytes, "image/jpeg");
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VisionScale4000x3000Jpeg)->Unit(benchmark::kMillisecond);

}  // namespace
