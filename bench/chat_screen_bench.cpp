// The chat screen under a stream: 20,000 answer deltas, and a `!` command writing 5 MB, go
// through the event queue (a producer task blocking on its 1024 places), the screen's ingestion
// and View, and the frame writer of the terminal layer, as the running program does per pass.
// Reported: time per delta or chunk, and bytes written per frame; and the bytes of a one-line
// change (a key typed into the composer) beside those of a whole screen.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "internal/chat/chat_tui.h"
#include "internal/chat/theme.h"
#include "internal/tui/grid.h"

namespace vusk::chat {
namespace {

constexpr int kCols = 100, kRows = 30;

struct screen {
  std::shared_ptr<eventQueue> queue = std::make_shared<eventQueue>(chatEventQueueCap);
  chatTUI m{nullptr, "", queue, kCols};
  tui::ShownFrame shown;
  size_t bytes = 0, frames = 0;

  screen() { m.Update(windowSizeMsg{kCols, kRows}); }

  // As the program's loop draws: only the rows that changed.
  size_t draw() { return shown.Show(m.View().content, kCols, kRows).size(); }
  // What the program's loop does until the queue is empty and the producer is done.
  void drain(std::thread& producer) {
    for (;;) {
      auto ev = queue->RecvFor(std::chrono::milliseconds(50));
      if (!ev) {
        if (queue->Closed()) break;
        continue;
      }
      m.Update(agentEventMsg{std::move(*ev)});
      bytes += draw();
      ++frames;
    }
    producer.join();
  }
};

void BM_StreamAnswerDeltas(benchmark::State& state) {
  setColorEnabled(true);
  constexpr int kDeltas = 20000;
  for (auto _ : state) {
    screen s;
    s.draw();
    std::thread producer([q = s.queue] {
      event::Event e;
      e.Kind = event::Kind::Text;
      for (int i = 0; i < kDeltas; ++i) {
        // Chinese and Latin words, a paragraph break every 40 deltas, a fenced block now and then.
        e.Text = i % 40 == 39 ? "\n\n" : i % 400 == 100 ? "\n```\ncode line\n```\n" : i % 2 ? "合同条款 " : "clause ";
        q->Send(e);
      }
      e.Kind = event::Kind::TurnDone;
      q->Send(e);
      q->Close();
    });
    s.drain(producer);
    state.counters["bytes_per_frame"] = static_cast<double>(s.bytes) / static_cast<double>(std::max<size_t>(1, s.frames));
    state.counters["frames"] = static_cast<double>(s.frames);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_StreamAnswerDeltas)->Unit(benchmark::kMillisecond);

void BM_ShellOutputFiveMegabytes(benchmark::State& state) {
  setColorEnabled(true);
  constexpr size_t kTotal = 5 << 20, kChunk = 4096;
  std::string chunk;
  for (int line = 0; chunk.size() < kChunk; ++line) chunk += "row " + std::to_string(line) + " of the exhibit listing 证据目录\n";
  chunk.resize(kChunk);
  const size_t chunks = kTotal / kChunk;
  for (auto _ : state) {
    screen s;
    s.draw();
    std::thread producer([q = s.queue, &chunk, chunks] {
      event::Event e;
      e.Kind = event::Kind::ToolDispatch;
      e.Tool.ID = "shell-cat exhibits.txt";
      e.Tool.Name = "bash";
      e.Tool.Args = R"({"command":"cat exhibits.txt"})";
      q->Send(e);
      e.Kind = event::Kind::ToolProgress;
      for (size_t i = 0; i < chunks; ++i) {
        e.Tool.Output = chunk;
        q->Send(e);
      }
      e.Kind = event::Kind::ToolResult;
      e.Tool.Output.clear();
      q->Send(e);
      e.Kind = event::Kind::TurnDone;
      q->Send(e);
      q->Close();
    });
    s.drain(producer);
    state.counters["bytes_per_frame"] = static_cast<double>(s.bytes) / static_cast<double>(std::max<size_t>(1, s.frames));
    state.counters["frames"] = static_cast<double>(s.frames);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chunks));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunks * kChunk));
}
BENCHMARK(BM_ShellOutputFiveMegabytes)->Unit(benchmark::kMillisecond);

// A key typed into the composer under a full transcript: the bytes of that frame, and of the
// whole screen for comparison.
void BM_OneLineChange(benchmark::State& state) {
  setColorEnabled(true);
  screen s;
  for (int i = 0; i < 200; ++i) s.m.commit("line " + std::to_string(i) + " of the transcript, 案件记录");
  s.m.Update(windowSizeMsg{kCols, kRows});
  s.draw();
  const double full = static_cast<double>(tui::DiffFrames(nullptr, *s.shown.grid()).size());
  size_t bytes = 0, frames = 0;
  tui::InputEvent key;
  key.key = key.text = "x";
  for (auto _ : state) {
    s.m.Update(keyMsg{key});
    bytes += s.draw();
    ++frames;
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(1, frames));
  state.counters["full_screen_bytes"] = full;
}
BENCHMARK(BM_OneLineChange)->Iterations(60);

}  // namespace
}  // namespace vusk::chat
