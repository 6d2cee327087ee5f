// What the program does for one enforced shell command before the runner starts, and after it
// ends: the argument vector of the sandbox (folders resolved, places to protect found, the
// protected places made and later removed). Laid out as bench/run_process.py's task lays its
// workspace (an empty .git folder, notes) in a home with its cache and support folders. The
// runner's availability is checked once per process: the kept trial is found by its key, made of
// the runner's options, beside what a key made of a whole planned sandbox cost (as before).
// The runner itself is bench/run_process.py's business.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/sandbox/masks.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sandbox/trial_cache.h"

namespace {

namespace fs = std::filesystem;

struct Layout {
  Layout() {
    std::string tmpl = (fs::temp_directory_path() / "vusk-sandbox-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl;
    const fs::path home = root / "home";
    fs::create_directories(home / ".cache");
    fs::create_directories(home / ".vusk");
    work = root / "work";
    fs::create_directories(work / ".git");
    std::ofstream(work / "notes.txt") << "hello from the notes\n";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  ~Layout() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path work;
};

void BM_EnforcedCommand(benchmark::State& state) {
  Layout layout;
  if (layout.root.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  vusk::sandbox::Spec spec;
  spec.Mode = "enforce";
  spec.Network = true;
  spec.WriteRoots = {layout.work.string()};
  const vusk::sandbox::Shell shell{vusk::sandbox::ShellBash, "/usr/bin/bash"};
  for (auto _ : state) {
    auto line = vusk::sandbox::CommandWithRunner(spec, shell, "ls", true);
    if (!line.ok()) {
      state.SkipWithError("no command line");
      break;
    }
    benchmark::DoNotOptimize(line->argv.data());
  }
}

// The start's look for a kept trial: keyed by the runner's options.
void BM_KeptTrialByOptions(benchmark::State& state) {
  Layout layout;
  const std::string file = vusk::sandbox::trial::File();
  for (auto _ : state) {
    const std::string key = vusk::sandbox::trial::Key(vusk::sandbox::internal::RunnerOptions());
    benchmark::DoNotOptimize(vusk::sandbox::trial::Kept(file, key));
  }
}

// The same keyed by a whole planned trial sandbox, as the start did before.
void BM_KeptTrialByWholeSandbox(benchmark::State& state) {
  Layout layout;
  const std::string file = vusk::sandbox::trial::File();
  vusk::sandbox::Spec spec;
  spec.Mode = "enforce";
  for (auto _ : state) {
    const std::string key = vusk::sandbox::trial::Key(vusk::sandbox::BwrapArgv(spec, {"/bin/true"}));
    benchmark::DoNotOptimize(vusk::sandbox::trial::Kept(file, key));
  }
}

BENCHMARK(BM_EnforcedCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptTrialByOptions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptTrialByWholeSandbox)->Unit(benchmark::kMicrosecond);

}  // namespace
