// One 20 s cycle of the page's notification sync at its limits: a page of 200 notifications
// persisted into an inbox already holding the 2,000 it keeps, across 50 bound cases with
// confirmed access (every tenth notice a governance event written to its case's timeline, every
// tenth a comment notice marked in its case's comment store; the rest case activity), then the
// sync snapshot the page reads right after.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_methods.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Sequence number modulo this picks the case, so a page of 200 gives each case four notices. Since
// 50 is a multiple of 10, the governance notices fall only on cases 0, 10, 20, 30 and 40, and the
// comment notices only on 5, 15, 25, 35 and 45; another count spreads them differently.
constexpr int kCases = 50;
constexpr int kPage = 200;
// Keep this a multiple of kPage: the fill loop adds whole pages, here ten, and so stops at exactly
// 2,000.
constexpr int kInbox = 2000;

std::string Hex32(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Aborts instead of skipping because the fixture's constructor calls it too, where there is no
// benchmark state to report to.
void Check(const Result<json::Value>& r, const char* what) {
  if (r.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
  std::abort();
}

struct PageFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-collab-page-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;
  // The last sequence number persisted. It starts at 0, so the first notice is number 1, and it
  // carries on across all pages, set-up and timed alike.
  uint64_t cursor = 0;

  PageFixture() {
    fs::create_directories(dir / "desktop");
    fs::permissions(dir / "desktop", fs::perms::owner_all);
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    // Whatever is requested, this client answers 200 with user 42, so the sign-in below needs no
    // network.
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    // Taken after the sign-in; its key and generation serve all 50 ownership claims below.
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    for (int i = 0; i < kCases; ++i) {
      const std::string root = (dir / "cases" / ("案件-" + std::to_string(i))).string();
      fs::create_directories(root);
      // The claim comes after the folder is registered: the || runs it only if the registration
      // succeeded.
      if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
            f.projects.push_back({.root = root});
            return Ok();
          }).ok() ||
          !desktop::claimFreshProjectOwnership(account->session, root, "", "", snapshot.key, snapshot.generation).ok()) {
        std::abort();
      }
      const std::string local = desktop::ensureCaseProjectIdentity(root, "")->caseId;
      const std::string remote = RemoteCase(i);
      Check(desktop::BindCollaborationCase(*account, {{"remoteCaseId", remote}, {"remoteAlias", "协作案件"},
                                                       {"workspaceRoot", root}}),
            "bind");
      // Follows the bind of the same case and names both its ids. Nothing here has confirmed
      // access for the new binding before, hence the expected revision 0; the case then stands at
      // access revision 4.
      Check(desktop::UpdateCollaborationCaseAccess(*account,
                                                   {{"remoteCaseId", remote}, {"workspaceRoot", root},
                                                    {"localCaseId", local}, {"expectedAccessRevision", 0},
                                                    {"protocolVersion", 2}, {"caseRevision", 3},
                                                    {"accessRevision", 4}, {"role", "owner"},
                                                    {"membershipStatus", "active"}},
                                                   false),
            "access");
    }
    // Plain activity notices only, so set-up adds no governance or comment notices. The cursor
    // ends at 2,000 and the first timed page is 2,001 to 2,200.
    for (int filled = 0; filled < kInbox; filled += kPage) Persist(false);
  }
  ~PageFixture() { fs::remove_all(dir); }

  static std::string RemoteCase(int i) { return "case-" + Hex32(i + 1); }

  // Everything that varies comes from the sequence number. With mixed set, 2,010 is a member
  // notice for case 10, and 2,015 a comment notice for case 15 whose task and comment ids both end
  // in 7df; 2,011 stays plain activity.
  json::Value Notice(uint64_t seq, bool mixed) const {
    const int c = static_cast<int>(seq % kCases);
    json::Value n = {{"id", "notice-" + std::to_string(seq)}, {"deliverySeq", seq}, {"kind", "case_activity"},
                     {"caseId", RemoteCase(c)}, {"taskId", ""}, {"actorId", 7}, {"actorName", "王律师"},
                     {"payload", json::Value::object()}, {"createdAt", "2026-12-28T10:00:00Z"}, {"readAt", ""}};
    if (mixed && seq % 10 == 0) n["kind"] = "case_member_added";
    if (mixed && seq % 10 == 5) {
      n["kind"] = "comment_created";
      n["taskId"] = "task-" + Hex32(static_cast<int>(seq));
      n["payload"] = {{"commentId", "comment-" + Hex32(static_cast<int>(seq))}, {"commentRevision", 1}, {"status", "open"}};
    }
    return n;
  }

  // Each page takes its own lease and must continue from the cursor: at 2,000 it holds 2,001 to
  // 2,200, with 2,000 as previous and 2,200 as next cursor. The cursor moves only once the page is
  // accepted.
  void Persist(bool mixed) {
    auto lease = desktop::BeginCollaborationNotificationPoll(*account);
    Check(lease, "lease");
    json::Value page = json::Value::array();
    for (int i = 1; i <= kPage; ++i) page.push_back(Notice(cursor + i, mixed));
    Check(desktop::PersistCollaborationNotificationPage(
              *account, {{"leaseId", (*lease)["leaseId"]}, {"previousCursor", cursor},
                         {"nextCursor", cursor + kPage}, {"notifications", std::move(page)}}),
          "persist");
    cursor += kPage;
  }
};

// Built on the first call and kept until the process exits. The library may call the benchmark
// several times with growing iteration counts; all of them share this inbox and cursor, so no
// sequence number comes twice.
PageFixture& Fixture() {
  static PageFixture fixture;
  return fixture;
}

void BM_PersistPageThenSnapshot(benchmark::State& state) {
  PageFixture& f = Fixture();
  for (auto _ : state) {
    // The timed part includes taking the lease and building the page's JSON, besides persisting
    // it.
    f.Persist(true);
    auto snapshot = desktop::GetCollaborationSyncSnapshot(*f.account);
    Check(snapshot, "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_PersistPageThenSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
