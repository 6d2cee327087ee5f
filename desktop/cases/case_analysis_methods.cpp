// The case analysis's bound methods and its armed requests: arming stores a one-shot guard for
// the tab, and the tab's submit checks it once more before sending with every tool denied.
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_left_in_clear_choice.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/case_submission_guard.h"
#include "desktop/cases/cases.h"
#include "desktop/core/bridge.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kCaseAnalysisPurpose = "case-analysis";

CaseAnalysisServices ServicesOf(const AuthSession& session, const CaseAppHooks& hooks) {
  CaseAnalysisServices services{.session = &session, .listMaterials = hooks.listCompletedCaseMaterials};
  // The copies go into one prompt.
  if (hooks.redactedWritingMaterials) {
    services.redactedMaterials = [&hooks](const std::string& root) {
      return hooks.redactedWritingMaterials(root, kRedactedPromptBudget);
    };
  }
  return services;
}

std::string TextArg(const json::Value& args, size_t i) {
  return args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

Result<CaseAnalysisValidationRequest> RequestArg(const json::Value& args) {
  return caseAnalysisValidationRequestFromJSON(args.empty() ? json::Value() : args[0]);
}

// What of a redacted bundle the model would read in clear; nothing said without the hook.
caseLeftInClearNotice NoticeOf(const CaseAppHooks& hooks, std::string content, std::string root) {
  return [&hooks, content = std::move(content), root = std::move(root)]() -> Result<std::string> {
    if (!hooks.leftInClear) return std::string();
    const json::Value told = hooks.leftInClear(content, root);
    auto it = told.find("leftInClearNotice");
    return it != told.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
}

}  // namespace

SubmissionGuardChecks CaseAnalysisSubmissionGuardChecks(const AuthSession& session, const CaseAppHooks& hooks) {
  return {.check = [&session, &hooks](const std::string&, const std::string& text,
                                      const documentWritingSubmissionGuard& guard) -> Status {
    if (guard.purpose != kCaseAnalysisPurpose) return Error::New(std::string(kLocalCaseUnavailable));
    std::string content;
    VUSK_TRY(checkCaseAnalysisSubmission(ServicesOf(session, hooks), guard.workspaceRoot, guard.redactionEnabled,
                                         guard.snapshotSHA256, guard.promptSHA256, text, &content));
    if (!guard.redactionEnabled) return Ok();
    return checkCaseLeftInClearStill(guard.leftInClearAccepted, NoticeOf(hooks, content, guard.workspaceRoot));
  }};
}

void RegisterCaseAnalysisMethods(BoundMethods& m, CaseAnalysisMethodDeps deps) {
  m.Register("PrepareCaseAnalysisMaterials", [deps](const json::Value& args) -> Result<json::Value> {
    const PreparedCaseAnalysisMaterials prepared =
        VUSK_TRY(PrepareCaseAnalysisMaterials(ServicesOf(deps.session, deps.hooks), TextArg(args, 0)));
    json::Value out = preparedCaseAnalysisMaterialsJSON(prepared);
    // Told before it goes, as in the writing panel: what of the bundle the model reads in clear.
    if (prepared.redactionEnabled && !prepared.overLimit && deps.hooks.leftInClear) {
      out.update(deps.hooks.leftInClear(prepared.content, TextArg(args, 0)));
    }
    return out;
  });
  // (workspace root, the materials to freeze as [{name, from?, to?}], or null for all of them)
  m.Register("SetCaseAnalysisSelection", [deps](const json::Value& args) -> Result<json::Value> {
    const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(deps.session, TextArg(args, 0)));
    std::vector<CaseAnalysisPick> picks;
    if (args.size() > 1 && !args[1].is_null()) VUSK_TRY(caseAnalysisSelectionFromJSON(args[1], picks));
    pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(access.Root));
    VUSK_TRY(revalidateOwnedProject(deps.session, access));
    VUSK_TRY(saveCaseAnalysisSelection(pinned, picks));
    VUSK_TRY(revalidateOwnedProject(deps.session, access));
    return json::Value();
  });
  // (tab id, workspace root, redaction on, snapshot digest, request text, her answer to what
  // stays in clear: {answer, notice}, needed only when something does)
  m.Register("ArmCaseAnalysisSubmission", [deps](const json::Value& args) -> Result<json::Value> {
    const bool redaction = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    const std::string root = TextArg(args, 1);
    const caseAnalysisArmedRequest armed =
        VUSK_TRY(checkCaseAnalysisRequest(ServicesOf(deps.session, deps.hooks), root, redaction, TextArg(args, 3),
                                          TextArg(args, 4)));
    documentWritingSubmissionGuard guard;
    if (armed.redactionEnabled) {
      guard.leftInClearAccepted = VUSK_TRY(settleCaseLeftInClear(deps.session, armed.access.Root, caseLeftInClearChoiceArg(args, 5),
                                                                 NoticeOf(deps.hooks, armed.content, armed.access.Root)));
    }
    guard.purpose = std::string(kCaseAnalysisPurpose);
    guard.redactionEnabled = redaction;
    guard.protectLocalFiles = true;
    guard.snapshotSHA256 = armed.snapshotSHA256;
    guard.promptSHA256 = armed.promptSHA256;
    guard.promptHeadSHA256 = promptHeadSHA256(TextArg(args, 4));
    VUSK_TRY(armCaseSubmissionGuard(deps.session, deps.tabs, deps.guards, TextArg(args, 0), armed.access.Root,
                                    std::move(guard)));
    return json::Value();
  });
  m.Register("ValidateCaseAnalysisResult", [deps](const json::Value& args) -> Result<json::Value> {
    const CaseAnalysisValidationRequest request = VUSK_TRY(RequestArg(args));
    return caseAnalysisValidationResultJSON(
        VUSK_TRY(ValidateCaseAnalysisResult(ServicesOf(deps.session, deps.hooks), request)));
  });
  m.Register("SaveValidatedCaseAnalysisResult", [deps](const json::Value& args) -> Result<json::Value> {
    const CaseAnalysisValidationRequest request = VUSK_TRY(RequestArg(args));
    return SaveValidatedCaseAnalysisResult(ServicesOf(deps.session, deps.hooks), request);
  });
}

}  // namespace vusk::desktop
