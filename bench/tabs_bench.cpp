// The tab list and the topic lookup when warm (goal for both: a few milliseconds):
// ListTabs with 20 tabs over 10 owned projects (one strict registry load, two owned-project
// checks per project, a page record per tab), and the newest session of a topic in a folder of
// 2,000 sessions whose index is cached (one status read of the folder per lookup while its
// change notices are quiet).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/topic_sessions.h"
#include "internal/sessionfile/branch_meta.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

using benchsupport::Identity;

// Ten project folders with two tabs each, all owned by the signed-in fake account, give the 20
// tabs the benchmark counts.
struct TabsFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-tabs-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;
  std::unique_ptr<desktop::TabRegistry> tabs;

  TabsFixture() {
    fs::create_directories(dir / "desktop");
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    tabs = std::make_unique<desktop::TabRegistry>(*account, desktop::TabRegistry::Options{});
    // Held until the constructor ends, since fresh identifiers are drawn and both tab containers
    // are changed under it.
    std::unique_lock lock(tabs->mu);
    for (int i = 0; i < 10; ++i) {
      const std::string root = (dir / "cases" / ("案件-" + std::to_string(i))).string();
      fs::create_directories(root);
      // The root is recorded in the projects file first, and the short circuit means ownership is
      // claimed only if that write succeeded. Either failure aborts, because a list over fewer
      // owned projects would measure something else.
      if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
            f.projects.push_back({.root = root});
            return Ok();
          }).ok() ||
          !desktop::claimFreshProjectOwnership(account->session, root, "", "", snapshot.key, snapshot.generation).ok()) {
        std::abort();
      }
      for (int t = 0; t < 2; ++t) {
        auto tab = std::make_shared<desktop::WorkspaceTab>();
        tab->ID = tabs->freshTabIDLocked();
        tab->Scope = "project";
        tab->WorkspaceRoot = root;
        tab->AccountKey = snapshot.key;
        // Project 3, second tab gives "topic_3_1", so no two tabs share a topic.
        tab->TopicID = "topic_" + std::to_string(i) + "_" + std::to_string(t);
        tabs->tabs[tab->ID] = tab;
        tabs->tabOrder.push_back(tab->ID);
      }
    }
    tabs->activeTabID = tabs->tabOrder.front();
  }
  ~TabsFixture() { fs::remove_all(dir); }
};

void BM_ListTabs20Over10Projects(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the setup to one run.
  static TabsFixture fixture;
  for (auto _ : state) {
    json::Value list = fixture.tabs->ListTabs();
    // A short list would look fast, so a count other than 20 turns the result into an error.
    if (list.size() != 20) state.SkipWithError("not every tab listed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTabs20Over10Projects)->Unit(benchmark::kMillisecond);

// Sessions are dealt over 200 topics by i % 200, ten to each. "topic_7" gets i = 7, 207, up to
// 1807, and i = 7 is its newest because the update time falls by one second per step.
struct SessionsFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-topic-bench-" + std::to_string(::getpid()));
  SessionsFixture() {
    fs::create_directories(dir);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 2000; ++i) {
      // Adding 100000 keeps the number at six digits, 100000 to 101999. Names rise while update
      // times fall, so the newest session of a topic has its lowest name, and taking the last name
      // would give the wrong answer.
      const std::string path = (dir / ("20260101-" + std::to_string(100000 + i) + "-ds.jsonl")).string();
      std::ofstream(path) << "{}\n";
      sessionfile::BranchMeta meta;
      meta.TopicID = "topic_" + std::to_string(i % 200);
      meta.Scope = "global";
      meta.UpdatedAt = Timestamp::FromSystem(now - std::chrono::seconds(i));
      if (!sessionfile::SaveBranchMeta(path, meta, false).ok()) std::abort();
    }
  }
  ~SessionsFixture() { fs::remove_all(dir); }
};

void BM_TopicLookupIn2000Sessions(benchmark::State& state) {
  // One folder for the whole run: the path stays the same between lookups, which is what lets a
  // cached index serve them.
  static SessionsFixture fixture;
  for (auto _ : state) {
    std::string path = desktop::findTopicSession(fixture.dir.string(), "topic_7");
    if (path.empty()) state.SkipWithError("topic not found");
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_TopicLookupIn2000Sessions)->Unit(benchmark::kMillisecond);

}  // namespace
