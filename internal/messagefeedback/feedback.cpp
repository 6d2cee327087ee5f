/*
 * Checks rating requests, derives message hashes and ids, converts the records to and from JSON,
 * and folds audit events into a `State`. A request is checked by `ValidateMutation` or
 * `ValidateDelete`, the Make functions shape the event, and `ApplyEvent` decodes the stored form
 * strictly and repeats the checks before it changes anything. Versions chain the events: a set
 * event names the version it replaces, a delete event the one it removes. Nothing is kept here
 * between calls; the caller owns the `State` and must apply events in log order.
 */
#include "internal/messagefeedback/feedback.h"

#include <cctype>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/sessionaudit/audit.h"
#include "internal/store/json_fields.h"

namespace vusk::messagefeedback {

namespace {

// Upper-case digits are refused, so an id or version has a single spelling and `ApplyEvent` can
// compare them with plain equality.
bool IsLowerHex(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidHash(std::string_view s) { return IsLowerHex(s, 64); }
// An empty version fails here, so code that allows a missing version must test for empty first, as
// `ValidateMutation` does.
bool ValidVersion(std::string_view s) { return IsLowerHex(s, 32); }

bool EqualFold(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Counts code points, not bytes: "好" is three bytes and counts as 1. Each step moves on by the
// width that `DecodeRune` reports.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// Shared by requests and replayed set events, so both obey the same limits. The first failing
// check decides the message, which makes the order of the checks visible to callers.
Status ValidateRated(std::string_view id, int64_t index, std::string_view sha, std::string_view rating,
                     std::string_view note) {
  if (!ValidHash(id)) return Error::New("message id is invalid");
  if (index < 0) return Error::New("message index must be non-negative");
  if (!ValidHash(sha)) return Error::New("message sha256 is invalid");
  if (rating != "up" && rating != "down") return Error::New("rating must be up or down");
  // Validity is tested first, so only well-formed text is counted. An empty note passes, and so
  // does one of exactly `MaxNoteRunes`.
  if (!IsValidUtf8(note) || RuneCount(note) > static_cast<size_t>(MaxNoteRunes)) {
    return Error::New("feedback note exceeds " + std::to_string(MaxNoteRunes) +
                      " characters or is invalid UTF-8");
  }
  return Ok();
}

// One JSON value with no undeclared keys and nothing but white space after it; duplicate keys
// take the last value.
Result<json::Value> StrictDecode(std::string_view text, std::initializer_list<std::string_view> known) {
  // Stream extraction stops after one value and leaves the remainder in the stream, which is what
  // lets the trailing data be inspected below. Malformed input throws and is turned into an
  // `Error` here.
  std::istringstream in{std::string(text)};
  json::Value value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // A final newline passes, but a second value as in `{...} {}` is refused.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Error::New("trailing JSON data");
  }
  // An array or a number is valid JSON but has no keys, so it must be turned away before the loop
  // asks for `it.key()`.
  if (!value.is_object()) return Error::New(std::string("cannot unmarshal ") + value.type_name() + " into an event");
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool declared = false;
    for (auto k : known) declared = declared || it.key() == k;
    if (!declared) return Error::New("json: unknown field \"" + it.key() + "\"");
  }
  return value;
}

Result<SetEvent> DecodeSetEvent(std::string_view data) {
  // This list must match the keys that `SetEventToJSON` writes; a key added there alone would make
  // newly written events fail to decode. `note` and `previous_version` may be absent, since the
  // writer drops them when empty.
  auto v = VUSK_TRY(StrictDecode(data, {"message_id", "message_index", "message_sha256", "rating", "note",
                                        "version", "previous_version"}));
  SetEvent e;
  VUSK_TRY(store::ReadField(v, "message_id", e.MessageID));
  VUSK_TRY(store::ReadField(v, "message_index", e.MessageIndex));
  VUSK_TRY(store::ReadField(v, "message_sha256", e.MessageSHA256));
  VUSK_TRY(store::ReadField(v, "rating", e.Rating));
  VUSK_TRY(store::ReadField(v, "note", e.Note));
  VUSK_TRY(store::ReadField(v, "version", e.Version));
  VUSK_TRY(store::ReadField(v, "previous_version", e.PreviousVersion));
  return e;
}

Result<DeleteEvent> DecodeDeleteEvent(std::string_view data) {
  // `rating` and `note` are not declared for a delete, so an event carrying them is refused as
  // having an unknown field.
  auto v = VUSK_TRY(StrictDecode(data, {"message_id", "message_index", "message_sha256", "version"}));
  DeleteEvent e;
  VUSK_TRY(store::ReadField(v, "message_id", e.MessageID));
  VUSK_TRY(store::ReadField(v, "message_index", e.MessageIndex));
  VUSK_TRY(store::ReadField(v, "message_sha256", e.MessageSHA256));
  VUSK_TRY(store::ReadField(v, "version", e.Version));
  return e;
}

}  // namespace

// An empty `ExpectedVersion` is accepted, since a message not yet rated has no version to name;
// any other value must be 32 lower-case hex digits.
Status ValidateMutation(const Mutation& m) {
  VUSK_TRY(ValidateRated(m.MessageID, m.MessageIndex, m.MessageSHA256, m.Rating, m.Note));
  if (!m.ExpectedVersion.empty() && !ValidVersion(m.ExpectedVersion)) {
    return Error::New("expected feedback version is invalid");
  }
  return Ok();
}

// Here the version is mandatory, because a delete must name the rating it removes. All failures
// share one message.
Status ValidateDelete(const Delete& d) {
  if (!ValidHash(d.MessageID) || d.MessageIndex < 0 || !ValidHash(d.MessageSHA256) ||
      !ValidVersion(d.ExpectedVersion)) {
    return Error::New("invalid feedback delete target");
  }
  return Ok();
}

// The hash covers the JSON text, so key order, escaping and the rules for leaving fields out are
// all part of it. Changing any of them gives an unchanged message a new hash that no longer equals
// the one in recorded events. Images, `Name` and `ToolCallID` do not take part.
std::string MessageSHA256(const provider::Message& m) {
  json::Value v = json::Value::object();
  v["role"] = m.Role;
  if (!m.Content.empty()) v["content"] = m.Content;
  if (!m.ReasoningContent.empty()) v["reasoning_content"] = m.ReasoningContent;
  if (!m.ReasoningSignature.empty()) v["reasoning_signature"] = m.ReasoningSignature;
  if (!m.ToolCalls.empty()) {
    json::Value calls = json::Value::array();
    for (const auto& c : m.ToolCalls) {
      // These three keys are written even when empty; the ones below appear only when they hold
      // something, so a call without a diff hashes as if the field did not exist.
      json::Value call = {{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}};
      if (!c.Path.empty()) call["path"] = c.Path;
      if (!c.Artifacts.empty()) call["artifacts"] = c.Artifacts;
      if (!c.Diff.empty()) call["diff"] = c.Diff;
      if (c.Added != 0) call["added"] = c.Added;
      if (c.Removed != 0) call["removed"] = c.Removed;
      calls.push_back(std::move(call));
    }
    v["tool_calls"] = std::move(calls);
  }
  return sessionaudit::Sha256Hex(json::Write(v).value());  // strings and integers: never refused
}

// The index is part of the hashed text, so the same message at positions 3 and 7 gets two ids.
// Lower-casing the hash makes both spellings of it yield one id.
std::string IdentityID(std::string_view epoch, int64_t index, std::string_view message_sha256) {
  return sessionaudit::Sha256Hex(std::string(epoch) + ":" + std::to_string(index) + ":" + ToLowerASCII(message_sha256));
}

// Lower-casing matters for replay, where `ValidateRated` refuses an upper-case hash. `UpdatedAt`
// is not carried over; `ApplyEvent` takes the time from the audit record instead.
SetEvent MakeSetEvent(const Feedback& f, std::string_view previous_version) {
  return SetEvent{f.MessageID, f.MessageIndex, ToLowerASCII(f.MessageSHA256), f.Rating, f.Note, f.Version,
                  std::string(previous_version)};
}

// The version the request expected becomes the event's `Version`, the one that must be current
// when the event is folded.
DeleteEvent MakeDeleteEvent(const Delete& d) {
  return DeleteEvent{d.MessageID, d.MessageIndex, ToLowerASCII(d.MessageSHA256), d.ExpectedVersion};
}

Status ApplyEvent(State& state, std::string_view event_type, std::string_view data, int64_t at_ms) {
  if (event_type == kSetEventType) {
    // Handled by hand rather than with `VUSK_TRY`, so that the error says which kind of event
    // failed to decode.
    auto decoded = DecodeSetEvent(data);
    if (!decoded.ok()) return Error::Wrap("decode feedback set event", decoded.error());
    const SetEvent& e = *decoded;
    VUSK_TRY(ValidateRated(e.MessageID, e.MessageIndex, e.MessageSHA256, e.Rating, e.Note));
    if (!ValidVersion(e.Version)) return Error::New("feedback version is invalid");
    auto it = state.find(e.MessageIndex);
    // With no rating at this index the event must name no predecessor; otherwise it must name the
    // current version and the same message. So "" then v1, and v1 then v2, both apply, but a
    // second event with an empty predecessor is refused.
    bool matches = it == state.end()
                       ? e.PreviousVersion.empty()
                       : e.PreviousVersion == it->second.Version && e.MessageID == it->second.MessageID &&
                             EqualFold(e.MessageSHA256, it->second.MessageSHA256);
    if (!matches) return Error::New("feedback set event does not match current version");
    // Replaces the whole entry, so an earlier note disappears when the new event has none.
    state[e.MessageIndex] = Feedback{e.MessageID, e.MessageIndex, ToLowerASCII(e.MessageSHA256), e.Rating, e.Note,
                                     e.Version, at_ms};
    return Ok();
  }
  if (event_type == kDeleteEventType) {
    auto decoded = DecodeDeleteEvent(data);
    if (!decoded.ok()) return Error::Wrap("decode feedback delete event", decoded.error());
    const DeleteEvent& e = *decoded;
    VUSK_TRY(ValidateDelete(Delete{e.MessageID, e.MessageIndex, e.MessageSHA256, e.Version}));
    auto it = state.find(e.MessageIndex);
    // Deleting a rating that does not exist is an error, not a no-op. After a successful delete
    // the index is free again, and the next set event must have an empty `PreviousVersion`.
    if (it == state.end() || it->second.MessageID != e.MessageID || it->second.Version != e.Version ||
        !EqualFold(it->second.MessageSHA256, e.MessageSHA256)) {
      return Error::New("feedback delete event does not match current version");
    }
    state.erase(it);
    return Ok();
  }
  // Other record types share the log; their data is not even parsed.
  return Ok();
}

json::Value MutationToJSON(const Mutation& m) {
  json::Value v = {{"messageId", m.MessageID}, {"messageIndex", m.MessageIndex},
                   {"messageSha256", m.MessageSHA256}, {"rating", m.Rating}};
  if (!m.Note.empty()) v["note"] = m.Note;
  if (!m.ExpectedVersion.empty()) v["expectedVersion"] = m.ExpectedVersion;
  return v;
}

json::Value DeleteToJSON(const Delete& d) {
  return {{"messageId", d.MessageID}, {"messageIndex", d.MessageIndex},
          {"messageSha256", d.MessageSHA256}, {"expectedVersion", d.ExpectedVersion}};
}

json::Value FeedbackToJSON(const Feedback& f) {
  json::Value v = {{"messageId", f.MessageID}, {"messageIndex", f.MessageIndex},
                   {"messageSha256", f.MessageSHA256}, {"rating", f.Rating}};
  if (!f.Note.empty()) v["note"] = f.Note;
  v["version"] = f.Version;
  v["updatedAt"] = f.UpdatedAt;
  return v;
}

json::Value IdentityToJSON(const Identity& id) {
  return {{"messageId", id.MessageID}, {"messageIndex", id.MessageIndex}, {"messageSha256", id.MessageSHA256}};
}

json::Value SetEventToJSON(const SetEvent& e) {
  json::Value v = {{"message_id", e.MessageID}, {"message_index", e.MessageIndex},
                   {"message_sha256", e.MessageSHA256}, {"rating", e.Rating}};
  if (!e.Note.empty()) v["note"] = e.Note;
  v["version"] = e.Version;
  if (!e.PreviousVersion.empty()) v["previous_version"] = e.PreviousVersion;
  return v;
}

// Writes exactly the four keys that `DecodeDeleteEvent` declares, so the two must change together.
json::Value DeleteEventToJSON(const DeleteEvent& e) {
  return {{"message_id", e.MessageID}, {"message_index", e.MessageIndex},
          {"message_sha256", e.MessageSHA256}, {"version", e.Version}};
}

// Only reads the fields: ranges, hash forms and the rating are not checked, so the result still
// has to go through `ValidateMutation`. Unlike the event decoders, it does not test for undeclared
// keys.
Result<Mutation> MutationFromJSON(std::string_view text) {
  auto v = VUSK_TRY(json::Parse(text));
  Mutation m;
  VUSK_TRY(store::ReadField(v, "messageId", m.MessageID));
  VUSK_TRY(store::ReadField(v, "messageIndex", m.MessageIndex));
  VUSK_TRY(store::ReadField(v, "messageSha256", m.MessageSHA256));
  VUSK_TRY(store::ReadField(v, "rating", m.Rating));
  VUSK_TRY(store::ReadField(v, "note", m.Note));
  VUSK_TRY(store::ReadField(v, "expectedVersion", m.ExpectedVersion));
  return m;
}

// As above, the fields are read but not judged; `ValidateDelete` does that.
Result<Delete> DeleteFromJSON(std::string_view text) {
  auto v = VUSK_TRY(json::Parse(text));
  Delete d;
  VUSK_TRY(store::ReadField(v, "messageId", d.MessageID));
  VUSK_TRY(store::ReadField(v, "messageIndex", d.MessageIndex));
  VUSK_TRY(store::ReadField(v, "messageSha256", d.MessageSHA256));
  VUSK_TRY(store::ReadField(v, "expectedVersion", d.ExpectedVersion));
  return d;
}

}  // namespace vusk::messagefeedback
