// The answer a turn is streaming, kept beside its session file (`<stem>.draft.json`, 0600) from
// the moment the request leaves until the turn's messages are saved. A process killed in
// between (kill -9, a crash) leaves it behind; the next writer of the session, holding its audit
// lock, appends it to the conversation as the cut answer the user saw.
//
// A draft names the conversation it follows (how many messages, and the digest of the last
// one's session line), so a draft left by a writer that died after its final save, or one that
// belongs to another state of the file, is recognised as stale and dropped.
//
//   VUSK_TRY(sessionfile::WriteDraft(path, draft));
//   auto left = VUSK_TRY(sessionfile::ReadDraft(path));  // nullopt: none
//   if (left && sessionfile::DraftFollows(*left, messages)) { … }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/provider/message.h"

namespace vusk::sessionfile {

// Cap of one draft read: an answer longer than this is not kept whole anyway.
inline constexpr size_t kMaxDraftBytes = size_t{64} << 20;

struct Draft {
  int64_t messages = 0;     // the conversation's messages when the request left
  std::string last_sha256;  // of the last of them, as its session line
  std::string text;         // the answer streamed so far
};

// The draft that follows `messages` as they are now, with no text yet.
Draft DraftAfter(const std::vector<provider::Message>& messages);
// Whether `draft` was begun right after exactly these messages.
bool DraftFollows(const Draft& draft, const std::vector<provider::Message>& messages);

// Replaces the session's draft whole (temporary file, rename; no flush: see WriteDraft).
Status WriteDraft(const std::string& session_path, const Draft& draft);
// The session's draft; nullopt when there is none. A damaged one is an error.
Result<std::optional<Draft>> ReadDraft(const std::string& session_path);
// Removes the session's draft; none is no error.
Status RemoveDraft(const std::string& session_path);

}  // namespace vusk::sessionfile
