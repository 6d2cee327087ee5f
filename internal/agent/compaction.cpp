// Compaction of the agent's conversation: the automatic trigger after each response, manual
// compaction, and the controller's summaries of a range. Runs on the turn's task (or between
// turns) and installs new lists with the session's Replace.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

// Folds an older stretch of the conversation into one summary message, either when the prompt
// fills the window, on request, or over a range given by index. MaybeCompact prunes first and then
// calls Compact, which CompactNow reaches directly. Compact plans the region, splits it into kept
// and folded messages, archives the folded ones, asks the model for a digest and installs the new
// list. SummarizeFrom and SummarizeUpTo meet in SummarizeRange, which uses the same Summarize but
// has neither the retry nor the mechanical fallback. In both paths the audit log is checked first
// and the list is replaced only after its new text is complete.
constexpr int64_t kDefaultTailTokens = 16384;
// The lower bound of two also keeps PlanCompaction's index below the end of the list.
constexpr int64_t kMinRecentKeep = 2;
constexpr int64_t kMaxPinnedFirstUserTokens = 1500;
constexpr int64_t kFoldThresholdTokens = 400;
// The share rules for windows under 10000 tokens, the fixed 1500 above that: a window of 4000 pins
// turns of up to 600 tokens.
constexpr double kPinShare = 0.15;
// Half the window, capped at kDefaultTailTokens: 4000 gives a tail of 2000 tokens, and from 32768
// on the cap holds.
constexpr double kTailShare = 0.5;
constexpr auto kSummaryTimeout = std::chrono::seconds(90);

int64_t Share(int64_t window, double ratio) { return static_cast<int64_t>(static_cast<double>(window) * ratio); }

event::Event CompactionEvent(event::Kind kind, std::string_view trigger) {
  event::Event ev;
  ev.Kind = kind;
  ev.Compaction.Trigger = std::string(trigger);
  return ev;
}

provider::Message UserText(std::string text) {
  provider::Message m;
  m.Role = provider::kRoleUser;
  m.Content = std::move(text);
  return m;
}

// Cancels the timeout context on each way out of the summary request, early returns included.
struct CancelOnExit {
  std::function<void()> cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

// Calibrates tokens per byte from the last response: 3900 prompt tokens over 13000 bytes give 0.3.
// Without usage or text, or when the ratio is not strictly between 0.05 and 2.0, it falls back to
// 0.25. A tiny conversation under a large prompt would otherwise give a ratio in the hundreds.
double Agent::TokPerChar(const std::vector<provider::Message>& messages) const {
  auto usage = last_usage_.load();
  if (!usage || usage->PromptTokens <= 0) return 0.25;
  int64_t chars = 0;
  for (const auto& m : messages) chars += MsgChars(m);
  if (chars <= 0) return 0.25;
  double ratio = static_cast<double>(usage->PromptTokens) / static_cast<double>(chars);
  return ratio > 0.05 && ratio < 2.0 ? ratio : 0.25;
}

// Without a window the budget is 1500 tokens, so at 0.25 a turn of 8000 bytes (2000 tokens) is not
// pinnable. Compact applies the same test to user turns inside the region.
bool Agent::PinnableUserTurn(const provider::Message& m, double tok_per_char) const {
  int64_t budget = context_window_ > 0 ? std::min(Share(context_window_, kPinShare), kMaxPinnedFirstUserTokens)
                                       : kMaxPinnedFirstUserTokens;
  return static_cast<int64_t>(static_cast<double>(MsgChars(m)) * tok_per_char) <= budget;
}

// Counts the messages at the front that no compaction touches: the system message, one small user
// turn, then the summaries directly behind them. An oversized first user turn ends the count at
// once; summaries after it are still kept by Compact's own check.
int64_t Agent::PinnedPrefixLen(const std::vector<provider::Message>& messages, double tok_per_char) const {
  size_t i = !messages.empty() && messages[0].Role == provider::kRoleSystem ? 1 : 0;
  // A summary has the user role too; it is left to the loop below, which takes it whatever its
  // size.
  if (i < messages.size() && messages[i].Role == provider::kRoleUser && !IsCompactionSummary(messages[i]) &&
      PinnableUserTurn(messages[i], tok_per_char)) {
    ++i;
  }
  while (i < messages.size() && IsCompactionSummary(messages[i])) ++i;
  return static_cast<int64_t>(i);
}

// The region is [head, start). A window sets the tail by token budget; without one the tail is a
// message count, moved back so that it does not open with a tool result cut off from its call.
CompactionPlan Agent::PlanCompaction(const std::vector<provider::Message>& messages, int64_t min) const {
  const double r = TokPerChar(messages);
  const int64_t n = static_cast<int64_t>(messages.size());
  const int64_t head = PinnedPrefixLen(messages, r);
  const int64_t keep = std::max(recent_keep_, kMinRecentKeep);
  int64_t start = 0;
  if (context_window_ > 0) {
    start = TailStart(messages, head, std::min(Share(context_window_, kTailShare), kDefaultTailTokens), r, keep);
  } else {
    // Six messages with keep 2 start at 4; if that is a tool result whose call is at 3, the tail
    // starts at 3. A list shorter than keep gives a negative start, which the loop skips and the
    // max below lifts to head.
    start = n - keep;
    while (start > head && messages[static_cast<size_t>(start)].Role == provider::kRoleTool) --start;
  }
  start = std::max(start, head);
  return CompactionPlan{head, start, start - head >= min};
}

// Works on the prompt size the provider reported, not on an estimate. Below the soft mark nothing
// happens, between soft and high one notice is given, and from high on pruning and then folding
// are tried.
void Agent::MaybeCompact(const tool::CallContext& turn, const std::optional<provider::Usage>& usage) {
  if (context_window_ <= 0 || !usage || usage->PromptTokens == 0) return;
  const int64_t prompt = usage->PromptTokens;
  const int64_t soft = Share(context_window_, soft_compact_ratio_);
  const int64_t high = Share(context_window_, compact_ratio_);
  if (soft <= prompt && prompt < high && !soft_compact_noticed_) {
    soft_compact_noticed_ = true;
    Notice(fmt::format("context reached {:.0f}% of window; keeping cache-first prefix until compact threshold {:.0f}%",
                       100 * soft_compact_ratio_, 100 * compact_ratio_),
           event::Level::Info);
    return;
  }
  // This comes before the stuck check, since a prompt back under the threshold is what lifts the
  // pause.
  if (prompt < high) {
    consecutive_compacts_ = 0;
    compact_stuck_ = false;
    return;
  }
  if (compact_stuck_) return;
  auto session = GetSession();
  if (!session) return;
  // Taken before pruning: the reported prompt size belongs to the unpruned text. 3500 tokens over
  // 14000 bytes is 0.25, but over the 10000 bytes left after pruning it would come out as 0.35.
  const double r = TokPerChar(*session->View());
  auto [pruned, pruning] = PruneStaleToolResults();
  if (!pruning.ok()) {
    Notice("compaction blocked by session audit: " + pruning.error().Text(), event::Level::Warn);
    return;
  }
  // Past this mark folding goes ahead even if pruning seems to have freed enough, and Compact
  // skips its minimum size.
  const bool force = prompt >= Share(context_window_, compact_force_ratio_);
  if (pruned.Results > 0) {
    auto est = static_cast<int64_t>(static_cast<double>(pruned.SavedChars) * r);
    Notice(fmt::format("pruned {} stale tool results (~{} tokens est.) before compaction", pruned.Results, est),
           event::Level::Info);
    // With high at 3200 and a prompt of 3500, pruning 2000 bytes at 0.25 saves about 500 tokens;
    // 3000 is under the mark, so no model call is made.
    if (!force && prompt - est < high) return;
  }
  if (auto st = Compact(turn.ctx, "auto", "", force); !st.ok()) {
    Notice("compaction skipped: " + st.error().Text(), event::Level::Info);
    return;
  }
  // Compact also returns Ok when it found nothing to fold, so fruitless passes count here. The
  // second one sets the pause.
  if (++consecutive_compacts_ >= 2) {
    compact_stuck_ = true;
    Notice(fmt::format("context_window={} is too small for compaction to help (the system prompt plus one turn "
                       "already exceeds {:.0f}% of it); raise context_window or shrink tool output. "
                       "Auto-compaction paused until the prompt drops.",
                       context_window_, 100 * compact_ratio_),
           event::Level::Warn);
  }
}

Status Agent::CompactNow(const Context& ctx, std::string instructions) {
  return Compact(ctx, "manual", std::move(instructions), true);
}

// Once CompactionStarted is out, each return path emits one CompactionDone, so a listener can pair
// them; on failure it carries no summary. A new early return below that point must do the same.
Status Agent::Compact(const Context& ctx, std::string_view trigger, std::string instructions, bool force) {
  auto session = GetSession();
  if (!session) return Error::New("agent has no session");
  if (auto audit = session->AuditError()) return Error::Wrap("session audit unavailable", *audit);
  // The plan's indexes are valid for this one view, so the region and the rebuilt list are both
  // cut from it.
  const auto view = session->View();
  const std::vector<provider::Message>& messages = *view;
  const CompactionPlan plan = PlanCompaction(messages, 1);
  if (!plan.ok) return Ok();
  const double r = TokPerChar(messages);
  const auto head = static_cast<size_t>(plan.head);
  const auto start = static_cast<size_t>(plan.start);
  std::vector<provider::Message> region(messages.begin() + plan.head, messages.begin() + plan.start);
  std::vector<bool> keep = KeepIndexes(region, keep_policy_);
  std::vector<provider::Message> kept;
  std::vector<provider::Message> folded;
  for (size_t i = 0; i < region.size(); ++i) {
    const provider::Message& m = region[i];
    // Short user turns and earlier summaries stay verbatim whatever the policy says, so a summary
    // is not summarised again.
    bool stays = keep[i] || IsCompactionSummary(m) || (m.Role == provider::kRoleUser && PinnableUserTurn(m, r));
    (stays ? kept : folded).push_back(m);
  }
  if (folded.empty()) return Ok();
  // An automatic fold this small would not repay a model call; it ends before any event is sent.
  if (!force && EstimateMessagesTokens(folded) < kFoldThresholdTokens) return Ok();

  Emit(CompactionEvent(event::Kind::CompactionStarted, trigger));
  if (hooks_) {
    std::string extra = hooks_->PreCompact(ctx, trigger);
    if (!extra.empty()) {
      if (!instructions.empty()) instructions += "\n";
      instructions += extra;
    }
  }
  std::string archive;
  // Archiving comes before the summary, so that a failure leaves the conversation untouched and
  // the mechanical digest can name the file.
  if (!archive_dir_.empty()) {
    auto path = ArchiveMessages(archive_dir_, folded, std::chrono::system_clock::now());
    if (!path.ok()) {
      Emit(CompactionEvent(event::Kind::CompactionDone, trigger));
      return Error::Wrap("archive", std::move(path).error());
    }
    archive = std::move(*path);
  }
  const auto count = static_cast<int64_t>(folded.size());
  std::string digest;
  // The cancellation check below asks the caller's context. The 90 second limit lives in
  // Summarize's own context, so running into it leads to the mechanical digest.
  if (auto summary = SummarizeWithRetry(ctx, folded, instructions); summary.ok()) {
    digest = std::move(*summary);
  } else if (auto stopped = ctx.Err(); stopped && stopped->Has(kCanceledCode)) {
    // The caller cancelled (the user pressed Esc or quit): nothing is folded, and the copy made
    // for this compaction goes with it, so the conversation stays as it was. A deadline is a
    // summary that did not come, and is folded mechanically as any other.
    if (!archive.empty()) {
      // The non-throwing form: a failed removal must not hide the cancellation being returned.
      std::error_code ec;
      std::filesystem::remove(archive, ec);
    }
    Emit(CompactionEvent(event::Kind::CompactionDone, trigger));
    return std::move(summary).error();
  } else {
    Notice("compaction summary unavailable (" + summary.error().Text() + "); folded mechanically", event::Level::Warn);
    digest = MechanicalFoldDigest(count, archive);
  }

  // New order: head, kept messages, summary, tail. Kept messages thus move ahead of the summary
  // even if they stood between folded ones. With 11 messages, head 2, start 9 and 3 of the 7 kept,
  // the result has 2 + 3 + 1 + 2 = 8.
  std::vector<provider::Message> next(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head));
  next.insert(next.end(), kept.begin(), kept.end());
  next.push_back(CompactionSummaryMessage(digest));
  next.insert(next.end(), messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
  if (auto st = session->Replace(std::move(next)); !st.ok()) {
    Emit(CompactionEvent(event::Kind::CompactionDone, trigger));
    return Error::Wrap("audit compacted transcript", std::move(st).error());
  }
  json::Value record = {{"trigger", std::string(trigger)}, {"messages", count}, {"archive", archive}};
  if (auto st = session->AppendAudit("session/compacted", record); !st.ok()) {
    Emit(CompactionEvent(event::Kind::CompactionDone, trigger));
    return Error::Wrap("append compaction audit", std::move(st).error());
  }
  session->IncrementRewrite();
  event::Event done = CompactionEvent(event::Kind::CompactionDone, trigger);
  done.Compaction.Messages = count;
  done.Compaction.Summary = digest;
  done.Compaction.Archive = archive;
  Emit(done);
  return Ok();
}

// Sends one request without tools and joins the streamed text. The audit log gets a start record
// before the request, and nothing is sent if that record fails.
Result<std::string> Agent::Summarize(const Context& ctx, const std::vector<provider::Message>& region,
                                     std::string_view instructions) {
  auto session = GetSession();
  if (!session) return Error::New("agent has no session");
  if (auto audit = session->AuditError()) return Error::Wrap("session audit unavailable", *audit);
  json::Value start = {{"region", sessionfile::MessageListSummary(region)}, {"instructions", std::string(instructions)}};
  if (auto st = session->AppendAudit("compaction/model-start", start); !st.ok()) {
    return Error::Wrap("append compaction-model audit", std::move(st).error());
  }
  // Wrapped in a lambda so that its early returns all reach the model-end record below.
  Result<std::string> result = [&]() -> Result<std::string> {
    auto [sctx, cancel] = Context::WithTimeout(ctx, kSummaryTimeout);
    CancelOnExit guard{cancel};
    provider::Request request;
    provider::Message system;
    system.Role = provider::kRoleSystem;
    system.Content = SummaryInstructions(instructions);
    request.Messages = {std::move(system), UserText(RenderTranscript(region))};
    request.Temperature = temperature_;
    auto stream = prov_->Stream(sctx, request);
    if (!stream.ok()) return std::move(stream).error();
    std::string text;
    std::optional<provider::Usage> usage;
    while (auto chunk = stream->Recv()) {
      if (chunk->Type == provider::ChunkText) {
        text += chunk->Text;
      } else if (chunk->Type == provider::ChunkUsage && chunk->Usage) {
        usage = chunk->Usage;
      } else if (chunk->Type == provider::ChunkError) {
        // The context's error goes before the stream's: a stream broken by the timeout must carry
        // the deadline code, or SummarizeWithRetry would try again.
        if (auto err = sctx.Err()) return *err;
        return chunk->Err ? *chunk->Err : Error::New("stream failed");
      }
      if (sctx.Done()) return sctx.Err().value_or(Error::New("context canceled", std::string(kCanceledCode)));
    }
    if (usage && usage->TotalTokens > 0) {
      event::Event ev;
      ev.Kind = event::Kind::Usage;
      ev.Usage = usage;
      ev.Pricing = pricing_;
      ev.UsageSource = "compaction";
      Emit(ev);
    }
    std::string summary(TrimSpace(text));
    if (summary.empty()) return Error::New("summarizer returned empty output");
    return summary;
  }();
  json::Value end = {{"outcome", result.ok() ? "complete" : "error"},
                     {"error", result.ok() ? std::string() : result.error().Text()}};
  // A failed end record turns a good summary into an error, but does not replace an error the
  // request already had.
  if (auto st = session->AppendAudit("compaction/model-end", end); !st.ok() && result.ok()) {
    return Error::Wrap("append compaction-model-end audit", std::move(st).error());
  }
  return result;
}

// One more try for ordinary failures, empty output included; a deadline or cancellation is
// returned at once. Each try gets its own 90 seconds, and the second result stands, so the first
// error is dropped.
Result<std::string> Agent::SummarizeWithRetry(const Context& ctx, const std::vector<provider::Message>& region,
                                              std::string_view instructions) {
  auto first = Summarize(ctx, region, instructions);
  if (first.ok() || first.error().Has(kDeadlineCode) || first.error().Has(kCanceledCode)) return first;
  return Summarize(ctx, region, instructions);
}

// Summarises messages [begin, end) into one user message; `from` tells the direction.
Status Agent::SummarizeRange(const Context& ctx, size_t begin, size_t end, bool from) {
  auto session = GetSession();
  if (!session) return Error::New("agent has no session");
  const auto view = session->View();
  const std::vector<provider::Message>& messages = *view;
  // An empty or out-of-range request is a quiet no-op; this also covers a SummarizeFrom index at
  // or past the end.
  if (begin >= end || end > messages.size()) return Ok();
  if (auto audit = session->AuditError()) return Error::Wrap("session audit unavailable", *audit);
  std::vector<provider::Message> region(messages.begin() + static_cast<std::ptrdiff_t>(begin),
                                        messages.begin() + static_cast<std::ptrdiff_t>(end));
  if (!archive_dir_.empty()) (void)ArchiveMessages(archive_dir_, region, std::chrono::system_clock::now());
  // An error returns here, before the list is touched.
  std::string summary = VUSK_TRY(Summarize(ctx, region, ""));
  std::vector<provider::Message> next(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(begin));
  // Plain user text without the compaction-summary tags, so later compactions treat it as an
  // ordinary user turn and fold it if it is too large to pin.
  next.push_back(UserText((from ? "Summary of the later conversation (compacted from here on):\n"
                                : "Summary of earlier conversation (compacted up to here):\n") +
                          summary));
  next.insert(next.end(), messages.begin() + static_cast<std::ptrdiff_t>(end), messages.end());
  if (auto st = session->Replace(std::move(next)); !st.ok()) {
    return Error::Wrap("audit summarized transcript", std::move(st).error());
  }
  const auto count = static_cast<int64_t>(region.size());
  json::Value record = {{"direction", from ? "from" : "up_to"},
                        {"boundary", static_cast<int64_t>(from ? begin : end)},
                        {"messages", count}};
  if (auto st = session->AppendAudit("session/summarized", record); !st.ok()) {
    return Error::Wrap("append summarize audit", std::move(st).error());
  }
  Notice(fmt::format("summarized {} {} messages → summary", count, from ? "later" : "earlier"), event::Level::Info);
  return Ok();
}

Status Agent::SummarizeFrom(const Context& ctx, int64_t from) {
  auto session = GetSession();
  if (!session || from < 0) return Ok();
  return SummarizeRange(ctx, static_cast<size_t>(from), session->Size(), true);
}

// `to` is exclusive and the system message is left out: with five messages, 3 folds indexes 1 and
// 2, while 1 leaves nothing to fold.
Status Agent::SummarizeUpTo(const Context& ctx, int64_t to) {
  auto session = GetSession();
  if (!session) return Ok();
  auto messages = session->Snapshot();
  const int64_t head = !messages.empty() && messages[0].Role == provider::kRoleSystem ? 1 : 0;
  if (to <= head || to > static_cast<int64_t>(messages.size())) return Ok();
  return SummarizeRange(ctx, static_cast<size_t>(head), static_cast<size_t>(to), false);
}

}  // namespace vusk::agent
