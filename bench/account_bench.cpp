// The owned-project checks on a registry of 1,000 projects: the first check and its
// re-validation together, each of which loads the registry strictly and compares every pair of
// roots for the same case folder (goal: well under 50 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

using benchsupport::Identity;

// Sets up one temporary desktop state on disk, holding a signed-in account and the projects it
// owns, and times both ownership checks against a single project. The constructor signs in before
// it fills the registry, because each entry carries the account key taken from the session's
// snapshot. All timed passes share that one fixture, so the setup stays outside the measurement.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-account-bench-" + std::to_string(::getpid()));
  std::unique_ptr<desktop::AuthSession> session;
  std::string root;

  Fixture() {
    // The directory and the environment come first, so the session and the registry code run with
    // these values and not with the user's own.
    fs::create_directories(dir / "desktop");
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    // The factory ignores its argument and returns the in-process Identity, so signing in needs no
    // server at the URL set above.
    session = std::make_unique<desktop::AuthSession>(desktop::AuthSession::Options{
        .makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
          return std::shared_ptr<netclient::HttpClient>(std::make_shared<Identity>());
        },
        .provideGatewayToken = false});
    // A constructor has no benchmark state to report through, so a failed setup ends the process.
    if (!session->SyncGatewayToken("good").ok()) std::abort();
    const std::string key = session->authenticatedAccountStorageSnapshot()->key;
    desktop::desktopProjectFile registry;
    registry.projectOwnershipVersion = 1;
    for (int i = 0; i < 1000; ++i) {
      const fs::path folder = dir / "cases" / ("案件-" + std::to_string(i));
      fs::create_directories(folder);
      // The number runs from 1000 to 1999, always four digits, so each caseId has 32 characters
      // after "case-".
      registry.projects.push_back({.root = folder.string(),
                                   .caseId = "case-" + std::string(28, '0') + std::to_string(1000 + i),
                                   .ownerAccountKey = key,
                                   .title = "合同纠纷 " + std::to_string(i),
                                   .topics = {"topic_20260101-000000_" + std::to_string(i)}});
    }
    // The callback replaces the whole content at once, so the 1,000 entries cost one mutation
    // instead of 1,000.
    if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
          f = registry;
          return Ok();
        }).ok()) {
      std::abort();
    }
    // Entry 500 lies in the middle, so a scan from either end passes about half of the list.
    root = registry.projects[500].root;
  }
  ~Fixture() { fs::remove_all(dir); }
};

void BM_OwnedProjectChecks1000(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // builds the registry once and removes it at process exit.
  static Fixture fixture;
  for (auto _ : state) {
    auto access = desktop::requireOwnedProject(*fixture.session, fixture.root);
    if (!access.ok()) state.SkipWithError("first check failed");
    if (!desktop::revalidateOwnedProject(*fixture.session, *access).ok()) state.SkipWithError("second check failed");
  }
}
BENCHMARK(BM_OwnedProjectChecks1000)->Unit(benchmark::kMillisecond);

}  // namespace
