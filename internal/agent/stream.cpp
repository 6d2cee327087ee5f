// One step of a turn: the request built from the session, the streamed reply turned into events
// and the parts of one assistant message, and the usage report after it.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/reasoning_language.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

// The checks below compare with >, so each of these limits is itself still allowed: 20 images in a
// message pass and 21 fail. In bytes the limits are 10 MiB for one attachment, 32 MiB for one
// message and 64 MiB for the whole request.
constexpr int64_t kMaxDurableImagesPerMessage = 20;
constexpr int64_t kMaxAttachmentBytes = 10485760;
constexpr int64_t kMaxDurableBytesPerMessage = 33554432;
constexpr int64_t kMaxDurableImagesPerRequest = 50;
constexpr int64_t kMaxDurableBytesPerRequest = 67108864;

// Works only on the counts and byte lengths recorded in the attachment references, so
// RequestMessages can refuse an oversized request before it resolves a single image. The first
// broken limit is the one reported. Inline Images of a message without attachments are not
// counted.
Status ValidateDurableImageRequest(const std::vector<provider::Message>& messages) {
  int64_t images = 0;
  int64_t bytes = 0;
  for (const auto& m : messages) {
    if (m.ImageAttachments.empty()) continue;
    auto count = static_cast<int64_t>(m.ImageAttachments.size());
    if (count > kMaxDurableImagesPerMessage) {
      return Error::New(fmt::format("message has {} durable images; limit is {}", count,
                                    kMaxDurableImagesPerMessage));
    }
    // Four attachments of 10 MiB each pass the single-attachment check, yet their sum of 40 MiB
    // breaks the 32 MiB message limit. The count and length checks come first and keep the sum
    // small, far from overflow.
    int64_t sum = 0;
    for (const auto& ref : m.ImageAttachments) {
      if (ref.Bytes < 1 || ref.Bytes > kMaxAttachmentBytes) {
        return Error::New("attachment " + ref.AttachmentID + " has invalid byte length");
      }
      sum += ref.Bytes;
    }
    if (sum > kMaxDurableBytesPerMessage) {
      return Error::New(fmt::format("message durable images total {} bytes; limit is {}", sum,
                                    kMaxDurableBytesPerMessage));
    }
    images += count;
    bytes += sum;
    // Tested after each message on running totals: with three messages of 20 small images the
    // totals go 20, 40, 60, and the third one fails the limit of 50.
    if (images > kMaxDurableImagesPerRequest || bytes > kMaxDurableBytesPerRequest) {
      return Error::New(fmt::format("request durable images exceed the {}-image or {}-byte limit",
                                    kMaxDurableImagesPerRequest, kMaxDurableBytesPerRequest));
    }
  }
  return Ok();
}

// The keys are written out by hand, so a new diagnostics field reaches the audit record only once
// it is added here as well.
json::Value CacheRecord(const event::CacheDiagnostics& d) {
  json::Value o = json::Value::object();
  o["PrefixHash"] = d.PrefixHash;
  o["PrefixChanged"] = d.PrefixChanged;
  o["PrefixChangeReasons"] = d.PrefixChangeReasons;
  o["SystemHash"] = d.SystemHash;
  o["ToolsHash"] = d.ToolsHash;
  o["LogRewriteVersion"] = d.LogRewriteVersion;
  o["ToolSchemaTokens"] = d.ToolSchemaTokens;
  o["CacheMissTokens"] = d.CacheMissTokens;
  o["CacheHitTokens"] = d.CacheHitTokens;
  return o;
}

// Matches the reason exactly, and an empty result means there is nothing to warn about. The
// returned views point at string literals, so they stay valid after the call.
std::string_view FinishReasonWarning(std::string_view reason) {
  if (reason == "length") return "response truncated: hit max output tokens";
  if (reason == "content_filter") return "response blocked by content filter";
  if (reason == "repetition_truncation") return "response truncated: model repetition detected";
  return {};
}

}  // namespace

json::Value UsageRecord(const provider::Usage& u) {
  json::Value o = json::Value::object();
  o["PromptTokens"] = u.PromptTokens;
  o["CompletionTokens"] = u.CompletionTokens;
  o["TotalTokens"] = u.TotalTokens;
  o["CacheHitTokens"] = u.CacheHitTokens;
  o["CacheMissTokens"] = u.CacheMissTokens;
  o["ReasoningTokens"] = u.ReasoningTokens;
  o["FinishReason"] = u.FinishReason;
  return o;
}

// The session's own list goes out as it is unless an image must be resolved into it.
Result<provider::MessageList> Agent::RequestMessages(
    std::shared_ptr<const std::vector<provider::Message>> shared) const {
  const std::vector<provider::Message>& messages = *shared;
  VUSK_TRY(ValidateDurableImageRequest(messages));
  // The copy is made at the first message with attachments and reused for later ones. It starts
  // equal to the shared list, so index i names the same message in both, and the shared list is
  // never written to.
  std::optional<std::vector<provider::Message>> copy;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].ImageAttachments.empty()) continue;
    if (!resolve_image_) return Error::New("durable image attachment resolver is unavailable");
    if (!copy) copy = messages;
    provider::Message& m = (*copy)[i];
    // Resolved images replace whatever the message held inline. Without this clear, an image
    // present in both forms would be sent twice.
    m.Images.clear();
    for (const auto& ref : m.ImageAttachments) {
      auto url = resolve_image_(ref);
      if (!url.ok()) return Error::Wrap("read attachment " + ref.AttachmentID, std::move(url).error());
      m.Images.push_back(std::move(*url));
    }
  }
  if (copy) return provider::MessageList(std::move(*copy));
  return provider::MessageList(std::move(shared));
}

std::string Agent::SystemPrompt() const {
  auto session = GetSession();
  return session ? session->SystemText() : std::string();
}

// Remembers the last computed shape and returns a copy of it, taken under shape_mu_. The session
// is read before the lock is taken. The schemas pointer must not be null, as its contents are read
// to compute the shape.
PrefixShape Agent::CapturePrefixShape(const std::shared_ptr<const std::vector<provider::ToolSchema>>& schemas) const {
  auto session = GetSession();
  std::string system_prompt = SystemPrompt();
  const int64_t rewrite_version = session ? session->RewriteVersion() : 0;
  std::lock_guard lock(shape_mu_);
  // Comparing pointers first avoids a deep comparison when the same schema list comes back. A
  // different list with equal contents still counts as a hit, and the memo then keeps its older
  // pointer.
  if (!shape_memo_ || shape_memo_->rewrite_version != rewrite_version ||
      shape_memo_->system_prompt != system_prompt ||
      (shape_memo_->schemas != schemas && *shape_memo_->schemas != *schemas)) {
    // The shape has to be computed before the next line, which moves system_prompt into the memo.
    PrefixShape shape = CaptureShape(system_prompt, *schemas, rewrite_version);
    shape_memo_ = ShapeMemo{std::move(system_prompt), schemas, rewrite_version, std::move(shape)};
  }
  return shape_memo_->shape;
}

// Sends one request and reads the reply to its end. Errors come back in the result's err field:
// those met before the stream opens carry nothing else, while an error inside the stream comes
// with the text, reasoning and calls gathered so far.
StreamResult Agent::StreamStep(const tool::CallContext& turn, int64_t step,
                                std::vector<provider::ToolSchema> tools) {
  StreamResult r;
  auto fail = [](Error err) {
    StreamResult out;
    out.err = std::move(err);
    return out;
  };
  auto session = GetSession();
  if (!session) return fail(Error::New("agent has no session"));
  // Checked before the request is built, so no model call is made for a session whose audit has
  // already failed.
  if (auto audit = session->AuditError()) {
    return fail(Error::Wrap("session audit unavailable", *audit));
  }
  auto messages = RequestMessages(session->View());
  if (!messages.ok()) return fail(std::move(messages).error());

  provider::Request request;
  request.Messages = std::move(*messages);
  request.Tools = std::move(tools);
  request.Temperature = temperature_;
  request.MaxTokens = 0;
  request.RequireExplicitStreamCompletion = false;
  request.TurnID = turn.turn_id;
  // The retry callback captures its own copy of the sink pointer and so does not depend on this
  // agent object.
  event::SinkPtr sink = sink_;
  request.OnRetry = [sink](const provider::RetryInfo& info) {
    event::Event ev;
    ev.Kind = event::Kind::Retrying;
    ev.RetryAttempt = info.Attempt;
    ev.RetryMax = info.Max;
    // What failed, so a view can tell a service that answers with an error from one out of reach.
    ev.Err = info.Err;
    sink->Emit(ev);
  };
  auto stream = prov_->Stream(turn.ctx, request);
  if (!stream.ok()) return fail(std::move(stream).error());

  // With a hook present, reasoning deltas are held back and the hook's version of the whole text
  // is emitted once at the end. Without one, they are shown as they arrive.
  const bool transform = hooks_ && hooks_->HasPostLLMCall();
  std::string display;
  bool reasoning_finished = false;
  // Runs at most once, on a normal end or an interrupted one. If the hook turns "A" into "B", the
  // view gets "B", and the stored reasoning becomes "B" only when there is no signature. Signed
  // reasoning stays "A", because the signature came with that text.
  auto finish_reasoning = [&] {
    if (reasoning_finished) return;
    reasoning_finished = true;
    display = r.reasoning;
    if (transform && !r.reasoning.empty()) {
      display = hooks_->PostLLMCall(turn.ctx, r.reasoning, step);
      if (!display.empty()) {
        event::Event ev;
        ev.Kind = event::Kind::Reasoning;
        ev.Text = display;
        Emit(ev);
      }
    }
    if (r.signature.empty()) r.reasoning = display;
  };

  // Each delta is handed over whole: the screen's queue keeps it without a copy. One event serves
  // every delta of the reply: a delta sets only its kind and text (the other fields stay empty; a
  // sink that keeps the event moves them out empty), and an event is large enough that building
  // and destroying one a delta costs more than reading the delta.
  event::Event delta;
  auto emitDelta = [&](event::Kind kind, std::string text) {
    delta.Kind = kind;
    delta.Text = std::move(text);
    EmitMoved(std::move(delta));
  };
  while (auto chunk = stream->Recv()) {
    switch (chunk->Type) {
      case provider::ChunkText:
        // The append and the keeper both need the text, so they come before the move that hands it
        // to the event.
        r.text.append(chunk->Text);
        if (keeper_) keeper_->Streamed(chunk->Text);
        emitDelta(event::Kind::Text, std::move(chunk->Text));
        break;
      case provider::ChunkReasoning:
        r.reasoning.append(chunk->Text);
        // A later signature replaces an earlier one. A chunk may bring a signature without text,
        // and then no event is sent.
        if (!chunk->Signature.empty()) r.signature = std::move(chunk->Signature);
        if (!chunk->Text.empty() && !transform) emitDelta(event::Kind::Reasoning, std::move(chunk->Text));
        break;
      case provider::ChunkToolCallStart:
        // Stays true when the stream ends in an error, which tells the caller that a tool call had
        // begun. Only a normal end resets it.
        r.partialToolStarted = true;
        if (chunk->ToolCall) {
          event::Event d;
          d.Kind = event::Kind::ToolDispatch;
          d.Tool.ID = chunk->ToolCall->ID;
          d.Tool.Name = chunk->ToolCall->Name;
          d.Tool.ReadOnly = ToolReadOnly(chunk->ToolCall->Name);
          d.Tool.Partial = true;
          Emit(d);
        }
        break;
      case provider::ChunkToolCall:
        r.partialToolStarted = true;
        if (chunk->ToolCall) r.calls.push_back(std::move(*chunk->ToolCall));
        break;
      case provider::ChunkUsage:
        if (chunk->Usage) {
          // The result and last_usage_ keep the latest usage chunk, while the session counters add
          // up each one. ReportUsage reads its session totals from those counters.
          r.usage = *chunk->Usage;
          last_usage_.store(std::make_shared<const provider::Usage>(*chunk->Usage));
          sess_cache_hit_.fetch_add(chunk->Usage->CacheHitTokens);
          sess_cache_miss_.fetch_add(chunk->Usage->CacheMissTokens);
        }
        break;
      // Does not leave the loop: reading goes on until Recv returns nothing, so a usage chunk that
      // follows is still counted.
      case provider::ChunkDone:
        break;
      case provider::ChunkError: {
        Error err = chunk->Err ? *chunk->Err : Error::New("stream failed");
        // The text shown so far goes back with the error: the turn keeps it as a cut answer.
        r.interrupted = provider::IsStreamInterrupted(err);
        // Other errors skip the hook and leave the reasoning as received. Neither kind of error
        // sends the closing Message event.
        if (r.interrupted) finish_reasoning();
        r.err = std::move(err);
        return r;
      }
    }
  }
  finish_reasoning();
  // A reply made only of tool calls sends no Message. Goal markers are removed from the event's
  // text alone; r.text still holds them for the caller.
  if (!r.text.empty() || !display.empty()) {
    event::Event m;
    m.Kind = event::Kind::Message;
    m.Text = StripGoalMarkers(r.text);
    m.Reasoning = display;
    Emit(m);
  }
  r.partialToolStarted = false;
  return r;
}

Status Agent::ReportUsage(const PrefixShape& current, const std::optional<provider::Usage>& usage) {
  // On the first report the shape is compared with itself. This is a reference to
  // last_prefix_shape_ on later calls, so the comparison must be done before that field is
  // overwritten below.
  const PrefixShape& previous = have_last_prefix_shape_ ? last_prefix_shape_ : current;
  event::CacheDiagnostics diag = CompareShape(previous, current, usage);
  last_prefix_shape_ = current;
  have_last_prefix_shape_ = true;
  // The shape has been remembered by now, so a step without usage still becomes the base of the
  // next comparison.
  if (!usage) return Ok();
  // A total of zero tokens sends no event and writes no audit record, but the finish reason is
  // still checked below.
  if (usage->TotalTokens >= 1) {
    event::Event ev;
    ev.Kind = event::Kind::Usage;
    ev.Usage = *usage;
    ev.Pricing = pricing_;
    ev.UsageSource = usage_source_;
    ev.CacheDiagnostics = diag;
    ev.SessionHit = sess_cache_hit_.load();
    ev.SessionMiss = sess_cache_miss_.load();
    Emit(ev);
    json::Value record = json::Value::object();
    record["source"] = usage_source_;
    record["usage"] = UsageRecord(*usage);
    record["cache"] = CacheRecord(diag);
    auto session = GetSession();
    // The usage event is already out at this point. If the audit append fails, the finish-reason
    // warning is not shown.
    if (auto st = session->AppendAudit("usage/reported", record); !st.ok()) {
      return Error::Wrap("append usage audit", std::move(st).error());
    }
  }
  if (auto warning = FinishReasonWarning(usage->FinishReason); !warning.empty()) {
    Notice(std::string(warning), event::Level::Warn);
  }
  return Ok();
}

}  // namespace vusk::agent
