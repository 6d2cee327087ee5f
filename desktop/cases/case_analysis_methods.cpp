// The case analysis's bound methods and its armed requests: arming stores a one-shot guard for
// the tab, and the tab's submit checks it once more before sending with every tool denied.
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_root.h"
#include "desktop/shell/app.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kCaseAnalysisPurpose = "case-analysis";

CaseAnalysisServices ServicesOf(App& app) {
  return {.session = &app.account().session,
          .listMaterials = app.options().cases.listCompletedCaseMaterials,
          .redactedMaterials = app.options().cases.redactedWritingMaterials};
}

std::string TextArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

Result<CaseAnalysisValidationRequest> RequestArg(const json::Value& args) {
  return caseAnalysisValidationRequestFromJSON(args.empty() ? json::Value() : args[0]);
}

// One guard per tab, for a tab that works in this case, under the redaction setting it was
// prepared with.
Status armCaseSubmissionGuard(App& app, const std::string& tab_id, const std::string& root,
                              documentWritingSubmissionGuard guard) {
  const AuthSession& session = app.account().session;
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
  const bool redaction = VUSK_TRY(caseAnalysisRedactionEnabled(pinned.path()));
  const bool analysis = guard.purpose == kCaseAnalysisPurpose;
  std::string id;
  {
    TabPtr tab = app.tabs().tabByID(TrimSpace(tab_id));
    std::shared_lock lock(app.tabs().mu);
    if (tab && sameResolvedMaterialPath(tab->WorkspaceRoot, pinned.path())) id = tab->ID;
  }
  if (id.empty()) {
    return Error::New(analysis ? "案件梳理会话与当前案件不匹配" : std::string(kLocalCaseUnavailable));
  }
  if (analysis && guard.redactionEnabled != redaction) return Error::New("程序化脱敏设置已变化，请重新准备案件梳理");
  VUSK_TRY(revalidateOwnedProject(session, access));
  guard.workspaceRoot = pinned.path();
  guard.ownedAccess = access;
  app.submissionGuards().arm(id, std::move(guard));
  return Ok();
}

}  // namespace

SubmissionGuardChecks caseAnalysisSubmissionGuardChecks(App& app) {
  return {.check = [&app](const std::string&, const std::string& text,
                          const documentWritingSubmissionGuard& guard) -> Status {
    if (guard.purpose != kCaseAnalysisPurpose) return Error::New(std::string(kLocalCaseUnavailable));
    return checkCaseAnalysisSubmission(ServicesOf(app), guard.workspaceRoot, guard.redactionEnabled,
                                       guard.snapshotSHA256, guard.promptSHA256, text);
  }};
}

void registerCaseAnalysisMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("PrepareCaseAnalysisMaterials", [&app](const json::Value& args) -> Result<json::Value> {
    return preparedCaseAnalysisMaterialsJSON(VUSK_TRY(PrepareCaseAnalysisMaterials(ServicesOf(app), TextArg(args, 0))));
  });
  // (tab id, workspace root, redaction on, snapshot digest, request text)
  m.Register("ArmCaseAnalysisSubmission", [&app](const json::Value& args) -> Result<json::Value> {
    const bool redaction = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    const std::string root = TextArg(args, 1);
    const caseAnalysisArmedRequest armed =
        VUSK_TRY(checkCaseAnalysisRequest(ServicesOf(app), root, redaction, TextArg(args, 3), TextArg(args, 4)));
    documentWritingSubmissionGuard guard;
    guard.purpose = std::string(kCaseAnalysisPurpose);
    guard.redactionEnabled = redaction;
    guard.protectLocalFiles = true;
    guard.snapshotSHA256 = armed.snapshotSHA256;
    guard.promptSHA256 = armed.promptSHA256;
    VUSK_TRY(armCaseSubmissionGuard(app, TextArg(args, 0), armed.access.Root, std::move(guard)));
    return json::Value();
  });
  m.Register("ValidateCaseAnalysisResult", [&app](const json::Value& args) -> Result<json::Value> {
    const CaseAnalysisValidationRequest request = VUSK_TRY(RequestArg(args));
    return caseAnalysisValidationResultJSON(VUSK_TRY(ValidateCaseAnalysisResult(ServicesOf(app), request)));
  });
  m.Register("SaveValidatedCaseAnalysisResult", [&app](const json::Value& args) -> Result<json::Value> {
    const CaseAnalysisValidationRequest request = VUSK_TRY(RequestArg(args));
    return SaveValidatedCaseAnalysisResult(ServicesOf(app), request);
  });
}

}  // namespace vusk::desktop
