// A case's legal schedule as it is stored: `案件材料/领域数据/legal-workflow.json`, a domain
// store ("legal_workflow", version 1) with the lawyer's deadlines, a hash-chained log of every
// change to them, and the prepared legal-workflow runs. The one invariant: the deadlines table
// is exactly what replaying the event chain gives (`validateLegalScheduleState`), so the chain
// is the deadlines' history and a hand edit of either is found on the next read.
//
// The writer (legal_schedule_methods.cpp) and the case activity timeline both read through the
// checks here; a store this writer leaves always passes them.
//
//   auto snap = VUSK_TRY(store.Snapshot());
//   VUSK_TRY(validateLegalScheduleState(snap));
//   legalScheduleEvent e = VUSK_TRY(newLegalScheduleEvent(snap, "create", id, nullptr, &deadline, now));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

inline constexpr char kLegalWorkflowFile[] = "legal-workflow.json";
inline constexpr size_t kMaxLegalScheduleEvents = 5000;
inline constexpr size_t kMaxLegalDeadlines = 500;
inline constexpr size_t kMaxLegalReminders = 12;
inline constexpr int64_t kMaxLegalReminderMinutes = 2635200;  // 1830 days
inline constexpr size_t kMaxLegalWorkflowRuns = 1000;

// How many events a case's chain may reach before no deadline of it can change any more.
// Tests lower it to reach the limit quickly; the replay always accepts up to
// kMaxLegalScheduleEvents.
extern std::atomic<size_t> legalScheduleEventLimit;

using IntList = std::optional<std::vector<int64_t>>;  // absent (null) and [] differ

struct LegalDeadline {
  std::string id, title, kind, dueAt, timeZone, status, verificationStatus, source, notes;
  IntList reminderMinutes, acknowledgedReminderMinutes;
  std::string createdAt, updatedAt, completedAt;
  bool operator==(const LegalDeadline&) const = default;
};

struct legalScheduleEvent {
  std::string id;
  uint64_t seq = 0;
  std::string time, action, deadlineId;
  std::optional<LegalDeadline> before, after;
  std::string prevSha256, sha256;
};

struct legalWorkflowRun {
  std::string id, presetId, snapshotSha256, promptSha256;
  uint64_t caseRevision = 0, sourceScheduleRevision = 0;
  std::string preparedAt, state;
};

// The record forms, keys in their stored order.
Result<LegalDeadline> decodeLegalDeadline(const json::Value& v);
json::Value legalDeadlineJSON(const LegalDeadline& d);
Result<legalScheduleEvent> decodeLegalScheduleEvent(std::string_view raw);
json::Value legalScheduleEventJSON(const legalScheduleEvent& e);
Result<legalWorkflowRun> decodeLegalWorkflowRun(std::string_view raw);
json::Value legalWorkflowRunJSON(const legalWorkflowRun& r);

// A deadline's fields as the store accepts them; the refusal names the field in the lawyer's
// words. The writer checks a deadline with it before the store sees it.
Status checkLegalDeadline(const std::string& key, const LegalDeadline& d);
// The record validators of the three tables.
Status validateLegalDeadline(const std::string& key, std::string_view raw);
Status validateLegalScheduleEvent(const std::string& key, std::string_view raw);
Status validateLegalWorkflowRun(const std::string& key, std::string_view raw);
domainstore::Spec legalWorkflowSpec();

// The replay of the whole chain against the deadlines table; the decoded events in chain order.
Result<std::vector<legalScheduleEvent>> validateLegalScheduleState(const domainstore::StoreSnapshot& snapshot);

bool validLegalAcknowledgementTransition(const LegalDeadline& before, const LegalDeadline& after);

// The next event of the chain, hashed, not stored (the caller puts it in the deadline's change).
Result<legalScheduleEvent> newLegalScheduleEvent(const domainstore::StoreSnapshot& snapshot, const std::string& action,
                                                 const std::string& deadline_id, const LegalDeadline* before,
                                                 const LegalDeadline* after, std::chrono::system_clock::time_point now);
Result<std::string> hashLegalScheduleEvent(const legalScheduleEvent& e);

// `now`, or the last event's time when the clock went back; in the UTC form below.
Result<std::string> legalScheduleMutationTimestamp(const domainstore::StoreSnapshot& snapshot,
                                                   std::chrono::system_clock::time_point now);
// RFC 3339 in UTC with "Z", nanoseconds with trailing zeros dropped.
std::string legalScheduleTime(std::chrono::system_clock::time_point t);

std::optional<LegalDeadline> legalDeadlineFromSnapshot(const domainstore::StoreSnapshot& snapshot,
                                                      std::string_view id);

std::vector<int64_t> normalizeReminderMinutes(const std::vector<int64_t>& list);
std::vector<int64_t> normalizeAcknowledgements(const std::vector<int64_t>& acknowledged,
                                               const std::vector<int64_t>& reminders);
bool containsInt(const std::vector<int64_t>& ascending, int64_t value);

// "deadline-" or "workflow-" and 32 lower-case hexadecimal digits from the cryptographic source.
Result<std::string> newLegalWorkflowID(std::string_view prefix);
bool legalIdentifierForm(std::string_view id, std::string_view prefix);

// The stale-revision refusal shown to the lawyer.
Error legalScheduleConflict(uint64_t expected, uint64_t current);

}  // namespace vusk::desktop
