// The progress report export's bound method: the owned-case check, the one export at a time,
// the save dialog, and the activity record bound to the owned-project access.
#include "desktop/account/account.h"
#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_progress_report_export.h"
#include "desktop/core/bridge.h"
#include "desktop/core/dialogs.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

// Text, ownership and document structure are all checked before the dialog opens, so the user
// isn't asked for a file name in vain. Each early return releases the delivery lock through its
// destructor.
Result<LegalDocumentExportResult> ExportCaseProgressReport(const CaseProgressReportMethodDeps& deps,
                                                           const CaseProgressReportExportRequest& raw) {
  const CaseProgressReportExportRequest request = VUSK_TRY(validateCaseProgressReportExportRequest(raw));
  const AuthSession& session = deps.account.session;
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, request.workspaceRoot));

  const bool has_window = deps.account.WindowContext().has_value();
  std::unique_lock<std::mutex> delivery(deps.deliveryMu, std::defer_lock);
  // Tries the lock instead of waiting, so a second export is refused at once and doesn't queue
  // behind an open dialog. Once taken, it is held through the write and the record. Without a
  // window no dialog can open, and no lock is taken.
  if (has_window && !delivery.try_lock()) return Error::New("已有文书正在导出，请完成当前保存窗口后再试");

  const LegalDocument doc = VUSK_TRY(parseCaseProgressReport(request));
  Dialogs* dialogs = deps.dialogs();
  // Comes after the parse, so a report that can't be parsed is an error even without a window, not
  // a cancellation.
  if (!has_window || dialogs == nullptr) return LegalDocumentExportResult{.canceled = true};

  const std::string extension = "." + request.format;
  const std::string chosen = VUSK_TRY(dialogs->ChooseSaveFile(
      {.title = "导出案件阶段工作报告",
       .defaultDirectory = dialogDefaultDirectory(access.Root),
       .defaultFilename = safeLegalExportFilename(request.title) + extension,
       .filterName = std::string(request.format == "docx" ? "Word 文档" : "PDF") + " (*" + extension + ")",
       .filterPattern = "*" + extension}));
  if (TrimSpace(chosen).empty()) return LegalDocumentExportResult{.canceled = true};
  // The dialog can stay open for any length of time, and the session may have changed meanwhile.
  VUSK_TRY(revalidateOwnedProject(session, access));
  // A name without an extension gets one; a name with the other format's extension is refused.
  const std::string path = VUSK_TRY(legalExportPathWithExtension(chosen, request.format));

  const CaseProgressReportExportOptions& options = deps.options;
  // Both functions refer to locals of this call, which holds because the export uses them before
  // it returns and doesn't keep them.
  return exportCaseProgressReportToPathWithActivity(
      access.Root, path, doc, request, [&] { return revalidateOwnedProject(session, access); },
      [&](const CaseActivityEventDraft& event) -> Status {
        // A function set in the options replaces the normal store; without one the event goes to
        // the owned case's activity store.
        if (options.appendCaseActivity) return options.appendCaseActivity(access, event);
        return appendOwnedCaseActivityEvent(session, access, event.kind, event.action, event.entityId, event.title,
                                            event.detail);
      },
      options);
}

void RegisterCaseProgressReportMethods(BoundMethods& methods, CaseProgressReportMethodDeps deps) {
  // The dependencies are copied, but the account, mutex and options inside are references and must
  // outlive the registered method.
  methods.Register("ExportCaseProgressReport", [deps](const json::Value& args) -> Result<json::Value> {
    const json::Value request = args.is_array() && !args.empty() ? args[0] : json::Value::object();
    const LegalDocumentExportResult result =
        VUSK_TRY(ExportCaseProgressReport(deps, caseProgressReportExportRequestFromJSON(request)));
    return legalDocumentExportResultJSON(result);
  });
}

}  // namespace vusk::desktop
