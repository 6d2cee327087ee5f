// What a running red-team job costs the lawyer's machine between model answers: one guard
// checkpoint over a case of 500 audited redacted copies (the access re-check, the material
// bundle rebuilt from disk, two snapshots of the case's red-team store — the durable lease and
// the stored bundles — and the control policy verified and checked against its ledger again),
// and one tab switch while a job runs (the active generation raised under the tab registry's
// write lock and the job cancelled).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/redteam/red_team_job.h"
#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/format.h"
#include "internal/redteam/control.h"
#include "internal/redteam/control_ledger.h"
#include "internal/redteam/domain.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns what the command printed on standard output, or an empty string when popen fails. The
// exit status is not passed on, so a failed step shows up only in what later code makes of the
// text, such as LoadControl on the signed policy.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads the clock, so two calls give different validity times and therefore different JSON and
// hashes. GuardFixture calls it once and uses that one value for the signed payload, the binding
// and the manifest hash.
json::Value Manifest(const std::string& participant) {
  const auto now = std::chrono::system_clock::now();
  json::Value policy = {{"id", "route-1"}, {"version", "v1"}, {"providerKind", "openai"}, {"model", "m-red"},
                        {"endpointSha256", std::string(64, 'e')}, {"routeSha256", std::string(64, 'f')},
                        {"region", "cn-shanghai"}, {"crossBorder", "no"}, {"retention", "none"},
                        {"training", "prohibited"}, {"deletion", "verified"}, {"evidenceSha256", std::string(64, 'a')},
                        {"gateway", false}, {"inputMinorPerMillion", 1}, {"outputMinorPerMillion", 2},
                        {"maxRequestCostMinor", 100}, {"maxRequestBytes", 1048576}, {"maxInputTokens", 200000},
                        {"maxOutputTokens", 16000}, {"costModel", "bounded_input_output_only"}};
  return {{"schema", "red-team-control-v1"}, {"revision", 1}, {"authorizationId", "auth-1"},
          {"allocationId", "alloc-1"}, {"changeId", "chg-1"}, {"sourceCommit", std::string(40, '0')},
          {"notBefore", FormatRFC3339Nano(now - std::chrono::hours(1))},
          {"expiresAt", FormatRFC3339Nano(now + std::chrono::hours(24))}, {"enabled", true},
          {"participantHashes", {participant}}, {"dataClass", "redacted_civil_commercial"},
          {"promptVersion", "red-team-agent-v1"}, {"sourcePolicyVersion", "frozen-sources-v1"},
          {"safetyPolicyVersion", "red-team-safety-v1"}, {"currency", "CNY"}, {"maxRunCostMinor", 1000},
          {"totalCostMinor", 100000000}, {"maxAttempts", 1000}, {"maxConcurrent", 1},
          {"maxLatencyMs", 120000}, {"maxFailures", 100}, {"policies", {policy}}};
}

// A signed-in account whose owned case, open in the active tab, holds 500 audited copies, the
// case's stored bundles, and a signed control policy with its ledger.
struct GuardFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-redteam-guard-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  // The order of these members matters. Account is built from window, the tab registry from the
  // account, the red-team state from the session and the tabs, and the jobs from the state.
  // Members are destroyed in reverse, so each goes before what it was built on.
  std::unique_ptr<desktop::Account> account;
  std::unique_ptr<desktop::TabRegistry> tabs;
  std::unique_ptr<desktop::RedTeamState> state;
  std::unique_ptr<desktop::RedTeamJobs> jobs;
  std::string root, control_path, key_hex, other_tab;
  desktop::redTeamAccessLease lease;
  std::optional<redteam::ControlLedger> ledger;
  redteam::ControlBinding binding;
  // Set to true by the constructor's last statement alone. A step that fails records its name in
  // `why` and returns, and the benchmarks then skip with that text instead of timing a half-built
  // case.
  bool ready = false;
  std::string why = "fixture not ready";

  // The steps depend on each other: the environment, sign-in, the owned case, the tabs, the files,
  // the lease, the stored bundles, the signed policy and last the ledger. The environment comes
  // first so that whatever reads it later finds the folder under `dir` and not the user's
  // settings.
  GuardFixture() {
    fs::create_directories(dir / "desktop");
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    // Whatever address is asked for, the account gets an in-process benchsupport::Identity as its
    // client, so sign-in does not depend on a server.
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    if (!account->session.SyncGatewayToken("good").ok()) { why = "sign-in"; return; }
    // Taken after sign-in has succeeded, because the result is dereferenced directly. Its key and
    // generation go into the ownership claim, and its key into both tabs.
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    tabs = std::make_unique<desktop::TabRegistry>(*account, desktop::TabRegistry::Options{});
    root = (dir / "cases" / "张三诉李四").string();
    fs::create_directories(root);
    // The root is listed in the projects file first and claimed second. The || stops at the first
    // failure, so no claim is made for a root that could not be listed.
    if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
          f.projects.push_back({.root = root});
          return Ok();
        }).ok() ||
        !desktop::claimFreshProjectOwnership(account->session, root, "case-bench", "张三诉李四", snapshot.key, snapshot.generation).ok()) {
      { why = "owned case"; return; }
    }
    {
      std::unique_lock lock(tabs->mu);
      // The case root comes first and gets the "project" scope; its parent folder comes second and
      // gets "global". The order decides the roles below: the front tab becomes the active one and
      // the back tab becomes other_tab, the one BM_TabSwitchWhileAJobRuns switches to.
      for (const std::string& where : {root, (dir / "cases").string()}) {
        auto tab = std::make_shared<desktop::WorkspaceTab>();
        tab->ID = tabs->freshTabIDLocked();
        tab->Scope = where == root ? "project" : "global";
        tab->WorkspaceRoot = where;
        tab->AccountKey = snapshot.key;
        tabs->tabs[tab->ID] = tab;
        tabs->tabOrder.push_back(tab->ID);
      }
      tabs->activeTabID = tabs->tabOrder.front();
      other_tab = tabs->tabOrder.back();
    }
    for (int i = 0; i < 500; ++i) {
      const std::string base = "材料" + std::to_string(i);
      std::string parsed;
      for (int k = 0; k < 4; ++k) parsed += "第" + std::to_string(k) + "段：张三于2023年4月收到李四交付的设备，签收单载明数量。\n";
      std::string copy = parsed;
      // Replaces the first occurrence alone, 6 bytes for two 3-byte UTF-8 characters, to agree
      // with the detectedCount and appliedCount of 1 below.
      copy.replace(copy.find("张三"), 6, "[姓名]");
      Write(fs::path(root) / "案件材料/解析结果" / (base + ".md"), parsed);
      Write(fs::path(root) / "案件材料/脱敏副本" / (base + ".redacted.md"), copy);
      json::Value audit = {{"version", 1}, {"policy", "external_client"}, {"sourceDocument", base + ".md"},
                           {"sourceSha256", redteam::SHA256Text(parsed)}, {"outputFile", base + ".redacted.md"},
                           {"outputSha256", redteam::SHA256Text(copy)}, {"createdAt", "2026-12-28T10:00:00+08:00"},
                           {"detectedCount", 1}, {"appliedCount", 1}, {"appliedTypeCounts", {{"person_name", 1}}}};
      Write(fs::path(root) / "案件材料/脱敏副本" / (base + ".redacted.redaction.json"), audit.dump(2) + "\n");
    }
    state = std::make_unique<desktop::RedTeamState>(account->session, *tabs);
    jobs = std::make_unique<desktop::RedTeamJobs>(*state);
    // Capture follows sign-in, the ownership claim and the choice of the active tab. The lease it
    // returns supplies the case id and account key used below, and is what the checkpoint
    // benchmark revalidates.
    auto captured = state->Capture(root);
    if (!captured.ok()) { why = "capture: " + captured.error().Text(); return; }
    lease = *captured;
    auto material = desktop::BuildRedTeamMaterialBundle(account->session, lease.Access);
    auto legal = redteam::BuildLegalBundle(
        {.BundleID = "legal-empty", .CaseID = lease.Access.CaseID, .CreatedAt = std::chrono::system_clock::now()});
    auto store = desktop::OpenRedTeamStore(root);
    // The message comes from the first failure in the order material, legal, store. If the
    // material bundle was built and the legal one was not, `why` ends with the legal error,
    // whatever the store did.
    if (!material.ok() || !legal.ok() || !store.ok()) { why = "bundles: " + (material.ok() ? std::string(legal.ok() ? (store.ok() ? "" : store.error().Text()) : legal.error().Text()) : material.error().Text()); return; }
    desktop::RedTeamCurrent current{.MaterialBundleID = material->BundleID, .LegalBundleID = legal->BundleID};
    // The two bundles and the `current` record naming them go in as one conditional write, so
    // `current` is not stored ahead of the bundles it points to. The expected revision is 0, which
    // the store of this new case must still have.
    if (!store->ApplyIfRevision(0, {domainstore::Mutation::Put("material_bundles", material->BundleID,
                                                               redteam::MaterialBundleToJSON(*material)),
                                    domainstore::Mutation::Put("legal_bundles", legal->BundleID,
                                                               redteam::LegalBundleToJSON(*legal)),
                                    domainstore::Mutation::Put("current", "current", desktop::RedTeamCurrentJSON(current))})
             .ok()) {
      { why = "store"; return; }
    }

    // The administrator's key and the signed policy, made as scripts/issue-red-team-policy does.
    const std::string key = (dir / "admin.pem").string(), payload = (dir / "manifest.json").string();
    Shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null");
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
    // the last 32 bytes are the key itself. od prints them as hex and tr drops the spaces and line
    // breaks, leaving 64 characters.
    key_hex = Shell("openssl pkey -in '" + key + "' -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
    // The participant is the hash of the account key in the captured lease, so the policy names
    // the very account that runs the checkpoint.
    const json::Value manifest = Manifest(redteam::SHA256Text(lease.Access.AccountKey));
    Write(payload, *json::Write(manifest));
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin on the
    // payload file. Without -w 0, base64 would wrap its output, and the line breaks would end up
    // inside the JSON string written below.
    const std::string signature =
        Shell("openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" + payload + "' | base64 -w 0");
    // Encodes the same file that was signed; serialising the manifest again here would risk bytes
    // that the signature does not cover.
    const std::string encoded = Shell("base64 -w 0 < '" + payload + "'");
    control_path = (dir / "red-team-control.json").string();
    // Joining the text by hand works because base64 uses no character that JSON has to escape.
    Write(control_path, "{\"payload\":\"" + encoded + "\",\"signature\":\"" + signature + "\"}\n");
    // A trial load during setup, so that a missing openssl or a bad signature is reported as a
    // fixture error and not as a failed checkpoint step.
    auto verified = redteam::LoadControl(control_path, key_hex, std::chrono::system_clock::now());
    if (!verified.ok()) { why = "control: " + verified.error().Text(); return; }
    binding.Manifest = *redteam::ControlManifestFromJSON(manifest);
    binding.Policy = binding.Manifest.Policies.at(0);
    binding.ManifestSHA256 = redteam::SHA256Text(*json::Write(manifest));
    binding.RuntimeProfileSHA256 = std::string(64, 'c');
    auto opened = redteam::OpenControlLedger((dir / "ledger.json").string());
    if (!opened.ok()) { why = "ledger"; return; }
    ledger.emplace(std::move(*opened));
    // The manifest is made known to the ledger before `ready` is set, so Check is later asked
    // about one it has already observed.
    if (!ledger->ObserveManifest(binding.ManifestSHA256, binding.Manifest).ok()) { why = "observe"; return; }
    ready = true;
  }
  ~GuardFixture() { fs::remove_all(dir); }
};

// The static is built on the first call and shared by both benchmarks, so the files and the
// openssl commands are paid for once, outside the timed loops. A failed setup is not retried: both
// benchmarks report the same reason. Whatever a benchmark changes in the fixture it must put back
// for the other.
GuardFixture& Fixture() {
  static GuardFixture fixture;
  return fixture;
}

void BM_GuardCheckpointOver500AuditedCopies(benchmark::State& bench) {
  GuardFixture& f = Fixture();
  if (!f.ready) {
    bench.SkipWithError(f.why.c_str());
    return;
  }
  auto store = desktop::OpenRedTeamStore(f.root);
  for (auto _ : bench) {
    // One clock reading serves both the policy load and the ledger check, so both judge the
    // validity window at the same moment.
    const auto now = std::chrono::system_clock::now();
    bool ok = f.state->Revalidate(f.lease).ok();
    auto material = desktop::BuildRedTeamMaterialBundle(f.account->session, f.lease.Access);
    auto lease_view = desktop::RedTeamSnapshot(*store);  // the durable lease
    auto stored = desktop::RedTeamSnapshot(*store);      // the stored bundles
    auto bundles = desktop::LoadCurrentRedTeamBundles(*store, f.lease.Access.CaseID);
    auto control = redteam::LoadControl(f.control_path, f.key_hex, now);
    // The order of this chain matters: `bundles` and `material` are dereferenced only once their
    // ok() has held, and the ledger check runs last. The hash comparison needs a bundle rebuilt
    // from unchanged files to hash as the stored one does, although it was built at a later time.
    ok = ok && material.ok() && lease_view.ok() && stored.ok() && bundles.ok() && control.ok() &&
         bundles->first.SHA256 == material->SHA256 && f.ledger->Check(f.binding, now).ok();
    if (!ok) {
      bench.SkipWithError("a checkpoint step failed");
      break;
    }
  }
}
BENCHMARK(BM_GuardCheckpointOver500AuditedCopies)->Unit(benchmark::kMillisecond);

void BM_TabSwitchWhileAJobRuns(benchmark::State& bench) {
  GuardFixture& f = Fixture();
  if (!f.ready) {
    bench.SkipWithError(f.why.c_str());
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    // The switch below invalidates the lease, so each iteration captures a new one while the
    // project tab is active.
    auto captured = f.state->Capture(f.root);
    auto job = std::make_shared<desktop::RedTeamJob>("run-" + std::string(32, 'b'), *captured,
                                                     desktop::RedTeamDisclosureRecord{}, Context::Background());
    // Registration runs inside the fence on the lease just captured. The run id is the same in
    // each iteration, which is why the job is finished below before the next one is registered.
    if (!f.state->WithFence(*captured, [&] { return f.jobs->RegisterLocked(job); }).ok()) {
      bench.SkipWithError("job not registered");
      break;
    }
    bench.ResumeTiming();
    {
      // As the tab registry switches: its write lock held while the red team is told.
      std::unique_lock lock(f.tabs->mu);
      // The swap makes the global tab active and leaves the project tab's id in other_tab, so the
      // same swap later undoes it.
      std::swap(f.tabs->activeTabID, f.other_tab);
      f.state->InvalidateActiveTab("active_tab_changed");
    }
    // Done() is read once, without waiting, so the cancellation must have taken effect by the time
    // InvalidateActiveTab returned.
    if (!job->Ctx.Done()) bench.SkipWithError("the job was not cancelled");
    bench.PauseTiming();
    f.jobs->Finish(job);
    {
      // Puts the project tab back, untimed and under the same lock, because the next Capture of
      // the case root expects it to be active.
      std::unique_lock lock(f.tabs->mu);
      std::swap(f.tabs->activeTabID, f.other_tab);
    }
    // The timer must be running again when the iteration ends, since the next one opens with
    // PauseTiming.
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TabSwitchWhileAJobRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
