// Markdown answer rendering and frame diffs of the terminal front end.
#include <benchmark/benchmark.h>

#include "internal/chat/chat_tui.h"
#include "internal/chat/diffview.h"
#include "internal/chat/md.h"
#include "internal/chat/theme.h"
#include "internal/tui/grid.h"

namespace {

std::string Answer() {
  std::string md;
  while (md.size() < 200 * 1024) {
    md += "## 合同条款分析\n\n根据《民法典》第五百七十七条，当事人一方不履行合同义务的，应当承担"
          "**继续履行**、采取补救措施或者 *赔偿损失* 等违约责任。See `clause 7` and "
          "[the ruling](https://example.cn/r).\n\n- 第一点：违约金 $x^2 + \\alpha$\n- 第二点\n\n"
          "| 条款 | 风险 | 建议 |\n|---|---|---|\n| 第7条 | 高 | 修改 |\n\n> 引用的判决要点\n\n"
          "```\ncode line\n```\n\n";
  }
  return md;
}

void BM_RenderAnswer200KB(benchmark::State& state) {
  std::string md = Answer();
  auto renderer = vusk::chat::newMarkdownRenderer(100);
  for (auto _ : state) benchmark::DoNotOptimize(renderer.Render(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_RenderAnswer200KB)->Unit(benchmark::kMillisecond);

// A formula nested 100,000 deep renders (as text past the nesting bound); the goal is under 1 s.
// A streamed answer in 64-byte deltas: whenever a delta completes a block, the chat screen
// renders the whole flushable prefix again (once per pass of events), so the cost grows with
// the square of the answer; the counter gives the mean cost of one such re-render.
void BM_StreamedAnswerGrowingPrefix(benchmark::State& state) {
  const std::string md = Answer().substr(0, static_cast<size_t>(state.range(0)));
  auto renderer = vusk::chat::newMarkdownRenderer(100);
  int64_t renders = 0;
  for (auto _ : state) {
    vusk::chat::markdownBoundary boundary;
    std::string pending;
    size_t flushed = 0;
    for (size_t at = 0; at < md.size(); at += 64) {
      pending.append(md, at, 64);
      const size_t prefix = boundary.feed(pending);
      if (prefix <= flushed) continue;
      flushed = prefix;
      benchmark::DoNotOptimize(renderer.Render(std::string_view(pending).substr(0, flushed)));
      ++renders;
    }
  }
  // Seconds per re-render (printed with an SI prefix: "1.2m" is 1.2 ms).
  state.counters["per_render_s"] = benchmark::Counter(
      static_cast<double>(renders), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedAnswerGrowingPrefix)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

void BM_FracNested100000(benchmark::State& state) {
  std::string md = "$";
  for (int i = 0; i < 100000; ++i) md += "\\frac{1}{";
  md += "2" + std::string(100000, '}') + "$";
  auto renderer = vusk::chat::newMarkdownRenderer(100);
  for (auto _ : state) benchmark::DoNotOptimize(renderer.Render(md));
}
BENCHMARK(BM_FracNested100000)->Unit(benchmark::kMillisecond);

// One 1 MB paragraph holding 20,000 dollar amounts; the goal is under 1 s.
void BM_DollarParagraph1MB(benchmark::State& state) {
  std::string md;
  for (int i = 0; md.size() < (1 << 20); ++i)
    md += i < 20000 ? "Fee $100 per hour, cap 5% of the total value. " : "No price here. ";
  auto renderer = vusk::chat::newMarkdownRenderer(100);
  for (auto _ : state) benchmark::DoNotOptimize(renderer.Render(md));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_DollarParagraph1MB)->Unit(benchmark::kMillisecond);

// A 5,000-line edit of a C++ file drawn at width 100, highlighted and unfolded (/diff-fold off).
void BM_Diff5000LinesWidth100(benchmark::State& state) {
  std::string diff = "--- a/clause.cpp\n+++ b/clause.cpp\n@@ -1,2500 +1,2500 @@\n";
  for (int i = 0; i < 2500; ++i) {
    diff += "-  int penalty_" + std::to_string(i) + " = compute(\"违约金\", " + std::to_string(i) + ");\n";
    diff += "+  const int penalty_" + std::to_string(i) + " = compute(\"违约金\", " + std::to_string(i) + "); // 续\n";
  }
  const bool was = vusk::chat::colorEnabled();
  vusk::chat::setColorEnabled(true);
  size_t rows = 0;
  for (auto _ : state) rows = vusk::chat::diffBody(diff, "clause.cpp", 100, 0).size();
  vusk::chat::setColorEnabled(was);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Diff5000LinesWidth100)->Unit(benchmark::kMillisecond);

void BM_FirstFrameEmptyScreen(benchmark::State& state) {
  for (auto _ : state) {
    vusk::tui::Grid grid(200, 60);
    benchmark::DoNotOptimize(vusk::tui::DiffFrames(nullptr, grid));
  }
}
BENCHMARK(BM_FirstFrameEmptyScreen)->Unit(benchmark::kMicrosecond);

void BM_OneLineChangeFullScreen(benchmark::State& state) {
  vusk::tui::Grid before(200, 60);
  for (int r = 0; r < 60; ++r) before.Print(r, 0, std::string(200, 'a' + r % 26));
  vusk::tui::Grid after = before;
  after.Print(30, 0, "\x1b[38;5;173m" + std::string(200, '#'));
  size_t bytes = 0;
  for (auto _ : state) bytes = vusk::tui::DiffFrames(&before, after).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneLineChangeFullScreen)->Unit(benchmark::kMicrosecond);

}  // namespace
