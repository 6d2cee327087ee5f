// The lawyer's deadlines as the timeline reads them: the legal workflow store
// `案件材料/领域数据/legal-workflow.json` (domain "legal_workflow") with its record checks and
// the replay of its hash-chained schedule events onto the stored deadlines, both those of the
// schedule itself (legal_schedule.h). A store edited by hand (an event removed, a deadline
// changed without an event) is reported unavailable.
#include "desktop/cases/case_activity_timeline_sources.h"
#include "desktop/schedule/legal_schedule.h"

namespace vusk::desktop {

Result<std::vector<CaseActivityRecord>> readCaseScheduleActivity(int root, const std::string& root_path) {
  std::vector<CaseActivityRecord> out;
  auto store = VUSK_TRY(openExistingCaseActivityStore(root, root_path, kLegalWorkflowFile, legalWorkflowSpec()));
  if (!store) return out;
  domainstore::StoreSnapshot snapshot = VUSK_TRY(store->Snapshot());
  for (const legalScheduleEvent& e : VUSK_TRY(validateLegalScheduleState(snapshot))) {
    const std::optional<LegalDeadline>& subject = e.after ? e.after : e.before;
    CaseActivityRecord r{.id = "legal-schedule:" + e.id, .time = e.time, .kind = "schedule", .action = e.action,
                         .entityId = e.deadlineId, .source = "legal_schedule", .sequence = e.seq};
    r.title = subject ? safeActivityLabel(subject->title, "律师日程") : "律师日程发生变化";
    r.beforeStatus = e.before ? e.before->status : "";
    r.afterStatus = e.after ? e.after->status : "";
    r.detail = caseActivityStatusLine(r.beforeStatus, r.afterStatus);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vusk::desktop
