// `vusk run`: one task to its end, printed as text (answers rendered from Markdown when the
// output is a terminal); an optional totals file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/chat/md.h"
#include "internal/chat/usage_line.h"
#include "internal/event/event.h"

namespace vusk::cli {

int runAgent(const std::vector<std::string>& args);

// The events of one run as terminal lines: streamed text, "  -> tool args", failed tool
// results, notices, phases, compactions and the usage line. With a renderer each finished
// answer replaces its streamed raw text by the rendered Markdown.
class TextSink : public event::Sink {
 public:
  explicit TextSink(std::FILE* out, bool show_reasoning = false,
                    std::optional<chat::mdRenderer> renderer = std::nullopt, int term_width = 80)
      : out_(out), show_reasoning_(show_reasoning), renderer_(std::move(renderer)), term_width_(term_width) {}
  void Emit(const event::Event& ev) override;
  // Called once, on the first write to `out` that fails; later output is dropped.
  void OnWriteFailure(std::function<void()> fn) { on_write_failure_ = std::move(fn); }
  // "write standard output: <cause>" after a failed write.
  const std::optional<std::string>& WriteError() const { return write_error_; }
  // After the first call the permission policy blocks, name the flags that let calls run.
  void HintRunFlagsOnDenial(bool on) { hint_run_flags_ = on; }

 private:
  // Text from the model, its tools or a file, as printed: on a terminal no control character
  // reaches it, so such text cannot move the cursor, retitle the window or set the clipboard.
  std::string Shown(std::string_view text) const;
  void Print(std::string_view text);
  void CloseTextStream(const std::string& text, const std::string& reasoning);

  std::FILE* out_;
  bool show_reasoning_;
  std::optional<chat::mdRenderer> renderer_;
  int term_width_;
  bool wrote_reasoning_header_ = false;
  bool wrote_reasoning_body_ = false;
  bool text_written_ = false;
  bool wrote_anything_ = false;
  std::function<void()> on_write_failure_;
  std::optional<std::string> write_error_;
  bool hint_run_flags_ = false;
  bool hinted_run_flags_ = false;
};

// The error of a tool call that the permission policy blocked.
inline constexpr std::string_view kPolicyBlock = "blocked by permission policy";

// Display width in terminal cells, SGR colour sequences left out, wide characters as two.
int visibleWidth(std::string_view text);
// How many rows the cursor moves up to return over `text` printed at `width` columns (below 1:
// 80).
int streamedRows(std::string_view text, int width);

// The totals of one run.
struct RunMetrics {
  int64_t PromptTokens = 0, CompletionTokens = 0, CacheHitTokens = 0, CacheMissTokens = 0;
  int64_t Steps = 0;
  double Cost = 0;
  std::string Currency;
  int64_t Compactions = 0, ReadinessChecks = 0, ReadinessAllowed = 0, ReadinessBlocks = 0,
          ReadinessRecoveries = 0, ReadinessErrors = 0, ReadinessMissingProjectChecks = 0,
          ReadinessIncompleteTodos = 0, ReadinessCommandMismatches = 0;
};

// Counts usage, compactions and readiness checks, then passes every event on.
class MetricsSink : public event::Sink, public event::ReadinessAuditSink {
 public:
  explicit MetricsSink(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void Emit(const event::Event& ev) override;
  void RecordReadinessAudit(const evidence::ReadinessAudit& audit) override;
  RunMetrics Totals() const { return m_; }

 private:
  event::SinkPtr inner_;
  RunMetrics m_;
};

// Trimmed; past 120 code points cut to 120 and "...".
std::string CompactArgs(std::string_view args);
// The totals as indented JSON, keys in declaration order.
std::string MetricsJSON(const RunMetrics& m);
// Written atomically, readable by the owner only (token counts and cost are the user's).
Status writeMetrics(const std::string& path, const RunMetrics& m);

}  // namespace vusk::cli
