// The native content search, the grep tool's ripgrep engine and the recursive glob over a
// generated tree of 100,000 files (Chinese and English text, nested ignore files), each timed
// against a plain ripgrep run over the same tree in the same run. The "vs_rg" counter is the
// measured time divided by ripgrep's. The tree is removed when the process ends.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/proc/command.h"
#include "internal/tool/builtin/glob.h"
#include "internal/tool/builtin/grep.h"

namespace {

namespace fs = std::filesystem;
using vusk::builtin::globRecursive;
using vusk::builtin::nativeGrep;
using vusk::builtin::ripgrepEngine;
using vusk::builtin::runRipgrep;

constexpr int kTop = 10, kMid = 10, kLeaf = 10, kFiles = 100;  // 100,000 files

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A generated tree that is removed with the process's static objects.
struct TreeDir {
  std::string path;
  ~TreeDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string BuildTree() {
  std::string tmpl = (fs::temp_directory_path() / "vusk-search-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  fs::create_directories(dir + "/.git");
  WriteFile(dir + "/.gitignore", "*.log\nbuild/\n");
  const std::string body =
      "第一条 为了保护当事人行使诉讼权利，保证人民法院查明事实，分清是非。\n"
      "The parties shall perform their obligations in accordance with the contract.\n"
      "Article 12: any dispute arising from this agreement shall be settled by negotiation.\n";
  const std::string chinese =
      "第二条 当事人对自己提出的主张，有责任提供证据。人民法院应当按照法定程序，全面地、客观地审查"
      "核实证据。\n第三条 合同当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担违约责任。\n";
  int n = 0;
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kMid; ++b) {
      const fs::path mid = fs::path(dir) / ("d" + std::to_string(a)) / ("m" + std::to_string(b));
      fs::create_directories(mid);
      WriteFile(mid / ".gitignore", "*.tmp\n!keep.log\n/gen/\n");
      for (int c = 0; c < kLeaf; ++c) {
        const fs::path leaf = mid / ("l" + std::to_string(c));
        fs::create_directories(leaf);
        for (int f = 0; f < kFiles; ++f, ++n) {
          const char* ext = f % 10 == 0 ? ".log" : (f % 10 == 1 ? ".tmp" : ".txt");
          std::string text = f % 2 == 0 ? body : chinese;
          if (n % 100 == 7) text += "needle clause " + std::to_string(n) + "\n";
          WriteFile(leaf / ("f" + std::to_string(f) + ext), text);
        }
      }
    }
  }
  return dir;
}

// Built once per process.
const std::string& Tree() {
  static const TreeDir tree{BuildTree()};
  return tree.path;
}

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ripgrep's time for the same search, measured as the best of three.
double RipgrepSeconds(const std::string& pattern) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    best = std::min(best, Seconds([&] {
      auto r = runRipgrep(vusk::Context::Background(), "/usr/bin/rg", {}, pattern, Tree());
      benchmark::DoNotOptimize(r);
    }));
  }
  return best;
}

// `search` of `pattern` over the tree, against a plain ripgrep run of the same search.
void AgainstRipgrep(benchmark::State& state, const std::string& pattern,
                    const std::function<void(const std::string& root)>& search) {
  const std::string& root = Tree();
  const double rg = RipgrepSeconds(pattern);
  double total = 0;
  for (auto _ : state) total += Seconds([&] { search(root); });
  state.counters["rg_s"] = rg;
  state.counters["vs_rg"] = total / static_cast<double>(state.iterations()) / rg;
}

// The native search.
void NativeAgainstRipgrep(benchmark::State& state, const std::string& pattern) {
  AgainstRipgrep(state, pattern, [&](const std::string& root) {
    auto r = nativeGrep(vusk::Context::Background(), pattern, root);
    benchmark::DoNotOptimize(r);
  });
}

// Stops at the 200-match cap about a fifth of the way through the tree.
void BM_NativeGrep(benchmark::State& state) { NativeAgainstRipgrep(state, "needle"); }
BENCHMARK(BM_NativeGrep)->Unit(benchmark::kMillisecond)->Iterations(3);

// Walks and reads the whole tree.
void BM_NativeGrepNoMatch(benchmark::State& state) { NativeAgainstRipgrep(state, "zz_not_there"); }
BENCHMARK(BM_NativeGrepNoMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

// The grep tool's ripgrep engine (the search and the files to decode, in one walk).
void EngineAgainstRipgrep(benchmark::State& state, const std::string& pattern) {
  AgainstRipgrep(state, pattern, [&](const std::string& root) {
    auto r = ripgrepEngine(vusk::Context::Background(), "/usr/bin/rg", {}, pattern, root);
    benchmark::DoNotOptimize(r);
  });
}

void BM_RipgrepEngine(benchmark::State& state) { EngineAgainstRipgrep(state, "needle"); }
BENCHMARK(BM_RipgrepEngine)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RipgrepEngineNoMatch(benchmark::State& state) {
  EngineAgainstRipgrep(state, "zz_not_there");
}
BENCHMARK(BM_RipgrepEngineNoMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

// A Chinese phrase that no file holds: every file is read whole.
void BM_RipgrepEngineChinese(benchmark::State& state) {
  EngineAgainstRipgrep(state, "人民法院不予受理");
}
BENCHMARK(BM_RipgrepEngineChinese)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NativeGrepChinese(benchmark::State& state) {
  NativeAgainstRipgrep(state, "人民法院不予受理");
}
BENCHMARK(BM_NativeGrepChinese)->Unit(benchmark::kMillisecond)->Iterations(3);

// The glob walks the whole tree and matches names only; compared with ripgrep listing files.
void BM_GlobRecursive(benchmark::State& state) {
  const std::string& root = Tree();
  double rg = 1e9;
  for (int i = 0; i < 3; ++i) {
    rg = std::min(rg, Seconds([&] {
      vusk::proc::Command cmd("/usr/bin/rg", {"--files", "--no-ignore", "--hidden", "--glob",
                                              "*.zz", "--", root});
      cmd.stdout_mode = vusk::proc::Stdio::kNull;
      cmd.stderr_mode = vusk::proc::Stdio::kNull;
      if (cmd.Start().ok()) benchmark::DoNotOptimize(cmd.Wait());
    }));
  }
  double total = 0;
  for (auto _ : state) {
    total += Seconds([&] {
      auto r = globRecursive(vusk::Context::Background(), root + "/**/*.zz");
      benchmark::DoNotOptimize(r);
    });
  }
  state.counters["rg_s"] = rg;
  state.counters["vs_rg"] = total / static_cast<double>(state.iterations()) / rg;
}
BENCHMARK(BM_GlobRecursive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
