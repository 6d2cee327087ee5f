/*
 * Checks account ownership, redaction settings and the tab in turn, and arms the guard only as the
 * last step, so a refusal leaves the tab's earlier guard in place.
 */
#include "desktop/cases/case_submission_guard.h"

#include <shared_mutex>

#include "desktop/cases/case_redaction_settings.h"
#include "desktop/cases/case_root.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

Status armCaseSubmissionGuard(const AuthSession& session, TabRegistry& tabs, SubmissionGuardStore& guards,
                              std::string_view tab_id, std::string_view root, documentWritingSubmissionGuard guard) {
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  const validatedCaseRedactionSettings settings = VUSK_TRY(readValidatedCaseRedactionSettings(access.Root));
  const std::string_view purpose = guard.purpose;
  std::string id;
  {
    TabPtr tab = tabs.tabByID(TrimSpace(tab_id));
    // The lock covers reading the tab and copying its ID; `id` stays empty both for an unknown tab
    // and for one working in another case.
    std::shared_lock lock(tabs.mu);
    // The tab may name the case through a link; the case is the folder both resolve to.
    if (tab && sameResolvedMaterialPath(tab->WorkspaceRoot, settings.root)) id = tab->ID;
  }
  if (id.empty()) {
    return Error::New(purpose == "case-analysis"    ? "案件梳理会话与当前案件不匹配"
                      : purpose == "legal-workflow" ? "法律日程工作流会话与当前案件不匹配"
                                                    : "文书写作会话与当前案件不匹配");
  }
  if (guard.redactionEnabled != settings.settings.enabled) {
    return Error::New(purpose == "case-analysis"    ? "程序化脱敏设置已变化，请重新准备案件梳理"
                      : purpose == "legal-workflow" ? "程序化脱敏设置已变化，请重新准备法律日程工作流"
                                                    : "程序化脱敏设置已变化，请重新准备写作");
  }
  // Ownership is checked again because it may have changed while the settings and the tab were
  // read.
  VUSK_TRY(revalidateOwnedProject(session, access));
  guard.workspaceRoot = settings.root;
  guard.ownedAccess = access;
  // `purpose` points into `guard`, so it must not be used after this move.
  guards.arm(id, std::move(guard));
  return Ok();
}

}  // namespace vusk::desktop
