// The native content search, the grep tool's ripgrep engine and the recursive glob over a
// generated tree of 100,000 files (Chinese and English text, nested ignore files), each against
// a plain ripgrep run over the same tree. Rounds are paired: each round runs ripgrep and the
// search one after the other (which goes first alternates), and its ratio is the CPU (user and
// system, this process's and its children's) of the search over ripgrep's; "vs_rg" is the
// median of the rounds' ratios, printed beside its goal ("goal": the ripgrep engine at most
// 1.05). With VUSK_BENCH_SMOKE set the tree has 100 files and one round is run. The tree is
// removed when the process ends.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

bool Smoke() { return std::getenv("VUSK_BENCH_SMOKE") != nullptr; }

// 100,000 files; 100 in a smoke run.
const int kTop = Smoke() ? 1 : 10, kMid = Smoke() ? 1 : 10, kLeaf = 10, kFiles = Smoke() ? 10 : 100;
const int kRounds = Smoke() ? 1 : 7;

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

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// CPU of `fn`: this process's and that of the children it reaped meanwhile, in ms.
double CpuMs(const std::function<void()>& fn) {
  auto now = [] {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return Ms(self.ru_utime) + Ms(self.ru_stime) + Ms(children.ru_utime) + Ms(children.ru_stime);
  };
  const double start = now();
  fn();
  return now() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paired rounds of `search` and of `plain` (the ripgrep run it is held to), the first of a
// round alternating; the median ratio and the medians of each side.
void Paired(benchmark::State& state, const std::function<void()>& plain,
            const std::function<void()>& search, double goal) {
  std::vector<double> ratios, searches, plains;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double p = 0, s = 0;
      if (round % 2 == 0) {
        p = CpuMs(plain);
        s = CpuMs(search);
      } else {
        s = CpuMs(search);
        p = CpuMs(plain);
      }
      plains.push_back(p);
      searches.push_back(s);
      ratios.push_back(s / std::max(p, 0.001));
    }
  }
  state.counters["cpu_ms"] = Median(searches);
  state.counters["rg_cpu_ms"] = Median(plains);
  state.counters["vs_rg"] = Median(ratios);
  if (goal > 0) state.counters["goal"] = goal;
}

// `search` of `pattern` over the tree, against a plain ripgrep run of the same search.
void AgainstRipgrep(benchmark::State& state, const std::string& pattern,
                    const std::function<void(const std::string& root)>& search, double goal = 0) {
  const std::string& root = Tree();
  Paired(
      state,
      [&] {
        auto r = runRipgrep(vusk::Context::Background(), "/usr/bin/rg", {}, pattern, root);
        benchmark::DoNotOptimize(r);
      },
      [&] { search(root); }, goal);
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
BENCHMARK(BM_NativeGrep)->Unit(benchmark::kMillisecond)->Iterations(1);

// Walks and reads the whole tree.
void BM_NativeGrepNoMatch(benchmark::State& state) { NativeAgainstRipgrep(state, "zz_not_there"); }
BENCHMARK(BM_NativeGrepNoMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

// The grep tool's ripgrep engine (the search and the files to decode, in one walk).
void EngineAgainstRipgrep(benchmark::State& state, const std::string& pattern) {
  AgainstRipgrep(
      state, pattern,
      [&](const std::string& root) {
        auto r = ripgrepEngine(vusk::Context::Background(), "/usr/bin/rg", {}, pattern, root);
        benchmark::DoNotOptimize(r);
      },
      1.05);
}

void BM_RipgrepEngine(benchmark::State& state) { EngineAgainstRipgrep(state, "needle"); }
BENCHMARK(BM_RipgrepEngine)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RipgrepEngineNoMatch(benchmark::State& state) {
  EngineAgainstRipgrep(state, "zz_not_there");
}
BENCHMARK(BM_RipgrepEngineNoMatch)->Unit(benchmark::kMillisecond)->Iterations(1);

// A Chinese phrase that no file holds: every file is read whole.
void BM_RipgrepEngineChinese(benchmark::State& state) {
  EngineAgainstRipgrep(state, "人民法院不予受理");
}
BENCHMARK(BM_RipgrepEngineChinese)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NativeGrepChinese(benchmark::State& state) {
  NativeAgainstRipgrep(state, "人民法院不予受理");
}
BENCHMARK(BM_NativeGrepChinese)->Unit(benchmark::kMillisecond)->Iterations(1);

// The glob walks the whole tree and matches names only; compared with ripgrep listing files.
void BM_GlobRecursive(benchmark::State& state) {
  const std::string& root = Tree();
  Paired(
      state,
      [&] {
        vusk::proc::Command cmd("/usr/bin/rg", {"--files", "--no-ignore", "--hidden", "--glob",
                                                "*.zz", "--", root});
        cmd.stdout_mode = vusk::proc::Stdio::kNull;
        cmd.stderr_mode = vusk::proc::Stdio::kNull;
        if (cmd.Start().ok()) benchmark::DoNotOptimize(cmd.Wait());
      },
      [&] {
        auto r = globRecursive(vusk::Context::Background(), root + "/**/*.zz");
        benchmark::DoNotOptimize(r);
      },
      0);
}
BENCHMARK(BM_GlobRecursive)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
