// Conversation records shared by the model clients, the agent loop and the session store: the
// message (also the line format of session files), tool calls and schemas, the request, the
// streamed chunk and token usage. Everything here is plain data; the JSON form of Message is
// the exact byte layout of session files, so field order and the omit-when-empty rules matter.
//
//   json::Value line = provider::MessageToJSON(msg);          // keys in record order
//   auto back = VUSK_TRY(provider::MessageFromJSON(line));     // unknown keys ignored
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::provider {

// "system", "user", "assistant" or "tool".
using Role = std::string;

inline constexpr const char* kRoleSystem = "system";
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleTool = "tool";

// One tool call of an assistant message. Providers fill only ID, Name and Arguments; the rest is
// recorded by the agent after the tool ran and is never sent to a model.
struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text exactly as the model produced it
  std::string Path;
  std::vector<std::string> Artifacts;
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// A durable reference to a stored image; the agent turns it into a data URL before a request.
struct ImageAttachmentRef {
  std::string AttachmentID;
  std::string MediaType;
  int64_t Bytes = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Name;

  friend bool operator==(const ImageAttachmentRef&, const ImageAttachmentRef&) = default;
};

struct Message {
  provider::Role Role;
  std::string Content;
  std::vector<std::string> Images;  // data URLs: "data:<type>;base64,<payload>"
  std::vector<ImageAttachmentRef> ImageAttachments;
  std::string ReasoningContent;
  std::string ReasoningSignature;
  std::vector<provider::ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;

  friend bool operator==(const Message&, const Message&) = default;
};

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON Schema bytes, kept verbatim

  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

// Token counts of one response.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string FinishReason;  // "stop", "tool_calls", "length", or as the provider sent it

  friend bool operator==(const Usage&, const Usage&) = default;
};

enum ChunkType : int {
  ChunkText = 0,
  ChunkReasoning = 1,
  ChunkToolCallStart = 2,
  ChunkToolCall = 3,
  ChunkUsage = 4,
  ChunkDone = 5,
  ChunkError = 6,
};

// One item of a provider stream. Each kind fills only its own fields: Text (text/reasoning),
// Signature (reasoning signature alone), ToolCall (start: ID and Name only; call: complete),
// Usage, Err.
struct Chunk {
  ChunkType Type = ChunkText;
  std::string Text;
  std::string Signature;
  std::optional<provider::ToolCall> ToolCall;
  std::optional<provider::Usage> Usage;
  std::optional<Error> Err;
};

// JSON form of the records, keys in record order, empty fields left out.
json::Value ToolCallToJSON(const ToolCall& call);
json::Value ImageAttachmentRefToJSON(const ImageAttachmentRef& ref);
json::Value MessageToJSON(const Message& message);
json::Value ToolSchemaToJSON(const ToolSchema& schema);

// Decoding accepts what the encoder writes, ignores keys it does not know, takes null as the
// empty value and refuses values of the wrong JSON type.
Result<ToolCall> ToolCallFromJSON(const json::Value& value);
Result<ImageAttachmentRef> ImageAttachmentRefFromJSON(const json::Value& value);
Result<Message> MessageFromJSON(const json::Value& value);
Result<ToolSchema> ToolSchemaFromJSON(const json::Value& value);

// One session-file line: the compact encoder form of the message, without a line feed.
std::string EncodeMessage(const Message& message);
// The same bytes appended to `out`.
void AppendEncodedMessage(std::string& out, const Message& message);
// Parses one JSON object holding a message (duplicate keys: the last wins). `as_written`, when
// given, tells whether `text` is exactly EncodeMessage's bytes for the message.
Result<Message> DecodeMessage(std::string_view text, bool* as_written = nullptr);

// Called before each retry wait: Attempt 1 is the first retry, Max the retry limit.
struct RetryInfo {
  int Attempt = 0;
  int Max = 0;
  std::chrono::milliseconds Delay{0};
  std::optional<Error> Err;
};
using RetryNotify = std::function<void(const RetryInfo&)>;

// The messages of a request, read like a constant vector and shared, never copied: a request
// built from a long conversation carries the session's own list.
class MessageList {
 public:
  MessageList() = default;
  MessageList(std::vector<Message> messages)  // NOLINT: a list is a request's messages
      : list_(std::make_shared<const std::vector<Message>>(std::move(messages))) {}
  MessageList(std::initializer_list<Message> messages) : MessageList(std::vector<Message>(messages)) {}
  explicit MessageList(std::shared_ptr<const std::vector<Message>> shared) : list_(std::move(shared)) {}

  const std::vector<Message>& Get() const { return list_ ? *list_ : Empty(); }
  operator const std::vector<Message>&() const { return Get(); }  // NOLINT: reads as the vector
  // The shared list itself (null when empty), for a reader that outlives the request.
  std::shared_ptr<const std::vector<Message>> Share() const { return list_; }
  size_t size() const { return Get().size(); }
  bool empty() const { return Get().empty(); }
  auto begin() const { return Get().begin(); }
  auto end() const { return Get().end(); }
  const Message& operator[](size_t i) const { return Get()[i]; }
  const Message& front() const { return Get().front(); }
  const Message& back() const { return Get().back(); }
  friend bool operator==(const MessageList& a, const MessageList& b) { return a.Get() == b.Get(); }
  friend bool operator==(const MessageList& a, const std::vector<Message>& b) { return a.Get() == b; }

 private:
  static const std::vector<Message>& Empty() {
    static const std::vector<Message> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<Message>> list_;
};

// One model call.
struct Request {
  MessageList Messages;
  std::vector<ToolSchema> Tools;  // offered in the order given
  double Temperature = 0;         // 0: provider default, not sent
  int MaxTokens = 0;              // 0: the client's default
  // Only an explicit completion signal from the provider ends the stream successfully.
  bool RequireExplicitStreamCompletion = false;
  // The per-turn identifier the controller attaches (sent as a header by the OpenAI client);
  // empty: none.
  std::string TurnID;
  // Told before every retry wait; may be empty.
  RetryNotify OnRetry;
};

}  // namespace vusk::provider
