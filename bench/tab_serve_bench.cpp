// The tabs' serve children with the real `vusk` (VUSK_BINARY, else the one built beside this
// benchmark): a fresh tab's first submit (the child started, ready, given its profile, the turn
// accepted), and one configuration reload (prepare and commit) over 1, 5 and 10 running children.
// The model is never reached: the submit ends at the child's 202.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fake_identity.h"
#include "desktop/account/account.h"
#include "desktop/account/submission_guard.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/serve/tab_turns.h"
#include "desktop/tabs/tab_registry.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

// Members are built by hand in the constructor, each from the ones before it: the account takes
// the window, the registry the account, the child manager both, the turns all of them. C++
// destroys members in reverse order of declaration, so a user goes before what it refers to. Keep
// the declarations in this order.
struct ServeFixture {
  fs::path dir = fs::temp_directory_path() / ("vusk-serve-bench-" + std::to_string(::getpid()));
  desktop::WindowEvents window;
  std::unique_ptr<desktop::Account> account;
  std::unique_ptr<desktop::TabRegistry> tabs;
  desktop::SubmissionGuardStore guards;
  std::unique_ptr<desktop::TabServe> serve;
  std::unique_ptr<desktop::TabTurns> turns;
  std::string key;

  ServeFixture() {
    // An output stream does not create missing folders, so both have to exist before the
    // configuration is written below.
    fs::create_directories(dir / "desktop");
    fs::create_directories(dir / "home/.vusk");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("VUSK_DESKTOP_CONFIG_DIR", (dir / "desktop").c_str(), 1);
    ::setenv("VUSK_AUTH_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("VUSK_GATEWAY_URL");
    // A path already in the environment wins; the built-in one only fills the gap.
    if (std::getenv("VUSK_BINARY") == nullptr) ::setenv("VUSK_BINARY", VUSK_BENCH_BINARY, 1);
    ::setenv("BENCH_KEY", "sk-bench", 1);
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before a child can be started.
    std::ofstream(dir / "home/.vusk/config.toml")
        << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
           "base_url = \"http://127.0.0.1:9\"\nmodel = \"m\"\napi_key_env = \"BENCH_KEY\"\n";
    desktop::Account::Options options;
    // Each client the account asks for is an in-process fake, so signing in here needs no server.
    options.makeClient = [](const std::string&) -> Result<std::shared_ptr<netclient::HttpClient>> {
      return std::shared_ptr<netclient::HttpClient>(std::make_shared<benchsupport::Identity>());
    };
    account = std::make_unique<desktop::Account>(window, std::move(options));
    // The snapshot is dereferenced unchecked on the next line, so a failed sign-in has to end the
    // process here.
    if (!account->session.SyncGatewayToken("good").ok()) std::abort();
    key = account->session.authenticatedAccountStorageSnapshot()->key;
    tabs = std::make_unique<desktop::TabRegistry>(*account, desktop::TabRegistry::Options{});
    serve = std::make_unique<desktop::TabServe>(*tabs, *account, desktop::TabServe::Options{});
    if (!serve->startProxy().ok()) std::abort();
    turns = std::make_unique<desktop::TabTurns>(*tabs, *account, *serve, guards, desktop::TabTurns::Options{});
  }
  // The children's home lies inside the folder, so they are stopped before it is removed.
  ~ServeFixture() {
    serve->stopAll();
    fs::remove_all(dir);
  }
  std::string NewTab() {
    // A global tab works in its account's global workspace.
    auto global = tabs->globalWorkspaceFolder();
    if (!global.ok()) std::abort();
    // The lock spans choosing the identifier and registering the tab, so no one else can take the
    // identifier in between.
    std::unique_lock lock(tabs->mu);
    auto tab = std::make_shared<desktop::WorkspaceTab>();
    tab->ID = tabs->freshTabIDLocked();
    tab->Scope = "global";
    tab->WorkspaceRoot = *global;
    tab->AccountKey = key;
    tabs->tabs[tab->ID] = tab;
    tabs->tabOrder.push_back(tab->ID);
    // The first tab registered becomes the active one; later tabs leave that choice alone.
    if (tabs->activeTabID.empty()) tabs->activeTabID = tab->ID;
    return tab->ID;
  }
};

// Built on the first call and shared by both benchmarks, so tabs registered by one are still in
// the registry for the other.
ServeFixture& Fixture() {
  static ServeFixture fixture;
  return fixture;
}

void BM_FreshTabFirstSubmit(benchmark::State& state) {
  ServeFixture& f = Fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = f.NewTab();
    state.ResumeTiming();
    if (Status st = f.turns->submitToTab(id, "hello"); !st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      // Reporting the error does not leave the loop by itself; the break does.
      break;
    }
    state.PauseTiming();
    f.serve->stop(id);
    state.ResumeTiming();
  }
}
// Much of the work happens in a child process, which this process's CPU time would not count,
// hence real time.
BENCHMARK(BM_FreshTabFirstSubmit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ReloadOverChildren(benchmark::State& state) {
  ServeFixture& f = Fixture();
  // Children left from an earlier run would be reload targets too and upset the count compared
  // below.
  f.serve->stopAll();
  std::vector<std::string> ids;
  for (int64_t i = 0; i < state.range(0); ++i) {
    ids.push_back(f.NewTab());
    if (auto started = f.serve->ensure(ids.back()); !started.ok()) {
      state.SkipWithError(("child did not start: " + started.error().Text()).c_str());
      break;
    }
  }
  for (auto _ : state) {
    auto reload = f.serve->prepareReload();
    // With an argument of 5 there must be 5 targets; fewer would give a time for a smaller reload
    // than the name says.
    if (!reload.ok() || (*reload)->targets() != ids.size()) {
      state.SkipWithError("prepare failed");
      break;
    }
    if (!(*reload)->Commit().ok()) state.SkipWithError("commit failed");
  }
  f.serve->stopAll();
}
BENCHMARK(BM_ReloadOverChildren)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
