// The lawyer's progress report for the client (案件阶段工作报告), exported as DOCX or PDF: the
// request is checked (no product brand may reach a client), the Markdown becomes the legal
// document model, the file is written whole, and the export is recorded in the case's activity
// store with the digest of the bytes written. The file is the deliverable: once it is written
// the export succeeds, and a failed activity record is only a warning beside the result.
//
//   auto result = VUSK_TRY(exportCaseProgressReportToPathWithActivity(root, path, doc, request,
//                                                                     authorize, record));
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/account/project_access.h"
#include "desktop/delivery/legal_document_model.h"
#include "desktop/delivery/professional_delivery.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class Account;
class BoundMethods;
class Dialogs;

struct CaseProgressReportExportRequest {
  std::string workspaceRoot;
  std::string markdown;
  std::string format;  // "docx" or "pdf" once validated
  std::string lawFirm;
  std::string lawyer;
  std::string title;
};

// The request's keys as the page sends them; a missing or non-string key reads as empty.
CaseProgressReportExportRequest caseProgressReportExportRequestFromJSON(const json::Value& value);

// The values trimmed (the format lower-cased), or the first failed rule's message.
Result<CaseProgressReportExportRequest> validateCaseProgressReportExportRequest(const CaseProgressReportExportRequest& request);

// True when the text holds the product's short name in any letter case.
bool containsVUSKBrand(std::string_view text);

// The report's body as a legal document under the lawyer's title: the title names the document,
// and heads it unless the body opens with a level-1 heading of its own.
Result<LegalDocument> parseCaseProgressReport(const CaseProgressReportExportRequest& request);

// The DOCX or PDF bytes, with the lawyer as author, the law firm as company and "Office" as the
// application.
Result<std::string> buildCaseProgressReportPayload(const LegalDocument& doc, const CaseProgressReportExportRequest& request);

// One event of the case's activity store, as the export records it.
struct CaseActivityEventDraft {
  std::string kind;      // "report"
  std::string action;    // "exported"
  std::string entityId;  // the full digest
  std::string title;
  std::string detail;
};

// What an export may have replaced: the payload builder, the file write and the clock (tests).
struct CaseProgressReportExportOptions {
  std::function<Result<std::string>(const LegalDocument&, const CaseProgressReportExportRequest&)> buildPayload =
      buildCaseProgressReportPayload;
  std::function<Status(const std::string& path, std::string_view bytes)> writeFile = writeProfessionalDeliveryFile;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Appends an event to the case's activity store under the owned-project access; unset, the
  // export is not recorded and the result says so.
  std::function<Status(const ownedProjectAccess&, const CaseActivityEventDraft&)> appendCaseActivity;
};

inline constexpr char kCaseReportActivityUnauthorizedWarning[] = "报告文件已保存，但当前账号下的本机案件活动记录未写入";
inline constexpr char kCaseReportActivityFailedWarning[] = "报告文件已保存，但本机案件活动记录写入失败，请稍后在全程记录中刷新确认";
inline constexpr char kCaseReportActivityUnconfirmedWarning[] = "报告文件已保存，但当前账号下的本机案件活动记录无法再确认";

// Builds, authorises, writes, then records: the authorisation is asked before the write, after
// it, and after the record.
Result<LegalDocumentExportResult> exportCaseProgressReportToPathWithActivity(
    const std::string& root, const std::string& path, const LegalDocument& doc,
    const CaseProgressReportExportRequest& request, const std::function<Status()>& authorize,
    const std::function<Status(const CaseActivityEventDraft&)>& record, const CaseProgressReportExportOptions& options);

// What the export's bound method uses of the program: the account (its session and whether the
// window runs), the window's dialogs as they are at the call (none before the window and after
// it), the lock that lets one document delivery run at a time, and the export's options.
struct CaseProgressReportMethodDeps {
  Account& account;
  std::function<Dialogs*()> dialogs;
  std::mutex& deliveryMu;
  const CaseProgressReportExportOptions& options;
};
// The owned-case check, the save dialog (a canceled result without a window or a chosen file)
// and the written report with its activity record.
Result<LegalDocumentExportResult> ExportCaseProgressReport(const CaseProgressReportMethodDeps& deps,
                                                           const CaseProgressReportExportRequest& request);
// ExportCaseProgressReport.
void RegisterCaseProgressReportMethods(BoundMethods& methods, CaseProgressReportMethodDeps deps);

}  // namespace vusk::desktop
