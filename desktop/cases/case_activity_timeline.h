// The case activity timeline: one list, newest first, of what happened to a case on this
// computer, merged on every request from the case's own records (the domain record, the task
// events, the deadline events, the redaction audits, the local activity store, the collaboration
// governance events and the materials whose import still fails). Nothing is copied into a
// timeline file. A source that cannot be read safely is reported unavailable with a reason code;
// it never fails the request, so one damaged file does not hide the rest of the case's history.
//
// The activity store `案件材料/领域数据/case-activity.json` (domain "case_activity") keeps the
// events that leave no other trace: a progress report exported, programmatic redaction switched
// on or off, collaboration governance changes. It only grows, and holds at most 2000 events.
//
//   json::Value tl = caseActivityTimelineJSON(buildCaseActivityTimeline(root, now, sources));
//   VUSK_TRY(appendOwnedCaseActivityEvent(session, access, "report", "exported", digest,
//                                         "阶段报告已导出", "DOCX"));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

class BoundMethods;
struct CaseAppHooks;

using caseActivityTime = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxCaseActivityEvents = 2000;
inline constexpr size_t kMaxCaseActivityTimelineRecords = 1000;

// The one clock of appended events and of `generatedAt`; tests replace it.
extern std::function<caseActivityTime()> caseActivityNow;

struct CaseActivityRecord {
  std::string id, time, kind, action, entityId, title, detail, beforeStatus, afterStatus, source;
  uint64_t sequence = 0;
  bool current = false;
};
struct CaseActivityCoverage {
  std::string source, status, reasonCode;
  int64_t recordCount = 0;
};
struct CaseActivityTimeline {
  std::vector<CaseActivityRecord> records;
  std::vector<CaseActivityCoverage> coverage;
  std::vector<std::pair<std::string, std::string>> unavailableSources;  // source, reason code
  bool truncated = false;
  int64_t omittedCount = 0;
  std::string generatedAt;
};
json::Value caseActivityTimelineJSON(const CaseActivityTimeline& timeline);

// What the timeline reads through other packages. `taskEvents`: the events of the case's task
// store `案件材料/领域数据/case-tasks.json`, opened with that store's own validators and replay
// check, as JSON objects of the event record (`id`, `seq`, `time`, `action`, `taskId`, `before`,
// `after`) in key order; it is asked only when the file exists as a regular file. Unset, an
// existing task store is reported unavailable.
struct CaseActivitySources {
  std::function<Result<std::vector<json::Value>>(const std::string& root)> taskEvents;
};

CaseActivityTimeline buildCaseActivityTimeline(const std::string& root, caseActivityTime now,
                                               const CaseActivitySources& sources);

// ---- small rules shared with the writers ----

// Valid UTF-8 of at most 400 code points, no control character, no absolute or drive-letter
// path and no file URL: the test of every label, title, detail and file name shown.
bool validCaseActivityText(std::string_view text);
// Trimmed; unsafe text gives `fallback`; longer than 200 code points: the first 197 and "…".
std::string safeActivityLabel(std::string_view text, std::string_view fallback);
// Reason code of a source's error text.
std::string classifyCaseActivitySourceError(std::string_view source, std::string_view error);

// ---- the activity store ----

domainstore::Spec caseActivityStoreSpec();
Status validateCaseActivityEvent(const std::string& key, std::string_view raw);

using caseActivityAuthorize = std::function<Status()>;

// A new local event (kind "report" or "redaction") with a random id and the clock's time.
Status appendCaseActivityEventAuthorized(const std::string& root, std::string_view kind, std::string_view action,
                                         std::string_view entity_id, std::string_view title,
                                         std::string_view detail, const caseActivityAuthorize& authorize);
// For callers holding an owned-project access (the progress report export, the redaction
// setting): the append, authorised by re-validating the access before and after the write.
Status appendOwnedCaseActivityEvent(const AuthSession& session, const ownedProjectAccess& access,
                                    std::string_view kind, std::string_view action, std::string_view entity_id,
                                    std::string_view title, std::string_view detail);
// A governance event whose id follows from scope and event key, so a repeated call is a no-op.
Status appendCollaborationGovernanceActivity(const std::string& root, std::string_view scope,
                                             std::string_view event_key, std::string_view event_time,
                                             std::string_view action, const caseActivityAuthorize& authorize);
// The reference collaboration sync calls (tests substitute it).
extern std::function<Status(const std::string& root, std::string_view scope, std::string_view event_key,
                            std::string_view event_time, std::string_view action,
                            const caseActivityAuthorize& authorize)>
    appendCollaborationGovernanceActivityRef;

// "2024-03-01 10:00:00" (taken as UTC) or RFC 3339, written again as RFC 3339 in UTC.
Result<std::string> normalizeCollaborationGovernanceActivityTime(std::string_view text);

// GetCaseActivityTimeline: the task events come from `hooks.readCaseTaskEvents` when it is set,
// else from the task store.
void RegisterCaseActivityTimelineMethods(BoundMethods& methods, const AuthSession& session, const CaseAppHooks& hooks);

}  // namespace vusk::desktop
