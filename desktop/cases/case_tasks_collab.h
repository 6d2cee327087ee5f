// What the case tasks need of the collaboration bindings: the bindings file
// `collaboration-case-bindings.json` in the desktop configuration folder (one binding of a local
// case folder to a remote collaboration case per account scope), its lock, the owned-project
// check keyed on an account scope, and the small rules the sync outbox shares with the control
// outbox. Reads are strict (duplicate keys, unknown fields, trailing data refused) and capped;
// writes are compare-and-swap on the digest of what was read.
//
//   std::lock_guard lock(collaborationBindingsMu());
//   auto file = VUSK_TRY(readCollaborationBindings());
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace vusk::desktop {

inline constexpr std::string_view kCollaborationBindingsFileName = "collaboration-case-bindings.json";

struct CollaborationCaseBinding {
  std::string accountScope, remoteCaseId, remoteAlias, workspaceRoot, localCaseId, projectLabel, boundAt, updatedAt;
  bool paused = false;
  int64_t protocolVersion = 0;
  uint64_t caseRevision = 0, accessRevision = 0;
  std::string role, membershipStatus, pauseReason, accessEndedAt;
};

struct collaborationBindingsFile {
  int64_t version = 2;
  std::vector<CollaborationCaseBinding> bindings, legacyBindings;
  bool existed = false;
  std::string sha256;  // of the bytes read, for the compare-and-swap write
};

// The process-wide lock of the bindings file (after the case identity locks, before the
// projects-file lock).
std::mutex& collaborationBindingsMu();
// Callers hold collaborationBindingsMu. A missing file is an empty record.
Result<collaborationBindingsFile> readCollaborationBindings();
// Marks binding `index` paused for revalidation and writes the file back; a binding whose
// access ended stays as it is.
Status markCollaborationBindingRevalidationRequired(collaborationBindingsFile& file, size_t index);

// The owned-project check for the account of `scope` and the validated case folder.
struct collaborationOwnedRoot {
  ownedProjectAccess access;
  std::string root;
};
Result<collaborationOwnedRoot> requireCollaborationOwnedCaseRoot(const AuthSession& session, std::string_view scope,
                                                                 std::string_view root);
Status revalidateCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                           const ownedProjectAccess& access);
// Whether the signed-in account binds `remote_case_id` to the case at `root`.
Result<bool> collaborationCaseBindingMatchesRoot(const AuthSession& session, std::string_view remote_case_id,
                                                 std::string_view root, bool include_paused);

bool collaborationOperationReady(std::string_view state, std::string_view next_attempt_at, SystemTime now);
// The error text as it may be stored: trimmed, cut to 500 characters, and replaced whole when it
// names local files.
std::string collaborationSafeError(std::string_view text);

}  // namespace vusk::desktop
