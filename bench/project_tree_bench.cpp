// The sidebar tree, built on every `project-tree:changed`: 50 owned projects with 1,000 sessions
// each (10 topics per project). Cold: the session lists dropped before each build, so every
// folder is listed again (in parallel); warm: the lists come from the cache and only the
// migration markers, the topic files and the registry are read. Goal: warm under 50 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/topics/topics.h"
#include "internal/sessionfile/branch_meta.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Times the building of the project tree against one on-disk data set that both benchmarks share.
// A fixture points the environment at a temporary directory, signs in through an in-process
// client, then registers the projects and writes their topics and session files. Each benchmark
// fetches that fixture before its loop, so the slow set-up stays out of the figures. The two
// differ only in whether the session list cache is emptied before a build.
constexpr int kProjects = 50;
constexpr int kSessions = 1000;
constexpr int kTopics = 10;

// Members are declared in dependency order: tabs is built from account and topics from tabs, so
// destruction runs the other way round. The process id in the directory name keeps parallel runs
// apart.
struct TreeFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-tree-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;
  std::unique_ptr<desktop::TabRegistry> tabs;
  std::shared_ptr<desktop::Topics> topics;

  TreeFixture() {
    // The directory and the environment come first, so that whatever the desktop objects below
    // read from them already has the temporary values.
    fs::create_directories(dir / "desktop");
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    desktop::Account::Options options;
    // Ignores its argument and hands out the fake identity client whatever is asked for.
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    // Sign-in has to succeed before the snapshot is taken, because the next line dereferences it
    // and its key and generation are needed for each ownership claim.
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    const auto snapshot = *account->session.authenticatedAccountStorageSnapshot();
    tabs = std::make_unique<desktop::TabRegistry>(*account, desktop::TabRegistry::Options{});
    topics = std::make_shared<desktop::Topics>(*tabs);
    topics->installHooks(tabs->hooks());
    for (int p = 0; p < kProjects; ++p) {
      const std::string root = (dir / "cases" / ("案件-" + std::to_string(p))).string();
      fs::create_directories(root);
      std::vector<std::string> ids;
      for (int t = 0; t < kTopics; ++t) ids.push_back("topic_" + std::to_string(p) + "_" + std::to_string(t));
      // The claim runs only if the project was written to the file first; failure of either
      // aborts, since a partial tree would give a meaningless time.
      if (!desktop::mutateProjectsFileStrict([&](desktop::desktopProjectFile& f) -> Status {
            f.projects.push_back({.root = root, .topics = ids});
            return Ok();
          }).ok() ||
          !desktop::claimFreshProjectOwnership(account->session, root, "", "", snapshot.key, snapshot.generation).ok()) {
        std::abort();
      }
      for (const std::string& id : ids) {
        if (!desktop::setTopicTitleWithSource(root, id, "话题 " + id, "manual").ok()) std::abort();
      }
      const std::string sessions = desktop::desktopSessionDir(root);
      fs::create_directories(sessions);
      for (int s = 0; s < kSessions; ++s) {
        // Adding 100000 keeps the number at six digits: session 7 becomes 2024100007, so names
        // have equal length and sort in creation order.
        const std::string path = sessions + "/2024" + std::to_string(100000 + s) + ".m1.jsonl";
        std::ofstream(path) << "{\"role\":\"user\",\"content\":\"合同审查第" << s << "号\"}\n";
        sessionfile::BranchMeta meta;
        meta.ID = sessionfile::BranchID(path);
        meta.Scope = "project";
        meta.WorkspaceRoot = root;
        // Sessions are dealt out in turn: 0, 10, 20 up to 990 go to the first topic, which gives
        // each topic 100.
        meta.TopicID = ids[s % kTopics];
        meta.SchemaVersion = sessionfile::BranchMetaCountsVersion;
        meta.Turns = 1;
        meta.Preview = "合同审查";
        std::ofstream(path + ".meta") << sessionfile::BranchMetaToJSON(meta).dump();
      }
    }
    if (topics->ListProjectTree().size() != kProjects + 1) std::abort();  // also marks every folder migrated
  }
  // The directory goes while the members are still alive, as they are destroyed after this body.
  ~TreeFixture() { fs::remove_all(dir); }
};

// Built on the first call and kept until normal exit, so running a single benchmark still gets a
// full data set.
TreeFixture& Fixture() {
  static TreeFixture fixture;
  return fixture;
}

void BM_ProjectTreeCold(benchmark::State& state) {
  TreeFixture& f = Fixture();
  for (auto _ : state) {
    // Inside the timed loop, so the cost of dropping the cache counts towards the cold figure.
    desktop::desktopSessionListCache().invalidate();
    json::Value tree = f.topics->ListProjectTree();
    if (tree.size() != kProjects + 1) state.SkipWithError("a project is missing");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ProjectTreeCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The untimed build before the loop fills the session lists, so the first measured pass is warm
// too, whichever benchmark ran before.
void BM_ProjectTreeWarm(benchmark::State& state) {
  TreeFixture& f = Fixture();
  (void)f.topics->ListProjectTree();
  for (auto _ : state) {
    json::Value tree = f.topics->ListProjectTree();
    if (tree.size() != kProjects + 1) state.SkipWithError("a project is missing");
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ProjectTreeWarm)->Unit(benchmark::kMillisecond);

}  // namespace

