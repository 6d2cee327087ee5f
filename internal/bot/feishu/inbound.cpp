// What arrives from the platform: message events and card actions turned into inbound messages,
// with the de-duplication set that both start modes share.
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter.h"
#include "internal/bot/session_key.h"

namespace vusk::bot::feishu {
namespace {

constexpr std::string_view kLog = "feishu";

// Returns a reference, so a missing key needs an object that outlives the call: the static null.
// As null is not an object, lookups can be chained, and a gap anywhere in the path ends in null.
const Json& Member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A missing member and one that is not a string both read as empty, so callers need only test for
// empty.
std::string Str(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string Maybe(std::string_view s, bool trimmed) { return std::string(trimmed ? TrimSpace(s) : s); }

}  // namespace

bool Inbound::markSeen(const std::string& event_id) { return seen_.Mark(event_id); }

void Inbound::forget(const std::string& event_id) { seen_.Forget(event_id); }

// The platform sends the message record nested under "message"; a flat record is read too.
std::optional<InboundMessage> Inbound::message(const Json& event, bool trimmed) {
  // From here m is the record that holds the message fields, while the sender is still read from
  // event itself.
  const Json& nested = Member(event, "message");
  const Json& m = nested.is_object() ? nested : event;
  const std::string message_id = Maybe(Str(m, "message_id"), trimmed);
  const std::string chat_type = Maybe(Str(m, "chat_type"), trimmed);
  std::string msg_type = Maybe(Str(m, "message_type"), trimmed);
  // The type may stand under either name; msg_type is read only when message_type is missing or
  // empty.
  if (msg_type.empty()) msg_type = Maybe(Str(m, "msg_type"), trimmed);
  if (msg_type != "text") {
    log::Info(kLog, "feishu message ignored", {{"platform", "feishu"}, {"reason", "non_text"}, {"msg_type", msg_type},
                                               {"chat_type", chat_type}, {"message", hashID(message_id)}});
    return std::nullopt;
  }
  // The content is JSON inside a JSON string, so it needs a parse of its own; an empty string has
  // to pass that parse too.
  Result<Json> content = json::ParsePeer(Maybe(Str(m, "content"), trimmed), kMaxWebhookBody);
  // A content object without "text" is let through and gives a message with empty text; only a
  // "text" of another type is refused.
  if (!content.ok() || !content->is_object() || (content->contains("text") && !(*content)["text"].is_string())) {
    log::Warn(kLog, "feishu message ignored", {{"platform", "feishu"}, {"reason", "bad_content"}, {"message", hashID(message_id)},
                                               {"err", content.ok() ? "content is not a text object" : content.error().Text()}});
    return std::nullopt;
  }
  const std::string chat_id = Maybe(Str(m, "chat_id"), trimmed);
  const bool group = chat_type == "group" || chat_type == "topic_group";
  const Json& mentions = Member(m, "mentions");
  // The check asks only that someone is mentioned, not who. Direct chats skip it, as do groups
  // when requireMention_ is off.
  if (group && requireMention_ && (!mentions.is_array() || mentions.empty())) {
    log::Info(kLog, "feishu message ignored", {{"platform", "feishu"}, {"reason", "missing_mention"}, {"chat", hashID(chat_id)},
                                               {"message", hashID(message_id)}});
    return std::nullopt;
  }
  const Json& sender = Member(Member(event, "sender"), "sender_id");
  std::string user;
  if (trimmed) {
    // The first id that is not blank wins: with an empty open_id and a union_id of "u1", the user
    // is "u1". The untrimmed path reads the open_id alone.
    for (const char* key : {"open_id", "union_id", "user_id"}) {
      if (user = std::string(TrimSpace(Str(sender, key))); !user.empty()) break;
    }
  } else {
    user = Str(sender, "open_id");
  }
  InboundMessage in;
  in.Platform = std::string(kFeishu);
  in.ChatType = group ? std::string(kChatGroup) : std::string(kChatDM);
  in.ChatID = chat_id;
  in.UserID = user;
  in.UserName = user;
  // The text is kept as sent, even when the ids around it are trimmed.
  in.Text = Str(*content, "text");
  in.MessageID = message_id;
  if (trimmed) in.ThreadID = Maybe(Str(m, "thread_id"), true);
  return in;
}

// The id is marked before the event type is looked at, so events of other kinds are recorded as
// well. An event without an id is never taken for a repeat, since Mark returns false for an empty
// one.
std::optional<InboundMessage> Inbound::webhookMessage(const Json& envelope) {
  const Json& header = Member(envelope, "header");
  if (markSeen(Str(header, "event_id")) || Str(header, "event_type") != "im.message.receive_v1") return std::nullopt;
  const Json& event = Member(envelope, "event");
  if (!event.is_object()) return std::nullopt;
  return message(event, false);
}

std::optional<InboundMessage> Inbound::streamMessage(const Json& event, const std::string& event_id) {
  // The shape is checked before markSeen, so an event without a message object leaves its id
  // unrecorded.
  if (!event.is_object() || !Member(event, "message").is_object()) return std::nullopt;
  if (markSeen(event_id)) return std::nullopt;
  return message(event, true);
}

// Two layers of result: an empty outer optional means the body was not taken as a card press,
// while a filled outer one with nothing inside means a press that was already handled. Callers
// have to test the two apart.
std::optional<std::optional<InboundMessage>> Inbound::cardAction(std::string_view body) {
  Result<Json> parsed = json::ParsePeer(body, kMaxWebhookBody);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& event = Member(*parsed, "event");
  const Json& value = Member(Member(event, "action"), "value");
  if (!value.is_object()) return std::nullopt;
  // One value that is not a string refuses the whole press, even if command itself is fine.
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return std::nullopt;
  }
  const std::string command = Str(value, "command");
  const std::string chat_id = Str(Member(event, "context"), "open_chat_id");
  if (command.empty() || chat_id.empty()) return std::nullopt;
  const Json& op = Member(event, "operator");
  const Json& op_ids = Member(op, "operator_id");
  std::string operator_id;
  // The open_id first: the kind messages name their sender by, and the kind the card's
  // value.user_id holds; a press names the operator by every kind it has.
  for (const auto& [obj, key] : {std::pair{&op_ids, "open_id"}, {&op, "open_id"}, {&op_ids, "union_id"},
                                 {&op, "union_id"}, {&op_ids, "user_id"}, {&op, "user_id"}}) {
    if (operator_id = Str(*obj, key); !operator_id.empty()) break;
  }
  const std::string owner = Str(value, "user_id");
  // A button answers the member whose call is pending; another member's press counts for nothing.
  if (!owner.empty() && operator_id != owner) return std::nullopt;
  // Marked last, after every check that can refuse the press, so a refused one does not use up its
  // event id.
  if (markSeen(Str(Member(*parsed, "header"), "event_id"))) return std::optional<InboundMessage>();
  std::string chat_type = Str(value, "chat_type");
  // A missing or unknown chat type counts as a group, so ChatType holds one of the five known
  // kinds.
  if (chat_type != kChatDM && chat_type != kChatGroup && chat_type != kChatGuild && chat_type != kChatDirect &&
      chat_type != kChatThread) {
    chat_type = std::string(kChatGroup);
  }
  InboundMessage in;
  in.Platform = std::string(kFeishu);
  in.ChatType = chat_type;
  in.ChatID = chat_id;
  // With an owner set, both ids are equal by now; without one, the member who pressed becomes the
  // user.
  in.UserID = owner.empty() ? operator_id : owner;
  in.UserName = in.UserID;
  in.OperatorID = operator_id;
  in.Text = command;
  in.MessageID = Str(Member(event, "context"), "open_message_id");
  return std::optional<InboundMessage>(std::move(in));
}

}  // namespace vusk::bot::feishu
