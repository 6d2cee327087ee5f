// The red team's repeated checks: the material bundle is rebuilt from the case's audited redacted
// copies at every guard checkpoint of a run (500 pairs read, hashed, matched and segmented), and
// every model request passes the control ledger's Check and each start its Begin, which scan every
// attempt ever recorded (1000 here).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "desktop/cases/case_root.h"
#include "desktop/redteam/red_team_materials.h"
#include "internal/base/format.h"
#include "internal/domainstore/domainstore.h"
#include "internal/redteam/control_ledger.h"
#include "internal/redteam/domain.h"

namespace {

namespace fs = std::filesystem;
using namespace vusk;

// Binary mode puts the string on disk byte for byte, so the hashes taken from the same strings in
// memory match the files. The parent folders are made first because ofstream creates none.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The process id keeps two running benchmarks apart, and anything left under the same name is
// cleared first. One name gives one folder per process, so a second call with it wipes what the
// first caller wrote there.
fs::path TempDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Only the body of the `for (auto _ : state)` loop is timed. The library may call this function
// several times with growing iteration counts, and each call lays out the 500 pairs afresh.
void BM_BuildBundleFrom500AuditedCopies(benchmark::State& state) {
  const fs::path root = TempDir("vusk-redteam-bench");
  for (int i = 0; i < 500; ++i) {
    const std::string base = "材料" + std::to_string(i);
    std::string parsed;
    // The text depends on k alone, so all 500 documents have the same four lines and the same
    // hashes; their names are what differ.
    for (int k = 0; k < 4; ++k) parsed += "第" + std::to_string(k) + "段：张三于2023年4月收到李四交付的设备，签收单载明数量。\n";
    std::string copy = parsed;
    copy.replace(copy.find("张三"), 6, "[姓名]");
    Write(root / "案件材料/解析结果" / (base + ".md"), parsed);
    Write(root / "案件材料/脱敏副本" / (base + ".redacted.md"), copy);
    // Both hashes are computed from the strings just written, and both file names are given
    // without their folder. A change to either text has to happen above this point, or the record
    // no longer describes the files.
    json::Value audit = {{"version", 1}, {"policy", "external_client"}, {"sourceDocument", base + ".md"},
                         {"sourceSha256", redteam::SHA256Text(parsed)}, {"outputFile", base + ".redacted.md"},
                         {"outputSha256", redteam::SHA256Text(copy)}, {"createdAt", "2026-12-28T10:00:00+08:00"},
                         {"detectedCount", 1}, {"appliedCount", 1}, {"appliedTypeCounts", {{"person_name", 1}}}};
    Write(root / "案件材料/脱敏副本" / (base + ".redacted.redaction.json"), audit.dump(2) + "\n");
  }
  // Pinning happens once before the loop, so its cost stays out of the figure.
  auto pinned = desktop::pinCaseMaterialRoot(root.string());
  if (!pinned.ok()) {
    state.SkipWithError(pinned.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto copies = desktop::ReadRedTeamAuditedCopies(*pinned);
    if (!copies.ok()) {
      state.SkipWithError(copies.error().Text().c_str());
      break;
    }
    // A new bundle is needed in each iteration, because AddAuditedSources fills it in place and
    // BuildMaterialBundle then takes it by move.
    redteam::FrozenMaterialBundle bundle{.BundleID = "material-bench", .CaseID = "case-bench",
                                         .WorkspaceIdentity = std::string(64, 'a'),
                                         .CreatedAt = std::chrono::system_clock::now(), .RedactionEnabled = true};
    if (!desktop::AddAuditedSources(*copies, {}, bundle).ok()) break;
    auto built = redteam::BuildMaterialBundle(std::move(bundle));
    if (!built.ok()) {
      state.SkipWithError(built.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(built->SHA256);
  }
  // Reached after a full run and after a break alike, and outside the timed loop.
  fs::remove_all(root);
}
BENCHMARK(BM_BuildBundleFrom500AuditedCopies)->Unit(benchmark::kMillisecond);

// Describes the manifest as JSON first, then derives both the parsed form and the hash from that
// one value, so the two cannot disagree. The allocation and the revision are what a caller can
// vary.
redteam::ControlBinding Binding(const std::string& allocation, uint64_t revision) {
  const auto now = std::chrono::system_clock::now();
  json::Value policy = {{"id", "route-1"}, {"version", "v1"}, {"providerKind", "openai"}, {"model", "m-red"},
                        {"endpointSha256", std::string(64, 'e')}, {"routeSha256", std::string(64, 'f')},
                        {"region", "cn-shanghai"}, {"crossBorder", "no"}, {"retention", "none"},
                        {"training", "prohibited"}, {"deletion", "verified"}, {"evidenceSha256", std::string(64, 'a')},
                        {"gateway", false}, {"inputMinorPerMillion", 1}, {"outputMinorPerMillion", 2},
                        {"maxRequestCostMinor", 100}, {"maxRequestBytes", 1048576}, {"maxInputTokens", 200000},
                        {"maxOutputTokens", 16000}, {"costModel", "bounded_input_output_only"}};
  // The validity window is laid around the current time, from one hour back to 24 hours ahead, so
  // a run of the benchmark falls inside it whatever the date.
  json::Value m = {{"schema", "red-team-control-v1"}, {"revision", revision}, {"authorizationId", "auth-1"},
                   {"allocationId", allocation}, {"changeId", "chg-1"}, {"sourceCommit", std::string(40, '0')},
                   {"notBefore", FormatRFC3339Nano(now - std::chrono::hours(1))},
                   {"expiresAt", FormatRFC3339Nano(now + std::chrono::hours(24))}, {"enabled", true},
                   {"participantHashes", {std::string(64, '1')}}, {"dataClass", "redacted_civil_commercial"},
                   {"promptVersion", "red-team-agent-v1"}, {"sourcePolicyVersion", "frozen-sources-v1"},
                   {"safetyPolicyVersion", "red-team-safety-v1"}, {"currency", "CNY"}, {"maxRunCostMinor", 1000},
                   {"totalCostMinor", 100000000}, {"maxAttempts", 1000}, {"maxConcurrent", 1},
                   {"maxLatencyMs", 120000}, {"maxFailures", 100}, {"policies", {policy}}};
  redteam::ControlBinding b;
  // The parse result is dereferenced at once, so an edit to the fields above must leave a manifest
  // that ControlManifestFromJSON accepts.
  b.Manifest = *redteam::ControlManifestFromJSON(m);
  b.Policy = b.Manifest.Policies.at(0);
  b.ManifestSHA256 = redteam::SHA256Text(*json::Write(m));
  b.RuntimeProfileSHA256 = std::string(64, 'c');
  return b;
}

// A ledger holding 1000 finished attempts of an earlier allocation (the most one allocation
// admits); the measured operations run under the next manifest's allocation and scan them all.
struct Ledger {
  fs::path dir = TempDir("vusk-ledger-bench");
  std::optional<redteam::ControlLedger> ledger;
  // The prepared attempts share this binding's runtime profile hash but carry "alloc-1" and
  // another manifest hash, so they count as history and not as runs of this binding.
  redteam::ControlBinding binding = Binding("alloc-2", 2);
  Ledger() {
    ledger.emplace(*redteam::OpenControlLedger((dir / "ledger.json").string()));
    // Written in one batch, as 1000 finished runs would have left them.
    const std::string started = FormatRFC3339Nano(std::chrono::system_clock::now());
    std::vector<domainstore::Mutation> batch;
    // The keys run-0 to run-999 are all different, giving 1000 separate rows. At a costMinor of 1
    // each they add up to 1000, far below the manifest's totalCostMinor of 100000000.
    for (int i = 0; i < 1000; ++i) {
      const std::string run = "run-" + std::to_string(i);
      batch.push_back(domainstore::Mutation::Put(
          "attempts", run,
          json::Value{{"runId", run}, {"allocationId", "alloc-1"}, {"runtimeProfileSha256", std::string(64, 'c')},
                      {"manifestSha256", std::string(64, 'b')}, {"policyVersion", "v1"}, {"currency", "CNY"},
                      {"startedAt", started}, {"completedAt", started}, {"status", "completed"}, {"reason", ""},
                      {"latencyMs", 0}, {"requests", 1}, {"usageReports", 1}, {"inputTokens", 10},
                      {"outputTokens", 5}, {"costMinor", 1}, {"costKnown", true},
                      {"costBasis", "provider_usage_approved_rate_upper_bound"}, {"reservedMinor", 100}}));
    }
    // A constructor has no benchmark state to report to, so a failed batch ends the process;
    // otherwise the timings would describe a ledger without its 1000 attempts.
    if (!ledger->Store().Apply(batch).ok()) std::abort();
    (void)ledger->ObserveManifest(binding.ManifestSHA256, binding.Manifest);
  }
  ~Ledger() { fs::remove_all(dir); }
};

void BM_LedgerCheckOver1000Attempts(benchmark::State& state) {
  Ledger l;
  for (auto _ : state) {
    if (!l.ledger->Check(l.binding, std::chrono::system_clock::now()).ok()) {
      state.SkipWithError("check refused");
      break;
    }
  }
}
BENCHMARK(BM_LedgerCheckOver1000Attempts)->Unit(benchmark::kMillisecond);

void BM_LedgerBeginOver1000Attempts(benchmark::State& state) {
  Ledger l;
  int i = 0;
  for (auto _ : state) {
    // The counter gives each iteration a run id of its own, and the "next-" prefix keeps these
    // apart from the prepared "run-" rows.
    const std::string run = "next-" + std::to_string(i++);
    if (!l.ledger->Begin(l.binding, run, std::chrono::system_clock::now()).ok()) {
      state.SkipWithError("begin refused");
      break;
    }
    // Finish is kept out of the timing but cannot be dropped: the manifest sets maxConcurrent to
    // 1, so each run is closed before the next one begins.
    state.PauseTiming();
    (void)l.ledger->Finish(l.binding, run, "completed", std::chrono::system_clock::now());
    state.ResumeTiming();
  }
}
// With the count fixed at 5, the runs are next-0 to next-4 and the ledger stays close to its 1000
// prepared attempts, instead of growing with however many iterations the library would pick.
BENCHMARK(BM_LedgerBeginOver1000Attempts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
