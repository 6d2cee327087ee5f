// The frame every change of a comment store runs in, shared by the queue and the processing:
// lifecycle lease, collaborationStateMu, the binding check, the pinned root, the comment-store
// lock, the read, the caller's change, the revision, the ownership check, the write, the
// snapshot and the "collaboration-comments:changed" event.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "desktop/collaboration/collaboration_comments.h"

namespace vusk::desktop {

struct commentFrame {
  collaborationStorageAccess access;
  collaborationCommentBinding bound;
  const pinnedCaseMaterialRoot* pinned = nullptr;
  collaborationCommentsFile store;
};

struct commentChange {
  std::string commentId;                 // the comment whose state the event carries
  bool write = true;                     // false: answer the store as read
  bool emit = true;                      // false: no event either
  std::function<Status()> beforeWrite;   // after the revision and ownership checks
  std::optional<Error> answer;           // written, then this error is the call's answer
};
using commentStep = std::function<Result<commentChange>(commentFrame&)>;

struct commentScope {
  std::string root, remote;
  uint64_t expectedAccess = 0;
  bool active = true;  // the active binding check with `expectedAccess`; else the plain one
};

// The snapshot after the change; `after` (if set) sees the store as written.
Result<json::Value> runCollaborationCommentChange(Account& account, const collaborationStorageAccess& access,
                                                  const commentScope& scope, const commentStep& step,
                                                  const std::function<void(const collaborationCommentsFile&)>& after = {});

CollaborationComment* findCollaborationComment(collaborationCommentsFile& f, std::string_view id);
CollaborationCommentOperation* findCollaborationCommentOperation(collaborationCommentsFile& f, std::string_view id);
inline bool collaborationCommentStateIn(std::string_view s, std::initializer_list<std::string_view> states) {
  for (std::string_view x : states) {
    if (x == s) return true;
  }
  return false;
}

}  // namespace vusk::desktop
