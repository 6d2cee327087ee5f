/*
 * Turns a run's events into terminal output and into a JSON summary of totals. TextSink::Emit
 * picks a form for each event and sends it through Print, where the first failed write is
 * remembered and silences the rest. Answer text is streamed raw until a Message event closes it;
 * with a renderer, the cursor then goes back over the streamed rows and the rendering takes their
 * place. A few flags carry what the stream has printed so far, so Emit relies on events arriving
 * in turn order. MetricsSink can stand in front of another sink, adding up usage before it hands
 * the event on.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/chat/view_helpers.h"
#include "internal/cli/run.h"
#include "internal/fileutil/atomic.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::cli {
namespace {

constexpr size_t kArgsDisplayLimit = 120;
// Arguments above 64 KiB are cut from their raw text, so escapes in them show as written.
constexpr size_t kArgsReadForDisplay = 64 << 10;
constexpr std::string_view kDimOn = "\x1b[2m";
// SGR 0 resets every attribute, not only dim, so a Dim() piece placed inside other styling would
// end that styling too.
constexpr std::string_view kDimOff = "\x1b[0m";

std::string Dim(std::string_view s) { return std::string(kDimOn) + std::string(s) + std::string(kDimOff); }

// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code points:
// a three-byte Han character counts once.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string CompactArgs(std::string_view args) {
  // A model may escape every non-ASCII character of its arguments ("\u5408\u540c"): they are
  // shown as the characters they stand for. Only the first 120 characters show, so a file's
  // whole content in a write (up to 16 MiB) is not parsed again for it.
  std::string written;
  if (args.size() <= kArgsReadForDisplay) {
    if (auto parsed = json::Parse(args); parsed.ok()) {
      if (auto w = json::Write(*parsed, {.escape_html = false}); w.ok()) written = *std::move(w);
    }
  }
  // Input that is too long or not valid JSON leaves `written` empty and is shown trimmed. `t` is a
  // view, so `written` must outlive it.
  std::string_view t = written.empty() ? TrimSpace(args) : std::string_view(written);
  size_t points = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(t[i]))) continue;
    // The limit is tested on the first byte of the 121st code point, so a cut never splits a
    // character, and exactly 120 points come back whole without "...".
    if (points == kArgsDisplayLimit) return std::string(t.substr(0, i)) + "...";
    ++points;
  }
  return std::string(t);
}

// The renderer's presence stands for "output is a terminal". Apply this to outside text before
// wrapping it in Dim(), or the sink's own colour codes would be made visible as well.
std::string TextSink::Shown(std::string_view text) const {
  return renderer_ ? tui::Sanitize(text) : std::string(text);
}

namespace {

// Writes `text` to `fd` whole; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before any byte is written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO keeps Print from reporting a stale cause.
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void TextSink::Print(std::string_view text) {
  if (write_error_) return;
  // Every print is flushed, so the stream's buffer is empty here unless someone else wrote to
  // it: a streamed delta then goes out in one write of its own, not copied through the buffer.
  const int fd = __fpending(out_) == 0 ? ::fileno(out_) : -1;
  // Bytes already pending must go out first, so that case takes the stdio path. So does a stream
  // without a descriptor, such as one from open_memstream, where fileno gives -1.
  if (fd >= 0) {
    if (WriteAll(fd, text)) return;
  } else {
    // Clears what a failed fileno may have left, so the message below names this write's own
    // error.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), out_) == text.size();
    if (std::fflush(out_) == 0 && written) return;
  }
  write_error_ = std::string("write standard output: ") + std::strerror(errno != 0 ? errno : EIO);
  // The error is stored before the callback runs, so a print made from inside the callback returns
  // at once instead of calling it again.
  if (on_write_failure_) on_write_failure_();
}

// Beyond this many rows the streamed text has scrolled off and stays as it is.
constexpr int kMaxRedrawRows = 200;

// Ends the streamed answer. The redraw counts rows from the message's text, not from what was
// printed, so the streamed pieces must add up to that text, start at the left edge and have
// nothing printed after them.
void TextSink::CloseTextStream(const std::string& text, const std::string& reasoning) {
  if (!text.empty()) wrote_anything_ = true;
  // kMaxRedrawRows doubles as "do not redraw" for an empty answer or a missing renderer. Rows are
  // measured on the sanitized text because that is what the screen holds.
  const int moved = text.empty() || !renderer_ ? kMaxRedrawRows : streamedRows(Shown(text), term_width_);
  if (moved < kMaxRedrawRows) {
    // Returns to the first streamed row and erases to the end of the screen. Zero rows need their
    // own form, because terminals take "move up 0" as "move up 1".
    Print(moved == 0 ? "\r\x1b[0J" : "\r\x1b[" + std::to_string(moved) + "A\x1b[0J");
    Print(renderer_->Render(text));
  } else if (!text.empty() || (!reasoning.empty() && wrote_reasoning_body_)) {
    // Streamed text and a reasoning body end without a line feed, so one is added here; the
    // reasoning header brings its own.
    Print("\n");
  }
  // wrote_anything_ is left alone, so a later phase in the same turn still gets its separating
  // line feed.
  wrote_reasoning_header_ = wrote_reasoning_body_ = text_written_ = false;
}

int visibleWidth(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        // Lands on the 'm'; the loop's own increment steps past it. Escapes of another form stay
        // in `plain` and are measured by StringWidth.
        i = j;
        continue;
      }
    }
    plain += text[i];
  }
  return tui::StringWidth(plain);
}

int streamedRows(std::string_view text, int width) {
  if (width < 1) width = 80;
  int rows = 0;
  size_t at = 0;
  while (true) {
    const size_t nl = text.find('\n', at);
    const int w = visibleWidth(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    // A line that exactly fills the row leaves the cursor on that row, hence w - 1: at width 80,
    // 80 cells add 0 rows and 81 add 1.
    if (w > 0) rows += (w - 1) / width;
    if (nl == std::string_view::npos) break;
    ++rows;
    at = nl + 1;
  }
  return rows;
}

// Cases that print leave with break and so mark the turn as having output; the returns skip that
// mark.
void TextSink::Emit(const event::Event& ev) {
  using event::Kind;
  switch (ev.Kind) {
    case Kind::TurnStarted:
      wrote_reasoning_header_ = wrote_reasoning_body_ = text_written_ = wrote_anything_ = false;
      return;
    case Kind::Reasoning:
      if (!wrote_reasoning_header_) {
        Print(Dim("  ▎ " + i18n::M().ChatThinking) + "\n");
        wrote_reasoning_header_ = true;
      }
      if (show_reasoning_ && !ev.Text.empty()) {
        Print(Dim(Shown(ev.Text)));
        wrote_reasoning_body_ = true;
      }
      break;
    case Kind::Text:
      // The reasoning body is still on an open line, so the first piece of the answer ends it.
      // Otherwise the answer would start mid-row and the later redraw would miscount.
      if (wrote_reasoning_header_ && wrote_reasoning_body_ && !text_written_) Print("\n");
      if (renderer_) {
        Print(Shown(ev.Text));
      } else {
        Print(ev.Text);
      }
      text_written_ = true;
      break;
    case Kind::Message:
      CloseTextStream(ev.Text, ev.Reasoning);
      return;
    case Kind::ToolDispatch:
      if (ev.Tool.Partial) return;
      Print(fmt::format("  -> {} {}\n", Shown(ev.Tool.Name), Shown(CompactArgs(ev.Tool.Args))));
      break;
    case Kind::ToolResult:
      if (ev.Tool.Err.empty()) return;
      // The words shown may be translated, so the policy check below compares the raw error
      // instead.
      Print(fmt::format("  ⊘ {} {}\n", Shown(ev.Tool.Name), Shown(chat::toolErrorWords(ev.Tool.Err))));
      // Nobody can approve a call in a one-shot run: say once how to let such calls run.
      if (hint_run_flags_ && !hinted_run_flags_ && ev.Tool.Err == kPolicyBlock) {
        hinted_run_flags_ = true;
        Print("    " + i18n::M().RunApprovalHint + "\n");
      }
      break;
    case Kind::Usage: {
      // Usage can arrive while the answer's line is still open; the line feed keeps the two apart.
      if (text_written_) {
        Print("\n");
        text_written_ = false;
      }
      std::string line = chat::FormatUsageLine(ev.Usage, ev.Pricing, ev.CacheDiagnostics);
      if (!line.empty()) Print(line + "\n");
      break;
    }
    case Kind::Notice:
      Print(fmt::format("  {} {}\n", ev.Level == event::Level::Warn ? "!" : "·", Shown(chat::engineNoticeWords(ev.Text))));
      break;
    case Kind::Phase:
      if (wrote_anything_) Print("\n");
      Print("[" + Shown(ev.Text) + "]\n");
      break;
    case Kind::CompactionStarted:
      Print(Dim("  ⋯ " + i18n::M().CompactionWorking) + "\n");
      break;
    case Kind::CompactionDone: {
      if (ev.Compaction.Summary.empty()) return;
      const auto& M = i18n::M();
      // A trigger other than the two known ones is shown as it came, which is why it passes
      // through Shown below.
      const std::string& trigger = ev.Compaction.Trigger == "auto"     ? M.CompactionAuto
                                   : ev.Compaction.Trigger == "manual" ? M.CompactionManual
                                                                       : ev.Compaction.Trigger;
      Print(Dim(fmt::format("  ⋯ {} · {} {} · {}", M.CompactionTitle, ev.Compaction.Messages,
                            M.CompactionUnit, Shown(trigger))) + "\n");
      std::string summary = Shown(ev.Compaction.Summary);
      while (!summary.empty() && summary.back() == '\n') summary.pop_back();
      for (std::string_view line : tui::SplitLines(summary)) Print(Dim("    " + std::string(line)) + "\n");
      break;
    }
    default:
      return;
  }
  wrote_anything_ = true;
}

// Each Usage event that carries usage counts as one step, priced or not. Totals are updated before
// the event goes on, and a null inner sink is allowed.
void MetricsSink::Emit(const event::Event& ev) {
  if (ev.Kind == event::Kind::Usage && ev.Usage) {
    const auto& u = *ev.Usage;
    m_.PromptTokens += u.PromptTokens;
    m_.CompletionTokens += u.CompletionTokens;
    m_.CacheHitTokens += u.CacheHitTokens;
    m_.CacheMissTokens += u.CacheMissTokens;
    m_.Steps++;
    if (ev.Pricing) {
      // Prices are per million tokens. Prompt tokens are charged through their cached and uncached
      // parts: 4 hits at 1, 6 misses at 2 and 2 output tokens at 3 make 22 / 1e6.
      m_.Cost += (static_cast<double>(u.CacheHitTokens) * ev.Pricing->CacheHit +
                  static_cast<double>(u.CacheMissTokens) * ev.Pricing->Input +
                  static_cast<double>(u.CompletionTokens) * ev.Pricing->Output) / 1e6;
      m_.Currency = ev.Pricing->Currency;
    }
  } else if (ev.Kind == event::Kind::CompactionStarted) {
    m_.Compactions++;
  }
  if (inner_) inner_->Emit(ev);
}

// A result other than these three raises only the check count. Recovery is counted apart from the
// result, so one audit can be both blocked and recovered.
void MetricsSink::RecordReadinessAudit(const evidence::ReadinessAudit& a) {
  m_.ReadinessChecks++;
  if (a.Result == "allowed") m_.ReadinessAllowed++;
  if (a.Result == "blocked") m_.ReadinessBlocks++;
  if (a.Result == "errored") m_.ReadinessErrors++;
  if (a.Recovered) m_.ReadinessRecoveries++;
  m_.ReadinessMissingProjectChecks += a.MissingProjectChecks;
  m_.ReadinessIncompleteTodos += a.IncompleteTodos;
  m_.ReadinessCommandMismatches += a.CommandMismatchMissing;
}

std::string MetricsJSON(const RunMetrics& m) {
  // Keys are written without escaping, so they must stay plain names; the currency comes from
  // outside and is quoted properly.
  auto n = [](const char* key, int64_t v) { return fmt::format("  \"{}\": {}", key, v); };
  std::vector<std::string> lines = {
      n("prompt_tokens", m.PromptTokens), n("completion_tokens", m.CompletionTokens),
      n("cache_hit_tokens", m.CacheHitTokens), n("cache_miss_tokens", m.CacheMissTokens),
      n("steps", m.Steps), "  \"cost\": " + json::FormatNumber(m.Cost),
      "  \"currency\": " + json::QuoteString(m.Currency), n("compactions", m.Compactions),
      n("readiness_checks", m.ReadinessChecks), n("readiness_allowed", m.ReadinessAllowed),
      n("readiness_blocks", m.ReadinessBlocks), n("readiness_recoveries", m.ReadinessRecoveries),
      n("readiness_errors", m.ReadinessErrors),
      n("readiness_missing_project_checks", m.ReadinessMissingProjectChecks),
      n("readiness_incomplete_todos", m.ReadinessIncompleteTodos),
      n("readiness_command_mismatches", m.ReadinessCommandMismatches)};
  return "{\n" + Join(lines, ",\n") + "\n}";
}

Status writeMetrics(const std::string& path, const RunMetrics& m) {
  // Only into a folder that is there: a mistyped path must fail, not grow a folder tree.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // With an error code is_directory does not throw, and a folder that cannot be examined counts as
  // absent. A bare file name has an empty parent and skips the check.
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
    return Error::New("open " + path + ": no such file or directory");
  // Counts and cost only, readable by the scripts and CI jobs that collect it.
  return fileutil::AtomicWriteFile(path, MetricsJSON(m), 0644);
}

}  // namespace vusk::cli
