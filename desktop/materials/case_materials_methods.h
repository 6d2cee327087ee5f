// The bound methods of case materials: importing picked files into an owned case (one job per
// account and case, 30 minutes unless a scan's pages need longer, progress as
// "case-materials:progress" events, the running job's last one on request), its cancel, the
// material folder and the reveal of a file inside the case; the recovery of unfinished imports;
// the failure list and the retry of one failure as the case's import job.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::desktop {

class Account;
class BoundMethods;
class Dialogs;

struct CaseMaterialServices {
  Account& account;
  // The window's dialogs; nullptr while there is no window.
  std::function<Dialogs*()> dialogs;
  // Shows an absolute path selected in the file manager.
  std::function<Status(std::string_view path)> reveal;
  // A search's time limit, waiting for admission included; unset: 15 s.
  std::optional<std::chrono::milliseconds> searchLimit;
  // After a case's redaction changed (its switch, its settings, its copies): every conversation
  // takes the redacted cases anew before the call returns. Unset: nothing.
  std::function<void()> privacyChanged;
};

// PickAndImportCaseMaterials, CancelCaseMaterialImport, RunningCaseMaterialImport, CaseMaterialsPath, RevealCasePath,
// InspectCaseMaterialImportRecovery, RecoverCaseMaterialImport, ListCaseMaterialFailures,
// RetryCaseMaterialFailure, DismissCaseMaterialFailure, GetCaseRedactionSettings, SetCaseRedactionEnabled,
// ListCaseRedactionDocuments,
// PreviewCaseRedaction, ApplyCaseRedaction, SearchCaseMaterials, CancelCaseSearch.
void RegisterCaseMaterialMethods(BoundMethods& methods, CaseMaterialServices services);

}  // namespace vusk::desktop
