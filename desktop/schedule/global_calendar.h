// One calendar over every owned case of the signed-in account: each case's deadlines and its
// tasks with a planned time, ordered by time, computed afresh on each call. A case that cannot
// be read safely is left out and only counted, per source and reason, never named; a sign-in
// change during the call fails it rather than answering with a partial calendar.
//
//   json::Value cal = VUSK_TRY(GetGlobalCalendar(account.session, now));
//   json::Value where = VUSK_TRY(ResolveGlobalCalendarSource(account.session, {caseId, kind, id}, now));
#pragma once

#include <chrono>
#include <string>

#include "desktop/account/auth_session.h"
#include "desktop/core/bridge.h"
#include "desktop/schedule/legal_schedule_app.h"
#include "internal/base/json.h"

namespace vusk::desktop {

Result<json::Value> GetGlobalCalendar(const AuthSession& session, std::chrono::system_clock::time_point now);

struct ResolveGlobalCalendarSourceRequest {
  std::string caseId, kind, id;
};
Result<json::Value> ResolveGlobalCalendarSource(const AuthSession& session, ResolveGlobalCalendarSourceRequest req,
                                                std::chrono::system_clock::time_point now);

// "" for no file problem; "unreadable", "unsafe_medium"; `present` whether a regular file is there.
std::string inspectGlobalCalendarMedium(const std::string& path, bool* present);
// The reason code of a store that failed to open or read.
std::string classifyGlobalCalendarSourceError(const Error& e);

// GetGlobalCalendar and ResolveGlobalCalendarSource.
void RegisterGlobalCalendarMethods(BoundMethods& m, LegalSchedules& schedules);

}  // namespace vusk::desktop
