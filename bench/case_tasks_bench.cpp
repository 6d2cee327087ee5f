// A case-task read at the store's limits: 1,000 tasks and 10,000 events. Each read loads the
// store (every record checked by its validator), replays the whole log onto the tasks, builds
// the page's snapshot as GetCaseTasks does after its owned-project check, and writes it as the
// bridge does. Arg 0 and 1 read an unchanged file (the checked replay is reused); 2 and 3 change
// it before each read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/cases/case_tasks.h"
#include "internal/base/json.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

std::string Hex32(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}
std::string Time(int seq) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:%02dZ", 1 + seq / 86400, seq / 3600 % 24, seq / 60 % 60,
                seq % 60);
  return buf;
}

// The store file of 1,000 tasks created and then edited 9,000 times in turn; `variant` changes
// every record's text.
json::Value FullStore(const std::string& variant = "") {
  std::map<std::string, desktop::CaseTask> tasks;
  json::Value events = json::Value::object();
  for (int seq = 0; seq < 10000; ++seq) {
    const int n = seq % 1000;
    const std::string id = "task-" + Hex32(n);
    desktop::CaseTaskEvent e{.seq = static_cast<uint64_t>(seq), .time = Time(seq), .taskId = id};
    e.id = "task-event-" + std::string(20 - std::to_string(seq).size(), '0') + std::to_string(seq);
    desktop::CaseTask next;
    if (seq < 1000) {
      e.action = "create";
      next = {.id = id, .title = "整理第 " + std::to_string(n) + " 组证据" + variant, .status = "pending", .priority = "normal",
              .assigneeName = "王律师", .createdAt = Time(seq), .updatedAt = Time(seq), .source = "local"};
    } else {
      e.action = "update";
      e.before = tasks[id];
      next = tasks[id];
      next.description = "第 " + std::to_string(seq) + " 次修改：补充质证意见与庭审提纲";
      next.updatedAt = Time(seq);
    }
    e.after = next;
    tasks[id] = next;
    events[e.id] = desktop::caseTaskEventToJSON(e);
  }
  json::Value table = json::Value::object();
  for (const auto& [id, t] : tasks) table[id] = desktop::caseTaskToJSON(t);
  return json::Value{{"format", "halvane-domain-json-v1"}, {"domain", "case_tasks"}, {"version", 1},
                     {"revision", 10000}, {"tables", {{"task_events", std::move(events)}, {"tasks", std::move(table)}}}};
}

void BM_GetCaseTasksAtTheLimits(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-tasks-bench-" + std::to_string(::getpid()));
  const fs::path domain = dir / "case" / "案件材料" / "领域数据";
  fs::create_directories(domain);
  fs::permissions(domain, fs::perms::owner_all);
  fs::permissions(domain.parent_path(), fs::perms::owner_all);
  auto text = json::Write(FullStore(), {.indent = "  ", .trailing_newline = true});
  std::ofstream(domain / "case-tasks.json") << *text;
  const std::string root = (dir / "case").string();
  // Arg 2: every read finds another file, every record changed, so nothing read before is
  // reused (as the first read in a process). Arg 3: every read finds the file changed in its
  // revision only, as after a change elsewhere: the records read before keep their verdicts.
  const std::string changed = state.range(0) == 2
                                  ? *json::Write(FullStore("（补充）"), {.indent = "  ", .trailing_newline = true})
                                  : std::string(*text).replace(text->find("\"revision\": 10000"), 17, "\"revision\": 10001");
  bool flip = false;
  for (auto _ : state) {
    if (state.range(0) >= 2) {
      state.PauseTiming();
      std::ofstream(domain / "case-tasks.json", std::ios::trunc) << ((flip = !flip) ? changed : *text);
      state.ResumeTiming();
    }
    auto opened = desktop::openCaseTasks(root);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().Text().c_str());
      break;
    }
    const json::Value snapshot =
        desktop::caseTaskSnapshotJSON(opened->store.Path(), *opened->replay, desktop::caseTaskNow());
    // Arg 1: the bridge's write of the answer too.
    auto written = state.range(0) == 1 ? json::Write(snapshot) : Result<std::string>(std::string());
    if (snapshot["tasks"].size() != 1000 || snapshot["events"].size() != 10000 || !written.ok()) {
      state.SkipWithError("the store did not read whole");
      break;
    }
    benchmark::DoNotOptimize(written->size());
  }
  state.counters["file_MB"] = static_cast<double>(text->size()) / 1e6;
  fs::remove_all(dir);
}
BENCHMARK(BM_GetCaseTasksAtTheLimits)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The parts of that read: the store's own load with every record checked, and the replay.
void BM_PhasesAtTheLimits(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vusk-case-tasks-phases-" + std::to_string(::getpid()));
  const fs::path domain = dir / "case" / "案件材料" / "领域数据";
  fs::create_directories(domain);
  std::ofstream(domain / "case-tasks.json") << *json::Write(FullStore(), {.indent = "  ", .trailing_newline = true});
  auto opened = desktop::openCaseTasks((dir / "case").string());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (state.range(0) == 3) {
      domainstore::Spec spec{.Name = "case_tasks", .Version = 1};
      spec.Tables["tasks"] = [](const std::string&, std::string_view) { return Ok(); };
      spec.Tables["task_events"] = [](const std::string&, std::string_view) { return Ok(); };
      benchmark::DoNotOptimize(domainstore::Open(opened->store.Path(), spec)->Snapshot());
    } else if (state.range(0) == 0) {
      benchmark::DoNotOptimize(opened->store.Snapshot());
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(desktop::validateCaseTaskState(opened->snapshot));
    } else {
      benchmark::DoNotOptimize(desktop::caseTaskSnapshotJSON(opened->store.Path(), *opened->replay, desktop::caseTaskNow()));
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PhasesAtTheLimits)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
