/*
 * Turns the lines of an event-stream response into chunks for a sink. Step reads lines, ReadLine
 * picks out the data payloads, HandleEvent decodes them, Dispatch updates the state and sends
 * chunks, and Finish judges at the end whether the reply is complete. Tool calls are gathered per
 * content block and handed over whole; token counts wait for the closing usage chunk. Errors
 * travel back up to Step, which closes the response.
 */
#include <fmt/format.h>

#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/provider/call_ids.h"
#include "internal/provider/anthropic/internal.h"
#include "internal/provider/anthropic/text_delta.h"
#include "internal/provider/errors.h"
#include "internal/provider/event_fields.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/retry.h"

namespace vusk::anthropic::detail {
namespace {

namespace event = provider::event;

using nlohmann::json;
using provider::Chunk;

using event::Int;
using event::UsageCount;
using event::Object;
using event::Text;

// Reasons not listed here pass through unchanged, and an empty one stays empty.
std::string MapStopReason(const std::string& reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return reason;
}

// Serves one response and keeps its state between steps. Once Step has returned false or an error
// the response is closed, so it must not be called again. The settings are held by reference and
// must outlive the reader.
class Reader final : public ResponseReader {
 public:
  // An idle time-out below one millisecond is replaced by the default. The watch for empty lines
  // takes its limit from lines_, so lines_ must stay declared before empty_lines_.
  Reader(const Settings& s, Context ctx, std::unique_ptr<netclient::HttpResponse> body, bool require_explicit)
      : s_(s),
        ctx_(std::move(ctx)),
        lines_(std::move(body), s_.idle_timeout.count() < 1 ? kDefaultStreamIdleTimeout : s_.idle_timeout),
        require_explicit_(require_explicit),
        empty_lines_(lines_.Idle()) {}

  Result<bool> Step(provider::ChunkSink& sink) override {
    // The sink belongs to this call only; Send reaches it through the member, so it is set anew on
    // every step.
    sink_ = &sink;
    // The lines one read brought go in one step: an event's lines mostly come together.
    Result<bool> more = ReadLine();
    while (more.ok() && *more && lines_.Buffered()) more = ReadLine();
    // After message_stop the server may still hold the body open, so the connection is let go here
    // and not at the end of the body.
    if (!more.ok() || !*more) lines_.Close();
    return more;
  }

 private:
  // Every chunk goes through here, which keeps emitted_ and progress_ right. When the sink refuses
  // a chunk, the context's own error is returned, or a cancellation error if the context has none.
  Status Send(Chunk c) {
    emitted_ = true;
    progress_++;
    if (sink_->Send(std::move(c))) return Ok();
    if (auto err = ctx_.Err()) return *err;
    return Error::New("context canceled", std::string(kCanceledCode));
  }

  // One line of the body, waiting at most the idle time-out for it; false once the reply ended.
  Result<bool> ReadLine() {
    auto next = lines_.Next();
    if (!next.ok()) {
      if (next.error().Has(netclient::kReadDeadlineCode)) {
        return Error::New(fmt::format("{}: stream stalled — no data for {}, connection likely dropped", s_.name,
                                      provider::FormatDuration(lines_.Idle())));
      }
      Error err = Error::Wrap(fmt::format("{}: read stream", s_.name), next.error());
      // A connection lost after part of the answer arrived: the agent keeps that part.
      if (emitted_ && provider::IsConnReset(next.error())) return provider::MakeStreamInterrupted(err);
      return err;
    }
    // The body ended without a message_stop, so stopped_ is still false and Finish reports the
    // reply as incomplete.
    if (!next->has_value()) return End();
    const uint64_t before = progress_;
    std::string_view line = provider::TrimSpace(**next);
    // Other lines, such as "event:", comments and blank ones, are skipped. Trimming after the five
    // characters accepts "data:{" as well as "data: {". Each data line is taken as a complete
    // event.
    if (line.substr(0, 5) == "data:") {
      std::string_view payload = provider::TrimSpace(line.substr(5));
      if (!payload.empty()) VUSK_TRY(HandleEvent(payload));
      // The answer is complete: a gateway that keeps the body open must not turn it into a stall.
      if (stopped_) return End();
    }
    // Pings keep the read time-out from firing although no answer comes, so lines without progress
    // are timed separately. One line with progress resets that watch.
    if (progress_ != before) {
      empty_lines_.Progress();
    } else if (empty_lines_.Stalled()) {
      return Error::New(fmt::format("{}: stream stalled — only empty events for {}, no answer arrived", s_.name,
                                    provider::FormatDuration(empty_lines_.Limit())));
    }
    return true;
  }

  // The reply is over: false when it is complete.
  Result<bool> End() {
    VUSK_TRY(Finish());
    return false;
  }

  // The end of the reply: its usage, or the reason it is incomplete.
  Status Finish() {
    // Checked first, so that an open call is reported as an interruption even when explicit
    // completion is required. The error names the open call with the lowest block index.
    if (!calls_.empty()) {
      // Announced tool calls that never finished: never a success that silently lost them.
      Error cause = stopped_ ? Error::New(fmt::format("{}: message stopped with tool call {} still open", s_.name,
                                                      Quote(calls_.begin()->second.ID)))
                             : Error::Wrap(fmt::format("{}: stream ended before completion", s_.name),
                                           netclient::UnexpectedEOF());
      return provider::MakeStreamInterrupted(cause);
    }
    // In this mode message_stop alone is not enough: a missing or blank stop reason also fails the
    // reply.
    if (require_explicit_ && (!stopped_ || provider::TrimSpace(stop_reason_).empty())) {
      return Error::New(fmt::format("{}: stream ended before explicit completion", s_.name));
    }
    if (!stopped_) {
      // The connection ended mid-answer: report it, never a success with tool calls lost.
      return provider::MakeStreamInterrupted(Error::Wrap(
          fmt::format("{}: stream ended before completion", s_.name), netclient::UnexpectedEOF()));
    }
    // With explicit completion the chunk is sent even if no usage event came, with zero counts,
    // because it also carries the finish reason.
    if (usage_seen_ || require_explicit_) {
      provider::Usage u;
      // The API's input count leaves out cached tokens. Input 10, cache creation 5, cache read 100
      // and output 4 give prompt 115, total 119, 100 hits and 15 misses.
      u.PromptTokens = input_ + cache_creation_ + cache_read_;
      u.CompletionTokens = output_;
      u.TotalTokens = u.PromptTokens + u.CompletionTokens;
      u.CacheHitTokens = cache_read_;
      u.CacheMissTokens = input_ + cache_creation_;
      u.FinishReason = MapStopReason(stop_reason_);
      Chunk c{.Type = provider::ChunkUsage};
      c.Usage = std::move(u);
      VUSK_TRY(Send(std::move(c)));
    }
    return Ok();
  }

  // Tries the quick reading of text deltas first; no value means the event needs the full parse,
  // not that it is wrong. An empty text sends no chunk and so counts as no progress.
  Status HandleEvent(std::string_view payload) {
    if (std::optional<std::string> text = ReadTextDelta(payload)) {
      if (!text->empty()) VUSK_TRY(Send({.Type = provider::ChunkText, .Text = std::move(*text)}));
      return Ok();
    }
    json ev;
    std::string type;
    try {
      ev = event::Parse(payload);
      // Thrown, not returned, so that valid JSON of another kind gets the same "decode stream"
      // error as malformed JSON.
      if (!ev.is_object()) throw json::type_error::create(302, "stream event must be an object", nullptr);
      type = Text(ev, "type");
      // Called inside the try block so that a JSON exception raised while fields are read also
      // becomes an error result.
      return Dispatch(ev, type);
    } catch (const json::exception& e) {
      return Error::New(fmt::format("{}: decode stream: {}", s_.name, e.what()));
    }
  }

  // Event types not named here, "ping" among them, fall through without effect and without
  // progress.
  Status Dispatch(const json& ev, const std::string& type) {
    int64_t index = Int(ev, "index");
    if (type == "message_start") {
      if (const json* msg = Object(ev, "message")) {
        if (const json* u = Object(*msg, "usage")) {
          input_ = UsageCount(*u, "input_tokens");
          cache_creation_ = UsageCount(*u, "cache_creation_input_tokens");
          cache_read_ = UsageCount(*u, "cache_read_input_tokens");
          usage_seen_ = true;
        }
      }
    } else if (type == "content_block_start") {
      if (const json* block = Object(ev, "content_block"); block != nullptr && Text(*block, "type") == "tool_use") {
        // The ID is claimed once, and both the start chunk and the finished call carry it, so a
        // consumer can match the two.
        provider::ToolCall call{.ID = ids_.Claim(Text(*block, "id")), .Name = Text(*block, "name")};
        // A second start under an open index would drop the announced call without a word.
        if (auto open = calls_.find(index); open != calls_.end()) {
          return Error::New(fmt::format("{}: stream error: tool call {} started again before it ended", s_.name,
                                        Quote(open->second.ID)));
        }
        calls_[index] = call;
        Chunk c{.Type = provider::ChunkToolCallStart};
        c.ToolCall = provider::ToolCall{.ID = call.ID, .Name = call.Name};
        VUSK_TRY(Send(std::move(c)));
      }
    } else if (type == "content_block_delta") {
      const json* delta = Object(ev, "delta");
      if (delta == nullptr) return Ok();
      std::string dt = Text(*delta, "type");
      // Still needed for the text deltas that the quick reading declined.
      if (dt == "text_delta") {
        std::string text = Text(*delta, "text");
        if (!text.empty()) VUSK_TRY(Send({.Type = provider::ChunkText, .Text = std::move(text)}));
      } else if (dt == "thinking_delta") {
        std::string text = Text(*delta, "thinking");
        if (!text.empty()) VUSK_TRY(Send({.Type = provider::ChunkReasoning, .Text = std::move(text)}));
      } else if (dt == "signature_delta") {
        std::string sig = Text(*delta, "signature");
        // A signature travels as a reasoning chunk without text.
        if (!sig.empty()) VUSK_TRY(Send({.Type = provider::ChunkReasoning, .Signature = std::move(sig)}));
      } else if (dt == "input_json_delta") {
        if (auto it = calls_.find(index); it != calls_.end()) {
          std::string part = Text(*delta, "partial_json");
          // The sum runs over all calls of the reply, so several calls share one limit. It is
          // checked before the piece is appended, which bounds the memory held.
          argument_bytes_ += part.size();
          if (argument_bytes_ > event::kMaxToolArguments) {
            return Error::New(fmt::format("{}: stream error: tool call arguments exceed {} bytes", s_.name,
                                          event::kMaxToolArguments));
          }
          it->second.Arguments += part;
          // Nothing is sent for a piece of arguments, so progress is counted by hand; otherwise a
          // long tool call would look like a stall.
          if (!part.empty()) progress_++;
        }
      }
    } else if (type == "content_block_stop") {
      // Text and thinking blocks have no entry, so their stop does nothing. The call is moved out
      // before its entry is erased, and what remains in calls_ is exactly what Finish treats as
      // unfinished.
      if (auto it = calls_.find(index); it != calls_.end()) {
        Chunk c{.Type = provider::ChunkToolCall};
        c.ToolCall = std::move(it->second);
        calls_.erase(it);
        VUSK_TRY(Send(std::move(c)));
      }
    } else if (type == "message_delta") {
      if (const json* delta = Object(ev, "delta")) {
        std::string reason = Text(*delta, "stop_reason");
        // An event without a reason leaves an earlier one in place.
        if (!reason.empty()) stop_reason_ = reason;
      }
      if (const json* u = Object(ev, "usage")) {
        // Overwritten, not added up: the API reports a running total.
        output_ = UsageCount(*u, "output_tokens");
        usage_seen_ = true;
      }
    } else if (type == "message_stop") {
      // Only sets the flag; ReadLine sees it after this event and ends the reply.
      stopped_ = true;
    } else if (type == "error") {
      std::string message;
      if (const json* err = Object(ev, "error")) message = Text(*err, "message");
      if (message.empty()) message = "stream error";
      return Error::New(fmt::format("{}: {}", s_.name, message));
    }
    return Ok();
  }

  const Settings& s_;
  const Context ctx_;
  provider::ResponseLines lines_;
  const bool require_explicit_;
  provider::ChunkSink* sink_ = nullptr;
  // Set by the first chunk and never cleared. It decides whether a connection reset counts as an
  // interrupted answer or a plain read error.
  bool emitted_ = false;
  bool stopped_ = false;
  bool usage_seen_ = false;
  std::string stop_reason_;
  int64_t input_ = 0, cache_creation_ = 0, cache_read_ = 0, output_ = 0;
  std::map<int64_t, provider::ToolCall> calls_;  // open tool calls by content block index
  size_t argument_bytes_ = 0;                      // of all calls
  provider::EmptyLinesWatch empty_lines_;
  uint64_t progress_ = 0;  // lines that carried part of the answer
  provider::CallIDs ids_;
};

}  // namespace

std::unique_ptr<ResponseReader> NewResponseReader(const Settings& s, Context ctx,
                                                  std::unique_ptr<netclient::HttpResponse> body,
                                                  bool require_explicit) {
  return std::make_unique<Reader>(s, std::move(ctx), std::move(body), require_explicit);
}

}  // namespace vusk::anthropic::detail
