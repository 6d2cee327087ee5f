// Throughput of the JSON writer and reader on the kind of record the session files are made
// of: an assistant message with reasoning, Chinese prose and nested tool calls.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/base/json.h"

namespace {

using vusk::json::Value;

Value ToolCall(int i) {
  Value args = {{"path", "案卷/2024民初" + std::to_string(1000 + i) + "号/起诉状.docx"},
                {"query", "违约金 过高 调整 民法典第五百八十五条"},
                {"limit", 20},
                {"options", {{"include_history", true}, {"ratio", 0.3}, {"tags", {"合同", "违约"}}}}};
  return Value{{"id", "call_" + std::to_string(i) + "_a1b2c3d4e5"},
               {"type", "function"},
               {"function", {{"name", "search_statute"}, {"arguments", vusk::json::Write(args).value()}}}};
}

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
    auto v = strict ? vusk::json::ParseStrict(text, 4 << 20)
                    : vusk::json::Parse(text, {.allow_duplicate_keys = true});
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

// One object with many keys, as a hostile tool server or language server frame might send: the
// time must grow linearly with the key count (goal: 60,000 keys under 30 ms, 120,000 under 2.2 times that).
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ',';
    text += "\"field_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  for (auto _ : state) {
    auto v = vusk::json::ParseStrict(text, 4 << 20);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(10'000)->Arg(30'000)->Arg(60'000)->Arg(120'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_RoundTrip(benchmark::State& state) {
  const std::string text = vusk::json::Write(SessionMessage()).value();
  for (auto _ : state) {
    auto v = vusk::json::Parse(text);
    std::string out = vusk::json::Write(*v).value();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RoundTrip);

}  // namespace
