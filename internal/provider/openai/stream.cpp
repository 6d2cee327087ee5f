/*
 * Turns the body of a streamed chat answer into chunks for the caller's sink. Step reads lines,
 * and each "data:" payload goes to HandleEvent, which tries the plain text reading first and
 * parses the full document when that declines. Content passes through the think splitter, which
 * may hold some back, while tool call fragments gather in calls_ until the end. However the
 * reading stops, by [DONE], end of body, time-out or read error, Finish judges from the recorded
 * state whether the answer is complete, then sends what was held back.
 */
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/format.h"
#include "internal/provider/call_ids.h"
#include "internal/provider/event_fields.h"
#include "internal/provider/line_reader.h"
#include "internal/provider/openai/internal.h"
#include "internal/provider/openai/text_delta.h"
#include "internal/provider/openai/think.h"

namespace vusk::openai::detail {
namespace {

namespace event = provider::event;

using nlohmann::json;
using provider::Chunk;

using event::Int;
using event::UsageCount;
using event::Object;
using event::Text;

// Brings two layouts of cache counts to one. With prompt_tokens 100, cached_tokens 30 under
// prompt_tokens_details and no miss count, the result is hit 30 and miss 70.
provider::Usage NormaliseUsage(const json& u, const std::string& finish) {
  provider::Usage out;
  out.PromptTokens = UsageCount(u, "prompt_tokens");
  out.CompletionTokens = UsageCount(u, "completion_tokens");
  out.TotalTokens = UsageCount(u, "total_tokens");
  int64_t hit = UsageCount(u, "prompt_cache_hit_tokens");
  if (hit == 0) {
    if (const json* d = Object(u, "prompt_tokens_details")) hit = UsageCount(*d, "cached_tokens");
  }
  int64_t miss = UsageCount(u, "prompt_cache_miss_tokens");
  // With no hit reported the miss stays 0, so a reply without cache counts is not shown as a full
  // miss. A hit equal to the prompt also leaves 0.
  if (miss == 0 && hit > 0 && hit < out.PromptTokens) miss = out.PromptTokens - hit;
  out.CacheHitTokens = hit;
  out.CacheMissTokens = miss;
  if (const json* d = Object(u, "completion_tokens_details")) {
    out.ReasoningTokens = UsageCount(*d, "reasoning_tokens");
  }
  out.FinishReason = finish;
  return out;
}

// One tool call put together from fragments that share an index: arguments are appended, while a
// later non-empty name replaces the earlier one.
struct CallBuilder {
  provider::ToolCall call;
  std::string given_id;  // as the model sent it; call.ID is unique in the answer
  bool announced = false;
};

class Reader final : public ResponseReader {
 public:
  Reader(const Settings& s, Context ctx, std::unique_ptr<netclient::HttpResponse> body, bool require_explicit)
      : s_(s),
        ctx_(std::move(ctx)),
        lines_(std::move(body), s_.idle_timeout.count() < 1 ? kDefaultStreamIdleTimeout : s_.idle_timeout),
        require_explicit_(require_explicit),
        empty_lines_(lines_.Idle()) {}

  // True means call again, false means the reply ended complete, and an error means it failed or
  // was cut short. The sink is used through a pointer, so it must stay alive for the whole call.
  Result<bool> Step(provider::ChunkSink& sink) override {
    sink_ = &sink;
    // The lines one read brought go in one step: an event's lines mostly come together.
    Result<bool> more = ReadLine();
    while (more.ok() && *more && lines_.Buffered()) more = ReadLine();
    if (!more.ok() || !*more) lines_.Close();
    return more;
  }

  bool Emitted() const override { return emitted_; }

 private:
  // Both marks are set before the sink answers, so a refused chunk still counts as emitted.
  bool Send(Chunk c) {
    emitted_ = true;
    progress_++;
    return sink_->Send(std::move(c));
  }

  // One line of the body, waiting at most the idle time-out for it; false once the reply ended.
  Result<bool> ReadLine() {
    auto next = lines_.Next();
    if (!next.ok()) {
      // A time-out or read error is recorded instead of returned, because Finish drops it when a
      // finish reason has already arrived.
      if (next.error().Has(netclient::kReadDeadlineCode)) {
        stalled_ = true;
      } else {
        read_error_ = next.error();
      }
      return End();
    }
    if (!next->has_value()) return End();
    // Comparing the counter before and after shows whether this line carried anything. Blank
    // lines, lines without "data:" and events with an empty delta leave it unchanged and count
    // towards the empty-lines stall.
    const uint64_t before = progress_;
    std::string_view line = provider::TrimSpace(**next);
    if (line.substr(0, 5) == "data:") {
      std::string_view payload = provider::TrimSpace(line.substr(5));
      if (payload == "[DONE]") {
        done_marker_ = true;
        return End();
      }
      VUSK_TRY(HandleEvent(payload));
      if (ctx_.Done()) return End();
    }
    if (progress_ != before) {
      empty_lines_.Progress();
    } else if (empty_lines_.Stalled()) {
      stalled_ = true;
      empty_only_ = true;
      return End();
    }
    return true;
  }

  // The reply is over: false when it is complete.
  Result<bool> End() {
    VUSK_TRY(Finish());
    return false;
  }

  // The end of the body: the trailing usage, the flushed text and the tool calls, or the reason
  // the reply is incomplete.
  Status Finish() {
    // Cancellation is checked first, so a cancelled request reports that and not the stall or read
    // error it may have caused.
    if (auto err = ctx_.Err()) return *err;
    // After the finish reason only the usage and [DONE] may follow: a connection that then goes
    // quiet or drops still carried the whole answer, tool calls included.
    if (!finish_.empty()) {
      stalled_ = false;
      read_error_.reset();
    }
    if (stalled_ && empty_only_) {
      return Error::New(fmt::format("{}: stream stalled — only empty events for {}, no answer arrived", s_.name,
                                    provider::FormatDuration(empty_lines_.Limit())));
    }
    if (stalled_) {
      return Error::New(fmt::format("{}: stream stalled — no data for {}, connection likely dropped", s_.name,
                                    provider::FormatDuration(lines_.Idle())));
    }
    if (read_error_) return Error::Wrap(fmt::format("{}: read stream", s_.name), *read_error_);
    // [DONE] without a finish reason completes the reply only when require_explicit_ is false;
    // otherwise the finish reason itself must have arrived.
    bool complete = !finish_.empty() || (!require_explicit_ && done_marker_);
    if (!complete) {
      return Error::Wrap(fmt::format("{}: stream ended before completion", s_.name), netclient::UnexpectedEOF());
    }
    // This pass over the calls comes before any sending below, so a nameless call fails the reply
    // before any finished call is handed over.
    for (const auto& [index, b] : calls_) {
      // Every call is announced before it is handed over; one that never got a name cannot be.
      if (!b.announced) {
        return Error::New(fmt::format("{}: stream error: tool call {} came without a name", s_.name,
                                      b.call.ID.empty() ? fmt::format("at index {}", index) : Quote(b.call.ID)));
      }
    }
    // In this mode one usage chunk goes out at the end, with zero-initialised or default counts if
    // none arrived. The reason is set again here because the usage event may have come before it.
    if (require_explicit_) {
      provider::Usage u = kept_usage_.value_or(provider::Usage{});
      u.FinishReason = finish_;
      Chunk c{.Type = provider::ChunkUsage};
      c.Usage = std::move(u);
      if (!Send(std::move(c))) return Gone();
    }
    // Held text goes out ahead of the tool calls. An answer that ended on "<thi" still gets those
    // four characters as text.
    auto [reasoning, text] = splitter_.Flush();
    if (!reasoning.empty() && !Send({.Type = provider::ChunkReasoning, .Text = std::move(reasoning)})) return Gone();
    if (!text.empty() && !Send({.Type = provider::ChunkText, .Text = std::move(text)})) return Gone();
    for (auto& [index, b] : calls_) {
      // A call that never received an identifier gets one made from its index: index 2 claims
      // "call_2".
      if (b.call.ID.empty()) b.call.ID = ids_.Claim(fmt::format("call_{}", index));
      Chunk c{.Type = provider::ChunkToolCall};
      // The call is moved out of calls_, so Finish can deliver the calls once only.
      c.ToolCall = std::move(b.call);
      if (!Send(std::move(c))) return Gone();
    }
    return Ok();
  }

  // The error for a sink that refused a chunk: the context's own error if it has one, otherwise a
  // cancellation error with the same meaning for the caller.
  Error Gone() {
    if (auto err = ctx_.Err()) return *err;
    return Error::New("context canceled", std::string(kCanceledCode));
  }

  // The order inside matters: an error object ends the reply at once, the finish reason is stored
  // before the usage that is stamped with it, and the usage goes out before the text of the same
  // event.
  Status HandleEvent(std::string_view payload) {
    if (auto plain = ReadTextDelta(payload)) return HandleTextDelta(*plain);
    try {
      json ev = event::Parse(payload);
      // Thrown as a json exception so that the catch below reports a wrong shape just as it
      // reports a syntax error.
      if (!ev.is_object()) throw json::type_error::create(302, "stream event must be an object", nullptr);
      if (const json* err = Object(ev, "error")) {
        return Error::New(fmt::format("{}: {}", s_.name, Text(*err, "message")));
      }
      const json* choice = nullptr;
      if (auto it = ev.find("choices"); it != ev.end() && !it->is_null()) {
        if (!it->is_array()) throw json::type_error::create(302, "choices must be an array", nullptr);
        // Only the first choice is read. An empty array, as in an event that carries just usage,
        // leaves choice null and the usage is still handled.
        if (!it->empty()) choice = &(*it)[0];
      }
      if (choice != nullptr) {
        std::string finish(provider::TrimSpace(Text(*choice, "finish_reason")));
        if (!finish.empty()) {
          finish_ = finish;
          // A finish reason sends no chunk, so it has to count as progress by itself.
          progress_++;
        }
      }
      if (const json* usage = Object(ev, "usage")) {
        provider::Usage u = NormaliseUsage(*usage, finish_);
        // Set by hand because usage kept for Finish does not pass through Send yet. A later usage
        // event replaces the kept one.
        emitted_ = true;
        if (require_explicit_) {
          kept_usage_ = std::move(u);
        } else {
          Chunk c{.Type = provider::ChunkUsage};
          c.Usage = std::move(u);
          if (!Send(std::move(c))) return Gone();
        }
      }
      if (choice != nullptr) {
        if (const json* delta = Object(*choice, "delta")) VUSK_TRY(HandleDelta(*delta));
      }
      return Ok();
    } catch (const json::exception& e) {
      return Error::New(fmt::format("{}: decode stream: {}", s_.name, e.what()));
    }
  }

  // A plain text event, as the parsed reading below takes it.
  Status HandleTextDelta(TextDelta& event) {
    if (event.has_choice) {
      std::string finish(provider::TrimSpace(event.finish_reason));
      if (!finish.empty()) {
        finish_ = finish;
        progress_++;
      }
    }
    if (event.has_delta) return EmitDeltaText(std::move(event.reasoning), std::move(event.content));
    return Ok();
  }

  // One piece can yield both kinds: inside a think block, "x</think>y" sends "x" as reasoning and
  // then "y" as text. Once the splitter is passing, content is moved straight into its chunk.
  Status EmitDeltaText(std::string reasoning, std::string content) {
    if (!reasoning.empty() && !Send({.Type = provider::ChunkReasoning, .Text = std::move(reasoning)})) return Gone();
    if (!content.empty() && splitter_.Passing()) {
      if (!Send({.Type = provider::ChunkText, .Text = std::move(content)})) return Gone();
    } else if (!content.empty()) {
      auto [think, text] = splitter_.Push(content);
      if (!think.empty() && !Send({.Type = provider::ChunkReasoning, .Text = std::move(think)})) return Gone();
      if (!text.empty() && !Send({.Type = provider::ChunkText, .Text = std::move(text)})) return Gone();
    }
    return Ok();
  }

  // Fragments are joined by index: arguments "{\"p" followed by "\":1}" at the same index become
  // {"p":1}. Text in the delta is sent before its tool calls are looked at.
  Status HandleDelta(const json& delta) {
    VUSK_TRY(EmitDeltaText(Text(delta, "reasoning_content"), Text(delta, "content")));
    auto it = delta.find("tool_calls");
    if (it == delta.end() || it->is_null()) return Ok();
    if (!it->is_array()) throw json::type_error::create(302, "tool_calls must be an array", nullptr);
    for (const auto& tc : *it) {
      int64_t index = Int(tc, "index");
      CallBuilder& b = calls_[index];
      // A new identifier replaces the call's; one that repeats the call's own is no new one.
      std::string id = Text(tc, "id");
      // The comparison is with given_id, not call.ID, since the claimed identifier may differ from
      // the one the model sent.
      if (!id.empty() && id != b.given_id) {
        b.given_id = id;
        b.call.ID = ids_.Claim(std::move(id));
      }
      if (const json* fn = Object(tc, "function")) {
        std::string name = Text(*fn, "name");
        if (!name.empty()) b.call.Name = std::move(name);
        std::string arguments = Text(*fn, "arguments");
        // The sum runs over all calls and is checked before appending, so many small calls cannot
        // together pass the limit.
        argument_bytes_ += arguments.size();
        if (argument_bytes_ > event::kMaxToolArguments) {
          return Error::New(fmt::format("{}: stream error: tool call arguments exceed {} bytes", s_.name,
                                        event::kMaxToolArguments));
        }
        b.call.Arguments += arguments;
        // Argument text is stored, not sent, so without this a long run of argument fragments
        // would look like empty events and stall the reply.
        if (!arguments.empty()) progress_++;
      }
      // The start chunk goes out once, as soon as a name is known, with ID and name; the arguments
      // follow in the ChunkToolCall that Finish sends.
      if (!b.announced && !b.call.Name.empty()) {
        b.announced = true;
        Chunk c{.Type = provider::ChunkToolCallStart};
        c.ToolCall = provider::ToolCall{.ID = b.call.ID, .Name = b.call.Name};
        if (!Send(std::move(c))) return Gone();
      }
    }
    return Ok();
  }

  // Held by reference: the settings must outlive the reader.
  const Settings& s_;
  const Context ctx_;
  provider::ResponseLines lines_;
  const bool require_explicit_;
  provider::ChunkSink* sink_ = nullptr;
  bool emitted_ = false;
  bool stalled_ = false;
  bool empty_only_ = false;  // stalled on lines that carried nothing
  // Must stay declared after lines_, because members are initialised in declaration order and this
  // one takes lines_.Idle().
  provider::EmptyLinesWatch empty_lines_;
  uint64_t progress_ = 0;  // lines that carried part of the answer
  provider::CallIDs ids_;
  bool done_marker_ = false;
  std::optional<Error> read_error_;
  std::string finish_;
  std::optional<provider::Usage> kept_usage_;
  std::map<int64_t, CallBuilder> calls_;  // by index: delivered in ascending order
  size_t argument_bytes_ = 0;             // of all calls
  ThinkSplitter splitter_;
};

}  // namespace

std::unique_ptr<ResponseReader> NewResponseReader(const Settings& s, Context ctx,
                                                  std::unique_ptr<netclient::HttpResponse> body,
                                                  bool require_explicit) {
  return std::make_unique<Reader>(s, std::move(ctx), std::move(body), require_explicit);
}

}  // namespace vusk::openai::detail
