// Cost of building one controller (release build): BM_Build/N times boot::Build for a workspace
// whose configuration lists N background tool servers, each with a cached schema of 12 tools,
// so every server is registered from its cache and starts in the background (its command
// exits at once; the start is not waited for). Closing the controller is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/boot/assembly.h"
#include "internal/boot/server_launch.h"
#include "internal/config/load.h"
#include "internal/plugin/cache.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vusk;

constexpr int kToolsPerServer = 12;

std::string ServerEntries(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "[[plugins]]\nname = \"srv" + std::to_string(i) +
           "\"\ncommand = \"/bin/true\"\nargs = [\"--index\", \"" + std::to_string(i) + "\"]\n";
  }
  return out;
}

// The cache each server would have written after its last start.
void CacheSchemas(const std::string& root) {
  auto cfg = config::LoadForRoot(root, false);
  if (!cfg.ok()) return;
  for (const plugin::Spec& spec : boot::PluginSpecsForRoot(cfg->Plugins, root)) {
    plugin::CachedSchema cache{.SpecHash = plugin::SpecFingerprint(spec)};
    for (int t = 0; t < kToolsPerServer; ++t) {
      cache.Tools.push_back({.Name = "tool_" + std::to_string(t),
                             .Description = "检索法规条文与司法解释 " + std::to_string(t),
                             .Schema = R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})",
                             .ReadOnly = t % 2 == 0});
    }
    (void)plugin::SaveCachedSchema(spec.Name, std::move(cache));
  }
}

void BM_Build(benchmark::State& state) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/.vusk");
  std::filesystem::create_directories(dir / "work/.git");
  setenv("HOME", (dir / "home").c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  setenv("BUILD_BENCH_KEY", "k", 1);
  dir.Write("home/.vusk/config.toml",
            "default_model = \"fake\"\n" + ServerEntries(static_cast<int>(state.range(0))) +
                "\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = "
                "\"https://gateway.example/v1\"\nmodel = \"m1\"\napi_key_env = \"BUILD_BENCH_KEY\"\n");
  const std::string root = (dir / "work").string();
  CacheSchemas(root);
  boot::Options o;
  o.WorkspaceRoot = root;
  o.SessionDir = (dir / "sessions").string();
  for (auto _ : state) {
    auto c = boot::Build(Context::Background(), o);
    if (!c.ok()) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    state.PauseTiming();
    (*c)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Build)->Arg(0)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
