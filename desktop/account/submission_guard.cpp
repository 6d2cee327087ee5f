/*
 * Keeps one armed guard per tab and decides whether a text still belongs to it. A submit peeks a
 * copy, has it checked by purpose, and commits that same copy once the prompt was taken; commit
 * compares contents, so a request armed in between survives. Prompts are matched by hash, of the
 * whole text or of its first non-blank line.
 */
#include "desktop/account/submission_guard.h"

#include <tuple>

#include "desktop/account/auth_session.h"
#include "desktop/account/projects_registry.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

bool sameSubmissionGuard(const documentWritingSubmissionGuard& a, const documentWritingSubmissionGuard& b) {
  auto access = [](const std::optional<ownedProjectAccess>& x) {
    return x ? std::make_tuple(true, x->Root, x->AccountKey, x->AuthGeneration, x->CaseID)
             : std::make_tuple(false, std::string(), std::string(), uint64_t{0}, std::string());
  };
  // A field left out of this list would be invisible to commit, which could then erase a newer
  // guard that differs only there.
  auto fields = [](const documentWritingSubmissionGuard& g) {
    return std::tie(g.workspaceRoot, g.redactionEnabled, g.protectLocalFiles, g.purpose, g.snapshotSHA256,
                    g.promptSHA256, g.promptHeadSHA256, g.leftInClearAccepted, g.workflowRunID, g.workflowPresetID, g.workflowCaseRevision,
                    g.workflowSourceScheduleRevision, g.workflowDomainRevision, g.workflowPreparedAt);
  };
  return fields(a) == fields(b) && access(a.ownedAccess) == access(b.ownedAccess);
}

void SubmissionGuardStore::arm(const std::string& tab_id, documentWritingSubmissionGuard guard) {
  std::lock_guard lock(mu_);
  guards_[tab_id] = std::move(guard);
}

bool SubmissionGuardStore::revalidate(const documentWritingSubmissionGuard& guard) const {
  return guard.ownedAccess && revalidate_ && revalidate_(*guard.ownedAccess);
}

std::optional<documentWritingSubmissionGuard> SubmissionGuardStore::peek(const std::string& tab_id) const {
  std::optional<documentWritingSubmissionGuard> copy;
  {
    std::lock_guard lock(mu_);
    auto it = guards_.find(tab_id);
    if (it == guards_.end()) return std::nullopt;
    // Copied under the lock and revalidated after it is released, so the callback may call into
    // the store without deadlock.
    copy = it->second;
  }
  if (copy->ownedAccess && !revalidate(*copy)) {
    // Only the copy changes; the stored guard keeps its access and purpose, which is why commit
    // has to recognise both forms.
    copy->purpose = "legal-workflow";
    copy->ownedAccess.reset();
  }
  return copy;
}

void SubmissionGuardStore::forget(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  guards_.erase(tab_id);
}

void SubmissionGuardStore::commit(const std::string& tab_id, const documentWritingSubmissionGuard& seen) {
  std::lock_guard lock(mu_);
  auto it = guards_.find(tab_id);
  if (it == guards_.end()) return;
  documentWritingSubmissionGuard lapsed = it->second;
  // The peeked copy of a lapsed access differs from the stored one only in these two fields.
  lapsed.ownedAccess.reset();
  lapsed.purpose = "legal-workflow";
  if (sameSubmissionGuard(it->second, seen) || sameSubmissionGuard(lapsed, seen)) guards_.erase(it);
}

SubmissionGuardChecks dispatchSubmissionGuardChecks(std::map<std::string, SubmissionGuardChecks::Check> by_purpose) {
  return {.check = [by_purpose = std::move(by_purpose)](const std::string& tab, const std::string& text,
                                                         const documentWritingSubmissionGuard& guard) -> Status {
    auto it = by_purpose.find(guard.purpose);
    // An empty function counts as a missing check, so it is refused rather than called.
    if (it == by_purpose.end() || !it->second) return Error::New(std::string(kLocalCaseUnavailable));
    return it->second(tab, text, guard);
  }};
}

std::string promptSHA256(std::string_view text) { return sha256Hex(text); }

std::string promptHeadSHA256(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // For "\n  \n Title \nbody" two blank lines are skipped and "Title" is hashed. Without a
    // newline nl is npos and substr takes the whole rest.
    const std::string_view line = TrimSpace(text.substr(0, nl));
    if (!line.empty()) return sha256Hex(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

bool isPreparedOrAnEditOf(const documentWritingSubmissionGuard& guard, std::string_view text) {
  // With "Title\nold" prepared, "Title\nnew" passes by its first line, while "Other\nold" does
  // not.
  if (guard.promptHeadSHA256.empty() || promptSHA256(text) == guard.promptSHA256) return true;
  const std::string head = promptHeadSHA256(text);
  return !head.empty() && head == guard.promptHeadSHA256;
}

}  // namespace vusk::desktop
