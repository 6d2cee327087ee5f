// Ratings ("up" or "down", with an optional note) of assistant messages. Ratings live only as
// events in the session's audit log; the current state is the fold of those events in order.
// This package validates requests, computes the identity of a message, builds the two audit
// events and folds one event into the rating state; the session controller does the reading
// and appending.
//
// Invariant: `ApplyEvent` validates and matches an event against the current version before it
// touches the state, so a foreign or out-of-order event changes nothing and is reported.
//
//   std::map<int64_t, Feedback> state;
//   for (const auto& rec : page.Records) VUSK_TRY(ApplyEvent(state, rec.Type, rec.Data, rec.Time));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/provider/message.h"

namespace vusk::messagefeedback {

inline constexpr int MaxNoteRunes = 2000;
inline constexpr const char* kSetEventType = "feedback/message-set";
inline constexpr const char* kDeleteEventType = "feedback/message-delete";

struct Mutation {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
  std::string Rating;
  std::string Note;
  std::string ExpectedVersion;
};

struct Delete {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
  std::string ExpectedVersion;
};

struct Feedback {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
  std::string Rating;
  std::string Note;
  std::string Version;
  int64_t UpdatedAt = 0;  // milliseconds of the audit record that set it

  friend bool operator==(const Feedback&, const Feedback&) = default;
};

struct Identity {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
};

struct SetEvent {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
  std::string Rating;
  std::string Note;
  std::string Version;
  std::string PreviousVersion;
};

struct DeleteEvent {
  std::string MessageID;
  int64_t MessageIndex = 0;
  std::string MessageSHA256;
  std::string Version;
};

using State = std::map<int64_t, Feedback>;

Status ValidateMutation(const Mutation& m);
Status ValidateDelete(const Delete& d);

// Lower-case hex SHA-256 of the message's role, content, reasoning and tool calls.
std::string MessageSHA256(const provider::Message& message);
// Lower-case hex SHA-256 of "<epoch>:<index>:<lower-case hash>".
std::string IdentityID(std::string_view epoch, int64_t index, std::string_view message_sha256);

SetEvent MakeSetEvent(const Feedback& feedback, std::string_view previous_version);
DeleteEvent MakeDeleteEvent(const Delete& request);

// Folds one audit record into `state`; records of other types are ignored.
Status ApplyEvent(State& state, std::string_view event_type, std::string_view data, int64_t at_ms);

// Wire forms: front-end records in lower camel case, audit events in snake case.
json::Value MutationToJSON(const Mutation& m);
json::Value DeleteToJSON(const Delete& d);
json::Value FeedbackToJSON(const Feedback& f);
json::Value IdentityToJSON(const Identity& id);
json::Value SetEventToJSON(const SetEvent& e);
json::Value DeleteEventToJSON(const DeleteEvent& e);
Result<Mutation> MutationFromJSON(std::string_view text);
Result<Delete> DeleteFromJSON(std::string_view text);

}  // namespace vusk::messagefeedback
