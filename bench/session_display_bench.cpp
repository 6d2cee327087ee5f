// The typed texts of a conversation, as the history view reads them (goal: under 50 ms for a
// session of 2,000 messages): the store opened, the legacy import and the read of the session's
// entry, the resolver, and the page records of every message. Also one merge into the store
// (bounded by its two flushes) and the first prompt-history page over 200 sessions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/sessions/session_display_secure.h"
#include "desktop/sessions/sessions_history.h"
#include "desktop/sessions/sessions_prompts.h"
#include "internal/base/json.h"

namespace {

using namespace vusk;
namespace fs = std::filesystem;

constexpr char kAccount[] = "acct_bench";

// The path depends only on the process id, so two of these must not be alive at once: each would
// delete the other's files. Each benchmark holds one for the length of its call.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("vusk-display-bench-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0700));
    // Resolves symbolic links in the temporary path. It has to follow the creation, as canonical
    // fails on a path that does not exist.
    dir = fs::canonical(dir);
  }
  ~Folder() { fs::remove_all(dir); }
};

// Adds three messages a round and trims the excess. For 2,000 messages, 667 rounds give 2,001, so
// the last tool result is dropped and the conversation ends on an assistant message with an open
// call.
std::vector<provider::Message> Conversation(size_t n) {
  std::vector<provider::Message> out;
  for (size_t i = 0; out.size() < n; ++i) {
    out.push_back({.Role = "user",
                   .Content = "<materials>案件材料 " + std::to_string(i) +
                              "</materials>\n请分析第 " + std::to_string(i) + " 份证据"});
    provider::Message answer{.Role = "assistant", .Content = std::string(400, 'a')};
    answer.ToolCalls.push_back(
        {.ID = "call_" + std::to_string(i),
         .Name = "read_file",
         .Arguments = "{\"path\":\"evidence/" + std::to_string(i) + ".pdf\"}"});
    out.push_back(std::move(answer));
    out.push_back({.Role = "tool",
                   .Content = "1→第一行\n2→第二行",
                   .ToolCallID = "call_" + std::to_string(i),
                   .Name = "read_file"});
  }
  out.resize(n);
  return out;
}

void BM_HistoryOf2000MessagesWithTypedTexts(benchmark::State& state) {
  Folder folder;
  const auto messages = Conversation(2000);
  {
    // Fills the store before timing, in a block of its own so that this handle is gone when the
    // loop opens the store again. Each user message has its own number and so its own text to key
    // by: 667 merges.
    auto store = desktop::OpenOrCreateSessionDisplayStoreForAccount(folder.dir.string(), kAccount);
    for (const auto& m : messages) {
      if (m.Role == "user")
        (void)(*store)->SecureMerge("s.jsonl", desktop::messageDisplayKey(m.Content), "请分析证据");
    }
  }
  const std::string path = (folder.dir / "s.jsonl").string();
  for (auto _ : state) {
    // Opened inside the loop, so the cost of opening and closing the store counts in every
    // iteration.
    auto store = desktop::OpenOrCreateSessionDisplayStoreForAccount(folder.dir.string(), kAccount);
    (void)(*store)->SecureImportLegacy({"s.jsonl"});
    auto read = (*store)->SecureReadSession("s.jsonl");
    (void)(*store)->Close();
    auto resolve = desktop::sessionDisplayResolverFromMap(read->sessions, path);
    benchmark::DoNotOptimize(desktop::historyMessagesWithFeedback(messages, resolve, {}));
  }
}
BENCHMARK(BM_HistoryOf2000MessagesWithTypedTexts)->Unit(benchmark::kMillisecond);

void BM_DisplayStoreMerge(benchmark::State& state) {
  Folder folder;
  auto store = desktop::OpenOrCreateSessionDisplayStoreForAccount(folder.dir.string(), kAccount);
  for (int i = 0; i < 1000; ++i) {
    (void)(*store)->SecureMerge("s.jsonl", desktop::messageDisplayKey(std::to_string(i)),
                                "typed " + std::to_string(i));
  }
  // Numbers the merges so that every iteration adds a new text. The "new " prefix keeps them apart
  // from the 1,000 texts merged above, so the store grows slowly as the loop runs.
  int i = 0;
  for (auto _ : state) {
    auto merged = (*store)->SecureMerge(
        "s.jsonl", desktop::messageDisplayKey("new " + std::to_string(i++)), "typed");
    if (!merged.ok()) state.SkipWithError(merged.error().Text().c_str());
  }
}
BENCHMARK(BM_DisplayStoreMerge)->Unit(benchmark::kMillisecond);

void BM_PromptHistoryFirstPageOver200Sessions(benchmark::State& state) {
  Folder folder;
  for (int f = 0; f < 200; ++f) {
    std::ofstream out(folder.dir / ("session-" + std::to_string(f) + ".jsonl"));
    for (int p = 0; p < 20; ++p) {
      out << json::Value{{"role", "user"},
                         {"content", "问题 " + std::to_string(f) + "-" + std::to_string(p)}}
                 .dump()
          << "\n"
          << json::Value{{"role", "assistant"}, {"content", std::string(300, 'b')}}.dump() << "\n";
    }
  }
  desktop::PromptHistory history;
  for (auto _ : state) {
    // Called before every scan so that each iteration measures a first page, not a repeated one.
    // The 200 files hold 4,000 prompts, far more than the 50 entries expected.
    history.invalidate();
    auto page = history.Scan("", folder.dir.string(), "", nullptr, nullptr);
    if (!page.ok() || (*page)["entries"].size() != 50) state.SkipWithError("no full page");
  }
}
BENCHMARK(BM_PromptHistoryFirstPageOver200Sessions)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs the registered benchmarks; a second one linked into the same program
// would clash with it.
BENCHMARK_MAIN();
