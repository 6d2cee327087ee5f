// The export of a Markdown text (an answer, a review report) as a delivered DOCX or PDF: the one
// delivery at a time, the native save dialog, the build and the checked write. The bound methods
// `ExportLegalDocument` and `ProfessionalDeliveryFontLicense` are registered here.
//
//   RegisterLegalDocumentExportMethods(methods, {.hasWindow = …, .dialogs = …,
//                                                .activeWorkspaceRoot = …, .deliveryMu = mu});
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/core/bridge.h"
#include "desktop/core/dialogs.h"
#include "desktop/delivery/professional_delivery.h"

namespace vusk::desktop {

struct LegalDocumentExportDeps {
  std::function<bool()> hasWindow;  // false before start-up finished: nothing is shown or written
  std::function<Dialogs*()> dialogs;
  std::function<std::string()> activeWorkspaceRoot;  // where the dialog starts
  std::mutex& deliveryMu;  // shared with the progress report export; tried, never waited for
};

inline constexpr std::string_view kLegalDeliveryBusy = "已有文书正在导出，请完成当前保存窗口后再试";
inline constexpr std::string_view kLegalDeliveryApplication = "VUSKHalvane";

// Where the save dialog opens: the case folder; for a hidden folder of the program (the global
// conversation's) the folder of the last delivery, else the user's documents folder.
std::string legalExportStartFolder(const std::string& root, const std::string& last);
// The name the save dialog proposes: the case (its folder's name) and the document's kind (its
// title, unless that is a sentence), "法律文书" for an answer without one.
std::string legalExportFileStem(const std::string& root, std::string_view title);

Result<LegalDocumentExportResult> ExportLegalDocument(const LegalDocumentExportDeps& deps, std::string_view markdown,
                                                      std::string_view format);

void RegisterLegalDocumentExportMethods(BoundMethods& methods, LegalDocumentExportDeps deps);

}  // namespace vusk::desktop
