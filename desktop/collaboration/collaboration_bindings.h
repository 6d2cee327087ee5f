// The collaboration bindings file `collaboration-case-bindings.json` in the desktop
// configuration folder: which local case folder is bound to which remote collaboration case, for
// which account scope, with which access state the service last confirmed. Every collaboration
// feature asks it before it touches a case.
//
// Reads are strict (duplicate keys, undeclared fields, trailing data refused; 2 MiB cap before
// parsing) and validate every entry; a file that fails validation stops collaboration as a whole.
// One exception: a binding whose folder is no longer registered (or no longer carries its case
// identity) is read as `unavailable`; writers keep it as it was, readers skip it, and every
// operation on it refuses with "本机案件当前不可用". The binding comes back with its folder.
//
// Writes replace the whole file under `collaborationStateMu` and the cross-process lock on
// `collaboration-case-bindings.json.lock`, and only when the file still holds the bytes the
// caller's read was based on.
//
//   std::lock_guard lock(collaborationStateMu());
//   auto file = VUSK_TRY(readCollaborationBindings());
//   file.bindings.push_back(binding);
//   VUSK_TRY(writeCollaborationBindings(file));
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kCollaborationBindingsFileName = "collaboration-case-bindings.json";
inline constexpr size_t kMaxCollaborationBindingsBytes = 2097152;
inline constexpr size_t kMaxCollaborationBindings = 4096;

struct CollaborationCaseBinding {
  std::string accountScope, remoteCaseId, remoteAlias, workspaceRoot, localCaseId, projectLabel, boundAt, updatedAt;
  bool paused = false;
  int64_t protocolVersion = 0;
  uint64_t caseRevision = 0, accessRevision = 0;
  std::string role, membershipStatus, pauseReason, accessEndedAt;
  // Never stored: the folder failed its registry-or-identity check when the file was read.
  bool unavailable = false;
};

struct collaborationBindingsFile {
  int64_t version = 2;
  std::vector<CollaborationCaseBinding> bindings, legacyBindings;
  // The source of the read: whether the file existed, and the hex SHA-256 of its bytes.
  bool existed = false;
  std::string sha256;
};

// The one process-wide lock of the collaboration state: held from a read of the bindings file to
// the end of its write, and around every queueing and lifecycle step of the control operations.
// Not reentrant. Taken after the case identity lock is released, before the session lock.
std::mutex& collaborationStateMu();

std::string collaborationBindingsPath();
// No lock taken. A missing file: version 2, empty lists, `existed` false.
Result<collaborationBindingsFile> readCollaborationBindings();
// Validates and writes; on success `file` carries the source of what was written.
Status writeCollaborationBindings(collaborationBindingsFile& file);
// Tests: runs once, after the next successful read (a sign-in change between read and commit).
void setCollaborationBindingsAfterReadHookForTest(std::function<void()> hook);

json::Value collaborationBindingToJSON(const CollaborationCaseBinding& b);
std::string collaborationAccountStorageKey(std::string_view scope);
bool validCollaborationBindingAccountScope(std::string_view scope);
bool validCollaborationBindingText(std::string_view text, size_t max_chars);
bool validCollaborationBindingTime(std::string_view text);
// `case-` and 32 lower-case hex digits.
bool validCollaborationCaseID(std::string_view id);
// The cleaned path with its links resolved; the cleaned path when that fails.
std::string canonicalCollaborationBindingRoot(std::string_view root);
// UTC, RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string collaborationNow();
// The collaboration clock; tests replace it (an empty function restores the system clock).
SystemTime collaborationTime();
void setCollaborationClockForTests(std::function<SystemTime()> clock);

// ---- Ownership checks for an account scope ("本机案件当前不可用" on any failure)

struct collaborationOwnedRoot {
  ownedProjectAccess access;
  std::string root;  // the validated case folder, what a binding stores as `workspaceRoot`
};
Result<ownedProjectAccess> requireCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                                            std::string_view root);
Result<collaborationOwnedRoot> requireCollaborationOwnedCaseRoot(const AuthSession& session, std::string_view scope,
                                                                 std::string_view root);
Status revalidateCollaborationOwnedProject(const AuthSession& session, std::string_view scope,
                                           const ownedProjectAccess& access);

// ---- Lookups over a file the caller read (holding collaborationStateMu)

Result<size_t> collaborationBindingIndexForExactIdentity(const collaborationBindingsFile& file, std::string_view scope,
                                                         std::string_view remote_case_id,
                                                         std::string_view local_case_id, std::string_view root);
// An empty root: any folder. Unavailable bindings never count.
bool collaborationBindingExists(const collaborationBindingsFile& file, std::string_view scope,
                                std::string_view remote_case_id, std::string_view root, bool include_paused);
// Whether the signed-in account's binding of `remote_case_id` points at the owned folder `root`.
Result<bool> collaborationCaseBindingMatchesRoot(const AuthSession& session, std::string_view remote_case_id,
                                                 std::string_view root, bool include_paused);
// Freezes binding `index` for revalidation and writes the file back (caller holds the lock and
// the file it read); a binding whose access ended stays as it is.
Status markCollaborationBindingRevalidationRequired(collaborationBindingsFile& file, size_t index);

}  // namespace vusk::desktop
