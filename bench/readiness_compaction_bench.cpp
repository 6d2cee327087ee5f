// The checks that follow every final answer and every response: the readiness check and the
// todo sign-off check over a long turn (5,000 receipts, a 50-item list), and compaction planning
// over a 20,000-message session. Each should stay under 10 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/json.h"

namespace {

using namespace vusk;

// Measures three agent checks on synthetic data, with a provider whose stream call returns an
// error, so no model time can enter the figures. The readiness and sign-off benchmarks each build
// their own agent with a long evidence ledger and then query it repeatedly. The compaction
// benchmark leaves the agent's session empty and passes its message history as an argument. All
// data is prepared before the timed loops.
class NoProvider : public provider::Provider {
 public:
  std::string Name() const override { return "bench"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    return Error::New("no model in this benchmark");
  }
};

// The first `completed` items are done and the rest pending. Text depends only on the index, so
// two lists of the same length differ in status alone.
std::vector<evidence::TodoItem> Todos(int n, int completed) {
  std::vector<evidence::TodoItem> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"起草第" + std::to_string(i) + "部分的答辩意见", i < completed ? "completed" : "pending", "", 0});
  }
  return out;
}

std::string TodosArgs(const std::vector<evidence::TodoItem>& todos) {
  json::Value list = json::Value::array();
  for (const auto& t : todos) list.push_back(evidence::TodoItemToJSON(t));
  return json::Write(json::Value{{"todos", list}}).value();
}

// A turn of 5,000 receipts: reads, writes, shell runs, sign-offs and a todo list written early.
std::shared_ptr<agent::Agent> LongTurn() {
  auto a = agent::Agent::New(std::make_shared<NoProvider>(), nullptr, std::make_shared<sessionfile::Session>(),
                             agent::Options{.ProjectChecks = {{"make test", "/w/AGENTS.md", 2},
                                                              {"make lint", "/w/AGENTS.md", 3}}},
                             nullptr);
  auto& ledger = *a->Evidence();
  // This receipt plus the 4,999 below make 5,000. It is the oldest entry, and its list has items 0
  // to 9 done.
  ledger.Record(evidence::ReceiptFromToolCall("todo_write", TodosArgs(Todos(50, 10)), true, false));
  for (int i = 0; i < 4999; ++i) {
    std::string n = std::to_string(i);
    // Cases 0 to 3 come up 1,000 times each and the default 999 times, as i stops at 4998.
    switch (i % 5) {
      case 0: ledger.Record(evidence::ReceiptFromToolCall("read_file", R"({"path":"docs/)" + n + R"(.md"})", true, true)); break;
      case 1: ledger.Record(evidence::ReceiptFromToolCall("write_file", R"({"path":"out/)" + n + R"(.md"})", true, false)); break;
      // The project check "make test" appears here inside a longer command, different each time;
      // "make lint" is not run in this turn.
      case 2: ledger.Record(evidence::ReceiptFromToolCall("bash", R"({"command":"cd app && make test -j4 )" + n + R"("})", true, false)); break;
      // Here i ends in 3 or 8, so the steps are only 4, 9, 14 up to 49, each signed off 100 times.
      case 3: ledger.Record(evidence::ReceiptFromToolCall("complete_step", R"({"step":")" + std::to_string(i % 50 + 1) + R"("})", true, true)); break;
      default: ledger.Record(evidence::ReceiptFromToolCall("grep", R"({"pattern":"违约金"})", true, true)); break;
    }
  }
  return a;
}

void BM_FinalReadinessCheck(benchmark::State& state) {
  auto a = LongTurn();
  for (auto _ : state) benchmark::DoNotOptimize(a->GoalReadinessFailure());
}
BENCHMARK(BM_FinalReadinessCheck)->Unit(benchmark::kMillisecond);

void BM_UnverifiedCompletedTodos(benchmark::State& state) {
  auto a = LongTurn();
  // Items 10 to 39 are newly completed compared with the recorded list. Of their step numbers, 11
  // to 40, only 14, 19, 24, 29, 34 and 39 have a complete_step receipt.
  const auto current = Todos(50, 40);
  for (auto _ : state) benchmark::DoNotOptimize(a->Evidence()->UnverifiedCompletedTodos(current));
}
BENCHMARK(BM_UnverifiedCompletedTodos)->Unit(benchmark::kMillisecond);

void BM_PlanCompaction(benchmark::State& state) {
  std::vector<provider::Message> messages;
  messages.push_back(provider::Message{.Role = "system", .Content = std::string(4000, 's')});
  // The size is tested once per round of four messages: 19,997 still passes, so the history ends
  // at 20,001 including the system message.
  for (int i = 0; messages.size() < 20000; ++i) {
    std::string id = "c" + std::to_string(i);
    messages.push_back(provider::Message{.Role = "user", .Content = "请继续审阅第" + std::to_string(i) + "条"});
    provider::Message call{.Role = "assistant"};
    // The call carries the same id as the tool message after it, so each call in the history has
    // its answer.
    call.ToolCalls.push_back(provider::ToolCall{.ID = id, .Name = "read_file", .Arguments = R"({"path":"a.md"})"});
    messages.push_back(call);
    messages.push_back(provider::Message{.Role = "tool", .Content = std::string(600, 'x'), .ToolCallID = id, .Name = "read_file"});
    messages.push_back(provider::Message{.Role = "assistant", .Content = "第" + std::to_string(i) + "条没有问题。"});
  }
  auto a = agent::Agent::New(std::make_shared<NoProvider>(), nullptr, std::make_shared<sessionfile::Session>(),
                             agent::Options{.ContextWindow = 128000}, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(a->PlanCompaction(messages, 1));
}
BENCHMARK(BM_PlanCompaction)->Unit(benchmark::kMillisecond);

}  // namespace
