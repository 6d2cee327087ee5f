// The bound method of the case activity timeline.
#include "desktop/account/project_access.h"
#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/cases/cases.h"
#include "desktop/core/bridge.h"

namespace vusk::desktop {
namespace {

// The task log replayed with its checks, each event as the store holds it.
Result<std::vector<json::Value>> caseTaskEventsForTimeline(const std::string& root) {
  const std::vector<CaseTaskEvent> events = VUSK_TRY(listCaseTaskEvents(root));
  std::vector<json::Value> out;
  out.reserve(events.size());
  for (const CaseTaskEvent& e : events) out.push_back(caseTaskEventToJSON(e));
  return out;
}

}  // namespace

void RegisterCaseActivityTimelineMethods(BoundMethods& methods, const AuthSession& session, const CaseAppHooks& hooks) {
  // Argument: the case's workspace root, as the page sends it. Only the two ownership checks can
  // fail it; every source problem comes back as an unavailable source.
  methods.Register("GetCaseActivityTimeline", [&session, &hooks](const json::Value& args) -> Result<json::Value> {
    const std::string root = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
    CaseActivitySources sources{.taskEvents = hooks.readCaseTaskEvents};
    if (!sources.taskEvents) sources.taskEvents = caseTaskEventsForTimeline;
    const CaseActivityTimeline timeline = buildCaseActivityTimeline(access.Root, caseActivityNow(), sources);
    VUSK_TRY(revalidateOwnedProject(session, access));
    return caseActivityTimelineJSON(timeline);
  });
}

}  // namespace vusk::desktop
