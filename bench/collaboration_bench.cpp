// Collaboration at its limits, paid on every 20 s cycle of the page: a bindings file of 4,096
// entries read and validated (three parses, every entry checked against the projects registry of
// 4,096 cases), and a control operation queued into a sync store of 1,000 operations (the store
// loaded and every record validated, the bindings read, the owned-project checks, the duplicate
// scan; a stored intent is answered as stored, a new one at the limit refused).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_methods.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

constexpr int kBindings = 4096;
constexpr int kOperations = 1000;

std::string Hex32(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct CollaborationFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-collab-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;
  std::string scope;
  const std::string bound = "case-" + Hex32(0);

  CollaborationFixture() {
    fs::create_directories(dir / "desktop");
    fs::permissions(dir / "desktop", fs::perms::owner_all);
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    scope = *account->session.authenticatedAccountScope();
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    // The first case is a real owned folder with its identity; the others are registered only.
    const std::string first = (dir / "cases" / "案件-0").string();
    fs::create_directories(first);
    if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
          f.projects.push_back({.root = first});
          return Ok();
        }).ok() ||
        !desktop::claimFreshProjectOwnership(account->session, first, "", "", snapshot.key, snapshot.generation).ok()) {
      std::abort();
    }
    const std::string first_id = desktop::ensureCaseProjectIdentity(first, "")->caseId;
    if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
          for (int i = 1; i < kBindings; ++i) {
            f.projects.push_back({.root = (dir / "cases" / ("案件-" + std::to_string(i))).string(),
                                  .caseId = "case-" + Hex32(100000 + i)});
          }
          return Ok();
        }).ok()) {
      std::abort();
    }
    desktop::collaborationBindingsFile file;
    for (int i = 0; i < kBindings; ++i) {
      file.bindings.push_back({.accountScope = scope, .remoteCaseId = "case-" + Hex32(i), .remoteAlias = "协作案件 " + std::to_string(i),
                               .workspaceRoot = (dir / "cases" / ("案件-" + std::to_string(i))).string(),
                               .localCaseId = i == 0 ? first_id : "case-" + Hex32(100000 + i),
                               .projectLabel = "案件-" + std::to_string(i), .boundAt = "2026-01-01T00:00:00Z",
                               .updatedAt = "2026-01-01T00:00:00Z", .pauseReason = "none"});
    }
    if (auto st = desktop::writeCollaborationBindings(file); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      std::abort();
    }
    auto store = desktop::openCollaborationSync();
    std::vector<domainstore::Mutation> puts;
    for (int i = 0; i < kOperations - 1; ++i) {
      const std::string id = "sync-op-" + Hex32(i + 1);
      desktop::CollaborationControlOperation op{.operationId = id, .idempotencyKey = id, .accountScope = scope,
                                                .kind = "notification_read", .notificationId = "notice-" + std::to_string(i),
                                                .state = "pending", .createdAt = "2026-01-01T00:00:00Z"};
      puts.push_back(domainstore::Mutation::Put("operations", id, desktop::collaborationControlOperationToJSON(op)));
    }
    if (!store.ok() || !store->Apply(puts).ok()) std::abort();
    // The thousandth: a member addition on the owned case, queued through the real path.
    std::lock_guard lock(desktop::collaborationStateMu());
    if (!desktop::queueCollaborationControlOperationLocked(*account, scope, false, MemberAdd(9)).ok()) std::abort();
  }
  ~CollaborationFixture() { fs::remove_all(dir); }

  json::Value MemberAdd(int user) const {
    return json::Value{{"kind", "member_add"}, {"caseId", bound}, {"userId", user}, {"role", "member"}};
  }
};

CollaborationFixture& Fixture() {
  static CollaborationFixture fixture;
  return fixture;
}

void BM_ReadBindings4096(benchmark::State& state) {
  Fixture();
  for (auto _ : state) {
    auto file = desktop::readCollaborationBindings();
    if (!file.ok() || file->bindings.size() != kBindings) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_ReadBindings4096)->Unit(benchmark::kMillisecond);

// Arg 0: the stored intent queued again (answered as stored); arg 1: a new one, refused at 1,000.
void BM_QueueInto1000Operations(benchmark::State& state) {
  CollaborationFixture& f = Fixture();
  const json::Value request = f.MemberAdd(state.range(0) == 0 ? 9 : 10);
  for (auto _ : state) {
    std::lock_guard lock(desktop::collaborationStateMu());
    auto op = desktop::queueCollaborationControlOperationLocked(*f.account, f.scope, false, request);
    if (op.ok() != (state.range(0) == 0)) state.SkipWithError(op.ok() ? "not refused" : op.error().Text().c_str());
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_QueueInto1000Operations)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
