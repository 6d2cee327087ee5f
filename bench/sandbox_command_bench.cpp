// What the program does for one enforced shell command before the runner starts, and after it
// ends: the argument vector of the sandbox (folders resolved, places to protect found, the
// protected places made and later removed). Laid out as bench/run_process.py's task lays its
// workspace (an empty .git folder, notes) in a home with its cache and support folders. The
// runner's availability is checked once per process: the kept trial is found by its key, made of
// the runner's options, beside what a key made of a whole planned sandbox cost (as before).
// The runner itself is bench/run_process.py's business, except for the session's kept sandbox:
// BM_SessionGoals runs commands through a session as the shell tool does and prints the program's
// own CPU per command with the sandbox against without it, and the sandbox's whole cost over a
// session of 20 commands against a command in a sandbox of its own (the goal of at most 1.2
// starts is bench/run_process.py's, where one start is the one-shot task's enforce - off).
// BM_KeptCommandCost prices a command in the kept sandbox beside a raw loop in the same sandbox.
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/proc/command.h"
#include "internal/proc/proc.h"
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

// The plan alone, as each command of a session's kept sandbox makes it anew (its places are
// made by the first).
void BM_SessionCommandPlan(benchmark::State& state) {
  Layout layout;
  vusk::sandbox::Spec spec;
  spec.Mode = "enforce";
  spec.Network = true;
  spec.WriteRoots = {layout.work.string()};
  auto first = vusk::sandbox::CommandWithRunner(spec, {vusk::sandbox::ShellBash, "/usr/bin/bash"},
                                                "true", true);
  if (!first.ok()) {
    state.SkipWithError("no command line");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(vusk::sandbox::BwrapArgv(spec, {}).data());
}

// The start's look for a kept trial: keyed by the runner's options (the host's part of the key is
// read once per process, at the first iteration).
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

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// CPU of this process alone, and with every child reaped so far (the sandbox's processes, once
// it has ended, and each command's keeper), in ms.
double OwnMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double TreeMs() {
  // A command's keeper leaves the command to whoever reaps orphans: this process, a subreaper
  // for that (without, init would take them and their CPU would count nowhere here), and their
  // CPU counts only once they are reaped.
  while (waitpid(-1, nullptr, __WALL) > 0) {
  }
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Ms(self.ru_utime) + Ms(self.ru_stime) + Ms(children.ru_utime) + Ms(children.ru_stime);
}

// One command as the shell tool runs it: in the session's kept sandbox when it gives one, else
// plainly, under a keeper either way; its output read to the end.
bool RunOne(vusk::sandbox::Session& session, const vusk::sandbox::Spec& spec, const std::string& command = "true",
            const std::string& dir = "") {
  const vusk::sandbox::Shell shell{vusk::sandbox::ShellBash, "/usr/bin/bash"};
  auto line = session.CommandWithRunner(spec, shell, command, true);
  if (!line.ok()) return false;
  vusk::proc::Command cmd(line->argv[0], {line->argv.begin() + 1, line->argv.end()});
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  if (line->host) cmd.env = vusk::sandbox::InsideEnvironment(*cmd.env);
  cmd.keeper_host = line->host;
  cmd.dir = dir;
  cmd.stdin_mode = vusk::proc::Stdio::kNull;
  cmd.stdout_mode = vusk::proc::Stdio::kPipe;
  cmd.stderr_mode = vusk::proc::Stdio::kToStdout;
  vusk::proc::PrepareShellPATHProbe(&cmd);
  vusk::proc::SetKeepDescendants(&cmd);
  vusk::proc::SetNoOutsideAbstractSockets(&cmd);
  if (!cmd.Start().ok()) return false;
  char buf[4096];
  while (read(cmd.StdoutFd(), buf, sizeof buf) > 0) {
  }
  auto status = cmd.WaitAll();
  return status.ok() && status->Success();
}

// Commands of one session each (a new session every `per_session`), `count` in all; the CPU of
// this process alone and of the whole tree (taken after the last session has ended).
std::pair<double, double> Sessions(const vusk::sandbox::Spec& spec, int per_session, int count) {
  const double own = OwnMs(), tree = TreeMs();
  for (int done = 0; done < count;) {
    vusk::sandbox::Session session;
    for (int i = 0; i < per_session && done < count; ++i, ++done) {
      if (!RunOne(session, spec)) return {-1, -1};
    }
  }
  return {OwnMs() - own, TreeMs() - tree};
}

// The two sides of a session's commands in `layout`: no sandbox, and the enforced one, which
// writes to the workspace. This process reaps the commands (see TreeMs).
std::pair<vusk::sandbox::Spec, vusk::sandbox::Spec> SessionSides(const Layout& layout) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  vusk::sandbox::Spec off;
  off.Mode = "off";
  vusk::sandbox::Spec enforce;
  enforce.Mode = "enforce";
  enforce.Network = true;
  enforce.WriteRoots = {layout.work.string()};
  return {off, enforce};
}

void BM_SessionGoals(benchmark::State& state) {
  Layout layout;
  const auto [off, enforce] = SessionSides(layout);
  if (!vusk::sandbox::Available()) {
    state.SkipWithError("bubblewrap cannot start a sandbox here");
    return;
  }
  constexpr int kCommands = 20;
  const int rounds = std::getenv("VUSK_BENCH_SMOKE") != nullptr ? 1 : 5;
  double own_off = 0, own_kept = 0, tree_off = 0, tree_session = 0, tree_alone = 0;
  for (auto _ : state) {
    // The rounds of each side alternate, so that a busy machine weighs on all alike.
    for (int r = 0; r < rounds; ++r) {
      auto [o_off, t_off] = Sessions(off, kCommands, kCommands);
      auto [o_kept, t_session] = Sessions(enforce, kCommands, kCommands);
      auto [o_alone, t_alone] = Sessions(enforce, 1, kCommands);
      if (t_off < 0 || t_session < 0 || t_alone < 0) {
        state.SkipWithError("a command failed");
        return;
      }
      own_off += o_off;
      own_kept += o_kept;
      tree_off += t_off;
      tree_session += t_session;
      tree_alone += t_alone;
    }
  }
  const double n = static_cast<double>(state.iterations()) * rounds * kCommands;
  // The program's own work per command, with the sandbox kept and without (goal: at most
  // 0.5 ms more).
  state.counters["own_off_ms"] = own_off / n;
  state.counters["own_kept_ms"] = own_kept / n;
  state.counters["own_extra_ms"] = (own_kept - own_off) / n;
  state.counters["own_extra_goal_ms"] = 0.5;
  // A command in a sandbox of its own, less the same command without.
  const double start = (tree_alone - tree_off) / n;
  // The sandbox's whole cost in a session of 20 commands, against that.
  const double session = (tree_session - tree_off) / (n / kCommands);
  state.counters["alone_ms"] = start;
  state.counters["session20_ms"] = session;
  state.counters["session20_vs_alone"] = session / start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What a command of a session costs in the kept sandbox beyond what it costs without one, beside
// the same command run in a loop of bash's inside that sandbox against outside it: the loop shows
// what the sandbox itself costs a command (its namespaces and mounts), the rest is the kept
// path's (the plan looked at again, the launcher, the keeper's copy, the replies). Each command
// writes a file of its own and reads it back, as a model's commands do. The tree's CPU (this
// process and every process of the commands), paired round by round.
void BM_KeptCommandCost(benchmark::State& state) {
  Layout layout;
  const auto [off, enforce] = SessionSides(layout);
  if (!vusk::sandbox::Available()) {
    state.SkipWithError("bubblewrap cannot start a sandbox here");
    return;
  }
  const bool smoke = std::getenv("VUSK_BENCH_SMOKE") != nullptr;
  const int commands = smoke ? 5 : 40;
  const int rounds = smoke ? 1 : 15;
  const std::string work = layout.work.string();
  int file = 0;
  double own_ms = 0;  // this process's own CPU in the last session
  const auto one_command = [&] {
    const std::string n = std::to_string(file++);
    return "echo " + n + " > out_" + n + ".txt; wc -c out_" + n + ".txt";
  };
  // A session of `commands` commands; or, as `loop`, one command that runs as many in a loop.
  const auto session = [&](const vusk::sandbox::Spec& spec, bool loop) {
    const double tree = TreeMs(), own = OwnMs();
    {
      vusk::sandbox::Session s;
      if (loop) {
        std::string body;
        for (int i = 0; i < commands; ++i) body += "bash -c '" + one_command() + "'\n";
        if (!RunOne(s, spec, body, work)) return -1.0;
      } else {
        // The loop's own start, so that both sides start one shell more.
        if (!RunOne(s, spec, "true", work)) return -1.0;
        for (int i = 0; i < commands; ++i) {
          if (!RunOne(s, spec, one_command(), work)) return -1.0;
        }
      }
    }
    own_ms = OwnMs() - own;
    return TreeMs() - tree;
  };
  std::vector<double> kept_extra, loop_extra, own_extra;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double kept = session(enforce, false);
      const double kept_own = own_ms;
      const double plain = session(off, false);
      own_extra.push_back((kept_own - own_ms) / commands);
      const double loop_in = session(enforce, true), loop_out = session(off, true);
      if (kept < 0 || plain < 0 || loop_in < 0 || loop_out < 0) {
        state.SkipWithError("a command failed");
        return;
      }
      kept_extra.push_back((kept - plain) / commands);
      loop_extra.push_back((loop_in - loop_out) / commands);
    }
  }
  std::vector<double> beyond;
  for (size_t i = 0; i < kept_extra.size(); ++i) beyond.push_back(kept_extra[i] - loop_extra[i]);
  // Each side pays one sandbox start: per command it is a start shared by `commands`.
  state.counters["kept_minus_off_ms"] = Median(kept_extra);
  state.counters["loop_in_minus_out_ms"] = Median(loop_extra);
  state.counters["beyond_loop_ms"] = Median(beyond);
  state.counters["own_kept_minus_off_ms"] = Median(own_extra);
  state.counters["beyond_loop_goal_ms"] = 0.15;
  state.counters["load"] = [] {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
  }();
}

BENCHMARK(BM_EnforcedCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionCommandPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionGoals)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KeptCommandCost)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KeptTrialByOptions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptTrialByWholeSandbox)->Unit(benchmark::kMicrosecond);

}  // namespace
