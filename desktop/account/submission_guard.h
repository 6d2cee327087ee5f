// The armed requests of the case panels (case analysis, legal research, legal workflow,
// document writing): a panel prepares a prompt from the case's materials and arms a guard for
// its tab; the submit checks the guard again just before sending and consumes it once the
// child took the turn. A failed or refused submit leaves it armed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/account/project_access.h"
#include "internal/base/error.h"

namespace vusk::desktop {

struct documentWritingSubmissionGuard {
  std::string workspaceRoot;
  std::optional<ownedProjectAccess> ownedAccess;
  bool redactionEnabled = false;
  bool protectLocalFiles = false;
  std::string purpose;  // case-analysis, legal-research, legal-workflow or document-writing
  std::string snapshotSHA256;
  std::string promptSHA256;
  // Of the request's first non-blank line: a text that begins so is the request or an edit of
  // it; another text is another message, which leaves the request waiting. Empty: every text
  // is held to the request.
  std::string promptHeadSHA256;
  // What of a redacted bundle the lawyer agreed to send in clear (the notice she answered);
  // empty: nothing may.
  std::string leftInClearAccepted;
  std::string workflowRunID, workflowPresetID;
  uint64_t workflowCaseRevision = 0, workflowSourceScheduleRevision = 0, workflowDomainRevision = 0;
  std::string workflowPreparedAt;
};
// The same request: every field, the access by its account, generation and folder.
bool sameSubmissionGuard(const documentWritingSubmissionGuard& a, const documentWritingSubmissionGuard& b);

// Per tab id; every operation takes the store's own lock only.
class SubmissionGuardStore {
 public:
  // Still owned by the account: the access revalidates (set by the owner of the project checks).
  using Revalidate = std::function<bool(const ownedProjectAccess&)>;
  explicit SubmissionGuardStore(Revalidate revalidate = {}) : revalidate_(std::move(revalidate)) {}

  void arm(const std::string& tab_id, documentWritingSubmissionGuard guard);
  // A copy; one whose access no longer holds comes back as a legal-workflow guard without
  // access, so the workflow check runs with a fresh ownership check.
  std::optional<documentWritingSubmissionGuard> peek(const std::string& tab_id) const;
  // Removes the entry only while it still equals `seen`.
  void commit(const std::string& tab_id, const documentWritingSubmissionGuard& seen);
  // A closed tab's guard goes with it: a later tab never inherits an armed request.
  void forget(const std::string& tab_id);
  bool revalidate(const documentWritingSubmissionGuard& guard) const;

 private:
  Revalidate revalidate_;
  mutable std::mutex mu_;  // guards guards_
  std::map<std::string, documentWritingSubmissionGuard> guards_;
};

// The per-purpose checks of an armed guard before its prompt is sent (the case, research,
// workflow and writing features each own theirs). Unset: the submit is refused.
struct SubmissionGuardChecks {
  using Check =
      std::function<Status(const std::string& tab_id, const std::string& text, const documentWritingSubmissionGuard&)>;
  Check check;
};
// Hands each guard to the check of its purpose; a purpose without one is refused with
// "本机案件当前不可用" (so is a guard whose access lapsed: it comes as "legal-workflow" without
// access).
SubmissionGuardChecks dispatchSubmissionGuardChecks(std::map<std::string, SubmissionGuardChecks::Check> by_purpose);

// 64 lower-case hex digits of the text's SHA-256.
std::string promptSHA256(std::string_view text);
// promptSHA256 of the text's first non-blank line, trimmed ("" for a blank text).
std::string promptHeadSHA256(std::string_view text);
// Whether `text` is the guard's request or begins as it did.
bool isPreparedOrAnEditOf(const documentWritingSubmissionGuard& guard, std::string_view text);

}  // namespace vusk::desktop
