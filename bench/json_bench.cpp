// Throughput of the JSON writer and reader on the kind of record the session files are made
// of: an assistant message with reasoning, Chinese prose and nested tool calls.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace {

using vusk::json::Value;

// The arguments are JSON text held in a string, not a nested object, so writing the message
// escapes each of their quotes once more and parsing it gives back a string.
Value ToolCall(int i) {
  Value args = {{"path", "案卷/2024民初" + std::to_string(1000 + i) + "号/起诉状.docx"},
                {"query", "违约金 过高 调整 民法典第五百八十五条"},
                {"limit", 20},
                {"options", {{"include_history", true}, {"ratio", 0.3}, {"tags", {"合同", "违约"}}}}};
  return Value{{"id", "call_" + std::to_string(i) + "_a1b2c3d4e5"},
               {"type", "function"},
               {"function", {{"name", "search_statute"}, {"arguments", vusk::json::Write(args).value()}}}};
}

// The content mixes multi-byte characters with quotes, line breaks and markup characters, so the
// writer meets both long plain runs and characters it must escape; the usage figures add whole and
// fractional numbers.
Value SessionMessage() {
  std::string content;
  for (int i = 0; i < 12; ++i) {
    content +=
        "根据《中华人民共和国民法典》第五百八十五条，当事人可以约定一方违约时应当根据违约情况向"
        "对方支付一定数额的违约金。约定的违约金过分高于造成的损失的，人民法院或者仲裁机构可以根据"
        "当事人的请求予以适当减少。<b>注意</b>：举证责任 & 诉讼时效 \"三年\"。\n";
  }
  Value calls = Value::array();
  for (int i = 0; i < 4; ++i) calls.push_back(ToolCall(i));
  return Value{{"role", "assistant"},
               {"content", content},
               {"reasoning_content", "先检索违约金调整的规定，再对照合同第8.2条的约定比例（日千分之五）。"},
               {"tool_calls", calls},
               {"usage", {{"prompt_tokens", 18231}, {"completion_tokens", 912}, {"cost", 0.0123}}},
               {"created_at", "2025-03-14T09:26:53.589793+08:00"},
               {"turn_id", "turn-7f3a9c"}};
}

void BM_WriteCompact(benchmark::State& state) {
  const Value msg = SessionMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vusk::json::Write(msg).value();
    // Throughput counts the bytes written, summed from the real output sizes.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact);

void BM_WriteIndented(benchmark::State& state) {
  const Value msg = SessionMessage();
  vusk::json::WriteOptions opts;
  opts.indent = "  ";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vusk::json::Write(msg, opts).value();
    // Indentation counts as output here, so compare the time per iteration with the compact
    // writer's, not the bytes per second.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteIndented);

// Argument 1: the strict reader (size cap, duplicate keys refused); 0: duplicates allowed.
void BM_Parse(benchmark::State& state) {
  const std::string text = vusk::json::Write(SessionMessage()).value();
  const bool strict = state.range(0) == 1;
  for (auto _ : state) {
    // The cap is 4 MiB, far above this one message, so the strict run measures its checks and not
    // a refusal.
    auto v = strict ? vusk::json::ParseStrict(text, 4 << 20)
                    : vusk::json::Parse(text, {.allow_duplicate_keys = true});
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

// One object with `keys` keys, as a hostile tool server or language server frame might send.
std::string WideObject(int64_t keys) {
  // Two keys give {"field_0":0,"field_1":1}, and none gives {}. The names are all different, as
  // the strict reader requires. 120,000 keys make about 2.4 MB; from roughly 200,000 on the text
  // would pass the 4 MiB cap used below.
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"field_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + '}';
}

// The time must grow linearly with the key count; BM_WideObjectGoal prints the goal's figures.
void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = WideObject(state.range(0));
  for (auto _ : state) {
    auto v = vusk::json::ParseStrict(text, 4 << 20);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  // Complexity() fits its growth curve over the four sizes from this number, so it must be the key
  // count.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(10'000)->Arg(30'000)->Arg(60'000)->Arg(120'000)->Unit(benchmark::kMillisecond)->Complexity();

// CPU time of the calling thread in milliseconds; time spent waiting for a processor is not
// counted. Only the difference of two readings means anything: 2 s and 500,000,000 ns read as
// 2,500.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// 60,000 and 120,000 keys parsed in turn, so a busy machine weighs on both alike; medians.
// Goal: 60,000 keys under 20 ms, 120,000 at most 2.05 times that.
void BM_WideObjectGoal(benchmark::State& state) {
  const std::string small = WideObject(60'000), large = WideObject(120'000);
  std::vector<double> small_ms, large_ms;
  auto time = [&](const std::string& text, std::vector<double>& into) {
    const double before = ThreadCpuMs();
    auto v = vusk::json::ParseStrict(text, 4 << 20);
    // The second reading comes before the result is checked and while it is still alive, so
    // freeing the parsed value is not part of the figure.
    into.push_back(ThreadCpuMs() - before);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  };
  for (auto _ : state) {
    time(small, small_ms);
    time(large, large_ms);
  }
  // Takes a copy, so sorting leaves the samples as recorded. Of 15 samples it picks index 7, the
  // middle one; an even count would give the upper of the two middle ones.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ms_60k"] = median(small_ms);
  state.counters["ms_120k"] = median(large_ms);
  // A ratio of the two medians, not a median of ratios; time linear in the key count gives about
  // 2.
  state.counters["ratio"] = median(large_ms) / median(small_ms);
  // The label puts the goal beside the counters for the reader to compare; a missed goal does not
  // fail the run.
  state.SetLabel("goal: ms_60k < 20, ratio <= 2.05");
}
// The fixed count gives exactly 15 samples of each size, an odd number with a true middle.
BENCHMARK(BM_WideObjectGoal)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  const std::string text = vusk::json::Write(SessionMessage()).value();
  for (auto _ : state) {
    auto v = vusk::json::Parse(text);
    std::string out = vusk::json::Write(*v).value();
    benchmark::DoNotOptimize(out);
  }
  // The text's size is counted once per round, though each round both reads and writes it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RoundTrip);

}  // namespace
