// The notices the collaboration service sends a lawyer: every kind the program acts on, the
// payload fields each carries, and the one check that tells a notice the program can use from one
// it sets aside. A notice set aside is stored in its own place in the feed under the kind
// "set_aside", with the reason and the field at fault, so that one bad notice never stops the
// notices after it.
//
//   if (auto why = collaborationNoticeProblem(record, true)) record = collaborationSetAsideNotice(record, seq, *why, now);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kSetAsideCollaborationNotificationKind = "set_aside";
// What earlier builds stored for a kind they did not know; read as a notice set aside.
inline constexpr std::string_view kUnknownCollaborationNotificationKind = "unknown";

struct CollaborationNoticeProblem {
  // unknown_kind, missing_field, extra_field, invalid_field or duplicate_id.
  std::string reason;
  // The field at fault as the service names it (empty for an unknown kind).
  std::string field;
};

// Why the notice cannot be used, or nullopt. `n` is the record the page hands in (the service's
// item with its actor as `actorId` and `actorName`, and `unexpected`: the names of fields the
// service sent beyond the notice's own). `arriving`: a notice from the service now; false for a
// stored one, where the set-aside form of earlier pages is read too.
std::optional<CollaborationNoticeProblem> collaborationNoticeProblem(const json::Value& n, bool arriving);
// The record kept in the notice's place: its sequence, its id when usable (else one made of the
// sequence), its case, task and actor when of their forms, its time (else `now`), the kind the
// service named when it is a plain word, and the reason.
json::Value collaborationSetAsideNotice(const json::Value& n, uint64_t seq, const CollaborationNoticeProblem& why,
                                        std::string_view now);
// Every kind the program accepts, with the lawyer's text for it, for the page:
// {"kinds": [{"kind", "label", "titled"}…], "otherLabel"}.
json::Value collaborationNotificationKindTexts();
// The kinds as the service must send them: [{"kind", "task", "fields": [{"key", "required"}…]}…].
json::Value collaborationNotificationKindRules();

}  // namespace vusk::desktop
