// The lawyer's deadlines of one owned case: the schedule view (deadlines, fired reminders not yet
// acknowledged), and the four bound methods that read and change it. Every change is guarded by
// the store revision the page last saw and re-checks ownership before it writes and before it
// answers; a refused change writes nothing. Times come from the injected clock.
//
//   LegalSchedules schedules({.account = app.account(), .now = clock});
//   auto view = VUSK_TRY(schedules.GetLegalSchedule(root));
//   view = VUSK_TRY(schedules.SaveLegalDeadline(root, view.Revision, deadline));
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/core/bridge.h"
#include "desktop/schedule/legal_schedule.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

using LegalClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr char kLegalScheduleChangedEvent[] = "legal-schedule:changed";

struct LegalDeadlineAlert {
  std::string id, deadlineId, title, dueAt, timeZone, kind, verificationStatus;
  int64_t reminderMinutes = 0;
  std::string triggerAt, severity;
};
json::Value legalDeadlineAlertJSON(const LegalDeadlineAlert& a);

struct LegalScheduleSnapshot {
  uint64_t Revision = 0;
  std::string WorkspaceRoot, Path;
  std::vector<LegalDeadline> Deadlines;
  std::vector<LegalDeadlineAlert> Alerts;
  size_t EventCount = 0;
  std::string GeneratedAt;
};
json::Value legalScheduleSnapshotJSON(const LegalScheduleSnapshot& s);

// The case's store: its two folders made (never through a link), the chain replayed, the file
// kept private.
Result<domainstore::Store> openLegalWorkflow(const std::string& root);
Result<LegalScheduleSnapshot> readLegalScheduleSnapshot(const domainstore::Store& store,
                                                        std::chrono::system_clock::time_point now);
std::vector<LegalDeadlineAlert> activeLegalDeadlineAlerts(std::chrono::system_clock::time_point now,
                                                         const LegalDeadline& d);
std::string legalDeadlineAlertID(std::string_view deadline_id, std::string_view due_at, int64_t minutes);

struct LegalScheduleDeps {
  Account& account;
  LegalClock now;  // unset: the system clock
};

class LegalSchedules {
 public:
  explicit LegalSchedules(LegalScheduleDeps deps) : deps_(std::move(deps)) {}

  Result<LegalScheduleSnapshot> GetLegalSchedule(const std::string& root);
  Result<LegalScheduleSnapshot> SaveLegalDeadline(const std::string& root, uint64_t expected, LegalDeadline deadline);
  Result<LegalScheduleSnapshot> DeleteLegalDeadline(const std::string& root, const std::string& id, uint64_t expected);
  Result<LegalScheduleSnapshot> AcknowledgeLegalReminder(const std::string& root, const std::string& id,
                                                         int64_t minutes, uint64_t expected);

  std::chrono::system_clock::time_point now() const;
  Account& account() const { return deps_.account; }
  // "legal-schedule:changed" for the case, bound to the access's sign-in.
  void emitChanged(const ownedProjectAccess& access, const std::string& root) const;

 private:
  // C1 to C4: re-check, apply at the expected revision, re-check, tell the page, read back.
  Result<LegalScheduleSnapshot> commit(const ownedProjectAccess& access, const domainstore::Store& store,
                                       uint64_t expected, const std::vector<domainstore::Mutation>& change);

  LegalScheduleDeps deps_;
};

// GetLegalSchedule, SaveLegalDeadline, DeleteLegalDeadline and AcknowledgeLegalReminder.
void RegisterLegalDeadlineMethods(BoundMethods& m, LegalSchedules& schedules);

// Bound-method arguments: a wrong type is an error, never a default.
Result<std::string> scheduleTextArg(const json::Value& args, size_t i, std::string_view name);
Result<uint64_t> scheduleRevisionArg(const json::Value& args, size_t i, std::string_view name);

}  // namespace vusk::desktop
